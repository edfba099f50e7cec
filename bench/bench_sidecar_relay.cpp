// The tunnel sidecar's relay against a direct bridge connection, in the same
// run: 64 KiB frames from the bridge to the phone (throughput and latency),
// a call's round trip from the phone through the bridge and back, and a lone
// keystroke's echo beside the desktop page channel's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/support/frame_pump.h"
#include "bench/support/keystroke_echo.h"
#include "bench/support/stats.h"
#include "bridge/bridge_server.h"
#include "bridge/call_dispatch.h"
#include "bridge/phone_call_intake.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "integration/bridge/bridge_test_util.h"
#include "support/ws_client.h"
#include "sidecar/service.h"
#include "support/temp_dir.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

const std::string kSecret = "benchmark-secret-benchmark-secret-benchmark";

// A bridge, a sidecar in front of it with one paired phone, and a way to
// connect that phone directly (bearer token) or through the relay.
struct Setup {
  support::TempDir dir{"velmor-bench-relay"};
  std::shared_ptr<bridge::BridgeSessions> sessions = std::make_shared<bridge::BridgeSessions>();
  std::shared_ptr<bridge::PairedDevices> devices = std::make_shared<bridge::PairedDevices>();
  bridge::BridgeDeviceRegistry registry{sessions, devices};
  std::shared_ptr<terminal::TerminalManager> terminals;
  std::shared_ptr<bridge::BridgeServer> server;
  std::unique_ptr<sidecar::LineOutput> out;
  std::unique_ptr<sidecar::Service> service;
  uint16_t relay_port = 0;
  std::string device_id, device_key;

  // With `echoing` terminals, the phone's calls reach a terminal manager whose
  // terminals echo what is typed; otherwise calls answer not available.
  explicit Setup(std::shared_ptr<terminal::TerminalManager> echoing = nullptr) : terminals(std::move(echoing)) {
    auto bound = bridge::bind_bridge_listener(bridge::PortChoice{0, true}, {});
    bridge::BridgeServerOptions options;
    options.log = [](const std::string&) {};
    if (terminals) {
      auto services = std::make_shared<bridge::BridgeServices>();
      services->terminals = terminals;
      services->prefs = std::make_shared<prefs::PrefsState>(prefs::Preferences{});
      services->usage = std::make_shared<usage::UsageCache>();
      options.intake = bridge::phone_call_intake(bridge::make_bridge_dispatcher(services),
                                                 std::make_shared<bridge::CallPermits>(bridge::kCallsPerBridge));
      options.detach_subscriber = [m = terminals](uint64_t s) { terminal::detach_subscriber_everywhere(*m, s); };
    }
    server = bridge::serve_bridge(nullptr, bound->fd, bound->port, bridge::BridgeConfig{kSecret, false}, sessions,
                                  devices, options);
    out = std::make_unique<sidecar::LineOutput>([this](const std::string& line) {
      json f = json::parse(line);
      if (f.value("event", "") == "pair.completed") registry.upsert_device(f["data"]["device"]);
      return true;
    });
    sidecar::ServiceOptions so;
    so.state_dir = dir.path() / "state";
    so.version = "bench";
    auto opened = sidecar::Service::open(so, *out);
    service = std::move(*opened);
    std::filesystem::create_directories(dir.path() / "page");
    auto st = service->call("net.start", {{"staticDir", (dir.path() / "page").string()},
                                          {"bridgeUrl", "http://127.0.0.1:" + std::to_string(server->port())},
                                          {"proxySecret", kSecret}});
    relay_port = (*st)["listen"][0]["port"];
    auto code = (*service->call("pair.start", json::object()))["code"].get<std::string>();
    auto paired = support::http_request(relay_port, boost::beast::http::verb::post, "/pair",
                                        json{{"code", code}, {"name", "bench"}}.dump());
    json got = json::parse(paired->body);
    device_id = got["deviceId"];
    device_key = got["deviceKey"];
  }
  ~Setup() {
    service.reset();
    server->stop();
    if (terminals) terminal::stop_all_terminals(*terminals);
  }
  // Opens and greets a phone; its bridge connection record, or none.
  std::shared_ptr<bridge::BridgeConnection> connect(support::WsClient& phone, bool relayed) {
    auto ec = relayed ? phone.open(relay_port, "/pty",
                                   {{"x-velmor-device-id", device_id}, {"x-velmor-device-key", device_key}})
                      : phone.open(server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}});
    if (ec) return nullptr;
    if (phone.write(R"({"type":"hello","version":1})") || phone.read().ec) return nullptr;
    bridge_test::wait_until([&] { return sessions->size() == 1; });
    auto all = sessions->all();
    return all.empty() ? nullptr : all.front();
  }
};

void BM_Frames64KiB(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  state.SetLabel(relayed ? "through the sidecar" : "direct to the bridge");
  Setup setup;
  support::WsClient phone;
  auto conn = setup.connect(phone, relayed);
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  bench::pump_64kib_frames(state, *conn, phone);
}
BENCHMARK(BM_Frames64KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_CallRoundTrip(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  state.SetLabel(relayed ? "through the sidecar" : "direct to the bridge");
  Setup setup;
  support::WsClient phone;
  if (!setup.connect(phone, relayed)) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> rtt_us;
  uint64_t id = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (phone.write(R"({"type":"call","id":)" + std::to_string(id++) + R"(,"cmd":"pty_list"})") || phone.read().ec) {
      state.SkipWithError("call failed");
      break;
    }
    rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = bench::percentile(rtt_us, 0.50);
  state.counters["p99_us"] = bench::percentile(rtt_us, 0.99);
}
BENCHMARK(BM_CallRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// One byte typed, timed until its echo arrives: on the desktop page's channel
// (0), on a phone's WebSocket straight to the bridge (1) and through the
// sidecar's relay on the loopback (2), in the same run.
void BM_LoneKeystrokeEcho(benchmark::State& state) {
  static const char* const kLabels[] = {"desktop page channel", "phone, direct to the bridge",
                                        "phone, through the sidecar"};
  state.SetLabel(kLabels[state.range(0)]);
  auto terminals = bench::echoing_manager();
  if (state.range(0) == 0) {
    bench::desktop_keystroke_echo(state, *terminals);
    terminal::stop_all_terminals(*terminals);
    return;
  }
  Setup setup(terminals);
  support::WsClient phone;
  if (!setup.connect(phone, state.range(0) == 2)) {
    state.SkipWithError("no connection");
    return;
  }
  bench::phone_keystroke_echo(state, phone);
  phone.drop();
}
BENCHMARK(BM_LoneKeystrokeEcho)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
