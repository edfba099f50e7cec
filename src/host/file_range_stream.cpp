/*
 * Serves a byte window of an open descriptor as a GObject input stream. The constructor function
 * hands over the descriptor, start and length; each read then moves `offset` forward and shrinks
 * `remaining`, and zero remaining reads as end of stream. Close and finalize share the descriptor
 * field, with -1 marking it closed.
 */
#include "host/file_range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

G_BEGIN_DECLS
#define VELMOR_TYPE_FILE_RANGE_STREAM (velmor_file_range_stream_get_type())
G_DECLARE_FINAL_TYPE(VelmorFileRangeStream, velmor_file_range_stream, VELMOR, FILE_RANGE_STREAM, GInputStream)
G_END_DECLS

struct _VelmorFileRangeStream {
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 remaining;
};

G_DEFINE_TYPE(VelmorFileRangeStream, velmor_file_range_stream, G_TYPE_INPUT_STREAM)

namespace {

gssize range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = VELMOR_FILE_RANGE_STREAM(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Caps the request at the window's end: with 10 bytes remaining and a count of 4096, 10 are
  // asked for.
  gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  if (want == 0 || self->fd < 0) return 0;
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
      return -1;
    }
    // A file that shrank meanwhile ends early.
    if (n == 0) self->remaining = 0;
    self->offset += static_cast<guint64>(n);
    self->remaining -= std::min<guint64>(self->remaining, static_cast<guint64>(n));
    return n;
  }
}

gboolean range_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = VELMOR_FILE_RANGE_STREAM(stream);
  if (self->fd >= 0) ::close(self->fd);
  // Finalize tests this field too; a stale number could by then belong to another open file.
  self->fd = -1;
  return TRUE;
}

void range_finalize(GObject* object) {
  auto* self = VELMOR_FILE_RANGE_STREAM(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(velmor_file_range_stream_parent_class)->finalize(object);
}

}  // namespace

static void velmor_file_range_stream_class_init(VelmorFileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_close;
}

static void velmor_file_range_stream_init(VelmorFileRangeStream* self) {
  // GObject zero-fills the instance, and 0 is a valid descriptor, so the closed state has to be
  // set explicitly.
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace velmor::host {

GInputStream* file_range_stream_new(int fd, uint64_t offset, uint64_t length) {
  auto* self = VELMOR_FILE_RANGE_STREAM(g_object_new(VELMOR_TYPE_FILE_RANGE_STREAM, nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace velmor::host
