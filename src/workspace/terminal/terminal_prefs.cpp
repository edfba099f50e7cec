#include "workspace/terminal/terminal_prefs.h"

#include "app/invocation.h"
#include "app/state_registry.h"

namespace velmor::terminal {

// The preferences state is not part of this build yet; until it is, terminals
// run with the default preferences (automatic shell, no PATH prefix, no
// agent profile).
PrefsReader prefs_reader_for(const app::StateRegistry& states) {
  (void)states;
  return [] { return TerminalPrefs{}; };
}

TerminalPrefs terminal_prefs_for(const app::Invocation& inv) {
  (void)inv;
  return TerminalPrefs{};
}

std::vector<EnvChange> agent_profile_settings(const TerminalPrefs& prefs, const std::filesystem::path& home) {
  (void)prefs;
  (void)home;
  return {};
}

}  // namespace velmor::terminal
