// A GInputStream over part of an open file: `length` bytes from `offset`, read
// with pread as the web view asks for them (GIO runs the reads of a stream like
// this on its worker threads), so a large file is never held in memory.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace velmor::host {

// Takes ownership of `fd` (closed with the stream).
GInputStream* file_range_stream_new(int fd, uint64_t offset, uint64_t length);

}  // namespace velmor::host
