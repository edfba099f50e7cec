// The application commands: app_paths, app_platform, app_shell,
// detect_project_roots, app_selftest_paths, window_grow, splash_ready and
// app_request_quit.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

void register_app_commands(Dispatcher& d);

}  // namespace velmor::app
