// A program that starts a job child (which leaves a background grandchild),
// prints "<child> <grandchild>" and waits to be killed.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/process/jobs.h"
#include "platform/process/spawn.h"

using namespace velmor::process;

int main() {
  int p[2];
  if (::pipe(p) != 0) return 1;
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  launch.env = current_environment();
  launch.stdout_fd = p[1];
  launch.new_session = true;
  launch.die_with_parent = true;
  auto pid = spawn(launch);
  ::close(p[1]);
  if (!pid.ok()) return 2;
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  auto job = attach_kill_on_close_job(*pid);
  if (!job.ok()) return 3;
  std::printf("%d %s\n", static_cast<int>(*pid), line.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
