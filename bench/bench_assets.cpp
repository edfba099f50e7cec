// Serving the embedded page: time and peak memory to serve "/index.html" and the
// largest asset, one at a time and from several threads at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "config/asset_table.h"

using namespace velmor::config;

namespace {

// Times serve_asset for the index page and for the asset with the most decoded bytes, which
// largest_path finds by decoding the table's entries one after another. Each benchmark thread
// builds its own AssetTable before its timed loop, adds up the body sizes it was served and
// reports them as bytes processed.
std::string largest_path() {
  AssetTable t(embedded_assets());
  std::string best;
  size_t size = 0;
  for (auto [path, data] : t.iter()) {
    auto decoded = t.get(path);
    if (decoded && decoded->size() > size) {
      size = decoded->size();
      best = std::string(path);
    }
  }
  return best;
}

void report_memory(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_ServeIndex(benchmark::State& state) {
  AssetTable t(embedded_assets());
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = serve_asset(t, "/index.html");
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report_memory(state);
}
BENCHMARK(BM_ServeIndex)->ThreadRange(1, 8)->UseRealTime();

void BM_ServeLargest(benchmark::State& state) {
  // A function-local static is initialised once, by the first thread to get here while the others
  // wait, so the search stays out of the timed loop.
  static const std::string path = largest_path();
  AssetTable t(embedded_assets());
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = serve_asset(t, path);
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(path);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report_memory(state);
}
BENCHMARK(BM_ServeLargest)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
