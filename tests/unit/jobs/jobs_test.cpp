#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process/jobs.h"
#include "platform/process/spawn.h"
#include "support/eventually.h"

using namespace velmor::process;
using namespace std::chrono_literals;

namespace {

// Gone, or a zombie: either way no longer running.
bool is_dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return true;
  auto close = s.rfind(')');
  return close == std::string::npos || s.size() < close + 3 || s[close + 2] == 'Z' || s[close + 2] == 'X';
}

bool wait_dead(pid_t pid, std::chrono::milliseconds limit = 5s) {
  return velmor::support::eventually([pid] { return is_dead(pid); }, limit);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A shell that leaves a background grandchild and becomes a long sleep itself.
struct Family {
  pid_t child = -1;
  pid_t grandchild = -1;
  explicit Family(bool new_session = true) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
    launch.env = current_environment();
    launch.stdout_fd = p[1];
    launch.new_session = new_session;
    launch.die_with_parent = true;
    auto pid = spawn(launch);
    ::close(p[1]);
    EXPECT_TRUE(pid.ok());
    if (pid.ok()) child = *pid;
    grandchild = std::stoi(read_line(p[0]));
    ::close(p[0]);
  }
  // Kills what is left and reaps the child; returns its wait status.
  int reap() {
    if (child <= 0) return 0;
    ::kill(child, SIGKILL);
    if (grandchild > 0 && !is_dead(grandchild)) ::kill(grandchild, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = -1;
    return status;
  }
  ~Family() { reap(); }
};

// The cgroup (v2) line of /proc/<pid>/cgroup, or "" when there is none.
std::string cgroup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

// `sh -c script` leading its own session, in a job's cgroup before it starts
// anything (where jobs get cgroups), its output to `out`.
Launch shell_in_own_cgroup(const std::string& script, int out) {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.env = current_environment();
  launch.stdout_fd = out;
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.own_cgroup = true;
  return launch;
}

bool registered(pid_t pid) {
  auto& reg = job_registry();
  std::lock_guard lk(reg.mu);
  return reg.jobs.count(static_cast<uint32_t>(pid)) > 0;
}

}  // namespace

TEST(Jobs, LastReleaseKillsChildAndBackgroundGrandchild) {
  Family f;
  auto job = attach_kill_on_close_job(f.child);
  ASSERT_TRUE(job.ok()) << velmor::error_text(job.error());
  const auto ids = job_process_ids(static_cast<uint32_t>(f.child));
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), static_cast<uint32_t>(f.child)));
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), static_cast<uint32_t>(f.grandchild)));

  std::shared_ptr<KillOnCloseJob> second = *job;
  job = velmor::Result<std::shared_ptr<KillOnCloseJob>>::fail_text("released");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(is_dead(f.child)) << "a holder remains";
  EXPECT_FALSE(is_dead(f.grandchild));

  // The last holder lets go on another thread.
  std::thread([j = std::move(second)]() mutable { j.reset(); }).join();
  EXPECT_TRUE(wait_dead(f.grandchild));
  int status = f.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(Jobs, TerminateKillsNowAndTheJobStaysUsable) {
  Family f;
  auto job = attach_kill_on_close_job(f.child);
  ASSERT_TRUE(job.ok());
  (*job)->terminate();
  EXPECT_TRUE(wait_dead(f.child));
  EXPECT_TRUE(wait_dead(f.grandchild));
  EXPECT_EQ((*job)->session(), f.child);
  EXPECT_TRUE((*job)->process_ids().empty());
  (*job)->terminate();  // again: nothing left, nothing else hit
}

