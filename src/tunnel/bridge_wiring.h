// Connects the supervisor to the mobile bridge that setup started: the bridge's
// device registry as the observer, its port, secret and phone page folder, and
// a sending end of the keep-awake channel.
#pragma once

#include <memory>

#include "bridge/bridge_server.h"
#include "bridge/keep_awake_worker.h"
#include "tunnel/tunnel_setup.h"

namespace velmor::tunnel {

// `keep_awake` is the worker's sending end, or an empty one when it did not
// start; a bundled tor is looked for in `resource_folder`.
TunnelWiring wiring_from_bridge(std::shared_ptr<app::AppHandle> app, const bridge::StartedBridge& started,
                                bridge::KeepAwakeSender keep_awake,
                                const Result<std::filesystem::path>& resource_folder);

}  // namespace velmor::tunnel
