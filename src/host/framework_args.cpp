/*
 * Turns the page's JSON arguments into typed C++ values and words what is wrong with them. Readers
 * of `OpArgs` go through `get`, which sorts out absent and null values, then check the type and
 * record a failure in one shared error slot. Nothing throws for a bad argument: the operation
 * reads on with neutral values and tests the reader once before acting. The two functions at the
 * end use the same wording to resolve an icon to an image and a channel text to an output channel.
 */
#include "host/framework_args.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "app/dispatcher.h"
#include "host/gtk_host.h"
#include "host/image_ops.h"

namespace velmor::host {

using app::Answer;
using nlohmann::json;

std::string invalid_args_text(std::string_view op, std::string_view key, std::string_view cause) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(op).append("`: ").append(cause);
  return out;
}

std::string invalid_type_text(const json& value, std::string_view expected) {
  return "invalid type: " + app::describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const json& value, std::string_view expected) {
  return "invalid value: " + app::describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string bad_resource_id_text(uint64_t rid) { return "bad resource id " + std::to_string(rid); }

std::string unknown_variant_text(std::string_view given, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `" + std::string(given) + "`, expected ";
  // Two names read "`a` or `b`"; any other count is listed after "one of".
  if (names.size() == 2)
    return out + "`" + std::string(*names.begin()) + "` or `" + std::string(names.begin()[1]) + "`";
  out += "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out.append("`").append(n).append("`");
  }
  return out;
}

std::string unknown_window_text(std::string_view label) { return "window \"" + std::string(label) + "\" not found"; }

OpArgs::OpArgs(std::string op, const json& args) : op_(std::move(op)), args_(args) {}

void OpArgs::fail(std::string_view key, std::string_view cause) {
  // The first failure stays, so the answer depends on the order in which an operation reads its
  // arguments. If "url" is missing and "with" is a number, reading "url" first reports "url".
  if (error_.empty()) error_ = invalid_args_text(op_, key, cause);
}

// Arguments that aren't an object count as having no keys, so optional values are none and
// required ones are missing. The pointer leads into the caller's JSON and lives no longer than
// that.
const json* OpArgs::opt_value(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

const json* OpArgs::get(const char* key, bool required, std::string_view expected) {
  const json* v = opt_value(key);
  if (v || !required) return v;
  // `opt_value` gives null for both cases, so the key is looked up again to tell an explicit null
  // ("invalid type: null") from a missing key.
  const bool present = args_.is_object() && args_.contains(key);
  fail(key, present ? "invalid type: null, expected " + std::string(expected)
                    : "command " + op_ + " missing required key " + key);
  return nullptr;
}

namespace {

// An integer within [lo, hi], or the cause it is not.
std::optional<std::string> integer_cause(const json& v, int64_t lo, uint64_t hi, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > hi) return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    // The sign is tested before the cast, since -1 as unsigned would become the largest 64-bit
    // value and exceed an i32's upper bound.
    if (n < lo || (n >= 0 && static_cast<uint64_t>(n) > hi))
      return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    return std::nullopt;
  }
  return invalid_type_text(v, expected);
}

}  // namespace

