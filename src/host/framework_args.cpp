#include "host/framework_args.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "host/gtk_host.h"
#include "host/image_ops.h"

namespace velmor::host {

using app::Answer;
using nlohmann::json;

Result<GdkPixbuf*> icon_from_arg(const json& icon) {
  using R = Result<GdkPixbuf*>;
  if (icon.is_number_unsigned()) {
    GdkPixbuf* pb = image_resource(icon.get<uint32_t>());
    if (!pb) return R::fail_text("image resource " + std::to_string(icon.get<uint64_t>()) + " not found");
    return pb;
  }
  json request;
  std::string op;
  if (icon.is_array()) {
    op = "from_bytes";
    request = {{"bytes", icon}};
  } else if (icon.is_object() && icon.contains("rgba")) {
    op = "new";
    request = icon;
  } else {
    return R::fail_text("expected an image: a resource id, bytes or {rgba, width, height}");
  }
  Answer made = image_operation(op, request);
  if (!made.ok()) return R::fail(made.error);
  uint32_t rid = made.value.get<uint32_t>();
  GdkPixbuf* pb = image_resource(rid);
  close_image_resource(json{{"rid", rid}});
  if (!pb) return R::fail_text("image could not be read");
  return pb;
}

Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const json& value) {
  using R = Result<std::shared_ptr<app::OutputChannel>>;
  if (value.is_null()) return std::shared_ptr<app::OutputChannel>();
  static const std::string prefix = "__CHANNEL__:";
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  const std::string digits = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
      std::stoull(digits) > UINT32_MAX)
    return R::fail_text("invalid channel value for handler, expected a string in the `__CHANNEL__:ID` format");
  return host.channel(static_cast<uint32_t>(std::stoull(digits)));
}

}  // namespace velmor::host
