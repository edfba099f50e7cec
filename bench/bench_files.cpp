// Project search and folder listing on generated trees, side by side with the
// shell tools that do the same walk: `find` for the cold search, `ls -f` for the
// listing. The as-you-type search reports its p50/p99 per query on a warm cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/files/find_cache.h"
#include "workspace/files/folder_listing.h"

namespace fs = std::filesystem;
using velmor::files::FindCache;

namespace {

std::string g_base;     // private temporary folder
std::string g_project;  // 60,000 files
std::string g_wide;     // one folder of 10,000 entries

void touch(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// 4 packages x 15 modules x 20 components, 50 files each: 60,000 files in 1,264
// folders, named like a front-end project's sources.
void make_project(const std::string& root) {
  static const char* kStems[] = {"index",  "main",    "button", "dialog",     "use_state", "router", "store",
                                 "config", "helpers", "types",  "api_client", "theme",     "layout"};
  static const char* kExts[] = {".ts", ".tsx", ".css", ".md", ".json"};
  int n = 0;
  for (int p = 0; p < 4; ++p) {
    for (int m = 0; m < 15; ++m) {
      for (int c = 0; c < 20; ++c) {
        std::string dir = root + "/packages/pkg" + std::to_string(p) + "/src/module_" + std::to_string(m) +
                          "/component_" + std::to_string(c);
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f, ++n) {
          std::string name = std::string(kStems[n % 13]) + "_" + std::to_string(f) + kExts[(n / 13) % 5];
          touch(dir + "/" + name);
        }
      }
    }
  }
}

void make_wide(const std::string& root) {
  fs::create_directories(root);
  for (int i = 0; i < 10000; ++i)
    touch(root + "/entry_" + std::to_string(i * 7919 % 10000) + (i % 10 == 0 ? "" : ".txt"));
  for (int i = 0; i < 100; ++i) fs::create_directories(root + "/dir_" + std::to_string(i));
}

void run_shell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
      state.SkipWithError("shell command failed");
      break;
    }
  }
}

void BM_FindCold(benchmark::State& state) {
  size_t items = 0;
  bool truncated = false;
  for (auto _ : state) {
    FindCache cache;  // a new cache walks the tree
    auto r = cache.find(g_project, "button", 60);
    items = r.ok() ? r->items.size() : 0;
    truncated = r.ok() && r->truncated;
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["truncated"] = truncated ? 1 : 0;
}

void BM_FindCold_ShellFind(benchmark::State& state) { run_shell(state, "find '" + g_project + "' > /dev/null"); }

// One keystroke at a time on the warm index: each iteration runs one query of a
// typed sequence; the per-query times give the percentiles.
void BM_FindWarmAsYouType(benchmark::State& state) {
  static const char* kTyped[] = {"b",        "bu",        "but",         "butt",        "butto", "button", "button_",
                                 "button_1", "button_12", "button_12.",  "c",           "co",    "com",    "comp",
                                 "compo",    "component", "component_1", "m",           "mo",    "mod",    "st",
                                 "sto",      "store",     "store.ts",    "pkg3/src/mod"};
  FindCache cache;
  (void)cache.find(g_project, "", 60);  // warm up
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cache.find(g_project, kTyped[i++ % std::size(kTyped)], 60);
    benchmark::DoNotOptimize(r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["walks"] = static_cast<double>(cache.walks());
}

void BM_ListDir10k(benchmark::State& state) {
  size_t total = 0;
  for (auto _ : state) {
    auto r = velmor::files::list_folder(g_wide, 20000);
    total = r.ok() ? r->total : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(total);
}

void BM_ListDir10k_ShellLsF(benchmark::State& state) { run_shell(state, "ls -f '" + g_wide + "' > /dev/null"); }

BENCHMARK(BM_FindCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindCold_ShellFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindWarmAsYouType)->Unit(benchmark::kMicrosecond)->Iterations(2500);
BENCHMARK(BM_ListDir10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDir10k_ShellLsF)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "velmor-bench-files-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_base = tmpl;
  g_project = g_base + "/project";
  g_wide = g_base + "/wide";
  make_project(g_project);
  make_wide(g_wide);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_base, ec);
  return 0;
}
