// Predefined menu items (Copy, Quit, About, Separator, ...): the text each
// shows, which of them this desktop shows, and what choosing one does.
// Main thread only.
#pragma once

#include <string>

#include "host/menu_model.h"

namespace velmor::host {
class GtkHost;
}

namespace velmor::host::menu {

// Whether `name` is a predefined item this host knows.
bool is_predefined(const std::string& name);

// The text an item shows: its own, or a predefined item's default text.
std::string shown_text(const Node& n);

// Application-menu items of another platform: kept in the menu, never shown here.
bool shown_on_this_desktop(const Node& n);

// Does what the predefined item `n` stands for: an editing command in the
// page, a window change, the program's quit handling or the About dialog.
void run_predefined(GtkHost& h, const Node& n);

}  // namespace velmor::host::menu
