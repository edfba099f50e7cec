// The preview scheme's answer for a large video: the file part is streamed from
// disk in the web view's 64 KiB reads, so memory stays flat whatever the file's
// size, and a seek (a Range request) costs no more than its own bytes.
// Counters: MiB/s read through the answer, and the process's peak resident size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "workspace/preview/preview_roots.h"
#include "workspace/preview/preview_scheme.h"

namespace {

using namespace velmor::workspace;

constexpr uint64_t kVideoBytes = uint64_t{2} << 30;  // 2 GiB, sparse on disk

struct Site {
  std::string dir;
  PreviewRoots roots;
  std::string key;
  Site() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-bench-preview-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    int fd = ::open((dir + "/clip.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::ftruncate(fd, static_cast<off_t>(kVideoBytes)) != 0) std::abort();
      ::close(fd);
    }
    key = *register_preview_root(roots, dir);
  }
  ~Site() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Site& site() {
  static Site s;
  return s;
}

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Reads the answer's body as the web view does, 64 KiB at a time.
uint64_t drain(const PreviewResponse& r) {
  std::vector<char> buf(64 * 1024);
  uint64_t done = 0;
  while (done < r.file->length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), r.file->length - done));
    ssize_t n = ::pread(r.file->fd(), buf.data(), want, static_cast<off_t>(r.file->offset + done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

void BM_PreviewWholeVideo(benchmark::State& state) {
  auto& s = site();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = serve_preview_request(s.roots, PreviewRequest{"preview://" + s.key + "/clip.mp4", "", ""});
    if (!r.file) state.SkipWithError("no file answer");
    bytes += drain(r);
  }
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(bytes) / (1 << 20), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_PreviewWholeVideo)->Unit(benchmark::kMillisecond)->Iterations(2);

// A seek near the end: a 1 MiB range of the 2 GiB file.
void BM_PreviewSeek(benchmark::State& state) {
  auto& s = site();
  for (auto _ : state) {
    auto r = serve_preview_request(
        s.roots, PreviewRequest{"preview://" + s.key + "/clip.mp4", "", "bytes=2000000000-2001048575"});
    if (r.status != 206) state.SkipWithError("no partial answer");
    benchmark::DoNotOptimize(drain(r));
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_PreviewSeek)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
