// The live Claude Code sessions of one configuration folder, from the
// registry files in its "sessions" folder, completed from their transcripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/process_probe.h"
#include "notch/sessions/transcript_state.h"
#include "notch/state/notch_state.h"

namespace velmor::notch {

// (terminal tag, terminal's process id), in ascending terminal id.
using TerminalIndex = std::vector<std::pair<std::string, uint32_t>>;

// Registry files above this size are passed over.
inline constexpr size_t kRegistryFileCap = 65536;

// The process runs and, when both start times are known, they lie at most
// 300 s apart.
bool claude_process_matches(const agents::ProcessProbe& probe, uint32_t pid, std::optional<uint64_t> startedAtMs);

// The tag of the first terminal (in index order) whose process is the agent
// or one of its nearest 8 ancestors.
std::optional<std::string> claude_pty_tag(const agents::ProcessProbe& probe, uint32_t pid, const TerminalIndex& index);

// The target's sessions, sorted. `probe` was refreshed for this round.
std::vector<NotchSession> scan_claude_sessions(const agents::ProcessProbe& probe, const std::string& targetId,
                                               const std::filesystem::path& configDir, TranscriptMemo& memo,
                                               const TerminalIndex& index, uint64_t nowMs);

}  // namespace velmor::notch
