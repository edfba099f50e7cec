// An ordered output channel to the page, made by the page and referenced in
// command arguments as "__CHANNEL__:<id>".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::app {

class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual uint32_t id() const = 0;
  // Queue raw bytes (an ArrayBuffer on the page). False once the page is gone.
  virtual bool send_bytes(std::string_view bytes) = 0;
  // Queue a JSON message (a parsed value on the page). False once the page is gone.
  virtual bool send_json(const nlohmann::json& value) = 0;
  // A JSON message whose members keep their written order.
  virtual bool send_ordered(const nlohmann::ordered_json& value) {
    return send_json(
        nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  }
  virtual bool closed() const = 0;

  // Runs `fn` once when the page side goes away (at once when it already has),
  // so a waiter for this view wakes then rather than at its next check.
  void on_closed(std::function<void()> fn) {
    {
      std::lock_guard lk(close_mu_);
      if (!close_notified_) {
        close_fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 protected:
  // Channels call this once they are closed.
  void notify_closed() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(close_mu_);
      close_notified_ = true;
      fns.swap(close_fns_);
    }
    for (auto& fn : fns) fn();
  }

 private:
  std::mutex close_mu_;
  bool close_notified_ = false;
  std::vector<std::function<void()>> close_fns_;
};

}  // namespace velmor::app
