#include "host/channel_socket.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "host/host_channel.h"

namespace velmor::host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string random_token() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

}  // namespace

std::optional<uint32_t> ChannelSocketServer::admit(const std::string& target, const std::string& origin_header,
                                                   const std::string& token, const std::string& origin) {
  if (token.empty() || origin_header != origin) return std::nullopt;
  static const std::string prefix = "/channel/";
  if (target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto q = target.find("?token=", prefix.size());
  if (q == std::string::npos || !same_secret(std::string_view(target).substr(q + 7), token)) return std::nullopt;
  std::string digits = target.substr(prefix.size(), q - prefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(id);
}

ChannelSocketServer::ChannelSocketServer(Lookup lookup, std::string origin)
    : lookup_(std::move(lookup)), origin_(std::move(origin)), acceptor_(io_) {}

std::unique_ptr<ChannelSocketServer> ChannelSocketServer::start(Lookup lookup, std::string origin) {
  std::unique_ptr<ChannelSocketServer> s(new ChannelSocketServer(std::move(lookup), std::move(origin)));
  s->token_ = random_token();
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
      if (websocket::is_upgrade(req))
        id = admit(std::string(req.target()), std::string(req[http::field::origin]), token_, origin_);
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
