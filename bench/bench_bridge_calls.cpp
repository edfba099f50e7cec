// Phone calls: terminal output to a phone through the bridge (spawned and
// acknowledged over the protocol) against the same output to a desktop
// channel in the same run, a lone keystroke's echo on both, and the cost of a
// phone's listing of a 10,000-entry folder with three project roots.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/support/keystroke_echo.h"
#include "bridge/bridge_server.h"
#include "bridge/call_dispatch.h"
#include "bridge/mobile_files.h"
#include "bridge/phone_call_intake.h"
#include "fakes/recording_channel.h"
#include "integration/bridge/bridge_test_util.h"
#include "support/ws_client.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"
#include "workspace/terminal/view_lease.h"

using namespace velmor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sends the same 32 MiB of terminal output to a desktop channel and, through a bridge, to a
// WebSocket phone, so that the two rates can be compared; it also times single keystrokes and a
// large folder listing. In the flood benchmarks each iteration spawns a terminal, acknowledges
// output while it arrives and ends on the terminal's exit message. serve_terminals puts a bridge
// in front of an existing manager, and the phone benchmarks finish by dropping the phone, then
// stopping the server, then the terminals.
constexpr size_t kFloodBytes = 32u << 20;
const std::string kSecret = "benchmark-secret-benchmark-secret-benchmark";

// Makes a manager whose shell is `/bin/sh -c "head -c 33554432 /dev/zero"`, so a spawned terminal
// writes its zeros and exits without input. The preferences callback captures the script by value
// because it outlives this function. Zero bytes contain no newlines, which a terminal could expand
// on output and so change the count.
std::shared_ptr<terminal::TerminalManager> flooding_manager() {
  const std::string script = "head -c " + std::to_string(kFloodBytes) + " /dev/zero";
  return std::make_shared<terminal::TerminalManager>(
      fs::temp_directory_path(), app::EventSink{}, app::EventSink{}, [script] {
        return terminal::TerminalPrefs{std::string("/bin/sh"), {"-c", script}, {}, "", ""};
      });
}

