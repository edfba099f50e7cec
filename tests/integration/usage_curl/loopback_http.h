// A small HTTP/1.1 server on 127.0.0.1 (port 0) for the curl tests: each
// connection gets one scripted answer; the request text is kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing_support {

// An answer the test changes between requests while the server's thread reads it.
class SharedText {
 public:
  SharedText& operator=(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
    return *this;
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class LoopbackHttp {
 public:
  // Returns the raw answer for a request; an empty answer keeps the connection
  // open without a reply until the server stops.
  using Handler = std::function<std::string(const std::string& request)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~LoopbackHttp() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve(std::stop_token st) {
    std::vector<int> held;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer = handler_(req);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      if (answer.empty()) {
        held.push_back(c);
        continue;
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace velmor::testing_support
