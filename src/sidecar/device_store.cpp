/*
 * Keeps the paired devices in memory and mirrors them to one JSON file. A store is obtained
 * through open, which loads the file or starts a new identity. pair, rename and revoke follow one
 * pattern under the mutex: change the vector, write the whole file, and undo the change if the
 * write fails, so that memory does not run ahead of the disk. verify is the exception, as it
 * updates a record in memory alone.
 */
#include "sidecar/device_store.h"
#include "common/secret_compare.h"

#include <unistd.h>

#include <climits>

#include "common/atomic_file.h"
#include "common/text.h"
#include "sidecar/secrets.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxStoreBytes = 4 * 1024 * 1024;
constexpr size_t kMaxNameChars = 64;

std::string host_name() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so even a cut
  // name ends in a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "Velmor";
  return text::lossy_utf8(buf);
}

// The four strings must be present and non-empty or the whole record is dropped; a missing or
// mistyped time merely stays 0.
std::optional<DeviceRecord> device_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  DeviceRecord d;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return !out.empty();
  };
  if (!text("id", d.id) || !text("name", d.name) || !text("keyHash", d.key_hash) || !text("bridgeKey", d.bridge_key))
    return std::nullopt;
  if (auto it = j.find("pairedAtMs"); it != j.end() && it->is_number_unsigned()) d.paired_at_ms = it->get<uint64_t>();
  if (auto it = j.find("lastSeenMs"); it != j.end() && it->is_number_unsigned()) d.last_seen_ms = it->get<uint64_t>();
  return d;
}

}  // namespace

std::optional<std::string> DeviceStore::clean_name(const std::string& raw) {
  std::string s(text::trim_white_space(text::lossy_utf8(raw)));
  std::string out;
  size_t chars = 0, pos = 0;
  // The limit counts decoded characters, not bytes, and dropped control characters do not use it
  // up. Copying the source bytes from start to pos keeps a multi-byte character whole.
  while (pos < s.size() && chars < kMaxNameChars) {
    size_t start = pos;
    char32_t c = text::decode_utf8_at(s, pos);
    if (c < 0x20 || c == 0x7F) continue;  // no control characters in a name
    out.append(s, start, pos - start);
    ++chars;
  }
  // A second trim is needed because dropping control characters or cutting at the limit can expose
  // white space: a control character followed by " Ana" leaves " Ana" after the loop, and "Ana"
  // here.
  out = std::string(text::trim_white_space(out));
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::unique_ptr<DeviceStore>> DeviceStore::open(const fs::path& state_dir, MsClock clock) {
  if (auto err = ensure_private_dir(state_dir); !err.empty())
    return text_error("Não foi possível preparar a pasta de estado: " + err);
  std::unique_ptr<DeviceStore> store(new DeviceStore(state_dir / "devices.json", std::move(clock)));
  std::string data;
  std::error_code ec;
  if (fs::exists(store->file_, ec)) {
    json doc;
    bool good = read_file(store->file_, data, kMaxStoreBytes) && data.size() <= kMaxStoreBytes;
    if (good) {
      // Parsing without exceptions yields a discarded value on bad JSON, which fails the is_object
      // test and takes the same path as a wrong layout.
      doc = json::parse(data, nullptr, false);
      good = doc.is_object() && doc.contains("desktopId") && doc["desktopId"].is_string() && doc.contains("devices") &&
             doc["devices"].is_array();
    }
    if (good) {
      store->desktop_id_ = doc["desktopId"].get<std::string>();
      for (const auto& item : doc["devices"])
        if (auto d = device_from_json(item)) store->devices_.push_back(*d);
    } else {
      // Nothing was loaded in this case, so desktop_id_ is still empty and the block below creates
      // a new identity with an empty device list.
      fs::rename(store->file_, state_dir / "devices.json.damaged", ec);
    }
  }
  store->desktop_name_ = host_name();
  // Also reached on a first start. The new id is written at once, so the next start finds the same
  // one; if that write fails, no store is returned.
  if (store->desktop_id_.empty()) {
    store->desktop_id_ = "desk_" + random_token(12);
    std::lock_guard lock(store->mu_);
    if (auto st = store->save_locked(); !st) return Result<std::unique_ptr<DeviceStore>>::fail(st.error());
  }
  return store;
}

// The caller must hold mu_, since this reads devices_ and desktop_id_ without locking. The
// document is rewritten in full each time, which also carries any pending last-seen times to disk.
Status DeviceStore::save_locked() const {
  json devices = json::array();
  for (const auto& d : devices_)
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"keyHash", d.key_hash},
                       {"bridgeKey", d.bridge_key},
                       {"pairedAtMs", d.paired_at_ms},
                       {"lastSeenMs", d.last_seen_ms}});
  json doc = {{"version", 1}, {"desktopId", desktop_id_}, {"devices", devices}};
  if (auto err = write_file_atomic(file_, doc.dump(2) + "\n", 0600); !err.empty())
    return text_error("Não foi possível gravar os dispositivos: " + err);
  return ok_status();
}

