// Terminal output path against a plain pty reader, keystroke echo under load,
// replay on attach, and the memory of an idle terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "fakes/recording_channel.h"
#include "platform/process/spawn.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"

using namespace velmor;
using namespace velmor::terminal;
using velmor::fakes::RecordingChannel;
using namespace std::chrono_literals;

namespace {

// 64 MiB (67,108,864 bytes). The attached-view benchmark and the plain pty baseline both produce
// this amount, so their byte rates can be compared.
constexpr size_t kFloodBytes = 64u << 20;

// The preferences callback owns copies of the shell and arguments, because the manager keeps using
// it after this function has returned.
TerminalManager manager_running(std::vector<std::string> args, std::string shell = "/bin/sh") {
  return TerminalManager(std::filesystem::temp_directory_path(), {}, {}, [shell, args] {
    return TerminalPrefs{shell, args, {}, "", ""};
  });
}

// A terminal whose view is a page that acknowledges every batch as soon as it
// has it.
std::pair<uint32_t, std::shared_ptr<RecordingChannel>> start(
    const TerminalManager& m, RecordingChannel::Keep keep = RecordingChannel::Keep::json_only) {
  auto ch = std::make_shared<RecordingChannel>(1, keep);
  SpawnRequest req{"/tmp", 120, 40, 1, 1, "", std::nullopt, ch};
  auto info = spawn_terminal(m, req);
  // Id 0 stands for a failed spawn, and the channel is still returned.
  if (!info) return {0, ch};
  // The callback holds the output weakly, so the channel never keeps a terminal's output alive.
  // Once the output is gone, further batches go unacknowledged.
  ch->on_bytes([output = std::weak_ptr<TerminalOutput>(m.terminal_handle(info->id)->first)](std::string_view b) {
    if (auto o = output.lock()) o->acknowledge(SubscriberKey::local(), b.size());
  });
  return {info->id, ch};
}

// The default covers messages that have no type: they count as not being an exit.
bool is_exit(const nlohmann::json& msg) { return msg.value("type", "") == "exit"; }

void BM_TerminalOutputToAttachedView(benchmark::State& state) {
  auto m = manager_running({"-c", "head -c " + std::to_string(kFloodBytes) + " /dev/zero"});
  for (auto _ : state) {
    auto [id, ch] = start(m);
    if (!id) {
      state.SkipWithError("spawn failed");
      break;
    }
    ch->wait_json(is_exit, 60000);
    // SetBytesProcessed replaces the total instead of adding to it, so each iteration adds its
    // bytes to the previous value.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(ch->byte_count()));
  }
  stop_all_terminals(m);
}
// Wall time is used because the work happens in the child and outside the waiting benchmark
// thread, whose own CPU time would miss it.
BENCHMARK(BM_TerminalOutputToAttachedView)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The baseline runs the same command on a pty of the same 120x40 size and discards the bytes, with
// no manager, channel or acknowledgement involved.
void BM_PlainPtyReader(benchmark::State& state) {
  for (auto _ : state) {
    auto pty = platform::open_system_pty({120, 40});
    auto child = (*pty)->spawn({"/bin/sh",
                                {"-c", "head -c " + std::to_string(kFloodBytes) + " /dev/zero"},
                                "/tmp",
                                process::current_environment()});
    (*pty)->release_slave();
    auto reader = (*pty)->reader();
    std::vector<char> buf(16384);
    size_t total = 0;
    for (;;) {
      auto n = (*reader)->read(buf.data(), buf.size());
      // A failed read ends the loop just as a zero read does: on Linux a pty master reports an
      // error once the last slave descriptor is closed.
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)(*child)->wait();
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(total));
  }
}
BENCHMARK(BM_PlainPtyReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One keystroke to its echo, while another terminal floods its view.
void BM_KeystrokeEchoUnderFlood(benchmark::State& state) {
  auto flood = manager_running({"-c", "yes"});
  auto [fid, fch] = start(flood, RecordingChannel::Keep::none);
  // Raw mode passes a key to cat without waiting for a newline, and -echo leaves cat's copy as the
  // only one that comes back.
  auto echo = manager_running({"-c", "stty raw -echo; cat"});
  auto [id, ch] = start(echo, RecordingChannel::Keep::all);
  // Gives both shells time to start and stty time to take effect before the first key is timed.
  std::this_thread::sleep_for(200ms);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    std::string key = "k" + std::to_string(i++ % 10);
    // Keys repeat every ten rounds, so the search starts at the bytes already received. The
    // eleventh key is "k0" again, and starting past the earlier output keeps the first "k0" from
    // matching.
    const size_t from = ch->byte_count();
    auto t0 = std::chrono::steady_clock::now();
    (void)write_terminal_input(echo, id, key);
    ch->wait_for([&](const std::string& b) { return b.find(key, from) != std::string::npos; }, 2000);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_ms"] = micros[micros.size() / 2] / 1000;
    // With 500 samples the median is index 250 and p99 is index 495. Samples are in microseconds,
    // hence the division by 1000.
    state.counters["p99_ms"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)] / 1000;
  }
  stop_all_terminals(flood);
  stop_all_terminals(echo);
}
BENCHMARK(BM_KeystrokeEchoUnderFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

void BM_ReplayFullBufferOnAttach(benchmark::State& state) {
  // Views that keep nothing: what is measured is the replay, not a copy of it.
  auto null_view = [] { return std::make_shared<RecordingChannel>(2, RecordingChannel::Keep::none); };
  TerminalOutput out(SubscriberKey::local(), null_view());
  // Eight pushes of 65,536 bytes make 524,288 in total, meant to fill the replay buffer before
  // timing starts.
  for (int i = 0; i < 8; ++i) out.push(OutputMessage::output(std::string(65536, 'r')));
  auto view = null_view();
  for (auto _ : state) benchmark::DoNotOptimize(out.replay(SubscriberKey::remote(1), view));
  // Counts a full buffer per replay, so the rate holds only while the pushes above fill
  // kReplayCapacity.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReplayCapacity));
}
BENCHMARK(BM_ReplayFullBufferOnAttach)->Unit(benchmark::kMicrosecond);

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Resident memory of this program per idle terminal, without its replay ring.
void BM_IdleTerminalMemory(benchmark::State& state) {
  constexpr int kTerminals = 32;
  for (auto _ : state) {
    auto m = manager_running({"-c", "cat"});
    long before = resident_kib();
    // Holds every channel until the second reading, so their memory is part of the per-terminal
    // figure. The shells are separate processes and are not counted.
    std::vector<std::shared_ptr<RecordingChannel>> keep;
    for (int i = 0; i < kTerminals; ++i) keep.push_back(start(m).second);
    std::this_thread::sleep_for(300ms);
    long after = resident_kib();
    double per = static_cast<double>(after - before) / kTerminals;
    state.counters["rss_kib_per_terminal"] = per;
    state.counters["rss_kib_beyond_ring"] = per - static_cast<double>(kReplayCapacity) / 1024;
    stop_all_terminals(m);
  }
}
// One iteration only: the counters are overwritten on each pass, and a later pass could reuse
// memory freed by the first and show too little growth.
BENCHMARK(BM_IdleTerminalMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
