// The framework's menu area on GTK 3. Menus and their items are resources the
// page holds by id; the GTK widgets are views of them, built when a menu is
// shown (a popup, the window's menu bar, the tray) and kept in step with later
// changes. Activating an item sends its id to the channel the page gave for it.
#include "host/framework_menu.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/i18n.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "host/image_ops.h"
#include "host/window_ops.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

constexpr std::pair<Kind, const char*> kKindNames[] = {
    {Kind::Menu, "Menu"},       {Kind::MenuItem, "MenuItem"}, {Kind::Predefined, "Predefined"},
    {Kind::Submenu, "Submenu"}, {Kind::Check, "Check"},       {Kind::Icon, "Icon"}};

const char* kind_name(Kind k) {
  for (auto& [kind, name] : kKindNames)
    if (kind == k) return name;
  return "MenuItem";
}

std::optional<Kind> parse_kind(const json& value) {
  if (!value.is_string()) return std::nullopt;
  for (auto& [kind, name] : kKindNames)
    if (value == name) return kind;
  return std::nullopt;
}

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct Accel {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

struct Node {
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accel> accel;
  PixbufPtr icon;
  std::string predefined;  // Separator, Copy, About, ...
  json about;              // the About item's details
  std::vector<std::shared_ptr<Node>> items;
  // Live views: a menu item widget for every place the item shows, and for a
  // menu or submenu every GTK menu shell showing its items.
  std::vector<GtkWidget*> item_widgets;
  std::vector<GtkWidget*> shells;
};
using NodePtr = std::shared_ptr<Node>;

struct MenuState {
  std::map<uint32_t, NodePtr> resources;
  // The page's channel for each item id: activation sends the id there.
  std::map<std::string, std::shared_ptr<app::OutputChannel>> channels;
  uint64_t next_auto_id = 1;
  NodePtr window_menu;
  GtkWidget* window_bar = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  // Set while the program itself changes a check item, which GTK reports as an activation.
  bool syncing = false;
};

MenuState& state() {
  static MenuState s;
  return s;
}

uint32_t keep(const NodePtr& n) {
  uint32_t rid = next_resource_id();
  state().resources[rid] = n;
  return rid;
}

std::string bad_rid(uint32_t rid) { return "bad resource id " + std::to_string(rid); }

Result<NodePtr> find(const json& args, const char* key = "rid") {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned())
    return Result<NodePtr>::fail_text(std::string("missing `") + key + "`");
  uint32_t rid = it->get<uint32_t>();
  auto found = state().resources.find(rid);
  if (found == state().resources.end()) return Result<NodePtr>::fail_text(bad_rid(rid));
  return found->second;
}

// The resource named by `rid` and `kind`, when it is of that kind.
Result<NodePtr> find_of_kind(const json& args) {
  auto n = find(args);
  if (!n) return n;
  auto kind = parse_kind(args.value("kind", json()));
  if (!kind) return Result<NodePtr>::fail_text("unknown menu item kind");
  if ((*n)->kind != *kind) return Result<NodePtr>::fail_text(bad_rid(args["rid"].get<uint32_t>()));
  return n;
}

Result<NodePtr> find_container(const json& args) {
  auto n = find_of_kind(args);
  if (n && (*n)->kind != Kind::Menu && (*n)->kind != Kind::Submenu)
    return Result<NodePtr>::fail_text("unexpected menu item kind");
  return n;
}

// ---- accelerators ("CmdOrCtrl+Shift+K")

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_toupper(c));
  return s;
}

