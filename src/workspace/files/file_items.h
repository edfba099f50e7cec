// Making, copying, renaming and trashing items. Every change is made so that it
// cannot replace something that appeared after the checks: exclusive creation,
// copies into exclusively created files and renames that never replace.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "workspace/files/file_stat.h"

namespace velmor::files {

// Folders below the copied folder that a copy goes down to.
inline constexpr int kMaxCopyDepth = 64;

// "exists" with "native.error.exists" when anything (even a dangling link) is at `path`.
Result<std::monostate> check_copy_target(const std::string& path);
// "invalid" with `key` when `source` is a folder and `dest` lies inside it.
Result<std::monostate> check_not_inside(const std::string& source, const std::string& dest, std::string_view key);

// Copies `source` to `dest` (which must not exist); links are refused, never followed.
Result<std::monostate> copy_tree(const std::string& source, const std::string& dest, bool is_dir, bool is_link,
                                 int depth);

Result<FileStat> create_dir(std::string_view path);
Result<FileStat> create_file(std::string_view path);
Result<FileStat> copy_item(std::string_view from, std::string_view to);
Result<FileStat> rename_item(std::string_view from, std::string_view to);
Result<std::monostate> trash_item(std::string_view path);

}  // namespace velmor::files