void BM_TerminalToDesktopChannel(benchmark::State& state) {
  auto m = flooding_manager();
  for (auto _ : state) {
    // The desktop page's side: it acknowledges each batch at once.
    auto ch = std::make_shared<fakes::RecordingChannel>(1, fakes::RecordingChannel::Keep::json_only);
    terminal::SpawnRequest req{"/tmp", 120, 40, 1, 1, "", std::nullopt, ch};
    auto info = terminal::spawn_terminal(*m, req);
    if (!info) {
      state.SkipWithError("spawn failed");
      break;
    }
    // The callback holds the output weakly: the terminal was given this channel, and a strong
    // reference back could keep both alive in a cycle. If the output is already gone, there is
    // nothing left to acknowledge.
    ch->on_bytes(
        [output = std::weak_ptr<terminal::TerminalOutput>(m->terminal_handle(info->id)->first)](std::string_view b) {
          if (auto o = output.lock()) o->acknowledge(terminal::SubscriberKey::local(), b.size());
        });
    ch->wait_json([](const nlohmann::json& msg) { return msg.value("type", "") == "exit"; }, 60000);
    // Each iteration has a new channel with its own byte count, so the count is added to the total
    // so far.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(ch->byte_count()));
  }
  terminal::stop_all_terminals(*m);
}
BENCHMARK(BM_TerminalToDesktopChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A bridge on the loopback serving the terminals of `m` to phones.
auto serve_terminals(const std::shared_ptr<terminal::TerminalManager>& m) {
  auto services = std::make_shared<bridge::BridgeServices>();
  services->terminals = m;
  services->prefs = std::make_shared<prefs::PrefsState>(prefs::Preferences{});
  services->usage = std::make_shared<usage::UsageCache>();
  auto bound = bridge::bind_bridge_listener(bridge::PortChoice{0, true}, {});
  bridge::BridgeServerOptions options;
  options.log = [](const std::string&) {};
  options.intake = bridge::phone_call_intake(bridge::make_bridge_dispatcher(services),
                                             std::make_shared<bridge::CallPermits>(bridge::kCallsPerBridge));
  // Capturing the shared pointer keeps the manager alive for as long as the server holds this
  // callback.
  options.detach_subscriber = [m](uint64_t s) { terminal::detach_subscriber_everywhere(*m, s); };
  auto server = bridge::serve_bridge(nullptr, bound->fd, bound->port, bridge::BridgeConfig{kSecret, false},
                                     std::make_shared<bridge::BridgeSessions>(),
                                     std::make_shared<bridge::PairedDevices>(), options);
  return server;
}

// Does over the protocol what the desktop benchmark does with direct calls: spawn by message,
// count the output frames, acknowledge them and wait for the exit message. One connection serves
// all iterations, so call ids and channel numbers keep rising instead of starting again.
void BM_TerminalToPhoneThroughBridge(benchmark::State& state) {
  auto m = flooding_manager();
  auto server = serve_terminals(m);
  support::WsClient phone;
  if (phone.open(server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}}) || phone.hello().ec) {
    state.SkipWithError("no phone connection");
    return;
  }
  uint64_t call_id = 1;
  uint32_t channel = 1;
  for (auto _ : state) {
    const uint32_t this_channel = channel++;
    phone.write(nlohmann::json{{"type", "call"},
                               {"id", call_id++},
                               {"cmd", "pty_spawn"},
                               {"args", {{"onOutput", {this_channel}}, {"cwd", "/tmp"}, {"cols", 120}, {"rows", 40}}}}
                    .dump());
    std::optional<uint32_t> id;
    size_t bytes = 0;
    size_t unacked = 0;
    bool exited = false;
    while (!exited) {
      auto got = phone.read(30s);
      if (got.ec) break;
      if (!got.text) {
        // A binary frame has 4 bytes in front of the terminal's output, which are left out of both
        // counts: a frame of 1004 bytes adds 1000.
        bytes += got.data.size() - 4;
        unacked += got.data.size() - 4;
        // An acknowledgement must name the terminal, so output that comes before the spawn's
        // result only adds up in unacked and goes into the first one. Waiting for 128 KiB keeps
        // the calls few: 32 MiB needs at most 256 of them.
        if (id && unacked >= 128 * 1024) {
          phone.write(nlohmann::json{{"type", "call"},
                                     {"id", call_id++},
                                     {"cmd", "pty_ack"},
                                     {"args", {{"id", *id}, {"channel", this_channel}, {"bytes", unacked}}}}
                          .dump());
          unacked = 0;
        }
        continue;
      }
      auto msg = nlohmann::json::parse(got.data);
      // Results of the acknowledgement calls come through here as well. Only a successful result
      // whose value is an object with an id is taken as the spawn's answer.
      if (msg["type"] == "result" && msg["ok"] == true && msg["value"].is_object() && msg["value"].contains("id"))
        id = msg["value"]["id"].get<uint32_t>();
      if (msg["type"] == "channel" && msg["message"].value("type", "") == "exit") exited = true;
    }
    if (!exited) {
      // Reached when a read fails or brings nothing for 30 seconds, since the loop above then ends
      // without having seen the exit.
      state.SkipWithError("the terminal's exit never arrived");
      break;
    }
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes));
  }
  phone.drop();
  server->stop();
  terminal::stop_all_terminals(*m);
}
BENCHMARK(BM_TerminalToPhoneThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One byte typed, timed until its echo arrives: on the desktop page's channel
// (0) and on a phone's WebSocket straight to the bridge (1), in the same run.
void BM_LoneKeystrokeEcho(benchmark::State& state) {
  const bool phone_path = state.range(0) == 1;
  state.SetLabel(phone_path ? "phone, direct to the bridge" : "desktop page channel");
  auto m = bench::echoing_manager();
  // The desktop path needs no bridge, so it is measured and cleaned up before a server would be
  // started.
  if (!phone_path) {
    bench::desktop_keystroke_echo(state, *m);
    terminal::stop_all_terminals(*m);
    return;
  }
  auto server = serve_terminals(m);
  support::WsClient phone;
  if (phone.open(server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}}) || phone.hello().ec) {
    state.SkipWithError("no phone connection");
    return;
  }
  bench::phone_keystroke_echo(state, phone);
  phone.drop();
  server->stop();
  terminal::stop_all_terminals(*m);
}
BENCHMARK(BM_LoneKeystrokeEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// Three project roots; the terminal's folder is in the last one and holds
// 10,000 entries, of which range(0) are names the phone may see (the rest
// are hidden, so the listing reads the whole folder before it has 200).
void BM_MobileListing10000Entries(benchmark::State& state) {
  char tmpl[] = "/tmp/velmor-bench-listing-XXXXXX";
  // mkdtemp writes the final name over the X's in place, which is why the template is a writable
  // array and not a string literal.
  const fs::path base = ::mkdtemp(tmpl);
  for (const char* r : {"one", "two", "three/app"}) fs::create_directories(base / r);
  const fs::path folder = base / "three" / "app";
  const int visible = static_cast<int>(state.range(0));
  // With range(0) at 100, files f0 to f99 are visible and .f100 to .f9999 are hidden.
  for (int i = 0; i < 10000; ++i) std::ofstream(folder / ((i < visible ? "f" : ".f") + std::to_string(i))) << "x";
  bridge::MobileResolveInput in;
  in.root = folder.string();
  in.profile = base.string();
  in.project_roots = {(base / "one").string(), (base / "two").string(), (base / "three").string()};
  for (auto _ : state) {
    auto listing = bridge::list_mobile_folder(in);
    // A listing stops at 200 entries, so 10,000 visible names must give 200 and 100 must give 100.
    // Any other size ends the run, so that a wrong listing is not timed as a good one.
    if (!listing || listing->entries.size() != static_cast<size_t>(std::min(visible, 200))) {
      state.SkipWithError("unexpected listing");
      break;
    }
    benchmark::DoNotOptimize(listing->entries.data());
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the benchmark.
  fs::remove_all(base, ec);
}
BENCHMARK(BM_MobileListing10000Entries)->Arg(10000)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