Result<Accel> parse_accelerator(const std::string& text) {
  Accel a;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // A trailing "+" is the plus key itself.
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  auto fail = [&] { return Result<Accel>::fail_text("invalid accelerator `" + text + "`"); };
  if (parts.empty()) return fail();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = upper(parts[i]);
    if (m == "CMDORCTRL" || m == "CMDORCONTROL" || m == "COMMANDORCONTROL" || m == "COMMANDORCTRL" || m == "CTRL" ||
        m == "CONTROL")
      a.mods = GdkModifierType(a.mods | GDK_CONTROL_MASK);
    else if (m == "SHIFT")
      a.mods = GdkModifierType(a.mods | GDK_SHIFT_MASK);
    else if (m == "ALT" || m == "OPTION")
      a.mods = GdkModifierType(a.mods | GDK_MOD1_MASK);
    else if (m == "SUPER" || m == "CMD" || m == "COMMAND" || m == "META")
      a.mods = GdkModifierType(a.mods | GDK_SUPER_MASK);
    else
      return fail();
  }
  const std::string key = parts.back();
  const std::string k = upper(key);
  static const std::map<std::string, const char*> named = {{"SPACE", "space"},
                                                           {"ENTER", "Return"},
                                                           {"RETURN", "Return"},
                                                           {"TAB", "Tab"},
                                                           {"ESC", "Escape"},
                                                           {"ESCAPE", "Escape"},
                                                           {"BACKSPACE", "BackSpace"},
                                                           {"DELETE", "Delete"},
                                                           {"INSERT", "Insert"},
                                                           {"HOME", "Home"},
                                                           {"END", "End"},
                                                           {"PAGEUP", "Page_Up"},
                                                           {"PAGEDOWN", "Page_Down"},
                                                           {"UP", "Up"},
                                                           {"DOWN", "Down"},
                                                           {"LEFT", "Left"},
                                                           {"RIGHT", "Right"},
                                                           {"ARROWUP", "Up"},
                                                           {"ARROWDOWN", "Down"},
                                                           {"ARROWLEFT", "Left"},
                                                           {"ARROWRIGHT", "Right"},
                                                           {"PLUS", "plus"},
                                                           {"+", "plus"},
                                                           {"MINUS", "minus"},
                                                           {"EQUAL", "equal"},
                                                           {"COMMA", "comma"},
                                                           {"PERIOD", "period"},
                                                           {"SLASH", "slash"}};
  if (auto it = named.find(k); it != named.end()) {
    a.key = gdk_keyval_from_name(it->second);
  } else if (g_utf8_strlen(key.c_str(), -1) == 1) {
    a.key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key.c_str())));
  } else if (k.size() >= 2 && k[0] == 'F' &&
             std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) a.key = gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
  } else if (k.size() == 4 && k.rfind("KEY", 0) == 0) {  // KeyA
    a.key = gdk_unicode_to_keyval(g_ascii_tolower(k[3]));
  } else if (k.size() == 6 && k.rfind("DIGIT", 0) == 0) {  // Digit1
    a.key = gdk_unicode_to_keyval(static_cast<guchar>(k[5]));
  }
  if (a.key == 0 || a.key == GDK_KEY_VoidSymbol) return fail();
  return a;
}

// ---- labels and icons

// The framework's "&" mnemonic marker as GTK's "_"; "&&" is a literal "&".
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

PixbufPtr menu_sized(GdkPixbuf* pb) {
  const int size = 16;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (h == size) return PixbufPtr(GDK_PIXBUF(g_object_ref(pb)));
  int sw = std::max(1, w * size / std::max(1, h));
  return PixbufPtr(gdk_pixbuf_scale_simple(pb, sw, size, GDK_INTERP_BILINEAR));
}

const std::map<std::string, std::pair<const char*, const char*>>& predefined_texts() {
  // Catalog key, or the text the framework uses where the catalog has none.
  static const std::map<std::string, std::pair<const char*, const char*>> texts = {
      {"Copy", {"native.menu.copy", nullptr}},
      {"Cut", {"native.menu.cut", nullptr}},
      {"Paste", {"native.menu.paste", nullptr}},
      {"SelectAll", {"native.menu.selectAll", nullptr}},
      {"Undo", {"native.menu.undo", nullptr}},
      {"Redo", {"native.menu.redo", nullptr}},
      {"Minimize", {"native.menu.minimize", nullptr}},
      {"Maximize", {nullptr, "Maximize"}},
      {"Fullscreen", {"native.menu.fullscreen", nullptr}},
      {"Hide", {"native.menu.hide", nullptr}},
      {"HideOthers", {"native.menu.hideOthers", nullptr}},
      {"ShowAll", {"native.menu.showAll", nullptr}},
      {"CloseWindow", {nullptr, "Close Window"}},
      {"Quit", {"native.menu.quit", nullptr}},
      {"About", {"native.menu.about", nullptr}},
      {"Services", {"native.menu.services", nullptr}},
      {"BringAllToFront", {nullptr, "Bring All to Front"}},
      {"Separator", {nullptr, ""}},
  };
  return texts;
}

