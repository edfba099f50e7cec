// The documentation scan over a generated project tree, and the parse of a
// full-size git status listing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "workspace/docs/docgraph_scan.h"
#include "workspace/git/git_status.h"

namespace fs = std::filesystem;
using namespace velmor::workspace;

namespace {

// 20 folders x 50 files (one in five a document) plus a dependency tree the scan skips.
struct ProjectTree {
  fs::path root;
  ProjectTree() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-bench-docs-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int d = 0; d < 20; ++d) {
      fs::path dir = root / ("pkg" + std::to_string(d)) / "src";
      fs::create_directories(dir);
      // Every fifth file, f0 to f45, is a .md, which makes 10 documents per folder and 200 in the
      // tree beside 800 .ts files.
      for (int f = 0; f < 50; ++f) std::ofstream(dir / ("f" + std::to_string(f) + (f % 5 ? ".ts" : ".md"))) << "x";
    }
    fs::create_directories(root / "node_modules/dep");
    // These 500 documents would raise the count from 200 to 700 if the scan entered node_modules.
    for (int f = 0; f < 500; ++f) std::ofstream(root / "node_modules/dep" / ("m" + std::to_string(f) + ".md")) << "x";
  }
  ~ProjectTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_DocgraphScan(benchmark::State& state) {
  // Static, so the tree is built once even when the library calls this function several times to
  // settle the iteration count; it is removed at program exit.
  static ProjectTree tree;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    auto r = docgraph_scan_blocking(tree.root.string(), cancel);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DocgraphScan)->Unit(benchmark::kMillisecond);

void BM_ParsePorcelain(benchmark::State& state) {
  // The NUL is added as a char, since inside the literal it would end the string early.
  std::string out = std::string("# branch.head main") + '\0';
  for (int i = 0; i < 4000; ++i)
    out += "1 .M N... 100644 100644 100644 0123456789abcdef 0123456789abcdef src/module" + std::to_string(i) +
           "/file name.ts" + '\0';
  for (auto _ : state) {
    // A new result for each parse keeps entries from piling up over the iterations.
    GitStatus st;
    parse_porcelain_v2(out, st);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ParsePorcelain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
