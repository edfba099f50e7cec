// A program that starts a job child (which leaves a background grandchild),
// prints "<child> <grandchild>" and waits to be killed. With "escape", the
// grandchild leaves the child's session through a double fork and setsid, and
// the line is printed once the job knows of it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/process/jobs.h"
#include "platform/process/spawn.h"

using namespace velmor::process;

int main(int argc, char** argv) {
  const bool escape = argc > 1 && std::string(argv[1]) == "escape";
  int p[2];
  if (::pipe(p) != 0) return 1;
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", escape ? "(setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300"
                              : "sleep 300 & echo $!; exec sleep 300"};
  launch.env = current_environment();
  launch.stdout_fd = p[1];
  launch.new_session = true;
  launch.die_with_parent = true;
  launch.child_subreaper = escape;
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
  std::printf("%d %s\n", static_cast<int>(*pid), line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
