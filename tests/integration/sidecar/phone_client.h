// A phone as the tests play it: plain HTTP requests and a WebSocket, every
// operation bounded in time so a test fails instead of hanging.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmor::sidecar_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One request on a fresh connection to 127.0.0.1:port.
inline std::optional<HttpAnswer> http_request(uint16_t port, http::verb verb, const std::string& target,
                                              const std::string& body = "",
                                              const std::map<std::string, std::string>& headers = {},
                                              std::optional<std::string> host = std::nullopt) {
  // The handlers below hold references to the locals of this call. run() returns only when no work
  // is left, so none of them can fire after the locals are gone.
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  bool done = false;
  beast::error_code ec;
  http::request<http::string_body> req{verb, target, 11};
  // A host given by the caller changes the header alone; the connection still goes to 127.0.0.1.
  req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Set after the caller's headers, so a request with a body goes out as JSON even if they named
  // another type.
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  // Works out Content-Length from the body, so it has to follow the line that fills it.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // Set once for connect, write and read together: 10 s is the limit of the whole exchange, not of
  // each step.
  s.expires_after(std::chrono::seconds(10));
  s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) {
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
  // None means that the exchange itself failed. A refusal such as 404 is still an answer, with its
  // status.
  if (!done || ec) return std::nullopt;
  HttpAnswer a;
  a.status = res.result_int();
  a.body = res.body();
  // Names are kept as the server spelled them, and of a repeated header only the last value stays.
  for (auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
  return a;
}

struct Received {
  beast::error_code ec;
  bool text = false;
  std::string data;
};

// Makes blocking calls out of asynchronous ones: each method starts one operation and lets run()
// drive it until its handler sets done. When the time runs out the socket is closed, so the object
// is of no use for further messages.
class PhoneSocket {
 public:
  PhoneSocket() : ws_(ioc_) {}

  // Upgrades at `target` on 127.0.0.1:port; the answer's status is kept when refused.
  beast::error_code open(uint16_t port, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // The stream keeps this function beyond the call, so it holds its own copy of the headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(8 * 1024 * 1024);
    bool done = false;
    ws_.async_handshake(refusal_, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run(done);
    return done ? ec : beast::error_code(net::error::timed_out);
  }
  unsigned refused_status() const { return refusal_.result_int(); }

  beast::error_code write(const std::string& data, bool binary = false) {
    beast::error_code ec;
    bool done = false;
    // The stream remembers the last message type, so it is set anew before each write.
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
    // async_read appends to the buffer; without this the data would begin with the previous
    // message.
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

  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run(done);
  }

  websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  void run(bool& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A context that ran out of work stays stopped, and run_one_for would return at once without
    // this.
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(20));
    if (!done) {
      beast::error_code ec;
      // Closing the socket makes the pending operation finish with an error. The loop after it
      // waits for that handler, because it writes to locals of the caller that are about to go
      // away.
      ws_.next_layer().close(ec);
      ioc_.restart();
      while (!done) ioc_.run_one_for(std::chrono::milliseconds(20));
    }
  }

  // Declared before ws_, which is built on it and so must be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type refusal_;
  beast::flat_buffer buffer_;
};

}  // namespace velmor::sidecar_test
