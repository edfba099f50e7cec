/*
 * Turns menu nodes into GTK widgets and keeps the two in step. A node lists the live widgets that
 * show it, items and shells apart, and a destroy handler takes each widget off its list, so the
 * refresh functions can walk raw pointers. Building recurses from a shell through its items into
 * submenus. What a later refresh needs hangs on the widgets under "velmor-" keys, and the shared
 * syncing flag tells check changes made by code from a user's choice.
 */
#include "host/menu_widgets.h"

#include <algorithm>
#include <memory>

#include "host/gtk_host.h"
#include "host/menu_predefined.h"

namespace velmor::host::menu {

namespace {

// Scales to a height of 16 and keeps the proportions: 64x32 becomes 32x16. A pixbuf already that
// high comes back with a new reference, whatever its width. The max calls prevent a division by
// zero and a width of 0.
PixbufPtr menu_sized(GdkPixbuf* pb) {
  const int size = 16;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (h == size) return PixbufPtr(GDK_PIXBUF(g_object_ref(pb)));
  int sw = std::max(1, w * size / std::max(1, h));
  return PixbufPtr(gdk_pixbuf_scale_simple(pb, sw, size, GDK_INTERP_BILINEAR));
}

// What a signal handler gets. The weak reference lets a widget outlive its node; the host is a
// plain pointer and must outlive the widget.
struct WidgetLink {
  std::weak_ptr<Node> node;
  GtkHost* host;
  bool shell;
};

void forget_widget(GtkWidget* w, gpointer data) {
  auto* link = static_cast<WidgetLink*>(data);
  if (auto n = link->node.lock()) {
    auto& list = link->shell ? n->shells : n->item_widgets;
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
  }
}

// Runs when the handler's closure goes, at the latest with the widget; each connection therefore
// needs a link of its own.
void delete_link(gpointer data, GClosure*) { std::unique_ptr<WidgetLink> drop(static_cast<WidgetLink*>(data)); }

void track(const NodePtr& n, GtkWidget* w, GtkHost& h, bool shell) {
  (shell ? n->shells : n->item_widgets).push_back(w);
  auto link = std::make_unique<WidgetLink>(WidgetLink{n, &h, shell});
  g_signal_connect_data(w, "destroy", G_CALLBACK(forget_widget), link.release(), delete_link, GConnectFlags(0));
}

void on_item_activate(GtkMenuItem* w, gpointer data) {
  auto* link = static_cast<WidgetLink*>(data);
  NodePtr n = link->node.lock();
  // Setting a check item from code emits "activate" too; without the flag that would be taken for
  // a choice and sent to the page.
  if (!n || state().syncing) return;
  if (n->kind == Kind::Predefined) {
    run_predefined(*link->host, *n);
    return;
  }
  if (n->kind == Kind::Submenu) return;  // opening a submenu is not a choice
  if (n->kind == Kind::Check) {
    // GTK has toggled this widget; the item and its other views follow.
    n->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    state().syncing = true;
    for (GtkWidget* other : n->item_widgets)
      if (other != GTK_WIDGET(w)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), n->checked);
    state().syncing = false;
  }
  // An item whose id has no channel ends here, though a check item has already taken its new
  // state.
  auto ch = state().channels.find(n->id);
  if (ch != state().channels.end() && ch->second) ch->second->send_json(n->id);
}

void apply_accel(const Node& n, GtkWidget* w) {
  if (auto* label = GTK_ACCEL_LABEL(g_object_get_data(G_OBJECT(w), "velmor-label")))
    n.accel ? gtk_accel_label_set_accel(label, n.accel->key, n.accel->mods)
            : gtk_accel_label_set_accel(label, 0, GdkModifierType(0));
  // In the window's menu bar the shortcut also works.
  if (auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w), "velmor-accel-group"))) {
    // The registered shortcut is remembered on the widget because the node already holds the new
    // one. It must be removed before the data is replaced, as replacing it frees the old copy.
    auto* old = static_cast<Accel*>(g_object_get_data(G_OBJECT(w), "velmor-accel"));
    if (old) gtk_widget_remove_accelerator(w, group, old->key, old->mods);
    if (n.accel) {
      gtk_widget_add_accelerator(w, "activate", group, n.accel->key, n.accel->mods, GTK_ACCEL_VISIBLE);
      g_object_set_data_full(
          G_OBJECT(w), "velmor-accel", std::make_unique<Accel>(*n.accel).release(),
          +[](gpointer p) { std::unique_ptr<Accel> drop(static_cast<Accel*>(p)); });
    } else {
      g_object_set_data(G_OBJECT(w), "velmor-accel", nullptr);
    }
  }
}

