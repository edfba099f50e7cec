/*
 * Tracks one child process and turns its wait status into an exit code. Calls that can reap meet
 * in reap_locked under mu_, which stores the status in exit_; later callers get that copy, because
 * the kernel may by then have given the id to another process. After a failed wait, try_wait and
 * wait no longer ask the kernel and the destructor sends no signal.
 */
#include "workspace/browser/chromium_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace velmor::browser {

ChromiumChild::~ChromiumChild() {
  std::lock_guard lk(mu_);
  if (exit_ || wait_failed_) return;
  ::kill(pid_, SIGKILL);
  reap_locked(0);
}

std::optional<ChildExit> ChromiumChild::reap_locked(int flags) {
  if (exit_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, flags);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child still runs; neither branch applies and the
  // result is empty.
  if (r == pid_) {
    exit_ = ChildExit{status};
  } else if (r < 0) {
    wait_failed_ = true;
  }
  return exit_;
}

std::optional<ChildExit> ChromiumChild::try_wait() {
  std::lock_guard lk(mu_);
  if (wait_failed_) return std::nullopt;
  return reap_locked(WNOHANG);
}

bool ChromiumChild::has_exited() {
  std::lock_guard lk(mu_);
  if (exit_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid_;
}

std::optional<ChildExit> ChromiumChild::wait() {
  {
    std::lock_guard lk(mu_);
    if (exit_ || wait_failed_) return exit_;
  }
  // Wait without reaping, so that the lock is never held across the wait and a
  // concurrent try_wait cannot leave this one waiting on a reaped id.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lk(mu_);
  // A try_wait may have reaped the child meanwhile, making waitid fail, so the stored exit is
  // checked before r.
  if (exit_) return exit_;
  if (r < 0) {
    wait_failed_ = true;
    return std::nullopt;
  }
  return reap_locked(0);
}

void BrowserJob::terminate() {
  terminated_.store(true);
  if (job_) job_->terminate();
}

void terminate_browser_job(BrowserJob& job) { job.terminate(); }

int browser_exit_code(const ChildExit& exit, bool terminated_by_us) {
  if (WIFEXITED(exit.status)) return WEXITSTATUS(exit.status);
  // Tested before the signal: a SIGKILL (9) of ours gives 1, any other gives 137.
  if (terminated_by_us) return 1;
  if (WIFSIGNALED(exit.status)) return 128 + WTERMSIG(exit.status);
  return 1;
}

}  // namespace velmor::browser
