// The window backdrop. This platform has no Mica material: "auto" says so in
// the log and changes nothing; any other value (no Mica asked for) needs no work.
#pragma once

#include <string>
#include <string_view>

namespace velmor::app {

// "solid" when the stored value is exactly "solid", otherwise "auto".
std::string normalize_backdrop(std::string_view stored);

// On the event loop's thread; never fails towards its caller.
void apply_window_backdrop(std::string_view value);

}  // namespace velmor::app
