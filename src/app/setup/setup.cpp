#include "app/setup/setup.h"

#include "app/crash_report.h"
#include "app/locale.h"
#include "app/log.h"

#include <memory>

#include "prefs/commands/prefs_commands.h"
#include "prefs/prefs_state.h"
#include "workspace/files/commands.h"
#include "workspace/files/find_cache.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/desktop/workspace_commands.h"
#include "workspace/watch/file_watcher.h"

namespace velmor::app {

void ExitSequence::run() {
  if (ran_) return;
  ran_ = true;
  for (auto& s : steps_) {
    try {
      s.fn();
    } catch (...) {
      // The exit is never prevented.
    }
  }
}

void register_all_commands(Dispatcher& d) {
  (void)d;
  register_locale_command(d);
  prefs::register_commands(d);
  terminal::register_commands(d);
  files::register_commands(d);
  workspace::register_watch_git_preview_commands(d);
  // register: application commands
}

void setup_app(SetupContext& ctx) {
  register_all_commands(*ctx.dispatcher);
  open_app_log();
  install_panic_hook();
  // step: start line
  load_startup_locale();
  prefs::setup_preferences(*ctx.states);
  // step: keep-awake worker
  terminal::setup_terminals(ctx);
  {
    auto watcher = workspace::start_file_watcher(ctx.app);
    ctx.states->manage(watcher);
    if (ctx.exit) ctx.exit->add("file watcher", [watcher] { watcher->stop(); });
  }
  ctx.states->manage(std::make_shared<files::FindCache>());
  workspace::manage_workspace_states(*ctx.states);
  // step: workspace and usage states
  // step: usage archive
  // step: notch state and its threads
  // step: development browser manager
  // step: remote access
  // step: window backdrop, title, front-end watchdog, window events
}

}  // namespace velmor::app
