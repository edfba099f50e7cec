/*
 * Reads files for the editor, the image view and raw previews, each with its own size limit. The
 * three entry points check the path, stat it for early and specific errors, and then call
 * read_regular_file, which repeats the checks on the open descriptor because the path may have
 * changed in between. Its status and errno are translated into the error text that fits the
 * caller. Text is also tested for binary content and converted to UTF-8, images become base64 data
 * URLs, and raw bytes are passed on unchanged.
 */
#include "workspace/files/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/base64.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/unicode_text.h"
#include "common/unique_fd.h"

namespace velmor::files {

namespace {

// Integer division rounds down: one byte less than two kMiB is shown as 1.
std::string size_in_mib(uint64_t bytes) { return std::to_string(bytes / kMiB); }

// Devices, FIFOs and sockets are refused: reading them would block or never end.
NativeError not_regular_error(std::string_view context_key) {
  return native_error_new(code::kUnsupported, app::tr(context_key) + ": not a regular file");
}

}  // namespace

// Members appear in the order they are assigned here. An unknown modification time is written as
// null, so the member is always present.
void to_json(nlohmann::ordered_json& j, const TextFileContent& t) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["path"] = t.path;
  j["content"] = t.content;
  j["size"] = t.size;
  j["modifiedMs"] = t.modifiedMs ? OJ(*t.modifiedMs) : OJ(nullptr);
  j["lineEnding"] = t.lineEnding;
}

void to_json(nlohmann::ordered_json& j, const ImageData& i) {
  using OJ = nlohmann::ordered_json;
  j = OJ::object();
  j["path"] = i.path;
  j["dataUrl"] = i.dataUrl;
  j["size"] = i.size;
  j["modifiedMs"] = i.modifiedMs ? OJ(*i.modifiedMs) : OJ(nullptr);
}

// Goes through the ordered form so that the member list is kept in one place; plain json sorts the
// names.
void to_json(nlohmann::json& j, const TextFileContent& t) { j = nlohmann::json(nlohmann::ordered_json(t)); }
void to_json(nlohmann::json& j, const ImageData& i) { j = nlohmann::json(nlohmann::ordered_json(i)); }

// Judges by the first 8192 bytes. One NUL is enough; otherwise more than 5% control characters are
// needed. In a full sample 409 give 8180 and pass as text, while 410 give 8200 and count as
// binary. Backspace, tab, line feed, vertical tab, form feed and carriage return are not counted,
// and an empty file is text.
bool looks_binary(std::string_view data) {
  std::string_view sample = data.substr(0, 8192);
  if (sample.find('\0') != std::string_view::npos) return true;
  size_t control = 0;
  for (unsigned char c : sample)
    if ((c >= 0x01 && c <= 0x07) || (c >= 0x0E && c <= 0x1F)) ++control;
  size_t len = std::max<size_t>(sample.size(), 1);
  return control * 20 > len;
}

const char* line_ending_of(std::string_view text) {
  // A single CRLF anywhere decides, so a file with mixed endings is reported as crlf, and one
  // without line breaks as lf.
  return text.find("\r\n") != std::string_view::npos ? "crlf" : "lf";
}

std::optional<std::string> image_mime_type(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".png" has no type. "a.b.PNG" gives
  // "png" after lowering, and "photo." matches no entry.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext = ascii_lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
      {"avif", "image/avif"}, {"heic", "image/heic"},   {"tif", "image/tiff"},  {"tiff", "image/tiff"}};
  for (auto& [e, mime] : kTypes)
    if (ext == e) return std::string(mime);
  return std::nullopt;
}

