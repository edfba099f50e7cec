// Which framework and plugin operations the page may call ("plugin:<area>|<op>").
// The program's own commands are not subject to this list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::config {

struct AllowEntry {
  bool local = true;                         // a page the program serves itself
  std::vector<std::string> windows{"main"};  // glob patterns on the window label
  std::vector<std::string> webviews;         // glob patterns on the web view label
};

struct CommandAllowlist {
  std::map<std::string, std::vector<AllowEntry>, std::less<>> allowed;
  std::vector<std::string> opener_url_scope;  // patterns the opener may open
};

CommandAllowlist build_allowlist();

// True when `name` is a framework or plugin operation ("plugin:" prefix).
bool is_framework_operation(std::string_view name);

// Empty when allowed; otherwise "Command <name> not allowed by ACL".
std::optional<std::string> acl_refusal(const CommandAllowlist& acl, std::string_view name, bool local_page,
                                       std::string_view window_label, std::string_view webview_label);

// The opener's URL test.
bool opener_url_allowed(const CommandAllowlist& acl, std::string_view url);

// Glob match where "*" is any run of characters and "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velmor::config
