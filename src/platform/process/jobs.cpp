#include "platform/process/jobs.h"

#include "platform/process/task_mark.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/thread_name.h"
#include "platform/process/spawn.h"

namespace velmor::process {

namespace {

// What the jobs need of /proc/<pid>/stat.
struct ProcStat {
  char state = 0;
  long parent = -1;
  long session = -1;
  unsigned long long start = 0;  // clock ticks after boot: tells a reused pid apart
};

// Reads /proc/<pid>/stat without allocating, so the watchdog (a forked child of
// a threaded program) can use it. False when the process is gone.
bool read_stat(long pid, ProcStat& out) noexcept {
  char path[64];
  int len = 0;
  for (const char* pre = "/proc/"; *pre;) path[len++] = *pre++;
  char digits[24];
  int nd = 0;
  long p = pid;
  do {
    digits[nd++] = static_cast<char>('0' + p % 10);
    p /= 10;
  } while (p > 0);
  while (nd > 0) path[len++] = digits[--nd];
  for (const char* suf = "/stat"; *suf;) path[len++] = *suf++;
  path[len] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The name may hold blanks and ")": the fields start after the last ")".
  const char* q = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i)
    if (buf[i] == ')') {
      q = buf + i + 1;
      break;
    }
  if (!q) return false;
  // Tokens after the name: 1 state, 2 parent, 4 session, 20 start time.
  int field = 0;
  bool in = false;
  unsigned long long value = 0;
  for (;; ++q) {
    if (*q == ' ' || *q == '\n' || *q == 0) {
      if (in) {
        if (field == 2) out.parent = static_cast<long>(value);
        if (field == 4) out.session = static_cast<long>(value);
        if (field == 20) {
          out.start = value;
          return out.state != 0;
        }
        in = false;
      }
      if (*q == 0) return false;
      continue;
    }
    if (!in) {
      in = true;
      ++field;
      value = 0;
      if (field == 1) out.state = *q;
    }
    if (*q >= '0' && *q <= '9') value = value * 10 + static_cast<unsigned>(*q - '0');
  }
}

bool is_dead(char state) noexcept { return state == 'Z' || state == 'X' || state == 'x'; }

// Calls fn(name, type) for every entry of the open folder `dfd` from its
// start, without allocating (the watchdog uses it).
template <class F>
void for_each_entry(int dfd, F&& fn) noexcept {
  if (::lseek(dfd, 0, SEEK_SET) != 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Ent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Ent*>(buf + off);
      fn(static_cast<const char*>(d->name), d->type);
      off += d->reclen;
    }
  }
}

// Calls fn(pid) for every process in /proc, without allocating.
template <class F>
void for_each_pid(F&& fn) noexcept {
  int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  for_each_entry(dfd, [&](const char* name, unsigned char) {
    long pid = 0;
    bool numeric = name[0] != 0;
    for (const char* c = name; *c; ++c) {
      if (*c < '0' || *c > '9') {
        numeric = false;
        break;
      }
      pid = pid * 10 + (*c - '0');
    }
    if (numeric && pid > 0) fn(pid);
  });
  ::close(dfd);
}

// Whether the session `sid` that began with the leader started at `start` may
// still have members. The kernel hands out a pid again only once no process
// uses it as a process, group or session id: a live process `sid` with another
// start time proves the old session empty.
bool session_may_live(pid_t sid, unsigned long long start) noexcept {
  ProcStat st;
  if (!read_stat(sid, st)) return true;  // leader gone; members may remain
  return st.start == start;
}

void kill_session(pid_t sid, unsigned long long start) noexcept {
  if (sid <= 1 || !session_may_live(sid, start)) return;
  ::kill(-sid, SIGKILL);  // the leader's process group, in one call
  // Members that moved to other process groups of the session; a member may
  // fork while we look, so go round until none is left alive.
  for (int round = 0; round < 8; ++round) {
    bool any = false;
    for_each_pid([&](long pid) {
      ProcStat st;
      if (read_stat(pid, st) && st.session == sid && !is_dead(st.state)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
      }
    });
    if (!any) break;
  }
}

// One live process as the jobs see it.
struct Member {
  pid_t pid;
  pid_t parent;
  pid_t session;
};

