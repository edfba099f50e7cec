/*
 * Turns members of a JSON argument object into typed values. The readers look a key up through
 * member, and the numeric ones check range through as_unsigned before narrowing. Failures share
 * one translated text that names the key, so handlers can return the error unchanged.
 */
#include "bridge/call_args.h"

#include <limits>

#include "app/i18n.h"

namespace velmor::bridge {
namespace {

using json = nlohmann::json;

// The pointer leads into args and is valid while args lives unchanged. Null means a missing key, a
// JSON null or an args value that is not an object.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// A JSON integer within [0, max]; floats (1.5, 2e3) and negatives are not.
std::optional<uint64_t> as_unsigned(const json& v, uint64_t max) {
  // The JSON parser stores non-negative integers as unsigned. The signed branch below serves
  // values built in code from a signed type, where 5 is accepted and -5 is not.
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

template <class T>
Result<T> read_required(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return text_error(argument_invalid(key));
  // The target type's maximum is the limit, so the cast below cannot cut anything off: for
  // uint16_t, 65535 passes and 65536 is an error.
  auto n = as_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return text_error(argument_invalid(key));
  return static_cast<T>(*n);
}

template <class T>
Result<std::optional<T>> read_optional(const json& args, std::string_view key) {
  const json* v = member(args, key);
  // Absence is a success with an empty value. A key that is present with a wrong type or range is
  // still an error, not treated as absent.
  if (!v) return std::optional<T>{};
  auto n = as_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return text_error(argument_invalid(key));
  return std::optional<T>(static_cast<T>(*n));
}

}  // namespace

std::string argument_invalid(std::string_view key) {
  return app::tr("native.error.argumentInvalid", {{"name", std::string(key)}});
}

Result<uint64_t> read_u64(const json& args, std::string_view key) { return read_required<uint64_t>(args, key); }
Result<uint32_t> read_u32(const json& args, std::string_view key) { return read_required<uint32_t>(args, key); }
Result<uint16_t> read_u16(const json& args, std::string_view key) { return read_required<uint16_t>(args, key); }
Result<std::optional<uint32_t>> read_opt_u32(const json& args, std::string_view key) {
  return read_optional<uint32_t>(args, key);
}
Result<std::optional<uint16_t>> read_opt_u16(const json& args, std::string_view key) {
  return read_optional<uint16_t>(args, key);
}

Result<std::string> read_string(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return text_error(argument_invalid(key));
  return v->get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return text_error(argument_invalid(key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> read_opt_bool(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return false;
  if (!v->is_boolean()) return text_error(argument_invalid(key));
  return v->get<bool>();
}

Result<uint32_t> read_channel_ref(const json& args, std::string_view key) {
  const json* v = member(args, key);
  // n stays empty for a missing key, a wrong shape and a bad number alike, so one test below
  // covers them. The size checks refuse extra members: [7] gives 7, [7, 8] is an error.
  std::optional<uint64_t> n;
  if (v && v->is_object() && v->size() == 1 && v->contains("__channel__")) {
    n = as_unsigned(v->at("__channel__"), std::numeric_limits<uint32_t>::max());
  } else if (v && v->is_array() && v->size() == 1) {
    n = as_unsigned(v->at(0), std::numeric_limits<uint32_t>::max());
  }
  if (!n) return text_error(argument_invalid(key));
  return static_cast<uint32_t>(*n);
}

}  // namespace velmor::bridge
