// Starts a private Xvfb for tests that need a display (when none is set).
#pragma once

#include <sys/types.h>

namespace velmor::fakes {

// Sets DISPLAY to a fresh Xvfb server unless DISPLAY is already set. The server
// ends with the test process (parent-death signal). Returns false when Xvfb
// cannot be started.
bool ensure_display();

// Starts a window manager (openbox) on the display that ensure_display() started,
// as every desktop session has one, and waits until it manages the screen. On a
// bare X server GTK asks the server at every drawn frame whether a window manager
// has come, a round trip that stalls the program's main thread: figures measured
// there are not what a user sees. True at once when DISPLAY was the caller's own;
// false when no window manager could be started within 10 s. It ends with the
// calling process.
bool ensure_window_manager();

}  // namespace velmor::fakes
