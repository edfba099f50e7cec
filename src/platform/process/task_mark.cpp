/*
 * Reads two cheap signs of process activity from a proc folder: the tail of loadavg and the sorted
 * list of numeric entries. Neither function keeps state, and both turn a failure into an empty
 * result instead of an error.
 */
#include "platform/process/task_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velmor::process {

std::string task_mark(const std::string& proc_root) {
  const std::string path = proc_root + "/loadavg";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  // "0.10 0.20 0.30 2/228 13280": the running count before the "/" moves all
  // the time and is left out.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Cuts from the end: in the line above, `last` is the space before "13280" and `before` the one
  // ahead of "2/228", so `out` is "2/228 13280" and the result "228 13280".
  const size_t last = text.rfind(' ');
  if (last == std::string::npos || last == 0) return {};
  const size_t before = text.rfind(' ', last - 1);
  if (before == std::string::npos) return {};
  std::string out = text.substr(before + 1);
  const size_t slash = out.find('/');
  return slash == std::string::npos ? out : out.substr(slash + 1);
}

std::vector<uint32_t> process_ids(const std::string& proc_root) {
  std::vector<uint32_t> ids;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return ids;
  while (dirent* de = ::readdir(dir)) {
    const char* n = de->d_name;
    // strtoul() would accept leading blanks and signs, so the first character is checked here; the
    // test of `end` drops names such as "12abc".
    if (*n < '0' || *n > '9') continue;
    char* end = nullptr;
    unsigned long id = std::strtoul(n, &end, 10);
    if (*end == '\0' && id != 0 && id <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(id));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace velmor::process