// Application-menu items of another platform: kept in the menu, never shown here.
bool shown_on_this_desktop(const Node& n) {
  return !(n.kind == Kind::Predefined && (n.predefined == "Services" || n.predefined == "HideOthers" ||
                                          n.predefined == "ShowAll" || n.predefined == "BringAllToFront"));
}

// ---- widgets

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

void delete_link(gpointer data, GClosure*) { std::unique_ptr<WidgetLink> drop(static_cast<WidgetLink*>(data)); }

void track(const NodePtr& n, GtkWidget* w, GtkHost& h, bool shell) {
  (shell ? n->shells : n->item_widgets).push_back(w);
  auto link = std::make_unique<WidgetLink>(WidgetLink{n, &h, shell});
  g_signal_connect_data(w, "destroy", G_CALLBACK(forget_widget), link.release(), delete_link, GConnectFlags(0));
}

void run_predefined(GtkHost& h, const Node& n) {
  const std::string& p = n.predefined;
  WebKitWebView* view = h.view();
  if (p == "Copy")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
  else if (p == "Cut")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
  else if (p == "Paste")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  else if (p == "SelectAll")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (p == "Undo")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  else if (p == "Redo")
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  else if (p == "Minimize")
    gtk_window_iconify(h.window());
  else if (p == "Maximize" && h.window_ops())
    h.window_ops()->toggle_maximize();
  else if (p == "Fullscreen") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window()));
    bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(h.window()) : gtk_window_fullscreen(h.window());
  } else if (p == "Hide")
    gtk_widget_hide(GTK_WIDGET(h.window()));
  else if (p == "CloseWindow" || p == "Quit") {
    // The program's own quit handling decides (it may ask first).
    if (h.on_close_requested)
      h.on_close_requested();
    else
      h.exit_now(0);
  } else if (p == "About") {
    GtkWidget* dlg = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dlg);
    const json& m = n.about.is_object() ? n.about : json::object();
    auto text = [&](const char* key) { return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : ""; };
    gtk_about_dialog_set_program_name(about, text("name").empty() ? "Velmor" : text("name").c_str());
    std::string version = text("version");
    if (version.empty()) version = h.context().config.version;
    gtk_about_dialog_set_version(about, version.c_str());
    std::string comments = text("comments");
    gtk_about_dialog_set_comments(about,
                                  comments.empty() ? app::tr("native.menu.aboutComment").c_str() : comments.c_str());
    if (!text("copyright").empty()) gtk_about_dialog_set_copyright(about, text("copyright").c_str());
    if (!text("license").empty()) gtk_about_dialog_set_license(about, text("license").c_str());
    if (!text("website").empty()) gtk_about_dialog_set_website(about, text("website").c_str());
    if (!text("websiteLabel").empty()) gtk_about_dialog_set_website_label(about, text("websiteLabel").c_str());
    if (m.contains("authors") && m["authors"].is_array()) {
      std::vector<std::string> names;
      for (auto& a : m["authors"])
        if (a.is_string()) names.push_back(a.get<std::string>());
      std::vector<const char*> ptrs;
      for (auto& s : names) ptrs.push_back(s.c_str());
      ptrs.push_back(nullptr);
      gtk_about_dialog_set_authors(about, ptrs.data());
    }
    if (m.contains("icon") && !m["icon"].is_null()) {
      if (auto pb = icon_from_arg(m["icon"])) {
        gtk_about_dialog_set_logo(about, *pb);
        g_object_unref(*pb);
      }
    }
    gtk_window_set_transient_for(GTK_WINDOW(dlg), h.window());
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
  }
}

void on_item_activate(GtkMenuItem* w, gpointer data) {
  auto* link = static_cast<WidgetLink*>(data);
  NodePtr n = link->node.lock();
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
  auto ch = state().channels.find(n->id);
  if (ch != state().channels.end() && ch->second) ch->second->send_json(n->id);
}

