// Output channels to the page over a loopback WebSocket, off the main thread.
// The page asks for the port and this start's token, then opens one socket per
// channel at /channel/<id>?token=<token>. Only the page's own origin with the
// token, and a Host that names this server, are accepted; everything else is
// refused before the upgrade. A channel is attached only once it exists (the
// page handed it to a command) and only once in its life; a socket for a
// channel that does not come to exist is closed without a message.
//
// The same server takes the page's command socket at /commands?token=<token>:
// a few frequent commands (keys, acknowledgements) sent there skip the web
// view's request machinery. Each text message "<seq> <name>\n<body>" is one
// command with its JSON arguments; each answer is a text message
// "<seq> 1\n<answer>" or "<seq> 0\n<error>", the texts an invoke would have
// answered. Commands are handed on in the order they arrive; a message not in
// that form closes the socket (the page then sends its commands the usual way).
//
// Every socket runs on the server's one I/O thread, asynchronously: a peer that
// connects and says nothing, or says it slowly, holds only its own connection,
// for the handshake's deadline at most, and never more than a bounded number
// of such peers are kept (the oldest goes first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmor::host {

// One channel's socket, as the channel sees it. Both calls are safe from any
// thread and after the server has gone.
class SocketWriter {
 public:
  virtual ~SocketWriter() = default;
  // Messages wait in the channel: the socket takes them once it has no write
  // in flight.
  virtual void wake() = 0;
  // Ends the socket.
  virtual void shutdown() = 0;
};

// A channel as the socket server sees it (HostChannel; a fake in tests).
class SocketChannel {
 public:
  virtual ~SocketChannel() = default;
  // From now on the channel's messages go out through `socket`. False (and
  // the socket is not kept) when the channel is closed or has had a socket.
  virtual bool attach_socket(std::shared_ptr<SocketWriter> socket) = 0;
  // Whether attach_socket would take a socket now (asked before the upgrade is
  // answered, so that a refused socket gets a refusal, not an open and a close).
  virtual bool accepts_socket() const = 0;
  // The next messages for the socket, as frames (whole frames, about 1 MiB at
  // most); empty when none wait.
  virtual std::string take_socket_frames() = 0;
  // The socket has ended: later messages wait for the page's polls.
  virtual void socket_ended(const SocketWriter* socket) = 0;
};

// A command from the command socket: its name and JSON body. `answer` is called
// once, from any thread, with whether it succeeded and the answer's text. The
// sink is called on the server's I/O thread, in the order the commands came.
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

struct ChannelSocketOptions {
  // From the connection to the token's check.
  std::chrono::milliseconds handshake{3000};
  // How long an opened channel socket waits for its channel to be made (the
  // page opens the socket as it hands the channel to a command, which may
  // wait for a busy main thread); then it is closed and the page polls.
  std::chrono::milliseconds channel_wait{5000};
  // Connections that have not shown the token yet; a new one beyond this ends
  // the oldest of them.
  size_t max_unauthenticated = 32;
  // Answers waiting on one command socket; a page that stops reading loses it.
  size_t max_queued_answers = 4096;
};

class ChannelSocketServer {
 public:
  // The channel with this id if it exists; null when the page has not opened it.
  // Called on the I/O thread.
  using Lookup = std::function<std::shared_ptr<SocketChannel>(uint32_t)>;
  // Listens on 127.0.0.1 at a free port; nullptr when it cannot (the page then
  // keeps its polls). Without `commands`, command sockets are refused.
  static std::unique_ptr<ChannelSocketServer> start(Lookup lookup, std::string origin, CommandSink commands = {},
                                                    ChannelSocketOptions options = {});
  ~ChannelSocketServer();
  ChannelSocketServer(const ChannelSocketServer&) = delete;
  ChannelSocketServer& operator=(const ChannelSocketServer&) = delete;

  uint16_t port() const;
  const std::string& token() const;

  // The upgrade request's checks: the target names a channel and carries the
  // token, the origin is the page's. The channel id, or none.
  static std::optional<uint32_t> admit(const std::string& target, const std::string& origin_header,
                                       const std::string& token, const std::string& origin);
  // The same checks for the command socket's target ("/commands?token=...").
  static bool admit_commands(const std::string& target, const std::string& origin_header, const std::string& token,
                             const std::string& origin);
  // The Host check: exactly "127.0.0.1:<port>", the address the page connects to.
  static bool admit_host(std::string_view host_header, uint16_t port);

  struct Impl;

 private:
  explicit ChannelSocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::host
