#include "workspace/git/git_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process/child_env.h"
#include "platform/process/spawn.h"

namespace velmor::workspace {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Kills git and whatever it started (it leads its own session) and reaps it.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status);
}

}  // namespace

std::string git_timeout_text(std::chrono::milliseconds limit) {
  return "git did not finish within " + std::to_string(limit.count() / 1000) + " s";
}

Result<GitRun> run_git(const std::vector<std::string>& args, const std::string& cwd, GitRunLimits limits) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Result<GitRun>::fail_text(std::strerror(errno));
  Fd read_end{p[0]}, write_end{p[1]};

  process::Launch launch;
  launch.program = "git";
  // The repository's configuration may name programs to run; none of them runs here.
  launch.args = {"--no-pager", "-c", "core.fsmonitor=false"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.cwd = cwd;
  launch.env = process::child_environment({{"GIT_TERMINAL_PROMPT", "0"},
                                     {"LC_ALL", "C"},
                                     // Read-only: no index refresh written back.
                                     {"GIT_OPTIONAL_LOCKS", "0"},
                                     // Paths are file names, never patterns.
                                     {"GIT_LITERAL_PATHSPECS", "1"}});
  launch.stdout_fd = write_end.fd;
  launch.new_session = true;
  launch.die_with_parent = true;
  auto pid = process::spawn(launch);
  ::close(write_end.fd);
  write_end.fd = -1;
  if (!pid.ok()) return Result<GitRun>::fail(pid.error());

  const auto deadline = Clock::now() + limits.timeout;
  GitRun run;
  char buf[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill_and_reap(*pid);
      return Result<GitRun>::fail_text(git_timeout_text(limits.timeout));
    }
    pollfd pfd{read_end.fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t room = limits.output_limit - run.output.size();
    run.output.append(buf, std::min(room, static_cast<size_t>(n)));
    if (run.output.size() >= limits.output_limit) {
      run.capped = true;
      run.exit_code = kill_and_reap(*pid);
      return run;
    }
  }
  // Output closed: wait for the exit within what is left of the time.
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(*pid, &status, WNOHANG);
    if (w == *pid) {
      run.exit_code = decode_status(status);
      return run;
    }
    if (w < 0 && errno != EINTR) {
      run.exit_code = -1;
      return run;
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(*pid);
      return Result<GitRun>::fail_text(git_timeout_text(limits.timeout));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string git_lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = 1;
    while (len > 0 && j < len && i + j < n) {
      unsigned char d = static_cast<unsigned char>(s[i + j]);
      if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) break;
      ++j;
    }
    if (len > 0 && j == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

}  // namespace velmor::workspace
