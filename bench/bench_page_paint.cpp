// The desktop page's start-up in the real window (under Xvfb when there is no
// display): from the start of the page load (navigation start) to its first
// paint, and to the first animation frame with the splash. Each iteration runs
// a fresh process of this program in child mode.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/xvfb.h"
#include "host/gtk_host.h"
#include "host/js_eval.h"

using namespace velmor;

namespace {

constexpr const char* kChildSwitch = "--page-paint-child";

// Child mode: writes "<first paint ms> <first frame ms>" (from navigation start) to fd 3.
int run_child() {
  host::RunOptions options;
  std::thread reader;
  options.on_page_loaded = [&reader](host::GtkHost& host) {
    reader = std::thread([&host] {
      auto r = host::call_js(host, R"(
        for (let i = 0; i < 200 && !performance.getEntriesByName("velmor-first-frame").length; i++)
          await new Promise(r => setTimeout(r, 10));
        const paint = performance.getEntriesByType("paint")[0];
        const frame = performance.getEntriesByName("velmor-first-frame")[0];
        return [paint ? paint.startTime : -1, frame ? frame.startTime : -1];
      )");
      std::string line =
          r.ok ? std::to_string(r.value[0].get<double>()) + " " + std::to_string(r.value[1].get<double>()) + "\n"
               : std::string("-1 -1\n");
      (void)!::write(3, line.data(), line.size());
      host.post_main([&host] { host.exit_now(0); });
    });
  };
  host::run(options);
  if (reader.joinable()) reader.join();
  std::_Exit(0);
}

void BM_PageFirstPaint(benchmark::State& state) {
  double paint_ms = 0, frame_ms = 0;
  int runs = 0, paints = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/velmor-bench-paint-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 3);
      ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
      ::execl("/proc/self/exe", "bench_page_paint", kChildSwitch, nullptr);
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
    double paint = -1, frame = -1;
    if (std::sscanf(out.c_str(), "%lf %lf", &paint, &frame) != 2 || frame < 0) {
      state.SkipWithError("the child reported nothing");
      break;
    }
    if (paint >= 0) {
      paint_ms += paint;
      ++paints;
    }
    frame_ms += frame;
    ++runs;
    state.SetIterationTime(frame / 1e3);
  }
  if (runs > 0) state.counters["load_to_first_frame_ms"] = frame_ms / runs;
  if (paints > 0) state.counters["load_to_first_paint_ms"] = paint_ms / paints;
}
BENCHMARK(BM_PageFirstPaint)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kChildSwitch) == 0) return run_child();
  if (!fakes::ensure_display()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
