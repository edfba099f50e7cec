/*
 * Implements the clock with std::chrono::steady_clock and a real condition-variable wait.
 */
#include "tunnel/tunnel_clock.h"

namespace velmor::tunnel {

namespace {

class SteadyClock final : public TunnelClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::milliseconds d, std::mutex& mu, std::condition_variable& cv,
                 const std::function<bool()>& woken) override {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's last value, hence the negation; if woken() already holds,
    // this returns false without sleeping.
    return !cv.wait_for(lk, d, woken);
  }
};

}  // namespace

std::shared_ptr<TunnelClock> steady_tunnel_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace velmor::tunnel
