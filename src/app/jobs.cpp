/*
 * Ties the life of process sessions to this program: a session is killed on request, when its job
 * object is destroyed, or by a forked watchdog once the program is gone. Membership is read from
 * /proc by session id, so processes that changed their process group are still found. A job
 * registers its session over a pipe when constructed, and its destructor kills before it
 * unregisters. The registry refers to jobs by pid without owning them, so whoever holds the shared
 * pointer decides how long the session lives.
 */
#include "app/jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/spawner.h"

namespace velmor::app {

namespace {

// Reads the session id of `pid` from /proc/<pid>/stat without allocating, so it
// can run in the watchdog (a forked child of a threaded program). -1 when gone.
long session_of(long pid) noexcept {
  char path[64];
  int len = 0;
  const char* pre = "/proc/";
  while (*pre) path[len++] = *pre++;
  char digits[24];
  int nd = 0;
  long p = pid;
  // Runs at least once, so 0 still gives a digit. Digits come out lowest first: 407 is stored as
  // 7, 0, 4 and then copied backwards.
  do {
    digits[nd++] = static_cast<char>('0' + p % 10);
    p /= 10;
  } while (p > 0);
  while (nd > 0) path[len++] = digits[--nd];
  const char* suf = "/stat";
  while (*suf) path[len++] = *suf++;
  path[len] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // Fields after the last ')' : state ppid pgrp session ...
  char* q = nullptr;
  // Searched from the end because the command name in parentheses may itself contain spaces and
  // ')'.
  for (ssize_t i = n - 1; i >= 0; --i)
    if (buf[i] == ')') {
      q = buf + i + 1;
      break;
    }
  if (!q) return -1;
  int field = 0;
  long value = 0;
  bool in = false;
  for (; *q; ++q) {
    if (*q == ' ') {
      if (in) {
        // Answers at the space that ends the fourth field: " S 1 40 38 0" gives 38. A text that
        // stops before that space gives -1.
        if (field == 4) return value;
        in = false;
      }
      continue;
    }
    if (!in) {
      in = true;
      ++field;
      value = 0;
    }
    if (field == 4 && *q >= '0' && *q <= '9') value = value * 10 + (*q - '0');
  }
  return -1;
}

// Calls fn(pid) for every numeric entry of /proc, without allocating.
template <class F>
void for_each_pid(F&& fn) noexcept {
  int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    // The system call is used directly because opendir() allocates. Zero (the end) and a negative
    // result (an error) both end the walk.
    long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // Follows the kernel's record layout. Records vary in length, so name[1] only marks where
      // the name starts and reclen leads to the next record.
      struct Ent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Ent*>(buf + off);
      long pid = 0;
      bool numeric = d->name[0] != 0;
      for (const char* c = d->name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (numeric) fn(pid);
      off += d->reclen;
    }
  }
  ::close(dfd);
}

void kill_session(pid_t sid) noexcept {
  // kill(-1) would signal every process this user may signal, and kill(0) the caller's own group,
  // so neither may get through.
  if (sid <= 1) return;
  ::kill(-sid, SIGKILL);  // the session leader's process group
  // Members that moved to other process groups of the session.
  for (int round = 0; round < 3; ++round) {
    // A member can fork while /proc is being walked, so a pass that found any is followed by
    // another, up to three passes; an empty pass ends the loop early.
    bool any = false;
    for_each_pid([&](long pid) {
      if (pid != sid && session_of(pid) == sid) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
      }
    });
    if (!any) break;
  }
  ::kill(sid, SIGKILL);
}

