/*
 * Converts file timestamps to whole Unix milliseconds, so 1 s and 999,999,999 ns give 1999; the
 * stat wrapper turns failures and earlier dates into 0.
 */
#include "common/file_time.h"

namespace velmor {

std::optional<uint64_t> unix_ms_from_timespec(const struct timespec& ts) {
  if (ts.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

uint64_t file_modified_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return unix_ms_from_timespec(st.st_mtim).value_or(0);
}

}  // namespace velmor