void apply_accel(const Node& n, GtkWidget* w) {
  if (auto* label = GTK_ACCEL_LABEL(g_object_get_data(G_OBJECT(w), "velmor-label")))
    n.accel ? gtk_accel_label_set_accel(label, n.accel->key, n.accel->mods)
            : gtk_accel_label_set_accel(label, 0, GdkModifierType(0));
  // In the window's menu bar the shortcut also works.
  if (auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w), "velmor-accel-group"))) {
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

std::string shown_text(const Node& n) {
  if (n.kind != Kind::Predefined || !n.text.empty()) return n.text;
  auto it = predefined_texts().find(n.predefined);
  if (it == predefined_texts().end()) return n.text;
  return it->second.first ? app::tr(it->second.first) : it->second.second;
}

void fill_shell(const NodePtr& container, GtkWidget* shell, GtkHost& h, GtkAccelGroup* group);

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
    gtk_widget_set_visible(image, n->icon != nullptr);
  } else {
    gtk_container_add(GTK_CONTAINER(w), label);
    gtk_widget_show(label);
  }
  g_object_set_data(G_OBJECT(w), "velmor-label", label);
  if (group) g_object_set_data(G_OBJECT(w), "velmor-accel-group", group);
  apply_accel(*n, w);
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

void fill_shell(const NodePtr& container, GtkWidget* shell, GtkHost& h, GtkAccelGroup* group) {
  bool tracked = std::find(container->shells.begin(), container->shells.end(), shell) != container->shells.end();
  if (!tracked) {
    track(container, shell, h, true);
    if (group) g_object_set_data(G_OBJECT(shell), "velmor-accel-group", group);
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (auto& item : container->items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(item, h, group));
}

// Every view of `container` shows its items again.
void refresh_items(const NodePtr& container, GtkHost& h) {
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

// ---- building from the page's descriptions

std::string new_id(const json& opts) {
  if (auto it = opts.find("id"); it != opts.end() && it->is_string()) return it->get<std::string>();
  return std::to_string(state().next_auto_id++);
}

Status keep_channel(const std::string& id, GtkHost& h, const json& handler) {
  auto ch = channel_arg(h, handler);
  if (!ch) return Status::fail(ch.error());
  if (*ch) state().channels[id] = *ch;
  return ok_status();
}

Result<NodePtr> item_from_payload(GtkHost& h, const json& payload);

Result<NodePtr> make_node(GtkHost& h, Kind kind, const json& opts) {
  using R = Result<NodePtr>;
  auto n = std::make_shared<Node>();
  n->kind = kind;
  if (kind == Kind::Predefined) {
    auto item = opts.find("item");
    if (item == opts.end()) return R::fail_text("missing field `item`");
    if (item->is_string()) {
      n->predefined = item->get<std::string>();
    } else if (item->is_object() && item->size() == 1 && item->begin().key() == "About") {
      n->predefined = "About";
      n->about = item->begin().value();
    } else {
      return R::fail_text("unknown predefined menu item");
    }
    if (!predefined_texts().count(n->predefined))
      return R::fail_text("unknown predefined menu item `" + n->predefined + "`");
    n->id = std::to_string(state().next_auto_id++);
  } else {
    n->id = new_id(opts);
  }
  if (auto t = opts.find("text"); t != opts.end() && t->is_string()) n->text = t->get<std::string>();
  if (auto e = opts.find("enabled"); e != opts.end() && e->is_boolean()) n->enabled = e->get<bool>();
  if (auto c = opts.find("checked"); c != opts.end() && c->is_boolean()) n->checked = c->get<bool>();
  if (auto a = opts.find("accelerator");
      a != opts.end() && a->is_string() && kind != Kind::Predefined && kind != Kind::Submenu && kind != Kind::Menu) {
    auto accel = parse_accelerator(a->get<std::string>());
    if (!accel) return R::fail(accel.error());
    n->accel = *accel;
  }
  if (auto i = opts.find("icon"); i != opts.end() && !i->is_null() && (kind == Kind::Icon || kind == Kind::Submenu)) {
    // A named system icon belongs to another platform's menus: the item shows without one.
    if (!i->is_string()) {
      auto pb = icon_from_arg(*i);
      if (!pb) return R::fail(pb.error());
      n->icon.reset(*pb);
    }
  }
  if (auto items = opts.find("items");
      items != opts.end() && items->is_array() && (kind == Kind::Menu || kind == Kind::Submenu)) {
    for (auto& payload : *items) {
      auto child = item_from_payload(h, payload);
      if (!child) return child;
      n->items.push_back(*child);
    }
  }
  return n;
}

// One entry of an "items" list: an existing item as [rid, kind], or the
// description of a new one (predefined, check, icon, submenu, plain).
Result<NodePtr> item_from_payload(GtkHost& h, const json& payload) {
  using R = Result<NodePtr>;
  if (payload.is_array()) {
    if (payload.size() != 2) return R::fail_text("a menu item is [rid, kind]");
    auto n = find_of_kind(json{{"rid", payload[0]}, {"kind", payload[1]}});
    if (n && (*n)->kind == Kind::Menu) return R::fail_text("a menu cannot be an item");
    return n;
  }
  if (!payload.is_object()) return R::fail_text("data did not match any variant of untagged enum MenuItemPayloadKind");
  Kind kind;
  if (payload.contains("item"))
    kind = Kind::Predefined;
  else if (payload.contains("checked") && payload["checked"].is_boolean())
    kind = Kind::Check;
  else if (payload.contains("icon") && !payload["icon"].is_null())
    kind = Kind::Icon;
  else if (payload.contains("items"))
    kind = Kind::Submenu;
  else
    kind = Kind::MenuItem;
  if (kind != Kind::Predefined && !(payload.contains("text") && payload["text"].is_string()))
    return R::fail_text("data did not match any variant of untagged enum MenuItemPayloadKind");
  auto n = make_node(h, kind, payload);
  if (!n) return n;
  if (auto st = keep_channel((*n)->id, h, payload.value("handler", json())); !st) return R::fail(st.error());
  return n;
}

json item_resource(const NodePtr& n) { return json::array({keep(n), n->id, kind_name(n->kind)}); }

// ---- the window's menu bar

void show_window_menu(GtkHost& h, const NodePtr& menu) {
  MenuState& s = state();
  GtkWidget* view = GTK_WIDGET(h.view());
  GtkWidget* parent = gtk_widget_get_parent(view);
  GtkWidget* box = parent;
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
    if (at.contains("Physical"))
      pos = &at["Physical"];
    else if (at.contains("Logical"))
      pos = &at["Logical"], logical = true;
    else if (at.contains("x"))
      pos = &at;
  }
  if (pos && pos->is_object()) {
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

// ---- operations

Answer op_new(GtkHost& h, const json& args) {
  auto kind = parse_kind(args.value("kind", json()));
  if (!kind) return Answer::fail_text("unknown menu item kind");
  const json opts = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  auto n = make_node(h, *kind, opts);
  if (!n) return Answer::fail(n.error());
  if (auto st = keep_channel((*n)->id, h, args.value("handler", json())); !st) return Answer::fail(st.error());
  return Answer::json(json::array({keep(*n), (*n)->id}));
}

// Whether `item` is `container` or holds it somewhere below: adding it would
// make a menu that contains itself.
bool holds(const NodePtr& item, const NodePtr& container) {
  if (item == container) return true;
  for (auto& child : item->items)
    if (holds(child, container)) return true;
  return false;
}

enum class Where { Append, Prepend, Insert };

Answer add_items(GtkHost& h, const json& args, Where where) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  const json items = args.value("items", json::array());
  if (!items.is_array()) return Answer::fail_text("`items` is not a list");
  size_t position = 0;
  if (where == Where::Insert) {
    auto p = args.find("position");
    if (p == args.end() || !p->is_number_unsigned()) return Answer::fail_text("missing `position`");
    position = p->get<size_t>();
  }
  std::vector<NodePtr> made;
  for (auto& payload : items) {
    auto n = item_from_payload(h, payload);
    if (!n) return Answer::fail(n.error());
    if (holds(*n, *menu)) return Answer::fail_text("a menu cannot contain itself");
    made.push_back(*n);
  }
  auto& list = (*menu)->items;
  for (size_t i = 0; i < made.size(); ++i) {
    if (where == Where::Append)
      list.push_back(made[i]);
    else if (where == Where::Prepend)
      list.insert(list.begin(), made[i]);
    else
      list.insert(list.begin() + static_cast<ptrdiff_t>(std::min(position + i, list.size())), made[i]);
  }
  refresh_items(*menu, h);
  return Answer::json();
}

Answer op_remove(GtkHost& h, const json& args) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  auto item = args.value("item", json());
  if (!item.is_array() || item.size() != 2) return Answer::fail_text("`item` is [rid, kind]");
  auto n = find_of_kind(json{{"rid", item[0]}, {"kind", item[1]}});
  if (!n) return Answer::fail(n.error());
  auto& list = (*menu)->items;
  auto it = std::find(list.begin(), list.end(), *n);
  if (it == list.end()) return Answer::fail_text("the item is not in this menu");
  list.erase(it);
  refresh_items(*menu, h);
  return Answer::json();
}

Answer op_remove_at(GtkHost& h, const json& args) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  auto p = args.find("position");
  if (p == args.end() || !p->is_number_unsigned()) return Answer::fail_text("missing `position`");
  const size_t position = p->get<size_t>();
  auto& list = (*menu)->items;
  if (position >= list.size()) return Answer::json(nullptr);
  NodePtr gone = list[position];
  list.erase(list.begin() + static_cast<ptrdiff_t>(position));
  refresh_items(*menu, h);
  return Answer::json(item_resource(gone));
}

