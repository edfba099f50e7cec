// Time from browser_start to a known DevTools endpoint with Debian's headless
// Chromium, 10 starts each: the endpoint learnt from Chromium's standard-error
// line, and from the DevToolsActivePort file when standard error stays silent.
// Each start is followed (untimed) by a stop with purge, so every start begins
// with a fresh profile.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "fakes/fake_app.h"
#include "workspace/browser/browser_manager.h"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

void run_starts(benchmark::State& state, bool quiet_stderr) {
  if (!fs::exists("/usr/bin/chromium")) {
    state.SkipWithError("Debian's chromium is not installed");
    return;
  }
  if (quiet_stderr)
    ::setenv("CHROMIUM_QUIET_STDERR", "1", 1);
  else
    ::unsetenv("CHROMIUM_QUIET_STDERR");
  std::string tmpl = (fs::temp_directory_path() / "velmor-bench-browser-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = tmpl;
  fs::create_directories(root / "project");
  fs::create_directories(root / "home");
  // Each stop is over (its "browser://exit" has come) before the next start.
  auto app = std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::at_once);
  browser::BrowserManager manager(app, root / "sessions", root / "home",
                                  (fs::path(VELMOR_SOURCE_DIR) / "tests/fakes/chromium-offline").string());
  browser::StartRequest req;
  req.sessionId = "bench";
  req.cwd = (root / "project").string();
  req.origin = "velmor://localhost";
  std::vector<double> ms;
  size_t stops = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = browser::browser_start(manager, req);
    auto t1 = std::chrono::steady_clock::now();
    if (!got.ok()) {
      state.SkipWithError(error_text(got.error()).c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    browser::browser_stop_session(manager, "bench", true);
    app->wait_events("browser://exit", ++stops, 10000);
  }
  browser::stop_all_browsers(manager);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["min_ms"] = ms.front();
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

void BM_StartToEndpoint_StderrLine(benchmark::State& state) { run_starts(state, false); }
void BM_StartToEndpoint_FileFallback(benchmark::State& state) { run_starts(state, true); }

}  // namespace

BENCHMARK(BM_StartToEndpoint_StderrLine)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToEndpoint_FileFallback)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
