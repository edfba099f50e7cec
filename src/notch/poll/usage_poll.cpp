#include "notch/poll/usage_poll.h"

#include <condition_variable>
#include <mutex>

#include "notch/alerts/usage_refresh.h"

namespace velmor::notch {

namespace {

constexpr int64_t kBusyRefreshSeconds = 60;
constexpr int64_t kIdleRefreshSeconds = 300;

// Waits one period; false when the thread is asked to stop meanwhile, which
// ends the wait at once. The running flag is nobody's to signal (the program's
// exit also asks the thread to stop): it is looked at once the period is over.
bool sleep_one_period(const std::atomic<bool>& running, std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  if (cv.wait_for(lk, stop, std::max(period, std::chrono::milliseconds(1)), [&] { return !running.load(); }))
    return false;
  return !stop.stop_requested();
}

void run_refresh(const std::function<void()>& refresh) {
  try {
    refresh();
  } catch (...) {
    // A failed refresh changes nothing of the period.
  }
}

}  // namespace

bool usage_refresh_due(bool busy, std::optional<std::chrono::steady_clock::duration> since_collection,
                       const usage::SnapshotMap& archive, uint64_t wall_now_ms) {
  using namespace std::chrono;
  if (!since_collection) return true;
  const auto elapsed = std::max(*since_collection, steady_clock::duration::zero());
  const int64_t whole_seconds = duration_cast<seconds>(elapsed).count();
  if (busy) return whole_seconds >= kBusyRefreshSeconds;  // no reset test while busy
  if (whole_seconds >= kIdleRefreshSeconds) return true;
  // The wall time of the last collection, estimated from the monotonic clock.
  const auto elapsed_ms = static_cast<uint64_t>(duration_cast<milliseconds>(elapsed).count());
  const uint64_t last = wall_now_ms > elapsed_ms ? wall_now_ms - elapsed_ms : 0;
  for (const auto& [id, snapshot] : archive) {
    for (const auto& window : snapshot.windows) {
      if (window.resetsAtMs && last < *window.resetsAtMs && *window.resetsAtMs <= wall_now_ms) return true;
    }
  }
  return false;
}

bool usage_refresh_due_now(NotchState& notch, const PollTimings& timings) {
  bool busy = false;
  {
    std::lock_guard lk(notch.sessionStore->mu);
    busy = notch.sessionStore->data.anyBusy;
  }
  std::lock_guard lk(notch.usageStore->mu);
  const auto& state = notch.usageStore->state;
  std::optional<std::chrono::steady_clock::duration> since;
  if (state.last_collection_start) since = timings.monotonic_now() - *state.last_collection_start;
  return usage_refresh_due(busy, since, state.archive, timings.wall_now_ms());
}

void usage_poll_loop(NotchState notch, std::shared_ptr<std::atomic<bool>> running, std::stop_token stop,
                     PollTimings timings, std::function<void()> refresh) {
  if (!refresh) refresh = [&notch] { notch_refresh_usage(notch, std::nullopt); };
  run_refresh(refresh);
  while (running->load() && !stop.stop_requested()) {
    if (!sleep_one_period(*running, stop, timings.period)) return;
    if (!running->load()) return;
    bool due = false;
    try {
      due = usage_refresh_due_now(notch, timings);
    } catch (...) {
      due = false;
    }
    if (due) run_refresh(refresh);
  }
}

}  // namespace velmor::notch
