// The setup sequence: builds every manager in order, registers the managed
// states and command bodies, starts the background threads; and the exit
// sequence that stops them again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/state_registry.h"

namespace velmor::app {

// Steps run once, in order, when the program exits (never prevented).
class ExitSequence {
 public:
  void add(std::string name, std::function<void()> step) { steps_.push_back({std::move(name), std::move(step)}); }
  // Runs every step once, in order; later calls do nothing.
  void run();
  bool ran() const { return ran_; }

 private:
  struct Step {
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Step> steps_;
  bool ran_ = false;
};

struct SetupContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<StateRegistry> states;
  Dispatcher* dispatcher = nullptr;
  ExitSequence* exit = nullptr;
  std::vector<std::string> args;  // the command line
};

// The setup hook. Never fails as a whole: a step that cannot be done is skipped.
void setup_app(SetupContext& ctx);

// Registers every command body with the dispatcher (also used by tests that
// drive the real commands without a window).
void register_all_commands(Dispatcher& d);

}  // namespace velmor::app
