// 64 KiB frames from the bridge to one phone that reads them as fast as it
// can: each frame carries its send time, so the phone's reader gives the
// queue-to-phone latency next to the throughput.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/stats.h"
#include "bridge/bridge_connection.h"
#include "integration/bridge/bridge_test_util.h"

namespace velmor::bench {

// One frame per iteration to `conn`, read back on `phone` (anything with
// read(timeout) giving .ec and .data); at most 64 frames are in flight. Sets
// the bytes processed and the p50_us / p99_us latency counters.
template <class Phone>
void pump_64kib_frames(benchmark::State& state, bridge::BridgeConnection& conn, Phone& phone) {
  constexpr size_t kFrame = 64 * 1024;
  constexpr uint64_t kInFlight = 64;  // the producer stays well under the queue's limit
  std::atomic<uint64_t> received{0};
  std::mutex mu;
  std::vector<double> latency_us;
  std::thread reader([&] {
    for (;;) {
      auto r = phone.read(std::chrono::seconds(30));
      if (r.ec || r.data.size() < 8) break;  // a short frame tells the reader to stop
      int64_t sent_at = 0;
      std::memcpy(&sent_at, r.data.data(), sizeof sent_at);
      {
        std::lock_guard lk(mu);
        latency_us.push_back(static_cast<double>(now_ns() - sent_at) / 1000.0);
      }
      received.fetch_add(1);
    }
  });
  std::string frame(kFrame, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    while (sent - received.load() >= kInFlight) std::this_thread::yield();
    int64_t t = now_ns();
    std::memcpy(frame.data(), &t, sizeof t);
    if (!bridge::map_bridge_send_error(conn, bridge::WsMessage{true, frame}).ok()) {
      state.SkipWithError("the phone was dropped");
      break;
    }
    ++sent;
  }
  bridge_test::wait_until([&] { return received.load() >= sent; }, std::chrono::seconds(30));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kFrame));
  {
    std::lock_guard lk(mu);
    state.counters["p50_us"] = percentile(latency_us, 0.50);
    state.counters["p99_us"] = percentile(latency_us, 0.99);
  }
  (void)bridge::map_bridge_send_error(conn, bridge::WsMessage{true, "end"});
  reader.join();
}

}  // namespace velmor::bench
