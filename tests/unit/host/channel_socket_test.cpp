// The page's channel and command socket server on a loopback port, with fake
// channels: silent and slow peers do not hold a proper client up, the upgrade's
// Host, Origin and token checks, channels the page did not open, and commands
// handed on in the order they came.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/channel_socket.h"
#include "support/ws_client.h"

namespace velmor::host {
namespace {

using Clock = std::chrono::steady_clock;
using support::WsClient;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

const std::string kOrigin = "app://page";

// A channel as the server sees it: messages queue until its socket takes them.
class FakeChannel final : public SocketChannel {
 public:
  bool attach_socket(std::shared_ptr<SocketWriter> socket) override {
    {
      std::lock_guard lk(mu_);
      if (had_socket_) return false;
      had_socket_ = true;
      socket_ = socket;
    }
    socket->wake();
    return true;
  }
  bool accepts_socket() const override {
    std::lock_guard lk(mu_);
    return !had_socket_;
  }
  std::string take_socket_frames() override {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& m : queued_) out += m;
    queued_.clear();
    return out;
  }
  void socket_ended(const SocketWriter* socket) override {
    std::lock_guard lk(mu_);
    if (socket_.get() == socket) socket_.reset();
    ++ended_;
  }
  void send(std::string message) {
    std::shared_ptr<SocketWriter> socket;
    {
      std::lock_guard lk(mu_);
      queued_.push_back(std::move(message));
      socket = socket_;
    }
    if (socket) socket->wake();
  }
  int ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> queued_;
  std::shared_ptr<SocketWriter> socket_;
  bool had_socket_ = false;
  int ended_ = 0;
};

struct Command {
  std::string name, body;
};

struct SocketServer : ::testing::Test {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<FakeChannel>> channels;
  std::vector<Command> commands;
  std::unique_ptr<ChannelSocketServer> server;

  void start(ChannelSocketOptions options = {}) {
    server = ChannelSocketServer::start(
        [this](uint32_t id) -> std::shared_ptr<SocketChannel> {
          std::lock_guard lk(mu);
          auto it = channels.find(id);
          return it != channels.end() ? it->second : nullptr;
        },
        kOrigin,
        [this](std::string name, std::string body, CommandAnswer answer) {
          {
            std::lock_guard lk(mu);
            commands.push_back({name, body});
          }
          answer(name != "bad", "\"" + name + " " + body + "\"");
        },
        options);
    ASSERT_TRUE(server);
  }
  std::shared_ptr<FakeChannel> open_channel(uint32_t id) {
    auto ch = std::make_shared<FakeChannel>();
    std::lock_guard lk(mu);
    channels[id] = ch;
    return ch;
  }
  uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string channel_target(uint32_t id) const {
    return "/channel/" + std::to_string(id) + "?token=" + server->token();
  }
  std::string commands_target() const { return "/commands?token=" + server->token(); }
};

// A plain TCP connection to the server that says what the test tells it to.
struct RawPeer {
  net::io_context ioc;
  net::ip::tcp::socket socket{ioc};
  explicit RawPeer(uint16_t port) { socket.connect({net::ip::make_address("127.0.0.1"), port}); }
  void say(const std::string& bytes) { net::write(socket, net::buffer(bytes)); }
  // Waits up to `limit` for the server to end the connection.
  bool closed_within(std::chrono::milliseconds limit) {
    char buf[256];
    bool ended = false;
    std::function<void()> next = [&] {
      socket.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, size_t) {
        if (ec)
          ended = true;
        else
          next();
      });
    };
    next();
    ioc.restart();
    const auto until = Clock::now() + limit;
    while (!ended && Clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(10));
    return ended;
  }
};

// The time from a message handed to the channel to its arrival at the client.
std::chrono::milliseconds delivery_time(FakeChannel& ch, WsClient& client, const std::string& message) {
  const auto sent = Clock::now();
  ch.send(message);
  auto got = client.read(std::chrono::seconds(20));
  EXPECT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.data, message);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
}

