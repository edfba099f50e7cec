// Ends the sidecar when the program that started it is gone, however it went
// (a SIGKILL included): a pidfd when the kernel has one, else polling.
#pragma once

#include <functional>
#include <sys/types.h>
#include <thread>

namespace velmor::sidecar {

class ParentWatch {
 public:
  // `gone` runs once, on the watch's thread, when `pid` no longer lives.
  ParentWatch(pid_t pid, std::function<void()> gone);
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  int pidfd_ = -1;
  std::jthread thread_;
};

// True while `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

}  // namespace velmor::sidecar
