// The relay's inside, shared by its translation units: the server's state,
// the listeners, and the entry points of the two kinds of session (an HTTP
// connection, and a relayed phone), each built once for plain TCP and once for
// TLS in a file of its own so that the four compile side by side.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <malloc.h>

#include <set>

#include "common/peer_gate.h"
#include "sidecar/relay_server.h"

namespace velmor::sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;

// Connections that are not relays yet (TLS handshakes, page requests, the
// pairing exchange, upgrades being checked) wait in a room of their own per
// listener, apart from the relays' slots, with a share per source address.
inline constexpr size_t kMaxWaitingPerListener = 128;
inline constexpr size_t kMaxWaitingPerSource = 16;
inline constexpr size_t kMaxRelaySessions = 32;
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;  // the bridge's largest frame is 1 MiB and its prefix
inline constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(5);
inline constexpr auto kRequestWaitTimeout =
    std::chrono::seconds(5);                                       // a request's head and body, or an idle keep-alive
inline constexpr auto kRequestTimeout = std::chrono::seconds(15);  // an answer's write
inline constexpr auto kBridgeConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);  // a closing handshake and the peer's end of the stream
inline constexpr auto kPhoneSilenceLimit =
    std::chrono::seconds(60);  // a relayed phone that answers nothing, pings included

// The stream options of a relayed WebSocket (relay_server.cpp).
websocket::stream_base::timeout relay_timeouts(beast::role_type role);

// Something the server can end from outside (a revoked device, the stop).
struct Closable {
  virtual ~Closable() = default;
  virtual void shut(uint16_t code, const std::string& reason) = 0;
};

struct Listener;

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  // Pending operations hold their sessions, and sessions hold this: the loop is
  // ended by hand (drop_pending) so that what it still holds goes with it.
  std::optional<net::io_context> loop{std::in_place, 1};
  net::io_context& ioc = *loop;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  RelayHooks hooks;

  mutable std::mutex mu;  // everything below
  std::optional<BridgeTarget> bridge;
  std::filesystem::path static_dir;
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  struct Live {
    std::string device_id;
    std::weak_ptr<Closable> session;
  };
  std::map<uint64_t, Live> sessions;
  uint64_t next_session = 1;

  std::optional<BridgeTarget> bridge_copy() {
    std::lock_guard lock(mu);
    return bridge;
  }
  std::filesystem::path static_copy() {
    std::lock_guard lock(mu);
    return static_dir;
  }
  // Registers a relay; none when the server holds as many as it takes.
  std::optional<uint64_t> add_session(const std::string& device_id, std::weak_ptr<Closable> s) {
    std::lock_guard lock(mu);
    if (sessions.size() >= kMaxRelaySessions) return std::nullopt;
    uint64_t id = next_session++;
    sessions[id] = Live{device_id, std::move(s)};
    return id;
  }
  void remove_session(uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
  // Once the loop's thread has left: destroys every handler still queued or
  // waiting on a socket, and with them the sessions and listeners they keep.
  void drop_pending() {
    work.reset();
    std::map<std::string, std::shared_ptr<Listener>> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(listeners);
    }
    gone.clear();
    loop.reset();
  }
};

struct Listener : std::enable_shared_from_this<Listener> {
  std::weak_ptr<RelayServer::Impl> server;
  tcp::acceptor acceptor;
  std::string kind;
  std::shared_ptr<ssl::context> tls;
  bool shared_address = false;
  std::mutex mu;
  ServedNames names;
  std::shared_ptr<PeerGate> waiting;

  Listener(net::io_context& ioc, std::weak_ptr<RelayServer::Impl> s) : server(std::move(s)), acceptor(ioc) {}

  // Once a burst of handshakes has gone, glibc keeps their memory in its
  // arenas unless asked to give it back (on the loop's thread, once per burst).
  void open_room(bool one_source) {
    waiting = std::make_shared<PeerGate>(
        kMaxWaitingPerListener, one_source ? kMaxWaitingPerListener : kMaxWaitingPerSource, [] { ::malloc_trim(0); });
  }

  ServedNames names_copy() {
    std::lock_guard lock(mu);
    return names;
  }
  void accept();
  void close() {
    beast::error_code ec;
    acceptor.close(ec);
  }
};

template <class Body>
void common_headers(http::response<Body>& res) {
  res.set(http::field::server, "velmor-tunnel");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
}

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Serves one accepted connection (relay_http_plain.cpp, relay_http_tls.cpp).
void serve_http(PlainStream&& stream, std::shared_ptr<Listener> listener, std::shared_ptr<RelayServer::Impl> server,
                std::string address, std::shared_ptr<PeerGate::Ticket> ticket);
void serve_http(TlsStream&& stream, std::shared_ptr<Listener> listener, std::shared_ptr<RelayServer::Impl> server,
                std::string address, std::shared_ptr<PeerGate::Ticket> ticket);

// Turns a verified upgrade into a relay (relay_pipe_plain.cpp, relay_pipe_tls.cpp).
void start_relay(PlainStream&& stream, std::shared_ptr<RelayServer::Impl> server, std::string device_id,
                 std::string bridge_key, BridgeTarget target, std::string via, http::request<http::string_body> req);
void start_relay(TlsStream&& stream, std::shared_ptr<RelayServer::Impl> server, std::string device_id,
                 std::string bridge_key, BridgeTarget target, std::string via, http::request<http::string_body> req);

}  // namespace velmor::sidecar
