// The updater's heavy steps on a 64 MiB package: the signature check (pre-hashed
// and legacy), unpacking a tar.zst, and a download through curl over loopback.
#include <benchmark/benchmark.h>

#include <random>

#include "unit/updater/update_support.h"
#include "updater/archive.h"
#include "updater/fetch.h"
#include "updater/minisign.h"

using namespace velmor::updater;
using namespace velmor::updater::testing;

namespace {

// 64 << 20 is 67108864 bytes, a multiple of 8, so the fill loop below leaves no zero tail.
constexpr size_t kSize = 64 << 20;

std::string package_bytes() {
  std::string s(kSize, '\0');
  // The fixed seed gives the same bytes on every run, which keeps timings comparable.
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    // The mask clears the upper half of each byte, so 0xab becomes 0x0b and just 16 byte values
    // occur.
    uint64_t v = rng() & 0x0f0f0f0f0f0f0f0full;  // compresses somewhat, like a program
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

void BM_Verify(benchmark::State& state) {
  const bool prehashed = state.range(0) == 1;
  TempDir dir;
  SigningKey key = SigningKey::make();
  const std::string data = package_bytes();
  write_all(dir.path() / "p", data);
  auto pk = parse_public_key(key.setting());
  // Signing happens once, outside the timed loop, and in the same mode that the label reports.
  auto sig = parse_signature(key.sign(data, prehashed));
  for (auto _ : state) {
    // The file is passed by path, so reading it is part of the measured time.
    auto st = verify_file(dir.path() / "p", *sig, *pk);
    if (!st) state.SkipWithError("verify failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.SetLabel(prehashed ? "pre-hashed" : "legacy");
}
// Argument 1 runs the pre-hashed form and 0 the legacy one.
BENCHMARK(BM_Verify)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  TempDir dir;
  write_all(dir.path() / "p.tar.zst",
            TarWriter().add("velmor", package_bytes(), '0', 0755).add("velmor-tunnel", "t").tar_zst());
  int round = 0;
  for (auto _ : state) {
    // Each round unpacks into a new directory, u0, then u1, so no round meets files from an
    // earlier one.
    auto out = dir.path() / ("u" + std::to_string(round++));
    std::filesystem::create_directories(out);
    auto files = unpack_tar_zst(dir.path() / "p.tar.zst", out);
    if (!files) state.SkipWithError("unpack failed");
    // Deleting the unpacked files is not timed, and it keeps disk use to about one copy.
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  // Throughput is based on the unpacked size of the large member, not on the compressed archive.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);

void BM_Download(benchmark::State& state) {
  HttpServer server;
  server.set("/p.AppImage", {200, package_bytes()});
  TempDir dir;
  for (auto _ : state) {
    // The size passed here equals the length of the served body, and every iteration downloads to
    // the same path.
    auto st = download_file(server.url("/p.AppImage"), dir.path() / "p", kSize, std::chrono::seconds(60), {});
    if (!st) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
