// The desktop's file manager, as the page names it to the user.
#pragma once

#include <string>

namespace velmor::platform {

// The name of the default application for folders ("inode/directory"), or
// "Files" when the desktop has none.
std::string desktop_file_manager_name();

}  // namespace velmor::platform
