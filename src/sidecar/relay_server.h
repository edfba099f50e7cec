// The phone-facing server: serves the phone page, takes the pairing
// exchange, and relays a verified phone's WebSocket to the bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "sidecar/request_guard.h"

namespace boost::asio::ssl {
class context;
}

namespace velmor::sidecar {

// The bridge end of the relay: a loopback address, port and secret.
struct BridgeTarget {
  std::string host;
  uint16_t port = 0;
  std::string secret;
};

// "http://127.0.0.1:3720" (or ws://) to a loopback target; anything else is
// refused, so the secret never leaves the computer.
Result<BridgeTarget> parse_bridge_url(const std::string& url, const std::string& secret);

// What the server asks of the rest of the program.
struct RelayHooks {
  // The bridge key of the device whose id and phone key match, or none.
  std::function<std::optional<std::string>(const std::string& id, const std::string& key)> verify;
  // The pairing exchange for {code, name} from `address`: `answer` gets the
  // HTTP status and JSON body, at once or later from any thread (a request
  // the desktop must approve); the result is the longest it may take.
  using PairAnswer = std::function<void(unsigned status, nlohmann::json body)>;
  std::function<std::chrono::milliseconds(const nlohmann::json& body, const std::string& address, PairAnswer answer)>
      pair;
  std::function<void(const nlohmann::json&)> session_opened;
  std::function<void(const nlohmann::json&)> session_closed;
};

struct ListenerConfig {
  std::string kind;                                // "loopback", "lan", "tor" or "tailnet": the name of this way in
  std::string bind_address;                        // numeric address
  uint16_t port = 0;                               // 0: any free port
  std::shared_ptr<boost::asio::ssl::context> tls;  // set for TLS
  std::vector<std::string> hosts;                  // Host names served besides the bound address
  uint16_t public_port = 0;                        // the port phones name (tor: 80); 0: the bound port
  bool address_is_shared = false;                  // every peer arrives from one address (tor): one attempt bucket
  bool public_https = false;  // phones use https:// to a proxy in front that ends TLS (the tailnet client)
  bool name_only = false;     // only `hosts` are served, not the bound address (tor, tailnet)
};

class RelayServer {
 public:
  explicit RelayServer(RelayHooks hooks);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and starts accepting; gives the bound port. A listener of the same
  // kind is replaced.
  Result<uint16_t> listen(const ListenerConfig& listener_config);
  void stop_listener(const std::string& kind);
  void stop_all_listeners();
  // Adds a Host name to a running listener (the onion name, once tor wrote it).
  void add_host(const std::string& kind, const std::string& host);

  void set_bridge(BridgeTarget target);
  void set_static_dir(const std::filesystem::path& dir);

  // Ends the live relays of one device (revocation) or all of them.
  void close_device(const std::string& device_id, uint16_t code, const std::string& reason);
  void close_all();
  size_t live_sessions() const;
  // Whether the device has a relay open now.
  bool device_connected(const std::string& device_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::jthread io_thread_;
};

}  // namespace velmor::sidecar
