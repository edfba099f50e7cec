// The terminal commands and the terminal step of the setup sequence.
#pragma once

namespace velmor::app {
class Dispatcher;
struct SetupContext;
}  // namespace velmor::app

namespace velmor::terminal {

void register_commands(app::Dispatcher& d);

// Builds the terminal manager, registers it as managed state and adds the
// stop of every terminal to the exit sequence.
void setup_terminals(app::SetupContext& ctx);

}  // namespace velmor::terminal
