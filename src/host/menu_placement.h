// Where a menu shows in the window "main": as the window's menu bar, whose
// items' shortcuts then work, or as a popup at a point or at the pointer.
// Main thread only.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/menu_model.h"

namespace velmor::host {
class GtkHost;
}

namespace velmor::host::menu {

// `menu` becomes the window's menu bar, in place of the one shown before.
void show_window_menu(GtkHost& h, const NodePtr& menu);

// Pops `container` up at `at` ({"Physical": {x, y}}, {"Logical": {x, y}} or a
// physical {x, y}), or at the pointer when `at` names no point. Fails when the
// window is not shown.
Status popup(GtkHost& h, const NodePtr& container, const nlohmann::json& at);

}  // namespace velmor::host::menu
