// The core's view of the desktop host: events to the page (and to in-process
// listeners), main-thread posting, output channels and window operations.
// The GTK host implements it; tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/output_channel.h"

namespace velmor::app {

class AppHandle {
 public:
  using Listener = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  virtual ~AppHandle() = default;

  // Sends the event to every page and every in-process listener. Never throws and
  // never waits on the page; a failed emission is dropped.
  void emit(const std::string& event, const nlohmann::json& payload) noexcept;
  // The same, keeping the payload's member order on the page.
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) noexcept;
  // The same as emit, for callers that report a failure: empty when the page
  // was handed the event, else the text of what failed.
  std::string emit_checked(const std::string& event, const nlohmann::json& payload) noexcept;

  // In-process listeners (the mobile bridge listens to terminal events this way).
  uint64_t listen(const std::string& event, Listener fn);
  void unlisten(uint64_t id);

  // In-process subscribers that take the payload's JSON text exactly as the
  // page receives it (members in their emitted order). They run on the
  // emitting thread and must not wait. unsubscribe() is unlisten().
  using TextListener = std::function<void(const std::string& event, const std::string& payload_json)>;
  uint64_t subscribe(const std::string& event, TextListener fn);
  void unsubscribe(uint64_t id) { unlisten(id); }

  // Runs `fn` on the main (event-loop) thread. False when it could not be posted.
  virtual bool post_main(std::function<void()> fn) = 0;

  // True on the main (event-loop) thread.
  virtual bool on_main_thread() const = 0;

  // The page-side output channel with this id (from a "__CHANNEL__:<id>" reference).
  virtual std::shared_ptr<OutputChannel> channel(uint32_t id) = 0;

  // Starts a drag of these files out of the window "main". Call it on the main
  // thread (post_main); the caller bounds its wait.
  // Empty string on success, otherwise the error text.
  virtual std::string start_drag_out(const std::vector<std::string>& paths) {
    (void)paths;
    return "drag and drop is not available without a window";
  }

 protected:
  // Throws (a std::exception with its text) when the event cannot be handed on.
  virtual void emit_to_page(const std::string& event, const std::string& payload_json) = 0;

 private:
  // Empty, or the text of the failure to hand the event to the page.
  std::string deliver(const std::string& event, const nlohmann::json& payload, const std::string& text);
  std::mutex mu_;
  uint64_t next_listener_ = 1;
  struct Subscription {
    std::string event;
    Listener parsed;
    TextListener text;
  };
  std::map<uint64_t, Subscription> listeners_;
};

// Emits one named event with a JSON payload. Copies share the application handle.
// An emission that fails is ignored; callable from any thread.
class EventSink {
 public:
  EventSink() = default;
  EventSink(std::shared_ptr<AppHandle> app, std::string name) : app_(std::move(app)), name_(std::move(name)) {}
  void operator()(const nlohmann::json& payload) const noexcept {
    if (app_) app_->emit(name_, payload);
  }
  // Emits a record whose members keep their written order.
  void ordered(const nlohmann::ordered_json& payload) const noexcept {
    if (app_) app_->emit_ordered(name_, payload);
  }
  const std::string& name() const { return name_; }
  explicit operator bool() const { return app_ != nullptr; }

 private:
  std::shared_ptr<AppHandle> app_;
  std::string name_;
};

}  // namespace velmor::app