TEST(Jobs, ProcessIdsOfTheRegistry) {
  Family f;
  const pid_t child = f.child;
  auto job = attach_kill_on_close_job(child);
  ASSERT_TRUE(job.ok());
  auto ids = job_process_ids(static_cast<uint32_t>(child));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()),
            (std::set<uint32_t>{static_cast<uint32_t>(child), static_cast<uint32_t>(f.grandchild)}));
  // The cap keeps the lowest ids.
  auto capped = processes_in_session(child, 1);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0], ids[0]);
  EXPECT_TRUE(job_process_ids(0).empty());
  EXPECT_TRUE(job_process_ids(4'000'000'000u).empty());

  // A zombie counts as dead.
  ::kill(f.grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  // A busy machine may deliver the two kills some time apart.
  ASSERT_TRUE(wait_dead(child));
  ASSERT_TRUE(wait_dead(f.grandchild));
  ids = job_process_ids(static_cast<uint32_t>(child));
  EXPECT_TRUE(ids.empty()) << ids.size();

  job = velmor::Result<std::shared_ptr<KillOnCloseJob>>::fail_text("released");
  EXPECT_TRUE(registered(child));  // dead weak references stay until read
  // The watchdog's follower may hold the job a moment longer; once it lets go,
  // a read finds the reference dead and drops it.
  EXPECT_TRUE(velmor::support::eventually([&] {
    EXPECT_TRUE(job_process_ids(static_cast<uint32_t>(child)).empty());
    return !registered(child);
  }));
}

TEST(Jobs, AttachFailsForGoneZombieOrNonLeader) {
  Launch launch;
  launch.program = "/bin/true";
  launch.new_session = true;
  auto pid = spawn(launch);
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(wait_dead(*pid));  // a zombie, not yet reaped
  auto zombie = attach_kill_on_close_job(*pid);
  EXPECT_FALSE(zombie.ok());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  auto gone = attach_kill_on_close_job(*pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(velmor::error_text(gone.error()), "No such process");
  EXPECT_FALSE(registered(*pid));

  Family same_session(false);
  auto start = std::chrono::steady_clock::now();
  auto not_leader = attach_kill_on_close_job(same_session.child);
  EXPECT_FALSE(not_leader.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(registered(same_session.child));
}

TEST(Jobs, SecondAttachReplacesTheRegistryEntry) {
  Family f;
  auto first = attach_kill_on_close_job(f.child);
  auto second = attach_kill_on_close_job(f.child);
  ASSERT_TRUE(first.ok() && second.ok());
  {
    auto& reg = job_registry();
    std::lock_guard lk(reg.mu);
    EXPECT_EQ(reg.jobs.at(static_cast<uint32_t>(f.child)).lock(), *second);
  }
  EXPECT_EQ((*first)->session(), f.child);
  EXPECT_FALSE((*first)->process_ids().empty());
}

// The program dying by SIGKILL still ends its jobs' processes: the child by its
// parent-death signal, the background grandchild by the watchdog, also when
// the grandchild left the child's session (after a fork, or later without one,
// the program being killed a moment after that).
TEST(Jobs, KilledParentTakesItsJobsAlong) {
  for (const char* mode : {"plain", "escape", "late", "late-soon"}) {
    SCOPED_TRACE(mode);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Launch launch;
    launch.program = VELMOR_JOB_HELPER;
    launch.args = {mode};
    launch.env = current_environment();
    launch.stdout_fd = p[1];
    auto helper = spawn(launch);
    ::close(p[1]);
    ASSERT_TRUE(helper.ok());
    const std::string line = read_line(p[0]);
    ::close(p[0]);
    int child = 0, grandchild = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &child, &grandchild), 2) << line;
    EXPECT_FALSE(is_dead(child));
    EXPECT_FALSE(is_dead(grandchild));
    // Where jobs get cgroups, the helper's folder of them goes with the helper.
    const std::string helper_cgroup = cgroup_of(child);
    const std::string folder = "/velmor-jobs-" + std::to_string(*helper) + "/";
    std::string folder_path;
    if (helper_cgroup.find(folder) != std::string::npos)
      for (const char* mount : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const std::string candidate = mount + helper_cgroup.substr(0, helper_cgroup.find(folder) + folder.size());
        if (folder_path.empty() && ::access(candidate.c_str(), F_OK) == 0) folder_path = candidate;
      }
    ::kill(*helper, SIGKILL);
    int status = 0;
    ::waitpid(*helper, &status, 0);
    EXPECT_TRUE(wait_dead(child));
    EXPECT_TRUE(wait_dead(grandchild));
    if (!folder_path.empty()) {
      EXPECT_TRUE(velmor::support::eventually([&] { return ::access(folder_path.c_str(), F_OK) != 0; })) << folder_path;
    }
    if (!is_dead(child)) ::kill(child, SIGKILL);
    if (!is_dead(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// A child subreaper keeps what double-forks away below itself: its job lists
// such processes and the sessions they started, and ends them with the rest.
TEST(Jobs, ProcessesThatLeaveTheSessionStayInTheJob) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c",
                 "setsid sh -c 'echo $$; exec sleep 300' & (setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300"};
  launch.env = current_environment();
  launch.stdout_fd = p[1];
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.child_subreaper = true;
  auto child = spawn(launch);
  ::close(p[1]);
  ASSERT_TRUE(child.ok());
  const pid_t first = std::stoi(read_line(p[0]));
  const pid_t second = std::stoi(read_line(p[0]));
  ::close(p[0]);
  auto job = attach_kill_on_close_job(*child);
  ASSERT_TRUE(job.ok());
  const auto ids = (*job)->process_ids();
  for (pid_t pid : {*child, first, second})
    EXPECT_TRUE(std::count(ids.begin(), ids.end(), static_cast<uint32_t>(pid))) << pid;
  job = velmor::Result<std::shared_ptr<KillOnCloseJob>>::fail_text("released");
  for (pid_t pid : {*child, first, second}) EXPECT_TRUE(wait_dead(pid)) << pid;
  int status = 0;
  ::waitpid(*child, &status, 0);
  for (pid_t pid : {first, second})
    if (!is_dead(pid)) ::kill(pid, SIGKILL);
}

// Where the program may make cgroups, a job holds even what neither its
// session nor its leader's tree can find: here the leader is no subreaper and
// the escaped process is an orphan of init.
TEST(Jobs, CgroupHoldsAnOrphanThatLeftTheSession) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = spawn(shell_in_own_cgroup("(setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300", p[1]));
  ::close(p[1]);
  ASSERT_TRUE(child.ok());
  auto job = attach_kill_on_close_job(*child);
  ASSERT_TRUE(job.ok());
  const std::string leader_cgroup = cgroup_of(*child);
  const pid_t orphan = std::stoi(read_line(p[0]));
  ::close(p[0]);
  const bool has_cgroup =
      leader_cgroup.find("/velmor-jobs-" + std::to_string(::getpid()) + "/job-") != std::string::npos;
  job = velmor::Result<std::shared_ptr<KillOnCloseJob>>::fail_text("released");
  int status = 0;
  ::waitpid(*child, &status, 0);
  if (!has_cgroup) {
    ::kill(orphan, SIGKILL);
    GTEST_SKIP() << "no cgroup for jobs here (" << leader_cgroup << ")";
  }
  EXPECT_TRUE(wait_dead(orphan));
  if (!is_dead(orphan)) ::kill(orphan, SIGKILL);
}

// A member may make cgroups below its job's (another instance of the program
// does, for its own jobs): the job's cgroup still goes with the job.
TEST(Jobs, CgroupWithCgroupsBelowItIsRemoved) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = spawn(shell_in_own_cgroup("echo go; exec sleep 300", p[1]));
  ::close(p[1]);
  ASSERT_TRUE(child.ok());
  auto job = attach_kill_on_close_job(*child);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(read_line(p[0]), "go");
  const std::string cgroup = cgroup_of(*child);
  std::string path;
  if (cgroup.find("/velmor-jobs-" + std::to_string(::getpid()) + "/job-") != std::string::npos)
    for (const char* mount : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"})
      if (path.empty() && ::access((mount + cgroup + "/cgroup.procs").c_str(), F_OK) == 0) path = mount + cgroup;
  bool nested = !path.empty() && ::mkdir((path + "/inner").c_str(), 0755) == 0 &&
                ::mkdir((path + "/inner/deeper").c_str(), 0755) == 0;
  ::close(p[0]);
  job = velmor::Result<std::shared_ptr<KillOnCloseJob>>::fail_text("released");
  int status = 0;
  ::waitpid(*child, &status, 0);
  if (!nested) GTEST_SKIP() << "no cgroup for jobs here (" << cgroup << ")";
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

TEST(Spawner, ChildGetsOnlyItsOwnDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not reach the child
  Launch launch;
  launch.program = "sleep";
  launch.args = {"30"};
  launch.env = current_environment();
  auto pid = spawn(launch);
  ::close(leaked);
  ASSERT_TRUE(pid.ok());
  const std::string dir = "/proc/" + std::to_string(*pid) + "/fd";
  const auto list = [&] {
    std::set<std::string> fds;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') fds.insert(e->d_name);
      ::closedir(d);
    }
    return fds;
  };
  // The program may open a file of its own for a moment while it starts (its
  // locale); an inherited descriptor would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds = list();
  for (int i = 0; i < 200 && fds != standard; ++i) {
    std::this_thread::sleep_for(10ms);
    fds = list();
  }
  EXPECT_EQ(fds, standard);
  char target[256] = {};
  ASSERT_GT(::readlink((dir + "/2").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");  // never this program's standard error
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
}

TEST(Spawner, ReportsStartFailures) {
  Launch missing;
  missing.program = "velmor-no-such-program";
  missing.env = current_environment();
  auto a = spawn(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(velmor::error_text(a.error()), "No such file or directory");

  Launch bad_cwd;
  bad_cwd.program = "/bin/true";
  bad_cwd.cwd = "/nonexistent/velmor";
  auto b = spawn(bad_cwd);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(velmor::error_text(b.error()), "No such file or directory");

  Launch bad_fd;
  bad_fd.program = "/bin/true";
  bad_fd.stdout_fd = 1000;
  auto c = spawn(bad_fd);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(velmor::error_text(c.error()), "Bad file descriptor");
}

TEST(Spawner, WorkThatThrowsReachesTheCaller) {
  EXPECT_THROW(run_on_spawner([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool ran = false;
  run_on_spawner([&] { ran = true; });  // the thread still serves
  EXPECT_TRUE(ran);
}
