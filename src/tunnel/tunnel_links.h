// What the tunnel supervisor needs of its neighbours, kept narrow so the bridge
// (device registry, loopback port and secret, keep-awake worker) plugs in
// without the tunnel knowing its types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::tunnel {

// The bridge's device registry as the supervisor reports to it. Calls come from
// the sidecar reader's thread or a command's thread, with no supervisor lock held.
class TunnelObserver {
 public:
  virtual ~TunnelObserver() = default;
  virtual void desktop_info(const nlohmann::json& desktop) = 0;
  virtual void upsert_device(const nlohmann::json& device) = 0;
  // `list` is an object whose "devices" member lists device records.
  virtual void replace_devices(const nlohmann::json& list) = 0;
  virtual void rename_device(const std::string& device_id, const std::string& name) = 0;
  virtual void revoke_device(const std::string& device_id) = 0;
};

// Where phones relayed by the sidecar reach the bridge, and the folder of the
// phone page that the sidecar serves.
struct BridgeLink {
  uint16_t port = 0;
  std::string secret;                // the proxy secret the bridge checks
  std::filesystem::path static_dir;  // the phone page folder
};

// Keep-awake holds that sidecar sessions take and give back.
struct KeepAwakeNote {
  enum class Kind { Acquire, Release, Forget, ReleaseAll };
  Kind kind = Kind::ReleaseAll;
  std::string device_id;  // empty for ReleaseAll
  bool operator==(const KeepAwakeNote&) const = default;
};

// The supervisor's sending end of the keep-awake channel. False when the note
// could not be delivered (the worker is gone); the supervisor drops it then.
using KeepAwakeSender = std::function<bool(const KeepAwakeNote&)>;

}  // namespace velmor::tunnel
