// Checks that every request to the relay passes before anything else: the
// Host it names, the Origin it comes from, the device credential it carries,
// and the file of the phone page it asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::sidecar {

// Where one listener is reached: the host names a phone may put in Host
// (lower case) and the port it must name. `default_port` is the scheme's
// port (80 or 443), which a Host may leave out.
struct ServedNames {
  std::vector<std::string> hosts;
  uint16_t port = 0;
  uint16_t default_port = 80;
  bool tls = false;
};

// Host header value ("127.0.0.1:8080", "[::1]:8080", "abc.onion") against
// the names served; case-insensitive, port required unless it is the default.
bool host_allowed(std::string_view host_header, const ServedNames& names);

// An Origin, when the browser sends one, must be this very listener: the
// scheme it serves and the request's own (allowed) Host.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header, const ServedNames& names);

struct DeviceCredential {
  std::string id;
  std::string key;
};

// From the headers "x-velmor-device-id"/"x-velmor-device-key" (clients that
// can set headers) or else the query members "deviceId"/"deviceKey" of the
// target (browsers cannot set headers on a WebSocket).
std::optional<DeviceCredential> device_credential(std::string_view target, std::optional<std::string_view> id_header,
                                                  std::optional<std::string_view> key_header);

// The target's path without the query.
std::string_view target_path(std::string_view target);

// The file under `root` (a canonical folder) that `target` names; "/" is
// "mobile.html". None for anything that would leave the folder (dot
// segments, encoded slashes, links pointing out), hidden names and folders.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root, std::string_view target);

// Content type by file extension.
std::string content_type(const std::filesystem::path& file);

}  // namespace velmor::sidecar
