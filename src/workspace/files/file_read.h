// Reading project files for the page: text for the editor, images as data URLs and
// raw bytes for the previewers, each under its size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/files/file_stat.h"

namespace velmor::files {

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kTextLimit = 2 * kMiB;
inline constexpr uint64_t kImageLimit = 15 * kMiB;
inline constexpr uint64_t kBytesLimit = 40 * kMiB;

struct TextFileContent {
  std::string path;
  std::string content;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
  std::string lineEnding;
};

struct ImageData {
  std::string path;
  std::string dataUrl;
  uint64_t size = 0;
  std::optional<uint64_t> modifiedMs;
};

// The ordered forms keep the members in the order the page's records list them.
void to_json(nlohmann::ordered_json& j, const TextFileContent& t);
void to_json(nlohmann::ordered_json& j, const ImageData& i);
void to_json(nlohmann::json& j, const TextFileContent& t);
void to_json(nlohmann::json& j, const ImageData& i);

// More than one byte in twenty of the first 8 KiB is a control byte, or any is zero.
bool looks_binary(std::string_view data);
// "crlf" when the text holds a CR LF pair anywhere, else "lf".
const char* line_ending_of(std::string_view text);
// The MIME type for an image file name's extension, or none.
std::optional<std::string> image_mime_type(std::string_view path);

// Reads at most `limit` bytes of a regular file. Folders, FIFOs and devices are
// never read, and a file that grew past `limit` is refused after `limit` + 1 bytes.
struct LimitedRead {
  enum class Status { Ok, OpenFailed, IsDir, NotRegular, ReadFailed, TooLarge };
  Status status = Status::Ok;
  int err = 0;  // errno for OpenFailed and ReadFailed
  std::string data;
};
LimitedRead read_regular_file(const std::string& path, uint64_t limit, uint64_t size_hint);

Result<TextFileContent> read_text_file(std::string_view path);
Result<ImageData> read_image_file(std::string_view path);
Result<std::string> read_file_bytes(std::string_view path);

}  // namespace velmor::files
