/*
 * Checks JSON integers and reads whole files for the usage code, reporting a failed read as an
 * errno value instead of throwing.
 */
#include "notch/usage/usage_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::usage {

std::optional<uint64_t> json_non_negative(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Integers stored as signed, such as those set from an int in code, are accepted when not
  // negative.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

int read_whole_file(const std::filesystem::path& path, std::string& out, size_t limit) {
  // Non-blocking, so that opening a named pipe without a writer returns at once and the type check
  // below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  // Folders pass this check on purpose: the read below then fails with its own, more telling
  // errno.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    const int e = errno ? errno : EINVAL;
    ::close(fd);
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? e : EINVAL;
  }
  out.clear();
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so `out` can hold partial data when an error is returned.
    if (out.size() > limit) {
      ::close(fd);
      return EFBIG;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace velmor::usage
