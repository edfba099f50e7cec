/*
 * Typed reads of the arguments bound to one command. JSON arguments go through find(), whose null
 * pointer means an absent key, as distinct from a JSON null that is present. The optional readers
 * turn both into none, and the required number and boolean readers build on them and throw through
 * unbound().
 */
#include "app/invocation.h"

#include <stdexcept>

namespace velmor::app {

const nlohmann::json* Invocation::find(std::string_view key) const {
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

namespace {
[[noreturn]] void unbound(std::string_view key) { throw std::logic_error("argument not bound: " + std::string(key)); }
// The value is read as 64 bits and then cast without a range check, so it must already fit T when
// it is put in `args`: 70000 read as uint16_t would come out as 4464.
template <class T>
std::optional<T> opt_num(const nlohmann::json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return static_cast<T>(v->get<uint64_t>());
}
}  // namespace

std::string Invocation::text(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_string()) unbound(key);
  return v->get<std::string>();
}
// A present value of another kind throws the JSON library's type error here, not the logic_error
// that text() gives.
std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
uint16_t Invocation::u16(std::string_view key) const {
  auto v = opt_u16(key);
  if (!v) unbound(key);
  return *v;
}
std::optional<uint16_t> Invocation::opt_u16(std::string_view key) const { return opt_num<uint16_t>(find(key)); }
uint32_t Invocation::u32(std::string_view key) const {
  auto v = opt_u32(key);
  if (!v) unbound(key);
  return *v;
}
std::optional<uint32_t> Invocation::opt_u32(std::string_view key) const { return opt_num<uint32_t>(find(key)); }
uint64_t Invocation::u64(std::string_view key) const {
  auto v = opt_u64(key);
  if (!v) unbound(key);
  return *v;
}
std::optional<uint64_t> Invocation::opt_u64(std::string_view key) const { return opt_num<uint64_t>(find(key)); }
bool Invocation::boolean(std::string_view key) const {
  auto v = opt_bool(key);
  if (!v) unbound(key);
  return *v;
}
std::optional<bool> Invocation::opt_bool(std::string_view key) const {
  auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<bool>();
}
std::vector<std::string> Invocation::texts(std::string_view key) const {
  auto* v = find(key);
  if (!v || !v->is_array()) unbound(key);
  return v->get<std::vector<std::string>>();
}
// Returns a JSON null as it is. The reference points into `args` and must not outlive it.
const nlohmann::json& Invocation::json_arg(std::string_view key) const {
  auto* v = find(key);
  if (!v) unbound(key);
  return *v;
}
std::shared_ptr<OutputChannel> Invocation::channel(std::string_view key) const {
  auto it = channels_.find(std::string(key));
  if (it == channels_.end()) unbound(key);
  return it->second;
}

}  // namespace velmor::app
