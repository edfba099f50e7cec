/*
 * Records on disk which app process and Chromium hold a profile or panel folder, and clears
 * records whose app has died. claim_port_folder writes the port and the owner record unless
 * another living holder is found, and release_port_folder removes them only for the session and
 * app named in the record. sweep_stale_browser_sessions walks the session folders, ends a leftover
 * Chromium, and then releases its panel folders through that same check.
 */
#include "workspace/browser/owner_records.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_strict.h"
#include "agents/process_table.h"

namespace velmor::browser {

namespace {

// The kernel's state letter of a process, or 0 when it cannot be read.
char process_state(uint32_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return 0;
  // The program name stands in parentheses and may itself hold blanks or ")", so the last one is
  // sought: in "42 (a) b) S 1" the state "S" is two characters after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string owner_json_text(const Owner& owner) {
  nlohmann::ordered_json j;
  j["appPid"] = owner.appPid;
  j["chromiumPid"] = owner.chromiumPid;
  j["port"] = owner.port;
  j["sessionId"] = owner.sessionId;
  j["cwd"] = owner.cwd;
  if (owner.pid) j["pid"] = *owner.pid;
  // Bytes that are not UTF-8, as a path in cwd may hold, are replaced; the default handler would
  // throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Unknown keys are skipped and missing ones keep their defaults, so "{}" parses to an empty
// record. One known key of the wrong kind rejects the whole text, except that a null pid counts as
// unset.
std::optional<Owner> parse_owner_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Owner owner;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "appPid" || key == "chromiumPid") {
      auto v = json_uint(value, UINT32_MAX);
      if (!v) return std::nullopt;
      (key == "appPid" ? owner.appPid : owner.chromiumPid) = static_cast<uint32_t>(*v);
    } else if (key == "port") {
      auto v = json_uint(value, 65535);
      if (!v) return std::nullopt;
      owner.port = static_cast<uint16_t>(*v);
    } else if (key == "sessionId" || key == "cwd") {
      if (!value.is_string()) return std::nullopt;
      (key == "sessionId" ? owner.sessionId : owner.cwd) = value.get<std::string>();
    } else if (key == "pid") {
      if (value.is_null()) continue;
      auto v = json_uint(value, UINT32_MAX);
      if (!v) return std::nullopt;
      owner.pid = static_cast<uint32_t>(*v);
    }
  }
  return owner;
}

fs::path browser_profile_dir(const fs::path& sessions_dir, std::string_view session_id) {
  return sessions_dir / std::string(session_id) / "profile";
}

bool process_alive(uint32_t pid) {
  // 0 and ids beyond pid_t would address a process group or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but is
  // not ours to signal.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = process_state(pid);
  // An unreadable state is 0 here, so in doubt the process is taken to be running.
  return state != 'Z' && state != 'X';
}

std::optional<Owner> read_owner_file(const fs::path& path) {
  std::string text;
  if (!read_file(path, text, 1 << 20)) return std::nullopt;
  return parse_owner_json(text);
}

std::string write_owner_file(const fs::path& path, const Owner& owner) {
  if (path.has_parent_path()) {
    if (auto err = ensure_private_dir(path.parent_path()); !err.empty()) return err;
  }
  return write_file_atomic(path, owner_json_text(owner));
}

PortClaim claim_port_folder(const fs::path& panel_dir, const Owner& ours) {
  if (auto holder = read_owner_file(panel_dir / "owner.json")) {
    bool someone_else = holder->sessionId != ours.sessionId || holder->appPid != ours.appPid;
    // One living process of the three is enough, so a Chromium that outlived its app keeps the
    // folder.
    bool holder_lives = process_alive(holder->appPid) || process_alive(holder->chromiumPid) ||
                        (holder->pid && process_alive(*holder->pid));
    if (someone_else && holder_lives) return HeldByOther{*holder};
  }
  if (auto err = ensure_private_dir(panel_dir); !err.empty()) return ClaimFailed{err};
  if (auto err = write_file_atomic(panel_dir / "port", std::to_string(ours.port) + "\n"); !err.empty())
    return ClaimFailed{err};
  if (auto err = write_owner_file(panel_dir / "owner.json", ours); !err.empty()) return ClaimFailed{err};
  return Claimed{};
}

void release_port_folder(const fs::path& panel_dir, std::string_view session_id, uint32_t app_pid) {
  auto holder = read_owner_file(panel_dir / "owner.json");
  if (!holder || holder->sessionId != session_id || holder->appPid != app_pid) return;
  // The record goes last: if removal stops halfway, a later release can still match it and finish.
  remove_quietly(panel_dir / "port");
  remove_quietly(panel_dir / "owner.json");
}

void terminate_process_by_pid(uint32_t pid) {
  // As a pid_t, 0 would signal our own process group, and larger values would turn negative and
  // reach beyond one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::vector<std::string>> process_arguments(uint32_t pid) {
  std::string block;
  if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", block, 1 << 20)) return std::nullopt;
  return agents::split_nul_block(block);
}

void sweep_stale_browser_sessions(const SweepFolders& folders) {
  std::error_code ec;
  fs::directory_iterator it(folders.sessions_dir, ec);
  if (ec) return;
  const auto self = static_cast<uint32_t>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path profile = it->path() / "profile";
    auto record = read_owner_file(profile / "owner.json");
    if (!record) continue;
    // Records of this process and of an app still running are left alone.
    if (record->appPid == self || process_alive(record->appPid)) continue;
    if (process_alive(record->chromiumPid)) {
      // The id may belong to an unrelated program by now: only a process whose
      // command line names this profile is ended.
      const std::string profile_text = profile.string();
      if (auto args = process_arguments(record->chromiumPid)) {
        for (const auto& a : *args)
          if (a.find(profile_text) != std::string::npos) {
            terminate_process_by_pid(record->chromiumPid);
            break;
          }
      }
    }
    // Removed only after the kill, because a later sweep finds the Chromium through this record.
    remove_quietly(profile / "owner.json");
    // The claim may lie in cwd or in the home folder, so both are tried; a folder since taken by
    // another session does not match and stays.
    if (!record->cwd.empty())
      release_port_folder(fs::path(record->cwd) / kPanelFolderName, record->sessionId, record->appPid);
    release_port_folder(folders.home_dir / kPanelFolderName, record->sessionId, record->appPid);
  }
}

}  // namespace velmor::browser
