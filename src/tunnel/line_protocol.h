// The sidecar's JSON-line protocol: requests written to its standard input,
// responses and events read from its standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::tunnel {

// Longest request text (the line feed comes on top) and longest output line
// (its line feed included).
inline constexpr size_t kMaxRequestBytes = 262144;
inline constexpr size_t kMaxOutputLineBytes = 262144;

inline constexpr uint64_t kProtocolVersion = 1;

// {"id","cmd","args"} as compact JSON followed by one line feed, or the
// rpc_invalid error the request earns (nothing is written for those).
Result<std::string> encode_request_line(uint64_t id, const std::string& method, const nlohmann::json& args);

struct ResponseFrame {
  uint64_t id = 0;
  bool ok = false;
  nlohmann::json result;  // the success value (never null in a valid frame)
  TunnelError error;      // the sidecar's problem when !ok
};

struct EventFrame {
  std::string event;
  nlohmann::json data;
  std::string ts;
};

// Why a line is not a frame; the text is never shown, it only ends the connection.
struct InvalidLine {
  std::string reason;
};

using OutputFrame = std::variant<ResponseFrame, EventFrame, InvalidLine>;

// Decodes one output line with its line ending already removed.
OutputFrame decode_output_line(std::string_view line);

// A non-negative JSON integer (not a float, not a bool).
std::optional<uint64_t> json_unsigned(const nlohmann::json& v);

// The sidecar's greeting: "hello" with protocol 1, version and tailscale texts, a pid.
bool is_valid_hello(const EventFrame& e);

}  // namespace velmor::tunnel
