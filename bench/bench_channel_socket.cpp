// The page's channel socket: one channel message from the core to a reading
// client and one command with its answer, with and without a crowd of silent
// peers connected to the same server (they must cost a proper client nothing).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/channel_socket.h"
#include "support/ws_client.h"

namespace {

using velmor::host::ChannelSocketServer;
using velmor::host::CommandAnswer;
using velmor::host::SocketChannel;
using velmor::host::SocketWriter;
namespace net = boost::asio;

// Starts a ChannelSocketServer in this process and times a 64-byte channel message on its way to a
// WebSocket client, and a command whose body comes straight back as its answer. Setup connects the
// server to one BenchChannel and to the echoing command handler, and can add a crowd of idle
// connections first. For a message, send queues the text and wakes the attached writer, and
// take_socket_frames hands the queue over.
const std::string kOrigin = "app://page";

class BenchChannel final : public SocketChannel {
 public:
  bool attach_socket(std::shared_ptr<SocketWriter> socket) override {
    std::lock_guard lk(mu_);
    socket_ = std::move(socket);
    return true;
  }
  bool accepts_socket() const override { return true; }
  // Joins the queued messages in order with nothing between them, so "ab" and "c" leave as "abc";
  // an empty queue gives an empty string. Reading and clearing under one lock means that no
  // message is taken twice or lost.
  std::string take_socket_frames() override {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& m : queued_) out += m;
    queued_.clear();
    return out;
  }
  void socket_ended(const SocketWriter*) override {}
  void send(std::string message) {
    std::shared_ptr<SocketWriter> socket;
    {
      std::lock_guard lk(mu_);
      queued_.push_back(std::move(message));
      socket = socket_;
    }
    // Called after the lock is released, because a wake that led straight into take_socket_frames
    // would lock mu_ again, and std::mutex is not recursive. A message sent before a socket is
    // attached stays queued.
    if (socket) socket->wake();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> queued_;
  std::shared_ptr<SocketWriter> socket_;
};

// The server's lookup captures this, so a Setup must stay where it was built. Members are
// destroyed in reverse order, which closes the silent sockets before the io_context they depend
// on.
struct Setup {
  std::shared_ptr<BenchChannel> channel = std::make_shared<BenchChannel>();
  std::unique_ptr<ChannelSocketServer> server;
  net::io_context ioc;
  std::vector<std::unique_ptr<net::ip::tcp::socket>> silent;

  explicit Setup(int silent_peers) {
    server = ChannelSocketServer::start(
        [this](uint32_t id) -> std::shared_ptr<SocketChannel> { return id == 1 ? channel : nullptr; }, kOrigin,
        [](std::string, std::string body, CommandAnswer answer) { answer(true, std::move(body)); });
    // These peers connect over TCP and send nothing, not even a WebSocket handshake. The connects
    // block, so ioc never has to run.
    for (int i = 0; i < silent_peers; ++i) {
      auto s = std::make_unique<net::ip::tcp::socket>(ioc);
      s->connect({net::ip::make_address("127.0.0.1"), server->port()});
      silent.push_back(std::move(s));
    }
  }
};

void BM_ChannelMessage(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  velmor::support::WsClient client;
  if (client.open(setup.server->port(), "/channel/1?token=" + setup.server->token(), {{"Origin", kOrigin}})) {
    state.SkipWithError("the channel socket did not open");
    return;
  }
  const std::string message(64, 'x');
  for (auto _ : state) {
    setup.channel->send(message);
    auto got = client.read();
    if (got.ec) {
      state.SkipWithError("the message did not arrive");
      return;
    }
  }
}
BENCHMARK(BM_ChannelMessage)->Arg(0)->Arg(200)->UseRealTime();

void BM_CommandRoundTrip(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  velmor::support::WsClient client;
  if (client.open(setup.server->port(), "/commands?token=" + setup.server->token(), {{"Origin", kOrigin}})) {
    state.SkipWithError("the command socket did not open");
    return;
  }
  uint64_t seq = 0;
  for (auto _ : state) {
    // A command is its sequence number, a space, the name, a newline and the JSON body.
    client.write(std::to_string(++seq) + " pty_write\n{\"id\":1,\"data\":\"a\"}");
    auto got = client.read();
    if (got.ec) {
      state.SkipWithError("the answer did not arrive");
      return;
    }
  }
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
