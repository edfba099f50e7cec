#include "platform/process/task_mark.h"

#include <fcntl.h>
#include <unistd.h>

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
  const size_t last = text.rfind(' ');
  if (last == std::string::npos || last == 0) return {};
  const size_t before = text.rfind(' ', last - 1);
  if (before == std::string::npos) return {};
  std::string out = text.substr(before + 1);
  const size_t slash = out.find('/');
  return slash == std::string::npos ? out : out.substr(slash + 1);
}

}  // namespace velmor::process
