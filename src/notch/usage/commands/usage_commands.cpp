#include "notch/usage/commands/usage_commands.h"

#include "common/folders.h"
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

}  // namespace

void register_usage_commands(app::Dispatcher& d) {
  d.set_body("ai_usage", ai_usage);
  d.set_body("ai_install_claude_hook", ai_install_claude_hook);
}

}  // namespace velmor::usage
