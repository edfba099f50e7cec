/*
 * Accepts phones' connections and keeps track of the relays made from them. One thread runs the
 * io_context, and socket work happens there. The public methods may be called from other threads:
 * they lock the shared state briefly, copy out what they need, and post the rest to the loop. A
 * connection goes from Listener::accept through the waiting room and, where there is a
 * certificate, the TLS handshake to serve_http. Shutdown closes listeners first, then relays, then
 * the loop.
 */
#include "sidecar/relay_server.h"

#include <future>

#include "common/thread_name.h"
#include "sidecar/relay_parts.h"

namespace velmor::sidecar {

// The stream options of a relayed WebSocket: the suggested ones, with a short
// limit on the closing handshake so that a closed relay is gone at once. A
// phone whose path went dead says nothing and nothing closes its stream: it is
// pinged after half its silence limit and let go at the end of it, and its slot
// at the bridge with it (a live phone's browser answers the ping by itself).
websocket::stream_base::timeout relay_timeouts(beast::role_type role) {
  auto t = websocket::stream_base::timeout::suggested(role);
  t.handshake_timeout = kCloseTimeout;
  // Only the side facing the phone gets the silence limit; the client side, facing the bridge,
  // keeps the suggested setting, which has no idle limit.
  if (role == beast::role_type::server) t.idle_timeout = kPhoneSilenceLimit;
  return t;
}

namespace {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto a = net::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

}  // namespace

Result<BridgeTarget> parse_bridge_url(const std::string& url, const std::string& secret) {
  std::string rest;
  if (url.rfind("http://", 0) == 0)
    rest = url.substr(7);
  else if (url.rfind("ws://", 0) == 0)
    rest = url.substr(5);
  else
    return TunnelError{"bridge_url_invalid", "O endereço da ponte precisa ser http:// no loopback.", false};
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // The closing bracket must be followed directly by ':', as there is no default port.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return TunnelError{"bridge_url_invalid", "O endereço da ponte precisa ser http:// no loopback.", false};
    host = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string::npos)
      return TunnelError{"bridge_url_invalid", "O endereço da ponte precisa ser http:// no loopback.", false};
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  unsigned port = 0;
  // Five digits reach at most 99999, which fits, and the range check below refuses what is above
  // 65535. For longer text the sum may wrap, but digits is already false.
  bool digits = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9')
      digits = false;
    else
      port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || port == 0 || port > 65535 || !is_loopback_host(host))
    return TunnelError{"bridge_url_invalid", "O endereço da ponte precisa ser http:// no loopback.", false};
  if (secret.empty()) return TunnelError{"bridge_secret_missing", "O segredo da ponte não foi informado.", false};
  return BridgeTarget{host == "localhost" ? "127.0.0.1" : host, static_cast<uint16_t>(port), secret};
}

// Keeps one accept pending at a time: the handler deals with the connection and calls accept()
// again. Each socket gets its own strand, and the handler's shared pointer keeps the listener
// alive until the chain ends.
void Listener::accept() {
  acceptor.async_accept(
      net::make_strand(acceptor.get_executor()), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // The chain ends here once the acceptor is closed. The second test covers a close that
        // came after this accept had already completed, or before it was started.
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
        auto owner = self->server.lock();
        if (!owner) return;
        // A failed accept skips only this connection; the listener goes on.
        if (!ec) {
          beast::error_code aec;
          // A keystroke's echo must not wait for the acknowledgement of the frame before it.
          socket.set_option(tcp::no_delay(true), aec);
          // A peer that has already hung up has no remote address; such connections share the
          // source name "?".
          auto remote = socket.remote_endpoint(aec);
          std::string address = aec ? std::string("?") : remote.address().to_string();
          // Every connection, a TLS handshake included, waits in the room until
          // it is a relay; one pushed out loses its socket.
          auto ticket = self->waiting->enter(self->shared_address ? std::string("shared") : address);
          if (self->tls) {
            auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                                 *self->tls);
            // The eviction callback holds the stream weakly, so the ticket does not keep it alive,
            // and closes it through its own strand because an eviction can come from the handling
            // of another connection.
            ticket->on_evict([weak = std::weak_ptr(stream), ex = beast::get_lowest_layer(*stream).get_executor()] {
              net::post(ex, [weak] {
                if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
              });
            });
            // When the time is up the handshake completes with an error, and the handler's return
            // lets go of both the stream and the ticket.
            beast::get_lowest_layer(*stream).expires_after(kTlsHandshakeTimeout);
            stream->async_handshake(ssl::stream_base::server,
                                    [self, owner, stream, address, ticket](beast::error_code hec) mutable {
                                      if (hec) return;
                                      ticket->advance();  // past the handshake that floods never finish
                                      serve_http(std::move(*stream), self, owner, address, std::move(ticket));
                                    });
          } else {
            serve_http(beast::tcp_stream(std::move(socket)), self, owner, address, std::move(ticket));
          }
        }
        // Runs without waiting for a handshake begun above, so a slow phone does not hold up the
        // next one.
        self->accept();
      });
}

