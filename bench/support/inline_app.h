// An AppHandle for benchmarks that measure the core without a window: work for
// the main thread runs at once on the calling thread, there are no output
// channels, and events for the page are dropped unless a subclass looks at them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.h"

namespace velmor::bench {

class InlineApp : public app::AppHandle {
 public:
  bool post_main(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool on_main_thread() const override { return true; }
  std::shared_ptr<app::OutputChannel> channel(uint32_t) override { return nullptr; }

 protected:
  void emit_to_page(const std::string&, const std::string&) override {}
};

}  // namespace velmor::bench
