/*
 * Gives tests a display by running Xvfb as a child process, and a window manager by running
 * openbox the same way. ensure_display() has to come first: it exports DISPLAY and sets
 * own_display, and while that flag is false ensure_window_manager() starts nothing and reports
 * success. Both children ask for SIGTERM when their parent dies, so no handle is kept for stopping
 * them.
 */
#include "fakes/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace velmor::fakes {

namespace {
bool own_display = false;

// In a forked child: it ends with its parent and says nothing.
void quiet_child() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
}

// Whether a window manager has announced itself on the root window.
bool window_manager_present() {
  FILE* p = ::popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
  if (!p) return false;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out.find("window id") != std::string::npos;
}
}  // namespace

bool ensure_display() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    // Xvfb is told to write its display number to descriptor 3. When the pipe's end already is 3,
    // the close after the copy would shut it.
    if (fds[1] != 3) {
      ::dup2(fds[1], 3);
      ::close(fds[1]);
    }
    quiet_child();
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Blocks until a line feed or the end of the pipe: "99\n" makes DISPLAY ":99". When the exec
  // fails, the child's exit closes the last write end, so num stays empty.
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(fds[0]);
  if (num.empty()) return false;
  ::setenv("DISPLAY", (":" + num).c_str(), 1);
  own_display = true;
  return true;
}

bool ensure_window_manager() {
  if (!own_display) return true;
  if (window_manager_present()) return true;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    quiet_child();
    ::execlp("openbox", "openbox", "--sm-disable", nullptr);
    ::_exit(127);
  }
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    if (window_manager_present()) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;  // it did not start
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace velmor::fakes
