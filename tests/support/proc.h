// The process table as tests look at it (/proc): whether a process still runs
// and which children this program has.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmor::support {

// Plain reads: a /proc entry can vanish mid-read (ESRCH), which a stream
// buffer would throw for. Empty when it cannot be read.
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One process, from its /proc/<pid>/stat.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
};

inline std::optional<ProcEntry> read_proc(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold blanks and parentheses: it ends at the last ')'.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.comm = stat.substr(open + 1, close - open - 1);
  e.state = stat[close + 2];
  e.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return e;
}

// The process's arguments, each followed by a blank.
inline std::string proc_cmdline(pid_t pid) {
  std::string cmd = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd;
}

// True while `pid` exists and has not ended (an ended process that nobody
// reaped yet is a zombie).
inline bool process_alive(pid_t pid) {
  const auto e = read_proc(pid);
  return e && e->state != 'Z' && e->state != 'X';
}

// The children of `parent` that have not ended.
inline std::vector<ProcEntry> live_children(pid_t parent = ::getpid()) {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto e = read_proc(static_cast<pid_t>(std::stol(name)));
    if (e && e->ppid == parent && e->state != 'Z' && e->state != 'X') out.push_back(*e);
  }
  return out;
}

}  // namespace velmor::support
