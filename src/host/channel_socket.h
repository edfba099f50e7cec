// Output channels to the page over a loopback WebSocket, off the main thread.
// The page asks for the port and this start's token, then opens one socket per
// channel at /channel/<id>?token=<token>. Only the page's own origin with the
// token is accepted; everything else is refused before the upgrade.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmor::host {

class HostChannel;

// One channel's socket, as its writer thread sees it.
class SocketWriter {
 public:
  virtual ~SocketWriter() = default;
  // One binary message; false once the socket has failed.
  virtual bool write(std::string_view bytes) = 0;
  // From any thread: ends a write in progress and every later one.
  virtual void shutdown() = 0;
};

class ChannelSocketServer {
 public:
  using Lookup = std::function<std::shared_ptr<HostChannel>(uint32_t)>;
  // Listens on 127.0.0.1 at a free port; nullptr when it cannot (the page then
  // keeps its polls).
  static std::unique_ptr<ChannelSocketServer> start(Lookup lookup, std::string origin);
  ~ChannelSocketServer();
  ChannelSocketServer(const ChannelSocketServer&) = delete;
  ChannelSocketServer& operator=(const ChannelSocketServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // The upgrade request's checks: the target names a channel and carries the
  // token, the origin is the page's. The channel id, or none.
  static std::optional<uint32_t> admit(const std::string& target, const std::string& origin_header,
                                       const std::string& token, const std::string& origin);

 private:
  ChannelSocketServer(Lookup lookup, std::string origin);
  void accept_loop(std::stop_token st);

  Lookup lookup_;
  std::string origin_;
  std::string token_;
  uint16_t port_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

}  // namespace velmor::host
