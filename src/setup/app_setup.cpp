/*
 * Carries out the setup steps that belong to the application itself: clearing unfinished saves,
 * logging the start, and preparing the main window. The window step reads the managed preferences,
 * so they must be registered before it runs. It then starts the watchdog thread and connects the
 * quit controller and the event handler. Work that must end with the program is handed to
 * ctx.exit, when there is one.
 */
#include "setup/app_setup.h"

#include <unistd.h>

#include <thread>

#include "app/backdrop.h"
#include "app/log.h"
#include "common/atomic_file.h"
#include "common/folders.h"
#include "app/main_window.h"
#include "config/app_config.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::app {

void remove_leftover_saves() { remove_leftover_saves_in(app_data_folder()); }

// An unknown data folder means there is nothing to do, and a line is logged only for a folder
// where something was removed.
void remove_leftover_saves_in(const Result<std::filesystem::path>& data) {
  if (!data.ok()) return;
  for (const auto& dir : {*data, *data / "terminals", *data / "tunnel"})
    if (const size_t n = remove_leftover_temp_files(dir); n > 0)
      log_line("gravacoes interrompidas removidas em " + dir.string() + ": " + std::to_string(n));
}

void log_start_line(SetupContext& ctx) {
  const config::AppConfig cfg;
  log_line(cfg.product_name + " " + cfg.version + " iniciado, pid " + std::to_string(::getpid()));
  // The name "exit log" is the first in kExitOrder, so this line is written before any manager is
  // stopped.
  if (ctx.exit) ctx.exit->add("exit log", [] { log_line("saida pedida: encerrando browsers e terminais"); });
}

void register_usage_states(StateRegistry& states) { states.manage(std::make_shared<usage::UsageCache>()); }

// The weak pointer keeps the callback from extending the registry's life. An absent result means
// the count is unknown, which differs from 0, a manager with no terminals.
QuitController::OpenTerminals open_terminal_count(std::weak_ptr<StateRegistry> states) {
  return [states]() -> std::optional<size_t> {
    auto registry = states.lock();
    if (!registry) return std::nullopt;
    auto terminals = registry->get<terminal::TerminalManager>();
    if (!terminals) return std::nullopt;
    return terminals->terminal_count();
  };
}

void dress_main_window(SetupContext& ctx) {
  auto main = ctx.states->get<MainWindow>();
  if (!main) return;

  auto prefs = ctx.states->get<prefs::PrefsState>();
  apply_window_backdrop(normalize_backdrop(prefs ? prefs->snapshot().window.backdrop : std::string("auto")));
  // set_preferences compares the normalised values and calls this only on a change.
  if (prefs) prefs->set_backdrop_hook([](const std::string& kind) { apply_window_backdrop(kind); });

  main->ops()->set_title(config::AppConfig{}.product_name);

  // The thread holds the window by shared pointer, so the handle and the opened flag it uses stay
  // valid until the watchdog returns.
  auto watchdog = std::make_shared<std::jthread>([main](std::stop_token stop) {
    // Stopping the thread (the exit, or its owner letting go) ends its waits.
    std::stop_callback on_stop(stop, [&main] { main->stop_window_work(); });
    frontend_watchdog(main->handle(), main->frontend_opened);
  });
  if (ctx.exit) {
    // The window's waits (the watchdog's and those of a window command still
    // running) end on the stop, so the exit never waits for a rescue or a growth.
    ctx.exit->add("window work", [main, watchdog] {
      main->stop_window_work();
      watchdog->request_stop();
      // A thread cannot join itself, so the join is skipped if the exit runs on the watchdog's own
      // thread.
      if (watchdog->joinable() && watchdog->get_id() != std::this_thread::get_id()) watchdog->join();
    });
  } else {
    // Without an exit sequence nothing else holds the thread object. Destroying it while joinable
    // would request a stop and join at the end of this function, cutting the watchdog short.
    watchdog->detach();
  }

  // The controller and the event handler are both handed to the window, so a shared pointer inside
  // them could keep it alive through a cycle. Once the window is gone, their callbacks do nothing.
  std::weak_ptr<MainWindow> weak = main;
  auto quit = std::make_shared<QuitController>(open_terminal_count(ctx.states), main->dialog(), [weak](int code) {
    if (auto m = weak.lock()) m->request_exit(code);
  });
  // The controller is set before the event handler, because the handler passes it on with each
  // event.
  main->set_quit(quit);
  main->ops()->set_event_handler([weak](WindowEvent e) {
    if (auto m = weak.lock()) on_window_event(e, m->handle(), m->quit().get());
  });
}

}  // namespace velmor::app
