/*
 * Hands each event first to the in-process listeners registered for its name and then to the page.
 * The public emitters differ in how they make the JSON text and whether they report a failure; all
 * of them go through deliver(). The lock guards the listener map and the id counter, and is not
 * held while callbacks run.
 */
#include "app/app_handle.h"

#include <vector>

namespace velmor::app {

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) noexcept {
  try {
    deliver(event, payload, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
  }
}

void AppHandle::emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) noexcept {
  try {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Parsed listeners take a plain json value, so the text is parsed back for them, while text
    // listeners and the page get the ordered text.
    deliver(event, nlohmann::json::parse(text), text);
  } catch (...) {
  }
}

std::string AppHandle::emit_checked(const std::string& event, const nlohmann::json& payload) noexcept {
  try {
    return deliver(event, payload, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the event could not be sent";
  }
}

std::string AppHandle::deliver(const std::string& event, const nlohmann::json& payload, const std::string& text) {
  try {
    // Callbacks run from copies, so one may call listen() or unlisten() without deadlock; one
    // removed meanwhile can still be called this once.
    std::vector<Subscription> targets;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, entry] : listeners_)
        if (entry.event == event) targets.push_back(entry);
    }
    for (auto& target : targets) {
      try {
        if (target.parsed) target.parsed(event, payload);
        if (target.text) target.text(event, text);
      } catch (...) {
      }
    }
    emit_to_page(event, text);
  } catch (const std::exception& e) {
    // A failed emission is dropped; only emit_checked tells its caller.
    return *e.what() ? e.what() : "the event could not be sent";
  } catch (...) {
    return "the event could not be sent";
  }
  return {};
}

uint64_t AppHandle::listen(const std::string& event, Listener fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_listener_++;
  listeners_.emplace(id, Subscription{event, std::move(fn), {}});
  return id;
}

uint64_t AppHandle::subscribe(const std::string& event, TextListener fn) {
  std::lock_guard lk(mu_);
  // Both kinds of listener draw ids from one counter, so unlisten() serves either.
  uint64_t id = next_listener_++;
  listeners_.emplace(id, Subscription{event, {}, std::move(fn)});
  return id;
}

void AppHandle::unlisten(uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

}  // namespace velmor::app