// Returns at most limit + 1 bytes. The hint only sizes the first buffer and need not be right; err
// is set for the failures that have an errno, which excludes NotRegular and TooLarge.
LimitedRead read_regular_file(const std::string& path, uint64_t limit, uint64_t size_hint) {
  LimitedRead out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) {
    out.status = errno == EISDIR ? LimitedRead::Status::IsDir : LimitedRead::Status::OpenFailed;
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    out.status = LimitedRead::Status::ReadFailed;
    out.err = errno;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.status = LimitedRead::Status::IsDir;
    out.err = EISDIR;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = LimitedRead::Status::NotRegular;
    return out;
  }
  uint64_t want = std::min<uint64_t>(std::max<uint64_t>(size_hint, static_cast<uint64_t>(st.st_size)), limit);
  // The spare byte lets the end be seen without growing: a 100-byte file gets 101 bytes, the first
  // read can fill 100, and the next one returns 0.
  out.data.resize(static_cast<size_t>(want) + 1);
  size_t have = 0;
  // One byte past the limit is enough to prove the file too large, so reading stops there even if
  // the file keeps growing.
  const size_t cap = static_cast<size_t>(limit) + 1;
  for (;;) {
    // Must come before the read: with no room left, read would be asked for 0 bytes and its 0
    // would look like the end of the file.
    if (have == out.data.size()) {
      if (out.data.size() >= cap) break;
      // A file whose stat size is 0 but which has content, as under /proc, starts with one byte
      // and jumps to 64 KiB, or to cap if that is smaller. After that the size doubles.
      out.data.resize(std::min(cap, std::max<size_t>(out.data.size() * 2, 64 * 1024)));
    }
    ssize_t n = ::read(f.get(), out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = LimitedRead::Status::ReadFailed;
      out.err = errno;
      // A failed read gives no partial data.
      out.data.clear();
      return out;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.data.resize(have);
  if (have > limit) out.status = LimitedRead::Status::TooLarge;
  return out;
}

Result<TextFileContent> read_text_file(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<TextFileContent>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();
  struct stat st {};
  // Follows links, so a link to a text file is read as that file. The size test here refuses a
  // large file before it is opened.
  if (::stat(path.c_str(), &st) != 0) return io_error_tr(errno, "native.error.openFile");
  if (S_ISDIR(st.st_mode)) return native_error_tr(code::kIsDir, "native.error.isFolder");
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > kTextLimit)
    return native_error_tr(code::kTooLarge, "native.error.editorTooLarge", {{"size", size_in_mib(size)}});
  if (!S_ISREG(st.st_mode)) return not_regular_error("native.error.openFile");

  LimitedRead r = read_regular_file(path, kTextLimit, size);
  switch (r.status) {
    case LimitedRead::Status::Ok:
      break;
    case LimitedRead::Status::OpenFailed:
      return io_error_tr(r.err, "native.error.openFile");
    case LimitedRead::Status::IsDir:
      return native_error_tr(code::kIsDir, "native.error.isFolder");
    case LimitedRead::Status::NotRegular:
      return not_regular_error("native.error.openFile");
    case LimitedRead::Status::ReadFailed:
      return io_error_tr(r.err, "native.error.readFile");
    case LimitedRead::Status::TooLarge:
      return native_error_tr(code::kTooLarge, "native.error.editorTooLarge", {{"size", size_in_mib(r.data.size())}});
  }
  if (looks_binary(r.data)) return native_error_tr(code::kBinary, "native.error.binaryFile");
  TextFileContent out;
  out.path = path_to_display(path);
  // Invalid UTF-8 is replaced, so content can differ from the bytes on disk, while size stays the
  // byte count from stat.
  out.content = lossy_utf8(r.data);
  out.size = size;
  // This time was taken before the read. If the file is written during the read, the answer
  // carries the older time.
  out.modifiedMs = modified_ms(st);
  out.lineEnding = line_ending_of(out.content);
  return out;
}

Result<ImageData> read_image_file(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<ImageData>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();
  // The type comes from the name alone and is settled before the disk is touched; the content is
  // not examined.
  auto mime = image_mime_type(path);
  if (!mime) return native_error_tr(code::kUnsupported, "native.error.imageUnsupported");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error_tr(errno, "native.error.openImage");
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > kImageLimit) return native_error_tr(code::kTooLarge, "native.error.imageTooLarge");
  // Folders pass this test on purpose of the error they get: read_regular_file reports IsDir,
  // which becomes an EISDIR read error instead of "not a regular file".
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular_error("native.error.readImage");

  LimitedRead r = read_regular_file(path, kImageLimit, size);
  switch (r.status) {
    case LimitedRead::Status::Ok:
      break;
    case LimitedRead::Status::IsDir:
      return io_error_tr(EISDIR, "native.error.readImage");
    case LimitedRead::Status::OpenFailed:
    case LimitedRead::Status::ReadFailed:
      return io_error_tr(r.err, "native.error.readImage");
    case LimitedRead::Status::NotRegular:
      return not_regular_error("native.error.readImage");
    case LimitedRead::Status::TooLarge:
      return native_error_tr(code::kTooLarge, "native.error.imageTooLarge");
  }
  ImageData out;
  out.path = path_to_display(path);
  // The result can be used directly as an image source: type prefix first, then the encoded bytes.
  out.dataUrl = "data:" + *mime + ";base64,";
  out.dataUrl += base64::encode(r.data);
  out.size = size;
  out.modifiedMs = modified_ms(st);
  return out;
}

// Returns the bytes as they are, with no binary test and no conversion.
Result<std::string> read_file_bytes(std::string_view text) {
  auto checked = require_absolute_path(text);
  if (!checked.ok()) return Result<std::string>::fail(std::move(checked).take_error());
  const std::string& path = checked.value();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error_tr(errno, "native.error.openFile");
  if (S_ISDIR(st.st_mode)) return native_error_tr(code::kIsDir, "native.error.isFolder");
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > kBytesLimit)
    return native_error_tr(code::kTooLarge, "native.error.previewTooLarge", {{"size", size_in_mib(size)}});
  if (!S_ISREG(st.st_mode)) return not_regular_error("native.error.readFile");

  LimitedRead r = read_regular_file(path, kBytesLimit, size);
  switch (r.status) {
    case LimitedRead::Status::Ok:
      // A member is not moved implicitly on return, so without std::move the whole buffer would be
      // copied.
      return std::move(r.data);
    case LimitedRead::Status::IsDir:
      return native_error_tr(code::kIsDir, "native.error.isFolder");
    case LimitedRead::Status::OpenFailed:
    case LimitedRead::Status::ReadFailed:
      return io_error_tr(r.err, "native.error.readFile");
    case LimitedRead::Status::NotRegular:
      return not_regular_error("native.error.readFile");
    case LimitedRead::Status::TooLarge:
      return native_error_tr(code::kTooLarge, "native.error.previewTooLarge", {{"size", size_in_mib(r.data.size())}});
  }
  // Each listed status returns above; this gives the function a result for any other value.
  return io_error_tr(EIO, "native.error.readFile");
}

}  // namespace velmor::files
