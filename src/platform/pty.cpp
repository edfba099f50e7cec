/*
 * Runs commands in pseudo-terminals made by openpty(). A Pty owns the master and slave
 * descriptors; its spawn() gives the slave to the child, while each reader and writer works on its
 * own duplicate of the master. Duplicates share their status flags, so the O_NONBLOCK set by
 * reader() applies to writers as well, and both sides handle EAGAIN by polling. A reader that
 * waits for output is woken through an eventfd, or by a flag checked in short steps when no
 * eventfd could be made.
 */
#include "platform/pty.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/process/spawn.h"

namespace velmor::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string signal_text(int sig) {
  // Signal 9 gives "KILL" and so "SIGKILL"; a number without an abbreviation, such as 40, gives
  // "SIG40".
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

class SystemProcess final : public PtyProcess {
 public:
  explicit SystemProcess(pid_t pid) : pid_(pid) {}

  std::optional<uint32_t> pid() const override { return static_cast<uint32_t>(pid_); }

  // The first caller sets waiting_ and blocks with the lock released, so that kill() can still get
  // in. Later callers sleep until done_ is set and share the stored outcome. waiting_ is never
  // cleared, so there is no second reaping.
  Result<PtyExitStatus> wait() override {
    std::unique_lock lk(mu_);
    if (waiting_) {
      cv_.wait(lk, [&] { return done_; });
      return result();
    }
    if (done_) return result();
    waiting_ = true;
    lk.unlock();
    // Wait without reaping, so that a kill issued meanwhile can never reach a
    // process id that was already handed to someone else.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int wait_errno = rc == 0 ? 0 : errno;
    lk.lock();
    // Set before waitpid() frees the process id, with the lock held across both. kill() therefore
    // either signals an id the child still occupies, even as a zombie, or sees reaped_ and does
    // nothing. The waitpid() does not block for long, since waitid() has already seen the child
    // end.
    reaped_ = true;
    if (wait_errno == 0) {
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid_ && WIFEXITED(st)) {
        status_ = PtyExitStatus{static_cast<uint32_t>(WEXITSTATUS(st)), std::nullopt};
      } else if (r == pid_ && WIFSIGNALED(st)) {
        // For SIGKILL (9) this gives code 137 and the text "SIGKILL".
        status_ = PtyExitStatus{static_cast<uint32_t>(128 + WTERMSIG(st)), signal_text(WTERMSIG(st))};
      } else {
        error_ = errno_text(r < 0 ? errno : ECHILD);
      }
    } else {
      error_ = errno_text(wait_errno);
    }
    done_ = true;
    cv_.notify_all();
    return result();
  }

  Status kill() override {
    std::lock_guard lk(mu_);
    if (reaped_) return ok_status();
    // ESRCH means there is no such process left to kill, which is what the caller wanted. The
    // positive id addresses the child alone, not its process group.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Status::fail_text(errno_text(errno));
    return ok_status();
  }

 private:
  Result<PtyExitStatus> result() const {
    if (status_) return *status_;
    return Result<PtyExitStatus>::fail_text(error_);
  }

  pid_t pid_;
  // Guards the flags and the outcome below. status_ or error_ is filled before done_ becomes true,
  // so result() may be called only after that.
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool reaped_ = false;
  bool done_ = false;
  std::optional<PtyExitStatus> status_;
  std::string error_;
};

class SystemReader final : public PtyReader {
 public:
  explicit SystemReader(UniqueFd fd) : fd_(std::move(fd)) {
    // Sampled once, so O_NONBLOCK must be set on the descriptor before the reader is built, as
    // SystemPty::reader() does.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    nonblocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
    // On failure wake_ stays empty, and both read_unless_woken() and waker() use the base class
    // versions. They must switch together, since each pair has its own wake signal.
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w >= 0) wake_ = std::make_shared<UniqueFd>(w);
  }

  // Reads first and waits only when nothing is there: a wait before every read
  // costs the kernel a synchronous flush of the terminal's buffer. The wait has
  // no time limit; the waker's descriptor ends it.
  std::optional<Result<size_t>> read_unless_woken(char* buf, size_t cap) override {
    if (!wake_) return PtyReader::read_unless_woken(buf, cap);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, cap);
      if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Result<size_t>::fail_text(errno_text(errno));
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_->get(), POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno != EINTR) return Result<size_t>::fail_text(errno_text(errno));
      // The eventfd is never read, so one wake stays in force for later calls as well. Output that
      // is already there still comes first, because the read precedes the poll.
      if (rc > 0 && p[1].revents) return std::nullopt;
    }
  }

  size_t read_ready(char* buf, size_t cap) override {
    // On a blocking descriptor the read below could sleep, so nothing is offered.
    if (!nonblocking_) return 0;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, cap);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  std::function<void()> waker() override {
    if (!wake_) return PtyReader::waker();
    // The captured pointer keeps the eventfd open after the reader is gone, so a late call cannot
    // write to a descriptor number that was reused. The eventfd is non-blocking: a full counter
    // makes the write fail, but it is signalled by then anyway.
    return [w = wake_] {
      uint64_t one = 1;
      (void)!::write(w->get(), &one, sizeof one);
    };
  }
  Result<size_t> read(char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // Keeps read() blocking for its callers although the descriptor is not.
      if (errno == EAGAIN) {
        wait_readable(-1);
        continue;
      }
      return Result<size_t>::fail_text(errno_text(errno));
    }
  }
  bool wait_readable(int timeout_ms) override {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      // A failing poll counts as readable: the read then reports the failure.
      return rc != 0;
    }
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<UniqueFd> wake_;  // an eventfd; shared with the wakers
  bool nonblocking_ = false;
};

