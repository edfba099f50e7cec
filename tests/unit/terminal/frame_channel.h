// An output channel that keeps every message in order and can be made to
// fail, close or hold its sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/output_channel.h"

namespace velmor::testing {

// One mutex guards the record and the flags, and one condition variable serves both sides: it
// tells a test that a message came or a send is held, and lets a held send go on. Both send calls
// end in record().
class FrameChannel : public app::OutputChannel {
 public:
  struct Message {
    bool json;
    std::string bytes;
    nlohmann::json value;
  };

  uint32_t id() const override { return 1; }
  bool send_bytes(std::string_view b) override { return record({false, std::string(b), nullptr}); }
  bool send_json(const nlohmann::json& v) override { return record({true, {}, v}); }
  bool closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // A send already held stays held until hold(false), and is then refused.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Sends wait while held (to look at what happens during a slow send).
  void hold(bool h) {
    {
      std::lock_guard lk(mu_);
      held_ = h;
    }
    cv_.notify_all();
  }
  bool wait_holding(int timeout_ms = 5000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return waiting_; });
  }

  std::vector<Message> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::string bytes() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& m : messages_)
      if (!m.json) out += m.bytes;
    return out;
  }
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (auto& m : messages_)
      if (m.json) out.push_back(m.value);
    return out;
  }
  bool wait_for(const std::function<bool(const FrameChannel&)>& pred, int timeout_ms = 5000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      // Runs without the lock, since predicates call accessors that take it. A message landing
      // between this check and the wait is picked up at the next 20 ms turn.
      if (pred(*this)) return true;
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    // One last look, for what came during the final wait.
    return pred(*this);
  }
  bool wait_bytes(size_t n, int timeout_ms = 5000) const {
    return wait_for([n](const FrameChannel& c) { return c.bytes().size() >= n; }, timeout_ms);
  }

 private:
  bool record(Message m) {
    std::unique_lock lk(mu_);
    if (held_) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      waiting_ = false;
    }
    // Checked after the hold, so a channel closed meanwhile stores nothing.
    if (closed_) return false;
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;
  bool closed_ = false;
  bool held_ = false;
  bool waiting_ = false;
};

}  // namespace velmor::testing