// A crowd of 200 silent peers, a silent one and a slow one connected first:
// the page's terminal still gets its output at once (not after the handshake
// deadline), and the silent peer is closed when the deadline passes.
TEST_F(SocketServer, SilentAndSlowPeersDoNotHoldUpAProperClient) {
  ChannelSocketOptions options;
  options.handshake = std::chrono::milliseconds(4000);
  start(options);
  auto ch = open_channel(5);

  // The crowd first: beyond the bound its oldest make way, the last ones stay.
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<RawPeer>(port()));
  RawPeer silent(port());
  RawPeer slow(port());
  slow.say("GET /channel/5?tok");
  std::thread dribble([&] {
    // One more byte now and then, never the whole request.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      boost::system::error_code ec;
      net::write(slow.socket, net::buffer("e", 1), ec);
    }
  });

  const auto opening = Clock::now();
  WsClient client;
  ASSERT_FALSE(client.open(port(), channel_target(5), {{"Origin", kOrigin}}));
  const auto opened = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opening);
  const auto first = delivery_time(*ch, client,
                                   std::string("\x01\x03\x00\x00\x00"
                                               "abc",
                                               8));
  const auto second = delivery_time(*ch, client, "more output");
  dribble.join();
  std::printf("open %lld ms, first message %lld ms, second %lld ms\n", static_cast<long long>(opened.count()),
              static_cast<long long>(first.count()), static_cast<long long>(second.count()));
  // Far below the 4 s a silent peer may take: nobody waited behind one.
  EXPECT_LT(opened, std::chrono::milliseconds(2000));
  EXPECT_LT(first, std::chrono::milliseconds(2000));
  EXPECT_LT(second, std::chrono::milliseconds(2000));

  // The silent and the slow peer lose their connections at the deadline, not before.
  EXPECT_FALSE(silent.closed_within(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(silent.closed_within(std::chrono::milliseconds(6000)));
  EXPECT_TRUE(slow.closed_within(std::chrono::milliseconds(3000)));
  // The proper client keeps its socket past that.
  EXPECT_LT(delivery_time(*ch, client, "late"), std::chrono::milliseconds(2000));
}

// Silent peers beyond the bound make way, oldest first; an authenticated
// socket is never among them.
TEST_F(SocketServer, SilentPeersBeyondTheBoundEndOldestFirst) {
  ChannelSocketOptions options;
  options.handshake = std::chrono::milliseconds(20000);
  options.max_unauthenticated = 4;
  start(options);
  auto ch = open_channel(9);
  WsClient client;
  ASSERT_FALSE(client.open(port(), channel_target(9), {{"Origin", kOrigin}}));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
  }
  EXPECT_TRUE(peers[0]->closed_within(std::chrono::milliseconds(3000)));
  EXPECT_TRUE(peers[1]->closed_within(std::chrono::milliseconds(3000)));
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(peers[i]->closed_within(std::chrono::milliseconds(100))) << i;
  delivery_time(*ch, client, "still here");
}

// Every upgrade that is not the page's, on this server's address, with this
// start's token, is refused with 403 before anything opens.
TEST_F(SocketServer, UpgradeChecksHostOriginAndToken) {
  ChannelSocketOptions options;
  options.handshake = std::chrono::milliseconds(1000);
  start(options);
  open_channel(5);
  const std::string p = std::to_string(port());
  const std::string other_port = std::to_string(port() == 65535 ? 1 : port() + 1);
  auto request = [](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  };
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string origin = "Origin: " + kOrigin + "\r\n";
  struct Case {
    std::string label, headers;
    bool opens;
  };
  const Case cases[] = {
      {"the page", host + origin, true},
      {"doubled Host", host + host + origin, false},
      {"doubled Host, second elsewhere", host + "Host: evil.example:" + p + "\r\n" + origin, false},
      {"folded Host", "Host: 127.0.0.1:" + p + "\r\n .evil.example\r\n" + origin, false},
      {"rebound name", "Host: evil.example:" + p + "\r\n" + origin, false},
      {"localhost", "Host: localhost:" + p + "\r\n" + origin, false},
      {"other loopback port", "Host: 127.0.0.1:" + other_port + "\r\n" + origin, false},
      {"other loopback address", "Host: 127.0.0.2:" + p + "\r\n" + origin, false},
      {"no port", "Host: 127.0.0.1\r\n" + origin, false},
      {"no Host", origin, false},
      {"doubled Origin", host + origin + origin, false},
      {"folded Origin", host + "Origin: " + kOrigin + "\r\n\t/x\r\n", false},
      {"other Origin", host + "Origin: http://127.0.0.1:" + p + "\r\n", false},
      {"no Origin", host, false},
  };
  auto answer_of = [&](const std::string& bytes) {
    if (support::raw_exchange_prefix(port(), bytes, "HTTP/1.1 101")) return std::string("opens");
    if (support::raw_exchange_prefix(port(), bytes, "HTTP/1.1 403 Forbidden")) return std::string("refused");
    return std::string("neither");
  };
  for (const auto& c : cases) {
    // A channel and the command socket alike; the first channel case attaches
    // channel 5, so every channel case uses a channel of its own.
    static uint32_t next_id = 100;
    const uint32_t id = next_id++;
    open_channel(id);
    EXPECT_EQ(answer_of(request(channel_target(id), c.headers)), c.opens ? "opens" : "refused") << c.label;
    EXPECT_EQ(answer_of(request(commands_target(), c.headers)), c.opens ? "opens" : "refused")
        << c.label << " (commands)";
  }
  const std::string page = host + origin;
  std::string wrong = server->token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(answer_of(request("/channel/5?token=" + wrong, page)), "refused");
  EXPECT_EQ(answer_of(request("/commands?token=" + wrong, page)), "refused");
  EXPECT_EQ(answer_of(request("/channel/5?token=", page)), "refused");
  // Not an upgrade at all.
  EXPECT_TRUE(support::raw_exchange_prefix(port(), "GET / HTTP/1.1\r\n" + page + "\r\n", "HTTP/1.1 403 Forbidden"));
}

