// The background cost of many open terminals: one autosave pass (steady and
// with every record changed), one metrics call, and the /proc refresh under
// both, with 50 tagged shells open.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>

#include "agents/process_probe.h"
#include "fakes/recording_channel.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_loops.h"
#include "workspace/terminal/terminal_metrics.h"
#include "workspace/terminal/terminal_spawn.h"
#include "workspace/terminal/view_lease.h"

using namespace velmor;
using namespace velmor::terminal;
namespace fs = std::filesystem;

namespace {

constexpr int kTerminals = 50;

// The benchmarks share one instance of this through terminals(). ids holds just the terminals that
// spawned, so it can be shorter than kTerminals; the "terminals" counter reports its real length.
struct Terminals {
  fs::path root;
  std::shared_ptr<TerminalManager> m;
  std::vector<uint32_t> ids;

  Terminals() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "velmor-bench-saved-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    m = std::make_shared<TerminalManager>(
        root, app::EventSink(), app::EventSink(),
        [] {
          return TerminalPrefs{std::string("/bin/sh"), {}, {}, "", ""};
        },
        std::make_shared<SavedStore>(root / "terminals"));
    auto channel = std::make_shared<fakes::RecordingChannel>(1, fakes::RecordingChannel::Keep::none);
    for (int i = 0; i < kTerminals; ++i) {
      SpawnRequest r;
      r.cwd = root.string();
      // The resize benchmark starts at 81 columns, so its first resize already differs from this
      // width.
      r.cols = 80;
      r.rows = 24;
      r.tag = "t" + std::to_string(i);
      r.channel = channel;
      if (auto info = spawn_terminal(*m, std::move(r))) ids.push_back(info->id);
    }
  }
  ~Terminals() {
    // The shells run with root as their working directory, so they are stopped before it is
    // deleted.
    stop_all_terminals(*m);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  AutosaveContext context() const { return AutosaveContext{m->weak_table(), m->saved, root, m->metrics}; }
  // Record files whose modification time changed since `before`.
  std::map<std::string, int64_t> record_times() const {
    std::map<std::string, int64_t> out;
    for (auto& e : fs::directory_iterator(root / "terminals")) {
      // Other files in the directory are left out, so files_per_pass counts JSON records alone.
      if (e.path().extension() != ".json") continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // Seconds and nanoseconds join in one integer, so two writes within the same second can
      // still differ: 2 s and 5 ns gives 2000000005.
      out[e.path().filename()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return out;
  }
};

// The shells start on the first call, which each benchmark makes before its timed loop. Later
// benchmarks reuse the same shells, and the destructor runs at program exit.
Terminals& terminals() {
  static Terminals t;
  return t;
}

size_t changed(const std::map<std::string, int64_t>& a, const std::map<std::string, int64_t>& b) {
  size_t n = 0;
  // A record counts when it is new or its time differs; one missing from b does not. With a =
  // {x:1, y:2} and b = {x:1, y:3, z:4} the result is 2. The count() test comes first because at()
  // throws on a missing key.
  for (auto& [k, v] : b) n += !a.count(k) || a.at(k) != v;
  return n;
}

void BM_AutosavePassSteady(benchmark::State& state) {
  auto& t = terminals();
  auto ctx = t.context();
  autosave_pass(ctx);  // the first pass after start may write
  size_t written = 0;
  for (auto _ : state) {
    // The directory scans on both sides of the pass are kept off the clock.
    state.PauseTiming();
    auto before = t.record_times();
    state.ResumeTiming();
    benchmark::DoNotOptimize(autosave_pass(ctx));
    state.PauseTiming();
    written += changed(before, t.record_times());
    state.ResumeTiming();
  }
  state.counters["terminals"] = static_cast<double>(t.ids.size());
  // kAvgIterations divides the total by the iterations, so 40 files over 20 passes shows as 2.
  state.counters["files_per_pass"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AutosavePassSteady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AutosavePassAllChanged(benchmark::State& state) {
  auto& t = terminals();
  auto ctx = t.context();
  size_t written = 0;
  uint16_t cols = 81;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t id : t.ids) (void)resize_terminal(*t.m, id, cols, 24);
    // Widths alternate 81, 82, 81, so every pass follows a resize to a width other than the last
    // one requested.
    cols = cols == 81 ? 82 : 81;
    // Times are taken after the resizes, so a write made during a resize is not credited to the
    // pass.
    auto before = t.record_times();
    state.ResumeTiming();
    benchmark::DoNotOptimize(autosave_pass(ctx));
    state.PauseTiming();
    written += changed(before, t.record_times());
    state.ResumeTiming();
  }
  state.counters["files_per_pass"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AutosavePassAllChanged)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MetricsCollect(benchmark::State& state) {
  auto& t = terminals();
  size_t records = 0;
  // Each call replaces the count, so the counter shows the last collection, not a sum.
  for (auto _ : state) records = pty_metrics_collect(*t.m).size();
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_MetricsCollect)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ProcessTableRefresh(benchmark::State& state) {
  // One table serves all iterations, so refreshes after the first work on a table that has been
  // refreshed before.
  agents::ProcessTable table;
  for (auto _ : state) table.refresh();
  std::lock_guard lk(table.mu);
  state.counters["processes"] = static_cast<double>(table.procs.size());
}
BENCHMARK(BM_ProcessTableRefresh)->Unit(benchmark::kMicrosecond);

// The tick's work on 50 terminals with no phone holding a view.
void BM_ViewTick(benchmark::State& state) {
  auto& t = terminals();
  for (auto _ : state) benchmark::DoNotOptimize(expire_views(t.m->weak_table(), SteadyClock::now()));
}
BENCHMARK(BM_ViewTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
