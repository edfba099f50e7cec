// The bridge's memory of who may talk to it, in memory only: the desktop's
// identity and the paired phones (fed by the tunnel supervisor), and the live
// phone connections (through which revocations close and events reach phones).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_connection.h"
#include "bridge/protocol.h"
#include "bridge/tunnel_observer.h"

namespace velmor::bridge {

struct PairedDevice {
  std::string id;
  std::string name;
  std::string deviceKey;
  bool operator==(const PairedDevice&) const = default;
};

// {"id","name"} both strings, non-empty once trimmed of Unicode white space.
std::optional<DeviceIdentity> parse_device_identity(const nlohmann::json& value);
// An identity plus a non-empty "deviceKey"; none for "revoked": true.
std::optional<PairedDevice> parse_paired_device(const nlohmann::json& value);

class PairedDevices {
 public:
  struct Lookup {
    std::optional<PairedDevice> device;
    std::optional<DeviceIdentity> desktop;
  };
  // Under one hold of the lock: the entry of `device_id` (none without an id)
  // and a copy of the desktop identity.
  Lookup lookup_paired_device(const std::optional<std::string>& device_id) const;

  void set_desktop(DeviceIdentity desktop);
  void upsert(PairedDevice device);
  void replace_all(std::vector<PairedDevice> devices);
  void rename(const std::string& device_id, const std::string& name);
  void remove(const std::string& device_id);

  std::optional<DeviceIdentity> desktop() const;
  std::vector<PairedDevice> devices() const;

 private:
  mutable std::mutex mu_;
  std::optional<DeviceIdentity> desktop_;
  std::map<std::string, PairedDevice> devices_;
};

class BridgeSessions {
 public:
  void register_connection(uint64_t number, std::shared_ptr<BridgeConnection> conn);
  void unregister_connection(uint64_t number);
  // Live connections whose device id is present and equal to `device_id`.
  std::vector<std::shared_ptr<BridgeConnection>> connections_of_device(const std::string& device_id) const;
  std::vector<std::shared_ptr<BridgeConnection>> all() const;
  size_t size() const;

  // Builds the event frame once and queues it on every live connection
  // without waiting; a connection that cannot take it is left to its own
  // lagging rule and the others still get it.
  void broadcast_event(std::string_view name, std::string_view payload_json) const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<BridgeConnection>> conns_;
};

// Closes a connection for a revocation: close frame 4401 "Dispositivo
// revogado." in its slot, the closing flag set, the loop woken.
void close_revoked(BridgeConnection& conn);

// The TunnelObserver the tunnel supervisor informs.
class BridgeDeviceRegistry : public TunnelObserver {
 public:
  BridgeDeviceRegistry(std::shared_ptr<BridgeSessions> sessions, std::shared_ptr<PairedDevices> devices,
                       uint16_t bridge_port = 0)
      : sessions_(std::move(sessions)), devices_(std::move(devices)), port_(bridge_port) {}

  void desktop_info(const nlohmann::json& value) override;
  void upsert_device(const nlohmann::json& value) override;
  void replace_devices(const nlohmann::json& value) override;
  void rename_device(const std::string& device_id, const std::string& name) override;
  void revoke_device(const std::string& device_id) override;

  uint16_t bridge_port() const { return port_; }
  const std::shared_ptr<BridgeSessions>& sessions() const { return sessions_; }
  const std::shared_ptr<PairedDevices>& devices() const { return devices_; }

 private:
  std::shared_ptr<BridgeSessions> sessions_;
  std::shared_ptr<PairedDevices> devices_;
  uint16_t port_;
};

}  // namespace velmor::bridge
