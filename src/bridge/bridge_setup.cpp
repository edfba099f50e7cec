/*
 * Connects the bridge and the keep-awake worker to the app's managed state. The services that
 * phone calls need are looked up in the registry, so they must be registered before
 * phone_calls_for runs; its result is meant to be passed to setup_bridge as the intake. A failure
 * in either setup step is logged and does not stop the program's start.
 */
#include "bridge/bridge_setup.h"

#include <cstdlib>

#include "app/log.h"
#include "bridge/phone_call_intake.h"
#include "common/folders.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/view_lease.h"

namespace velmor::bridge {

std::shared_ptr<KeepAwakeHandle> setup_keep_awake(app::StateRegistry& states, bool enabled,
                                                  std::shared_ptr<platform::KeepAwakeBackend> backend) {
  auto started =
      start_keep_awake_worker(enabled, std::move(backend), [](const std::string& line) { app::log_line(line); });
  std::shared_ptr<KeepAwakeHandle> handle;
  if (started) {
    handle = std::move(started.value());
  } else {
    app::log_line("vigília indisponível: " + error_text(started.error()));
    // An empty handle stands in for the worker, so the registration and the preferences hook below
    // run the same way after a failed start.
    handle = std::make_shared<KeepAwakeHandle>();
  }
  states.manage(handle);
  if (auto prefs = states.get<prefs::PrefsState>()) {
    // The hook keeps a sender of its own and does not hold the handle.
    prefs->set_keep_awake_hook([sender = handle->sender()](bool on) { sender.send(KeepAwakeSetEnabled{on}); });
  }
  return handle;
}

CallIntakeFactory phone_calls_for(std::shared_ptr<app::AppHandle> app, const app::StateRegistry& states) {
  auto services = std::make_shared<BridgeServices>();
  services->app = std::move(app);
  services->terminals = states.get<terminal::TerminalManager>();
  services->prefs = states.get<prefs::PrefsState>();
  services->usage = states.get<usage::UsageCache>();
  services->profile_folder = [] { return home_folder(); };
  // An empty factory is a valid answer: serve_bridge replaces it with the intake that reports
  // calls as unavailable, so the bridge can still start.
  if (!services->terminals || !services->prefs || !services->usage) return {};
  return phone_call_intake(make_bridge_dispatcher(services), std::make_shared<CallPermits>(kCallsPerBridge));
}

std::optional<StartedBridge> setup_bridge(std::shared_ptr<app::AppHandle> app, app::StateRegistry& states,
                                          const std::vector<std::string>& args,
                                          const Result<std::filesystem::path>& resource_folder,
                                          CallIntakeFactory intake) {
  BridgeStartInputs inputs;
  inputs.resource_folder = resource_folder;
  inputs.args = args;
  if (const char* port = std::getenv("VELMOR_BRIDGE_PORT")) inputs.port_text = std::string(port);
  BridgeServerOptions options;
  options.intake = std::move(intake);
  if (auto terminals = states.get<terminal::TerminalManager>()) {
    options.detach_subscriber = [terminals](uint64_t subscriber) {
      terminal::detach_subscriber_everywhere(*terminals, subscriber);
    };
  }
  auto started = start_bridge(std::move(app), inputs, std::move(options));
  if (!started) {
    app::log_line("[rede] indisponivel: " + error_text(started.error()));
    return std::nullopt;
  }
  // The registry gets its own reference to the server, so the listener keeps running even if the
  // caller drops the returned value. These copies must be made before started is moved from.
  auto runtime = std::make_shared<BridgeRuntime>();
  runtime->server = started->server;
  runtime->port = started->port;
  states.manage(runtime);
  return std::move(started.value());
}

}  // namespace velmor::bridge
