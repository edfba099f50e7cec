// One started Chromium: the child process, reaped exactly once, and the
// kill-on-close job around its session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process/jobs.h"

namespace velmor::browser {

// How a child ended, as waitpid reported it.
struct ChildExit {
  int status = 0;
};

class ChromiumChild {
 public:
  explicit ChromiumChild(pid_t pid) : pid_(pid) {}
  // A child nobody waited for is killed and reaped here, never left a zombie.
  ~ChromiumChild();
  ChromiumChild(const ChromiumChild&) = delete;
  ChromiumChild& operator=(const ChromiumChild&) = delete;

  pid_t pid() const { return pid_; }
  // Without blocking: the exit when the child has ended, else none.
  std::optional<ChildExit> try_wait();
  // Whether the child has ended, leaving it unreaped (its id stays ours).
  bool has_exited();
  // Blocks until the child ends; none when waiting fails.
  std::optional<ChildExit> wait();

 private:
  std::optional<ChildExit> reap_locked(int flags);
  pid_t pid_;
  std::mutex mu_;
  std::optional<ChildExit> exit_;
  bool wait_failed_ = false;
};

// The session's job, shared by the session entry and its waiter. A stop marks
// it so that the waiter reports the death as the stop's exit code 1.
class BrowserJob {
 public:
  explicit BrowserJob(std::shared_ptr<process::KillOnCloseJob> job) : job_(std::move(job)) {}
  void terminate();
  bool terminated() const { return terminated_.load(); }

 private:
  std::shared_ptr<process::KillOnCloseJob> job_;
  std::atomic<bool> terminated_{false};
};

// Ends every process in the job (the kill-on-close job's session).
void terminate_browser_job(BrowserJob& job);

// The page's exit code for a wait status: the exit code; 1 for a browser we
// killed; 128 plus the signal number for any other death by a signal.
int browser_exit_code(const ChildExit& exit, bool terminated_by_us);

}  // namespace velmor::browser