class SystemWriter final : public PtyWriter {
 public:
  explicit SystemWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Status write_all(std::string_view bytes) override {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The terminal takes no more input at the moment. The poll result is not needed, as the
        // write is tried again in either case.
        if (errno == EAGAIN) {
          pollfd pf{fd_.get(), POLLOUT, 0};
          ::poll(&pf, 1, 100);
          continue;
        }
        return Status::fail_text(errno_text(errno));
      }
      // A write may take only a part: if 4 of 10 bytes go through, the next round starts at the
      // fifth with 6 left.
      p += n;
      left -= static_cast<size_t>(n);
    }
    return ok_status();
  }
  // write_all() hands its bytes straight to the kernel, so nothing is buffered here.
  Status flush() override { return ok_status(); }

 private:
  UniqueFd fd_;
};

class SystemPty final : public Pty {
 public:
  SystemPty(UniqueFd master, UniqueFd slave) : master_(std::move(master)), slave_(std::move(slave)) {}

  Result<std::shared_ptr<PtyProcess>> spawn(const PtyCommand& cmd) override {
    using R = Result<std::shared_ptr<PtyProcess>>;
    if (slave_.get() < 0) return R::fail_text(errno_text(EBADF));
    auto program = process::find_program(cmd.program, &cmd.env);
    // Falls back to this program's own PATH when the command's environment does not lead to the
    // program. The launch then gets the path found, while argv0 keeps the name as the caller gave
    // it.
    if (!program) program = process::find_program(cmd.program);
    if (!program) return R::fail_text(errno_text(ENOENT));

    process::Launch launch;
    launch.program = *program;
    launch.argv0 = cmd.program;
    launch.args = cmd.args;
    launch.cwd = cmd.cwd;
    launch.env = cmd.env;
    // The child leads a session whose controlling terminal is this one, dies
    // with this program, and keeps what it daemonises below itself.
    launch.controlling_terminal_fd = slave_.get();
    launch.new_session = true;
    launch.die_with_parent = true;
    launch.child_subreaper = true;
    launch.own_cgroup = true;
    auto pid = process::spawn(launch);
    if (!pid.ok()) return R::fail(pid.error());
    return std::shared_ptr<PtyProcess>(std::make_shared<SystemProcess>(*pid));
  }

  // While this copy is open, the master sees no hang-up when the child's side closes, and a reader
  // would go on waiting. spawn() needs the slave, so release it only afterwards.
  void release_slave() override { slave_.reset(); }

  Result<std::unique_ptr<PtyReader>> reader() override {
    // An own duplicate lets the reader outlive the Pty; the master side closes only when the last
    // copy is gone. The 3 keeps the copy clear of the standard descriptors.
    int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Result<std::unique_ptr<PtyReader>>::fail_text(errno_text(errno));
    // Non-blocking (for every copy of the master: the writer and read() wait on
    // EAGAIN), so that a read never sleeps where a waker cannot reach it.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::unique_ptr<PtyReader>(std::make_unique<SystemReader>(UniqueFd(fd)));
  }

  Result<std::unique_ptr<PtyWriter>> writer() override {
    int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Result<std::unique_ptr<PtyWriter>>::fail_text(errno_text(errno));
    return std::unique_ptr<PtyWriter>(std::make_unique<SystemWriter>(UniqueFd(fd)));
  }

  Status resize(PtySize size) override {
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return Status::fail_text(errno_text(errno));
    return ok_status();
  }

 private:
  UniqueFd master_;
  UniqueFd slave_;
};

}  // namespace

std::optional<Result<size_t>> PtyReader::read_unless_woken(char* buf, size_t cap) {
  // Without a descriptor to wake a blocked read, wait in short steps.
  while (!wait_readable(50))
    if (woken_->load()) return std::nullopt;
  return read(buf, cap);
}

std::function<void()> PtyReader::waker() {
  // The closure shares ownership of the flag and so stays callable after the reader is gone.
  // Nothing sets the flag back to false.
  return [w = woken_] { w->store(true); };
}

Result<std::unique_ptr<Pty>> open_system_pty(PtySize size) {
  using R = Result<std::unique_ptr<Pty>>;
  R result = R::fail_text("open did not run");
  // On the spawner thread, so that no fork can inherit the descriptors before
  // they are marked close-on-exec.
  process::run_on_spawner([&] {
    int m = -1, s = -1;
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) {
      result = R::fail_text(errno_text(errno));
      return;
    }
    // Owned from here on, so both descriptors are closed if building the Pty throws;
    // run_on_spawner() passes the exception on.
    UniqueFd master(m), slave(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    result = std::unique_ptr<Pty>(std::make_unique<SystemPty>(std::move(master), std::move(slave)));
  });
  return result;
}

}  // namespace velmor::platform
