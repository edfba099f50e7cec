// Menus and items from the page's descriptions: the options of a new one and
// each entry of an "items" list read into model nodes, and a node handed back
// to the page as [rid, id, kind]. Main thread only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/menu_model.h"

namespace velmor::host {
class GtkHost;
}

namespace velmor::host::menu {

// A new node of `kind` from its options: id, text, enabled, checked,
// accelerator, icon and items as the kind takes them; `item` for a predefined
// one ("Copy", or {"About": {...}}).
// A value of the wrong type fails as an argument of the operation `op`.
Result<NodePtr> make_node(GtkHost& h, Kind kind, const nlohmann::json& opts, const std::string& op = "new");

// One entry of an "items" list: an existing item as [rid, kind], or the
// description of a new one (predefined, check, icon, submenu, plain).
Result<NodePtr> item_from_payload(GtkHost& h, const nlohmann::json& payload, const std::string& op);

// From now on, activating the item `id` sends its id to the channel `handler`
// names ("__CHANNEL__:<id>"; nothing changes for a null handler).
Status keep_channel(const std::string& id, GtkHost& h, const nlohmann::json& handler);

// `n` held under a new resource id, as the page receives an item: [rid, id, kind].
nlohmann::json item_resource(const NodePtr& n);

}  // namespace velmor::host::menu
