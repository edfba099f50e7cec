// The running Codex session of one configuration folder: the newest rollout of
// the three newest day folders, when it was written within the last 8 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "notch/state/notch_state.h"
#include "notch/usage/usage_targets.h"

namespace velmor::notch {

// A rollout written longer ago than this is a session no longer at work.
inline constexpr uint64_t kCodexSessionAgeMs = 8000;

// At most three day folders (sessions/<year>/<month>/<day>), newest first:
// of the two newest years, of each the two newest months.
std::vector<std::filesystem::path> codex_day_folders(const std::filesystem::path& sessions);

std::optional<NotchSession> codex_rollout_session(const usage::UsageTarget& target, uint64_t nowMs);

}  // namespace velmor::notch
