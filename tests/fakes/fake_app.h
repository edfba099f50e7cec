// An AppHandle for tests and benchmarks: records events, takes "main-thread"
// work the way the test asks (a thread of its own, at once, never, or not at
// all), and hands out recording output channels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "fakes/recording_channel.h"

namespace velmor::fakes {

class FakeApp : public app::AppHandle {
 public:
  // How posted main-thread work is taken.
  enum class MainLoop {
    running,   // run in order on a thread of the fake's own
    at_once,   // run at once on the posting thread, which counts as the main thread
    stalled,   // kept and never run: a loop that has stopped
    dropping,  // taken and freed without running
    refusing,  // refused: there is no loop
  };

  explicit FakeApp(MainLoop loop = MainLoop::running);
  ~FakeApp() override;

  bool post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::shared_ptr<app::OutputChannel> channel(uint32_t id) override;

  std::shared_ptr<RecordingChannel> recording_channel(uint32_t id);

  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  std::vector<Event> events() const;
  std::vector<nlohmann::json> events_named(const std::string& name) const;
  // The payloads' JSON text exactly as the page got it.
  std::vector<std::string> event_texts(const std::string& name) const;
  size_t event_count() const;
  bool wait_event(const std::string& name, int timeout_ms = 5000) const;
  // Waits until `n` events of that name have come.
  bool wait_events(const std::string& name, size_t n, int timeout_ms = 5000) const;
  // From now on every event fails to reach the page with this text (none: they reach it again).
  void fail_emits(std::optional<std::string> why);

 protected:
  void emit_to_page(const std::string& event, const std::string& payload_json) override;

 private:
  struct Emitted {
    std::string name;
    std::string text;
  };
  size_t count_locked(const std::string& name) const;

  const MainLoop loop_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::optional<std::string> emit_failure_;
  std::map<uint32_t, std::shared_ptr<RecordingChannel>> channels_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;  // waiting to run, or kept by a stalled loop
  bool stop_ = false;
  std::thread main_;
  std::thread::id main_id_;
};

}  // namespace velmor::fakes
