// The handler of the "preview" URI scheme: the bytes of a file inside a
// registered folder, with a content type chosen by its extension.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/preview/preview_roots.h"

namespace velmor::workspace {

struct PreviewResponse {
  int status = 200;
  // Always "Content-Type", "Cache-Control" and "Access-Control-Allow-Origin".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string content_type() const { return headers.empty() ? std::string() : headers.front().second; }
};

PreviewResponse preview_response(int status, std::string content_type, std::string body);

// The content type for a file path, by its extension (ASCII case ignored).
std::string preview_content_type(std::string_view path);

// Reads a whole file into `out`; false when it cannot be read.
using PreviewFileReader = std::function<bool(const std::string& path, std::string& out)>;

// Answers one request for "preview://KEY/path" or "http://preview.localhost/KEY/path".
// Never throws: a response that cannot be built is a 500.
PreviewResponse serve_preview_request(PreviewRoots& roots, std::string_view uri) noexcept;
PreviewResponse serve_preview_request(PreviewRoots& roots, std::string_view uri,
                                      const PreviewFileReader& read) noexcept;

}  // namespace velmor::workspace
