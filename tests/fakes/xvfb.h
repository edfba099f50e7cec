// Starts a private Xvfb for tests that need a display (when none is set).
#pragma once

#include <sys/types.h>

namespace velmor::fakes {

// Sets DISPLAY to a fresh Xvfb server unless DISPLAY is already set. The server
// ends with the test process (parent-death signal). Returns false when Xvfb
// cannot be started.
bool ensure_display();

}  // namespace velmor::fakes
