/*
 * Turns a folder into a short, stable key and remembers which canonical folder that key stands
 * for. Registration checks the folder, resolves it, hashes the resolved path and stores the pair;
 * lookups share the same map under one mutex.
 */
#include "workspace/preview/preview_roots.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "app/i18n.h"
#include "common/text.h"

namespace velmor::workspace {

void PreviewRoots::insert(const std::string& key, const std::string& canonical_folder) {
  std::lock_guard lk(mu_);
  roots_[key] = canonical_folder;
}

std::optional<std::string> PreviewRoots::find(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = roots_.find(key);
  if (it == roots_.end()) return std::nullopt;
  // The copy is made while the lock is held, so the caller keeps no reference into the map.
  return it->second;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    // Unsigned overflow wraps modulo 2^64, which the hash relies on.
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string preview_project_key(std::string_view canonical_path) {
  return "p" + hex16(fnv1a64(text::lossy_utf8(canonical_path)));
}

Result<std::string> register_preview_root(PreviewRoots& roots, const std::string& folder) {
  struct stat st {};
  if (folder.empty() || folder[0] != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return text_error(app::tr("native.error.projectFolderNotFound"));
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (!resolved) return text_error(std::strerror(errno));
  std::string canonical(resolved);
  std::free(resolved);
  // Hashing the resolved path gives a folder and a symbolic link to it the same key, so
  // registering again rewrites the same entry.
  std::string key = preview_project_key(canonical);
  roots.insert(key, canonical);
  return key;
}

}  // namespace velmor::workspace
