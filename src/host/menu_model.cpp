/*
 * Keeps the menu nodes under their resource ids and finds them again from an operation's
 * arguments. The lookups build on each other: find resolves the id, find_of_kind also compares the
 * kind, and find_container then accepts menus and submenus only. They share one state without a
 * lock, so they have to stay on one thread.
 */
#include "host/menu_model.h"

#include <utility>

#include "host/framework_args.h"
#include "host/framework_ops.h"

namespace velmor::host::menu {

namespace {

using nlohmann::json;

constexpr std::pair<Kind, const char*> kKindNames[] = {
    {Kind::Menu, "Menu"},       {Kind::MenuItem, "MenuItem"}, {Kind::Predefined, "Predefined"},
    {Kind::Submenu, "Submenu"}, {Kind::Check, "Check"},       {Kind::Icon, "Icon"}};

}  // namespace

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

MenuState& state() {
  static MenuState s;
  return s;
}

// Keeping the same node twice gives two ids that share it.
uint32_t keep(const NodePtr& n) {
  uint32_t rid = next_resource_id();
  state().resources[rid] = n;
  return rid;
}

std::string bad_rid(uint32_t rid) { return bad_resource_id_text(rid); }

Result<NodePtr> find(OpArgs& in, const char* key) {
  const uint32_t rid = in.u32(key);
  if (!in) return Result<NodePtr>::fail_text(in.error());
  auto found = state().resources.find(rid);
  if (found == state().resources.end()) return Result<NodePtr>::fail_text(bad_rid(rid));
  return found->second;
}

Result<NodePtr> find_of_kind(OpArgs& in) {
  auto n = find(in);
  if (!n) return n;
  const std::string name = in.text("kind");
  auto kind = parse_kind(json(name));
  // Tests `in` first, so an earlier argument error is not replaced by one about the kind.
  if (in && !kind)
    in.fail("kind", unknown_variant_text(name, {"Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon"}));
  if (!in) return Result<NodePtr>::fail_text(in.error());
  // An id of another kind gets the same answer as an unknown id.
  if ((*n)->kind != *kind) return Result<NodePtr>::fail_text(bad_rid(in.u32("rid")));
  return n;
}

Result<NodePtr> find_container(OpArgs& in) {
  auto n = find_of_kind(in);
  if (n && (*n)->kind != Kind::Menu && (*n)->kind != Kind::Submenu)
    return Result<NodePtr>::fail_text("unexpected menu item kind");
  return n;
}

}  // namespace velmor::host::menu
