// A small Beast WebSocket client for the bridge tests: every operation runs
// with a time limit, so a test fails instead of hanging.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace velmor::bridge_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Speaks WebSocket to a server on the loopback address, or sends it raw bytes, from the test's own
// thread. WsClient starts an asynchronous operation and then turns its io_context itself until the
// handler has set a flag, so handlers run only inside run() or idle() and need no lock. Calls go
// in order: open(), then hello(), which writes the greeting and reads the reply, then read() and
// write(). raw_exchange() works below that layer, on plain TCP.
struct Received {
  beast::error_code ec;
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  WsClient() : ws_(ioc_) {}

  // Connects to 127.0.0.1:port and upgrades with these extra headers.
  beast::error_code open(uint16_t port, const std::string& target = "/pty",
                         const std::map<std::string, std::string>& headers = {}) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // The headers are copied into the decorator, because the stream keeps it after open() has
    // returned.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    // Beast calls this from within a read, so pings are counted only while read() or idle() has
    // one under way.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    // 4 * 1024 * 1024 is 4,194,304 bytes; a longer message makes the read fail.
    ws_.read_message_max(4 * 1024 * 1024);
    bool done = false;
    ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run(done);
    return done ? ec : beast::error_code(net::error::timed_out);
  }

  // {"type":"hello","version":1}, then the welcome's text.
  Received hello(const std::string& text = R"({"type":"hello","version":1})") {
    auto ec = write(text);
    if (ec) return Received{ec, false, {}};
    return read();
  }

  beast::error_code write(const std::string& data, bool binary = false) {
    beast::error_code ec;
    bool done = false;
    // The stream keeps this mode for later messages, so it is set on each write.
    ws_.binary(binary);
    ws_.async_write(net::buffer(data), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    run(done);
    return done ? ec : beast::error_code(net::error::timed_out);
  }

  Received read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Received r;
    bool done = false;
    // async_read appends to the buffer; without this the previous message would stand in front of
    // the new one.
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [&](beast::error_code e, size_t) {
      r.ec = e;
      done = true;
    });
    run(done, limit);
    if (!done) {
      r.ec = net::error::timed_out;
      return r;
    }
    r.text = ws_.got_text();
    r.data = beast::buffers_to_string(buffer_.data());
    return r;
  }

  // Keeps one read pending for `span` (answering pings as any reading client
  // does) without giving up the connection. True when that read completed.
  bool idle(std::chrono::milliseconds span) {
    // A stream allows one read at a time. A read left over from an earlier idle() is therefore
    // taken up again, and read() must not be called while it is pending. Its handler captures
    // `this` and no locals, since it can run in a later call.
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
    // Completed means a message or an error; false means nothing but control frames came during
    // the span.
    return !idle_pending_;
  }

  websocket::close_reason close_reason() const { return ws_.reason(); }
  int pings() const { return pings_; }
  websocket::stream<tcp::socket>& stream() { return ws_; }
  // Closes the TCP socket without a WebSocket close frame, as when a phone loses its network.
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  void run(bool& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without this.
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(20));
    if (!done) {
      // Abandon the operation: close the socket and let it finish.
      beast::error_code ec;
      // The handlers hold references to locals of open(), write() and read(), so run() may not
      // return while one is outstanding. Closing the socket makes the operation complete with an
      // error, which sets `done`.
      ws_.next_layer().close(ec);
      ioc_.restart();
      while (!done) ioc_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  int pings_ = 0;
  bool idle_pending_ = false;
  beast::error_code idle_ec_;
};

// Sends raw bytes on a plain TCP connection and reads everything until the
// end of the stream (or the limit).
inline std::optional<std::string> raw_exchange(uint16_t port, const std::string& request,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  if (!request.empty()) net::write(s, net::buffer(request), ec);
  std::string got;
  char buf[4096];
  bool eof = false;
  // Each completed read starts the next one into the same buffer; an error of any kind, a reset as
  // well as the end of the stream, stops the chain.
  std::function<void()> next = [&] {
    s.async_read_some(net::buffer(buf), [&](beast::error_code e, size_t n) {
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
  // On a timeout the bytes received so far are dropped, so an empty string means the peer closed
  // without answering.
  if (!eof) return std::nullopt;
  return got;
}

// Each extra header must bring its own "\r\n", as in "Origin: x\r\n", because only the blank line
// that ends the request is added after them.
inline std::string upgrade_request(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra_headers + "\r\n";
}

}  // namespace velmor::bridge_test