// Of the processes listed in `ids` (process_ids()), those still alive.
std::vector<Member> live_processes(const std::vector<uint32_t>& ids) {
  std::vector<Member> all;
  for (uint32_t pid : ids) {
    ProcStat st;
    if (read_stat(pid, st) && !is_dead(st.state))
      all.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(st.parent), static_cast<pid_t>(st.session)});
  }
  return all;
}

std::vector<Member> live_processes() { return live_processes(process_ids()); }

// The live processes of a job: every member of its sessions (the leader's, and
// those that members started with setsid), and every descendant of a member
// whatever its session. The leader is a child subreaper, so a daemon that
// double-forked away stays its descendant.
std::vector<Member> job_members(pid_t sid, unsigned long long start, const std::vector<pid_t>& more_sessions,
                                const std::vector<Member>& all) {
  std::vector<pid_t> sessions = more_sessions;
  if (session_may_live(sid, start)) sessions.push_back(sid);
  std::vector<Member> in_job;
  std::vector<bool> taken(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i)
    if (std::find(sessions.begin(), sessions.end(), all[i].session) != sessions.end()) {
      taken[i] = true;
      in_job.push_back(all[i]);
    }
  // Descendants, until no further one turns up.
  for (bool grew = !in_job.empty(); grew;) {
    grew = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (taken[i]) continue;
      for (const auto& m : in_job)
        if (m.pid == all[i].parent) {
          taken[i] = true;
          in_job.push_back(all[i]);
          grew = true;
          break;
        }
    }
  }
  return in_job;
}

// Cgroups (v2) per job, below the program's own cgroup where it may create
// them (a delegated subtree: a desktop session's user manager gives one to each
// application). A cgroup holds every descendant whatever it does with sessions
// and parents, and cgroup.kill ends them all in one step. Without one the jobs
// fall back to sessions and the subreaper's tree.
class JobCgroups {
 public:
  static JobCgroups& get() {
    static auto* c = new JobCgroups();  // NOLINT: the watchdog holds its folder as long
    return *c;
  }
  // The folder holding the jobs' cgroups, or -1 when there is none.
  int folder() const { return folder_; }
  // The name of the folder inside its parent, for the watchdog's last clean-up.
  const char* folder_name() const { return folder_name_; }
  int parent_folder() const { return parent_; }