Answer op_items(const json& args) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  json out = json::array();
  for (auto& n : (*menu)->items) out.push_back(item_resource(n));
  return Answer::json(out);
}

NodePtr find_by_id(const NodePtr& menu, const std::string& id) {
  for (auto& n : menu->items) {
    if (n->id == id) return n;
    if (n->kind == Kind::Submenu)
      if (auto deeper = find_by_id(n, id)) return deeper;
  }
  return nullptr;
}

Answer op_get(const json& args) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  NodePtr n = find_by_id(*menu, text_arg(args, "id"));
  return Answer::json(n ? item_resource(n) : json(nullptr));
}

NodePtr predefined(GtkHost& h, const char* which) { return *make_node(h, Kind::Predefined, json{{"item", which}}); }

NodePtr submenu(const std::string& text, std::vector<NodePtr> items) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Submenu;
  n->id = std::to_string(state().next_auto_id++);
  n->text = text;
  n->items = std::move(items);
  return n;
}

// The framework's default menu for this desktop: File, Edit, Window, Help.
Answer op_create_default(GtkHost& h) {
  auto menu = std::make_shared<Node>();
  menu->kind = Kind::Menu;
  menu->id = std::to_string(state().next_auto_id++);
  auto about = *make_node(
      h, Kind::Predefined,
      json{
          {"item", {{"About", {{"name", h.context().config.product_name}, {"version", h.context().config.version}}}}}});
  menu->items = {
      submenu(app::tr("native.menu.file"), {predefined(h, "CloseWindow"), predefined(h, "Quit")}),
      submenu(app::tr("native.menu.edit"), {predefined(h, "Undo"), predefined(h, "Redo"), predefined(h, "Separator"),
                                            predefined(h, "Cut"), predefined(h, "Copy"), predefined(h, "Paste")}),
      submenu(app::tr("native.menu.window"),
              {predefined(h, "Minimize"), predefined(h, "Maximize"), predefined(h, "CloseWindow")}),
      submenu("Help", {about}),
  };
  return Answer::json(json::array({keep(menu), menu->id}));
}

