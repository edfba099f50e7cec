// A program that starts a job child (which leaves a background grandchild),
// prints "<child> <grandchild>" and waits to be killed.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/jobs.h"
#include "app/spawner.h"

using namespace velmor::app;

int main() {
  int p[2];
  if (::pipe(p) != 0) return 1;
  ChildSpec child_spec;
  child_spec.program = "/bin/sh";
  child_spec.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  child_spec.env = current_environment();
  child_spec.stdout_fd = p[1];
  child_spec.new_session = true;
  child_spec.die_with_parent = true;
  auto pid = spawn_process(child_spec);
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
