// The agent session that runs in a terminal: which agent process of the
// terminal's tree has a session file of its own, and what that session is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_recognition.h"
#include "agents/agent_session.h"

namespace velmor::agents {

struct AgentConfig {
  std::string config_dir;  // resolved when it exists, display form
  std::string slug;        // the profile id of that folder
  std::optional<std::string> profile_name;
  bool from_env = false;
};

// Claude Code and Codex only: the folder from CLAUDE_CONFIG_DIR / CODEX_HOME
// (trimmed, not empty), else ~/.claude / ~/.codex; the profile name from
// CLAUDE_PROFILE / CODEX_PROFILE (trimmed, not empty).
std::optional<AgentConfig> agent_config_dir(const ProcessDetails& details, std::string_view agent,
                                            const std::filesystem::path& home);

struct AgentSessionMatch {
  std::string agent;  // "Claude Code" or "Codex"
  std::filesystem::path session_file;
  AgentSession session;
};

// `pids` is the terminal's root process followed by its descendants. Reads
// the process-wide table; the caller holds `cache`'s lock.
std::optional<AgentSessionMatch> agent_session_of_terminal(uint32_t root, const std::vector<uint32_t>& pids,
                                                           ProcessDetailsCache& cache,
                                                           const std::filesystem::path& home);

// The same over a given probe (tests, and callers with a table of their own).
std::optional<AgentSessionMatch> agent_session_of_terminal(const ProcessProbe& probe, uint32_t root,
                                                           const std::vector<uint32_t>& pids,
                                                           ProcessDetailsCache& cache,
                                                           const std::filesystem::path& home);

}  // namespace velmor::agents
