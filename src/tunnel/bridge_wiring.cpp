/*
 * Translates between the tunnel's interfaces and the bridge's: observer calls go on unchanged to
 * the bridge's device registry, and keep-awake notes become the bridge's message types before they
 * are sent. wiring_from_bridge() copies port, secret and page folder out of the started bridge and
 * makes a new registry over its sessions and devices, which lives as long as the observer that
 * shares it.
 */
#include "tunnel/bridge_wiring.h"

#include "bridge/device_registry.h"

namespace velmor::tunnel {

namespace {

// The registry under the tunnel's own observer interface.
class RegistryObserver final : public TunnelObserver {
 public:
  explicit RegistryObserver(std::shared_ptr<bridge::BridgeDeviceRegistry> registry) : registry_(std::move(registry)) {}
  void desktop_info(const nlohmann::json& v) override { registry_->desktop_info(v); }
  void upsert_device(const nlohmann::json& v) override { registry_->upsert_device(v); }
  void replace_devices(const nlohmann::json& v) override { registry_->replace_devices(v); }
  void rename_device(const std::string& id, const std::string& name) override { registry_->rename_device(id, name); }
  void revoke_device(const std::string& id) override { registry_->revoke_device(id); }

 private:
  std::shared_ptr<bridge::BridgeDeviceRegistry> registry_;
};

bridge::KeepAwakeMessage to_message(const KeepAwakeNote& note) {
  switch (note.kind) {
    case KeepAwakeNote::Kind::Acquire:
      return bridge::KeepAwakeAcquire{note.device_id};
    case KeepAwakeNote::Kind::Release:
      return bridge::KeepAwakeRelease{note.device_id};
    case KeepAwakeNote::Kind::Forget:
      return bridge::KeepAwakeForget{note.device_id};
    // ReleaseAll names no device, so device_id is ignored; it shares the final return, which also
    // gives the function a value on every path.
    case KeepAwakeNote::Kind::ReleaseAll:
      break;
  }
  return bridge::KeepAwakeReleaseAll{};
}

}  // namespace

TunnelWiring wiring_from_bridge(std::shared_ptr<app::AppHandle> app, const bridge::StartedBridge& started,
                                bridge::KeepAwakeSender keep_awake,
                                const Result<std::filesystem::path>& resource_folder) {
  TunnelWiring w;
  w.app = std::move(app);
  w.bridge.port = started.port;
  w.bridge.secret = started.secret;
  w.bridge.static_dir = started.mobile_folder;
  w.observer = std::make_shared<RegistryObserver>(
      std::make_shared<bridge::BridgeDeviceRegistry>(started.sessions, started.devices, started.port));
  // With an empty sender w.keep_awake stays unset, and a supervisor without one drops its notes
  // instead of calling it.
  if (keep_awake)
    w.keep_awake = [sender = std::move(keep_awake)](const KeepAwakeNote& note) {
      return sender.send(to_message(note));
    };
  w.resource_dir = resource_folder;
  return w;
}

}  // namespace velmor::tunnel
