#include "bridge/device_registry.h"

#include "common/text.h"

namespace velmor::bridge {
namespace {

// The member's text trimmed, when it is a string that is not blank.
std::optional<std::string> trimmed_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto t = text::trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<DeviceIdentity> parse_device_identity(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = trimmed_member(value, "id");
  auto name = trimmed_member(value, "name");
  if (!id || !name) return std::nullopt;
  return DeviceIdentity{*id, *name};
}

std::optional<PairedDevice> parse_paired_device(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto r = value.find("revoked"); r != value.end() && r->is_boolean() && r->get<bool>()) return std::nullopt;
  auto identity = parse_device_identity(value);
  if (!identity) return std::nullopt;
  auto key = trimmed_member(value, "deviceKey");
  if (!key) return std::nullopt;
  return PairedDevice{identity->id, identity->name, *key};
}

PairedDevices::Lookup PairedDevices::lookup_paired_device(const std::optional<std::string>& device_id) const {
  std::lock_guard lk(mu_);
  Lookup out;
  if (device_id) {
    if (auto it = devices_.find(*device_id); it != devices_.end()) out.device = it->second;
  }
  out.desktop = desktop_;
  return out;
}

void PairedDevices::set_desktop(DeviceIdentity desktop) {
  std::lock_guard lk(mu_);
  desktop_ = std::move(desktop);
}

void PairedDevices::upsert(PairedDevice device) {
  std::lock_guard lk(mu_);
  auto id = device.id;
  devices_[id] = std::move(device);
}

void PairedDevices::replace_all(std::vector<PairedDevice> devices) {
  std::map<std::string, PairedDevice> next;
  for (auto& d : devices) {
    auto id = d.id;
    next[id] = std::move(d);
  }
  std::lock_guard lk(mu_);
  devices_.swap(next);
}

void PairedDevices::rename(const std::string& device_id, const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto it = devices_.find(device_id); it != devices_.end()) it->second.name = name;
}

void PairedDevices::remove(const std::string& device_id) {
  std::optional<PairedDevice> removed;  // released after the lock
  std::lock_guard lk(mu_);
  if (auto it = devices_.find(device_id); it != devices_.end()) {
    removed = std::move(it->second);
    devices_.erase(it);
  }
}

std::optional<DeviceIdentity> PairedDevices::desktop() const {
  std::lock_guard lk(mu_);
  return desktop_;
}

std::vector<PairedDevice> PairedDevices::devices() const {
  std::lock_guard lk(mu_);
  std::vector<PairedDevice> out;
  for (auto& [id, d] : devices_) out.push_back(d);
  return out;
}

void BridgeSessions::register_connection(uint64_t number, std::shared_ptr<BridgeConnection> conn) {
  std::shared_ptr<BridgeConnection> replaced;
  std::lock_guard lk(mu_);
  auto& slot = conns_[number];
  replaced = std::move(slot);
  slot = std::move(conn);
}

void BridgeSessions::unregister_connection(uint64_t number) {
  std::shared_ptr<BridgeConnection> removed;
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(number); it != conns_.end()) {
    removed = std::move(it->second);
    conns_.erase(it);
  }
}

std::vector<std::shared_ptr<BridgeConnection>> BridgeSessions::connections_of_device(
    const std::string& device_id) const {
  std::vector<std::shared_ptr<BridgeConnection>> out;
  std::lock_guard lk(mu_);
  for (auto& [n, c] : conns_)
    if (c->device_id && *c->device_id == device_id) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<BridgeConnection>> BridgeSessions::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<BridgeConnection>> out;
  out.reserve(conns_.size());
  for (auto& [n, c] : conns_) out.push_back(c);
  return out;
}

size_t BridgeSessions::size() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void BridgeSessions::broadcast_event(std::string_view name, std::string_view payload_json) const {
  const std::string frame = event_frame(name, payload_json);
  for (auto& conn : all()) (void)map_bridge_send_error(*conn, WsMessage{false, frame});
}

void close_revoked(BridgeConnection& conn) {
  {
    std::optional<CloseFrame> previous;
    std::lock_guard lk(conn.close_mu);
    previous = std::move(conn.close_slot);
    conn.close_slot = CloseFrame{kCloseRevoked, std::string(kRevokedReason)};
  }
  conn.close_from_desktop();
}

void BridgeDeviceRegistry::desktop_info(const nlohmann::json& value) {
  if (auto d = parse_device_identity(value)) devices_->set_desktop(std::move(*d));
}

void BridgeDeviceRegistry::upsert_device(const nlohmann::json& value) {
  if (auto d = parse_paired_device(value)) devices_->upsert(std::move(*d));
}

void BridgeDeviceRegistry::replace_devices(const nlohmann::json& value) {
  if (!value.is_object()) return;
  auto list = value.find("devices");
  if (list == value.end() || !list->is_array()) return;
  std::vector<PairedDevice> next;
  for (const auto& element : *list)
    if (auto d = parse_paired_device(element)) next.push_back(std::move(*d));
  devices_->replace_all(std::move(next));
}

void BridgeDeviceRegistry::rename_device(const std::string& device_id, const std::string& name) {
  devices_->rename(device_id, name);
}

void BridgeDeviceRegistry::revoke_device(const std::string& device_id) {
  devices_->remove(device_id);
  for (auto& conn : sessions_->connections_of_device(device_id)) close_revoked(*conn);
}

}  // namespace velmor::bridge
