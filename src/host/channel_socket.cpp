#include "host/channel_socket.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/header_block.h"
#include "common/random_token.h"
#include "common/secret_compare.h"
#include "common/thread_name.h"

namespace velmor::host {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

constexpr size_t kMaxRequestHead = 16 * 1024;
// The page sends nothing on a channel's socket but the close.
constexpr size_t kMaxChannelInbound = 4096;
// How often an upgrade for a channel the core has not made yet looks again
// (the page opens the socket as it hands the channel to a command).
constexpr auto kLookupRetry = std::chrono::milliseconds(5);
// A pause after the system ran out of descriptors, so that the loop does not spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The value of `digits` (1 to `max_digits` decimal digits and nothing else), or none.
std::optional<uint64_t> decimal(std::string_view digits, size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Whether `target` is `prefix` followed by "?token=" and this start's token.
bool token_target(std::string_view target, std::string_view prefix, const std::string& token) {
  if (token.empty() || target.substr(0, prefix.size()) != prefix) return false;
  target.remove_prefix(prefix.size());
  static constexpr std::string_view kToken = "?token=";
  return target.substr(0, kToken.size()) == kToken && constant_time_equal(target.substr(kToken.size()), token);
}

std::string_view view_of(beast::string_view v) { return {v.data(), v.size()}; }

// Hands work to the I/O thread for as long as the server runs; afterwards the
// work is dropped. Channels and command answers reach sockets through it from
// any thread, also after the server has gone.
struct IoGate {
  std::mutex mu;
  net::io_context* io = nullptr;

  template <class F>
  void post(F&& work) {
    std::lock_guard lk(mu);
    if (io) net::post(*io, std::forward<F>(work));
  }
  void close() {
    std::lock_guard lk(mu);
    io = nullptr;
  }
};

class Connection;

}  // namespace

struct ChannelSocketServer::Impl {
  Lookup lookup;
  CommandSink commands;
  std::string origin;
  std::string token;
  ChannelSocketOptions options;
  uint16_t port = 0;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<IoGate> gate = std::make_shared<IoGate>();
  // Connections that have not shown the token yet, oldest first (I/O thread).
  std::list<std::weak_ptr<Connection>> unauthenticated;
  std::jthread thread;  // last: ends before the rest goes

  net::awaitable<void> accept_loop();
  void make_room();
};

namespace {

// One connection, from its first byte to its end, all on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ChannelSocketServer::Impl& server)
      : server_(server), ws_(std::move(socket)), deadline_(ws_.get_executor()) {}

