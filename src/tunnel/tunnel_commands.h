// The page's tunnel commands: tunnel_call, tunnel_doctor, tunnel_delete_api_key.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::app {
class Dispatcher;
}
namespace velmor::platform {
class SecretStore;
}

namespace velmor::tunnel {

class TunnelSupervisor;

inline constexpr const char* kApiKeyUser = "headscale-api-key";
inline constexpr std::chrono::seconds kDoctorLimit{60};
inline constexpr std::chrono::seconds kSecretStoreLimit{10};

// Sends one of the page's methods to the sidecar, starting it when none is ready.
Result<nlohmann::json> tunnel_call_blocking(TunnelSupervisor& supervisor, const std::string& command,
                                            nlohmann::json args);
// Runs the sidecar's diagnostic mode and returns its report.
Result<nlohmann::json> tunnel_doctor_blocking(const TunnelSupervisor& supervisor,
                                              std::chrono::milliseconds limit = kDoctorLimit);
// Deletes the stored API key from the credential store and its fallback file.
Status tunnel_delete_api_key_blocking(const TunnelSupervisor& supervisor, platform::SecretStore& store,
                                      std::chrono::milliseconds limit = kSecretStoreLimit);

void register_commands(app::Dispatcher& d);

}  // namespace velmor::tunnel
