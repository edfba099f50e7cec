/*
 * Connects the browser operations to the dispatcher and builds the manager they work on. Each
 * command body fetches the manager from managed state, reads its arguments, calls the matching
 * operation and turns the outcome into an answer. Starting and stopping go through the runtime's
 * blocking call, while status and list run directly in the body. Setup has to register the manager
 * before these bodies can find it.
 */
#include "workspace/browser/browser_commands.h"

#include <memory>

#include "app/dispatcher.h"
#include "app/state_registry.h"
#include "common/folders.h"
#include "prefs/prefs_state.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/owner_records.h"

namespace velmor::browser {

namespace {

// The dispatcher refuses a call whose manager is not managed before the body
// runs; a body reached without one answers the same way.
app::Answer missing_state(const app::Invocation& inv) {
  return app::Answer::fail_text(app::state_not_managed_text("browsers", inv.name()));
}

}  // namespace

void register_commands(app::Dispatcher& d) {
  d.set_body("browser_start", [](app::Invocation& inv) {
    auto manager = inv.state<BrowserManager>();
    if (!manager) return missing_state(inv);
    StartRequest req;
    req.sessionId = inv.text("sessionId");
    req.cwd = inv.text("cwd");
    req.width = inv.opt_u32("width");
    req.height = inv.opt_u32("height");
    req.origin = inv.text("origin");
    req.startUrl = inv.opt_text("startUrl");
    // The start waits for Chromium (and may install it): the blocking pool's work.
    auto result = inv.runtime().blocking([&] { return browser_start(*manager, req); });
    if (!result.ok()) return app::Answer::fail(result.error());
    return app::Answer::ordered(session_json(*result));
  });
  d.set_body("browser_status", [](app::Invocation& inv) {
    auto manager = inv.state<BrowserManager>();
    if (!manager) return missing_state(inv);
    auto session = browser_status(*manager, inv.text("sessionId"));
    // An unknown session, or one whose Chromium has died, is answered with JSON null and not with
    // an error.
    return session ? app::Answer::ordered(session_json(*session)) : app::Answer::json(nullptr);
  });
  d.set_body("browser_list", [](app::Invocation& inv) {
    auto manager = inv.state<BrowserManager>();
    if (!manager) return missing_state(inv);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : browser_list(*manager)) list.push_back(session_json(s));
    return app::Answer::ordered(list);
  });
  d.set_body("browser_stop", [](app::Invocation& inv) {
    auto manager = inv.state<BrowserManager>();
    if (!manager) return missing_state(inv);
    const std::string id = inv.text("sessionId");
    const bool purge = inv.boolean("purge");
    inv.runtime().blocking([&] {
      browser_stop_session(*manager, id, purge);
      return 0;
    });
    return app::Answer::json(nullptr);
  });
}

std::shared_ptr<BrowserManager> setup_browsers(const std::shared_ptr<app::AppHandle>& app, app::StateRegistry& states) {
  auto data = app_data_folder();
  // Without a data folder the sessions live under the temporary folder, so setup still yields a
  // manager.
  fs::path sessions = (data ? *data : temp_folder()) / "dev-browser";
  auto home = home_folder();
  std::optional<std::string> configured;
  auto prefs = states.get<prefs::PrefsState>();
  // This gives the manager its first path; later changes arrive through the hook below. Without
  // preferences the path stays empty.
  if (prefs) configured = prefs->snapshot().devBrowser.chromiumPath;
  auto manager = std::make_shared<BrowserManager>(app, sessions, home ? *home : temp_folder(), configured);
  // The sweep comes before the manager is registered, so no command can start a session through it
  // while leftovers are being cleared.
  sweep_stale_browser_sessions(SweepFolders{manager->sessions_dir(), manager->home_dir()});
  states.manage(manager);
  if (prefs) {
    // The hook holds a weak reference so that the preferences do not keep the manager alive; once
    // the manager is gone, a path change does nothing.
    std::weak_ptr<BrowserManager> weak = manager;
    prefs->set_chromium_path_hook([weak](const std::optional<std::string>& path) {
      if (auto m = weak.lock()) set_browser_chromium_path(*m, path);
    });
  }
  return manager;
}

}  // namespace velmor::browser
