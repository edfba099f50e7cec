// The desktop page's start-up in the real window (under Xvfb when there is no
// display): from the start of the page load (navigation start) to its first
// paint, and to the first animation frame with the splash. Each iteration runs
// a fresh process of this program in child mode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/support/child_run.h"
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
    auto child = bench::run_self_child("bench_page_paint", kChildSwitch);
    if (!child) {
      state.SkipWithError("pipe");
      break;
    }
    double paint = -1, frame = -1;
    if (std::sscanf(child->text.c_str(), "%lf %lf", &paint, &frame) != 2 || frame < 0) {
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

int main(int argc, char** argv) { return bench::main_with_child(argc, argv, kChildSwitch, run_child); }
