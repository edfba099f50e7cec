/*
 * Reads the page's JSON into menu nodes. item_from_payload either looks up an existing node or
 * picks a kind and calls make_node, which calls back for each nested entry, so submenus can nest.
 * Channels are registered here for described items, but make_node registers none for the node it
 * was asked for; its direct caller has to. A node gets a resource id only through item_resource.
 */
#include "host/menu_payload.h"

#include "host/framework_args.h"
#include "host/menu_accelerator.h"
#include "host/menu_predefined.h"

namespace velmor::host::menu {

using nlohmann::json;

namespace {

std::string new_id(OpArgs& in) {
  // An id given by the page is used as it is, and the counter advances only when there is none.
  if (auto id = in.opt_text("id")) return *id;
  return std::to_string(state().next_auto_id++);
}

}  // namespace

Status keep_channel(const std::string& id, GtkHost& h, const json& handler) {
  auto ch = channel_arg(h, handler);
  if (!ch) return Status::fail(ch.error());
  // Channels are stored by item id, so a later handler for the same id replaces the earlier one.
  // An empty result leaves the present channel in place.
  if (*ch) state().channels[id] = *ch;
  return ok_status();
}

Result<NodePtr> make_node(GtkHost& h, Kind kind, const json& opts, const std::string& op) {
  using R = Result<NodePtr>;
  if (!opts.is_object()) return R::fail_text(invalid_args_text(op, "options", invalid_type_text(opts, "a map")));
  OpArgs in(op, opts);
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
    if (!is_predefined(n->predefined)) return R::fail_text("unknown predefined menu item `" + n->predefined + "`");
    // An id in the options is not used for a predefined item; it takes a number from the counter.
    n->id = std::to_string(state().next_auto_id++);
  } else {
    n->id = new_id(in);
  }
  n->text = in.opt_text("text").value_or(std::string());
  n->enabled = in.opt_flag("enabled").value_or(true);
  n->checked = in.opt_flag("checked").value_or(false);
  auto accelerator = in.opt_text("accelerator");
  const json* items = in.opt_list("items");
  // One check covers all the reads above, since a failed read is recorded in `in`. The defaults
  // filled in so far do not matter then, as the node is discarded.
  if (!in) return R::fail_text(in.error());
  // For the kinds excluded here the text is not parsed, so even a malformed accelerator does not
  // fail them.
  if (accelerator && kind != Kind::Predefined && kind != Kind::Submenu && kind != Kind::Menu) {
    auto accel = parse_accelerator(*accelerator);
    if (!accel) return R::fail(accel.error());
    n->accel = *accel;
  }
  if (const json* i = in.opt_value("icon"); i && (kind == Kind::Icon || kind == Kind::Submenu)) {
    // A named system icon ("nativeIcon") belongs to another platform's menus and is not read.
    auto pb = icon_from_arg(*i);
    if (!pb) return R::fail_text(invalid_args_text(op, "icon", error_text(pb.error())));
    // The node takes over the pixbuf reference and releases it when the node is destroyed.
    n->icon.reset(*pb);
  }
  if (items && (kind == Kind::Menu || kind == Kind::Submenu)) {
    for (auto& payload : *items) {
      auto child = item_from_payload(h, payload, op);
      // One bad entry at any depth fails the whole node, with the error of that entry.
      if (!child) return child;
      n->items.push_back(*child);
    }
  }
  return n;
}

Result<NodePtr> item_from_payload(GtkHost& h, const json& payload, const std::string& op) {
  using R = Result<NodePtr>;
  if (payload.is_array()) {
    if (payload.size() != 2) return R::fail_text("a menu item is [rid, kind]");
    // The pair is turned into named arguments so that find_of_kind can check it: [7, "Check"]
    // becomes {"rid": 7, "kind": "Check"}.
    const json ref{{"rid", payload[0]}, {"kind", payload[1]}};
    OpArgs in(op, ref);
    auto n = find_of_kind(in);
    if (n && (*n)->kind == Kind::Menu) return R::fail_text("a menu cannot be an item");
    return n;
  }
  if (!payload.is_object()) return R::fail_text("data did not match any variant of untagged enum MenuItemPayloadKind");
  Kind kind;
  // The order decides when several keys are present: an entry with both "checked": true and an
  // icon is a check item. A null "checked" or "icon" counts as absent.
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
  auto n = make_node(h, kind, payload, op);
  if (!n) return n;
  // Done after the node is built, because the id may have been generated there. A missing handler
  // is read as null.
  if (auto st = keep_channel((*n)->id, h, payload.value("handler", json())); !st) return R::fail(st.error());
  return n;
}

// Each call holds the node under a further id, even when it already has one.
json item_resource(const NodePtr& n) { return json::array({keep(n), n->id, kind_name(n->kind)}); }

}  // namespace velmor::host::menu
