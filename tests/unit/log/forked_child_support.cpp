/*
 * Forks and waits; the child leaves through _exit, so it does not return into the test runner.
 */
#include "forked_child_support.h"

#include <sys/wait.h>
#include <unistd.h>

namespace velmor::testing {

int run_in_child(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      fn();
    } catch (...) {
      ::_exit(99);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace velmor::testing
