// How the tunnel supervisor tells the bridge about the desktop's identity and
// the paired phones, as the sidecar reports them. Input that does not qualify
// is ignored; no operation reports a failure.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmor::bridge {

class TunnelObserver {
 public:
  virtual ~TunnelObserver() = default;
  // The "desktop" member of a sidecar result or event.
  virtual void desktop_info(const nlohmann::json& value) = 0;
  // One device object: added, or replacing the entry with its id.
  virtual void upsert_device(const nlohmann::json& value) = 0;
  // A sidecar result holding "devices": the whole list is replaced.
  virtual void replace_devices(const nlohmann::json& value) = 0;
  virtual void rename_device(const std::string& device_id, const std::string& name) = 0;
  // Removes the device and closes its live connections.
  virtual void revoke_device(const std::string& device_id) = 0;
};

}  // namespace velmor::bridge