  // Makes a cgroup for a child about to start; its cgroup.procs (open for
  // writing) is returned with the cgroup's name, or -1.
  int prepare(std::string& name) {
    if (folder_ < 0) return -1;
    name = "job-new-" + std::to_string(++prepared_);
    if (::mkdirat(folder_, name.c_str(), 0755) != 0) return -1;
    int fd = ::openat(folder_, (name + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::unlinkat(folder_, name.c_str(), AT_REMOVEDIR);
    return fd;
  }
  void prepared(pid_t pid, std::string name) {
    std::lock_guard lk(mu_);
    pending_[pid] = std::move(name);
  }
  // The cgroup a child started in, if it was prepared for it.
  std::string take_prepared(pid_t pid) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(pid);
    if (it == pending_.end()) return {};
    std::string name = std::move(it->second);
    pending_.erase(it);
    return name;
  }
  void forget(const std::string& name) const {
    if (folder_ >= 0 && !name.empty()) ::unlinkat(folder_, name.c_str(), AT_REMOVEDIR);
  }

  // Makes a cgroup for the job led by `pid` and moves it there; "" when that
  // cannot be done (the job then works without one).
  std::string adopt(pid_t pid, unsigned long long start) const {
    if (folder_ < 0) return {};
    std::string name = "job-" + std::to_string(pid) + "-" + std::to_string(start);
    if (::mkdirat(folder_, name.c_str(), 0755) != 0 && errno != EEXIST) return {};
    const std::string digits = std::to_string(pid);
    int fd = ::openat(folder_, (name + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    bool moved = fd >= 0 && ::write(fd, digits.data(), digits.size()) == static_cast<ssize_t>(digits.size());
    if (fd >= 0) ::close(fd);
    if (!moved) {
      ::unlinkat(folder_, name.c_str(), AT_REMOVEDIR);
      return {};
    }
    return name;
  }

  // The live members of a job's cgroup.
  std::vector<uint32_t> members(const std::string& name) const {
    std::vector<uint32_t> out;
    if (folder_ < 0 || name.empty()) return out;
    int fd = ::openat(folder_, (name + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    uint32_t pid = 0;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + static_cast<uint32_t>(c - '0');
      } else {
        if (pid > 0) out.push_back(pid);
        pid = 0;
      }
    }
    if (pid > 0) out.push_back(pid);
    return out;
  }

  // Kills everything in the cgroup `name` of `folder`; false when only the
  // processes listed at this moment were killed (no cgroup.kill).
  // Allocation-free: the watchdog uses it.
  static bool kill_members(int folder, const char* name) noexcept {
    char path[256];
    if (!join(path, sizeof path, name, "/cgroup.kill")) return false;
    int fd = ::openat(folder, path, O_WRONLY | O_CLOEXEC);
    bool killed = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (fd >= 0) ::close(fd);
    if (!killed) kill_listed(folder, name);
    return killed;
  }

  // Kills everything in the cgroup and removes it.
  static void kill_and_remove(int folder, const char* name) noexcept {
    bool killed = kill_members(folder, name);
    for (int round = 0; round < 200; ++round) {
      if (!killed) kill_listed(folder, name);
      // A cgroup goes only once the cgroups below it have gone: a member may
      // have made some (another instance of this program makes its folder of
      // jobs' cgroups inside its own cgroup). Looked for once the first try
      // has found the cgroup busy.
      if (round > 0) remove_below(folder, name, 0);
      if (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
      if (errno != EBUSY) return;
      struct timespec pause {
        0, 5000000
      };
      ::nanosleep(&pause, nullptr);
    }
  }

  // Every job cgroup in `folder` (the watchdog's last act), then the folder.
  static void kill_everything(int folder, int parent, const char* folder_name) noexcept {
    for (int pass = 0; pass < 4; ++pass) {
      bool any = false;
      for_each_entry(folder, [&](const char* name, unsigned char type) {
        if (type == DT_DIR && name[0] == 'j') {
          kill_and_remove(folder, name);
          any = true;
        }
      });
      if (!any) break;
    }
    if (parent >= 0) ::unlinkat(parent, folder_name, AT_REMOVEDIR);
  }

 private:
  JobCgroups() {
    std::string own;
    {
      std::ifstream in("/proc/self/cgroup");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
    if (own.empty() || own[0] != '/') return;
    std::string mount;
    {
      std::ifstream in("/proc/self/mountinfo");
      for (std::string line; std::getline(in, line);) {
        // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> ..."
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (root == "/") mount = point;
      }
    }
    if (mount.empty()) return;
    const std::string own_dir = mount + (own == "/" ? "" : own);
    std::snprintf(folder_name_, sizeof folder_name_, "velmor-jobs-%d", static_cast<int>(::getpid()));
    parent_ = ::open(own_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) return;
    if (::mkdirat(parent_, folder_name_, 0755) != 0 && errno != EEXIST) {
      ::close(parent_);
      parent_ = -1;
      return;
    }
    folder_ = ::openat(parent_, folder_name_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  static bool join(char* out, size_t cap, const char* a, const char* b) noexcept {
    size_t n = 0;
    for (const char* p : {a, b})
      for (; *p; ++p) {
        if (n + 1 >= cap) return false;
        out[n++] = *p;
      }
    out[n] = 0;
    return true;
  }

  // Removes the cgroups below `name` of `folder`, deepest first; what cannot
  // go yet stays for the next round. Allocation-free.
  static void remove_below(int folder, const char* name, int depth) noexcept {
    if (depth >= 16) return;
    int dfd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    for (int pass = 0; pass < 4; ++pass) {
      bool any = false;
      for_each_entry(dfd, [&](const char* entry, unsigned char type) {
        if (type != DT_DIR || std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) return;
        remove_below(dfd, entry, depth + 1);
        if (::unlinkat(dfd, entry, AT_REMOVEDIR) == 0) any = true;
      });
      if (!any) break;
    }
    ::close(dfd);
  }

  // Without cgroup.kill (kernels before 5.14): kill whoever is listed.
  static void kill_listed(int folder, const char* name) noexcept {
    char path[256];
    if (!join(path, sizeof path, name, "/cgroup.procs")) return;
    int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    long pid = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else {
          if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
          pid = 0;
        }
      }
    ::close(fd);
  }

  int parent_ = -1;
  int folder_ = -1;
  char folder_name_[64] = {};
  std::mutex mu_;
  std::atomic<unsigned long> prepared_{0};  // children start from several threads at once
  std::map<pid_t, std::string> pending_;    // started in a cgroup, not yet in a job
};

// The watchdog: a process of its own that outlives this program by a moment. It
// reads "+<sid> <start>\n" and "-<sid> <start>\n" lines; when the socket closes
// (this program ended in any way, SIGKILL included) it kills every session still
// registered.
class Watchdog {
 public:
  static Watchdog& get() {
    static auto* w = new Watchdog();  // NOLINT: lives as long as the program
    return *w;
  }
  void add(pid_t sid, unsigned long long start) { send('+', sid, start); }
  void remove(pid_t sid, unsigned long long start) { send('-', sid, start); }

 private:
  Watchdog() {
    const JobCgroups& cgroups = JobCgroups::get();
    run_on_spawner([this, &cgroups] {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
      pid_t pid = ::fork();
      if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return;
      }
      if (pid == 0) {
        // Its own session, so a signal to our process group does not reach it.
        ::setsid();
        ::prctl(PR_SET_NAME, "velmor-watchdog", 0, 0, 0);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        // The jobs' cgroups go above everything first; they become 4 and 5 below.
        int folder = cgroups.folder() >= 0 ? ::fcntl(cgroups.folder(), F_DUPFD, 6) : -1;
        int parent = cgroups.parent_folder() >= 0 ? ::fcntl(cgroups.parent_folder(), F_DUPFD, 6) : -1;
        int in = ::fcntl(sv[1], F_DUPFD, 6);
        if (in < 0 || ::dup2(in, 3) < 0) ::_exit(1);
        int nullfd = ::open("/dev/null", O_RDWR);
        if (nullfd >= 0) {
          ::dup2(nullfd, 0);
          ::dup2(nullfd, 1);
          ::dup2(nullfd, 2);
        }
        if (folder >= 0 && ::dup2(folder, 4) < 0) folder = -1;
        if (parent >= 0 && ::dup2(parent, 5) < 0) parent = -1;
        close_fds_from(6);
        run(3);
        if (folder >= 0) JobCgroups::kill_everything(4, parent >= 0 ? 5 : -1, cgroups.folder_name());
        ::_exit(0);
      }
      ::close(sv[1]);
      fd_ = sv[0];
    });
  }

  static void run(int fd) noexcept {
    constexpr int kMax = 4096;
    static long sids[kMax];
    static unsigned long long starts[kMax];
    int count = 0;
    char line[64];
    int len = 0;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c != '\n') {
          if (len < static_cast<int>(sizeof line) - 1) line[len++] = c;
          continue;
        }
        if (len == 0) continue;  // an empty line carries no record
        long sid = 0;
        unsigned long long start = 0;
        int k = 1;
        for (; k < len && line[k] != ' '; ++k) sid = sid * 10 + (line[k] - '0');
        for (++k; k < len; ++k) start = start * 10 + static_cast<unsigned>(line[k] - '0');
        if (line[0] == '+' && count < kMax) {
          sids[count] = sid;
          starts[count] = start;
          ++count;
        } else if (line[0] == '-') {
          for (int j = 0; j < count; ++j)
            if (sids[j] == sid && starts[j] == start) {
              --count;
              sids[j] = sids[count];
              starts[j] = starts[count];
              break;
            }
        }
        len = 0;
      }
    }
    for (int j = 0; j < count; ++j) kill_session(static_cast<pid_t>(sids[j]), starts[j]);
  }

  void send(char op, pid_t sid, unsigned long long start) {
    if (fd_ < 0) return;
    std::string msg = op + std::to_string(sid) + " " + std::to_string(start) + "\n";
    std::lock_guard lk(mu_);
    // MSG_NOSIGNAL: a watchdog that died must not take the program with it.
    (void)!::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
  }

  std::mutex mu_;
  int fd_ = -1;
};

unsigned long long start_time_of(pid_t pid) {
  ProcStat st;
  return read_stat(pid, st) ? st.start : 0;
}

}  // namespace

struct KillOnCloseJob::Snapshot {
  std::vector<Member> all;
};

// Looks over the registered jobs now and then, so that a descendant that leaves
// its job's session is known (to the job, and to the watchdog) before the
// program might die.
class JobScanner {
 public:
  static void start() {
    static auto* scanner = new JobScanner();  // NOLINT: runs as long as the program
    (void)scanner;
  }

