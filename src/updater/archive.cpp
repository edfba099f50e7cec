/*
 * Streams a zstd-compressed tar from disk and writes its files below a destination folder, without
 * holding the whole archive in memory. unpack_tar_zst pulls 512-byte headers from ZstdStream, has
 * the helpers check and decode them, and then reads the entry's data from the same stream. The
 * stream position is shared by all these steps: an entry must be consumed up to its padded size,
 * or the next header would be read from the wrong place. A failure returns at once and leaves what
 * was already written in the destination.
 */
#include "updater/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "common/unique_fd.h"

namespace velmor::updater {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A zstd-compressed file read as a plain byte stream.
class ZstdStream {
 public:
  // The descriptor is borrowed: the caller keeps it open while the stream is in use and closes it
  // afterwards. The buffer sizes are the ones zstd recommends for streaming.
  explicit ZstdStream(int fd)
      : fd_(fd), ctx_(ZSTD_createDCtx()), in_buf_(ZSTD_DStreamInSize()), out_buf_(ZSTD_DStreamOutSize()) {}

  // Fills `n` bytes. False at the end of the data (`error` says when it is not a clean end).
  bool read_exact(uint8_t* dst, size_t n) {
    while (n > 0) {
      // A refill overwrites out_buf_ from its start, so it may happen only once all earlier output
      // has been handed out.
      if (out_pos_ == out_len_ && !refill()) return false;
      size_t take = std::min(n, out_len_ - out_pos_);
      std::memcpy(dst, out_buf_.data() + out_pos_, take);
      out_pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  // Compressed data cannot be seeked, so skipped bytes are still decompressed and then thrown
  // away.
  bool skip(uint64_t n) {
    std::array<uint8_t, 4096> scratch;
    while (n > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, scratch.size()));
      if (!read_exact(scratch.data(), take)) return false;
      n -= take;
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // Loops until there is at least one decompressed byte, since a piece of input may yield no
  // output yet. A false return with an empty error_ means the data ended at a frame boundary.
  bool refill() {
    if (!ctx_) {
      error_ = "the decompressor could not start";
      return false;
    }
    for (;;) {
      if (in_.pos == in_.size) {
        if (eof_) {
          // frame_done_ starts out false, so an empty file is reported as cut short too.
          if (!frame_done_) error_ = "the archive is cut short";
          return false;
        }
        ssize_t n;
        do n = ::read(fd_, in_buf_.data(), in_buf_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          error_ = std::strerror(errno);
          return false;
        }
        if (n == 0) {
          eof_ = true;
          // Back at the top the input is still used up, and eof_ now decides between a clean end
          // and a cut one.
          continue;
        }
        in_ = {in_buf_.data(), static_cast<size_t>(n), 0};
      }
      ZSTD_outBuffer out{out_buf_.data(), out_buf_.size(), 0};
      size_t r = ZSTD_decompressStream(ctx_.get(), &out, &in_);
      if (ZSTD_isError(r)) {
        error_ = std::string("the archive is not valid zstd: ") + ZSTD_getErrorName(r);
        return false;
      }
      // Zero means that a frame is fully decoded and flushed. If more input follows, the next call
      // starts another frame, so concatenated frames read as one stream.
      frame_done_ = r == 0;
      if (out.pos > 0) {
        out_len_ = out.pos;
        out_pos_ = 0;
        return true;
      }
    }
  }

  int fd_;
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx_;
  std::vector<uint8_t> in_buf_, out_buf_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  size_t out_pos_ = 0, out_len_ = 0;
  bool eof_ = false, frame_done_ = false;
  std::string error_;
};

using Block = std::array<uint8_t, 512>;

std::string field(const Block& b, size_t off, size_t len) {
  const char* p = reinterpret_cast<const char*>(b.data() + off);
  // A tar field that fills its whole width has no terminating zero, so the length must be bounded
  // by the field.
  return std::string(p, strnlen(p, len));
}

// Octal, or the base-256 form GNU tar uses for large sizes.
bool number_field(const Block& b, size_t off, size_t len, uint64_t& out) {
  out = 0;
  // The high bit of the first byte marks base-256, and the remaining bits are a big-endian number:
  // a field ending in the bytes 2 and 0, with zeros between the marker and them, gives 512.
  if (b[off] & 0x80) {
    uint64_t v = b[off] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      // The top byte must be empty before the shift, or high bits would be lost and a huge size
      // would look small.
      if (v >> 56) return false;
      v = (v << 8) | b[off + i];
    }
    out = v;
    return true;
  }
  size_t i = off, end = off + len;
  while (i < end && (b[i] == ' ' || b[i] == 0)) ++i;
  bool any = false;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i) {
    // Tested before multiplying, so the value cannot wrap. As an example of the octal form,
    // "00000001000" gives 512.
    if (out >> 60) return false;
    out = out * 8 + (b[i] - '0');
    any = true;
  }
  for (; i < end; ++i)
    if (b[i] != ' ' && b[i] != 0) return false;
  // A field without digits is a failure, not zero.
  return any;
}

bool checksum_ok(const Block& b) {
  uint64_t stored = 0;
  if (!number_field(b, 148, 8, stored)) return false;
  uint64_t sum = 0;
  // The checksum is defined with its own eight bytes counted as spaces, because they were not yet
  // known when the sum was made.
  for (size_t i = 0; i < b.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  return sum == stored;
}

bool all_zero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// The entry's path made relative and plain, or empty with `why` set.
std::string clean_path(const std::string& raw, std::string& why) {
  if (raw.empty()) {
    why = "an entry has no name";
    return {};
  }
  if (raw[0] == '/') {
    why = "the entry " + raw + " has an absolute path";
    return {};
  }
  // Rebuilds the path from its parts, dropping empty ones and ".": "./usr//bin/./tool" becomes
  // "usr/bin/tool". Only a part that is exactly ".." is refused, so a name like "a..b" passes.
  std::string out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t slash = raw.find('/', start);
    std::string part = raw.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      why = "the entry " + raw + " steps out with \"..\"";
      return {};
    }
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;  // empty for "./": the archive's own root
}

// The "path" record of a pax header, if any.
std::string pax_path(const std::string& data) {
  // A record is "<length> key=value" and a newline, where the length counts the whole record, its
  // own digits included. "19 path=usr/bin/ab" plus newline is 19 bytes and gives "usr/bin/ab". A
  // later path record replaces an earlier one, and a malformed length ends the scan with what was
  // found so far.
  std::string found;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) break;
    size_t len = std::strtoul(data.c_str() + pos, nullptr, 10);
    if (len == 0 || pos + len > data.size()) break;
    std::string rec = data.substr(sp + 1, pos + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    if (rec.rfind("path=", 0) == 0) found = rec.substr(5);
    pos += len;
  }
  return found;
}

