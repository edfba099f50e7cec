// The agent session that runs in a terminal, as recognition fills it and as
// saved terminal records keep it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::agents {

struct AgentSession {
  std::string agent;  // "Claude Code" or "Codex"
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> config_dir;
  std::optional<std::string> profile_name;
  std::vector<std::string> args;
  bool operator==(const AgentSession&) const = default;
};

// {"agent","sessionId","cwd","configDir","profileName","args"}, absent values as null.
nlohmann::ordered_json serialize_agent_session(const AgentSession& s);
// The object form (keys in any order, unknown keys skipped; "agent",
// "sessionId" and "args" required) or the array of the six values in order.
Result<AgentSession> deserialize_agent_session(const nlohmann::json& v);

}  // namespace velmor::agents