Answer op_set_as_window_menu(GtkHost& h, const json& args) {
  auto n = find(args);
  if (!n) return Answer::fail(n.error());
  if ((*n)->kind != Kind::Menu) return Answer::fail_text(bad_rid(args["rid"].get<uint32_t>()));
  // Another window than "main" does not exist: nothing changes.
  if (auto w = args.find("window"); w != args.end() && w->is_string() && *w != "main") return Answer::json(nullptr);
  NodePtr previous = state().window_menu;
  show_window_menu(h, *n);
  if (!previous) return Answer::json(nullptr);
  return Answer::json(json::array({keep(previous), previous->id}));
}

Answer op_popup(GtkHost& h, const json& args) {
  auto menu = find_container(args);
  if (!menu) return Answer::fail(menu.error());
  if (auto w = args.find("window"); w != args.end() && w->is_string() && *w != "main") return Answer::json();
  if (auto shown = popup(h, *menu, args.value("at", json())); !shown) return Answer::fail(shown.error());
  return Answer::json();
}

Answer op_text(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if ((*n)->kind == Kind::Menu) return Answer::fail_text("unexpected menu item kind");
  return Answer::json(shown_text(**n));
}

Answer op_set_text(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if ((*n)->kind == Kind::Menu) return Answer::fail_text("unexpected menu item kind");
  (*n)->text = text_arg(args, "text");
  refresh_labels(**n);
  return Answer::json();
}

