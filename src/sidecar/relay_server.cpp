#include "sidecar/relay_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <malloc.h>

#include <future>
#include <set>

#include "common/peer_gate.h"
#include "common/thread_name.h"

namespace velmor::sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// Connections that are not relays yet (TLS handshakes, page requests, the
// pairing exchange, upgrades being checked) wait in a room of their own per
// listener, apart from the relays' slots, with a share per source address.
constexpr size_t kMaxWaitingPerListener = 128;
constexpr size_t kMaxWaitingPerSource = 16;
constexpr size_t kMaxRelaySessions = 32;
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;  // the bridge's largest frame is 1 MiB and its prefix
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kRequestWaitTimeout = std::chrono::seconds(5);  // a request's head and body, or an idle keep-alive
constexpr auto kRequestTimeout = std::chrono::seconds(15);     // an answer's write
constexpr auto kBridgeConnectTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(2);  // a closing handshake and the peer's end of the stream

// The stream options of a relayed WebSocket: the suggested ones, with a short
// limit on the closing handshake so that a closed relay is gone at once.
websocket::stream_base::timeout relay_timeouts(beast::role_type role) {
  auto t = websocket::stream_base::timeout::suggested(role);
  t.handshake_timeout = kCloseTimeout;
  return t;
}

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

namespace {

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

// One relayed phone: its WebSocket and the bridge's, frames piped both ways,
// one message in flight per direction (the reader waits for the writer).
template <class Stream>
class RelaySession : public Closable, public std::enable_shared_from_this<RelaySession<Stream>> {
 public:
  RelaySession(Stream&& stream, std::shared_ptr<RelayServer::Impl> server, std::string device_id,
               std::string bridge_key, BridgeTarget target, std::string via)
      : raw_(std::move(stream)),
        server_(std::move(server)),
        bridge_(net::make_strand(server_->ioc)),
        device_id_(std::move(device_id)),
        bridge_key_(std::move(bridge_key)),
        target_(std::move(target)),
        via_(std::move(via)) {}

  void start(http::request<http::string_body> req) {
    req_ = std::move(req);
    auto id = server_->add_session(device_id_, this->weak_from_this());
    if (!id) {
      refuse(http::status::service_unavailable, "Conexões demais com o computador.");
      return;
    }
    id_ = *id;
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address(target_.host, ec), target_.port);
    lowest(bridge_).expires_after(kBridgeConnectTimeout);
    lowest(bridge_).async_connect(ep, [self = this->shared_from_this()](beast::error_code e) { self->on_connect(e); });
  }

  void shut(uint16_t code, const std::string& reason) override {
    if (ended_) return;
    end();
    close_phone(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
    close_bridge(websocket::close_reason(websocket::close_code::normal));
  }

  ~RelaySession() override {
    if (id_) server_->remove_session(id_);
  }

 private:
  void refuse(http::status status, const std::string& text) {
    if (id_) server_->remove_session(id_);
    id_ = 0;
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    common_headers(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = text;
    res->prepare_payload();
    http::async_write(raw_, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ec;
      lowest(self->raw_).socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void on_connect(beast::error_code ec) {
    if (ec || ended_) return refuse(http::status::bad_gateway, "A ponte do computador não está disponível.");
    lowest(bridge_).socket().set_option(tcp::no_delay(true), ec);
    const std::string secret = target_.secret;
    const std::string device = device_id_;
    const std::string key = bridge_key_;
    // No Origin: the bridge takes the relay by its secret and device headers alone.
    bridge_.set_option(websocket::stream_base::decorator([secret, device, key](websocket::request_type& r) {
      r.set(http::field::user_agent, "velmor-tunnel");
      r.set("x-velmor-proxy-secret", secret);
      r.set("x-velmor-device-id", device);
      r.set("x-velmor-device-key", key);
    }));
    bridge_.read_message_max(kMaxMessageBytes);
    std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
    bridge_.async_handshake(host + ":" + std::to_string(target_.port), "/pty",
                            [self = this->shared_from_this()](beast::error_code e) { self->on_bridge_ready(e); });
  }

  void on_bridge_ready(beast::error_code ec) {
    if (ec) return refuse(http::status::bad_gateway, "A ponte do computador recusou a conexão.");
    lowest(bridge_).expires_never();
    bridge_.set_option(relay_timeouts(beast::role_type::client));
    phone_.emplace(std::move(raw_));
    lowest(*phone_).expires_never();
    phone_->set_option(relay_timeouts(beast::role_type::server));
    phone_->read_message_max(kMaxMessageBytes);
    phone_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "velmor-tunnel"); }));
    phone_->async_accept(req_, [self = this->shared_from_this()](beast::error_code e) { self->on_phone_ready(e); });
  }

