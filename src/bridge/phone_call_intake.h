// The phone's call intake: every text message after the welcome is parsed,
// checked against the allow-list and the call limits, and handed over to run
// off the connection task: the eight terminal calls one at a time in arrival
// order on the connection's own worker thread, the rest in parallel on the
// blocking pool. Each accepted call is answered at most once; calls still
// running when the connection closes are answered by nobody.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "bridge/call_dispatch.h"
#include "bridge/call_intake.h"

namespace velmor::bridge {

inline constexpr size_t kCallsPerConnection = 16;
inline constexpr size_t kCallsPerBridge = 128;

// A counting semaphore that is only ever tried, never waited on.
class CallPermits {
 public:
  explicit CallPermits(size_t count) : free_(count) {}
  bool try_take();
  void give_back();
  size_t available() const { return free_.load(); }

 private:
  std::atomic<size_t> free_;
};

struct PhoneCallOptions {
  size_t per_connection = kCallsPerConnection;
  // Runs a job on the blocking pool without waiting (the shared runtime's by default).
  std::function<void(std::function<void()>)> run_blocking;
};

// The bridge-wide intake: its factory owns the 128-call limit shared by all
// connections.
CallIntakeFactory phone_call_intake(CallDispatcher dispatcher, std::shared_ptr<CallPermits> bridge_permits,
                                    PhoneCallOptions options = {});

}  // namespace velmor::bridge