  void start() {
    net::co_spawn(
        ws_.get_executor(), [self = shared_from_this()]() -> net::awaitable<void> { co_await self->run(); },
        net::detached);
  }
  bool authenticated() const { return authenticated_; }
  void abort() {
    error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // Channel sockets: writes the channel's waiting messages, one write at a time.
  void pull() {
    if (writing_ || ended_) return;
    auto channel = channel_.lock();
    if (!channel) return;
    out_ = channel->take_socket_frames();
    if (out_.empty()) return;
    writing_ = true;
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->end();
      self->pull();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    if (auto channel = channel_.lock()) channel->socket_ended(port_.get());
    abort();
  }

  // Command sockets: one answer in flight, the rest queued up to the bound.
  void send(std::string frame) {
    if (ended_) return;
    if (answers_.size() >= server_.options.max_queued_answers) return end();
    answers_.push_back(std::move(frame));
    if (!writing_) write_answer();
  }

 private:
  net::awaitable<void> run();
  net::awaitable<void> refuse(unsigned version);
  net::awaitable<void> serve_channel(const http::request<http::empty_body>& req, uint32_t id, Clock::time_point until);
  net::awaitable<void> serve_commands(const http::request<http::empty_body>& req);

  void write_answer() {
    writing_ = true;
    ws_.async_write(net::buffer(answers_.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->answers_.pop_front();
      self->writing_ = false;
      if (ec) return self->end();
      if (!self->answers_.empty()) self->write_answer();
    });
  }

  ChannelSocketServer::Impl& server_;
  websocket::stream<tcp::socket> ws_;
  net::steady_timer deadline_;
  bool authenticated_ = false;
  bool writing_ = false;
  bool ended_ = false;
  std::weak_ptr<SocketChannel> channel_;
  std::shared_ptr<SocketWriter> port_;
  std::string out_;                  // the channel write in flight
  std::deque<std::string> answers_;  // command answers, the front one in flight
};

// What a channel holds of its socket: safe from any thread, and harmless once
// the connection or the whole server has gone.
class SocketPort final : public SocketWriter, public std::enable_shared_from_this<SocketPort> {
 public:
  SocketPort(std::weak_ptr<Connection> connection, std::shared_ptr<IoGate> gate)
      : connection_(std::move(connection)), gate_(std::move(gate)) {}
  void wake() override {
    // One wake on its way is enough: it takes everything that waits by then.
    if (posted_.exchange(true)) return;
    gate_->post([self = shared_from_this()] {
      self->posted_ = false;
      if (auto c = self->connection_.lock()) c->pull();
    });
  }
  void shutdown() override {
    gate_->post([connection = connection_] {
      if (auto c = connection.lock()) c->end();
    });
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<IoGate> gate_;
  std::atomic<bool> posted_ = false;
};

net::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const auto until = Clock::now() + server_.options.handshake;
  // A peer that says nothing, or says it slowly, loses its connection here.
  deadline_.expires_at(until);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->abort();
  });
  try {
    std::string raw;
    error_code ec;
    const size_t head_bytes =
        co_await net::async_read_until(ws_.next_layer(), net::dynamic_buffer(raw, kMaxRequestHead), "\r\n\r\n",
                                       net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return abort();
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.put(net::buffer(raw.data(), head_bytes), ec);
    if (ec) co_return abort();
    const auto& req = parser.get();
    const std::string_view head(raw.data(), head_bytes);

    std::optional<uint32_t> id;
    bool commands = false;
    // Host and Origin each once, on one line; the Host names this server, so
    // that a page under a DNS name rebound to loopback is no page of ours.
    const bool headers_ok = find_header(head, "Host").single() && find_header(head, "Origin").single() &&
                            ChannelSocketServer::admit_host(view_of(req[http::field::host]), server_.port);
    if (parser.is_done() && headers_ok && websocket::is_upgrade(req)) {
      const std::string target(req.target()), origin(req[http::field::origin]);
      id = ChannelSocketServer::admit(target, origin, server_.token, server_.origin);
      commands =
          !id && server_.commands && ChannelSocketServer::admit_commands(target, origin, server_.token, server_.origin);
    }
    if (!id && !commands) co_return co_await refuse(req.version());
    // The token was shown: this connection no longer counts against the bound
    // on peers that have not authenticated, nor runs against their deadline.
    authenticated_ = true;
    deadline_.cancel();
    if (id)
      co_await serve_channel(req, *id, Clock::now() + server_.options.channel_wait);
    else
      co_await serve_commands(req);
  } catch (...) {
    // One connection never takes the others down with it.
  }
  end();
}

net::awaitable<void> Connection::refuse(unsigned version) {
  http::response<http::string_body> no{http::status::forbidden, version};
  no.set(http::field::connection, "close");
  no.prepare_payload();
  error_code ec;
  co_await http::async_write(ws_.next_layer(), no, net::redirect_error(net::use_awaitable, ec));
  ws_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  abort();
}

net::awaitable<void> Connection::serve_channel(const http::request<http::empty_body>& req, uint32_t id,
                                               Clock::time_point until) {
  // A channel that has its socket already is refused at once.
  std::shared_ptr<SocketChannel> channel = server_.lookup ? server_.lookup(id) : nullptr;
  if (channel && !channel->accepts_socket()) co_return co_await refuse(req.version());
  ws_.binary(true);
  ws_.auto_fragment(false);
  ws_.read_message_max(kMaxChannelInbound);
  error_code ec;
  co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  // Only a channel the page has handed to a command exists; the socket may
  // come before the command reaches the core (it waits for the main thread).
  // The upgrade is answered first and the channel waited for afterwards: the
  // web view opens one socket to a server at a time, so a pending upgrade
  // would hold back every other socket of the page.
  net::steady_timer retry(ws_.get_executor());
  while (!channel && Clock::now() < until) {
    retry.expires_after(kLookupRetry);
    co_await retry.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (!ws_.next_layer().is_open()) co_return;
    channel = server_.lookup ? server_.lookup(id) : nullptr;
  }
  if (!channel) {
    // Never opened by the page: nothing is attached, and the page polls instead.
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "no such channel"),
                             net::redirect_error(net::use_awaitable, ec));
    co_return;
  }
  auto port = std::make_shared<SocketPort>(weak_from_this(), server_.gate);
  // One socket per channel for its whole life: another holder of the token
  // cannot take over a channel the page is reading.
  if (!channel->attach_socket(port)) {
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "channel taken"),
                             net::redirect_error(net::use_awaitable, ec));
    co_return;
  }
  channel_ = channel;
  port_ = std::move(port);
  channel.reset();
  pull();
  // Reads only to see the page close the socket (and to answer its pings).
  beast::flat_buffer in;
  for (;;) {
    co_await ws_.async_read(in, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    in.consume(in.size());
  }
}

