// The bridge's and the keep-awake worker's steps of setup.
#pragma once

#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/state_registry.h"
#include "bridge/bridge_server.h"
#include "bridge/keep_awake_worker.h"

namespace velmor::bridge {

// The running bridge as managed state: keeps the listener alive for the run.
// It holds no secret.
struct BridgeRuntime {
  static constexpr const char* kStateType = "BridgeRuntime";
  std::shared_ptr<BridgeServer> server;
  uint16_t port = 0;
};

// Starts the keep-awake worker with the saved switch, registers
// KeepAwakeHandle (empty when the thread could not start, after the line
// "vigília indisponível: ") and lets every successful save of the
// preferences send the new switch. Returns the handle.
std::shared_ptr<KeepAwakeHandle> setup_keep_awake(app::StateRegistry& states, bool enabled,
                                                  std::shared_ptr<platform::KeepAwakeBackend> backend);

// The bridge part of the remote-access wiring: locates the phone page,
// makes the secret, binds the port and starts serving, with the terminal
// manager (when managed) releasing a phone's terminals when it leaves. On
// failure logs "[rede] indisponivel: " and the reason and returns none.
// The phone's calls over the managed terminal manager, preferences and usage
// cache (all registered before the bridge starts); none while one is missing.
CallIntakeFactory phone_calls_for(std::shared_ptr<app::AppHandle> app, const app::StateRegistry& states);

// The phone page is looked for in `resource_folder`.
std::optional<StartedBridge> setup_bridge(std::shared_ptr<app::AppHandle> app, app::StateRegistry& states,
                                          const std::vector<std::string>& args,
                                          const Result<std::filesystem::path>& resource_folder,
                                          CallIntakeFactory intake = {});

}  // namespace velmor::bridge
