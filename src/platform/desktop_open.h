// Handing items to the desktop through GIO: the default application for a path,
// and the freedesktop file manager showing an item selected in its folder.
#pragma once

#include <optional>
#include <string>

namespace velmor::platform {

// Opens `path` (a relative path counts from the current folder) with the default
// application for it, in the cleaned child environment; a folder opens in the
// file manager. None on success, otherwise the system's text.
std::optional<std::string> open_with_default_app(const std::string& path);

// Opens the folder that holds `path` (the path itself when it has no parent)
// with the default application for folders. None or the system's text.
std::optional<std::string> open_containing_folder(const std::string& path);

// None when the item exists (a link counts as itself), otherwise the system's
// text for why it cannot be found.
std::optional<std::string> check_item_exists(const std::string& path);

// Asks the session bus's FileManager1 to show the item selected ("ShowItems").
// None on success; otherwise why not ("no session bus", or the bus's error). A
// bus that does not answer gives up after a few seconds.
std::optional<std::string> show_item_in_file_manager(const std::string& path);

}  // namespace velmor::platform
