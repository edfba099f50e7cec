// The terminal commands and the terminal step of the setup sequence.
#pragma once

#include <functional>
#include <memory>

namespace velmor::app {
class AppHandle;
class Dispatcher;
class StateRegistry;
}  // namespace velmor::app

namespace velmor::terminal {

class TerminalManager;

void register_commands(app::Dispatcher& d);

// Builds the terminal manager with its loops and registers it as managed
// state. Returns the stop of every terminal, which the exit sequence runs in
// the terminals' place.
std::function<void()> setup_terminals(const std::shared_ptr<app::AppHandle>& app, app::StateRegistry& states);

// The exit's terminal step: stops the autosave and the tick, then every terminal.
void exit_terminals(const TerminalManager& m);

}  // namespace velmor::terminal
