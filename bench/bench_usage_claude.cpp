// Two Claude usage costs:
// - the desktop-cache worst case: 400 entry files of 512 KiB each, all matching
//   the account's usage request, each a zstd frame that decompresses to the
//   262,144-byte cap, so every kept file is read and decoded (the files stay in
//   the page cache after the first run: this is the CPU and copy cost);
// - one run of the status-line script with python3 on a typical status input,
//   including the interpreter's start (what Claude Code pays per refresh).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/support/scratch.h"
#include "notch/usage/claude_desktop_cache.h"
#include "notch/usage/claude_statusline_script.h"
#include "notch/usage/usage_records.h"
#include "platform/process/child_env.h"
#include "platform/process/run_child.h"

namespace fs = std::filesystem;
using namespace velmor;
using namespace velmor::usage;

namespace {

fs::path base() { return bench::scratch_dir("velmor-bench-claude"); }

// One cache entry of exactly 512 KiB: header, key, a zstd frame of an answer
// padded past the read cap, then filler.
std::string cache_entry(const std::string& key, std::mt19937& rng) {
  std::string answer = "{\"five_hour\": {\"utilization\": 42, \"resets_at\": \"2099-01-01T00:00:00Z\"}, \"pad\": \"";
  std::uniform_int_distribution<int> letter('a', 'z');
  while (answer.size() < 300'000) answer += static_cast<char>(letter(rng));
  answer += "\"}";
  std::string frame(ZSTD_compressBound(answer.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), answer.data(), answer.size(), 1));
  std::string out;
  const uint64_t magic = 0xfcfb6d1ba7725c30ULL;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((magic >> (8 * i)) & 0xFF);
  out += std::string(4, '\0');
  const uint32_t k = static_cast<uint32_t>(key.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((k >> (8 * i)) & 0xFF);
  out += std::string(8, '\0') + key + frame;
  out.resize(524'288, 'x');
  return out;
}

void BM_DesktopCacheWorstCase(benchmark::State& state) {
  const fs::path home = base() / "home";
  const fs::path cache = base() / "cache";
  bench::write_file(home / ".claude.json", R"({"oauthAccount": {"organizationUuid": "org-1"}})");
  if (!fs::exists(cache)) {
    std::mt19937 rng(7);
    const std::string key = "https://claude.ai/api/organizations/org-1/usage";
    for (int i = 0; i < 400; ++i)
      bench::write_file(cache / ("entry" + std::to_string(i) + "_0"), cache_entry(key, rng));
  }
  UsageTarget target;
  target.id = "claude";
  target.folder = home / ".claude";
  for (auto _ : state) {
    auto usage = read_desktop_cache_usage(target, cache, now_unix_ms());
    // The padded answer is cut at the cap, so no entry parses: all 400 are read.
    benchmark::DoNotOptimize(usage);
  }
  state.counters["files"] = 400;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 400 * 524'288);
}
BENCHMARK(BM_DesktopCacheWorstCase)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_StatuslineScriptRun(benchmark::State& state) {
  const fs::path data = base() / "data";
  const fs::path script = base() / "claude-statusline.py";
  bench::write_file(script, claude_statusline_script(data));
  const std::string input = R"({"session_id": "s-1", "cwd": "/work/proj", "model": {"display_name": "Opus"},
    "context_window": {"used_percentage": 42}, "cost": {"total_cost_usd": 1.5},
    "rate_limits": {"five_hour": {"used_percentage": 37.4, "resets_at": 4102444800},
                    "seven_day": {"used_percentage": 12, "resets_at": 4103049600}}})";
  process::RunRequest req;
  req.program = "python3";
  req.args = {script.native()};
  req.env = process::child_environment({{"CLAUDE_CONFIG_DIR", (base() / "home" / ".claude-work").native()}});
  req.stdin_data = input;
  for (auto _ : state) {
    auto out = process::run_child(req);
    if (!out.ok() || out->exit_code != 0) state.SkipWithError("script run failed");
  }
}
BENCHMARK(BM_StatuslineScriptRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