bool has_state(const Node& n) { return n.kind != Kind::Menu && n.kind != Kind::Predefined; }

Answer op_is_enabled(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if (!has_state(**n)) return Answer::fail_text("unexpected menu item kind");
  return Answer::json((*n)->enabled);
}

Answer op_set_enabled(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if (!has_state(**n)) return Answer::fail_text("unexpected menu item kind");
  auto e = args.find("enabled");
  if (e == args.end() || !e->is_boolean()) return Answer::fail_text("missing `enabled`");
  (*n)->enabled = e->get<bool>();
  for (GtkWidget* w : (*n)->item_widgets) gtk_widget_set_sensitive(w, (*n)->enabled);
  return Answer::json();
}

Answer op_set_accelerator(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if (!has_state(**n) || (*n)->kind == Kind::Submenu) return Answer::fail_text("unexpected menu item kind");
  auto a = args.value("accelerator", json());
  if (a.is_null()) {
    (*n)->accel.reset();
  } else {
    if (!a.is_string()) return Answer::fail_text("invalid accelerator");
    auto accel = parse_accelerator(a.get<std::string>());
    if (!accel) return Answer::fail(accel.error());
    (*n)->accel = *accel;
  }
  for (GtkWidget* w : (*n)->item_widgets) apply_accel(**n, w);
  return Answer::json();
}

Result<NodePtr> find_check(const json& args) {
  auto n = find(args);
  if (n && (*n)->kind != Kind::Check) return Result<NodePtr>::fail_text(bad_rid(args["rid"].get<uint32_t>()));
  return n;
}

Answer op_is_checked(const json& args) {
  auto n = find_check(args);
  if (!n) return Answer::fail(n.error());
  return Answer::json((*n)->checked);
}

Answer op_set_checked(const json& args) {
  auto n = find_check(args);
  if (!n) return Answer::fail(n.error());
  auto c = args.find("checked");
  if (c == args.end() || !c->is_boolean()) return Answer::fail_text("missing `checked`");
  (*n)->checked = c->get<bool>();
  state().syncing = true;
  for (GtkWidget* w : (*n)->item_widgets) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), (*n)->checked);
  state().syncing = false;
  return Answer::json();
}

Answer op_set_icon(const json& args) {
  auto n = find_of_kind(args);
  if (!n) return Answer::fail(n.error());
  if ((*n)->kind != Kind::Icon && (*n)->kind != Kind::Submenu) return Answer::fail_text("unexpected menu item kind");
  const json icon = args.value("icon", json());
  if (icon.is_null() || icon.is_string()) {
    (*n)->icon.reset();
  } else {
    auto pb = icon_from_arg(icon);
    if (!pb) return Answer::fail(pb.error());
    (*n)->icon.reset(*pb);
  }
  for (GtkWidget* w : (*n)->item_widgets) {
    auto* image = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "velmor-image"));
    if (!image) continue;
    if ((*n)->icon) gtk_image_set_from_pixbuf(GTK_IMAGE(image), menu_sized((*n)->icon.get()).get());
    gtk_widget_set_visible(image, (*n)->icon != nullptr);
  }
  return Answer::json();
}

// Application-menu operations of another platform: the resource must exist,
// nothing changes here.
Answer op_other_platform(const json& args, bool answers_menu) {
  auto n = find(args);
  if (!n) return Answer::fail(n.error());
  return answers_menu ? Answer::json(nullptr) : Answer::json();
}

}  // namespace