  void on_phone_ready(beast::error_code ec) {
    if (ec) {
      ended_ = true;
      close_bridge(websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    opened_ = true;
    if (server_->hooks.session_opened)
      server_->hooks.session_opened({{"deviceId", device_id_}, {"sessionId", id_}, {"via", via_}});
    // A close frame ends the relay when it arrives: the stream's read only
    // completes once the peer has also ended its TCP stream (or the close
    // limit passed), and the bridge's slot must not wait for that.
    phone_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ended_) return;
      end();
      phone_closed_ = true;
      close_bridge(phone_->reason());
    });
    bridge_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ended_) return;
      end();
      bridge_closed_ = true;
      close_phone(bridge_.reason());
    });
    read_phone();
    read_bridge();
  }

  void read_phone() {
    phone_->async_read(from_phone_,
                       [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_phone_read(e); });
  }
  void read_bridge() {
    bridge_.async_read(from_bridge_,
                       [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_bridge_read(e); });
  }

  void on_phone_read(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      end();
      phone_closed_ = true;  // it sent its close (answered by the stream) or went away
      close_bridge(ec == websocket::error::closed ? phone_->reason()
                                                  : websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    bridge_.binary(phone_->got_binary());
    bridge_writing_ = true;
    bridge_.async_write(from_phone_.data(), [self = this->shared_from_this()](beast::error_code e, size_t) {
      self->bridge_writing_ = false;
      self->from_phone_.consume(self->from_phone_.size());
      if (self->bridge_close_pending_) return self->do_close_bridge();
      if (self->ended_) return;
      if (e) return self->bridge_failed();
      self->read_phone();
    });
  }

  void on_bridge_read(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      end();
      bridge_closed_ = true;
      close_phone(ec == websocket::error::closed ? bridge_.reason()
                                                 : websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    phone_->binary(bridge_.got_binary());
    phone_writing_ = true;
    phone_->async_write(from_bridge_.data(), [self = this->shared_from_this()](beast::error_code e, size_t) {
      self->phone_writing_ = false;
      self->from_bridge_.consume(self->from_bridge_.size());
      if (self->phone_close_pending_) return self->do_close_phone();
      if (self->ended_) return;
      if (e) {
        self->end();
        self->phone_closed_ = true;
        return self->close_bridge(websocket::close_reason(websocket::close_code::going_away));
      }
      self->read_bridge();
    });
  }

  void bridge_failed() {
    end();
    bridge_closed_ = true;
    close_phone(websocket::close_reason(websocket::close_code::going_away));
  }

  // Runs once per relay: the page and the keep-awake hold see one close per open.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (opened_ && server_->hooks.session_closed)
      server_->hooks.session_closed({{"deviceId", device_id_}, {"sessionId", id_}, {"via", via_}});
    if (id_) server_->remove_session(id_);
  }

  // A close may not start while a write is under way on the same stream: it
  // waits for that write to finish.
  void close_phone(websocket::close_reason reason) {
    if (!phone_ || phone_closed_) return;
    phone_closed_ = true;
    phone_reason_ = std::move(reason);
    if (phone_writing_)
      phone_close_pending_ = true;
    else
      do_close_phone();
  }
  void do_close_phone() {
    phone_close_pending_ = false;
    phone_->async_close(phone_reason_, [self = this->shared_from_this()](beast::error_code) {});
  }
  void close_bridge(websocket::close_reason reason) {
    if (bridge_closed_ || !bridge_.is_open()) return;
    bridge_closed_ = true;
    bridge_reason_ = std::move(reason);
    if (bridge_writing_)
      bridge_close_pending_ = true;
    else
      do_close_bridge();
  }
  void do_close_bridge() {
    bridge_close_pending_ = false;
    bridge_.async_close(bridge_reason_, [self = this->shared_from_this()](beast::error_code) {});
  }

  Stream raw_;
  std::optional<websocket::stream<Stream>> phone_;
  std::shared_ptr<RelayServer::Impl> server_;
  websocket::stream<beast::tcp_stream> bridge_;
  http::request<http::string_body> req_;
  std::string device_id_;
  std::string bridge_key_;
  BridgeTarget target_;
  std::string via_;
  uint64_t id_ = 0;
  beast::flat_buffer from_phone_;
  beast::flat_buffer from_bridge_;
  bool opened_ = false;
  bool ended_ = false;
  bool phone_writing_ = false, bridge_writing_ = false;
  bool phone_closed_ = false, bridge_closed_ = false;
  bool phone_close_pending_ = false, bridge_close_pending_ = false;
  websocket::close_reason phone_reason_, bridge_reason_;
};

