#include "notch/agents/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

namespace velmor::agents {

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens without blocking and checks through the descriptor that it is a
// regular file, so nothing can be swapped in between the check and the read.
int open_regular(const std::filesystem::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from `offset` until the end of the file or `cap` bytes; false on an error.
bool read_at(int fd, off_t offset, size_t cap, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < cap) {
    size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::pread(fd, buf, want, offset + static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t cap) {
  struct stat st {};
  Fd fd(open_regular(path, st));
  if (fd.get() < 0 || static_cast<uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  // One byte past the cap tells a file that grew beyond it since fstat.
  if (!read_at(fd.get(), 0, cap + 1, out) || out.size() > cap) return std::nullopt;
  return out;
}

std::optional<std::string> read_regular_tail(const std::filesystem::path& path, size_t tail) {
  struct stat st {};
  Fd fd(open_regular(path, st));
  if (fd.get() < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  const off_t from = size > tail ? static_cast<off_t>(size - tail) : 0;
  std::string out;
  if (!read_at(fd.get(), from, tail, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_regular_head(const std::filesystem::path& path, size_t cap) {
  struct stat st {};
  Fd fd(open_regular(path, st));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  if (!read_at(fd.get(), 0, cap, out)) return std::nullopt;
  return out;
}

std::optional<RegularFileStat> stat_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  RegularFileStat r;
  r.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    r.modified_ms =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return r;
}

}  // namespace velmor::agents