// For "a/b/c" it makes a, a/b and a/b/c in turn, so the root itself must already exist. Folders
// that are already there are accepted.
Status make_dirs(const std::filesystem::path& root, const std::string& rel) {
  std::filesystem::path cur = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    cur /= rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return text_error(cur.string() + ": " + std::strerror(errno));
    struct stat st {};
    // EEXIST does not tell what exists. lstat does not follow links, so a symbolic link to a
    // folder is refused as well as a file.
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return text_error("the entry " + rel + " is both a file and a folder");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return ok_status();
}

}  // namespace

Result<std::vector<std::string>> unpack_tar_zst(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                const UnpackLimits& limits) {
  using R = Result<std::vector<std::string>>;
  UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return R::fail_text("the archive could not be opened: " + std::string(std::strerror(errno)));
  ZstdStream z(in.get());
  // When the stream ends cleanly in the middle of an entry, the stream has no error text of its
  // own, hence the fallback.
  auto cut = [&] { return R::fail_text(z.error().empty() ? "the archive is cut short" : z.error()); };
  std::vector<std::string> files;
  std::set<std::string> seen;
  uint64_t total = 0, entries = 0;
  std::string long_name;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    Block b;
    if (!z.read_exact(b.data(), b.size())) {
      if (!z.error().empty()) return R::fail_text(z.error());
      return R::fail_text("the archive ends without its end marker");
    }
    // Must come before the checksum test, which a block of zeros fails because its checksum field
    // has no digits.
    if (all_zero(b)) break;  // the end marker
    if (!checksum_ok(b)) return R::fail_text("the archive holds a damaged header");
    // Long-name and pax headers count towards this limit too.
    if (++entries > limits.max_entries) return R::fail_text("the archive holds too many entries");
    uint64_t size = 0, mode = 0;
    if (!number_field(b, 124, 12, size) || !number_field(b, 100, 8, mode))
      return R::fail_text("the archive holds a damaged header");
    char type = static_cast<char>(b[156]);
    // Data is padded to whole blocks: a size of 1000 takes 1024 bytes in the stream, and the last
    // 24 are skipped after the file is written.
    uint64_t padded = (size + 511) / 512 * 512;

    // Long names (GNU) and extended headers (pax) describe the next entry.
    if (type == 'L' || type == 'x' || type == 'g') {
      // Checked before the allocation below, which is as large as the header claims.
      if (size > 1 << 20) return R::fail_text("the archive holds an oversized header");
      std::string data(static_cast<size_t>(padded), '\0');
      if (!z.read_exact(reinterpret_cast<uint8_t*>(data.data()), data.size())) return cut();
      data.resize(static_cast<size_t>(size));
      if (type == 'L') long_name = std::string(data.c_str());
      // A global header ('g') is read past but not used. A pax header without a path leaves an
      // earlier long name in force.
      if (type == 'x') {
        if (auto p = pax_path(data); !p.empty()) long_name = p;
      }
      continue;
    }
    std::string name = long_name;
    // Cleared at once, so that a long name applies to one entry only.
    long_name.clear();
    if (name.empty()) {
      name = field(b, 0, 100);
      std::string prefix = field(b, 345, 155);
      // The prefix is joined only for POSIX headers, whose version digits begin with '0'. GNU
      // headers also say "ustar" but use the prefix area for other data.
      if (std::memcmp(b.data() + 257, "ustar", 5) == 0 && b[263] == '0' && !prefix.empty()) name = prefix + "/" + name;
    }
    std::string why;
    std::string rel = clean_path(name, why);
    // The reason is tested rather than the path, because an empty path is valid for the archive's
    // root folder.
    if (!why.empty()) return R::fail_text(why);
    if (type != '0' && type != '\0' && type != '7' && type != '5') {
      const char* what = type == '1'                  ? "a hard link"
                         : type == '2'                ? "a symbolic link"
                         : type == '3' || type == '4' ? "a device"
                         : type == '6'                ? "a pipe"
                                                      : "an entry of an unknown kind";
      return R::fail_text("the entry " + name + " is " + what);
    }
    if (type == '5') {
      if (!rel.empty())
        if (auto st = make_dirs(dest, rel); !st) return R::fail(st.error());
      // Even a folder that declares a size must have its data consumed to reach the next header.
      if (!z.skip(padded)) return cut();
      continue;
    }
    if (rel.empty()) return R::fail_text("the entry " + name + " has no file name");
    // Compares cleaned paths, so "./a" and "a" collide. Folders are not recorded and may repeat.
    if (!seen.insert(rel).second) return R::fail_text("the entry " + rel + " appears twice");
    total += size;
    // Uses the declared size, so an entry over the limit is refused before its file is created.
    if (total > limits.max_total_bytes) return R::fail_text("the archive unpacks to more than its limit");
    // Parents are made here as well, since an archive may list a file without listing its folders.
    if (auto slash = rel.rfind('/'); slash != std::string::npos)
      if (auto st = make_dirs(dest, rel.substr(0, slash)); !st) return R::fail(st.error());
    auto target = dest / rel;
    // open() reduces this mode by the process's umask, so fchmod sets it again on the open file.
    mode_t file_mode = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes an already existing file an error instead of overwriting it.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (out.get() < 0) return R::fail_text(target.string() + ": " + std::strerror(errno));
    ::fchmod(out.get(), file_mode);
    uint64_t left = size;
    while (left > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!z.read_exact(buf.data(), take)) return cut();
      for (size_t done = 0; done < take;) {
        ssize_t n = ::write(out.get(), buf.data() + done, take - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return R::fail_text(target.string() + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
      }
      left -= take;
    }
    if (::fsync(out.get()) != 0) return R::fail_text(target.string() + ": " + std::strerror(errno));
    if (!z.skip(padded - size)) return cut();
    files.push_back(rel);
  }
  return files;
}

}  // namespace velmor::updater