// The thread shares ownership of the Impl. The work guard in it keeps run() from returning while
// there is nothing to do, so a return means the server is being stopped.
RelayServer::RelayServer(RelayHooks hooks) : impl_(std::make_shared<Impl>()) {
  impl_->hooks = std::move(hooks);
  io_thread_ = std::jthread([impl = impl_] {
    set_thread_name("tunel-rede");
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
        // A handler's exception must not end the relay; the loop goes on.
      }
    }
  });
}

// The order matters: no new connections, then the relays, then the loop. stop() makes run() return
// even with work still queued, and drop_pending has to come after the join because it destroys the
// io_context the thread was running on.
RelayServer::~RelayServer() {
  stop_all_listeners();
  close_all();
  impl_->work.reset();
  impl_->ioc.stop();
  if (io_thread_.joinable()) io_thread_.join();
  impl_->drop_pending();
}

// Opens the one listener of this kind and returns the port really bound, which differs from the
// configured one when that is 0. The previous listener of the kind is closed first so its port can
// be taken again; a call that fails therefore leaves the kind with none.
Result<uint16_t> RelayServer::listen(const ListenerConfig& listener_config) {
  stop_listener(listener_config.kind);
  beast::error_code ec;
  auto address = net::ip::make_address(listener_config.bind_address, ec);
  if (ec) return TunnelError{"listen_failed", "Endereço de escuta inválido: " + listener_config.bind_address, false};
  auto listener = std::make_shared<Listener>(impl_->ioc, impl_);
  listener->kind = listener_config.kind;
  listener->tls = listener_config.tls;
  listener->shared_address = listener_config.address_is_shared;
  // Must come before the first accept, which enters the room at once. Where connections share one
  // address, that single source may fill the 128 places instead of 16.
  listener->open_room(listener_config.address_is_shared);
  tcp::endpoint ep(address, listener_config.port);
  listener->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) listener->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(ep, ec);
  if (!ec) listener->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return TunnelError{"listen_failed",
                       "Não foi possível escutar em " + listener_config.bind_address + ":" +
                           std::to_string(listener_config.port) + ": " + ec.message(),
                       true};
  const uint16_t bound = listener->acceptor.local_endpoint().port();
  ServedNames names;
  names.tls = static_cast<bool>(listener_config.tls) || listener_config.public_https;
  names.default_port = names.tls ? 443 : 80;
  // The port phones use may differ from the bound one: with public_port 443 in front of a listener
  // bound to 40123, names.port is 443.
  names.port = listener_config.public_port ? listener_config.public_port : bound;
  // The set drops duplicates between the configured hosts and the bind address added below.
  std::set<std::string> hosts(listener_config.hosts.begin(), listener_config.hosts.end());
  if (!listener_config.name_only && listener_config.kind != "tor")
    hosts.insert(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  names.hosts.assign(hosts.begin(), hosts.end());
  // Needs no lock on the listener, since no other thread can reach it before it enters the map.
  listener->names = names;
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners[listener_config.kind] = listener;
  }
  // Started on the loop's thread, which from here on is the only one to touch the acceptor.
  net::post(impl_->ioc, [listener] { listener->accept(); });
  return bound;
}

