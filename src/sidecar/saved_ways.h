// What remote access looked like when it was last on, kept in "ways.json" in
// the state folder (0600): which ways in were on, their ports and the LAN
// address (so phones keep their address, and with it the device key their
// browser stores per origin), the desktop's settings, and the bridge it
// relayed to. The bridge part is only good for the program run that gave it:
// a sidecar started again by the same program brings everything back, a new
// run of the program starts remote access anew with the same ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "sidecar/tailnet.h"

namespace velmor::sidecar {

struct SavedWays {
  bool on = false;  // remote access was on (no "net.stop" since it started)
  bool lan = false;
  bool tor = false;
  uint16_t port = 0;      // loopback
  uint16_t lan_port = 0;  // 0: never bound
  uint16_t tor_port = 0;  // the local end of the onion service
  bool tailnet = false;
  uint16_t tailnet_port = 0;  // the loopback end the tailnet client proxies to
  std::string tailscale_bin;  // the client named in "net.start", if one was
  // The serve entry published and not yet removed, with the client that
  // published it: a start after a crash removes exactly this.
  std::optional<ServeEntry> tailnet_entry;
  std::string tailnet_program;
  std::string lan_address;
  std::string desktop_name;
  bool require_approval = false;
  std::string static_dir;
  std::string bridge_url;
  std::string proxy_secret;
  pid_t parent_pid = 0;         // the program run that started it
  uint64_t parent_started = 0;  // that process's start time, so a reused pid is not taken for it
};

nlohmann::json saved_ways_to_json(const SavedWays& w);
// Members of the wrong type are left at their defaults.
SavedWays saved_ways_from_json(const nlohmann::json& j);

// None when the file is missing or unreadable.
std::optional<SavedWays> read_saved_ways(const std::filesystem::path& state_dir);
Status write_saved_ways(const std::filesystem::path& state_dir, const SavedWays& w);

// The start time of a process in clock ticks since boot (from /proc), 0 when unknown.
uint64_t process_start_ticks(pid_t pid);

}  // namespace velmor::sidecar