// One HTTP connection: the page's files, the pairing exchange, or the
// upgrade that becomes a relay.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::shared_ptr<Listener> listener, std::shared_ptr<RelayServer::Impl> server,
              std::string address, std::shared_ptr<PeerGate::Ticket> ticket)
      : stream_(std::move(stream)),
        listener_(std::move(listener)),
        server_(std::move(server)),
        address_(std::move(address)),
        ticket_(std::move(ticket)) {}

  void run() {
    if (ticket_)
      ticket_->on_evict([weak = this->weak_from_this(), ex = lowest(stream_).get_executor()] {
        net::post(ex, [weak] {
          if (auto self = weak.lock()) self->shutdown();
        });
      });
    read();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(8 * 1024);
    lowest(stream_).expires_after(kRequestWaitTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return shutdown();
    lowest(stream_).expires_after(kRequestTimeout);
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    const ServedNames names = listener_->names_copy();
    const std::string host(req[http::field::host]);
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end())
      origin = std::string_view(it->value().data(), it->value().size());
    // A Host or Origin sent twice has no single value: refused, never read as its first one.
    if (req.count(http::field::host) != 1 || req.count(http::field::origin) > 1 || !host_allowed(host, names) ||
        !origin_allowed(origin, host, names))
      return reply(req, http::status::forbidden, "text/plain; charset=utf-8", "Endereço ou origem recusados.", true);
    const std::string target(req.target());
    const std::string path(target_path(target));

    if (websocket::is_upgrade(req)) {
      if (path != "/pty" && path.rfind("/pty/", 0) != 0)
        return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Caminho desconhecido.", true);
      std::optional<std::string_view> id_header, key_header;
      if (auto it = req.find("x-velmor-device-id"); it != req.end())
        id_header = std::string_view(it->value().data(), it->value().size());
      if (auto it = req.find("x-velmor-device-key"); it != req.end())
        key_header = std::string_view(it->value().data(), it->value().size());
      auto cred = device_credential(target, id_header, key_header);
      std::optional<std::string> bridge_key;
      if (cred && server_->hooks.verify) bridge_key = server_->hooks.verify(cred->id, cred->key);
      if (!bridge_key)
        return reply(req, http::status::forbidden, "text/plain; charset=utf-8", "Dispositivo não autorizado.", true);
      auto bridge = server_->bridge_copy();
      if (!bridge)
        return reply(req, http::status::service_unavailable, "text/plain; charset=utf-8",
                     "A ponte do computador não está disponível.", true);
      lowest(stream_).expires_never();
      ticket_.reset();  // a verified phone: it leaves the waiting room for a relay's slot
      auto relay = std::make_shared<RelaySession<Stream>>(std::move(stream_), server_, cred->id, *bridge_key, *bridge,
                                                          listener_->kind);
      relay->start(std::move(req));
      return;
    }

    if (path == "/pair") {
      if (req.method() != http::verb::post)
        return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Use POST.", false);
      json body = json::parse(req.body(), nullptr, false);
      if (!body.is_object() || !server_->hooks.pair)
        return reply(req, http::status::bad_request, "application/json", R"({"error":"invalid_request"})", false);
      // The answer may wait for the desktop; it is written on this session's executor.
      auto head = std::make_shared<http::request<http::string_body>>(req.method(), req.target(), req.version());
      head->keep_alive(req.keep_alive());
      auto answer = [self = this->shared_from_this(), head](unsigned status, json a) {
        net::post(lowest(self->stream_).get_executor(), [self, head, status, a = std::move(a)] {
          self->reply(*head, static_cast<http::status>(status), "application/json",
                      a.dump(-1, ' ', false, json::error_handler_t::replace), false);
        });
      };
      const auto wait = server_->hooks.pair(body, listener_->shared_address ? listener_->kind : address_, answer);
      lowest(stream_).expires_after(kRequestTimeout + wait);
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Método não aceito.", false);
    const auto root = server_->static_copy();
    std::optional<std::filesystem::path> file;
    if (!root.empty()) file = static_file(root, target);
    if (!file) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Não encontrado.", false);
    beast::error_code fec;
    http::file_body::value_type body;
    body.open(file->c_str(), beast::file_mode::scan, fec);
    if (fec) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Não encontrado.", false);
    const auto size = body.size();
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      common_headers(res);
      res.set(http::field::content_type, content_type(*file));
      res.content_length(size);
      res.keep_alive(req.keep_alive());
      return send(std::move(res));
    }
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    common_headers(res);
    res.set(http::field::content_type, content_type(*file));
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    send(std::move(res));
  }

  void reply(const http::request<http::string_body>& req, http::status status, const std::string& type,
             std::string text, bool close) {
    http::response<http::string_body> res{status, req.version()};
    common_headers(res);
    res.set(http::field::content_type, type);
    res.keep_alive(!close && req.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Body>
  void send(http::response<Body>&& msg) {
    auto res = std::make_shared<http::response<Body>>(std::move(msg));
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    beast::error_code ec;
    lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close();
  }

  Stream stream_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<RelayServer::Impl> server_;
  std::string address_;
  std::shared_ptr<PeerGate::Ticket> ticket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Listener::accept() {
  acceptor.async_accept(
      net::make_strand(acceptor.get_executor()), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
        auto owner = self->server.lock();
        if (!owner) return;
        if (!ec) {
          beast::error_code aec;
          // A keystroke's echo must not wait for the acknowledgement of the frame before it.
          socket.set_option(tcp::no_delay(true), aec);
          auto remote = socket.remote_endpoint(aec);
          std::string address = aec ? std::string("?") : remote.address().to_string();
          // Every connection, a TLS handshake included, waits in the room until
          // it is a relay; one pushed out loses its socket.
          auto ticket = self->waiting->enter(self->shared_address ? std::string("shared") : address);
          if (self->tls) {
            auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                                 *self->tls);
            ticket->on_evict([weak = std::weak_ptr(stream), ex = beast::get_lowest_layer(*stream).get_executor()] {
              net::post(ex, [weak] {
                if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
              });
            });
            beast::get_lowest_layer(*stream).expires_after(kTlsHandshakeTimeout);
            stream->async_handshake(ssl::stream_base::server,
                                    [self, owner, stream, address, ticket](beast::error_code hec) mutable {
                                      if (hec) return;
                                      std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                                          std::move(*stream), self, owner, address, std::move(ticket))
                                          ->run();
                                    });
          } else {
            std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self, owner, address,
                                                             std::move(ticket))
                ->run();
          }
        }
        self->accept();
      });
}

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

