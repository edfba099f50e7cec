// Start-up of the real program (under Xvfb when there is no display): from the
// exec of a fresh process to the end of setup, and to the window "main" being
// mapped. Each iteration starts a new process of this program in child mode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/child_run.h"
#include "host/gtk_host.h"

using namespace velmor;

namespace {

constexpr const char* kChildSwitch = "--startup-child";

// Child mode: runs the program and writes "<setup done ns> <mapped ns>" to fd 3.
int run_child() {
  static int64_t setup_done = 0;
  host::RunOptions options;
  options.after_setup = [](host::GtkHost& host) {
    setup_done = bench::now_ns();
    g_signal_connect(host.window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       std::string line = std::to_string(setup_done) + " " + std::to_string(bench::now_ns()) + "\n";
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
    auto child = bench::run_self_child("bench_startup", kChildSwitch);
    if (!child) {
      state.SkipWithError("pipe");
      break;
    }
    const int64_t exec_at = child->forked_at;
    long long setup = 0, mapped = 0;
    if (std::sscanf(child->text.c_str(), "%lld %lld", &setup, &mapped) != 2) {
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

int main(int argc, char** argv) { return bench::main_with_child(argc, argv, kChildSwitch, run_child); }
