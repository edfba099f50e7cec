// The answer to one request of the program's schemes (page assets, the invoke
// channel, previews) before it is handed to the web view: status, type,
// headers and a body or a file part.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "workspace/preview/preview_scheme.h"

namespace velmor::host {

struct SchemeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
  // A file part streamed as the body in place of `body`.
  std::shared_ptr<workspace::PreviewFile> file;
};

}  // namespace velmor::host
