// An AppHandle for tests: records events, runs "main-thread" work on a thread of
// its own, and hands out recording output channels.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"

namespace velmor::fakes {

class RecordingChannel : public app::OutputChannel {
 public:
  explicit RecordingChannel(uint32_t id) : id_(id) {}
  uint32_t id() const override { return id_; }
  bool send_bytes(std::string_view bytes) override;
  bool send_json(const nlohmann::json& value) override;
  bool closed() const override { return closed_; }
  void close() {
    closed_ = true;
    notify_closed();
  }

  // Everything sent as bytes, concatenated.
  std::string bytes() const;
  std::vector<nlohmann::json> json_messages() const;
  // Waits until `pred(bytes())` holds or the time runs out.
  bool wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms = 5000) const;

 private:
  uint32_t id_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string bytes_;
  std::vector<nlohmann::json> json_;
};

class FakeApp : public app::AppHandle {
 public:
  FakeApp();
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
  bool wait_event(const std::string& name, int timeout_ms = 5000) const;

 protected:
  void emit_to_page(const std::string& event, const std::string& payload_json) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<uint32_t, std::shared_ptr<RecordingChannel>> channels_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread main_;
  std::thread::id main_id_;
};

}  // namespace velmor::fakes
