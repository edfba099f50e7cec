// The menus the page builds, as the host keeps them. Every menu and item is a
// resource the page holds by id; an item may show in several menus at once,
// so the GTK widgets are views listed on the item they show. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/output_channel.h"
#include "common/result.h"
#include "host/framework_args.h"
#include "host/menu_accelerator.h"

namespace velmor::host::menu {

enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

// The kind as the page names it ("Menu", "MenuItem", "Check", ...).
const char* kind_name(Kind k);
std::optional<Kind> parse_kind(const nlohmann::json& value);

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct Node {
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accel> accel;
  PixbufPtr icon;
  std::string predefined;  // Separator, Copy, About, ...
  nlohmann::json about;    // the About item's details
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

// The one set of menus of the program.
MenuState& state();

// Holds `n` under a new resource id, which it returns.
uint32_t keep(const NodePtr& n);

std::string bad_rid(uint32_t rid);

// The resource whose id is the argument `key` (a u32).
Result<NodePtr> find(OpArgs& in, const char* key = "rid");
// The resource named by `rid` and `kind`, when it is of that kind.
Result<NodePtr> find_of_kind(OpArgs& in);
// The same, when it is a menu or a submenu.
Result<NodePtr> find_container(OpArgs& in);

}  // namespace velmor::host::menu
