// Opening items with the desktop: the default application for a path, and the
// file manager showing an item selected in its folder.
#pragma once

#include <optional>
#include <string>

namespace velmor::workspace {

// Opens `path` (a relative path counts from the current folder) with the
// default application for it; a folder opens in the file manager. The error is
// the system's text.
std::optional<std::string> open_with_default_app(const std::string& path);

// Shows the item selected in the file manager (freedesktop FileManager1
// "ShowItems" on the session bus); without such a file manager the item's folder
// is opened instead. The error is the system's text (for instance for an item
// that does not exist).
std::optional<std::string> reveal_in_file_manager(const std::string& path);

}  // namespace velmor::workspace
