// A program that starts a job child (which leaves a background grandchild),
// prints "<child> <grandchild>" and waits to be killed. With "escape", the
// grandchild leaves the child's session through a double fork and setsid, and
// the line is printed once the job knows of it. With "late", the grandchild
// calls setsid() a second after the job has listed it, without forking, and
// the line is printed once the job's scanner has had time to see it; with
// "late-soon" a second after that setsid(), however quiet the machine is.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/process/jobs.h"
#include "platform/process/spawn.h"

using namespace velmor::process;

namespace {

// The job child of "late": forks the grandchild, which prints its id, then
// leaves the session a second later in the same process.
int late_leader() {
  pid_t grandchild = ::fork();
  if (grandchild < 0) return 4;
  if (grandchild == 0) {
    std::printf("%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    ::sleep(1);
    if (::setsid() < 0) _exit(5);
    for (;;) ::pause();
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "late-leader") return late_leader();
  const bool escape = mode == "escape";
  const bool soon = mode == "late-soon";
  const bool late = mode == "late" || soon;
  int p[2];
  if (::pipe(p) != 0) return 1;
  Launch launch;
  launch.program = late ? "/proc/self/exe" : "/bin/sh";
  launch.args = late     ? std::vector<std::string>{"late-leader"}
                : escape ? std::vector<std::string>{"-c", "(setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300"}
                         : std::vector<std::string>{"-c", "sleep 300 & echo $!; exec sleep 300"};
  launch.env = current_environment();
  launch.stdout_fd = p[1];
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.child_subreaper = escape || late;
  launch.own_cgroup = true;
  auto pid = spawn(launch);
  ::close(p[1]);
  if (!pid.ok()) return 2;
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  auto job = attach_kill_on_close_job(*pid);
  if (!job.ok()) return 3;
  const auto grandchild = static_cast<uint32_t>(std::stoul(line));
  for (int i = 0; escape && i < 500; ++i) {
    const auto ids = (*job)->process_ids();
    if (std::find(ids.begin(), ids.end(), grandchild) != ids.end()) break;
    ::usleep(10000);
  }
  if (late) {
    const auto ids = (*job)->process_ids();
    if (std::find(ids.begin(), ids.end(), grandchild) == ids.end()) return 6;
    // The job is not asked again: only its scanner can learn of the new session.
    ::sleep(soon ? 2 : 8);
  }
  std::printf("%d %s\n", static_cast<int>(*pid), line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
