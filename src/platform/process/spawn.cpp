/*
 * Starts child programs and controls which environment, descriptors and signal state they begin
 * with. spawn() resolves the program and builds argv and envp in the caller's thread, then passes
 * the fork to one detached thread through a queue and blocks until that thread has an outcome. The
 * child reports a failed step through a pipe: a full errno arriving there makes spawn() reap the
 * child and fail, anything else counts as started. set_for_this_program_only() and
 * current_environment() share an unlocked list of names, so the first must run before other
 * threads use either.
 */
#include "platform/process/spawn.h"

#include "common/thread_name.h"
#include "platform/process/jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmor::process {

namespace {

class SpawnerThread {
 public:
  static SpawnerThread& get() {
    // Deliberately never destroyed: its end would signal every child.
    static SpawnerThread* s = new SpawnerThread();  // NOLINT
    return *s;
  }
  // A caller already on the spawner thread runs `fn` in place, since a queued job would wait for a
  // thread that is itself waiting. For other callers the job may capture locals by reference,
  // because this method does not return before `done` is set.
  void run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == id_) {
      fn();
      return;
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr failure;
    {
      std::lock_guard lk(mu_);
      queue_.push_back([&] {
        // The waiter is told in every case, a throwing `fn` included.
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        // Notifies with done_mu still held: the waiter can then leave wait(), and destroy the
        // condition variable on its stack, only after notify_one() has returned.
        std::lock_guard dl(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock dl(done_mu);
    done_cv.wait(dl, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }

 private:
  SpawnerThread() {
    std::thread t([this] {
      set_thread_name("velmor-spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return !queue_.empty(); });
          // The job is moved out under the lock but runs after it is released, so other callers
          // can queue work while a fork is in progress.
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        // An exception leaving the thread function would end the whole program. Those of `fn` are
        // caught inside the job and passed to the waiter.
        try {
          job();
        } catch (...) {
        }
      }
    });
    // Written after the thread has started, but the loop never reads it, and run() is reachable
    // only once the static initialisation in get() has finished.
    id_ = t.get_id();
    t.detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id id_;
};

bool is_executable(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because access() with X_OK also succeeds for directories that
  // may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void run_on_spawner(const std::function<void()>& fn) { SpawnerThread::get().run(fn); }

namespace {
// "NAME=" of each variable set for this program only (written before threads start).
std::vector<std::string>& own_settings() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_for_this_program_only(const char* name, const char* value) {
  // A variable that exists with an empty value counts as set too, as getenv() then returns "" and
  // not null.
  if (std::getenv(name)) return;
  // The "=" is stored with the name so that the prefix test in current_environment() matches whole
  // names: "FOO=" hides "FOO=1" but not "FOOBAR=1".
  if (::setenv(name, value, 0) == 0) own_settings().push_back(std::string(name) + "=");
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  const auto& own = own_settings();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (std::any_of(own.begin(), own.end(), [&](const std::string& n) { return entry.rfind(n, 0) == 0; })) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>* env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable(name)) return name;
    return std::nullopt;
  }
  std::string path;
  if (env) {
    // There is no break, so the last PATH entry wins if `env` holds several. An `env` without one
    // leads to the default list below, not to this program's own PATH.
    for (const auto& e : *env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The `<=` lets a trailing colon yield a last empty element, searched as ".": for "/bin:" (size
  // 5) the second round has start 5 and an empty dir, and then start 6 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void close_fds_from(int lowfd) noexcept {
#ifdef SYS_close_range
  // One call covers the whole range. Where the kernel refuses it, the loop below closes
  // descriptors one by one.
  if (::syscall(SYS_close_range, lowfd, ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  // Bounds the loop when the limit is unknown, unlimited (-1) or so large that closing each number
  // would take long.
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowfd; fd < max; ++fd) ::close(fd);
}

Result<pid_t> spawn(const Launch& launch) {
  auto program = find_program(launch.program, &launch.env);
  if (!program) return Result<pid_t>::fail_text(std::strerror(ENOENT));

  // Everything the child touches is prepared before the fork.
  std::vector<std::string> argv_s;
  argv_s.push_back(launch.argv0.value_or(launch.program));
  for (auto& a : launch.args) argv_s.push_back(a);
  // Pointers are taken only once argv_s is complete: a later push_back could reallocate it and
  // move the characters of short strings. The same order holds for env_s and envp.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = launch.env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string cgroup_name;
  const int cgroup_procs = launch.own_cgroup ? prepare_job_cgroup(cgroup_name) : -1;
  Result<pid_t> result = Result<pid_t>::fail_text("spawn did not run");
  run_on_spawner([&] {
    int errpipe[2];
    // Close-on-exec is what signals success: a working exec closes the child's write end, and the
    // parent's read returns 0.
    if (::pipe2(errpipe, O_CLOEXEC) != 0) {
      result = Result<pid_t>::fail_text(std::strerror(errno));
      return;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // A failed open of /dev/null matters only if a standard descriptor falls back to it; a
    // controlling terminal replaces all three.
    const bool needs_null =
        launch.controlling_terminal_fd < 0 && (launch.stdin_fd < 0 || launch.stdout_fd < 0 || launch.stderr_fd < 0);
    if (devnull < 0 && needs_null) {
      int e = errno;
      ::close(errpipe[0]);
      ::close(errpipe[1]);
      result = Result<pid_t>::fail_text(std::strerror(e));
      return;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      // errno is saved first, as the close() calls may overwrite it.
      int e = errno;
      ::close(errpipe[0]);
      ::close(errpipe[1]);
      if (devnull >= 0) ::close(devnull);
      result = Result<pid_t>::fail_text(std::strerror(e));
      return;
    }
    if (pid == 0) {
      // Child: async-signal-safe calls only. The exec-error pipe goes above 2
      // first, so that nothing below clobbers it.
      int ep = ::fcntl(errpipe[1], F_DUPFD_CLOEXEC, 3);
      if (ep < 0) ::_exit(127);
      const auto fail = [&](int e) {
        (void)!::write(ep, &e, sizeof e);
        ::_exit(127);
      };
      // Once, before anything else: ignored signals stay ignored across exec,
      // so the child gets every default action and an empty mask.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      // The mask is cleared only after the actions are reset, so that a signal delivered at this
      // point cannot run one of this program's handlers in the child.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (launch.new_session && ::setsid() < 0) fail(errno);
      if (launch.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        // A parent that ended before the prctl() call will never trigger the death signal. The
        // child then has a new parent, which differs from the id taken before the fork, and it
        // exits.
        if (::getppid() != parent) ::_exit(127);
      }
      if (launch.child_subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
      // Into the job's cgroup before anything is started (without one, the job
      // still has the session and the subreaper's tree).
      if (cgroup_procs >= 0) (void)!::write(cgroup_procs, "0", 1);
      // Standard input, output and error are always set explicitly: descriptor 2
      // of this program (the log file) never reaches a child by default.
      int in = launch.stdin_fd >= 0 ? launch.stdin_fd : devnull;
      int out = launch.stdout_fd >= 0 ? launch.stdout_fd : devnull;
      int err = launch.stderr_fd >= 0 ? launch.stderr_fd : devnull;
      if (launch.controlling_terminal_fd >= 0) {
        // Only a session leader can take a controlling terminal, so the setsid() above must have
        // happened.
        if (!launch.new_session) fail(EINVAL);
        if (::ioctl(launch.controlling_terminal_fd, TIOCSCTTY, 0) != 0) fail(errno);
        in = out = err = launch.controlling_terminal_fd;
      }
      if (in < 0 || out < 0 || err < 0) fail(EBADF);
      // Move the sources above 2 first so that dup2 never clobbers one of them.
      int in2 = ::fcntl(in, F_DUPFD, 3);
      if (in2 < 0) fail(errno);
      int out2 = ::fcntl(out, F_DUPFD, 3);
      if (out2 < 0) fail(errno);
      int err2 = ::fcntl(err, F_DUPFD, 3);
      if (err2 < 0) fail(errno);
      // The sources are all 3 or higher, so each dup2() makes a real copy, and such copies do not
      // carry close-on-exec: 0-2 survive the exec.
      if (::dup2(in2, 0) < 0 || ::dup2(out2, 1) < 0 || ::dup2(err2, 2) < 0) fail(errno);
      // Keep only 0-2 and the exec-error pipe, as descriptor 3.
      int keep = 3;
      if (ep != keep) {
        // Descriptor 3 may hold one of the sources moved above. They are already copied to 0-2, so
        // it can be replaced. dup3() sets close-on-exec again, which a plain dup2() would drop.
        if (::dup3(ep, keep, O_CLOEXEC) < 0) fail(errno);
        ep = keep;
      }
      close_fds_from(keep + 1);
      if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) fail(errno);
      ::execve(program->c_str(), argv.data(), envp.data());
      fail(errno);
    }
    ::close(errpipe[1]);
    if (devnull >= 0) ::close(devnull);
    int child_errno = 0;
    ssize_t n;
    // Works only because the parent's write end is closed by now; otherwise end of file would
    // never arrive and a successful exec would block here.
    do {
      n = ::read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    // The child exits right after writing its errno, so this waitpid() is short and leaves no
    // zombie.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result = Result<pid_t>::fail_text(std::strerror(child_errno));
      return;
    }
    result = pid;
  });
  // This side's descriptor is closed whatever the outcome, and the job code hears of both cases:
  // the pid with true, or -1 with false.
  if (cgroup_procs >= 0) {
    ::close(cgroup_procs);
    started_in_job_cgroup(result.ok() ? *result : -1, cgroup_name, result.ok());
  }
  return result;
}

}  // namespace velmor::process
