// What terminals read of the preferences, taken as one snapshot per start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::app {
class StateRegistry;
class Invocation;
}  // namespace velmor::app

namespace velmor::terminal {

// One variable of the child: a value sets it, none removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct TerminalPrefs {
  std::optional<std::string> shell;      // terminal.shell
  std::vector<std::string> args;         // terminal.args
  std::vector<std::string> path_prefix;  // terminal.pathPrefix
  std::string claude_profile;            // agents.activeProfile.claude
  std::string codex_profile;             // agents.activeProfile.codex
};

using PrefsReader = std::function<TerminalPrefs()>;

// A reader over the managed preferences state (defaults while there is none).
PrefsReader prefs_reader_for(const app::StateRegistry& states);
// The snapshot a command's own "prefs" state gives.
TerminalPrefs terminal_prefs_for(const app::Invocation& inv);

// The variables of the active agent profiles (claude first, then codex) for
// the home folder: a default profile removes the agent's variables, a named
// one points them at its folder; an unusable profile changes nothing.
std::vector<EnvChange> agent_profile_settings(const TerminalPrefs& prefs, const std::filesystem::path& home);

}  // namespace velmor::terminal
