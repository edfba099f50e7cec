// FileStat and FileKind: what the workspace commands report of one path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file_time.h"
#include "common/result.h"

namespace velmor::files {

enum class FileKind { Dir, File, Symlink, Other };

const char* file_kind_word(FileKind k);
// From a mode: a symbolic link (metadata not followed) is Symlink, a folder Dir,
// anything else File.
FileKind kind_from_mode(mode_t mode);

inline std::optional<uint64_t> modified_ms(const struct stat& st) { return unix_ms_from_timespec(st.st_mtim); }

struct FileStat {
  std::string path;
  bool exists = false;
  std::optional<FileKind> kind;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
};

void to_json(nlohmann::json& j, const FileKind& k);
// Answers keep the record's member order (path, exists, kind, size, modifiedMs).
void to_json(nlohmann::ordered_json& j, const FileStat& s);
void to_json(nlohmann::json& j, const FileStat& s);

// Follows links. A missing item (also a dangling link) is a record with
// `exists` false; any other failure a NativeError under "native.error.readFile".
Result<FileStat> stat_path(std::string_view text);

}  // namespace velmor::files
