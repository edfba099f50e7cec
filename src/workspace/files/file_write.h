// Saving the editor's text: a conflict check against the modification time the page
// read, then an atomic replacement of the file.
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

// Writes `data` to a new file beside `target` and renames it over `target`, keeping
// the old file's mode (and owner where allowed). Returns 0 or the errno of the
// failure; on failure `target` is as it was.
int replace_file_contents(const std::string& target, std::string_view data);

Result<WrittenFile> write_text_file(std::string_view path, std::string_view content,
                                    std::optional<uint64_t> expected_modified_ms);

}  // namespace velmor::files
