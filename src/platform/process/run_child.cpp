/*
 * Starts a child with pipes on its standard streams, then works in two stages on the calling
 * thread. First a poll loop feeds the input and drains both outputs until both reach end of file,
 * or until a cancel, the deadline or the output cap stops it. Then a second loop collects the exit
 * status under the same deadline. Killing comes before any blocking wait, and the child's id stays
 * reserved until it is reaped, so a kill by id cannot hit a stranger.
 */
#include "platform/process/run_child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process/child_env.h"
#include "platform/process/jobs.h"
#include "platform/process/spawn.h"
#include "common/unique_fd.h"

namespace velmor::process {

namespace {

using Clock = std::chrono::steady_clock;

// An end whose get() is below 0 counts as closed; the poll loop uses this to choose what to watch.
struct Pipe {
  UniqueFd read_end, write_end;
};

// O_CLOEXEC is set as the pipe is made, so a program started by another thread cannot inherit a
// write end and hold back end of file.
Result<std::monostate> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Result<std::monostate>::fail_text(std::strerror(errno));
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
  return std::monostate{};
}

// Used on this program's ends only. A blocking write of a large input could stall while the child
// itself waits for its output to be drained, and neither would move again.
void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Blocks until the child ends, so callers kill it first. If the wait fails, `out` keeps its
// defaults: exit code -1, signal 0.
void reap(pid_t pid, RunOutcome& out) {
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.signal = WTERMSIG(status);
  }
}

}  // namespace