 private:
  JobScanner()
      : thread_([this](std::stop_token stop) {
          set_thread_name("velmor-jobscan");
          std::mutex mu;
          std::unique_lock lk(mu);
          while (!stop.stop_requested()) {
            cv_.wait_for(lk, stop, std::chrono::milliseconds(250), [] { return false; });
            if (stop.stop_requested()) break;
            try {
              scan();
            } catch (...) {
            }
          }
        }) {}

  // One walk over /proc serves every job. While no process has started or
  // ended anywhere (the task mark, or else the list of processes, reads as
  // before) the members are as the last walk found them, save one change: a
  // member may call setsid() without forking. So at every pass the members of
  // the last walk are read again (one small read each), and any of them found
  // in another session or under another parent than then brings the walk: a
  // session started that way is known to the watchdog within a pass, not
  // seconds later, should the program be killed meanwhile.
  // A job with a cgroup needs no walk: whatever its members do with sessions,
  // they stay in the cgroup, which the watchdog empties if the program dies.
  void scan() {
    std::vector<std::shared_ptr<KillOnCloseJob>> jobs;
    {
      auto& reg = job_registry();
      std::lock_guard lk(reg.mu);
      for (auto& [pid, weak] : reg.jobs)
        if (auto job = weak.lock(); job && job->cgroup_.empty()) jobs.push_back(std::move(job));
    }
    const auto now = std::chrono::steady_clock::now();
    std::string mark = task_mark();
    const bool same_jobs = jobs.size() == last_jobs_;
    last_jobs_ = jobs.size();
    if (jobs.empty()) return;
    const bool recent = same_jobs && !mark.empty() && now - last_walk_ < kLongestWait;
    if (recent && mark == last_mark_ && members_stayed()) return;
    // A thread that starts or ends moves the mark too, but leaves no session.
    std::vector<uint32_t> ids = process_ids();
    const bool same_processes = same_jobs && !ids.empty() && ids == last_ids_;
    if (same_processes && members_stayed()) {
      if (!recent) last_walk_ = now;
      last_mark_ = std::move(mark);
      return;
    }
    last_mark_ = std::move(mark);
    last_walk_ = now;
    const KillOnCloseJob::Snapshot snapshot{live_processes(ids)};
    last_ids_ = std::move(ids);
    members_.clear();
    for (const auto& job : jobs)
      for (uint32_t pid : job->refresh(&snapshot)) {
        auto it = std::lower_bound(snapshot.all.begin(), snapshot.all.end(), static_cast<pid_t>(pid),
                                   [](const Member& m, pid_t p) { return m.pid < p; });
        if (it != snapshot.all.end() && it->pid == static_cast<pid_t>(pid)) members_.push_back(*it);
      }
  }

