// Arguments of the framework operations. Every operation reads its arguments
// through OpArgs, which checks each value's type and words a bad one as the
// framework does: "invalid args `key` for command `op`: cause". Also the
// arguments that several areas (menus, the tray, notifications) read the same
// way: an icon and the page's channel for a handler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>

#include "app/invocation.h"
#include "app/output_channel.h"
#include "common/result.h"

namespace velmor::host {

class GtkHost;

// "invalid args `key` for command `op`: cause".
std::string invalid_args_text(std::string_view op, std::string_view key, std::string_view cause);
// The JSON reader's cause for a value of the wrong kind:
// "invalid type: string \"a\", expected f64".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);
// "invalid value: integer `300`, expected u8".
std::string invalid_value_text(const nlohmann::json& value, std::string_view expected);
// The cause for a name outside a fixed set: "unknown variant `x`, expected `a` or `b`".
std::string unknown_variant_text(std::string_view given, std::initializer_list<std::string_view> names);

// Reads the arguments of the operation `op`. Each reader returns the value, or
// a neutral value and keeps the first failure; an operation reads what it
// needs, then answers `failure()` when `ok()` is false. Optional readers give
// none for a key that is absent or null; required ones fail for a missing key
// ("command op missing required key key") and for null.
class OpArgs {
 public:
  // The reader keeps a reference to `args`: it must outlive the reader.
  OpArgs(std::string op, const nlohmann::json& args);
  OpArgs(std::string op, const nlohmann::json&& args) = delete;

  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  app::Answer failure() const { return app::Answer::fail_text(error_); }
  const std::string& op() const { return op_; }

  // Records a failure of `key` with this cause (the first one counts).
  void fail(std::string_view key, std::string_view cause);

  std::optional<std::string> opt_text(const char* key);
  std::string text(const char* key);
  std::optional<bool> opt_flag(const char* key);
  bool flag(const char* key);
  std::optional<double> opt_number(const char* key);
  double number(const char* key);
  std::optional<int32_t> opt_i32(const char* key);
  std::optional<uint32_t> opt_u32(const char* key);
  uint32_t u32(const char* key);
  std::optional<uint64_t> opt_u64(const char* key);
  uint64_t u64(const char* key);
  // A list of texts.
  std::optional<std::vector<std::string>> opt_texts(const char* key);
  // One of `names`.
  std::optional<std::string> opt_choice(const char* key, std::initializer_list<std::string_view> names);
  // The raw value, when present and not null; checked by the caller.
  const nlohmann::json* opt_value(const char* key) const;
  // An object or list value; none when absent or null.
  const nlohmann::json* opt_object(const char* key);
  const nlohmann::json* opt_list(const char* key);

  // The label of the window an operation names: absent, null or "main" is
  // the program's only window; any other label fails as an unknown window.
  void main_window(const char* key = "label");

 private:
  // The present, non-null value of `key`, or null; `required` records a
  // failure for an absent or null value.
  const nlohmann::json* get(const char* key, bool required, std::string_view expected);

  std::string op_;
  const nlohmann::json& args_;
  std::string error_;
};

// The text for a resource id that names nothing the page holds (or not what
// the operation needs): "bad resource id 7".
std::string bad_resource_id_text(uint64_t rid);

// The text for a window label the program does not have.
std::string unknown_window_text(std::string_view label);

// The image an icon argument names: an image resource id, encoded bytes, the
// path of an image file, or {rgba, width, height}. A new reference
// (g_object_unref it).
Result<GdkPixbuf*> icon_from_arg(const nlohmann::json& icon);

// The page's channel named by a "__CHANNEL__:<id>" argument; null when the
// argument is missing or null; an error for any other value.
Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const nlohmann::json& value);

}  // namespace velmor::host
