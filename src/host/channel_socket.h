// Output channels to the page over a loopback WebSocket, off the main thread.
// The page asks for the port and this start's token, then opens one socket per
// channel at /channel/<id>?token=<token>. Only the page's own origin with the
// token is accepted; everything else is refused before the upgrade.
//
// The same server takes the page's command socket at /commands?token=<token>:
// a few frequent commands (keys, acknowledgements) sent there skip the web
// view's request machinery. Each text message "<seq> <name>\n<body>" is one
// command with its JSON arguments; each answer is a text message
// "<seq> 1\n<answer>" or "<seq> 0\n<error>", the texts an invoke would have
// answered. Commands run in the order they arrive; a message not in that form
// closes the socket (the page then sends its commands the usual way).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

class CommandSession;

// A command from the command socket: its name and JSON body. `answer` is called
// once, from any thread, with whether it succeeded and the answer's text.
using CommandAnswer = std::function<void(bool ok, std::string text)>;
using CommandSink = std::function<void(std::string name, std::string body, CommandAnswer answer)>;

// The largest command message taken (the page sends larger ones the usual way).
inline constexpr size_t kMaxCommandMessage = 4 << 20;

// "<seq> <name>\n<body>" cut into its parts; none when it is not in that form
// (seq: 1 to 15 digits; name: not empty, no space or line break).
struct CommandMessage {
  uint64_t seq = 0;
  std::string name;
  std::string body;
};
std::optional<CommandMessage> parse_command_message(std::string_view text);

class ChannelSocketServer {
 public:
  using Lookup = std::function<std::shared_ptr<HostChannel>(uint32_t)>;
  // Listens on 127.0.0.1 at a free port; nullptr when it cannot (the page then
  // keeps its polls). Without `commands`, command sockets are refused.
  static std::unique_ptr<ChannelSocketServer> start(Lookup lookup, std::string origin, CommandSink commands = {});
  ~ChannelSocketServer();
  ChannelSocketServer(const ChannelSocketServer&) = delete;
  ChannelSocketServer& operator=(const ChannelSocketServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // The upgrade request's checks: the target names a channel and carries the
  // token, the origin is the page's. The channel id, or none.
  static std::optional<uint32_t> admit(const std::string& target, const std::string& origin_header,
                                       const std::string& token, const std::string& origin);
  // The same checks for the command socket's target ("/commands?token=...").
  static bool admit_commands(const std::string& target, const std::string& origin_header, const std::string& token,
                             const std::string& origin);

 private:
  ChannelSocketServer(Lookup lookup, std::string origin, CommandSink commands);
  void accept_loop(std::stop_token st);

  Lookup lookup_;
  CommandSink commands_;
  // Command sockets, each on a thread of its own; ended ones are joined at the
  // next connection and the rest when the server goes. Accept thread only.
  std::vector<std::shared_ptr<CommandSession>> sessions_;
  std::string origin_;
  std::string token_;
  uint16_t port_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

}  // namespace velmor::host
