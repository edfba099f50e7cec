// Folders registered for the "preview" URI scheme, by project key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmor::workspace {

class PreviewRoots {
 public:
  static constexpr const char* kStateType = "PreviewRoots";

  void insert(const std::string& key, const std::string& canonical_folder);
  std::optional<std::string> find(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> roots_;
};

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes);
// 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(uint64_t v);

// "p" and the FNV-1a hash of the canonical path text.
std::string preview_project_key(std::string_view canonical_path);

// Registers a folder: it must be absolute and an existing folder, else the text of
// "native.error.projectFolderNotFound"; a failed canonicalisation gives the
// system's text. The result is the project key.
Result<std::string> register_preview_root(PreviewRoots& roots, const std::string& folder);

}  // namespace velmor::workspace