namespace {

// Closes on the server's thread (an acceptor is not shared between threads)
// and waits for it, so the ports are free again when this returns.
void close_listeners(net::io_context& ioc, const std::vector<std::shared_ptr<Listener>>& gone) {
  if (gone.empty()) return;
  // Waiting here would block the very thread that has to run the posted close.
  if (ioc.get_executor().running_in_this_thread()) {
    for (auto& l : gone) l->close();
    return;
  }
  // Shared with the posted handler, which may still run after the wait below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  net::post(ioc, [gone, done] {
    for (auto& l : gone) l->close();
    done->set_value();
  });
  // The wait is bounded so that a busy or stopped loop cannot hang the caller.
  closed.wait_for(std::chrono::seconds(2));
}

}  // namespace

void RelayServer::stop_listener(const std::string& kind) {
  std::vector<std::shared_ptr<Listener>> gone;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->listeners.find(kind);
    if (it == impl_->listeners.end()) return;
    gone.push_back(it->second);
    impl_->listeners.erase(it);
  }
  // Called with the lock released: handlers on the loop's thread take the same mutex, and holding
  // it here could keep the close from running.
  close_listeners(impl_->ioc, gone);
}

void RelayServer::stop_all_listeners() {
  std::vector<std::shared_ptr<Listener>> gone;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [kind, l] : impl_->listeners) gone.push_back(l);
    impl_->listeners.clear();
  }
  close_listeners(impl_->ioc, gone);
}

// Adds a name the listener answers to after it has started, for the copies that names_copy() hands
// out from then on. An unknown kind is ignored and a known host is not added twice.
void RelayServer::add_host(const std::string& kind, const std::string& host) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->listeners.find(kind);
    if (it == impl_->listeners.end()) return;
    l = it->second;
  }
  std::lock_guard lock(l->mu);
  if (std::find(l->names.hosts.begin(), l->names.hosts.end(), host) == l->names.hosts.end())
    l->names.hosts.push_back(host);
}

// Code that took a copy through bridge_copy() keeps the old target; the new one serves later
// copies.
void RelayServer::set_bridge(BridgeTarget target) {
  std::lock_guard lock(impl_->mu);
  impl_->bridge = std::move(target);
}

void RelayServer::set_static_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  std::lock_guard lock(impl_->mu);
  // A folder that does not exist or cannot be resolved leaves an empty path, replacing the earlier
  // folder too.
  impl_->static_dir = ec ? std::filesystem::path() : canonical;
}

// Collects the sessions under the lock but ends them from the loop, where their sockets are used
// and where remove_session can take the mutex again. A session that ended in between is skipped,
// as its weak pointer no longer locks.
void RelayServer::close_device(const std::string& device_id, uint16_t code, const std::string& reason) {
  std::vector<std::weak_ptr<Closable>> targets;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, live] : impl_->sessions)
      if (live.device_id == device_id) targets.push_back(live.session);
  }
  for (auto& t : targets)
    net::post(impl_->ioc, [t, code, reason] {
      if (auto s = t.lock()) s->shut(code, reason);
    });
}

// Only posts the closing, so relays may still be registered when this returns.
void RelayServer::close_all() {
  std::vector<std::weak_ptr<Closable>> targets;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, live] : impl_->sessions) targets.push_back(live.session);
  }
  for (auto& t : targets)
    net::post(impl_->ioc, [t] {
      if (auto s = t.lock()) s->shut(static_cast<uint16_t>(websocket::close_code::going_away), "O túnel parou.");
    });
}

bool RelayServer::device_connected(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, live] : impl_->sessions)
    if (live.device_id == device_id) return true;
  return false;
}

// Counts registered relays only, at most kMaxRelaySessions; connections still in a waiting room
// are not included.
size_t RelayServer::live_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace velmor::sidecar
