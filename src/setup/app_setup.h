// The setup steps of the application shell itself: the start line, the empty
// usage state, and dressing the window "main" (backdrop, title, front-end
// watchdog, close handling and the quit question).
#pragma once

#include <filesystem>
#include <memory>

#include "app/quit.h"
#include "common/result.h"
#include "setup/setup.h"
#include "app/state_registry.h"

namespace velmor::app {

// Removes the temporary files of saves that an earlier run did not finish (it
// was killed in the middle), in the folders this program saves to: the data
// folder, its terminal records and the tunnel's state. A save in progress in
// another instance keeps its file.
void remove_leftover_saves();
void remove_leftover_saves_in(const Result<std::filesystem::path>& data_folder);

// "Velmor 0.2.5 iniciado, pid <pid>", and the exit's own first line.
void log_start_line(SetupContext& ctx);

// The empty states of the usage summary.
void register_usage_states(StateRegistry& states);

// Only when the host registered the window "main" (a MainWindow state): the
// backdrop of the loaded preferences (and again whenever its normalised value
// changes), the title, the front-end watchdog and the window-event handler.
void dress_main_window(SetupContext& ctx);

// The number of live terminals in the terminal manager's table, or nothing
// while no terminal manager is managed.
QuitController::OpenTerminals open_terminal_count(std::weak_ptr<StateRegistry> states);

}  // namespace velmor::app
