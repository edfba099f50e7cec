// The handler of the "preview" URI scheme: the bytes of a file inside a
// registered folder, with a content type chosen by its extension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/preview/preview_roots.h"

namespace velmor::workspace {

// An open file whose bytes [offset, offset + length) are the body: streamed by
// the host, never read whole into memory.
class PreviewFile {
 public:
  PreviewFile(int fd, uint64_t first_byte, uint64_t byte_count) : fd_(fd), offset(first_byte), length(byte_count) {}
  ~PreviewFile();
  PreviewFile(const PreviewFile&) = delete;
  PreviewFile& operator=(const PreviewFile&) = delete;
  // Hands the descriptor over (to the stream that reads it); -1 once taken.
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }

 private:
  int fd_;

 public:
  const uint64_t offset;
  const uint64_t length;
};

struct PreviewResponse {
  int status = 200;
  // "Content-Type" first, then "Cache-Control"; "Access-Control-Allow-Origin"
  // only for an origin that may read the answer; the range headers for files.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body when it is a file (`body` is then empty).
  std::shared_ptr<PreviewFile> file;

  std::string content_type() const { return headers.empty() ? std::string() : headers.front().second; }
  // The header's value, or empty.
  std::string header(std::string_view name) const;
};

// One request of the scheme: its URI and the request headers it looks at.
struct PreviewRequest {
  std::string uri;
  std::string origin;  // the "Origin" header, empty without one
  std::string range;   // the "Range" header, empty without one
};

// Cross-origin reads are allowed only for the program's own page and for the
// same project's own origin ("preview://KEY"), never for any origin.
inline constexpr const char* kPreviewPageOrigin = "velmor://localhost";

PreviewResponse preview_response(int status, std::string content_type, std::string body);

// A single byte range of a representation of `size` bytes, from a "Range"
// header: nothing when the header is absent, malformed or asks for several
// ranges (the whole file is sent); `satisfiable` false for a 416.
struct ByteRange {
  bool satisfiable = true;
  uint64_t first = 0, last = 0;  // inclusive
};
std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size);

// The content type for a file path, by its extension (ASCII case ignored).
std::string preview_content_type(std::string_view path);

// Opens a file for reading; a descriptor, or -1 when it cannot be opened.
using PreviewFileOpener = std::function<int(const std::string& path)>;

// Answers one request for "preview://KEY/path" or "http://preview.localhost/KEY/path".
// Never throws: a response that cannot be built is a 500. Only regular files
// are served; a Range request gets its part (206) or a 416.
PreviewResponse serve_preview_request(PreviewRoots& roots, std::string_view uri) noexcept;
PreviewResponse serve_preview_request(PreviewRoots& roots, const PreviewRequest& request) noexcept;
PreviewResponse serve_preview_request(PreviewRoots& roots, const PreviewRequest& request,
                                      const PreviewFileOpener& open) noexcept;

}  // namespace velmor::workspace
