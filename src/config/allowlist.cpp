/*
 * Builds a table of permitted operations and answers questions against it. build_allowlist fills a
 * map from operation keys to entries that say which kind of page, window and web view may call
 * them, plus a list of URL patterns for the opener. acl_refusal looks up a key and tests its
 * entries, while opener_url_allowed goes straight to the patterns; both leave the pattern matching
 * to glob_match. The table is passed in by const reference, so the checks do not change it.
 */
#include "config/allowlist.h"

#include <initializer_list>

namespace velmor::config {

// Runs without recursion by remembering only the latest star and where its run ends. With "a*c"
// against "abcc", the star first takes nothing, then "b", and the "c" matches at index 2; as text
// is left over, the star grows to "bc" and the last "c" completes the match.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      // Earlier stars need no second try, since a longer run there could not open a match that the
      // latest star misses.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so whatever pattern is left must have been stars alone: "main*"
  // accepts "main", but "main?" does not.
  return pi == p.size();
}

CommandAllowlist build_allowlist() {
  CommandAllowlist acl;
  auto add = [&](std::string_view area, std::initializer_list<std::string_view> ops) {
    for (auto op : ops) {
      std::string key = "plugin:" + std::string(area) + "|" + std::string(op);
      // A default entry admits a local page in the window labelled "main" and lists no web view
      // patterns, so the key "plugin:process|restart" is open to that window only.
      acl.allowed[key].push_back(AllowEntry{});
    }
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
              "version", "framework_version"});
  add("clipboard", {"read_text", "write_text"});
  // Listing "message" twice puts two equal entries under one key, which gives the same answer as
  // one.
  add("dialog", {"message", "message", "open", "save"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append",
               "create_default",
               "get",
               "insert",
               "is_checked",
               "is_enabled",
               "items",
               "new",
               "popup",
               "prepend",
               "remove",
               "remove_at",
               "set_accelerator",
               "set_as_app_menu",
               "set_as_help_menu_for_nsapp",
               "set_as_window_menu",
               "set_as_windows_menu_for_nsapp",
               "set_checked",
               "set_enabled",
               "set_icon",
               "set_text",
               "text"});
  add("notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                       "register_action_types", "register_listener", "remove_active", "request_permission", "show"});
  add("opener", {"open_url", "reveal_item_in_dir"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("process", {"restart"});
  add("resources", {"close"});
  add("tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  add("updater", {"check", "download", "download_and_install", "install"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window-state", {"filename", "restore_state", "save_window_state"});
  add("window", {"activity_name",
                 "available_monitors",
                 "current_monitor",
                 "cursor_position",
                 "get_all_windows",
                 "inner_position",
                 "inner_size",
                 "is_always_on_top",
                 "is_closable",
                 "is_decorated",
                 "is_enabled",
                 "is_focused",
                 "is_fullscreen",
                 "is_maximizable",
                 "is_maximized",
                 "is_minimizable",
                 "is_minimized",
                 "is_resizable",
                 "is_visible",
                 "monitor_from_point",
                 "outer_position",
                 "outer_size",
                 "primary_monitor",
                 "scale_factor",
                 "scene_identifier",
                 "theme",
                 "title",
                 "internal_toggle_maximize",
                 "close",
                 "minimize",
                 "set_theme",
                 "start_dragging",
                 "toggle_maximize"});
  // A pattern has to cover the whole URL and letter case counts, so the scheme must appear in
  // lower case at the very start.
  acl.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return acl;
}

// With a start position of 0, rfind can only match at the beginning, which makes this a prefix
// test without a scan of the rest.
bool is_framework_operation(std::string_view name) { return name.rfind("plugin:", 0) == 0; }

std::optional<std::string> acl_refusal(const CommandAllowlist& acl, std::string_view name, bool local_page,
                                       std::string_view window_label, std::string_view webview_label) {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = acl.allowed.find(name);
  if (it != acl.allowed.end()) {
    for (const auto& e : it->second) {
      // An entry for the other kind of page is passed over whatever its patterns. In a fitting
      // entry one match is enough, on either the window or the web view label.
      if (e.local != local_page) continue;
      for (const auto& w : e.windows)
        if (glob_match(w, window_label)) return std::nullopt;
      for (const auto& w : e.webviews)
        if (glob_match(w, webview_label)) return std::nullopt;
    }
  }
  // An unknown operation and a known one called from the wrong place get the same text.
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool opener_url_allowed(const CommandAllowlist& acl, std::string_view url) {
  for (const auto& p : acl.opener_url_scope)
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace velmor::config
