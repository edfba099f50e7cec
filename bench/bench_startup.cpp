// Start-up of the real program (under Xvfb when there is no display): from the
// exec of a fresh process to the end of setup, and to the window "main" being
// mapped. Each iteration starts a new process of this program in child mode.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "fakes/xvfb.h"
#include "host/gtk_host.h"

using namespace velmor;

namespace {

constexpr const char* kChildSwitch = "--startup-child";

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Child mode: runs the program and writes "<setup done ns> <mapped ns>" to fd 3.
int run_child() {
  static int64_t setup_done = 0;
  host::RunOptions options;
  options.after_setup = [](host::GtkHost& host) {
    setup_done = monotonic_ns();
    g_signal_connect(host.window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       std::string line = std::to_string(setup_done) + " " + std::to_string(monotonic_ns()) + "\n";
                       (void)!::write(3, line.data(), line.size());
                       auto* h = static_cast<host::GtkHost*>(data);
                       h->post_main([h] { h->exit_now(0); });
                       return FALSE;
                     }),
                     &host);
  };
  host::run(options);
  std::_Exit(0);
}

void BM_StartToWindowMapped(benchmark::State& state) {
  double setup_ms = 0, mapped_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/velmor-bench-startup-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    int64_t exec_at = monotonic_ns();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 3);
      ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
      ::execl("/proc/self/exe", "bench_startup", kChildSwitch, nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[128];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    long long setup = 0, mapped = 0;
    if (std::sscanf(out.c_str(), "%lld %lld", &setup, &mapped) != 2) {
      state.SkipWithError("the child reported nothing");
      break;
    }
    setup_ms += static_cast<double>(setup - exec_at) / 1e6;
    mapped_ms += static_cast<double>(mapped - exec_at) / 1e6;
    ++runs;
    state.SetIterationTime(static_cast<double>(mapped - exec_at) / 1e9);
  }
  if (runs > 0) {
    state.counters["exec_to_setup_done_ms"] = setup_ms / runs;
    state.counters["exec_to_window_mapped_ms"] = mapped_ms / runs;
  }
}
BENCHMARK(BM_StartToWindowMapped)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kChildSwitch) == 0) return run_child();
  if (!fakes::ensure_display()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
