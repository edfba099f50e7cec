/*
 * Turns a reply into a WebKit response, with either a range of a file descriptor or the in-memory
 * body as its stream, and finishes the request with it; the reply is used up in the process.
 */
#include "host/scheme_response.h"

#include <libsoup/soup.h>

#include "host/file_range_stream.h"

namespace velmor::host {

void finish_request(WebKitURISchemeRequest* req, SchemeReply&& reply) {
  GInputStream* stream = nullptr;
  gint64 size = 0;
  // Without a file part, or when release() gives a negative descriptor, `body` is sent instead.
  int fd = reply.file ? reply.file->release() : -1;
  if (fd >= 0) {
    size = static_cast<gint64>(reply.file->length);
    stream = file_range_stream_new(fd, reply.file->offset, reply.file->length);
  } else {
    // Read before the move below, which leaves the body's content unspecified.
    size = static_cast<gint64>(reply.body.size());
    // Hand the body over without copying it.
    auto* owned = new std::string(std::move(reply.body));  // NOLINT: freed by GLib
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference, so the string lives until the stream lets go of it.
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, reply.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : reply.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Content-Type", reply.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace velmor::host
