// The agent profiles found in the home folder, with their selection, login state
// and usage windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"

namespace velmor::usage {

struct AgentProfile {
  std::string id;
  std::string agent;  // "claude" or "codex"
  std::string label;
  std::optional<std::string> plan;
  bool isDefault = false;
  bool active = false;
  bool needsLogin = false;
  std::vector<ClaudeWindow> windows;
};

// Fails only when the home or the application data folder cannot be resolved.
// `codex_folders` is a copy of the terminals' Codex configuration folders.
Result<std::vector<AgentProfile>> list_agent_profiles(const prefs::PrefsState& prefs, UsageCache& cache,
                                                      const std::vector<std::filesystem::path>& codex_folders);

nlohmann::ordered_json agent_profile_json(const AgentProfile& p);
// The list with each profile's members in order (id, agent, label, plan, isDefault,
// active, needsLogin, windows).
nlohmann::ordered_json agent_profiles_answer(const std::vector<AgentProfile>& profiles);

}  // namespace velmor::usage
