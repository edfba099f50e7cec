// One usage collection over 20 Codex profiles, each answered by a fake curl on
// PATH that waits 10-200 ms (by the profile's account) before it prints a usage
// answer. The wall time of a collection should stay near the slowest provider
// (200 ms plus process starts), since every target is fetched at once.
// Counters: the slowest provider's delay, peak threads and curl processes seen
// while a collection runs, and the program's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/support/scratch.h"
#include "notch/usage/usage_collector.h"
#include "notch/usage/usage_targets.h"
#include "support/proc.h"

namespace fs = std::filesystem;
using namespace velmor::usage;

namespace {

constexpr int kTargets = 20;
constexpr int kSlowestMs = 200;

fs::path g_base, g_home, g_data;

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// This program's child processes that are curl (the fake one runs as sh).
int curl_children() {
  int n = 0;
  for (const auto& p : velmor::support::live_children())
    n += velmor::support::proc_cmdline(p.pid).find("curl") != std::string::npos;
  return n;
}

void set_up() {
  if (!g_base.empty()) return;
  g_base = velmor::bench::scratch_dir("velmor-bench-usage");
  g_home = g_base / "home";
  g_data = g_base / "data";
  for (int i = 1; i <= kTargets; ++i)
    velmor::bench::write_file(g_home / (".codex-p" + std::to_string(i)) / "auth.json",
                              R"({"tokens":{"access_token":"not-a-jwt","account_id":")" + std::to_string(i) + R"("}})");
  // The fake curl: the account id (on standard input) picks the delay.
  const fs::path curl = g_base / "bin" / "curl";
  velmor::bench::write_file(
      curl,
      "#!/bin/sh\n"
      "id=$(/bin/sed -n 's/^ChatGPT-Account-Id: //p')\n"
      "/bin/sleep $(/usr/bin/printf '0.%03d' $((id * " +
          std::to_string(kSlowestMs / kTargets) +
          ")))\n"
          "/usr/bin/printf 'HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n'\n"
          "/usr/bin/printf '{\"plan_type\":\"plus\",\"rate_limit\":{\"primary_window\":{\"used_percent\":%d,"
          "\"limit_window_seconds\":18000,\"reset_after_seconds\":600}}}' \"$id\"\n");
  fs::permissions(curl, fs::perms::owner_all);
  ::setenv("PATH", (g_base / "bin").c_str(), 1);
}

void BM_CollectTwentyTargets(benchmark::State& state) {
  set_up();
  const auto targets = usage_targets(g_home);
  if (targets.size() != kTargets) {
    state.SkipWithError("fixture home not as expected");
    return;
  }
  UsageStore store;
  CollectorOptions options;
  options.endpoints.chatgpt_base = "http://127.0.0.1:9";
  long peak_threads = 0;
  int peak_children = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::jthread sampler([&] {
      while (!done.load()) {
        peak_threads = std::max(peak_threads, status_field("Threads"));
        peak_children = std::max(peak_children, curl_children());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto status = usage_collect_snapshots(store, targets, g_home, g_data, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    sampler.join();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!status.ok()) state.SkipWithError("collection failed");
  }
  int ok = 0;
  for (const auto& [id, s] : store.state.archive)
    if (s.status.kind == StatusKind::Ok) ++ok;
  state.counters["targets_ok"] = ok;
  state.counters["slowest_provider_ms"] = kSlowestMs;
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["peak_curl_processes"] = peak_children;
  state.counters["peak_rss_kib"] = static_cast<double>(status_field("VmHWM"));
}
BENCHMARK(BM_CollectTwentyTargets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