GtkWidget* build_item(const NodePtr& n, GtkHost& h, GtkAccelGroup* group) {
  if (n->kind == Kind::Predefined && n->predefined == "Separator") {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    track(n, sep, h, false);
    return sep;
  }
  GtkWidget* w = n->kind == Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = gtk_accel_label_new("");
  gtk_label_set_text_with_mnemonic(GTK_LABEL(label), mnemonic(shown_text(*n)).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
  if (n->kind == Kind::Icon || n->kind == Kind::Submenu) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* image = gtk_image_new();
    if (n->icon) {
      PixbufPtr small = menu_sized(n->icon.get());
      gtk_image_set_from_pixbuf(GTK_IMAGE(image), small.get());
    }
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w), box);
    g_object_set_data(G_OBJECT(w), "velmor-image", image);
    gtk_widget_show_all(box);
    // Comes after show_all, which would show the image. An item without an icon still has one, so
    // refresh_icon can reveal it without a rebuild.
    gtk_widget_set_visible(image, n->icon != nullptr);
  } else {
    gtk_container_add(GTK_CONTAINER(w), label);
    gtk_widget_show(label);
  }
  g_object_set_data(G_OBJECT(w), "velmor-label", label);
  if (group) g_object_set_data(G_OBJECT(w), "velmor-accel-group", group);
  apply_accel(*n, w);
  // Set before the activate handler is connected, so building a checked item sends nothing.
  if (n->kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
  gtk_widget_set_sensitive(w, n->enabled);
  if (n->kind == Kind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (group) gtk_menu_set_accel_group(GTK_MENU(sub), group);
    fill_shell(n, sub, h, group);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
  }
  auto link = std::make_unique<WidgetLink>(WidgetLink{n, &h, false});
  g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), link.release(), delete_link, G_CONNECT_AFTER);
  track(n, w, h, false);
  gtk_widget_set_visible(w, shown_on_this_desktop(*n));
  return w;
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact because both markers are ASCII. "&Open" gives
// "_Open", "A && B" gives "A & B", "a_b" gives "a__b", and a lone "&" at the end gives "_".
std::string mnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

void fill_shell(const NodePtr& container, GtkWidget* shell, GtkHost& h, GtkAccelGroup* group) {
  // A shell is tracked on its first fill only; a refill would otherwise list it twice. The group
  // stays on the shell for refresh_items to pass in again.
  bool tracked = std::find(container->shells.begin(), container->shells.end(), shell) != container->shells.end();
  if (!tracked) {
    track(container, shell, h, true);
    if (group) g_object_set_data(G_OBJECT(shell), "velmor-accel-group", group);
  }
  // GTK returns a list of its own, so the walk survives destroying the children. Each destroyed
  // item also leaves its node's list.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (auto& item : container->items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(item, h, group));
}

void refresh_items(const NodePtr& container, GtkHost& h) {
  // Walked as a copy, because destroy handlers edit such lists while shells are refilled.
  auto shells = container->shells;
  for (GtkWidget* shell : shells)
    fill_shell(container, shell, h,
               static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(shell), "velmor-accel-group")));
}

void refresh_labels(const Node& n) {
  for (GtkWidget* w : n.item_widgets)
    if (auto* label = GTK_LABEL(g_object_get_data(G_OBJECT(w), "velmor-label")))
      gtk_label_set_text_with_mnemonic(label, mnemonic(shown_text(n)).c_str());
}

void refresh_enabled(const Node& n) {
  for (GtkWidget* w : n.item_widgets) gtk_widget_set_sensitive(w, n.enabled);
}

void refresh_accelerator(const Node& n) {
  for (GtkWidget* w : n.item_widgets) apply_accel(n, w);
}

// For check nodes only, since each widget is cast to a check item. The flag keeps on_item_activate
// from reporting the change.
void refresh_checked(const Node& n) {
  state().syncing = true;
  for (GtkWidget* w : n.item_widgets) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n.checked);
  state().syncing = false;
}

void refresh_icon(const Node& n) {
  for (GtkWidget* w : n.item_widgets) {
    auto* image = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "velmor-image"));
    // Only icon and submenu items carry an image. When the icon is gone, the old pixbuf stays set
    // but hidden.
    if (!image) continue;
    if (n.icon) gtk_image_set_from_pixbuf(GTK_IMAGE(image), menu_sized(n.icon.get()).get());
    gtk_widget_set_visible(image, n.icon != nullptr);
  }
}

}  // namespace velmor::host::menu
