/*
 * Turns one absolute path into a record of its existence, kind, size and modification time, and
 * that record into JSON with null for what is unknown; a rejected path or a stat failure other
 * than ENOENT becomes an error instead.
 */
#include "workspace/files/file_stat.h"

#include <cerrno>

#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"

namespace velmor::files {

const char* file_kind_word(FileKind k) {
  switch (k) {
    case FileKind::Dir:
      return "dir";
    case FileKind::File:
      return "file";
    case FileKind::Symlink:
      return "symlink";
    case FileKind::Other:
      break;
  }
  return "other";
}

FileKind kind_from_mode(mode_t mode) {
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISDIR(mode)) return FileKind::Dir;
  // FIFOs, devices and sockets are neither: the vocabulary's "other".
  return S_ISREG(mode) ? FileKind::File : FileKind::Other;
}

void to_json(nlohmann::json& j, const FileKind& k) { j = file_kind_word(k); }

void to_json(nlohmann::ordered_json& j, const FileStat& s) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["path"] = s.path;
  j["exists"] = s.exists;
  j["kind"] = s.kind ? OJ(file_kind_word(*s.kind)) : OJ(nullptr);
  j["size"] = s.size;
  j["modifiedMs"] = s.modifiedMs ? OJ(*s.modifiedMs) : OJ(nullptr);
}

// Built from the ordered form so that both share one list of members; nlohmann::json itself sorts
// its keys by name.
void to_json(nlohmann::json& j, const FileStat& s) { j = nlohmann::json(nlohmann::ordered_json(s)); }

Result<FileStat> stat_path(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<FileStat>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();
  FileStat out;
  out.path = path_to_display(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // The record still holds its defaults at this point: exists false, size 0, no kind and no
    // time.
    if (err == ENOENT) return out;
    return io_error_tr(err, "native.error.readFile");
  }
  out.exists = true;
  // stat has already followed links, so this is the kind of the target and never Symlink.
  out.kind = kind_from_mode(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.modifiedMs = modified_ms(st);
  return out;
}

}  // namespace velmor::files
