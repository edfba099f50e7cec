// Waiting helpers and a thread-safe line recorder for the bridge tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "support/eventually.h"

namespace velmor::bridge_test {

// Polls a condition until it holds or the limit runs out, and gathers lines under a mutex so that
// a test can wait for text another thread writes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return support::eventually(cond, limit);
}

class Lines {
 public:
  // The returned function keeps `this`, so the recorder must outlive whoever holds it.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      text_ += line + "\n";
    };
  }
  bool contains(const std::string& needle) const {
    std::lock_guard lk(mu_);
    return text_.find(needle) != std::string::npos;
  }
  // Locks afresh for each poll, so the sink can append between two checks.
  bool wait_for(const std::string& needle) const {
    return wait_until([&] { return contains(needle); });
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace velmor::bridge_test
