// Benchmarks that time a fresh process of themselves: the benchmark program
// runs itself again with a child switch, in a throwaway data and config folder,
// and reads what the child reports on descriptor 3.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/support/stats.h"
#include "fakes/xvfb.h"

namespace velmor::bench {

struct ChildReport {
  std::string text;       // all the child wrote to descriptor 3
  int64_t forked_at = 0;  // now_ns() just before the fork
};

// Runs "/proc/self/exe <child_switch>" (named `name`) with XDG_DATA_HOME and
// XDG_CONFIG_HOME in a new temporary folder, removed after it ends; none when
// the pipe could not be made.
inline std::optional<ChildReport> run_self_child(const char* name, const char* child_switch) {
  char tmpl[] = "/tmp/velmor-bench-child-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ChildReport report;
  report.forked_at = now_ns();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::execl("/proc/self/exe", name, child_switch, nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[128];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return report;
}

// main() of such a benchmark: the child mode under `child_switch`, otherwise the
// benchmarks on a display (Xvfb when there is none).
inline int main_with_child(int argc, char** argv, const char* child_switch, int (*run_child)()) {
  if (argc > 1 && std::strcmp(argv[1], child_switch) == 0) return run_child();
  if (!fakes::ensure_display()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmor::bench
