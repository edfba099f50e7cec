#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/keep_awake_worker.h"
#include "platform/keep_awake_logind.h"

namespace velmor::bridge {
namespace {

// A backend that counts the holds it hands out and how many are alive.
struct FakeBackend : platform::KeepAwakeBackend {
  struct Hold : platform::WakeHold {
    explicit Hold(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    ~Hold() override { --*live; }
    std::shared_ptr<std::atomic<int>> live;
  };
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> taken{0};
  std::atomic<bool> fail{false};
  Result<std::unique_ptr<platform::WakeHold>> hold() override {
    if (fail) return Result<std::unique_ptr<platform::WakeHold>>::fail_text("no logind");
    ++taken;
    return std::unique_ptr<platform::WakeHold>(std::make_unique<Hold>(live));
  }
};

struct Recorded {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::vector<std::string> lines;
  KeepAwakeState make(bool enabled) {
    return KeepAwakeState(enabled, backend, [this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(KeepAwake, HoldFollowsTheSwitchAndTheReasons) {
  Recorded r;
  auto s = r.make(false);
  s.apply(KeepAwakeAcquire{"d1"});
  EXPECT_FALSE(s.active());  // switched off: counts change, no hold
  EXPECT_EQ(s.count("d1"), 1u);
  s.apply(KeepAwakeSetEnabled{true});
  EXPECT_TRUE(s.active());
  s.apply(KeepAwakeSetEnabled{true});  // repeated: silent
  s.apply(KeepAwakeAcquire{"d1"});
  s.apply(KeepAwakeAcquire{"d2"});
  s.apply(KeepAwakeRelease{"d1"});
  EXPECT_TRUE(s.active());
  s.apply(KeepAwakeRelease{"never"});
  s.apply(KeepAwakeForget{"d1"});  // acquired twice, forgotten at once
  EXPECT_EQ(s.count("d1"), 0u);
  EXPECT_TRUE(s.active());  // d2 still holds
  s.apply(KeepAwakeReleaseAll{});
  EXPECT_FALSE(s.active());
  s.apply(KeepAwakeAcquire{"d3"});  // after the sidecar came back
  EXPECT_TRUE(s.active());
  s.apply(KeepAwakeSetEnabled{false});
  EXPECT_FALSE(s.active());
  EXPECT_EQ(*r.backend->live, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"vigília ativa: celular conectado", "vigília liberada",
                                               "vigília ativa: celular conectado", "vigília liberada"}));
}

TEST(KeepAwake, ShutdownIsFinalAndAFailedHoldIsRetried) {
  Recorded r;
  r.backend->fail = true;
  auto s = r.make(true);
  s.apply(KeepAwakeAcquire{"d1"});
  EXPECT_FALSE(s.active());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "vigília indisponível: system: no logind");
  r.backend->fail = false;
  s.apply(KeepAwakeSetEnabled{true});  // the same decision tries again
  EXPECT_TRUE(s.active());
  s.apply(KeepAwakeShutdown{});
  EXPECT_FALSE(s.active());
  s.apply(KeepAwakeAcquire{"d2"});
  s.apply(KeepAwakeSetEnabled{true});
  EXPECT_FALSE(s.active());
  EXPECT_TRUE(s.shut_down());
}

bool wait_until(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(KeepAwake, WorkerThreadAppliesMessagesAndStopsWithAcknowledgement) {
  auto backend = std::make_shared<FakeBackend>();
  std::mutex mu;
  std::vector<std::string> lines;
  auto started = start_keep_awake_worker(true, backend, [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  ASSERT_TRUE(started);
  auto handle = std::move(started.value());
  KeepAwakeSender copy = handle->sender();
  EXPECT_TRUE(copy.send(KeepAwakeAcquire{"d1"}));
  EXPECT_TRUE(wait_until([&] { return *backend->live == 1; }));
  EXPECT_TRUE(handle->stop_and_wait());
  EXPECT_EQ(*backend->live, 0);                     // the stop released the hold
  EXPECT_FALSE(copy.send(KeepAwakeAcquire{"d2"}));  // the worker has ended
  std::lock_guard lk(mu);
  EXPECT_EQ(lines.back(), "vigília liberada");
  EXPECT_FALSE(KeepAwakeSender().send(KeepAwakeReleaseAll{}));  // an absent sender drops it
}

// A worker holding one acquisition, and a sender of its own.
struct HeldWorker {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<KeepAwakeHandle> handle;
  KeepAwakeSender copy;
  bool held = false;
  HeldWorker() {
    auto started = start_keep_awake_worker(true, backend, {});
    if (!started) return;
    handle = std::move(started.value());
    copy = handle->sender();
    copy.send(KeepAwakeAcquire{"d1"});
    held = wait_until([&] { return *backend->live == 1; });
  }
};

TEST(KeepAwake, WorkerEndsWhenEverySenderIsGone) {
  HeldWorker w;
  ASSERT_TRUE(w.held);
  w.copy = KeepAwakeSender();
  w.handle.reset();  // the last sender goes; the worker applies the shut-down and is joined
  EXPECT_EQ(*w.backend->live, 0);
}

TEST(KeepAwake, WorkerEndsAtOnceWhenStoppedWhileASenderLives) {
  // The worker sleeps until a message comes; only the stop request can end it
  // here, as a copied sender keeps the queue open.
  HeldWorker w;
  ASSERT_TRUE(w.held);
  auto t0 = std::chrono::steady_clock::now();
  w.handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(*w.backend->live, 0);  // the shut-down released the hold
  EXPECT_FALSE(w.copy.send(KeepAwakeAcquire{"d2"}));
}

TEST(KeepAwake, LogindWithoutABusReportsTheSystemError) {
  auto backend = platform::make_logind_keep_awake_at("unix:path=/nonexistent/velmor-test-bus");
  auto held = backend->hold();
  ASSERT_FALSE(held.ok());
  EXPECT_FALSE(error_text(held.error()).empty());
}

}  // namespace
}  // namespace velmor::bridge
