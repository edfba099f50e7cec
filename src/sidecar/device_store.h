// The paired phones and the desktop's identity, kept in "devices.json" in the
// state folder (0600). A phone proves itself with its own key, of which only a
// hash is kept; the bridge compares a second per-device key (`deviceKey` in
// the device records), which the relay presents on the phone's behalf and
// which never travels to the phone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/result.h"

namespace velmor::sidecar {

struct DeviceRecord {
  std::string id;
  std::string name;
  std::string key_hash;    // BLAKE2b-256 of the phone's key, hex
  std::string bridge_key;  // what the bridge compares (`deviceKey`)
  uint64_t paired_at_ms = 0;
  uint64_t last_seen_ms = 0;
};

struct NewDevice {
  DeviceRecord record;
  std::string phone_key;               // handed to the phone once, never stored
  std::vector<DeviceRecord> replaced;  // the same phone's earlier pairing, now gone
};

class DeviceStore {
 public:
  // Loads (or starts) the store in `state_dir`; a damaged file is moved
  // aside as "devices.json.damaged" rather than silently dropped.
  static Result<std::unique_ptr<DeviceStore>> open(const std::filesystem::path& state_dir,
                                                   MsClock clock = system_ms_clock());

  nlohmann::json desktop() const;  // {id, name}
  std::vector<DeviceRecord> list() const;
  // A new device. The same phone pairing again (the device whose id it
  // proved with its old key, `same_phone`, or one of the same name) is
  // replaced rather than kept as a twin; a device of the same name that
  // `in_use` says is connected now is another phone and stays.
  Result<NewDevice> pair(const std::string& name, const std::string& same_phone = "",
                         const std::function<bool(const std::string& id)>& in_use = {});
  // The name phones see for this computer; the host name when none is given.
  void set_desktop_name(const std::string& name);
  // The device whose id and phone key match, in time independent of the key.
  std::optional<DeviceRecord> verify(const std::string& id, const std::string& phone_key);
  Result<DeviceRecord> rename(const std::string& id, const std::string& name);
  Result<DeviceRecord> revoke(const std::string& id);

  // The record as devices.list and the events carry it.
  static nlohmann::json to_json(const DeviceRecord& d);
  // A device name from a phone or the page: trimmed, UTF-8, at most 64
  // characters; none when nothing is left.
  static std::optional<std::string> clean_name(const std::string& raw);

 private:
  DeviceStore(std::filesystem::path file, MsClock clock) : file_(std::move(file)), clock_(std::move(clock)) {}
  Status save_locked() const;

  std::filesystem::path file_;
  MsClock clock_;
  mutable std::mutex mu_;
  std::string desktop_id_;
  std::string desktop_name_;
  std::vector<DeviceRecord> devices_;
};

}  // namespace velmor::sidecar
