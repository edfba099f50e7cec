// The tunnel's error values: fixed codes, fixed Portuguese messages (never
// translated) and whether trying again later can succeed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::tunnel {

// A TunnelError from a fixed code and a fixed message.
TunnelError tunnel_error_new(std::string_view code, std::string_view message, bool retryable);
// A TunnelError whose message is a fixed prefix already joined with the text of
// a system or library error.
TunnelError tunnel_error_with_message(std::string_view code, std::string message, bool retryable);

// {"code", "message", "retryable"} in that order: what a tunnel command answers.
nlohmann::ordered_json serialize_tunnel_error(const TunnelError& e);

// The errors with a fixed text, one function each so every caller says the same.
namespace errors {
TunnelError command_sensitive();
TunnelError args_invalid();
TunnelError stopping();
TunnelError unavailable();
TunnelError restart_limit(unsigned starts, unsigned window_minutes, long long retry_seconds);
TunnelError state(const std::string& cause);
TunnelError start(std::string message);
TunnelError handshake_not_negotiated();
TunnelError handshake_incompatible();
TunnelError rpc_invalid_request();
TunnelError rpc_unencodable();
TunnelError rpc_too_large();
TunnelError timeout();
TunnelError stdin_closed(const std::string& cause);
TunnelError disconnected();
TunnelError stopped();
TunnelError internal(const std::string& cause);
TunnelError doctor_unavailable(const std::string& cause);
TunnelError doctor_invalid();
TunnelError keyring_store_unavailable(const std::string& cause);
TunnelError keyring_delete_failed(const std::string& cause);
}  // namespace errors

}  // namespace velmor::tunnel
