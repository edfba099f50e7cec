#include "notch/poll/usage_poll.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/fake_app.h"

using namespace velmor;
using namespace velmor::notch;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kNow = 1'700'000'000'000;

usage::SnapshotMap archive_with_reset(std::optional<uint64_t> resets_at, const std::string& id = "gone") {
  usage::ProviderSnapshot s;
  s.id = id;
  // The first window has no reset time, so the search must go on to the second to find one.
  s.windows = {usage::LimitWindow{"other", std::nullopt, "session", 0.1, std::nullopt, std::nullopt},
               usage::LimitWindow{"weekly", std::nullopt, "weeklyAll", 0.2, resets_at, std::nullopt}};
  return {{id, s}};
}

}  // namespace

TEST(UsagePoll, DecisionTable) {
  using D = std::chrono::steady_clock::duration;
  auto ms = [](int64_t v) -> D { return std::chrono::milliseconds(v); };
  const uint64_t just_passed = kNow - 1000;
  struct Case {
    const char* what;
    bool busy;
    std::optional<D> since;
    usage::SnapshotMap archive;
    bool due;
  };
  // Busy waits for 60 s and idle for 300 s. When idle, a reset time also counts if it lies after
  // the estimated last collection and not after now. With 120 s elapsed that means later than kNow
  // - 120,000 and up to kNow: kNow - 1000 is due, while both kNow - 120,000 and kNow + 1 are not.
  // A stamp 5 s in the future is taken as zero elapsed, which leaves no room for kNow - 1.
  const Case cases[] = {
      {"never stamped: refresh", false, std::nullopt, {}, true},
      {"never stamped while busy: refresh", true, std::nullopt, {}, true},
      {"busy, 59.9 s: not yet", true, ms(59'900), {}, false},
      {"busy, 60 s: refresh", true, ms(60'000), {}, true},
      {"busy, 59 s with a reset just passed: reset times not looked at", true, ms(59'000),
       archive_with_reset(just_passed), false},
      {"idle, 299.9 s and no reset: not yet", false, ms(299'999), {}, false},
      {"idle, 300 s: refresh", false, ms(300'000), {}, true},
      {"idle, a reset that passed since the last collection (a removed profile's too)", false, ms(120'000),
       archive_with_reset(just_passed), true},
      {"a reset exactly now is due", false, ms(120'000), archive_with_reset(kNow), true},
      {"a reset exactly at the estimated last collection is not", false, ms(120'000),
       archive_with_reset(kNow - 120'000), false},
      {"a reset before the last collection is not", false, ms(120'000), archive_with_reset(kNow - 200'000), false},
      {"a reset still to come is not", false, ms(120'000), archive_with_reset(kNow + 1), false},
      {"windows without reset times never are", false, ms(120'000), archive_with_reset(std::nullopt), false},
      {"a stamp in the future counts as no time at all", false, ms(-5'000), archive_with_reset(kNow - 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_refresh_due(c.busy, c.since, c.archive, kNow), c.due) << c.what;

  usage::SnapshotMap no_windows{{"x", usage::ProviderSnapshot{}}};
  EXPECT_FALSE(usage_refresh_due(false, ms(1000), no_windows, kNow));
}

namespace {

// A notch whose clocks the test moves; the stand-in refresh stamps the last
// collection as the collector would.
struct PollFixture {
  PollFixture() {
    notch = std::make_shared<NotchState>(app, std::weak_ptr<app::StateRegistry>{}, "/nonexistent", "/nonexistent",
                                         usage::UsageState{});
    notch->running->store(true);
    timings.period = 5ms;
    timings.monotonic_now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    timings.wall_now_ms = [this] {
      std::lock_guard lk(mu);
      // The wall clock follows the steady one: 360 s after the origin it reads kNow + 360,000.
      return kNow + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
    };
  }
  void start() {
    thread = std::jthread([this](std::stop_token stop) {
      usage_poll_loop(*notch, notch->running, stop, timings, [this] {
        std::lock_guard lk(notch->usageStore->mu);
        // Without this stamp the poll would count as never collected and refresh again at every
        // period.
        notch->usageStore->state.last_collection_start = timings.monotonic_now();
        ++refreshes;
      });
      ended = true;
    });
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lk(mu);
    now += d;
  }
  void set_busy(bool busy) {
    std::lock_guard lk(notch->sessionStore->mu);
    notch->sessionStore->data.anyBusy = busy;
  }
  bool wait_refreshes(int n) {
    // The limit is 5 s of real time, not of the test's clock, so a loop that never refreshes fails
    // the test and does not hang it.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (refreshes.load() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Several periods pass without a further refresh.
  bool stays_at(int n) {
    // About twelve periods of 5 ms, enough for the loop to look at the unchanged clock several
    // times.
    std::this_thread::sleep_for(60ms);
    return refreshes.load() == n;
  }

  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<NotchState> notch;
  PollTimings timings;
  std::mutex mu;
  const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::time_point now = origin;
  std::atomic<int> refreshes{0};
  std::atomic<bool> ended{false};
  // Declared last, so it is destroyed first: its destructor asks the loop to stop and joins it
  // while the members the loop uses still exist.
  std::jthread thread;
};

}  // namespace

TEST(UsagePoll, ThreadRefreshesOnItsSchedule) {
  PollFixture f;
  f.start();
  ASSERT_TRUE(f.wait_refreshes(1)) << "the first refresh runs at once";
  EXPECT_TRUE(f.stays_at(1));

  f.set_busy(true);
  f.advance(59s);
  EXPECT_TRUE(f.stays_at(1));
  f.advance(1s);
  ASSERT_TRUE(f.wait_refreshes(2)) << "busy: after 60 s";

  f.set_busy(false);
  f.advance(299s);
  EXPECT_TRUE(f.stays_at(2));
  f.advance(1s);
  ASSERT_TRUE(f.wait_refreshes(3)) << "idle: after 300 s";

  // A window's reset time passes 100 s after the last collection.
  {
    std::lock_guard lk(f.notch->usageStore->mu);
    // Refreshes have come at 0, 60 and 360 s, so this reset time lies at 460 s. Moving on by 99 s
    // stops just short of it and one more second lands on it, well before the 300 s of the idle
    // rule.
    f.notch->usageStore->state.archive =
        archive_with_reset(kNow + 360'000 + 100'000);  // the third refresh came at +360 s
  }
  f.advance(99s);
  EXPECT_TRUE(f.stays_at(3));
  f.advance(1s);
  ASSERT_TRUE(f.wait_refreshes(4)) << "a reset time passed";

  // Clearing the running flag ends the thread within a period.
  f.advance(1h);
  // The hour just added makes a refresh due, so one may start before the loop sees the cleared
  // flag. That allows a fifth refresh, but no more.
  f.notch->running->exchange(false);
  for (auto until = std::chrono::steady_clock::now() + 5s; !f.ended && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(f.ended.load());
  EXPECT_LE(f.refreshes.load(), 5) << "at most the tick already under way";
}

TEST(UsagePoll, FirstRefreshRunsEvenWhenAlreadyStopped) {
  PollFixture f;
  // The loop refreshes once before it looks at the flag for the first time.
  f.notch->running->store(false);
  f.start();
  f.thread.join();  // returns without sleeping a period
  EXPECT_EQ(f.refreshes.load(), 1);
}
