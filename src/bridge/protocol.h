// "terminal-mobile-v1": the messages a phone and the bridge exchange over one
// WebSocket connection. The phone sends a hello, then calls; the bridge
// answers with a welcome, results, channel output and events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_connection.h"

namespace velmor::bridge {

inline constexpr uint16_t kCloseRefused = 4400;
inline constexpr uint16_t kCloseVersion = 4426;
inline constexpr uint16_t kCloseRevoked = 4401;
inline constexpr std::string_view kRefusedReason = "Handshake recusado.";
inline constexpr std::string_view kRevokedReason = "Dispositivo revogado.";
// Largest byte payload of one binary channel message (1 MiB less 64).
inline constexpr size_t kChannelChunkBytes = 1'048'512;

struct Hello {
  uint32_t version = 0;
};
struct Call {
  uint64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();  // any JSON value; absent means {}
};
using Incoming = std::variant<Hello, Call>;

// Parses one text message from the phone; none when it is not a valid
// `Incoming` (not one JSON object, unknown or missing "type", a listed member
// twice, of the wrong type or out of range, a required member missing).
std::optional<Incoming> parse_incoming(std::string_view text);

struct DeviceIdentity {
  std::string id;
  std::string name;
  bool operator==(const DeviceIdentity&) const = default;
};

// {"type":"welcome","version":1,"auth":…,"user":null,"device":…,"desktop":…,
//  "capabilities":["pty"],"features":["terminal-mobile-v1"]}
std::string welcome_frame(std::string_view auth, const std::optional<DeviceIdentity>& device,
                          const std::optional<DeviceIdentity>& desktop);

// Result frames, members in ascending key order.
std::string result_ok_frame(uint64_t id, const nlohmann::json& value);
std::string result_error_frame(uint64_t id, std::string_view error);

// {"type":"channel","channel":N,"message":M} with M as given.
std::string channel_frame(uint32_t channel, std::string_view message_json);
// The fixed notice that a channel fell behind and was detached.
std::string detached_notice(uint32_t channel);
// {"type":"event","name":"…","payload":P} with the name and P as given.
std::string event_frame(std::string_view name, std::string_view payload_json);
// Channel bytes as binary messages: 4-byte big-endian channel number, then at
// most kChannelChunkBytes of the payload each. An empty payload gives none.
std::vector<std::string> channel_byte_messages(uint32_t channel, std::string_view bytes);

}  // namespace velmor::bridge
