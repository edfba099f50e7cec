// Saving the editor's text: a conflict check against the modification time the page
// read, then a replacement of the file that keeps its identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::files {

struct WrittenFile {
  std::string path;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
};

void to_json(nlohmann::ordered_json& j, const WrittenFile& w);  // path, size, modifiedMs
void to_json(nlohmann::json& j, const WrittenFile& w);

// Saves `data` as the whole content of `target` (not a link). A new file, or one
// that is ours with a single name in a folder we may write, gets a temporary file
// beside it renamed over it (with its group and mode); any other file is rewritten
// in place, so owner, group, mode and hard links stay. Returns 0 or the errno of
// the failure; a failure before the first byte is written leaves `target` as it was.
// A FIFO, device or socket at `target` is refused with kNotRegularFile.
inline constexpr int kNotRegularFile = -1;
int replace_file_contents(const std::string& target, std::string_view data);

Result<WrittenFile> write_text_file(std::string_view path, std::string_view content,
                                    std::optional<uint64_t> expected_modified_ms);

}  // namespace velmor::files
