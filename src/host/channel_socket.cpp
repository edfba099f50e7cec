#include "host/channel_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/random_token.h"
#include "common/secret_compare.h"
#include "host/host_channel.h"

namespace velmor::host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

class WebSocketWriter final : public SocketWriter {
 public:
  explicit WebSocketWriter(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {}
  bool write(std::string_view bytes) override {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  void shutdown() override { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

 private:
  websocket::stream<tcp::socket> ws_;
};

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

}  // namespace

// One command socket: reads commands in order and writes their answers as they
// come, all on its own thread (the answers are handed to it from any thread).
class CommandSession : public std::enable_shared_from_this<CommandSession> {
 public:
  CommandSession(int fd, CommandSink sink) : ws_(io_), sink_(std::move(sink)) {
    boost::system::error_code ec;
    ws_.next_layer().assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }
  ~CommandSession() { stop(); }

  void start(http::request<http::string_body> req) {
    ws_.read_message_max(kMaxCommandMessage);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(req, [this](beast::error_code ec) {
      if (!ec) read();
    });
    thread_ = std::jthread([this] {
      io_.run();
      ended_ = true;
    });
  }
  bool ended() const { return ended_; }
  void stop() {
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void read() {
    ws_.async_read(in_, [this](beast::error_code ec, size_t) {
      if (ec) return;  // closed or broken: the thread runs out of work and ends
      std::string text = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      auto message = parse_command_message(text);
      if (!message) {
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "malformed command message"),
                        [](beast::error_code) {});
        return;
      }
      const uint64_t seq = message->seq;
      std::weak_ptr<CommandSession> weak = weak_from_this();
      sink_(std::move(message->name), std::move(message->body), [weak, seq](bool ok, std::string answer) {
        auto self = weak.lock();
        if (!self) return;
        std::string frame = std::to_string(seq) + (ok ? " 1\n" : " 0\n") + answer;
        boost::asio::post(self->io_,
                          [raw = self.get(), frame = std::move(frame)]() mutable { raw->send(std::move(frame)); });
      });
      read();
    });
  }

  void send(std::string frame) {
    out_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    ws_.async_write(boost::asio::buffer(out_.front()), [this](beast::error_code ec, size_t) {
      out_.pop_front();
      if (ec || out_.empty()) {
        writing_ = false;
        return;
      }
      write_next();
    });
  }

  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  CommandSink sink_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;  // answers waiting to be written, front first
  bool writing_ = false;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;  // last: ends before the rest goes
};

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

ChannelSocketServer::ChannelSocketServer(Lookup lookup, std::string origin, CommandSink commands)
    : lookup_(std::move(lookup)), commands_(std::move(commands)), origin_(std::move(origin)), acceptor_(io_) {}

std::unique_ptr<ChannelSocketServer> ChannelSocketServer::start(Lookup lookup, std::string origin,
                                                                CommandSink commands) {
  std::unique_ptr<ChannelSocketServer> s(
      new ChannelSocketServer(std::move(lookup), std::move(origin), std::move(commands)));
  s->token_ = random_hex_token(32).value_or(std::string());
  if (s->token_.empty()) return nullptr;
  boost::system::error_code ec;
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
  s->acceptor_.open(at.protocol(), ec);
  if (!ec) s->acceptor_.bind(at, ec);
  if (!ec) s->acceptor_.listen(16, ec);
  if (ec) return nullptr;
  s->port_ = s->acceptor_.local_endpoint(ec).port();
  if (ec) return nullptr;
  try {
    s->thread_ = std::jthread([raw = s.get()](std::stop_token st) { raw->accept_loop(st); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return s;
}

ChannelSocketServer::~ChannelSocketServer() {
  thread_.request_stop();
  // Wakes the blocked accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& session : sessions_) session->stop();
}

void ChannelSocketServer::accept_loop(std::stop_token st) {
  while (!st.stop_requested()) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (st.stop_requested()) return;
    if (ec) {
      if (ec == boost::asio::error::invalid_argument || ec == boost::asio::error::bad_descriptor) return;
      continue;
    }
    try {
      // A peer that connects and says nothing holds this loop for 3 s at most.
      timeval limit{3, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sock.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      std::optional<uint32_t> id;
      bool commands = false;
      if (websocket::is_upgrade(req)) {
        const std::string target(req.target()), origin(req[http::field::origin]);
        id = admit(target, origin, token_, origin_);
        commands = !id && commands_ && admit_commands(target, origin, token_, origin_);
      }
      if (commands) {
        std::erase_if(sessions_, [](const std::shared_ptr<CommandSession>& session) {
          if (!session->ended()) return false;
          session->stop();
          return true;
        });
        // The session runs the socket on an event loop of its own: the handshake's
        // limit on a silent peer no longer applies.
        timeval none{0, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        int fd = ::dup(sock.native_handle());
        if (fd < 0) continue;
        auto session = std::make_shared<CommandSession>(fd, commands_);
        session->start(std::move(req));
        sessions_.push_back(std::move(session));
        continue;
      }
      if (!id) {
        http::response<http::string_body> no{http::status::forbidden, req.version()};
        no.set(http::field::connection, "close");
        no.prepare_payload();
        http::write(sock, no, ec);
        continue;
      }
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.binary(true);
      ws.auto_fragment(false);
      ws.accept(req, ec);
      if (ec) continue;
      if (auto ch = lookup_(*id)) ch->attach_socket(std::make_shared<WebSocketWriter>(std::move(ws)));
    } catch (...) {
      // One bad connection never ends the loop.
    }
  }
}

}  // namespace velmor::host
