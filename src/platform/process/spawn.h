// Child processes are forked from one long-lived thread: the parent-death signal
// of a child follows the thread that forked it, so that thread must live as long
// as the program.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/result.h"

namespace velmor::process {

// Runs `fn` on the spawner thread and waits for it; an exception thrown by `fn`
// is rethrown to the caller.
void run_on_spawner(const std::function<void()>& fn);

// Everything a child needs, prepared before the fork.
struct Launch {
  std::string program;               // a path, or a name looked up on PATH of `env`
  std::vector<std::string> args;     // argv[1..]
  std::optional<std::string> argv0;  // argv[0]; the program when absent
  std::string cwd;                   // empty: inherit
  std::vector<std::string> env;      // "NAME=value"; the child's whole environment
  int stdin_fd = -1;                 // -1: /dev/null
  int stdout_fd = -1;                // -1: /dev/null
  int stderr_fd = -1;                // -1: /dev/null
  bool new_session = false;          // long-lived children lead their own session
  bool die_with_parent = false;      // PR_SET_PDEATHSIG(SIGKILL)
  // PR_SET_CHILD_SUBREAPER: descendants orphaned below the child (a daemon that
  // double-forks, "setsid cmd") stay its descendants, so its job still finds them.
  bool child_subreaper = false;
  // Start the child in a cgroup of its own (where the program may make one),
  // which its kill-on-close job then takes: it holds every descendant.
  bool own_cgroup = false;
  // A terminal (a pseudo-terminal's slave end) that becomes descriptors 0-2 and
  // the controlling terminal of the child's new session; the three descriptors
  // above are then not used. Needs `new_session`.
  int controlling_terminal_fd = -1;
};

// Makes `launch` the leader of a long-lived kill-on-close job, as every such
// child is started: its own session, the death signal, a child subreaper (so
// orphans below it stay its descendants) and a cgroup of its own where one can
// be made. Nothing below it then outlives the program in either case.
inline void lead_job(Launch& launch) {
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.child_subreaper = true;
  launch.own_cgroup = true;
}

// Forks and execs on the spawner thread: the program's one fork and exec of a
// child program. The child gets exactly descriptors 0-2 as the Launch sets them (never this program's standard error,
// which is the log file), every signal at its default action and an empty signal mask. The error is the system's text
// for a failed fork, descriptor set-up, chdir or exec (reported back through a pipe; such a child is reaped here).
Result<pid_t> spawn(const Launch& launch);

// Looks `name` up on the PATH in `env` (or the program's PATH). Names with a "/"
// are returned as they are when executable.
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>* env = nullptr);

// The program's current environment as "NAME=value" entries, without the
// variables set by set_for_this_program_only().
std::vector<std::string> current_environment();

// Sets `name` in this program's environment unless it is already set, and keeps
// it out of current_environment() (so children never inherit it) when it was
// set here. A setting the user made stays and is passed on as usual. For tuning
// the libraries this program and its helper processes load; call it before any
// thread that reads the environment starts.
void set_for_this_program_only(const char* name, const char* value);

// Closes every descriptor from `lowfd` up (used between fork and exec).
void close_fds_from(int lowfd) noexcept;

}  // namespace velmor::process