json DeviceStore::desktop() const {
  std::lock_guard lock(mu_);
  return {{"id", desktop_id_}, {"name", desktop_name_}};
}

std::vector<DeviceRecord> DeviceStore::list() const {
  std::lock_guard lock(mu_);
  return devices_;
}

// Carries the bridge key but leaves out the key hash. "revoked" is constantly false because revoke
// erases records rather than marking them.
json DeviceStore::to_json(const DeviceRecord& d) {
  return {{"id", d.id},
          {"name", d.name},
          {"deviceKey", d.bridge_key},
          {"revoked", false},
          {"pairedAtMs", d.paired_at_ms},
          {"lastSeenMs", d.last_seen_ms}};
}

Result<NewDevice> DeviceStore::pair(const std::string& name, const std::string& same_phone,
                                    const std::function<bool(const std::string& id)>& in_use) {
  NewDevice out;
  // The plain key exists only in the returned value; the record gets its hash. The bridge key is
  // drawn separately, so neither key can be worked out from the other.
  out.phone_key = random_token(32);
  out.record.id = "dev_" + random_token(12);
  out.record.name = clean_name(name).value_or("Telefone");
  out.record.key_hash = key_hash(out.phone_key);
  out.record.bridge_key = random_token(32);
  out.record.paired_at_ms = clock_();
  std::lock_guard lock(mu_);
  const auto before = devices_;
  std::erase_if(devices_, [&](const DeviceRecord& d) {
    const bool proved = !same_phone.empty() && d.id == same_phone;
    // A proved id is replaced whatever its name and even while connected. Otherwise the cleaned
    // names must be equal and the device must not be in use: pairing " Ana " replaces an idle
    // "Ana" but leaves a connected one. in_use runs with mu_ held, so it must not call back into
    // this store.
    if (!proved && (d.name != out.record.name || (in_use && in_use(d.id)))) return false;
    out.replaced.push_back(d);
    return true;
  });
  devices_.push_back(out.record);
  if (auto st = save_locked(); !st) {
    devices_ = before;
    return Result<NewDevice>::fail(st.error());
  }
  return out;
}

void DeviceStore::set_desktop_name(const std::string& name) {
  auto cleaned = clean_name(name);
  std::lock_guard lock(mu_);
  desktop_name_ = cleaned ? *cleaned : host_name();
}

std::optional<DeviceRecord> DeviceStore::verify(const std::string& id, const std::string& phone_key) {
  const std::string presented = key_hash(phone_key);
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    if (d.id != id) continue;
    // A wrong key ends the search here, without touching last_seen_ms.
    if (!velmor::constant_time_equal(presented, d.key_hash)) return std::nullopt;
    // Last-seen is informative only: kept in memory, written with the next change.
    d.last_seen_ms = clock_();
    return d;
  }
  // Unknown ids cost the same comparison as known ones.
  (void)velmor::constant_time_equal(presented, std::string(presented.size(), '0'));
  return std::nullopt;
}

Result<DeviceRecord> DeviceStore::rename(const std::string& id, const std::string& name) {
  auto cleaned = clean_name(name);
  if (!cleaned) return TunnelError{"name_invalid", "O nome do dispositivo não pode ficar vazio.", false};
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    if (d.id != id) continue;
    std::string before = d.name;
    d.name = *cleaned;
    // The old name is put back when saving fails, so callers do not see a name that would vanish
    // on restart.
    if (auto st = save_locked(); !st) {
      d.name = before;
      return Result<DeviceRecord>::fail(st.error());
    }
    return d;
  }
  return TunnelError{"device_not_found", "Dispositivo não encontrado.", false};
}

Result<DeviceRecord> DeviceStore::revoke(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->id != id) continue;
    // Copied before the erase, both to hand the removed record to the caller and to put it back,
    // at the end of the list, if saving fails.
    DeviceRecord gone = *it;
    devices_.erase(it);
    if (auto st = save_locked(); !st) {
      devices_.push_back(gone);
      return Result<DeviceRecord>::fail(st.error());
    }
    return gone;
  }
  return TunnelError{"device_not_found", "Dispositivo não encontrado.", false};
}

}  // namespace velmor::sidecar
