// A WebSocket and HTTP client for tests that reach a loopback server (the
// bridge, the tunnel sidecar, Chromium's DevTools). Every operation runs with
// a time limit, so a test fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmor::support {

namespace ws_net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = ws_net::ip::tcp;

struct Received {
  beast::error_code ec;
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  WsClient() : ws_(ioc_) {}

  // Connects to 127.0.0.1:port and upgrades at `target` with these extra
  // headers. A refused upgrade keeps the answer's status (refused_status).
  beast::error_code open(uint16_t port, const std::string& target = "/pty",
                         const std::map<std::string, std::string>& headers = {}) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(ws_net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    ws_.read_message_max(8 * 1024 * 1024);
    bool done = false;
    ws_.async_handshake(answer_, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run(done);
    return done ? ec : beast::error_code(ws_net::error::timed_out);
  }
  unsigned refused_status() const { return answer_.result_int(); }

  // Sends the bridge's hello ({"type":"hello","version":1}) and reads the welcome.
  Received hello(const std::string& text = R"({"type":"hello","version":1})") {
    auto ec = write(text);
    if (ec) return Received{ec, false, {}};
    return read();
  }

  beast::error_code write(const std::string& data, bool binary = false) {
    beast::error_code ec;
    bool done = false;
    ws_.binary(binary);
    ws_.async_write(ws_net::buffer(data), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    run(done);
    return done ? ec : beast::error_code(ws_net::error::timed_out);
  }

  Received read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Received r;
    bool done = false;
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [&](beast::error_code e, size_t) {
      r.ec = e;
      done = true;
    });
    run(done, limit);
    if (!done) {
      r.ec = ws_net::error::timed_out;
      return r;
    }
    r.text = ws_.got_text();
    r.data = beast::buffers_to_string(buffer_.data());
    return r;
  }

  // Keeps one read pending for `span` (answering pings as any reading client
  // does) without giving up the connection. True when that read completed.
  bool idle(std::chrono::milliseconds span) {
    if (!idle_pending_) {
      idle_pending_ = true;
      buffer_.consume(buffer_.size());
      ws_.async_read(buffer_, [this](beast::error_code e, size_t) {
        idle_pending_ = false;
        idle_ec_ = e;
      });
    }
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + span;
    while (idle_pending_ && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(10));
    return !idle_pending_;
  }

  // A clean close handshake.
  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run(done);
  }
  // Drops the TCP connection without a close frame.
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  websocket::close_reason close_reason() const { return ws_.reason(); }
  int pings() const { return pings_; }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  void run(bool& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(20));
    if (!done) {
      // Abandon the operation: close the socket and let it finish.
      beast::error_code ec;
      ws_.next_layer().close(ec);
      ioc_.restart();
      while (!done) ioc_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  ws_net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type answer_;
  beast::flat_buffer buffer_;
  int pings_ = 0;
  bool idle_pending_ = false;
  beast::error_code idle_ec_;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One request on a fresh connection to 127.0.0.1:port (Host is that address
// unless given). A JSON body is sent as application/json.
inline std::optional<HttpAnswer> http_request(uint16_t port, http::verb verb, const std::string& target,
                                              const std::string& body = "",
                                              const std::map<std::string, std::string>& headers = {},
                                              std::optional<std::string> host = std::nullopt) {
  ws_net::io_context ioc;
  beast::tcp_stream s(ioc);
  bool done = false;
  beast::error_code ec;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  s.expires_after(std::chrono::seconds(10));
  s.async_connect(tcp::endpoint(ws_net::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    http::async_write(s, req, [&](beast::error_code we, size_t) {
      if (we) {
        ec = we;
        done = true;
        return;
      }
      http::async_read(s, buf, res, [&](beast::error_code re, size_t) {
        ec = re;
        done = true;
      });
    });
  });
  ioc.run();
  if (!done || ec) return std::nullopt;
  HttpAnswer a;
  a.status = res.result_int();
  a.body = res.body();
  for (auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  return a;
}

// Sends raw bytes on a plain TCP connection and reads everything until the
// end of the stream (none when the limit passes first).
inline std::optional<std::string> raw_exchange(uint16_t port, const std::string& request,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ws_net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(ws_net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  if (!request.empty()) ws_net::write(s, ws_net::buffer(request), ec);
  std::string got;
  char buf[4096];
  bool eof = false;
  std::function<void()> next = [&] {
    s.async_read_some(ws_net::buffer(buf), [&](beast::error_code e, size_t n) {
      got.append(buf, n);
      if (e) {
        eof = true;
        return;
      }
      next();
    });
  };
  next();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!eof && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
  if (!eof) return std::nullopt;
  return got;
}

// Sends raw bytes on a plain TCP connection and reads until what came starts
// with `prefix` (true), or the stream ends or the limit passes first (false).
inline bool raw_exchange_prefix(uint16_t port, const std::string& request, const std::string& prefix,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ws_net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(ws_net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  ws_net::write(s, ws_net::buffer(request), ec);
  if (ec) return false;
  std::string got;
  char buf[4096];
  bool ended = false;
  std::function<void()> next = [&] {
    s.async_read_some(ws_net::buffer(buf), [&](beast::error_code e, size_t n) {
      got.append(buf, n);
      if (e || got.size() >= prefix.size()) {
        ended = true;
        return;
      }
      next();
    });
  };
  next();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(20));
  return got.starts_with(prefix);
}

// A WebSocket upgrade request for `target`, written by hand.
inline std::string upgrade_request(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra_headers + "\r\n";
}

}  // namespace velmor::support
