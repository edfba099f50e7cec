/*
 * Turns requests into single JSON lines and output lines into frames, refusing whatever does not
 * fit exactly. decode_output_line() checks in order for empty text, UTF-8, JSON and duplicate
 * keys, then lets the presence of "event" choose between the event and the response decoder.
 * Refused lines come back as an InvalidLine value, not as an exception, and nothing is remembered
 * between lines. The decoders test that a member exists before reading it, because looking up a
 * missing key in a const JSON object is undefined.
 */
#include "tunnel/line_protocol.h"

#include <set>
#include <vector>

#include "common/text.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

namespace {

using json = nlohmann::json;

constexpr const char* kEmpty = "quadro stdio vazio ou maior que 256 KiB";
constexpr const char* kNotJson = "quadro stdio inválido";
constexpr const char* kBadEvent = "evento stdio inválido";
constexpr const char* kIncompleteEvent = "evento stdio incompleto";
constexpr const char* kBadResponse = "resposta stdio inválida";
constexpr const char* kInconsistent = "resposta stdio inconsistente";

// A key given twice in the frame itself or in its "error" object makes the frame
// undecodable (elsewhere the last value wins, as in any JSON object).
struct DuplicateWatch {
  struct Level {
    bool watched = false;
    std::set<std::string> keys;
  };
  // One Level per object open at the moment, the innermost last; arrays add none, since only
  // object events push and pop.
  std::vector<Level> stack;
  std::string last_top_key;
  bool duplicate = false;
};

// Parses one JSON value; none when it is not JSON. Sets `duplicate` as above.
std::optional<json> parse_frame(std::string_view line, bool& duplicate) {
  DuplicateWatch watch;
  json::parser_callback_t cb = [&watch](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: {
        // The frame itself opens at depth 0. An object at depth 1 with one level open is a direct
        // value of the frame, so {"id":1,"error":{"code":"a","code":"b"}} is caught, while a
        // repeat inside "data" or inside an array under "error" is not.
        bool watched = depth == 0 || (depth == 1 && watch.stack.size() == 1 && watch.last_top_key == "error");
        watch.stack.push_back({watched, {}});
        break;
      }
      case json::parse_event_t::key: {
        if (!watch.stack.empty()) {
          auto& level = watch.stack.back();
          const auto& name = parsed.get_ref<const std::string&>();
          // Only keys of the frame itself are noted, so an "error" key deeper down cannot switch
          // the watch on.
          if (watch.stack.size() == 1) watch.last_top_key = name;
          if (level.watched && !level.keys.insert(name).second) watch.duplicate = true;
        }
        break;
      }
      case json::parse_event_t::object_end:
        if (!watch.stack.empty()) watch.stack.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json v = json::parse(line.begin(), line.end(), cb, /*allow_exceptions=*/true);
    duplicate = watch.duplicate;
    return v;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The caller has made sure that `v` is an object holding "event". An "id" beside it is an unknown
// member here, so a mix of event and response is refused.
OutputFrame decode_event(const json& v) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "event" && it.key() != "data" && it.key() != "ts") return InvalidLine{kBadEvent};
  if (!v.contains("data") || !v.contains("ts")) return InvalidLine{kBadEvent};
  const auto& ev = v["event"];
  const auto& ts = v["ts"];
  if (!ev.is_string() || !ts.is_string()) return InvalidLine{kBadEvent};
  EventFrame f{ev.get<std::string>(), v["data"], ts.get<std::string>()};
  if (f.event.empty() || f.ts.empty()) return InvalidLine{kIncompleteEvent};
  return f;
}

std::optional<TunnelError> decode_problem(const json& e) {
  // Exactly three members plus the three lookups below leave no room for an extra one.
  if (!e.is_object() || e.size() != 3) return std::nullopt;
  if (!e.contains("code") || !e.contains("message") || !e.contains("retryable")) return std::nullopt;
  if (!e["code"].is_string() || !e["message"].is_string() || !e["retryable"].is_boolean()) return std::nullopt;
  return TunnelError{e["code"].get<std::string>(), e["message"].get<std::string>(), e["retryable"].get<bool>()};
}

OutputFrame decode_response(const json& v) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "id" && it.key() != "ok" && it.key() != "result" && it.key() != "error")
      return InvalidLine{kBadResponse};
  if (!v.contains("id") || !v.contains("ok")) return InvalidLine{kBadResponse};
  auto id = json_unsigned(v["id"]);
  if (!id || !v["ok"].is_boolean()) return InvalidLine{kBadResponse};
  ResponseFrame f;
  f.id = *id;
  f.ok = v["ok"].get<bool>();
  // A null "result" or "error" counts as absent: {"id":7,"ok":true,"result":{},"error":null}
  // passes, {"id":7,"ok":true,"result":null} is inconsistent.
  bool has_result = v.contains("result") && !v["result"].is_null();
  bool has_error = false;
  if (v.contains("error") && !v["error"].is_null()) {
    auto problem = decode_problem(v["error"]);
    if (!problem) return InvalidLine{kBadResponse};
    f.error = std::move(*problem);
    has_error = true;
  }
  if (has_result) f.result = v["result"];
  // encode_request_line() refuses id 0, so no reply can rightly carry it.
  bool consistent = f.id != 0 && ((f.ok && has_result && !has_error) || (!f.ok && has_error && !has_result));
  if (!consistent) return InvalidLine{kInconsistent};
  return f;
}

}  // namespace

std::optional<uint64_t> json_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Parsed non-negative numbers arrive as unsigned; this branch serves signed values built in
  // code, such as an int 5, and turns away negatives.
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

Result<std::string> encode_request_line(uint64_t id, const std::string& method, const json& args) {
  if (id == 0 || method.empty() || !args.is_object()) return errors::rpc_invalid_request();
  std::string line;
  try {
    // Joined by hand so the order stays id, cmd, args; dump() escapes line feeds inside texts, so
    // the only raw one is the terminator added below.
    line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json(method).dump() + ",\"args\":" + args.dump() + "}";
  } catch (const json::exception&) {
    return errors::rpc_unencodable();  // text that is not UTF-8
  }
  if (line.size() > kMaxRequestBytes) return errors::rpc_too_large();
  line.push_back('\n');
  return line;
}

OutputFrame decode_output_line(std::string_view line) {
  if (line.empty()) return InvalidLine{kEmpty};
  if (!text::valid_utf8(line)) return InvalidLine{};  // ends the connection without a reason text
  bool duplicate = false;
  auto parsed = parse_frame(line, duplicate);
  if (!parsed) return InvalidLine{kNotJson};
  const json& v = *parsed;
  bool is_event = v.is_object() && v.contains("event");
  if (duplicate) return InvalidLine{is_event ? kBadEvent : kBadResponse};
  if (is_event) return decode_event(v);
  if (!v.is_object()) return InvalidLine{kBadResponse};
  return decode_response(v);
}

bool is_valid_hello(const EventFrame& e) {
  if (e.event != "hello" || !e.data.is_object()) return false;
  const auto& d = e.data;
  auto protocol = d.contains("protocol") ? json_unsigned(d["protocol"]) : std::nullopt;
  if (!protocol || *protocol != kProtocolVersion) return false;
  if (!d.contains("version") || !d["version"].is_string()) return false;
  if (!d.contains("tailscale") || !d["tailscale"].is_string()) return false;
  return d.contains("pid") && json_unsigned(d["pid"]).has_value();
}

}  // namespace velmor::tunnel