std::optional<std::string> OpArgs::opt_text(const char* key) {
  const json* v = get(key, false, "a string");
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fail(key, invalid_type_text(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

// The required readers share this pattern: `get` records a missing or null value, then the
// optional reader checks the type. An empty result can be a failure or a genuinely empty text, so
// `ok()` has to decide.
std::string OpArgs::text(const char* key) {
  if (!get(key, true, "a string")) return {};
  return opt_text(key).value_or(std::string());
}

std::optional<bool> OpArgs::opt_flag(const char* key) {
  const json* v = get(key, false, "a boolean");
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    fail(key, invalid_type_text(*v, "a boolean"));
    return std::nullopt;
  }
  return v->get<bool>();
}

bool OpArgs::flag(const char* key) {
  if (!get(key, true, "a boolean")) return false;
  return opt_flag(key).value_or(false);
}

std::optional<double> OpArgs::opt_number(const char* key) {
  const json* v = get(key, false, "f64");
  if (!v) return std::nullopt;
  // Integers are accepted too: 3 is read as 3.0.
  if (!v->is_number()) {
    fail(key, invalid_type_text(*v, "f64"));
    return std::nullopt;
  }
  return v->get<double>();
}

double OpArgs::number(const char* key) {
  if (!get(key, true, "f64")) return 0;
  return opt_number(key).value_or(0);
}

std::optional<int32_t> OpArgs::opt_i32(const char* key) {
  const json* v = get(key, false, "i32");
  if (!v) return std::nullopt;
  if (auto cause = integer_cause(*v, INT32_MIN, INT32_MAX, "i32")) {
    fail(key, *cause);
    return std::nullopt;
  }
  // The range was checked above, so narrowing keeps the value.
  return static_cast<int32_t>(v->get<int64_t>());
}

std::optional<uint32_t> OpArgs::opt_u32(const char* key) {
  const json* v = get(key, false, "u32");
  if (!v) return std::nullopt;
  if (auto cause = integer_cause(*v, 0, UINT32_MAX, "u32")) {
    fail(key, *cause);
    return std::nullopt;
  }
  return static_cast<uint32_t>(v->get<uint64_t>());
}

uint32_t OpArgs::u32(const char* key) {
  if (!get(key, true, "u32")) return 0;
  return opt_u32(key).value_or(0);
}

std::optional<uint64_t> OpArgs::opt_u64(const char* key) {
  const json* v = get(key, false, "u64");
  if (!v) return std::nullopt;
  // The upper bound is the type's own maximum, so what fails here is a negative number or a value
  // that isn't an integer.
  if (auto cause = integer_cause(*v, 0, std::numeric_limits<uint64_t>::max(), "u64")) {
    fail(key, *cause);
    return std::nullopt;
  }
  return v->get<uint64_t>();
}

uint64_t OpArgs::u64(const char* key) {
  if (!get(key, true, "u64")) return 0;
  return opt_u64(key).value_or(0);
}

std::optional<std::vector<std::string>> OpArgs::opt_texts(const char* key) {
  const json* v = get(key, false, "a sequence");
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    fail(key, invalid_type_text(*v, "a sequence"));
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (auto& e : *v) {
    // One element of another type fails the whole list; no partial list is returned. An empty
    // array is a valid empty list, distinct from none.
    if (!e.is_string()) {
      fail(key, invalid_type_text(e, "a string"));
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> OpArgs::opt_choice(const char* key, std::initializer_list<std::string_view> names) {
  auto given = opt_text(key);
  if (!given) return std::nullopt;
  // The match is exact, including case. A value that isn't a string has already been recorded by
  // `opt_text` and doesn't get here.
  if (std::find(names.begin(), names.end(), *given) == names.end()) {
    fail(key, unknown_variant_text(*given, names));
    return std::nullopt;
  }
  return given;
}

const json* OpArgs::opt_object(const char* key) {
  const json* v = get(key, false, "a map");
  if (v && !v->is_object()) {
    fail(key, invalid_type_text(*v, "a map"));
    return nullptr;
  }
  return v;
}

const json* OpArgs::opt_list(const char* key) {
  const json* v = get(key, false, "a sequence");
  if (v && !v->is_array()) {
    fail(key, invalid_type_text(*v, "a sequence"));
    return nullptr;
  }
  return v;
}

void OpArgs::main_window(const char* key) {
  auto label = opt_text(key);
  // Written to the slot directly because this text doesn't take the "invalid args" wording; the
  // test for an empty slot keeps the first-failure rule that `fail` otherwise applies.
  if (label && *label != "main" && error_.empty()) error_ = unknown_window_text(*label);
}

Result<GdkPixbuf*> icon_from_arg(const json& icon) {
  using R = Result<GdkPixbuf*>;
  if (icon.is_number_integer()) {
    // Ids are 32-bit: -1 and 4294967296 are refused here, before the cast could wrap them to
    // another image's id.
    if (icon.is_number_unsigned() && icon.get<uint64_t>() <= UINT32_MAX) {
      GdkPixbuf* pb = image_resource(icon.get<uint32_t>());
      if (!pb) return R::fail_text("image resource " + std::to_string(icon.get<uint64_t>()) + " not found");
      return pb;
    }
    return R::fail_text(invalid_value_text(icon, "u32"));
  }
  // The remaining forms are rewritten as a request to the image operations, so decoding is left to
  // them. The doubled braces build an object with one key, such as {"path": "a.png"}.
  json request;
  std::string op;
  if (icon.is_string()) {
    op = "from_path";
    request = {{"path", icon}};
  } else if (icon.is_array()) {
    op = "from_bytes";
    request = {{"bytes", icon}};
  } else if (icon.is_object() && icon.contains("rgba")) {
    op = "new";
    request = icon;
  } else {
    return R::fail_text("expected an image: a resource id, bytes, a path or {rgba, width, height}");
  }
  Answer made = image_operation(op, request);
  if (!made.ok()) return R::fail(made.error);
  uint32_t rid = made.value.get<uint32_t>();
  // The operation answers with a resource id, used here just as a stepping stone. The caller's own
  // reference is taken before the id is closed; the other way round, the id would no longer lead
  // to the image.
  GdkPixbuf* pb = image_resource(rid);
  close_image_resource(rid);
  if (!pb) return R::fail_text("image could not be read");
  return pb;
}

Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const json& value) {
  using R = Result<std::shared_ptr<app::OutputChannel>>;
  // A null pointer here is a success, so callers must test the pointer as well as the result.
  if (value.is_null()) return std::shared_ptr<app::OutputChannel>();
  static const std::string prefix = "__CHANNEL__:";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const std::string digits = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The order matters: `stoull` throws on text without digits and on overflow, so it runs after
  // the digit and length tests. Ten digits fit the largest id, 4294967295; 9999999999 passes the
  // length test and is refused by the last one.
  if (!value.is_string() || digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), is_digit) || std::stoull(digits) > UINT32_MAX)
    return R::fail_text("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
  return host.channel(static_cast<uint32_t>(std::stoull(digits)));
}

}  // namespace velmor::host
