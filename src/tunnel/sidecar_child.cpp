/*
 * Signals and reaps one child process under a single mutex. Once status_ holds a value, no method
 * signals or waits for the process id again, since the system may have given it to another
 * process.
 */
#include "tunnel/sidecar_child.h"

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

namespace velmor::tunnel {

SidecarChild::~SidecarChild() {
  // The last holder lets go: make sure no zombie stays behind.
  std::lock_guard lk(mu_);
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

void SidecarChild::kill() {
  std::lock_guard lk(mu_);
  if (!status_) ::kill(pid_, SIGKILL);
}

// The lock stays held while waitpid blocks, and a kill() from another thread would queue behind
// it, so callers kill first.
void SidecarChild::wait() {
  std::lock_guard lk(mu_);
  if (status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_)
    status_ = st;
  else if (r < 0 && errno == ECHILD)
    status_ = 0;  // reaped elsewhere: it is gone all the same
}

SidecarChild::Poll SidecarChild::try_wait() {
  std::lock_guard lk(mu_);
  if (status_) return Poll::Exited;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    return Poll::Exited;
  }
  // Zero means still running; an error is Failed and leaves status_ unset.
  return r == 0 ? Poll::Running : Poll::Failed;
}

std::optional<int> SidecarChild::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

}  // namespace velmor::tunnel
