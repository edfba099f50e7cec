// A small HTTP/1.1 server on 127.0.0.1 and a port of the system's choice, one
// connection at a time: each request is kept and gets a scripted answer, either
// raw from a handler or by path from the replies set for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velmor::fakes {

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
  // The raw answer for a request; an empty answer keeps the connection open
  // without a reply until the server stops.
  using Handler = std::function<std::string(const std::string& request)>;
  // The answer for a path. Every answer closes its connection.
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;     // for a redirect
    bool send_length = true;  // false: the body ends with the connection
    size_t claim_length = 0;  // when set: announce this length, send the body, then wait for the client to go
  };

  // Answers with what set() gave the request's path, otherwise 404.
  LoopbackHttp() { start(); }
  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) { start(); }
  ~LoopbackHttp() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  void set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  // Stalled answers whose client went away before the server gave up.
  int left_early(const std::string& path) {
    std::lock_guard lk(mu_);
    return left_early_[path];
  }

 private:
  void start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }

  void serve(std::stop_token st) {
    std::vector<int> held;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      const bool whole = read_head(c, req);
      if (handler_) {
        // A handler sees whatever came, even a request cut short.
        std::string answer = handler_(req);
        {
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        if (answer.empty()) {
          held.push_back(c);
          continue;
        }
        send_all(c, answer);
      } else if (whole) {
        answer_route(c, req);
      }
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  // Reads up to the end of the request's head; false when it never came whole.
  static bool read_head(int c, std::string& req) {
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static bool send_all(int c, const std::string& all) {
    for (size_t off = 0; off < all.size();) {
      ssize_t n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void answer_route(int c, const std::string& req) {
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r{404, "not found", "", true};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    if (r.send_length)
      head += "Content-Length: " + std::to_string(r.claim_length ? r.claim_length : r.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(c, head + r.body)) return;
    if (r.claim_length) {
      // A stalled transfer: the rest never comes; at most 20 s for the client to leave.
      pollfd p{c, POLLIN, 0};
      int ready = 0;
      for (int waited = 0; waited < 200 && (ready = ::poll(&p, 1, 100)) == 0;) ++waited;
      if (ready > 0) {
        std::lock_guard lk(mu_);
        ++left_early_[path];
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, int> left_early_;
  std::jthread thread_;
};

}  // namespace velmor::fakes
