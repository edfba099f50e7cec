/*
 * Copies the terminal settings and the two active agent profile ids out of the preferences into a
 * TerminalPrefs, and turns those ids into environment changes for a child. The reader and the
 * command form both end in snapshot_of(), so a null state gives the same defaults either way.
 * agent_profile_settings() then works from such a copy and the home folder.
 */
#include "workspace/terminal/terminal_prefs.h"

#include "app/invocation.h"
#include "app/state_registry.h"
#include "prefs/agent_profile_rules.h"
#include "prefs/prefs_state.h"

namespace velmor::terminal {

namespace {

TerminalPrefs from_document(const prefs::Preferences& p) {
  TerminalPrefs t;
  t.shell = p.terminal.shell;
  t.args = p.terminal.args;
  t.path_prefix = p.terminal.pathPrefix;
  t.claude_profile = p.agents.activeProfile.claude;
  t.codex_profile = p.agents.activeProfile.codex;
  return t;
}

TerminalPrefs snapshot_of(const std::shared_ptr<prefs::PrefsState>& st) {
  return st ? from_document(prefs::prefs_snapshot(*st)) : TerminalPrefs{};
}

}  // namespace

PrefsReader prefs_reader_for(const app::StateRegistry& states) {
  // The state is looked up once, here; the reader keeps that pointer and takes a new snapshot
  // through it on each call.
  auto st = states.get<prefs::PrefsState>();
  return [st] { return snapshot_of(st); };
}

TerminalPrefs terminal_prefs_for(const app::Invocation& inv) { return snapshot_of(inv.state<prefs::PrefsState>()); }

std::vector<EnvChange> agent_profile_settings(const TerminalPrefs& t, const std::filesystem::path& home) {
  struct Agent {
    prefs::AgentKind kind;
    const std::string& id;
    const char* folder_var;
    const char* profile_var;
  };
  const Agent agents[] = {
      {prefs::AgentKind::Claude, t.claude_profile, "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE"},
      {prefs::AgentKind::Codex, t.codex_profile, "CODEX_HOME", "CODEX_PROFILE"},
  };
  std::vector<EnvChange> out;
  for (const auto& a : agents) {
    // No profile chosen: this agent adds no change, neither a value nor a removal.
    if (a.id.empty()) continue;
    auto parsed = prefs::parse_agent_profile_id(a.kind, a.id);
    if (!parsed) continue;
    auto dir = prefs::agent_profile_dir(home, a.kind, a.id);
    // Tested before the default case, so even a default profile removes nothing while its folder
    // is not in use.
    if (!dir || !prefs::agent_dir_in_use(*dir, a.kind)) continue;
    if (parsed->is_default) {
      // The agent's own default folder, whatever the program inherited.
      out.emplace_back(a.folder_var, std::nullopt);
      out.emplace_back(a.profile_var, std::nullopt);
    } else {
      out.emplace_back(a.folder_var, dir->string());
      out.emplace_back(a.profile_var, parsed->name);
    }
  }
  return out;
}

}  // namespace velmor::terminal
