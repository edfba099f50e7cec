// The two background loops of the terminals: the tick that returns lapsed
// phone views to the desktop (every 250 ms while a phone holds a view, every
// 10 s otherwise, and at once when a phone claims one), and the autosave
// (every 5 s, thread "terminais-estado") that keeps the records of tagged
// terminals current with the agent session found in each. Both hold only weak
// references to the table and end with it, or when stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

struct LoopPeriods {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds autosave{5000};
};

// What one autosave pass needs; none of it keeps the table alive.
struct AutosaveContext {
  TerminalManager::WeakTable table;
  std::shared_ptr<SavedStore> store;
  std::filesystem::path home;
  std::shared_ptr<MetricsState> metrics;
  // Set when the program exits: the terminals are being killed, and a record
  // written now would lose its agent (and the resume command with it).
  std::shared_ptr<std::atomic<bool>> shutting_down;
};

struct AutosaveReport {
  size_t terminals = 0;  // tagged terminals looked at
  bool table_gone = false;
};

// One autosave pass (the loop's body).
AutosaveReport autosave_pass(const AutosaveContext& ctx);

class TerminalLoops {
 public:
  // Starts the tick, and the autosave when the manager has a store. A thread
  // the system refuses is simply not there.
  TerminalLoops(const TerminalManager& m, LoopPeriods periods = {});
  ~TerminalLoops();
  TerminalLoops(const TerminalLoops&) = delete;
  TerminalLoops& operator=(const TerminalLoops&) = delete;

  // Stops both loops and joins them.
  void stop();
  // A phone has claimed a view: the tick, asleep while no phone held one, looks again.
  void remote_view_claimed();
  bool autosave_running() const { return autosave_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool remote_claimed_ = false;
  std::jthread tick_;
  std::jthread autosave_;
};

}  // namespace velmor::terminal
