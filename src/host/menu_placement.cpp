/*
 * Puts a menu's items on screen, as a bar above the web view or as a popup over it; fill_shell
 * builds the widgets in both cases. The bar and its accelerator group live in the shared menu
 * state, so a later call replaces the bar and reuses the group. A popup is built anew for each
 * call and destroyed after it closes.
 */
#include "host/menu_placement.h"

#include "host/gtk_host.h"
#include "host/menu_widgets.h"

namespace velmor::host::menu {

using nlohmann::json;

void show_window_menu(GtkHost& h, const NodePtr& menu) {
  MenuState& s = state();
  GtkWidget* view = GTK_WIDGET(h.view());
  GtkWidget* parent = gtk_widget_get_parent(view);
  GtkWidget* box = parent;
  // On a later call the view already sits in the box, which is reused. On the first, the extra
  // reference keeps the view alive between leaving its parent and entering the box.
  if (!GTK_IS_BOX(parent)) {
    // The view moves into a box below the bar.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(parent), view);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(parent), box);
    gtk_widget_show(box);
  }
  if (!s.accel_group) {
    s.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(h.window(), s.accel_group);
  }
  // The old bar goes before the pointer is overwritten: its weak pointer nulls s.window_bar when
  // it is finalized, and that must not hit the new bar.
  if (s.window_bar) gtk_widget_destroy(s.window_bar);
  s.window_bar = gtk_menu_bar_new();
  g_object_add_weak_pointer(G_OBJECT(s.window_bar), reinterpret_cast<gpointer*>(&s.window_bar));
  fill_shell(menu, s.window_bar, h, s.accel_group);
  gtk_box_pack_start(GTK_BOX(box), s.window_bar, FALSE, FALSE, 0);
  gtk_widget_show(s.window_bar);
  s.window_menu = menu;
}

// ---- popups

Status popup(GtkHost& h, const NodePtr& container, const json& at) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(h.view()));
  if (!target) return Status::fail_text("the window \"main\" is not shown");
  GtkWidget* menu = gtk_menu_new();
  // Without an accelerator group the shortcuts are shown but not registered.
  fill_shell(container, menu, h, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(h.view()), nullptr);
  // Gone once closed; a chosen item is activated after the menu closes, so
  // the menu goes at the next idle moment.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(
                         +[](gpointer p) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(p));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  GdkRectangle rect{0, 0, 1, 1};
  double scale = gtk_widget_get_scale_factor(GTK_WIDGET(h.window()));
  const json* pos = nullptr;
  bool logical = false;
  if (at.is_object()) {
    // Physical wins over Logical, and a bare point is recognized by its "x": {"y": 5} alone means
    // the pointer.
    if (at.contains("Physical"))
      pos = &at["Physical"];
    else if (at.contains("Logical"))
      pos = &at["Logical"], logical = true;
    else if (at.contains("x"))
      pos = &at;
  }
  if (pos && pos->is_object()) {
    // A missing coordinate counts as 0. GDK works in logical pixels, so at scale 2 a physical
    // (301, 100) becomes 150.5, cut to 150, and 50.
    double x = pos->value("x", 0.0), y = pos->value("y", 0.0);
    rect.x = static_cast<int>(logical ? x : x / scale);
    rect.y = static_cast<int>(logical ? y : y / scale);
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
    gdk_window_get_device_position(target, pointer, &rect.x, &rect.y, nullptr);
  }
  gtk_menu_popup_at_rect(GTK_MENU(menu), target, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return ok_status();
}

}  // namespace velmor::host::menu