// A channel the page has not opened cannot be attached, nor can one that has
// its socket already; one that the core makes a moment after the socket came
// is attached, and what it queued before goes out first. A channel made after
// the wait was over is not attached to the socket that waited.
TEST_F(SocketServer, OnlyChannelsThePageOpenedAttachAndOnlyOnce) {
  ChannelSocketOptions options;
  options.handshake = std::chrono::milliseconds(300);  // the wait for a channel is not bound by it
  options.channel_wait = std::chrono::milliseconds(1000);
  start(options);
  // Never opened: the socket opens (the page's other sockets must not wait
  // behind its upgrade) and closes once the wait for the channel is over.
  WsClient never;
  ASSERT_FALSE(never.open(port(), channel_target(41), {{"Origin", kOrigin}}));
  auto nothing = never.read(std::chrono::seconds(5));
  EXPECT_EQ(nothing.ec, websocket::error::closed);
  EXPECT_EQ(nothing.data, "");
  EXPECT_EQ(never.close_reason().code, websocket::close_code::policy_error);

  auto ch = open_channel(42);
  ch->send("queued first");
  WsClient owner;
  ASSERT_FALSE(owner.open(port(), channel_target(42), {{"Origin", kOrigin}}));
  EXPECT_EQ(owner.read().data, "queued first");
  WsClient thief;
  EXPECT_TRUE(thief.open(port(), channel_target(42), {{"Origin", kOrigin}}));
  EXPECT_EQ(thief.refused_status(), 403u);
  delivery_time(*ch, owner, "still the owner's");

  // The core makes the channel while the socket waits for it.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    open_channel(43)->send("made late");
  });
  WsClient waiting;
  ASSERT_FALSE(waiting.open(port(), channel_target(43), {{"Origin", kOrigin}}));
  late.join();
  EXPECT_EQ(waiting.read().data, "made late");

  WsClient too_early;
  ASSERT_FALSE(too_early.open(port(), channel_target(44), {{"Origin", kOrigin}}));
  EXPECT_EQ(too_early.read(std::chrono::seconds(5)).ec, websocket::error::closed);
  auto after = open_channel(44);
  EXPECT_TRUE(after->accepts_socket());

  // The page closing the socket ends it for the channel.
  owner.close();
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (ch->ended() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ch->ended(), 1);
}

// Commands reach the sink in the order sent and each answer carries its
// sequence number; a message out of form closes the socket.
TEST_F(SocketServer, CommandsArriveInOrderAndAreAnswered) {
  start();
  WsClient client;
  ASSERT_FALSE(client.open(port(), commands_target(), {{"Origin", kOrigin}}));
  for (int i = 1; i <= 300; ++i)
    ASSERT_FALSE(client.write(std::to_string(i) + " pty_write\n{\"d\":" + std::to_string(i) + "}"));
  ASSERT_FALSE(client.write("301 bad\n{}"));
  for (int i = 1; i <= 300; ++i) {
    auto got = client.read();
    ASSERT_FALSE(got.ec);
    EXPECT_EQ(got.data, std::to_string(i) + " 1\n\"pty_write {\"d\":" + std::to_string(i) + "}\"");
  }
  EXPECT_EQ(client.read().data, "301 0\n\"bad {}\"");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(commands.size(), 301u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(commands[i].body, "{\"d\":" + std::to_string(i + 1) + "}");
  }
  ASSERT_FALSE(client.write("not a command"));
  auto closed = client.read();
  EXPECT_EQ(closed.ec, websocket::error::closed);
  EXPECT_EQ(client.close_reason().code, websocket::close_code::policy_error);
}

// A server without a command sink refuses the command socket.
TEST(SocketServerAlone, NoSinkRefusesCommandSockets) {
  auto server = ChannelSocketServer::start([](uint32_t) { return nullptr; }, kOrigin);
  ASSERT_TRUE(server);
  WsClient client;
  EXPECT_TRUE(client.open(server->port(), "/commands?token=" + server->token(), {{"Origin", kOrigin}}));
  EXPECT_EQ(client.refused_status(), 403u);
}

}  // namespace
}  // namespace velmor::host
