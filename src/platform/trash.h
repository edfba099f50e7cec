// The desktop's trash (freedesktop Trash through GIO): the item leaves its folder
// and the user can restore it from the file manager.
#pragma once

#include <optional>
#include <string>

namespace velmor::platform {

// Moves the item itself (a link, not its target) to the trash. None on success,
// otherwise GIO's description of the failure.
std::optional<std::string> move_to_trash(const std::string& path);

}  // namespace velmor::platform
