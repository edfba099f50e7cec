// The setup sequence: builds every manager in order, registers the managed
// states and command bodies, starts the background threads; and the exit
// sequence that stops them again.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/state_registry.h"

namespace velmor::app {

// Steps run once when the program exits (never prevented). The exit has a
// fixed order whatever order the managers come up in: a step added under one of
// the names of kExitOrder runs in that name's place; steps under other names run
// after them, in the order they were added.
class ExitSequence {
 public:
  static constexpr std::array<std::string_view, 6> kExitOrder = {
      "exit log",    // "saida pedida: encerrando browsers e terminais"
      "notch",       // the notch state's running flag cleared
      "browsers",    // every development browser stopped, not purged
      "terminals",   // exit flag, kill, 400 ms, entries removed, jobs terminated
      "tunnel",      // sidecar "shutdown", bounded wait, kill, "stopped"
      "keep-awake",  // stop-and-acknowledge, up to 2 s
  };

  void add(std::string name, std::function<void()> step) { steps_.push_back({std::move(name), std::move(step)}); }
  // Runs every step once, in the exit order; later calls do nothing.
  void run();
  bool ran() const { return ran_.load(); }

 private:
  struct Step {
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Step> steps_;
  std::atomic<bool> ran_{false};
};

struct SetupContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<StateRegistry> states;
  Dispatcher* dispatcher = nullptr;
  ExitSequence* exit = nullptr;
  std::vector<std::string> args;  // the command line
  // The resource folder when not the running executable's folder.
  std::optional<std::filesystem::path> resource_folder;
};

// The setup hook. Never fails as a whole: a step that cannot be done is skipped.
void setup_app(SetupContext& ctx);

// Registers every command body with the dispatcher (also used by tests that
// drive the real commands without a window).
void register_all_commands(Dispatcher& d);

}  // namespace velmor::app
