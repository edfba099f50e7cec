// The supervisor's monotonic clock and its sleeps, injectable so the start
// window and the restart schedule can be tested without waiting minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmor::tunnel {

class TunnelClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TunnelClock() = default;
  virtual time_point now() = 0;
  // Sleeps for `d` unless `woken()` turns true (checked whenever `cv` is
  // notified, under `mu`). False when it was woken early.
  virtual bool sleep_for(std::chrono::milliseconds d, std::mutex& mu, std::condition_variable& cv,
                         const std::function<bool()>& woken) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<TunnelClock> steady_tunnel_clock();

}  // namespace velmor::tunnel
