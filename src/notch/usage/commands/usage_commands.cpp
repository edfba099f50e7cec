/*
 * Binds the page's command names to handlers that fetch shared state from the invocation, call the
 * usage code and wrap its result or error as an Answer. The handlers hold no state of their own;
 * register_usage_commands has to run before the dispatcher can reach them.
 */
#include "notch/usage/commands/usage_commands.h"

#include "common/folders.h"
#include "notch/usage/commands/agent_profile_list.h"
#include "notch/usage/claude_hook_installer.h"
#include "notch/usage/usage_cache.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::usage {

namespace {

using app::Answer;
using app::Invocation;

Answer ai_usage(Invocation& inv) {
  auto cache = inv.state<UsageCache>();
  auto terminals = inv.state<terminal::TerminalManager>();
  const auto folders = terminals ? terminals->codex_folders_snapshot() : std::vector<std::filesystem::path>{};
  // Unresolved home or data folders give an empty list here, whereas agent_profiles answers with
  // an error for them.
  return Answer::ordered(usage_reports_json(ai_usage_reports(*cache, folders)));
}

Answer ai_install_claude_hook(Invocation&) {
  auto home = home_folder();
  if (!home) return Answer::fail_text("unknown path");
  auto data = app_data_folder();
  if (!data) return Answer::fail_text("unknown path");
  auto result = install_claude_hook(*home, *data);
  if (!result) return Answer::fail(result.error());
  return Answer::ordered(hook_install_result_json(*result));
}

Answer agent_profiles(Invocation& inv) {
  auto state = inv.state<prefs::PrefsState>();
  auto cache = inv.state<UsageCache>();
  const prefs::PrefsHooks hooks = state->hooks();
  std::vector<std::filesystem::path> codex_folders;
  // The hook may be unset, so it is tested before the call; the list then stays empty and only
  // Codex folders under the home folder are considered.
  if (hooks.codex_folders) codex_folders = hooks.codex_folders();
  auto list = list_agent_profiles(*state, *cache, codex_folders);
  if (!list) return Answer::fail_text(error_text(list.error()));
  return Answer::ordered(agent_profiles_answer(*list));
}

}  // namespace

void register_usage_commands(app::Dispatcher& d) {
  d.set_body("ai_usage", ai_usage);
  d.set_body("ai_install_claude_hook", ai_install_claude_hook);
  d.set_body("agent_profiles", agent_profiles);
}

}  // namespace velmor::usage
