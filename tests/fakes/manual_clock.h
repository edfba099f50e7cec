// A clock that moves only when the test moves it. Copies and the clocks it
// hands out share one reading, so code given a clock follows advance().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"

namespace velmor::fakes {

class ManualClock {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;

  explicit ManualClock(std::chrono::nanoseconds start = {})
      : ns_(std::make_shared<std::atomic<int64_t>>(start.count())) {}

  void advance(std::chrono::nanoseconds d) const { ns_->fetch_add(d.count()); }
  // The reading in whole milliseconds.
  uint64_t ms() const { return static_cast<uint64_t>(ns_->load() / 1'000'000); }

  // As Unix milliseconds.
  MsClock ms_clock() const {
    return [ns = ns_] { return static_cast<uint64_t>(ns->load() / 1'000'000); };
  }
  // As a steady-clock reading, that long after the steady clock's epoch.
  SteadyFn steady() const {
    return [ns = ns_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

}  // namespace velmor::fakes
