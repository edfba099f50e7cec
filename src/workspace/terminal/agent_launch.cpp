/*
 * Starts an agent with a chosen profile by typing its command line into an open terminal. The
 * agent, the profile and its folder are checked first, then the shell is checked for a running
 * foreground program, and last the line is quoted for that shell and written as input.
 */
#include "workspace/terminal/agent_launch.h"

#include "app/i18n.h"
#include "common/paths.h"
#include "prefs/agent_profile_rules.h"
#include "workspace/terminal/agent_command_line.h"
#include "workspace/terminal/terminal_input.h"

namespace velmor::terminal {

Status launch_agent_in_terminal(const TerminalManager& m, uint32_t id, const std::string& agent,
                                const std::string& profile) {
  auto kind = prefs::parse_agent_kind(agent);
  if (!kind) return text_error(app::tr("native.error.agentUnknown"));
  auto parsed = prefs::parse_agent_profile_id(*kind, profile);
  if (!parsed) return text_error(app::tr("native.error.profileUnknown"));
  auto dir = prefs::agent_profile_dir(m.home, *kind, profile);
  if (!dir || !prefs::agent_dir_in_use(*dir, *kind)) return text_error(app::tr("native.error.profileUnknown"));

  // The busy test must see what runs now, not what the last metrics call saw.
  if (m.probe) m.probe->refresh();
  ShellFlavor flavor;
  std::string shell;
  std::optional<uint32_t> pid;
  // The fields are copied out because they are needed after the callback has returned.
  auto found = m.with_terminal(id, [&](TerminalEntry& e) {
    pid = e.info.pid;
    flavor = e.info.shell_flavor;
    shell = e.info.shell;
  });
  if (!found) return found;
  if (pid && m.probe) {
    auto fg = m.probe->foreground(*pid);
    // A foreground process other than the shell would receive the typed text itself. Without a
    // pid, a probe or an answer from it, the test is skipped.
    if (fg && *fg != *pid) return text_error(app::tr("native.error.shellBusy"));
  }
  std::optional<std::string> folder, name;
  // A default profile sets no variables, so the line is just claude or codex.
  if (!parsed->is_default) {
    folder = display_path(*dir);
    name = parsed->name;
  }
  auto line = agent_profile_environment(*kind == prefs::AgentKind::Claude ? "Claude Code" : "Codex", folder, name,
                                        quote_style_of(shell, flavor));
  if (!line) return text_error(app::tr("native.error.profileUnknown"));
  // The carriage return acts as the Enter key and makes the shell run the line.
  return write_terminal_input(m, id, *line + "\r");
}

}  // namespace velmor::terminal
