// The notch's managed state ("notch"): the session store that the notch session
// loop fills, the usage store of the collector, the two folders fixed at start,
// and the running flag of the notch threads. Copies share all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/state_registry.h"
#include "notch/usage/usage_collector.h"
#include "notch/usage/usage_targets.h"
#include "prefs/preferences.h"

namespace velmor::platform {
class Notifier;
}

namespace velmor::notch {

// Written in JSON as "busy", "waiting", "success", "idle".
enum class SessionState { Busy, Waiting, Success, Idle };

struct NotchSession {
  std::string id;
  std::string profileId;
  std::string name;
  std::string detail;
  SessionState state = SessionState::Idle;
  std::optional<std::string> waitingFor;
  uint64_t sinceMs = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> cwd;
  std::optional<std::string> ptyTag;
  bool operator==(const NotchSession&) const = default;
};

// "busy", "waiting", "success" or "idle".
const char* session_state_text(SessionState state);

// A session as the page receives it: members in ascending name order, absent
// optional members left out.
nlohmann::json notch_session_json(const NotchSession& session);

// The notch session loop's memory of one Claude target (defined with the loop).
struct TranscriptMemo;
// The loop's memory of the terminals' processes it looked at for Codex (defined with the Codex scan).
struct CodexProcessMemo;

// What the usage alerts remember of one snapshot id.
struct AlertMemory {
  std::optional<uint64_t> resetsAtMs;
  std::optional<double> lastFraction;
  double peak = 0.0;
  bool seen = false;
  uint8_t level = 0;  // 0, 80 or 100
};

// Behind NotchState's session lock; held only to copy, swap or look up.
struct NotchSessionStore {
  std::vector<usage::UsageTarget> targetsCache;
  std::optional<std::chrono::steady_clock::time_point> targetsCachedAt;
  std::vector<std::pair<std::string, uint32_t>> terminalIndex;  // (terminal tag, process id)
  std::map<std::string, std::vector<NotchSession>> published;   // target id -> non-empty list
  std::map<std::string, std::shared_ptr<TranscriptMemo>> memos;
  std::shared_ptr<CodexProcessMemo> codexProcesses;
  std::map<std::string, AlertMemory> alertMemory;
  bool anyBusy = false;
};

struct SessionStore {
  std::mutex mu;
  NotchSessionStore data;
};

class NotchState {
 public:
  static constexpr const char* kStateType = "NotchState";

  NotchState(std::shared_ptr<app::AppHandle> app, std::weak_ptr<app::StateRegistry> states,
             std::filesystem::path home_dir, std::filesystem::path data_dir, usage::UsageState usage);

  std::shared_ptr<app::AppHandle> app;
  std::weak_ptr<app::StateRegistry> states;  // the preferences and the terminal manager
  std::filesystem::path homeDir;
  std::filesystem::path dataDir;
  std::shared_ptr<usage::UsageStore> usageStore;
  std::shared_ptr<SessionStore> sessionStore;
  // False when built; true from start-up until the exit request clears it.
  std::shared_ptr<std::atomic<bool>> running;
  // Set by the exit request: the collector's outside programs end at once.
  std::shared_ptr<std::atomic<bool>> stopWork;
  // Base addresses of the usage endpoints.
  usage::UsageEndpoints endpoints;
  // Where the usage alerts are shown; none shows nothing (set by setup).
  std::shared_ptr<platform::Notifier> notifier;
};

// The target list of the home folder, reused while at most 59 whole seconds old.
std::vector<usage::UsageTarget> usage_targets_cached(const NotchState& notch);

// The notch's copy of the notch preferences (defaults without a preferences state).
prefs::NotchPreferences notch_prefs_snapshot(const NotchState& notch);

// The targets the notch shows, polls and scans: the cached list filtered,
// relabelled and ordered by the notch preferences.
std::vector<usage::UsageTarget> notch_targets(const NotchState& notch);

// The collector's options for this notch: its endpoints, and its stop flag so
// that the exit request ends the workers' outside programs at once.
usage::CollectorOptions usage_collector_options(const NotchState& notch);

// Setup's step: reads the usage archive, builds the notch state (running flag
// clear) and registers it. Returns the state.
std::shared_ptr<NotchState> setup_notch_state(std::shared_ptr<app::AppHandle> app,
                                              const std::shared_ptr<app::StateRegistry>& states);

// The exit request's step: clears the running flag and stops usage work.
void stop_notch(NotchState& notch);

}  // namespace velmor::notch