RelayServer::~RelayServer() {
  stop_all_listeners();
  close_all();
  impl_->work.reset();
  impl_->ioc.stop();
  if (io_thread_.joinable()) io_thread_.join();
  impl_->drop_pending();
}

Result<uint16_t> RelayServer::listen(const ListenerConfig& listener_config) {
  stop_listener(listener_config.kind);
  beast::error_code ec;
  auto address = net::ip::make_address(listener_config.bind_address, ec);
  if (ec) return TunnelError{"listen_failed", "Endereço de escuta inválido: " + listener_config.bind_address, false};
  auto listener = std::make_shared<Listener>(impl_->ioc, impl_);
  listener->kind = listener_config.kind;
  listener->tls = listener_config.tls;
  listener->shared_address = listener_config.address_is_shared;
  listener->open_room(listener_config.address_is_shared);
  tcp::endpoint ep(address, listener_config.port);
  listener->acceptor.open(ep.protocol(), ec);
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
  names.tls = static_cast<bool>(listener_config.tls);
  names.default_port = names.tls ? 443 : 80;
  names.port = listener_config.public_port ? listener_config.public_port : bound;
  std::set<std::string> hosts(listener_config.hosts.begin(), listener_config.hosts.end());
  if (listener_config.kind != "tor")
    hosts.insert(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  names.hosts.assign(hosts.begin(), hosts.end());
  listener->names = names;
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners[listener_config.kind] = listener;
  }
  net::post(impl_->ioc, [listener] { listener->accept(); });
  return bound;
}

namespace {

// Closes on the server's thread (an acceptor is not shared between threads)
// and waits for it, so the ports are free again when this returns.
void close_listeners(net::io_context& ioc, const std::vector<std::shared_ptr<Listener>>& gone) {
  if (gone.empty()) return;
  if (ioc.get_executor().running_in_this_thread()) {
    for (auto& l : gone) l->close();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  net::post(ioc, [gone, done] {
    for (auto& l : gone) l->close();
    done->set_value();
  });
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

void RelayServer::set_bridge(BridgeTarget target) {
  std::lock_guard lock(impl_->mu);
  impl_->bridge = std::move(target);
}

void RelayServer::set_static_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  std::lock_guard lock(impl_->mu);
  impl_->static_dir = ec ? std::filesystem::path() : canonical;
}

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

size_t RelayServer::live_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace velmor::sidecar
