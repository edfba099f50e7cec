// A stand-in for the tunnel sidecar in tests: serves the phone page folder on
// a loopback port and relays "/pty" WebSocket requests to the bridge byte for
// byte, so the page reaches the bridge on its own origin.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmor::e2e {

// Accepts connections on one thread and gives each a handler thread, which reads the request head
// and then either answers with one file and closes, or copies bytes both ways until a side ends.
// Waits for input are polls of 100 ms, so that a stop request is noticed. The folder, ports and
// listening socket are set before the first thread starts; only the handler list changes
// afterwards, under the mutex.
class PageServer {
 public:
  PageServer(std::filesystem::path folder, uint16_t bridge_port)
      : folder_(std::move(folder)), bridge_port_(bridge_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    // The address was bound with port 0, which lets the system pick a free one; this reads back
    // which it chose.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~PageServer() {
    acceptor_.request_stop();
    // The acceptor must be gone before the list is taken, or it could still add a handler to it.
    acceptor_.join();
    std::vector<std::jthread> handlers;
    {
      std::lock_guard lk(mu_);
      handlers.swap(handlers_);
    }
    // All are told to stop before clear() joins them one by one, so idle handlers share one poll
    // interval instead of each adding its own.
    for (auto& h : handlers) h.request_stop();
    handlers.clear();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // The handler owns the socket from here: serve closes it on every path.
      handlers_.emplace_back([this, fd](std::stop_token s) { serve(fd, s); });
    }
  }

  static bool send_all(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      // A send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error,
      // where SIGPIPE would end the test program.
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd, std::stop_token stop) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    // Guards the search, as npos + 1 wraps round to 0. For "GET /a HTTP/1.1" the spaces are at 3
    // and 6, which gives "/a".
    const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    std::string target = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target == "/pty" || target.rfind("/pty/", 0) == 0) {
      relay(fd, head, stop);
    } else {
      if (target == "/" || target.empty()) target = "/mobile.html";
      // The leading slash has to go: joining an absolute path would replace the folder.
      std::ifstream in(folder_ / target.substr(1), std::ios::binary);
      std::stringstream body;
      body << in.rdbuf();
      std::string type = "application/octet-stream";
      if (target.ends_with(".html")) type = "text/html; charset=utf-8";
      if (target.ends_with(".js")) type = "text/javascript";
      if (target.ends_with(".css")) type = "text/css";
      const std::string text = body.str();
      // The stream is false only if the file did not open, since reading through rdbuf leaves its
      // state alone; a 404 thus has an empty body.
      send_all(fd, std::string(in ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    }
    ::close(fd);
  }

  void relay(int fd, const std::string& head, std::stop_token stop) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(bridge_port_);
    // The head was already read from the client, so it goes first, along with any bytes that came
    // after it.
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_all(up, head)) {
      ::close(up);
      return;
    }
    char buf[65536];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or error also leads to recv, whose result then ends the relay.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  std::filesystem::path folder_;
  uint16_t bridge_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

}  // namespace velmor::e2e
