/*
 * Turns the saved state of remote access into JSON and back, and keeps it in one file of the state
 * folder. Reading is lenient by member: the plain ones go through take, which leaves the default
 * in place for a value it cannot use. Only a file that cannot be opened or does not hold a JSON
 * object gives no result at all. process_start_ticks gives the number that, next to a pid, tells
 * one process from a later one with the same pid.
 */
#include "sidecar/saved_ways.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include "common/atomic_file.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFile = "ways.json";

// Leaves into as it was when the member is absent, has another type or does not fit.
template <class T>
void take(const json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) into = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) into = it->get<std::string>();
  } else {
    // The sign is tested first, because -1 read as unsigned would be a huge number. For a
    // uint16_t, 70000 is above 65535 and is ignored, not cut down.
    if (it->is_number_integer() && it->template get<int64_t>() >= 0 &&
        it->template get<uint64_t>() <= std::numeric_limits<T>::max())
      into = it->template get<T>();
  }
}

}  // namespace

// The names here must match those in saved_ways_from_json; a mismatch raises no error, the value
// just comes back as its default.
json saved_ways_to_json(const SavedWays& w) {
  return {{"version", 1},
          {"on", w.on},
          {"lan", w.lan},
          {"tor", w.tor},
          {"port", w.port},
          {"lanPort", w.lan_port},
          {"torPort", w.tor_port},
          {"tailnet", w.tailnet},
          {"tailnetPort", w.tailnet_port},
          {"tailscaleBin", w.tailscale_bin},
          {"tailnetEntry", w.tailnet_entry ? serve_entry_to_json(*w.tailnet_entry) : json(nullptr)},
          {"tailnetProgram", w.tailnet_program},
          {"lanAddress", w.lan_address},
          {"desktopName", w.desktop_name},
          {"requireApproval", w.require_approval},
          {"staticDir", w.static_dir},
          {"bridgeUrl", w.bridge_url},
          {"proxySecret", w.proxy_secret},
          {"parentPid", w.parent_pid},
          {"parentStarted", w.parent_started}};
}

SavedWays saved_ways_from_json(const json& j) {
  SavedWays w;
  if (!j.is_object()) return w;
  take(j, "on", w.on);
  take(j, "lan", w.lan);
  take(j, "tor", w.tor);
  take(j, "port", w.port);
  take(j, "lanPort", w.lan_port);
  take(j, "torPort", w.tor_port);
  take(j, "tailnet", w.tailnet);
  take(j, "tailnetPort", w.tailnet_port);
  take(j, "tailscaleBin", w.tailscale_bin);
  // Written as null when there is no entry, otherwise in the form of serve_entry_to_json, so it
  // has its own reader instead of take.
  if (auto entry = j.find("tailnetEntry"); entry != j.end()) w.tailnet_entry = serve_entry_from_json(*entry);
  take(j, "tailnetProgram", w.tailnet_program);
  take(j, "lanAddress", w.lan_address);
  take(j, "desktopName", w.desktop_name);
  take(j, "requireApproval", w.require_approval);
  take(j, "staticDir", w.static_dir);
  take(j, "bridgeUrl", w.bridge_url);
  take(j, "proxySecret", w.proxy_secret);
  // Read as unsigned and then held to 2147483647, the top of a signed 32-bit pid; anything larger
  // leaves parent_pid at 0.
  uint32_t pid = 0;
  take(j, "parentPid", pid);
  if (pid <= 0x7fffffff) w.parent_pid = static_cast<pid_t>(pid);
  take(j, "parentStarted", w.parent_started);
  return w;
}

std::optional<SavedWays> read_saved_ways(const fs::path& state_dir) {
  std::ifstream in(state_dir / kFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken JSON gives a discarded value, which fails the object test
  // below.
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return saved_ways_from_json(j);
}

Status write_saved_ways(const fs::path& state_dir, const SavedWays& w) {
  // The file holds the proxy secret, hence owner-only access. An empty string from
  // write_file_atomic means success.
  if (auto err = write_file_atomic(state_dir / kFile, saved_ways_to_json(w).dump(2) + "\n", 0600); !err.empty())
    return text_error("Não foi possível gravar os caminhos de acesso: " + err);
  return ok_status();
}

// Searches for the last ")" because the process name may contain one itself: in "7 (a) b) S 1" the
// fields go on at "S".
uint64_t process_start_ticks(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name in parentheses may hold blanks: count fields after its end.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  // Overwritten by each of the twenty reads, i from 3 to 22, so it ends up holding field 22.
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return 0;
  // stoull throws on text that is no number or is too large; both count as unknown.
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

}  // namespace velmor::sidecar