// The watchdog: a process that outlives this program by a moment. It reads
// "+<sid>\n" / "-<sid>\n" lines; when the pipe closes (this program ended in any
// way), it kills every session still registered.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // NOLINT: lives as long as the program
    return *w;
  }
  void add(pid_t sid) { send('+', sid); }
  void remove(pid_t sid) { send('-', sid); }

 private:
  Watchdog() {
    run_on_spawner([this] {
      int p[2];
      // If the pipe or the fork fails, fd_ stays -1 and send() does nothing; jobs then still kill
      // their session in the destructor.
      if (::pipe2(p, O_CLOEXEC) != 0) return;
      pid_t pid = ::fork();
      if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return;
      }
      if (pid == 0) {
        ::setsid();
        ::signal(SIGPIPE, SIG_IGN);
        // Duplicating to 3 or higher keeps the read end clear of descriptors 0 to 2, which are
        // replaced by /dev/null below.
        int in = ::fcntl(p[0], F_DUPFD, 3);
        ::dup2(in, 3);
        int nullfd = ::open("/dev/null", O_RDWR);
        if (nullfd >= 0) {
          ::dup2(nullfd, 0);
          ::dup2(nullfd, 1);
          ::dup2(nullfd, 2);
        }
        // This also drops the child's copy of the pipe's write end. While that stayed open, run()
        // would wait forever instead of seeing the pipe end.
        close_fds_from(4);
        run(3);
        ::_exit(0);
      }
      ::close(p[0]);
      fd_ = p[1];
      // The watchdog is not our child to wait for in tests; reap it if it ends.
    });
  }

  static void run(int fd) noexcept {
    constexpr int kMax = 4096;
    // A fixed array, because allocating in a child forked from a threaded program can block on a
    // heap lock that another thread held at the fork.
    static long sids[kMax];
    int count = 0;
    char line[32];
    int len = 0;
    char c;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c != '\n') {
        if (len < static_cast<int>(sizeof line) - 1) line[len++] = c;
        continue;
      }
      line[len] = 0;
      long v = 0;
      // Starts after the sign: "+512" builds 5, 51, 512.
      for (int i = 1; i < len; ++i) v = v * 10 + (line[i] - '0');
      if (line[0] == '+' && count < kMax) {
        sids[count++] = v;
      } else if (line[0] == '-') {
        // The last entry fills the gap, as order does not matter: removing 7 from 7, 8, 9 leaves
        // 9, 8. Only one match goes, so a session added twice needs two removals.
        for (int i = 0; i < count; ++i)
          if (sids[i] == v) {
            sids[i] = sids[--count];
            break;
          }
      }
      len = 0;
    }
    for (int i = 0; i < count; ++i) kill_session(static_cast<pid_t>(sids[i]));
  }

  void send(char op, pid_t sid) {
    if (fd_ < 0) return;
    std::string msg = op + std::to_string(sid) + "\n";
    std::lock_guard lk(mu_);
    (void)!::write(fd_, msg.data(), msg.size());
  }

  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace

KillOnCloseJob::KillOnCloseJob(pid_t session) : session_(session) { Watchdog::get().add(session_); }

KillOnCloseJob::~KillOnCloseJob() {
  // Killed first: if the program dies between the two calls, the watchdog still has the session on
  // its list.
  kill_session(session_);
  Watchdog::get().remove(session_);
}

// The session stays registered, and the destructor kills it again.
void KillOnCloseJob::terminate() { kill_session(session_); }

std::vector<uint32_t> KillOnCloseJob::process_ids() const { return processes_in_session(session_); }

std::vector<uint32_t> processes_in_session(pid_t sid, size_t cap) {
  std::vector<uint32_t> out;
  for_each_pid([&](long pid) {
    if (pid > 0 && session_of(pid) == sid) out.push_back(static_cast<uint32_t>(pid));
  });
  // Sorting puts duplicates side by side for unique(), and means that the cap keeps the lowest
  // pids.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > cap) out.resize(cap);
  return out;
}

JobRegistry& job_registry() {
  static JobRegistry* r = new JobRegistry();  // NOLINT
  return *r;
}

Result<std::shared_ptr<KillOnCloseJob>> attach_kill_on_close_job(pid_t pid) {
  using R = Result<std::shared_ptr<KillOnCloseJob>>;
  if (pid <= 0) return R::fail_text(std::strerror(ESRCH));
  long sid = session_of(pid);
  if (sid < 0) return R::fail_text(std::strerror(ESRCH));
  // Only a session leader is accepted; for any other pid, the job would kill a session that the
  // process merely belongs to.
  if (sid != pid) return R::fail_text(std::strerror(EPERM));
  auto job = std::make_shared<KillOnCloseJob>(pid);
  auto& reg = job_registry();
  std::lock_guard lk(reg.mu);
  // Replaces an entry left by an earlier process with the same pid.
  reg.jobs[static_cast<uint32_t>(pid)] = job;
  return job;
}

std::vector<uint32_t> job_process_ids(uint32_t pid) {
  auto& reg = job_registry();
  // Declared outside the locked block, so the /proc walk, and the job's destructor if this is the
  // last reference, run without the registry's lock.
  std::shared_ptr<KillOnCloseJob> job;
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.jobs.find(pid);
    if (it == reg.jobs.end()) return {};
    job = it->second.lock();
    if (!job) {
      // Entries of destroyed jobs are removed here, when their pid is next looked up.
      reg.jobs.erase(it);
      return {};
    }
  }
  auto ids = job->process_ids();
  ids.erase(std::remove(ids.begin(), ids.end(), 0u), ids.end());
  return ids;
}

}  // namespace velmor::app
