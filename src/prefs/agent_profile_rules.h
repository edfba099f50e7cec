// Agent profiles: named configuration folders of Claude Code and Codex in the
// home folder (".claude", ".claude-work", ".codex", ...), their ids, the name rule
// and the test that a folder is in use by its agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::prefs {

enum class AgentKind { Claude, Codex };

// Exactly "claude" or "codex" (case-sensitive, no trimming).
std::optional<AgentKind> parse_agent_kind(std::string_view text);
const char* agent_text(AgentKind kind);

// 1 to 32 bytes of a-z, 0-9 and "-", neither first nor last a hyphen.
bool valid_profile_slug(std::string_view name);

struct ProfileId {
  bool is_default = false;
  std::string name;  // the named profile's name; empty for the default profile
};

// "claude" is the default profile, "claude-<valid name>" a named one; anything
// else (other agent, empty or invalid name) is no profile.
std::optional<ProfileId> parse_agent_profile_id(AgentKind kind, std::string_view id);

// The profile's folder under `base` (the home folder), or absent. When no entry
// has the exact name, an entry whose name differs only in ASCII letter case is
// the folder (the first in byte order when there are several).
std::optional<std::filesystem::path> agent_profile_dir(const std::filesystem::path& base, AgentKind kind,
                                                       std::string_view id);

// The folder (links followed) holds one of the agent's marker entries, or
// "sqlite/codex-dev.db" (for either agent).
bool agent_dir_in_use(const std::filesystem::path& dir, AgentKind kind);

// True when the entry exists and is a regular file (links followed).
bool is_file(const std::filesystem::path& p);

}  // namespace velmor::prefs