Result<RunOutcome> run_child(const RunRequest& request) {
  Pipe out_pipe, err_pipe, in_pipe;
  for (Pipe* p : {&out_pipe, &err_pipe}) {
    auto made = make_pipe(*p);
    if (!made.ok()) return Result<RunOutcome>::fail(made.error());
  }
  if (request.stdin_data) {
    auto made = make_pipe(in_pipe);
    if (!made.ok()) return Result<RunOutcome>::fail(made.error());
  }

  process::Launch launch;
  launch.program = request.program;
  launch.args = request.args;
  launch.cwd = request.cwd;
  launch.env = request.env.empty() ? process::child_environment() : request.env;
  launch.stdin_fd = request.stdin_data ? in_pipe.read_end.get() : -1;
  launch.stdout_fd = out_pipe.write_end.get();
  launch.stderr_fd = err_pipe.write_end.get();
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.child_subreaper = !request.group_only;
  launch.own_cgroup = !request.group_only;
  auto pid = process::spawn(launch);
  // The child has its own copies by now. A write end left open here would keep the reads below
  // from ever seeing end of file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  in_pipe.read_end.reset();
  if (!pid.ok()) return Result<RunOutcome>::fail(pid.error());

  // The job ends every process of the child's session when this run ends, and
  // the watchdog does so if this program dies first.
  auto job = request.group_only ? Result<std::shared_ptr<process::KillOnCloseJob>>::fail_text("no job")
                                : process::attach_kill_on_close_job(*pid);
  // The job may be absent, by request or because the child was already gone when it was attached,
  // so the child's group and the child are also signalled directly.
  auto kill_all = [&] {
    if (job.ok()) (*job)->terminate();
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
  };

  RunOutcome outcome;
  const RunLimits& limits = request.limits;
  const auto deadline = Clock::now() + limits.timeout;
  std::string_view pending_in;
  if (request.stdin_data) {
    pending_in = *request.stdin_data;
    set_nonblocking(in_pipe.write_end.get());
    // The loop closes this end only after a write or an error, so empty input is closed here for
    // the child to see its end.
    if (pending_in.empty()) in_pipe.write_end.reset();
  }
  set_nonblocking(out_pipe.read_end.get());
  set_nonblocking(err_pipe.read_end.get());

  std::string buf(64 * 1024, '\0');
  bool stopped = false;
  while (out_pipe.read_end.get() >= 0 || err_pipe.read_end.get() >= 0) {
    if (request.cancel && request.cancel->load()) {
      outcome.cancelled = true;
      stopped = true;
      break;
    }
    // Rounded down to whole milliseconds: with 0.6 ms left this is 0 and the run times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timed_out = true;
      stopped = true;
      break;
    }
    pollfd pfds[3];
    int n = 0;
    // Positions in pfds, or -1 for a stream not polled. With stdout closed and input pending,
    // err_i is 0, in_i is 1 and n is 2.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_pipe.read_end.get() >= 0) {
      out_i = n;
      pfds[n++] = {out_pipe.read_end.get(), POLLIN, 0};
    }
    if (err_pipe.read_end.get() >= 0) {
      err_i = n;
      pfds[n++] = {err_pipe.read_end.get(), POLLIN, 0};
    }
    if (in_pipe.write_end.get() >= 0) {
      in_i = n;
      pfds[n++] = {in_pipe.write_end.get(), POLLOUT, 0};
    }
    // Short slices so that a cancel is seen promptly.
    int r = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 50)));
    if (r < 0) {
      if (errno == EINTR) continue;
      stopped = true;
      break;
    }
    if (r == 0) continue;
    if (in_i >= 0 && pfds[in_i].revents) {
      if (pfds[in_i].revents & (POLLERR | POLLHUP)) {
        in_pipe.write_end.reset();  // the child does not read its input
      } else {
        ssize_t w = ::write(in_pipe.write_end.get(), pending_in.data(), pending_in.size());
        // A write may be partial: if 65,536 of 100,000 bytes go in, the other 34,464 wait for a
        // later round.
        if (w > 0) pending_in.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) in_pipe.write_end.reset();
      }
    }
    if (out_i >= 0 && pfds[out_i].revents) {
      ssize_t got = ::read(out_pipe.read_end.get(), buf.data(), buf.size());
      if (got > 0) {
        std::string_view chunk(buf.data(), static_cast<size_t>(got));
        if (request.on_stdout) request.on_stdout(chunk);
        // The inner min keeps the subtraction from wrapping. With a cap of 100, 90 bytes kept and
        // a chunk of 30, room is 10: ten bytes are kept and the output is marked capped, though
        // on_stdout saw all 30.
        size_t room = limits.stdout_cap - std::min(limits.stdout_cap, outcome.out.size());
        outcome.out.append(chunk.substr(0, std::min(room, chunk.size())));
        if (chunk.size() > room) outcome.stdout_capped = true;
        // Landing exactly on the cap stops the child too, even with nothing dropped. The largest
        // size_t means no cap.
        if (outcome.out.size() >= limits.stdout_cap && limits.stop_at_stdout_cap &&
            limits.stdout_cap != static_cast<size_t>(-1)) {
          outcome.stdout_capped = true;
          stopped = true;
          break;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_pipe.read_end.reset();
      }
    }
    if (err_i >= 0 && pfds[err_i].revents) {
      ssize_t got = ::read(err_pipe.read_end.get(), buf.data(), buf.size());
      if (got > 0) {
        outcome.err.append(buf.data(), static_cast<size_t>(got));
        if (outcome.err.size() > limits.stderr_cap) {
          // Drops the oldest bytes: 70,000 held under a cap of 65,536 loses the first 4,464.
          outcome.err.erase(0, outcome.err.size() - limits.stderr_cap);
          outcome.stderr_capped = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_pipe.read_end.reset();
      }
    }
  }

  if (stopped) {
    kill_all();
    reap(*pid, outcome);
    return outcome;
  }
  // Both streams closed: wait for the exit within what is left of the time.
  for (;;) {
    int status = 0;
    if (request.group_only) {
      // The group goes while its leader is still unreaped, so that its id
      // cannot have been given to another process meanwhile.
      siginfo_t info{};
      // WNOWAIT looks without reaping. The call also returns 0 while the child is still running,
      // and then si_pid stays 0, hence the second test.
      if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *pid)
        ::kill(-*pid, SIGKILL);
    }
    pid_t w = ::waitpid(*pid, &status, WNOHANG);
    if (w == *pid) {
      if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        outcome.exit_code = -1;
        outcome.signal = WTERMSIG(status);
      }
      break;
    }
    if (w < 0 && errno != EINTR) break;
    // Checked after the wait, so a child that has already exited is not reported as cancelled or
    // timed out.
    if (request.cancel && request.cancel->load()) outcome.cancelled = true;
    if (Clock::now() >= deadline) outcome.timed_out = true;
    if (outcome.cancelled || outcome.timed_out) {
      kill_all();
      reap(*pid, outcome);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever the child left behind in its session ends with the run.
  if (job.ok()) (*job)->terminate();
  return outcome;
}

}  // namespace velmor::process
