/*
 * Converts between JSON text and the protocol's messages, keeping no state between calls. Incoming
 * text is parsed strictly into a Hello or a Call, with none for anything malformed. Outgoing
 * welcome and result frames are built as JSON values and dumped, whereas channel and event frames
 * are joined as text around JSON the caller has already encoded. Channel bytes skip JSON and are
 * cut into prefixed binary chunks.
 */
#include "bridge/protocol.h"

#include <array>
#include <limits>
#include <set>

namespace velmor::bridge {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 7> kListedMembers = {"type", "version", "token", "client", "id", "cmd", "args"};

bool is_listed(const std::string& key) {
  for (auto m : kListedMembers)
    if (m == key) return true;
  return false;
}

// Accepts only what the parser stored as an unsigned integer: -1 and 5.0 give none, and so does
// 4294967296 when max is the uint32_t limit.
std::optional<uint64_t> read_unsigned(const json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // negative
    return std::nullopt;
  }
  return std::nullopt;
}

bool string_or_null(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_string() || it->is_null();
}

// Invalid UTF-8 is replaced rather than thrown on, so a result holding stray bytes still becomes a
// frame.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<Incoming> parse_incoming(std::string_view text) {
  bool duplicate = false;
  std::set<std::string> seen;
  // Duplicates have to be caught during parsing, because the finished object keeps one value per
  // key. Depth 1 is the outermost object: "id" twice there refuses the message, while "id" twice
  // inside args does not count. Returning true keeps the parsed value.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_listed(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "hello") {
    auto version = doc.find("version");
    if (version == doc.end()) return std::nullopt;
    auto v = read_unsigned(*version, std::numeric_limits<uint32_t>::max());
    // Token and client are checked for type only; the Hello carries just the version, which is not
    // compared with a supported one here.
    if (!v || !string_or_null(doc, "token") || !string_or_null(doc, "client")) return std::nullopt;
    return Incoming{Hello{static_cast<uint32_t>(*v)}};
  }
  if (kind == "call") {
    auto id = doc.find("id");
    auto cmd = doc.find("cmd");
    if (id == doc.end() || cmd == doc.end() || !cmd->is_string()) return std::nullopt;
    auto n = read_unsigned(*id, std::numeric_limits<uint64_t>::max());
    if (!n) return std::nullopt;
    Call call{*n, cmd->get<std::string>(), json::object()};
    // Taken as it is, whatever its type: "args":null stays null, which the call intake then
    // refuses as a non-object, while a missing member keeps the {} set above.
    if (auto args = doc.find("args"); args != doc.end()) call.args = std::move(*args);
    return Incoming{std::move(call)};
  }
  return std::nullopt;
}

// Uses ordered_json so that members leave in the order they are added; an absent identity is
// written as null, not left out.
std::string welcome_frame(std::string_view auth, const std::optional<DeviceIdentity>& device,
                          const std::optional<DeviceIdentity>& desktop) {
  using ojson = nlohmann::ordered_json;
  auto identity = [](const std::optional<DeviceIdentity>& d) {
    if (!d) return ojson(nullptr);
    ojson o = ojson::object();
    o["id"] = d->id;
    o["name"] = d->name;
    return o;
  };
  ojson w = ojson::object();
  w["type"] = "welcome";
  w["version"] = 1;
  w["auth"] = std::string(auth);
  w["user"] = nullptr;
  w["device"] = identity(device);
  w["desktop"] = identity(desktop);
  w["capabilities"] = ojson::array({"pty"});
  w["features"] = ojson::array({"terminal-mobile-v1"});
  return w.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string result_ok_frame(uint64_t id, const nlohmann::json& value) {
  json r = json::object();  // std::map underneath: members in ascending key order
  r["id"] = id;
  r["ok"] = true;
  r["type"] = "result";
  r["value"] = value;
  return dump(r);
}

// For id 7 this gives {"error":"…","id":7,"ok":false,"type":"result"}.
std::string result_error_frame(uint64_t id, std::string_view error) {
  json r = json::object();
  r["error"] = std::string(error);
  r["id"] = id;
  r["ok"] = false;
  r["type"] = "result";
  return dump(r);
}

// The message is pasted in unchecked, so it must be one complete JSON value or the whole frame
// becomes invalid.
std::string channel_frame(uint32_t channel, std::string_view message_json) {
  std::string out = R"({"type":"channel","channel":)";
  out += std::to_string(channel);
  out += R"(,"message":)";
  out += message_json;
  out += '}';
  return out;
}

std::string detached_notice(uint32_t channel) {
  return R"({"type":"channel","channel":)" + std::to_string(channel) +
         R"(,"message":{"type":"detached","reason":"lagged"}})";
}

// The name is not escaped either: it must hold no quote, backslash or control character.
std::string event_frame(std::string_view name, std::string_view payload_json) {
  std::string out = R"({"type":"event","name":")";
  out += name;
  out += R"(","payload":)";
  out += payload_json;
  out += '}';
  return out;
}

// Channel 258 gets the prefix bytes 0, 0, 1, 2. A payload of 1,048,513 bytes gives two messages,
// of 1,048,516 and 5 bytes, both with the prefix. Cuts go by byte count alone, so one may fall
// inside a UTF-8 character and the receiver has to join chunks before decoding.
std::vector<std::string> channel_byte_messages(uint32_t channel, std::string_view bytes) {
  std::vector<std::string> out;
  const char prefix[4] = {static_cast<char>(channel >> 24), static_cast<char>(channel >> 16),
                          static_cast<char>(channel >> 8), static_cast<char>(channel)};
  for (size_t at = 0; at < bytes.size(); at += kChannelChunkBytes) {
    auto chunk = bytes.substr(at, kChannelChunkBytes);
    std::string m;
    m.reserve(4 + chunk.size());
    m.append(prefix, 4);
    m.append(chunk);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velmor::bridge
