/*
 * Builds, decodes, reads out and drops images that the page refers to by resource id. New pixels,
 * byte lists and files end as a GdkPixbuf in one table guarded by a mutex, which holds one
 * reference to each image until the resource is closed. Lookups take a reference of their own, so
 * an image in use on one thread outlives a close on another. The pixel limit is checked before
 * pixels are built or kept, and later size arithmetic relies on that.
 */
#include "host/image_ops.h"

#include "host/framework_args.h"
#include "host/framework_ops.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// Images the page holds by resource id, from any thread.
struct ImageTable {
  std::mutex mu;
  // Each entry owns one reference, which close_image_resource gives up when it removes the entry.
  std::map<uint32_t, GdkPixbuf*> images;
};

ImageTable& table() {
  static ImageTable t;
  return t;
}

// Takes over the caller's reference to `pb`, so the caller must not unref it afterwards.
uint32_t keep_image(GdkPixbuf* pb) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  uint32_t rid = next_resource_id();
  t.images[rid] = pb;
  return rid;
}

// A new reference to the image `rid`, or null.
GdkPixbuf* find_image(uint32_t rid) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.images.find(rid);
  // The reference is taken while the lock is held. Otherwise a close on another thread could free
  // the image between the lookup and the ref.
  return it == t.images.end() ? nullptr : GDK_PIXBUF(g_object_ref(it->second));
}

// A list of byte values (0..255).
std::string bytes_arg(OpArgs& in, const char* key) {
  // An empty string can mean an empty list or a failure recorded in `in`, so the caller has to
  // check `in` before it uses the bytes.
  std::string out;
  const json* list = in.opt_list(key);
  if (!list) {
    if (in.ok() && !in.opt_value(key)) in.fail(key, "command " + in.op() + " missing required key " + key);
    return out;
  }
  out.reserve(list->size());
  for (auto& b : *list) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
      // An integer out of range, such as 256 or -1, is reported as a wrong value. Anything else,
      // such as 1.5 or "7", is reported as a wrong type.
      in.fail(key, b.is_number_integer() ? invalid_value_text(b, "u8") : invalid_type_text(b, "u8"));
      return {};
    }
    out.push_back(static_cast<char>(b.get<unsigned>()));
  }
  return out;
}

std::string too_many_pixels(uint64_t w, uint64_t h) {
  return "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels is larger than the limit of " +
         std::to_string(kMaxImagePixels) + " pixels";
}

struct SizeCheck {
  bool too_large = false;
  int width = 0, height = 0;
};

// Decodes an encoded image held in memory, stopping as soon as its header
// announces more pixels than the limit. The result has an alpha channel.
Result<GdkPixbuf*> decode_image(const std::string& data) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer d) {
                     auto* c = static_cast<SizeCheck*>(d);
                     c->width = w;
                     c->height = h;
                     // The signs are tested first because a negative size cast to uint64_t would
                     // become huge. The product is taken in 64 bits, as two large gint values can
                     // overflow 32.
                     if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxImagePixels)
                       c->too_large = true;
                   }),
                   &check);
  GError* err = nullptr;
  bool ok = true;
  constexpr size_t kChunk = 64 * 1024;
  // Feeding the data in pieces lets the loop stop once the size is known to be too large. 150000
  // bytes go in as 65536, 65536 and 18928.
  for (size_t off = 0; ok && off < data.size() && !check.too_large; off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data() + off), n, &err);
  }
  // The loader has to be closed before its last unref on either path. Only a complete write cares
  // about the close error, which is how truncated data shows up.
  if (ok && !check.too_large)
    ok = gdk_pixbuf_loader_close(loader, &err);
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok && !check.too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns `pb`, while gdk_pixbuf_add_alpha returns a new pixbuf. That copy is what
  // survives the unref of the loader below.
  GdkPixbuf* out = pb ? gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  if (check.too_large) {
    if (err) g_error_free(err);
    return Result<GdkPixbuf*>::fail_text(too_many_pixels(static_cast<uint64_t>(std::max(check.width, 0)),
                                                         static_cast<uint64_t>(std::max(check.height, 0))));
  }
  if (!out) {
    std::string msg = err ? err->message : "image could not be read";
    if (err) g_error_free(err);
    return Result<GdkPixbuf*>::fail_text(msg);
  }
  return out;
}

