// The tailnet way in: the user's own `tailscale` client, driven through its
// JSON output only. The relay stays on the loopback; the client's serve
// feature publishes it on this machine's tailnet name, over HTTPS with the
// certificate the client manages (plain HTTP where the tailnet has no
// certificates). What we publish is one handler, at "/" of one port of this
// machine's name; only that handler is ever removed, and only while it still
// points at our relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::sidecar {

// What `tailscale status --json` says about this computer.
struct TailnetStatus {
  std::string backend_state;              // "Running", "NeedsLogin", "Stopped", ...
  std::string dns_name;                   // "machine.tailnet.ts.net", without the final dot
  std::vector<std::string> addresses;     // Self.TailscaleIPs
  std::vector<std::string> cert_domains;  // names the client can get a certificate for
  // HTTPS certificates are enabled for this machine's name.
  bool https() const;
};

// One published handler: `scheme` ("https" or "http") on `port` of `host`, at
// path "/", proxying to `target` ("http://127.0.0.1:PORT").
struct ServeEntry {
  std::string host;
  uint16_t port = 0;
  bool https = true;
  std::string target;
  bool operator==(const ServeEntry&) const = default;
};

nlohmann::json serve_entry_to_json(const ServeEntry& e);
std::optional<ServeEntry> serve_entry_from_json(const nlohmann::json& j);

// The client's version from `tailscale version --json` ("short", else
// "majorMinorPatch"); none for any other form.
std::optional<std::string> read_tailnet_version(const nlohmann::json& j);
// This computer's part of `tailscale status --json`; a TunnelError in words
// for a form that cannot be read.
Result<TailnetStatus> read_tailnet_status(const nlohmann::json& j);
// A status that cannot carry the way (logged out, stopped, not ready) as the
// error the page shows; none while the backend runs and the name is known.
std::optional<TunnelError> tailnet_not_usable(const TailnetStatus& st);

// What `tailscale serve status --json` holds where an entry would go.
enum class ServeSlot {
  free,   // nothing on that port of that name
  ours,   // the "/" handler proxies to the entry's target
  taken,  // anything else: another handler, another scheme, a TCP forwarder
};
ServeSlot read_serve_slot(const nlohmann::json& config, const ServeEntry& entry);

// The error texts of the client's failures.
namespace tailnet_errors {
TunnelError missing();
TunnelError daemon_down();
TunnelError logged_out();
TunnelError stopped();
TunnelError not_ready(const std::string& state);
TunnelError serve_denied();
TunnelError no_https();
TunnelError port_taken(const ServeEntry& e);
TunnelError timed_out();
TunnelError unreadable();
TunnelError refused(const std::string& why);
}  // namespace tailnet_errors

// Reads the client's failure from its standard error.
TunnelError classify_tailnet_failure(const std::string& stderr_text);

// Runs the client with a time limit per command.
class TailnetClient {
 public:
  explicit TailnetClient(std::string program, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // `given` when it names an executable file, else `tailscale` on PATH.
  static std::optional<std::string> locate(const std::optional<std::string>& given);

  const std::string& program() const { return program_; }
  Result<std::string> version(std::chrono::milliseconds limit) const;
  Result<TailnetStatus> status() const;
  Result<nlohmann::json> serve_config() const;
  // Publishes the entry, after checking that its place is free (or already
  // ours).
  Status publish(const ServeEntry& e) const;
  // Removes the entry while its place still holds exactly it; a place that
  // holds something else is left alone.
  Status remove(const ServeEntry& e) const;

 private:
  // The command's standard output, or its failure in words.
  Result<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const;
  Result<nlohmann::json> run_json(const std::vector<std::string>& args) const;

  std::string program_;
  std::chrono::milliseconds limit_;
};

}  // namespace velmor::sidecar
