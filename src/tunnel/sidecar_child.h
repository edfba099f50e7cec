// One started sidecar process: killed, polled and reaped through one object, so
// it is reaped exactly once and a reused process id is never signalled.
#pragma once

#include <mutex>
#include <optional>
#include <sys/types.h>

namespace velmor::tunnel {

class SidecarChild {
 public:
  explicit SidecarChild(pid_t pid) : pid_(pid) {}
  ~SidecarChild();
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;

  pid_t pid() const { return pid_; }

  enum class Poll { Exited, Running, Failed };

  // SIGKILL, unless the process has already been reaped.
  void kill();
  // Waits for the end and reaps it (once; later calls answer the cached status).
  void wait();
  // Asks without blocking whether it has ended.
  Poll try_wait();
  // The wait status once reaped.
  std::optional<int> status() const;

 private:
  const pid_t pid_;
  mutable std::mutex mu_;  // the "child lock": kill, wait and poll take it in turn
  std::optional<int> status_;
};

}  // namespace velmor::tunnel
