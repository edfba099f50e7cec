// The GTK views of the menu model: menu items and the shells (menu bars,
// menus) showing a menu's items, built from the nodes and kept in step when a
// node changes. Activating an item sends its id to the channel the page gave
// for it. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "host/menu_model.h"

namespace velmor::host {
class GtkHost;
}

namespace velmor::host::menu {

// The framework's "&" mnemonic marker as GTK's "_"; "&&" is a literal "&".
std::string mnemonic(const std::string& text);

// `shell` shows the items of `container` (what it showed before goes) and
// follows later changes to them. With `group`, the items' shortcuts work too
// (the window's menu bar).
void fill_shell(const NodePtr& container, GtkWidget* shell, GtkHost& h, GtkAccelGroup* group);

// Every view of `container` shows its items again.
void refresh_items(const NodePtr& container, GtkHost& h);

// Every view of `n` takes up its changed text, enabled state, shortcut,
// check state or icon.
void refresh_labels(const Node& n);
void refresh_enabled(const Node& n);
void refresh_accelerator(const Node& n);
void refresh_checked(const Node& n);
void refresh_icon(const Node& n);

}  // namespace velmor::host::menu
