// The framework's menu operations on GTK 3. Menus and their items are
// resources the page holds by id (menu_model.h); the GTK widgets are views of
// them (menu_widgets.h), built when a menu is shown (a popup, the window's
// menu bar, the tray) and kept in step with later changes. Activating an item
// sends its id to the channel the page gave for it.
#include "host/framework_menu.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "host/menu_accelerator.h"
#include "host/menu_model.h"
#include "host/menu_payload.h"
#include "host/menu_placement.h"
#include "host/menu_predefined.h"
#include "host/menu_widgets.h"

namespace velmor::host {

using app::Answer;
using nlohmann::json;

namespace menu {

namespace {

// Builds a node from the page's description and answers [rid, id]: the first names the resource in
// later calls, the second is the item's own id. The node enters the resource table only at the
// end, so a failure on the way leaves no resource behind.
Answer op_new(GtkHost& h, const json& args) {
  OpArgs in("new", args);
  const std::string kind_name = in.text("kind");
  const json* options = in.opt_object("options");
  if (!in) return in.failure();
  // The kind is read as plain text first, so that an unknown name can be reported together with
  // the accepted ones.
  auto kind = parse_kind(json(kind_name));
  if (!kind)
    return Answer::fail_text(invalid_args_text(
        "new", "kind",
        unknown_variant_text(kind_name, {"Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon"})));
  auto n = make_node(h, *kind, options ? *options : json::object());
  if (!n) return Answer::fail(n.error());
  // The handler is stored under the node's id, which exists only once make_node has run.
  if (auto st = keep_channel((*n)->id, h, args.value("handler", json())); !st) return Answer::fail(st.error());
  return Answer::json(json::array({keep(*n), (*n)->id}));
}

// Whether `item` is `container` or holds it somewhere below: adding it would
// make a menu that contains itself.
bool holds(const NodePtr& item, const NodePtr& container) {
  // Compares node identity, not ids, and walks down the item's own subtree. Appending submenu A to
  // its child B is refused because A holds B; appending a menu to itself is refused by this first
  // test. Recursive walks such as find_by_id would not end on a cycle.
  if (item == container) return true;
  for (auto& child : item->items)
    if (holds(child, container)) return true;
  return false;
}

enum class Where { Append, Prepend, Insert };

// One body for the three ways of adding. All payloads are turned into nodes and checked before the
// list is touched, so one bad item means that none is added.
Answer add_items(GtkHost& h, const json& args, Where where) {
  const std::string op = where == Where::Append ? "append" : where == Where::Prepend ? "prepend" : "insert";
  OpArgs in(op, args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  const json* items = in.opt_list("items");
  // The position is required for an insert and not read for the other two.
  const uint64_t position = where == Where::Insert ? in.u64("position") : 0;
  if (!in) return in.failure();
  std::vector<NodePtr> made;
  // A missing "items" is treated as an empty list: nothing is added and the call still succeeds.
  for (auto& payload : items ? *items : json::array()) {
    auto n = item_from_payload(h, payload, op);
    if (!n) return Answer::fail(n.error());
    if (holds(*n, *menu)) return Answer::fail_text("a menu cannot contain itself");
    made.push_back(*n);
  }
  auto& list = (*menu)->items;
  // Offsetting by `i` keeps the given order. Inserting X and Y at position 1 of [A, B] gives [A,
  // X, Y, B]; prepending them gives [X, Y, A, B], where a fixed begin() would reverse them. A
  // position past the end is cut to the list's size, so inserting at 9 into [A, B] appends.
  for (size_t i = 0; i < made.size(); ++i) {
    if (where == Where::Append)
      list.push_back(made[i]);
    else if (where == Where::Prepend)
      list.insert(list.begin() + static_cast<ptrdiff_t>(i), made[i]);
    else
      list.insert(list.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(position + i, list.size())), made[i]);
  }
  refresh_items(*menu, h);
  return Answer::json();
}

// Takes an item out of the menu but leaves the resource table alone, so the item's rid can still
// be used, for example to add it elsewhere.
Answer op_remove(GtkHost& h, const json& args) {
  OpArgs in("remove", args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  const json* item = in.opt_list("item");
  if (!in) return in.failure();
  // The length is checked before the two elements are indexed below.
  if (!item || item->size() != 2) return Answer::fail_text("`item` is [rid, kind]");
  // The pair is rewritten as an object with "rid" and "kind" so that find_of_kind can resolve it
  // like the top-level arguments of other operations.
  const json ref{{"rid", (*item)[0]}, {"kind", (*item)[1]}};
  OpArgs item_args("remove", ref);
  auto n = find_of_kind(item_args);
  if (!n) return Answer::fail(n.error());
  auto& list = (*menu)->items;
  // Searches by node identity and only among direct children; an item inside a nested submenu
  // counts as not being in this menu.
  auto it = std::find(list.begin(), list.end(), *n);
  if (it == list.end()) return Answer::fail_text("the item is not in this menu");
  list.erase(it);
  refresh_items(*menu, h);
  return Answer::json();
}

// A position at or past the end names no item: it fails as a bad argument,
// with the menu's length in the cause.
Answer op_remove_at(GtkHost& h, const json& args) {
  OpArgs in("remove_at", args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  const uint64_t position = in.u64("position");
  if (!in) return in.failure();
  auto& list = (*menu)->items;
  if (position >= list.size())
    return Answer::fail_text(invalid_args_text("remove_at", "position",
                                               "invalid value: integer `" + std::to_string(position) +
                                                   "`, expected a position below " + std::to_string(list.size())));
  // The copy keeps the node alive after the erase, since the answer hands it back to the page as a
  // resource.
  NodePtr gone = list[position];
  list.erase(list.begin() + static_cast<ptrdiff_t>(position));
  refresh_items(*menu, h);
  return Answer::json(item_resource(gone));
}

// Lists direct children only; a submenu appears as one entry, and its content is asked for with
// its own rid.
Answer op_items(const json& args) {
  OpArgs in("items", args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  json out = json::array();
  for (auto& n : (*menu)->items) out.push_back(item_resource(n));
  return Answer::json(out);
}

// Depth-first in menu order, and the first match wins: an item is compared before its own submenu
// is searched, and that submenu before the items after it. The container itself is not compared.
NodePtr find_by_id(const NodePtr& menu, const std::string& id) {
  for (auto& n : menu->items) {
    if (n->id == id) return n;
    if (n->kind == Kind::Submenu)
      if (auto deeper = find_by_id(n, id)) return deeper;
  }
  return nullptr;
}

Answer op_get(const json& args) {
  OpArgs in("get", args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  const std::string id = in.text("id");
  if (!in) return in.failure();
  NodePtr n = find_by_id(*menu, id);
  // An unknown id is a normal answer of null, not a failure.
  return Answer::json(n ? item_resource(n) : json(nullptr));
}

// Only for names that make_node accepts as a bare string, because the result is unwrapped
// directly.
NodePtr predefined(GtkHost& h, const char* which) { return *make_node(h, Kind::Predefined, json{{"item", which}}); }

// Builds a submenu node without entering it in the resource table; the page gets at it through its
// parent with "items" or "get". The id comes from the same counter as the default menu's.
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
  // About is built apart from the other predefined items because it carries data, the product name
  // and version, where they are named by a plain string.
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
  // Only the top menu is kept here. Creating it does not show it; that takes set_as_window_menu or
  // popup.
  return Answer::json(json::array({keep(menu), menu->id}));
}

// Puts a menu in the window and answers the one it replaces as [rid, id], or null when there was
// none, so the page can restore it later.
Answer op_set_as_window_menu(GtkHost& h, const json& args) {
  OpArgs in("set_as_window_menu", args);
  auto n = find(in);
  if (!n) return Answer::fail(n.error());
  in.main_window("window");
  if (!in) return in.failure();
  // A submenu or a plain item resolves to a node too, but only a top-level Menu can be the
  // window's bar, so others get the same error as an unknown rid.
  if ((*n)->kind != Kind::Menu) return Answer::fail_text(bad_rid(in.u32("rid")));
  // Read before show_window_menu, so that the answer names the menu in place before this call.
  NodePtr previous = state().window_menu;
  show_window_menu(h, *n);
  if (!previous) return Answer::json(nullptr);
  return Answer::json(json::array({keep(previous), previous->id}));
}

// Opens a menu or submenu at a point. The coordinates are checked here, yet popup() receives the
// whole "at" value, because the Physical or Logical wrapper says which units they are in.
Answer op_popup(GtkHost& h, const json& args) {
  OpArgs in("popup", args);
  auto menu = find_container(in);
  if (!menu) return Answer::fail(menu.error());
  in.main_window("window");
  // At {Physical: {x, y}}, {Logical: {x, y}} or {x, y}; none: at the pointer.
  const json* at = in.opt_object("at");
  if (!in) return in.failure();
  if (at) {
    // Physical is looked for first, then Logical; with neither key the object itself is taken as
    // the point. {"Logical": {"x": 10, "y": 20}} therefore checks the inner map, and {"x": 10,
    // "y": 20} checks itself.
    const json* pos = at->contains("Physical") ? &(*at)["Physical"] : at->contains("Logical") ? &(*at)["Logical"] : at;
    if (!pos->is_object()) return Answer::fail_text(invalid_args_text("popup", "at", invalid_type_text(*pos, "a map")));
    // A second reader over the inner map; the numbers are read only so that a missing or mistyped
    // one fails before anything is shown.
    OpArgs point("popup", *pos);
    point.number("x");
    point.number("y");
    if (!point) return point.failure();
  }
  if (auto shown = popup(h, *menu, at ? *at : json()); !shown) return Answer::fail(shown.error());
  return Answer::json();
}

// Answers what shown_text gives for the node rather than the stored field, so it may differ from
// the last text that was set.
Answer op_text(const json& args) {
  OpArgs in("text", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  if ((*n)->kind == Kind::Menu) return Answer::fail_text("unexpected menu item kind");
  return Answer::json(shown_text(**n));
}

Answer op_set_text(const json& args) {
  OpArgs in("set_text", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  const std::string text = in.text("text");
  if (!in) return in.failure();
  if ((*n)->kind == Kind::Menu) return Answer::fail_text("unexpected menu item kind");
  (*n)->text = text;
  // The node is the source of truth and the widgets follow it: the setters change the node first,
  // then refresh the views already built from it.
  refresh_labels(**n);
  return Answer::json();
}

// Says which kinds carry an enabled flag the page may read or set. Menus and predefined items do
// not, and the accelerator operation rules out submenus on top of that.
bool has_state(const Node& n) { return n.kind != Kind::Menu && n.kind != Kind::Predefined; }

Answer op_is_enabled(const json& args) {
  OpArgs in("is_enabled", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  if (!has_state(**n)) return Answer::fail_text("unexpected menu item kind");
  return Answer::json((*n)->enabled);
}

Answer op_set_enabled(const json& args) {
  OpArgs in("set_enabled", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  const bool enabled = in.flag("enabled");
  if (!in) return in.failure();
  if (!has_state(**n)) return Answer::fail_text("unexpected menu item kind");
  (*n)->enabled = enabled;
  refresh_enabled(**n);
  return Answer::json();
}

// Sets the shortcut, or removes it when none is given. Arguments and kind are both checked before
// the node changes.
Answer op_set_accelerator(const json& args) {
  OpArgs in("set_accelerator", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  auto given = in.opt_text("accelerator");
  if (!in) return in.failure();
  if (!has_state(**n) || (*n)->kind == Kind::Submenu) return Answer::fail_text("unexpected menu item kind");
  if (!given) {
    (*n)->accel.reset();
  } else {
    // Parsed into a local first, so an unreadable shortcut leaves the old one in force.
    auto accel = parse_accelerator(*given);
    if (!accel) return Answer::fail(accel.error());
    (*n)->accel = *accel;
  }
  refresh_accelerator(**n);
  return Answer::json();
}

// Lookup for the operations that only fit check items. A rid of another kind gets the same error
// as one that does not exist.
Result<NodePtr> find_check(OpArgs& in) {
  auto n = find(in);
  if (n && (*n)->kind != Kind::Check) return Result<NodePtr>::fail_text(bad_rid(in.u32("rid")));
  return n;
}

Answer op_is_checked(const json& args) {
  OpArgs in("is_checked", args);
  auto n = find_check(in);
  if (!n) return Answer::fail(n.error());
  return Answer::json((*n)->checked);
}

// Sets the state outright rather than toggling it, so repeating a call with the same value ends in
// the same state.
Answer op_set_checked(const json& args) {
  OpArgs in("set_checked", args);
  auto n = find_check(in);
  if (!n) return Answer::fail(n.error());
  const bool checked = in.flag("checked");
  if (!in) return in.failure();
  (*n)->checked = checked;
  refresh_checked(**n);
  return Answer::json();
}

// A null icon takes the icon away; any other value is an image (a resource,
// bytes, a file's path or pixels) that must load.
Answer op_set_icon(const json& args) {
  OpArgs in("set_icon", args);
  auto n = find_of_kind(in);
  if (!n) return Answer::fail(n.error());
  // The other kinds have no place for an icon and are turned away before any image is loaded.
  if ((*n)->kind != Kind::Icon && (*n)->kind != Kind::Submenu) return Answer::fail_text("unexpected menu item kind");
  if (const json* icon = in.opt_value("icon")) {
    // The image is loaded before the old icon is replaced, so a failed load keeps the icon that
    // was there.
    auto pb = icon_from_arg(*icon);
    if (!pb) return Answer::fail_text(invalid_args_text("set_icon", "icon", error_text(pb.error())));
    (*n)->icon.reset(*pb);
  } else {
    (*n)->icon.reset();
  }
  refresh_icon(**n);
  return Answer::json();
}

// Application-menu operations of another platform: the resource must exist,
// nothing changes here.
Answer op_other_platform(const std::string& op, const json& args, bool answers_menu) {
  // Looks the resource up only to report a bad rid. `answers_menu` picks between an explicit null,
  // meaning no previous menu, and an empty answer.
  OpArgs in(op, args);
  auto n = find(in);
  if (!n) return Answer::fail(n.error());
  return answers_menu ? Answer::json(nullptr) : Answer::json();
}

}  // namespace

}  // namespace menu

// Accepts a Menu or a Submenu, as both are containers; for any other kind the rid is treated as
// unknown.
Result<GtkWidget*> menu_widget_for(GtkHost& host, uint32_t rid) {
  auto& resources = menu::state().resources;
  auto it = resources.find(rid);
  if (it == resources.end() || (it->second->kind != menu::Kind::Menu && it->second->kind != menu::Kind::Submenu))
    return Result<GtkWidget*>::fail_text(menu::bad_rid(rid));
  // A new shell is built for each call, so one menu resource can be on view in several places at
  // once.
  GtkWidget* shell = gtk_menu_new();
  menu::fill_shell(it->second, shell, host, nullptr);
  return shell;
}

// Drops the table's hold on the node and tells whether there was one. A parent menu, or the
// window's menu bar, that also holds the node keeps it alive.
bool close_menu_resource(uint32_t rid) { return menu::state().resources.erase(rid) > 0; }

// Binds each operation name to its handler. The lambdas mostly drop the host argument for handlers
// that work on nodes alone, or fix which variant of a shared handler runs.
void add_menu_operations(FrameworkTable& t) {
  using namespace menu;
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
  t.add("menu", "set_as_app_menu",
        [](GtkHost&, const json& a) { return op_other_platform("set_as_app_menu", a, true); });
  // The name is copied into each lambda as a string, so the handler can put it in its error texts.
  for (const char* op : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"})
    t.add("menu", op, [op = std::string(op)](GtkHost&, const json& a) { return op_other_platform(op, a, false); });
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
