// The bridge's own decision inside the WebSocket opening handshake: which
// paths and origins may upgrade, and how the client authenticated (the bridge
// secret as a bearer token, or the tunnel sidecar's proxy secret with a
// phone's device identity).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::bridge {

struct BridgeConfig {
  std::string secret;  // never logged
  bool open = false;   // "--dev-open-bridge": a local client without credential is let in
  uint16_t port = 0;   // the port the bridge listens on: the Host header must name it
};

inline constexpr std::string_view kRefusedOriginOrPath = "Origem ou caminho recusado.";
inline constexpr std::string_view kRefusedCredential = "Credencial da ponte recusada.";
inline constexpr std::string_view kRefusedIdentity = "Identidade da borda incompleta.";

struct UpgradeOutcome {
  std::string auth = "open";  // "device", "token" or "open"
  std::optional<std::string> device_id;
  std::optional<std::string> device_key;
  // Set when the upgrade is refused: the body of the 403 answer.
  std::optional<std::string> refusal;
};

// The request as the handshake sees it: its target and the first value of a
// header (names match case-insensitively); none when the header is absent.
struct UpgradeRequest {
  std::string_view target;
  std::function<std::optional<std::string_view>(std::string_view name)> header;
  // True when a header is sent more than once or continued on a folded line:
  // it has no one value, and a Host or Origin header like that is refused.
  std::function<bool(std::string_view name)> ambiguous;
};

UpgradeOutcome bridge_upgrade_check(const UpgradeRequest& request, const BridgeConfig& config);

// The exact bytes of a refusal: "HTTP/1.1 403 Forbidden\r\n\r\n" and the text.
std::string refusal_answer(std::string_view text);

// True when `origin` is an http(s) origin of this computer: host "localhost",
// an IPv4 loopback address in any of the URL forms, or [::1]; no user name,
// password, query or fragment, and the path "/".
bool loopback_origin(std::string_view origin);

// True when a Host header names this bridge: "127.0.0.1" or "localhost" (any
// case) with the bridge's port. Without a port it passes too: a browser always
// sends the port of a WebSocket that is not on port 80, so only a client that
// is no browser leaves it out, and such a client can send any Host it likes.
// A name that only resolves to loopback ("evil.example:<port>", the form a
// rebound DNS name takes) never passes.
bool bridge_host(std::string_view host, uint16_t port);

// The path of a request target without the query; "/" for an absolute-form
// target with an empty path; none for a target whose path cannot pass.
std::optional<std::string> target_path(std::string_view target);

}  // namespace velmor::bridge
