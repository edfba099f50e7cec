// Waiting for a condition in a test: poll it until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace velmor::support {

// True as soon as `condition()` is; false when it still is not after `limit`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(condition());
    std::this_thread::sleep_for(every);
  }
}

}  // namespace velmor::support
