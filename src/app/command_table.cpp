#include "app/command_table.h"

#include <array>

namespace velmor::app {

namespace {

Param st(std::string_view name, std::string_view type) { return {ArgKind::State, name, false, type}; }
Param text(std::string_view k) { return {ArgKind::Text, k}; }
Param opt_text(std::string_view k) { return {ArgKind::Text, k, true}; }
Param u16(std::string_view k) { return {ArgKind::U16, k}; }
Param opt_u16(std::string_view k) { return {ArgKind::U16, k, true}; }
Param u32(std::string_view k) { return {ArgKind::U32, k}; }
Param opt_u32(std::string_view k) { return {ArgKind::U32, k, true}; }
Param u64(std::string_view k) { return {ArgKind::U64, k}; }
Param opt_u64(std::string_view k) { return {ArgKind::U64, k, true}; }
Param boolean(std::string_view k) { return {ArgKind::Bool, k}; }
Param opt_bool(std::string_view k) { return {ArgKind::Bool, k, true}; }
Param texts(std::string_view k) { return {ArgKind::TextList, k}; }
// The system calls would cut a path at a NUL and act on a shorter one.
Param path(std::string_view k) { return {ArgKind::Text, k, false, {}, true}; }
Param opt_path(std::string_view k) { return {ArgKind::Text, k, true, {}, true}; }
Param paths(std::string_view k) { return {ArgKind::TextList, k, false, {}, true}; }
Param json(std::string_view k) { return {ArgKind::Json, k}; }
Param record(std::string_view k, std::string_view type) { return {ArgKind::Record, k, false, type}; }
Param channel(std::string_view k) { return {ArgKind::Channel, k}; }

const Param prefs = st("prefs", "PrefsState");
const Param terminals = st("terminals", "TerminalManager");
const Param usage_cache = st("cache", "UsageCache");
const Param find_cache = st("cache", "FindCache");
const Param roots = st("roots", "PreviewRoots");
const Param queue = st("queue", "OfficeQueue");
const Param scans = st("scans", "DocgraphScans");
const Param watcher = st("watcher", "FileWatcher");
const Param notch = st("notch", "NotchState");
const Param browsers = st("browsers", "BrowserManager");
const Param supervisor = st("supervisor", "TunnelSupervisor");

constexpr auto M = RunMode::Main;
constexpr auto T = RunMode::Task;
constexpr auto P = RunMode::TaskPool;
constexpr auto TXT = ErrorForm::Text;
constexpr auto NAT = ErrorForm::Native;
constexpr auto TUN = ErrorForm::Tunnel;
constexpr auto NONE = ErrorForm::None;
constexpr auto DESKTOP_ONLY = PhoneAccess::None;
constexpr auto PHONE = PhoneAccess::Concurrent;
constexpr auto PHONE_ORDERED = PhoneAccess::Ordered;
constexpr bool SOCKET = true;
constexpr bool ON_SOCKET_THREAD = true;

std::vector<CommandSignature> build() {
  return {
      {"agent_profile_create", {text("agent"), text("name")}, T, TXT, PHONE},
      {"agent_profile_select", {prefs, text("agent"), text("id")}, T, TXT, PHONE},
      {"agent_profiles", {prefs, usage_cache, terminals}, T, TXT, PHONE},
      {"ai_install_claude_hook", {}, T, TXT},
      {"ai_usage", {usage_cache, terminals}, T, TXT, PHONE},
      {"app_paths", {}, M, TXT},
      {"app_platform", {prefs}, M, TXT},
      {"app_request_quit", {}, M, NONE},
      {"app_selftest_paths", {}, M, TXT},
      {"app_set_locale", {text("locale")}, M, TXT},
      {"app_shell", {prefs}, M, TXT},
      {"browser_list", {browsers}, M, TXT},
      {"browser_start",
       {browsers, text("sessionId"), path("cwd"), opt_u32("width"), opt_u32("height"), text("origin"),
        opt_text("startUrl")},
       T,
       TXT},
      {"browser_status", {browsers, text("sessionId")}, M, TXT},
      {"browser_stop", {browsers, text("sessionId"), boolean("purge")}, T, NONE},
      {"detect_project_roots", {}, M, TXT},
      {"docgraph_cancel", {scans, text("key"), opt_text("token")}, M, TXT},
      {"docgraph_scan", {scans, text("key"), text("token"), path("root")}, P, NAT},
      {"fs_copy", {path("from"), path("to")}, T, NAT},
      {"fs_create_dir", {path("path")}, T, NAT},
      {"fs_create_file", {path("path")}, T, NAT},
      {"fs_drag_out", {paths("paths")}, T, NAT},
      {"fs_find", {find_cache, path("root"), text("query"), opt_u64("limit")}, T, NAT, DESKTOP_ONLY, SOCKET},
      {"fs_list_dir", {path("path"), opt_u64("limit")}, T, NAT},
      {"fs_open_default", {path("path")}, M, NAT},
      {"fs_read_bytes", {path("path")}, T, NAT},
      {"fs_read_image", {path("path")}, T, NAT},
      {"fs_read_text", {path("path")}, T, NAT},
      {"fs_rename", {path("from"), path("to")}, T, NAT},
      {"fs_reveal", {path("path")}, M, NAT},
      {"fs_stat", {path("path")}, T, NAT},
      {"fs_trash", {path("path")}, T, NAT},
      {"fs_unwatch", {watcher, u64("id")}, M, TXT},
      {"fs_watch", {watcher, path("path")}, M, TXT},
      {"fs_write_text", {path("path"), text("content"), opt_u64("expectedModifiedMs")}, T, NAT},
      {"get_preferences", {prefs}, M, NONE},
      {"git_diff", {path("root"), path("path")}, T, TXT},
      {"git_status", {path("dir")}, T, TXT},
      {"list_dirs", {prefs, opt_path("path")}, M, TXT, PHONE},
      {"list_repo_dirs", {prefs}, M, TXT, PHONE},
      {"notch_focus_session", {notch, text("sessionId")}, T, TXT},
      {"notch_open_settings", {}, T, TXT},
      {"notch_refresh", {notch, opt_text("profileId")}, T, NONE},
      {"notch_set_prefs", {prefs, notch, record("next", "NotchPreferences")}, T, TXT},
      {"notch_set_visibility", {prefs, notch, record("visibility", "NotchVisibility")}, T, TXT},
      {"notch_state", {notch}, M, TXT},
      {"office_convert", {queue, roots, path("path"), opt_bool("force")}, T, NAT},
      {"preview_register", {roots, path("root")}, M, TXT},
      {"pty_ack", {terminals, u32("id"), u64("bytes")}, M, TXT, PHONE_ORDERED, SOCKET, ON_SOCKET_THREAD},
      {"pty_attach", {terminals, u32("id"), channel("onOutput")}, T, TXT, PHONE_ORDERED},
      {"pty_forget", {terminals, text("tag")}, T, NONE},
      {"pty_kill", {terminals, u32("id")}, M, TXT, PHONE_ORDERED},
      {"pty_launch_agent", {terminals, u32("id"), text("agent"), text("profile")}, T, TXT, PHONE},
      {"pty_list", {terminals}, M, TXT, PHONE},
      {"pty_metrics", {terminals}, T, TXT, PHONE},
      {"pty_presentation", {terminals, u32("id"), record("presentation", "TerminalPresentation")}, M, TXT, PHONE},
      {"pty_prune", {terminals, texts("keep")}, T, NONE},
      {"pty_resize", {terminals, u32("id"), u16("cols"), u16("rows")}, M, TXT, DESKTOP_ONLY, SOCKET, ON_SOCKET_THREAD},
      {"pty_saved", {terminals, text("tag")}, T, TXT},
      {"pty_saved_history", {terminals, text("tag")}, T, TXT},
      {"pty_spawn",
       {terminals, path("cwd"), u16("cols"), u16("rows"), opt_u16("cursorRow"), opt_u16("cursorCol"), opt_text("tag"),
        channel("onOutput")},
       T,
       TXT,
       PHONE_ORDERED},
      {"pty_view_claim", {terminals, u32("id"), u16("cols"), u16("rows")}, M, TXT, PHONE_ORDERED},
      {"pty_view_release", {terminals, u32("id"), u64("leaseId")}, M, TXT, PHONE_ORDERED},
      {"pty_view_renew", {terminals, u32("id"), u64("leaseId"), u16("cols"), u16("rows")}, M, TXT, PHONE_ORDERED},
      {"pty_write",
       {terminals, u32("id"), text("data"), opt_bool("binary")},
       M,
       TXT,
       PHONE_ORDERED,
       SOCKET,
       ON_SOCKET_THREAD},
      {"set_preferences", {prefs, record("next", "Preferences")}, M, TXT},
      {"shell_probe", {prefs, path("shell"), path("cwd")}, T, TXT},
      {"splash_ready", {}, T, NONE},
      {"tunnel_call", {supervisor, text("command"), json("args")}, P, TUN},
      {"tunnel_delete_api_key", {supervisor}, P, TUN},
      {"tunnel_doctor", {supervisor}, P, TUN},
      {"window_grow", {}, T, TXT},
  };
}

// Commands grouped by name length (7 to 22 bytes) for the matcher.
struct ByLength {
  std::array<std::vector<int>, 23> buckets;
};

const ByLength& by_length() {
  static const ByLength idx = [] {
    ByLength b;
    const auto& t = command_table();
    for (int i = 0; i < static_cast<int>(t.size()); ++i) b.buckets[t[i].name.size()].push_back(i);
    return b;
  }();
  return idx;
}

}  // namespace

const std::vector<CommandSignature>& command_table() {
  static const std::vector<CommandSignature> table = build();
  return table;
}

int command_index(std::string_view name) {
  if (name.size() < 7 || name.size() > 22) return -1;
  for (int i : by_length().buckets[name.size()])
    if (command_table()[i].name == name) return i;
  return -1;
}

const CommandSignature* find_command(std::string_view name) {
  int i = command_index(name);
  return i < 0 ? nullptr : &command_table()[i];
}

PhoneAccess phone_access(std::string_view name) {
  if (const CommandSignature* cmd = find_command(name)) return cmd->phone;
  for (const auto& extra : kBridgeOnlyCommands)
    if (extra.name == name) return extra.phone;
  return PhoneAccess::None;
}

}  // namespace velmor::app
