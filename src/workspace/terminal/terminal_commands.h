// The terminal commands and the terminal step of the setup sequence.
#pragma once

namespace velmor::app {
class Dispatcher;
struct SetupContext;
}  // namespace velmor::app

namespace velmor::terminal {

class TerminalManager;

void register_commands(app::Dispatcher& d);

// Builds the terminal manager, registers it as managed state and adds the
// stop of every terminal to the exit sequence.
void setup_terminals(app::SetupContext& ctx);

// The exit's terminal step: stops the autosave and the tick, then every terminal.
void exit_terminals(const TerminalManager& m);

}  // namespace velmor::terminal
