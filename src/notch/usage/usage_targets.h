// The agent profile folders found in the home folder, with the account that is
// logged in in each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prefs/agent_profile_rules.h"
#include "prefs/preferences.h"

namespace velmor::usage {

// The namespaced claim object of the Codex identity token that holds the plan.
inline constexpr const char* kOpenAiAuthClaim = "https://api.openai.com/auth";

struct UsageTarget {
  std::string id;  // profile_slug of the folder
  prefs::AgentKind provider = prefs::AgentKind::Claude;
  std::optional<std::string> slug;  // a named folder's name as on disk; absent for the default folder
  std::string configDir;            // display_path of the folder
  std::optional<std::string> account;
  std::optional<std::string> accountKey;
  std::optional<std::string> plan;  // Codex only
  std::string label;
  bool duplicate = false;
  std::filesystem::path folder;  // the folder itself
};

// The target's folder (its configDir when no folder was recorded).
inline std::filesystem::path target_folder(const UsageTarget& t) {
  return t.folder.empty() ? std::filesystem::path(t.configDir) : t.folder;
}

// Claude targets, then Codex; per agent the default folder first, then the named
// ones in byte order of their names. Never fails: what cannot be read is left out.
std::vector<UsageTarget> usage_targets(const std::filesystem::path& home);
std::vector<UsageTarget> detect_provider_account(const std::filesystem::path& home, prefs::AgentKind provider);

// ".credentials.json" in the folder is a regular file.
bool has_claude_credentials(const std::filesystem::path& dir);

// The targets the notch shows: disabled ones and (unless aliased) hidden
// duplicates dropped, aliases as labels, the preferences' order first.
std::vector<UsageTarget> apply_notch_prefs_to_targets(const std::vector<UsageTarget>& targets,
                                                      const prefs::NotchPreferences& prefs);

// The "allProfiles" array: every member written, absent values as null.
nlohmann::ordered_json serialize_usage_targets(const std::vector<UsageTarget>& targets);

// The claims of a JSON Web Token (its second piece, base64url), or nothing.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token);

}  // namespace velmor::usage
