// The usage poll: one usage refresh at start, then a look every 10 s whether
// another is due: 60 s after the last collection while an agent is busy, 300 s
// otherwise, and at once when a limit window's reset time has passed since.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "notch/state/notch_state.h"
#include "notch/usage/usage_records.h"

namespace velmor::notch {

struct PollTimings {
  std::chrono::milliseconds period{10'000};
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<uint64_t()> wall_now_ms = [] { return usage::now_unix_ms(); };
};

// The decision of one tick. `since_collection` is the monotonic time since the
// last collection started (none when no collection was ever stamped); negative
// values count as zero. Thresholds compare whole seconds.
bool usage_refresh_due(bool busy, std::optional<std::chrono::steady_clock::duration> since_collection,
                       const usage::SnapshotMap& archive, uint64_t wall_now_ms);

// The decision read from the notch's stores (the session lock, then the usage
// lock, never both at once).
bool usage_refresh_due_now(NotchState& notch, const PollTimings& timings);

// The thread body. `refresh` runs a refresh of every profile (the notch's usage
// refresh unless a test gives its own). Returns when `running` is found clear
// (or a stop is requested); the first refresh runs before the flag is read.
void usage_poll_loop(NotchState notch, std::shared_ptr<std::atomic<bool>> running, std::stop_token stop,
                     PollTimings timings = {}, std::function<void()> refresh = {});

}  // namespace velmor::notch