Result<GdkPixbuf*> icon_from_arg(const json& icon) {
  using R = Result<GdkPixbuf*>;
  if (icon.is_number_unsigned()) {
    GdkPixbuf* pb = image_resource(icon.get<uint32_t>());
    if (!pb) return R::fail_text("image resource " + std::to_string(icon.get<uint64_t>()) + " not found");
    return pb;
  }
  json request;
  std::string op;
  if (icon.is_array()) {
    op = "from_bytes";
    request = {{"bytes", icon}};
  } else if (icon.is_object() && icon.contains("rgba")) {
    op = "new";
    request = icon;
  } else {
    return R::fail_text("expected an image: a resource id, bytes or {rgba, width, height}");
  }
  Answer made = image_operation(op, request);
  if (!made.ok()) return R::fail(made.error);
  uint32_t rid = made.value.get<uint32_t>();
  GdkPixbuf* pb = image_resource(rid);
  close_image_resource(json{{"rid", rid}});
  if (!pb) return R::fail_text("image could not be read");
  return pb;
}

Result<GtkWidget*> menu_widget_for(GtkHost& host, uint32_t rid) {
  auto it = state().resources.find(rid);
  if (it == state().resources.end() || (it->second->kind != Kind::Menu && it->second->kind != Kind::Submenu))
    return Result<GtkWidget*>::fail_text(bad_rid(rid));
  GtkWidget* menu = gtk_menu_new();
  fill_shell(it->second, menu, host, nullptr);
  return menu;
}

Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const json& value) {
  using R = Result<std::shared_ptr<app::OutputChannel>>;
  if (value.is_null()) return std::shared_ptr<app::OutputChannel>();
  static const std::string prefix = "__CHANNEL__:";
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  const std::string digits = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
      std::stoull(digits) > UINT32_MAX)
    return R::fail_text("invalid channel value for handler, expected a string in the `__CHANNEL__:ID` format");
  return host.channel(static_cast<uint32_t>(std::stoull(digits)));
}

bool close_menu_resource(uint32_t rid) { return state().resources.erase(rid) > 0; }

void add_menu_operations(FrameworkTable& t) {
  t.add("menu", "new", op_new);
  t.add("menu", "append", [](GtkHost& h, const json& a) { return add_items(h, a, Where::Append); });
  t.add("menu", "prepend", [](GtkHost& h, const json& a) { return add_items(h, a, Where::Prepend); });
  t.add("menu", "insert", [](GtkHost& h, const json& a) { return add_items(h, a, Where::Insert); });
  t.add("menu", "remove", op_remove);
  t.add("menu", "remove_at", op_remove_at);
  t.add("menu", "items", [](GtkHost&, const json& a) { return op_items(a); });
  t.add("menu", "get", [](GtkHost&, const json& a) { return op_get(a); });
  t.add("menu", "popup", op_popup);
  t.add("menu", "create_default", [](GtkHost& h, const json&) { return op_create_default(h); });
  t.add("menu", "set_as_window_menu", op_set_as_window_menu);
  t.add("menu", "set_as_app_menu", [](GtkHost&, const json& a) { return op_other_platform(a, true); });
  for (const char* op : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"})
    t.add("menu", op, [](GtkHost&, const json& a) { return op_other_platform(a, false); });
  t.add("menu", "text", [](GtkHost&, const json& a) { return op_text(a); });
  t.add("menu", "set_text", [](GtkHost&, const json& a) { return op_set_text(a); });
  t.add("menu", "is_enabled", [](GtkHost&, const json& a) { return op_is_enabled(a); });
  t.add("menu", "set_enabled", [](GtkHost&, const json& a) { return op_set_enabled(a); });
  t.add("menu", "set_accelerator", [](GtkHost&, const json& a) { return op_set_accelerator(a); });
  t.add("menu", "is_checked", [](GtkHost&, const json& a) { return op_is_checked(a); });
  t.add("menu", "set_checked", [](GtkHost&, const json& a) { return op_set_checked(a); });
  t.add("menu", "set_icon", [](GtkHost&, const json& a) { return op_set_icon(a); });
}

}  // namespace velmor::host
