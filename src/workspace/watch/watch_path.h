// Path identity of the watcher: paths compare component by component, so
// "/p/a.txt", "/p//a.txt", "/p/./a.txt" and "/p/a.txt/" are one path.
#pragma once

#include <optional>
#include <string>

namespace velmor::workspace {

// True for a path that begins with "/".
bool is_absolute_watch_path(const std::string& path);

// The path with repeated separators, a trailing separator and "." components
// removed ("/" stays "/"). ".." is an ordinary component.
std::string normalize_watch_path(const std::string& path);

// The normalized path without its last component; none for "/" and for a path
// with a single relative component.
std::optional<std::string> watch_path_parent(const std::string& normalized);

}  // namespace velmor::workspace
