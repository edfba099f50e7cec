#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "common/file_time.h"
#include "common/unique_fd.h"

namespace velmor {

namespace {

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
  UniqueFd fd(open_regular(path, st));
  if (fd.get() < 0 || static_cast<uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  // One byte past the cap tells a file that grew beyond it since fstat.
  if (!read_at(fd.get(), 0, cap + 1, out) || out.size() > cap) return std::nullopt;
  return out;
}

std::optional<std::string> read_regular_tail(const std::filesystem::path& path, size_t tail) {
  struct stat st {};
  UniqueFd fd(open_regular(path, st));
  if (fd.get() < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  const off_t from = size > tail ? static_cast<off_t>(size - tail) : 0;
  std::string out;
  if (!read_at(fd.get(), from, tail, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_regular_head(const std::filesystem::path& path, size_t cap) {
  struct stat st {};
  UniqueFd fd(open_regular(path, st));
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
  r.modified_ms = unix_ms_from_timespec(st.st_mtim).value_or(0);
  return r;
}

}  // namespace velmor
