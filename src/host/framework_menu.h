// The menu area as the rest of the host sees it: the tray shows one of the
// page's menus ("plugin:menu|..." operations, added to the framework table by
// add_menu_operations in framework_ops.h). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "common/result.h"

namespace velmor::host {

class GtkHost;

// A new GTK menu showing the menu or submenu resource `rid`, kept in step with
// later changes to it (text, state, items). The caller owns the floating
// reference. Fails when `rid` names no menu.
Result<GtkWidget*> menu_widget_for(GtkHost& host, uint32_t rid);

}  // namespace velmor::host