net::awaitable<void> Connection::serve_commands(const http::request<http::empty_body>& req) {
  ws_.read_message_max(kMaxCommandMessage);
  ws_.auto_fragment(false);
  ws_.text(true);
  error_code ec;
  co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer in;
  for (;;) {
    co_await ws_.async_read(in, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    std::string text = beast::buffers_to_string(in.data());
    in.consume(in.size());
    auto message = parse_command_message(text);
    if (!message) {
      co_await ws_.async_close(
          websocket::close_reason(websocket::close_code::policy_error, "malformed command message"),
          net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    const uint64_t seq = message->seq;
    std::weak_ptr<Connection> weak = weak_from_this();
    server_.commands(std::move(message->name), std::move(message->body),
                     [weak, gate = server_.gate, seq](bool ok, std::string answer) {
                       std::string frame = std::to_string(seq) + (ok ? " 1\n" : " 0\n") + answer;
                       gate->post([weak, frame = std::move(frame)]() mutable {
                         if (auto c = weak.lock()) c->send(std::move(frame));
                       });
                     });
  }
}

}  // namespace

void ChannelSocketServer::Impl::make_room() {
  std::erase_if(unauthenticated, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || c->authenticated();
  });
  // The oldest silent peer makes way: a flood of them cannot keep the page out.
  while (unauthenticated.size() >= options.max_unauthenticated && !unauthenticated.empty()) {
    if (auto c = unauthenticated.front().lock()) c->abort();
    unauthenticated.pop_front();
  }
}

net::awaitable<void> ChannelSocketServer::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
      const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        net::steady_timer pause(io);
        pause.expires_after(kAcceptBackoff);
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      continue;
    }
    try {
      socket.set_option(tcp::no_delay(true), ec);
      make_room();
      auto connection = std::make_shared<Connection>(std::move(socket), *this);
      unauthenticated.push_back(connection);
      connection->start();
    } catch (...) {
      // One connection that cannot start never ends the loop.
    }
  }
}

std::optional<CommandMessage> parse_command_message(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto seq = decimal(text.substr(0, space), 15);
  if (!seq) return std::nullopt;
  CommandMessage m;
  m.seq = *seq;
  auto line = text.find('\n', space + 1);
  if (line == std::string_view::npos || line == space + 1) return std::nullopt;
  std::string_view name = text.substr(space + 1, line - space - 1);
  if (name.find_first_of(" \r") != std::string_view::npos) return std::nullopt;
  m.name = std::string(name);
  m.body = std::string(text.substr(line + 1));
  return m;
}

bool ChannelSocketServer::admit_commands(const std::string& target, const std::string& origin_header,
                                         const std::string& token, const std::string& origin) {
  return origin_header == origin && token_target(target, "/commands", token);
}

std::optional<uint32_t> ChannelSocketServer::admit(const std::string& target, const std::string& origin_header,
                                                   const std::string& token, const std::string& origin) {
  if (token.empty() || origin_header != origin) return std::nullopt;
  static const std::string prefix = "/channel/";
  if (target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto q = target.find("?token=", prefix.size());
  if (q == std::string::npos || !constant_time_equal(std::string_view(target).substr(q + 7), token))
    return std::nullopt;
  auto id = decimal(std::string_view(target).substr(prefix.size(), q - prefix.size()), 10);
  if (!id || *id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

bool ChannelSocketServer::admit_host(std::string_view host_header, uint16_t port) {
  return port != 0 && host_header == "127.0.0.1:" + std::to_string(port);
}

ChannelSocketServer::ChannelSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

uint16_t ChannelSocketServer::port() const { return impl_->port; }
const std::string& ChannelSocketServer::token() const { return impl_->token; }

std::unique_ptr<ChannelSocketServer> ChannelSocketServer::start(Lookup lookup, std::string origin, CommandSink commands,
                                                                ChannelSocketOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->lookup = std::move(lookup);
  impl->commands = std::move(commands);
  impl->origin = std::move(origin);
  impl->options = options;
  if (impl->options.max_unauthenticated == 0) impl->options.max_unauthenticated = 1;
  impl->token = random_hex_token(32).value_or(std::string());
  if (impl->token.empty()) return nullptr;
  error_code ec;
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return nullptr;
  Impl* raw = impl.get();
  net::co_spawn(
      impl->io, [raw]() -> net::awaitable<void> { co_await raw->accept_loop(); }, net::detached);
  impl->gate->io = &impl->io;
  try {
    impl->thread = std::jthread([raw] {
      set_thread_name("canais-da-pagina");
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (...) {
          // A handler that threw ends only itself.
        }
      }
    });
  } catch (const std::system_error&) {
    impl->gate->close();
    return nullptr;
  }
  return std::unique_ptr<ChannelSocketServer>(new ChannelSocketServer(std::move(impl)));
}

ChannelSocketServer::~ChannelSocketServer() {
  if (!impl_) return;
  impl_->gate->close();
  impl_->io.stop();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Released from a handler on the I/O thread itself (the window's last
    // reference went there): the thread cannot wait for itself, so another
    // waits for it to leave the handler and then frees the rest.
    Impl* left = impl_.release();
    try {
      std::thread([left] {
        std::unique_ptr<Impl> own(left);
        own->thread.join();
      }).detach();
    } catch (const std::system_error&) {
      left->thread.detach();  // still in use by the running handler: left as it is
    }
    return;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace velmor::host
