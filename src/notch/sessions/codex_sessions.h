// The running Codex session of one configuration folder: the newest rollout of
// the three newest day folders, when it was written within the last 8 s, or
// while a Codex process of a terminal that writes it still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "agents/agent_recognition.h"
#include "notch/sessions/claude_sessions.h"
#include "notch/state/notch_state.h"
#include "notch/usage/usage_targets.h"

namespace velmor::notch {

// A rollout written longer ago than this is a session no longer at work,
// unless its Codex process still runs.
inline constexpr uint64_t kCodexSessionAgeMs = 8000;

// A Codex process found below a terminal.
struct RunningCodex {
  std::filesystem::path configDir;           // CODEX_HOME, else ~/.codex; resolved when it exists
  std::optional<std::filesystem::path> cwd;  // resolved, when known
  uint64_t startedAtS = 0;                   // whole seconds since 1970, 0 when unknown
};

// The loop's memory of the processes it has looked at (by process id and start time).
struct CodexProcessMemo {
  std::mutex mu;
  agents::ProcessDetailsCache details;
};

// The Codex processes among the descendants of the terminals in `index`.
// Entries of `memo` for processes no longer seen are dropped.
std::vector<RunningCodex> running_codex_processes(const agents::ProcessProbe& probe, const TerminalIndex& index,
                                                  const std::filesystem::path& home, CodexProcessMemo& memo);

// At most three day folders (sessions/<year>/<month>/<day>), newest first:
// of the two newest years, of each the two newest months.
std::vector<std::filesystem::path> codex_day_folders(const std::filesystem::path& sessions);

// The target's session: its newest rollout while fresh; once older, while a
// process of `running` with the target's folder runs, the newest rollout that
// process has written since it started (in its working folder), with the
// state its last turn event gives (idle without one).
std::optional<NotchSession> codex_rollout_session(const usage::UsageTarget& target, uint64_t nowMs,
                                                  const std::vector<RunningCodex>& running = {});

}  // namespace velmor::notch
