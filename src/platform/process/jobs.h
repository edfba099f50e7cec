// Kill-on-close jobs. A long-lived child leads its own session; its job ends
// every process of that session when the last holder lets go, and a watchdog
// process ends them too if this program dies in any way (SIGKILL included).
// Where the program may create cgroups (v2) below its own, each job also gets
// one, which holds every descendant whatever it does with sessions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmor::process {

// The session led by one child. Holders share it (std::shared_ptr); the last
// release kills every process still in the session, from whichever thread.
class KillOnCloseJob {
 public:
  // Takes the session led by `session` and tells the watchdog about it.
  explicit KillOnCloseJob(pid_t session);
  ~KillOnCloseJob();
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

  // Kills every process of the job now (the job stays valid).
  void terminate();
  pid_t session() const { return session_; }
  // Processes in the job: sorted, unique, at most 1,024. Besides the session,
  // the job holds every descendant of its members (a leader started as a child
  // subreaper keeps orphans below itself) and the sessions such descendants
  // started with setsid; each such session is handed to the watchdog too.
  std::vector<uint32_t> process_ids() const;

 private:
  friend class JobScanner;
  // The live processes as one walk over /proc found them.
  struct Snapshot;
  // Looks the job over in `snapshot`, or in a fresh walk when there is none.
  std::vector<uint32_t> refresh(const Snapshot* snapshot = nullptr) const;
  void kill_members();
  std::vector<std::pair<pid_t, unsigned long long>> escaped_sessions() const;

  pid_t session_;
  unsigned long long start_;  // the leader's start time: a reused pid is not ours
  std::string cgroup_;        // the job's cgroup, when one could be made
  mutable std::mutex mu_;
  // Sessions started by members, with their leaders' start times.
  mutable std::vector<std::pair<pid_t, unsigned long long>> escaped_;
};

// Puts a child that leads its own session (setsid) into a new job and registers
// it under its process id, replacing an earlier entry. Fails with the system's
// text, registering nothing, when the process is gone (or a zombie) or does not
// lead a session of its own within half a second.
Result<std::shared_ptr<KillOnCloseJob>> attach_kill_on_close_job(pid_t pid);

// The processes of the job registered for `pid`: sorted, unique, at most 1,024;
// empty (and the entry removed) when there is none or its job is gone.
std::vector<uint32_t> job_process_ids(uint32_t pid);

// The registry of jobs by process id (weak references).
struct JobRegistry {
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<KillOnCloseJob>> jobs;
};
JobRegistry& job_registry();

// For spawn: a new cgroup for a child that will lead a job, so that it is in
// its job's cgroup before it starts anything. Returns its cgroup.procs open for
// writing (the child writes "0" there) and sets `name`; -1 where jobs get no
// cgroups. Then started_in_job_cgroup() tells how the start went.
int prepare_job_cgroup(std::string& name);
void started_in_job_cgroup(pid_t pid, const std::string& name, bool started);

// Every live process (zombies count as dead) whose session id is `sid`, sorted
// ascending, at most `cap`.
std::vector<uint32_t> processes_in_session(pid_t sid, size_t cap = 1024);

}  // namespace velmor::process
