/*
 * Runs a thread that checks a process about every 100 ms and calls a callback once it is gone,
 * using a pidfd where one can be opened and process_alive() alone otherwise.
 */
#include "sidecar/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/thread_name.h"

namespace velmor::sidecar {

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled
  // from here.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  // The name in parentheses may itself hold ')', so the state letter is found from the last one:
  // "7 (a) b) Z" gives Z.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

ParentWatch::ParentWatch(pid_t pid, std::function<void()> gone) {
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  thread_ = std::jthread([this, pid, gone = std::move(gone)](std::stop_token stop) {
    set_thread_name("tunel-pai");
    while (!stop.stop_requested()) {
      bool dead;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        dead = r > 0 || !process_alive(pid);
      } else {
        dead = !process_alive(pid);
        if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (dead) {
        gone();
        return;
      }
    }
  });
}

ParentWatch::~ParentWatch() {
  thread_.request_stop();
  // The thread polls pidfd_, so it has to end before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

}  // namespace velmor::sidecar