  // Whether every member of the last walk that is still alive is in the
  // session it was in then (a reused id reads as a change, which walks).
  bool members_stayed() const {
    for (const auto& m : members_) {
      ProcStat st;
      if (!read_stat(m.pid, st) || is_dead(st.state)) continue;
      if (st.session != m.session || st.parent != m.parent) return false;
    }
    return true;
  }

  static constexpr auto kLongestWait = std::chrono::seconds(5);
  std::string last_mark_;
  std::vector<uint32_t> last_ids_;
  std::vector<Member> members_;  // the jobs' members at the last walk, by pid
  size_t last_jobs_ = 0;
  std::chrono::steady_clock::time_point last_walk_{};

  std::condition_variable_any cv_;
  std::jthread thread_;
};

int prepare_job_cgroup(std::string& name) {
  Watchdog::get();  // the watchdog cleans the cgroups up if this program dies
  return JobCgroups::get().prepare(name);
}

void started_in_job_cgroup(pid_t pid, const std::string& name, bool started) {
  if (started)
    JobCgroups::get().prepared(pid, name);
  else
    JobCgroups::get().forget(name);
}

KillOnCloseJob::KillOnCloseJob(pid_t session) : session_(session), start_(start_time_of(session)) {
  Watchdog::get().add(session_, start_);
  // A child started in a cgroup of its own keeps it; otherwise it moves now
  // (what it started meanwhile is still found through its session).
  cgroup_ = JobCgroups::get().take_prepared(session_);
  if (cgroup_.empty()) cgroup_ = JobCgroups::get().adopt(session_, start_);
}

KillOnCloseJob::~KillOnCloseJob() {
  kill_members();
  if (!cgroup_.empty()) JobCgroups::kill_and_remove(JobCgroups::get().folder(), cgroup_.c_str());
  Watchdog::get().remove(session_, start_);
  std::lock_guard lk(mu_);
  for (const auto& [sid, start] : escaped_) Watchdog::get().remove(sid, start);
}

void KillOnCloseJob::terminate() { kill_members(); }

std::vector<std::pair<pid_t, unsigned long long>> KillOnCloseJob::escaped_sessions() const {
  std::lock_guard lk(mu_);
  return escaped_;
}

std::vector<uint32_t> KillOnCloseJob::refresh(const Snapshot* snapshot) const {
  std::vector<pid_t> known;
  for (const auto& e : escaped_sessions())
    if (session_may_live(e.first, e.second)) known.push_back(e.first);
  auto members = job_members(session_, start_, known, snapshot ? snapshot->all : live_processes());
  std::vector<uint32_t> out = JobCgroups::get().members(cgroup_);
  for (const auto& m : members) {
    out.push_back(static_cast<uint32_t>(m.pid));
    if (m.session == session_ || m.session <= 1) continue;
    // A member that left the session: its session joins the job, and the
    // watchdog learns of it, so that it ends with the job in every case.
    std::lock_guard lk(mu_);
    bool seen = false;
    for (const auto& e : escaped_) seen = seen || e.first == m.session;
    if (seen) continue;
    const unsigned long long start = start_time_of(m.session);
    escaped_.emplace_back(m.session, start);
    Watchdog::get().add(m.session, start);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void KillOnCloseJob::kill_members() {
  // Everything found first, then killed: once the leader is gone its orphans
  // are no longer its descendants. A member may fork while we kill: go round
  // until none is left.
  if (!cgroup_.empty()) JobCgroups::kill_members(JobCgroups::get().folder(), cgroup_.c_str());
  for (int round = 0; round < 8; ++round) {
    const auto ids = refresh();
    if (ids.empty()) break;
    if (round == 0 && session_ > 1 && session_may_live(session_, start_)) ::kill(-session_, SIGKILL);
    for (uint32_t pid : ids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

std::vector<uint32_t> KillOnCloseJob::process_ids() const {
  auto ids = refresh();
  if (ids.size() > 1024) ids.resize(1024);
  return ids;
}

std::vector<uint32_t> processes_in_session(pid_t sid, size_t cap) {
  std::vector<uint32_t> out;
  if (sid <= 0) return out;
  for_each_pid([&](long pid) {
    ProcStat st;
    if (read_stat(pid, st) && st.session == sid && !is_dead(st.state)) out.push_back(static_cast<uint32_t>(pid));
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > cap) out.resize(cap);
  return out;
}

JobRegistry& job_registry() {
  static auto* r = new JobRegistry();  // NOLINT: read until the last moment
  return *r;
}

Result<std::shared_ptr<KillOnCloseJob>> attach_kill_on_close_job(pid_t pid) {
  using R = Result<std::shared_ptr<KillOnCloseJob>>;
  if (pid <= 1) return R::fail_text(std::strerror(ESRCH));
  // A child started by forkpty() may not have reached setsid() yet when its
  // parent gets here: give it a moment to lead its session.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    ProcStat st;
    if (!read_stat(pid, st) || is_dead(st.state)) return R::fail_text(std::strerror(ESRCH));
    if (st.session == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) return R::fail_text(std::strerror(EPERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto job = std::make_shared<KillOnCloseJob>(pid);
  JobScanner::start();
  auto& reg = job_registry();
  std::lock_guard lk(reg.mu);
  reg.jobs[static_cast<uint32_t>(pid)] = job;
  return job;
}

std::vector<uint32_t> job_process_ids(uint32_t pid) {
  auto& reg = job_registry();
  std::shared_ptr<KillOnCloseJob> job;
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.jobs.find(pid);
    if (it == reg.jobs.end()) return {};
    job = it->second.lock();
    if (!job) {
      reg.jobs.erase(it);
      return {};
    }
  }
  return job->process_ids();
}

}  // namespace velmor::process
