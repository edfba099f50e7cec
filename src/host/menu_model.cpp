#include "host/menu_model.h"

#include <utility>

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

uint32_t keep(const NodePtr& n) {
  uint32_t rid = next_resource_id();
  state().resources[rid] = n;
  return rid;
}

std::string bad_rid(uint32_t rid) { return "bad resource id " + std::to_string(rid); }

Result<NodePtr> find(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned())
    return Result<NodePtr>::fail_text(std::string("missing `") + key + "`");
  uint32_t rid = it->get<uint32_t>();
  auto found = state().resources.find(rid);
  if (found == state().resources.end()) return Result<NodePtr>::fail_text(bad_rid(rid));
  return found->second;
}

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

}  // namespace velmor::host::menu
