// The bridge's outgoing path: 64 KiB frames to one fast phone (throughput
// and queue-to-phone latency), and the producer's cost per send while a
// phone that stopped reading fills its queue until it is detached.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/support/frame_pump.h"
#include "bench/support/stats.h"
#include "bridge/bridge_server.h"
#include "integration/bridge/bridge_test_util.h"
#include "support/ws_client.h"

using namespace velmor;
using namespace velmor::bridge;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a bridge server and a WebSocket client in one process to time frames on their way out.
// Bridge owns the server, logs the client in with kSecret as its bearer token and returns the
// server's own record of that connection, so a benchmark can send on it directly. One benchmark
// passes record and client to the shared frame pump; the other times each send until one is
// refused.
const std::string kSecret = "benchmark-secret-benchmark-secret-benchmark";

struct Bridge {
  std::shared_ptr<BridgeSessions> sessions = std::make_shared<BridgeSessions>();
  std::shared_ptr<BridgeServer> server;
  Bridge() {
    auto bound = bind_bridge_listener(PortChoice{0, true}, {});
    BridgeServerOptions options;
    options.log = [](const std::string&) {};
    server = serve_bridge(nullptr, bound->fd, bound->port, BridgeConfig{kSecret, false}, sessions,
                          std::make_shared<PairedDevices>(), options);
  }
  ~Bridge() { server->stop(); }
  // A connected, welcomed phone and its connection record.
  std::shared_ptr<BridgeConnection> connect(support::WsClient& client) {
    if (client.open(server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}})) return nullptr;
    if (client.hello().ec) return nullptr;
    // Waits until the session list holds exactly this phone, so that front() is its record. If the
    // list is still empty afterwards, the caller gets null, as it does when the login fails.
    bridge_test::wait_until([&] { return sessions->size() == 1; });
    auto all = sessions->all();
    return all.empty() ? nullptr : all.front();
  }
};

void BM_FastPhone64KiBFrames(benchmark::State& state) {
  Bridge bridge;
  support::WsClient client;
  auto conn = bridge.connect(client);
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  bench::pump_64kib_frames(state, *conn, client);
}
BENCHMARK(BM_FastPhone64KiBFrames)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_StalledPhoneSendCostUntilDetach(benchmark::State& state) {
  const size_t frame_bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Each iteration needs a new bridge and phone, because it ends with a connection that refuses
    // frames.
    Bridge bridge;
    support::WsClient client;  // it never reads after the welcome
    auto conn = bridge.connect(client);
    if (!conn) {
      state.SkipWithError("no connection");
      return;
    }
    std::string frame(frame_bytes, 'y');
    std::vector<double> cost_ns;
    cost_ns.reserve(kOutgoingCapacity * 4);
    for (;;) {
      auto t0 = Clock::now();
      bool ok = map_bridge_send_error(*conn, WsMessage{true, frame}).ok();
      // The clock is read before push_back runs, so storing the sample is not part of its cost.
      // The refused send is recorded too and counts in sends_until_detach.
      cost_ns.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      if (!ok) break;
    }
    const size_t n = cost_ns.size();
    // Splits the samples in order of sending, so 101 sends give halves of 50 and 51. A cost that
    // grows as the queue fills shows as a higher median in the second half.
    std::vector<double> first(cost_ns.begin(), cost_ns.begin() + static_cast<std::ptrdiff_t>(n / 2));
    std::vector<double> second(cost_ns.begin() + static_cast<std::ptrdiff_t>(n / 2), cost_ns.end());
    state.counters["sends_until_detach"] = static_cast<double>(n);
    state.counters["first_half_p50_ns"] = bench::percentile(first, 0.5);
    state.counters["second_half_p50_ns"] = bench::percentile(second, 0.5);
    state.counters["p99_ns"] = bench::percentile(cost_ns, 0.99);
    state.counters["max_ns"] = *std::max_element(cost_ns.begin(), cost_ns.end());
    client.drop();
  }
}
BENCHMARK(BM_StalledPhoneSendCostUntilDetach)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
