// The notch session loop: once a second it rebuilds the running Claude Code and
// Codex sessions of every notch target and tells the page when they changed.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "agents/process_probe.h"
#include "notch/state/notch_state.h"

namespace velmor::notch {

inline constexpr const char* kSessionsEvent = "notch://sessions";

// One round. `probe` stands in for the process-wide table (tests, benchmarks);
// without one the shared table is used, created on first use.
void notch_sessions_round(NotchState& notch, agents::ProcessProbe* probe = nullptr);

// Rounds one second apart while `running` is set and no stop is requested.
void notch_sessions_loop(NotchState notch, std::shared_ptr<std::atomic<bool>> running, std::stop_token stop);

// The notch's background threads, started once by setup.
class NotchThreads {
 public:
  static constexpr const char* kStateType = "NotchThreads";

  NotchThreads() = default;
  NotchThreads(const NotchThreads&) = delete;
  NotchThreads& operator=(const NotchThreads&) = delete;
  ~NotchThreads() { stop(); }

  // Asks the threads to end and waits for them (within one period).
  void stop();

  std::jthread sessions;
  std::jthread usage_poll;
};

// Sets the running flag and, only when it was clear before, starts the notch
// session thread, then the usage poll thread. Returns the threads (none started when the flag was set).
// Setup keeps them as managed state, so they live as long as the program.
std::shared_ptr<NotchThreads> start_notch_threads(const std::shared_ptr<NotchState>& notch);

}  // namespace velmor::notch
