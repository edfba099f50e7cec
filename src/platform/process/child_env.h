// The environment of child processes: the program's own environment with the
// caller's settings laid over it, cleaned of an AppImage runtime's variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/spawn.h"

namespace velmor::process {

// One setting of a command: a value sets the name, no value removes it.
using EnvSetting = std::pair<std::string, std::optional<std::string>>;

// An environment by name, ordered by the bytes of the name; names compare
// exactly ("PATH" and "Path" are two names).
using EnvMap = std::map<std::string, std::string>;

// One change computed by the clean-up: a value sets the variable, none removes it.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

// The clean-up rule. Unless "APPDIR" or "APPIMAGE" is set and not empty, no
// change. Otherwise: the runtime's own variables are removed; the path lists
// (PATH, LD_LIBRARY_PATH, ...) lose their empty entries; and every variable with
// an entry under the AppDir loses those entries. A list left empty is removed.
// Changes come in ascending order of name.
std::vector<EnvChange> strip_appimage_env(const EnvMap& env);

// Applies changes to a map in order.
void apply_env_changes(EnvMap& env, const std::vector<EnvChange>& changes);

// Path lists: ":" separates entries and nothing quotes one (as for execvp and
// the dynamic loader), so a value always yields at least one entry. Joining
// fails (nullopt) when an entry holds a ":".
std::vector<std::string> split_path_list(std::string_view value);
std::optional<std::string> join_path_list(const std::vector<std::string>& entries);

// Whether `path`, cut into components, begins with every component of `folder`
// (repeated "/" and inner "." do not count; components compare exactly).
bool path_lies_under(std::string_view path, std::string_view folder);

// The whole environment a child gets ("NAME=value"): a snapshot of the program's
// environment, the settings laid over it in order, then the AppImage clean-up.
std::vector<std::string> child_environment(const std::vector<EnvSetting>& settings = {});

// Applies the AppImage clean-up to a prepared child's environment (launch.env, the
// child's whole environment), after the caller's own settings. Leaves launch.env
// exactly as it was when the clean-up is not triggered; otherwise rewrites it one
// entry per name in name order (a later entry of a name wins).
void apply_child_env(Launch& launch);

}  // namespace velmor::process