// Reads a regular file of at most kMaxImageFileBytes. The open never waits: a
// FIFO without a writer or a device is refused after it is opened.
Result<std::string> read_image_file(const std::string& path) {
  // c_str() ends at the first NUL, so a path containing one would open a different file from the
  // one named.
  if (path.empty() || path.find('\0') != std::string::npos) return text_error("image path is not valid: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text_error("image could not be opened: " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return text_error("image could not be read: " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return text_error("image path is not a regular file: " + path);
  if (static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes)
    return text_error("image file is larger than " + std::to_string(kMaxImageFileBytes) + " bytes: " + path);
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A signal that interrupts the read is no error; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return text_error("image could not be read: " + path + ": " + std::strerror(errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  // Drops the zero bytes left at the end when fewer bytes arrived than fstat announced.
  data.resize(got);
  return data;
}

// The pixels as a JSON array of byte values, written directly: a tree of
// millions of numbers takes seconds and many times the memory.
std::string rgba_json(GdkPixbuf* pb) {
  static const auto digits = [] {
    std::array<std::string, 256> d;
    for (int i = 0; i < 256; ++i) d[static_cast<size_t>(i)] = std::to_string(i);
    return d;
  }();
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  // Reading through this call leaves the pixbuf's bytes shared, where gdk_pixbuf_get_pixels would
  // first copy those made from a GBytes.
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::string out;
  // A value takes at most three digits and a comma, so four characters for each of four channels,
  // plus the brackets. One pixel reserves 18, and "[255,255,255,255]" needs 17.
  out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 4 * 4 + 2);
  out.push_back('[');
  bool first = true;
  for (int y = 0; y < h; ++y) {
    // Rows may be padded, so each one starts at a multiple of the stride and not of w * channels.
    const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        // A pixbuf without alpha is written as opaque, so the page gets four values per pixel
        // either way.
        guchar v = c < channels ? row[x * channels + c] : 255;
        if (!first) out.push_back(',');
        first = false;
        out += digits[v];
      }
    }
  }
  out.push_back(']');
  return out;
}

json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

}  // namespace

GdkPixbuf* image_resource(uint32_t rid) { return find_image(rid); }

Answer image_operation(const std::string& op, const json& args) {
  OpArgs in(op, args);
  if (op == "new") {
    const uint32_t w = in.u32("width"), h = in.u32("height");
    std::string rgba = bytes_arg(in, "rgba");
    if (!in) return in.failure();
    // This comes before the size comparison and the int casts. Once it has passed and neither side
    // is zero, each side is at most 16777216, so the row length w * 4 is at most 67108864 and fits
    // an int.
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxImagePixels)
      return Answer::fail_text(too_many_pixels(w, h));
    if (w == 0 || h == 0 || rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
      return Answer::fail_text("image data does not match its size");
    // g_bytes_new copies the data, and the pixbuf keeps its own reference to the copy, so both
    // `rgba` and this reference may go.
    GBytes* px = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w), static_cast<int>(h),
                                              static_cast<int>(w) * 4);
    g_bytes_unref(px);
    return Answer::json(keep_image(pb));
  }
  if (op == "from_bytes" || op == "from_path") {
    Result<std::string> data = std::string();
    if (op == "from_path") {
      const std::string path = in.text("path");
      if (!in) return in.failure();
      data = read_image_file(path);
    } else {
      data = bytes_arg(in, "bytes");
      if (!in) return in.failure();
    }
    if (!data.ok()) return Answer::fail(data.error());
    auto pb = decode_image(*data);
    if (!pb.ok()) return Answer::fail(pb.error());
    return Answer::json(keep_image(*pb));
  }
  const uint32_t rid = in.u32("rid");
  if (!in) return in.failure();
  // This reference keeps the pixels alive without the lock while they are written out, and is
  // released at the end on the one remaining path.
  GdkPixbuf* pb = find_image(rid);
  if (!pb) return Answer::fail_text("image resource " + std::to_string(rid) + " not found");
  Answer answer = Answer::fail_text("image operation " + op + " is not available");
  if (op == "size") {
    answer = Answer::json(size_json(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)));
  } else if (op == "rgba") {
    answer = Answer::json();
    answer.text = rgba_json(pb);
  }
  g_object_unref(pb);
  return answer;
}

bool close_image_resource(uint32_t rid) {
  GdkPixbuf* pb = nullptr;
  {
    auto& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.images.find(rid);
    if (it != t.images.end()) {
      pb = it->second;
      t.images.erase(it);
    }
  }
  // Done after the lock is released, so freeing a large image does not hold up other lookups. A
  // thread still using the image keeps it alive through its own reference.
  if (pb) g_object_unref(pb);
  return pb != nullptr;
}

void add_image_operations(FrameworkTable& t) {
  // File reads and decoding stay off the main thread.
  for (const char* op : {"new", "from_bytes", "from_path", "size", "rgba"})
    t.add(
        "image", op, [op = std::string(op)](GtkHost&, const json& args) { return image_operation(op, args); }, true);
  // Every resource the page holds comes from one sequence of ids: the id names
  // a menu, a tray icon or an image, or nothing.
  t.add("resources", "close", [](GtkHost&, const json& args) {
    OpArgs in("close", args);
    const uint32_t rid = in.u32("rid");
    if (!in) return in.failure();
    // The first kind that knows the id closes it and ends the search; the error is given only when
    // all three report false.
    if (close_menu_resource(rid) || close_tray_resource(rid) || close_image_resource(rid)) return Answer::json();
    return Answer::fail_text(bad_resource_id_text(rid));
  });
}

}  // namespace velmor::host
