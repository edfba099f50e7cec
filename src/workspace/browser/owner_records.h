// Who runs a development Chromium: "owner.json" records in the profile folder
// and in the ".dev-browser-panel" folders, the "port" file of a claimed panel
// folder, and the sweep of records left by a desktop process that is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace velmor::browser {

namespace fs = std::filesystem;

inline constexpr const char* kPanelFolderName = ".dev-browser-panel";

struct Owner {
  uint32_t appPid = 0;
  uint32_t chromiumPid = 0;
  uint16_t port = 0;
  std::string sessionId;
  std::string cwd;
  std::optional<uint32_t> pid;
  bool operator==(const Owner&) const = default;
};

// The file text: two-space indentation, keys in order, `pid` only when set, no
// final line feed.
std::string owner_json_text(const Owner& owner);
// Parses the file text; none for anything but a well-formed record.
std::optional<Owner> parse_owner_json(std::string_view text);

fs::path browser_profile_dir(const fs::path& sessions_dir, std::string_view session_id);

// Whether the process runs: a zombie is dead, a process we may not signal lives.
bool process_alive(uint32_t pid);

std::optional<Owner> read_owner_file(const fs::path& path);
// Empty on success, else the system's error text.
std::string write_owner_file(const fs::path& path, const Owner& owner);

struct Claimed {};
struct HeldByOther {
  Owner holder;
};
struct ClaimFailed {
  std::string error;
};
using PortClaim = std::variant<Claimed, HeldByOther, ClaimFailed>;

PortClaim claim_port_folder(const fs::path& panel_dir, const Owner& ours);
void release_port_folder(const fs::path& panel_dir, std::string_view session_id, uint32_t app_pid);

// What the sweep needs of the manager.
struct SweepFolders {
  fs::path sessions_dir;
  fs::path home_dir;
};
void sweep_stale_browser_sessions(const SweepFolders& folders);

// Ends a process by id (SIGKILL); does nothing for 0. Failures are silent.
void terminate_process_by_pid(uint32_t pid);

// The command-line arguments of a running process, or none.
std::optional<std::vector<std::string>> process_arguments(uint32_t pid);

}  // namespace velmor::browser
