/*
 * Brings the program up and, through ExitSequence, takes it down again. setup_app registers the
 * command bodies, opens the log, loads the preferences, then starts the managers, which find one
 * another through ctx.states. Stop steps are added as managers come up, but they run in the order
 * set by their names. The app, states and dispatcher pointers must be set; ctx.exit may be null,
 * and then no stop steps are added.
 */
#include "setup/setup.h"

#include "app/crash_report.h"
#include "app/locale.h"
#include "app/log.h"
#include "setup/app_commands.h"
#include "setup/app_setup.h"

#include <algorithm>
#include <memory>

#include "bridge/bridge_setup.h"
#include "notch/commands/notch_commands.h"
#include "notch/sessions/session_loop.h"
#include "notch/state/notch_state.h"
#include "notch/usage/commands/usage_commands.h"
#include "platform/keep_awake.h"
#include "platform/notifications.h"
#include "prefs/commands/prefs_commands.h"
#include "prefs/prefs_state.h"
#include "workspace/browser/browser_commands.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/files/commands.h"
#include "workspace/files/find_cache.h"
#include "workspace/desktop/workspace_commands.h"
#include "workspace/watch/file_watcher.h"
#include "workspace/terminal/terminal_commands.h"
#include "tunnel/bridge_wiring.h"
#include "tunnel/tunnel_commands.h"
#include "updater/install.h"

namespace velmor::app {

// The exchange lets only the first caller through. A second caller returns at once, possibly while
// the steps are still running.
void ExitSequence::run() {
  if (ran_.exchange(true)) return;
  // A step's rank is its index in kExitOrder: "browsers" gives 2, while an unlisted name such as
  // "file watcher" gives 6, the array's size, and so sorts after the listed ones. The sort must be
  // stable, or steps of equal rank could lose the order in which they were added.
  auto rank = [](const Step& s) {
    auto it = std::find(kExitOrder.begin(), kExitOrder.end(), s.name);
    return static_cast<size_t>(it - kExitOrder.begin());
  };
  std::stable_sort(steps_.begin(), steps_.end(), [&](const Step& a, const Step& b) { return rank(a) < rank(b); });
  for (auto& s : steps_) {
    try {
      s.fn();
    } catch (...) {
      // The exit is never prevented.
    }
  }
}

void register_all_commands(Dispatcher& d) {
  register_locale_command(d);
  prefs::register_commands(d);
  terminal::register_commands(d);
  browser::register_commands(d);
  files::register_commands(d);
  workspace::register_watch_git_preview_commands(d);
  usage::register_usage_commands(d);
  notch::register_commands(d);
  tunnel::register_commands(d);
  register_app_commands(d);
}

void setup_app(SetupContext& ctx) {
  register_all_commands(*ctx.dispatcher);
  // The log is opened before the steps that write to it: the start line, the removal of leftovers,
  // and the preferences load, which logs a file it cannot parse.
  open_app_log();
  install_panic_hook();
  log_start_line(ctx);
  remove_leftover_saves();
  load_startup_locale();
  auto prefs_state = prefs::setup_preferences(*ctx.states);
  {
    const bool keep_awake_on = prefs_state && prefs_state->snapshot().network.keepAwakeWhilePaired;
    auto keep_awake = bridge::setup_keep_awake(*ctx.states, keep_awake_on, platform::make_logind_keep_awake());
    // Added before the other managers' steps, yet it runs after "tunnel" (rank 5 against 4). The
    // tunnel is wired with a sender to this worker, so the worker should outlast it.
    if (ctx.exit) ctx.exit->add("keep-awake", [keep_awake] { keep_awake->stop_and_wait(); });
  }
  // The terminals are set up in the initialiser, so that happens with or without an exit sequence;
  // only adding the stop step depends on ctx.exit.
  if (auto stop_terminals = terminal::setup_terminals(ctx.app, *ctx.states); ctx.exit)
    ctx.exit->add("terminals", std::move(stop_terminals));
  {
    auto watcher = workspace::start_file_watcher(ctx.app);
    ctx.states->manage(watcher);
    if (ctx.exit) ctx.exit->add("file watcher", [watcher] { watcher->stop(); });
  }
  ctx.states->manage(std::make_shared<files::FindCache>());
  register_usage_states(*ctx.states);
  workspace::manage_workspace_states(*ctx.states);
  // step: usage archive
  // step: notch state and its threads
  {
    auto notch = notch::setup_notch_state(ctx.app, ctx.states);
    // The notifier is assigned before the threads start, so they cannot see it unset or race with
    // the assignment.
    notch->notifier = platform::desktop_notifier();
    auto threads = notch::start_notch_threads(notch);
    ctx.states->manage(threads);
    if (ctx.exit)
      ctx.exit->add("notch", [notch, threads] {
        // The notch state is told to stop before its threads are stopped.
        notch::stop_notch(*notch);
        threads->stop();
      });
  }
  {
    auto browsers = browser::setup_browsers(ctx.app, *ctx.states);
    if (ctx.exit) ctx.exit->add("browsers", [browsers] { browser::stop_all_browsers(*browsers); });
  }
  // step: remote access (the bridge; the tunnel supervisor takes what it hands on)
  const Result<std::filesystem::path> resources =
      ctx.resource_folder ? Result<std::filesystem::path>(*ctx.resource_folder) : bridge::program_resource_folder();
  // When the bridge cannot be set up, the tunnel is skipped too, since its wiring is taken from
  // the bridge. A failed resource folder lookup is passed on as a failed result and does not end
  // the setup here.
  if (auto bridge = bridge::setup_bridge(ctx.app, *ctx.states, ctx.args, resources,
                                         bridge::phone_calls_for(ctx.app, *ctx.states))) {
    // A missing keep-awake handle does not prevent the tunnel from being built; it gets a
    // default-constructed sender instead.
    auto keep_awake = ctx.states->get<bridge::KeepAwakeHandle>();
    auto supervisor = tunnel::build_tunnel_supervisor(tunnel::wiring_from_bridge(
        ctx.app, *bridge, keep_awake ? keep_awake->sender() : bridge::KeepAwakeSender{}, resources));
    if (supervisor) {
      ctx.states->manage(supervisor);
      if (ctx.exit) ctx.exit->add("tunnel", [supervisor] { supervisor->shutdown(); });
    }
  }
  // This runs after the preferences and terminals are set up, because it applies the saved
  // backdrop and its quit question counts open terminals.
  dress_main_window(ctx);
  // This program has started: the version an update replaced is no longer needed.
  updater::remove_previous_version();
}

}  // namespace velmor::app
