// Runs a short-lived program to its end: its standard input fed from memory,
// standard output and standard error drained at once (neither can fill its pipe
// and stall the child), what is kept capped, a deadline, and the whole session
// of the child killed when it is stopped early or when the run ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmor::process {

struct RunLimits {
  std::chrono::milliseconds timeout{30000};
  // Bytes of standard output kept. Reaching the cap stops the child when
  // `stop_at_stdout_cap`; otherwise the rest is read and dropped.
  size_t stdout_cap = static_cast<size_t>(-1);
  bool stop_at_stdout_cap = true;
  // Bytes of standard error kept: the last ones (a failing program says why at its end).
  size_t stderr_cap = 64 * 1024;
};

// One run of a program.
struct RunRequest {
  std::string program;                    // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;          // argv[1..]
  std::string cwd;                        // empty: this program's working folder
  std::vector<std::string> env;           // "NAME=value"; empty: the cleaned child environment
  std::optional<std::string> stdin_data;  // written, then closed; none: /dev/null
  RunLimits limits;
  // Called on the running thread with each piece of standard output as it
  // arrives (progress lines of an installer), besides keeping it.
  std::function<void(std::string_view)> on_stdout;
  // Set from another thread to stop the child early.
  const std::atomic<bool>* cancel = nullptr;
  // For a program that starts nothing meant to outlive it: its own process
  // group is all it can leave behind, killed as a group when the run ends,
  // without the job that follows descendants into other sessions (which walks
  // every process of the system each time).
  bool group_only = false;
};

struct RunOutcome {
  std::string out;             // standard output, up to the cap
  std::string err;             // the tail of standard error, up to its cap
  int exit_code = -1;          // the exit status; -1 when ended by a signal
  int signal = 0;              // the signal that ended it, or 0
  bool timed_out = false;      // killed at the deadline
  bool stdout_capped = false;  // output reached its cap (and the child was stopped when asked)
  bool stderr_capped = false;
  bool cancelled = false;  // killed because `cancel` was set
  bool exited_ok() const { return exit_code == 0 && signal == 0 && !timed_out && !cancelled; }
};

// Starts the program in its own session (killed with this program, whatever way
// it ends) and waits for it. The error is the system's text when it cannot be
// started (ENOENT's text for a program that is not found); a non-zero exit, a
// timeout or a cap is an outcome, not an error.
Result<RunOutcome> run_child(const RunRequest& request);

}  // namespace velmor::process
