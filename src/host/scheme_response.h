// Hands a SchemeReply to the web view as the response to its scheme request.
#pragma once

#include <webkit2/webkit2.h>

#include <utility>

#include "host/scheme_reply.h"

namespace velmor::host {

// Finishes a scheme request with a reply (main thread only).
void finish_request(WebKitURISchemeRequest* req, SchemeReply&& reply);
inline void finish_request(WebKitURISchemeRequest* req, const SchemeReply& reply) {
  SchemeReply copy = reply;
  finish_request(req, std::move(copy));
}

}  // namespace velmor::host
