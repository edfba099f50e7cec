// The development browser's commands and its step of the setup sequence.
#pragma once

#include <memory>

namespace velmor::app {
class AppHandle;
class Dispatcher;
class StateRegistry;
}  // namespace velmor::app

namespace velmor::browser {

void register_commands(app::Dispatcher& d);

class BrowserManager;

// Builds the browser manager, sweeps sessions left by an earlier process,
// registers it as managed state and follows the saved Chromium path. The
// caller adds stop_all_browsers to the exit.
std::shared_ptr<BrowserManager> setup_browsers(const std::shared_ptr<app::AppHandle>& app, app::StateRegistry& states);

}  // namespace velmor::browser
