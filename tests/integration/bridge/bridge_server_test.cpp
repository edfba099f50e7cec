// The bridge listener in this process on a free loopback port, driven by
// Beast clients and raw sockets.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "app/i18n.h"
#include "bridge/bridge_server.h"
#include "bridge_test_util.h"
#include "fakes/fake_app.h"
#include "support/ws_client.h"

namespace velmor::bridge {
namespace {

using support::raw_exchange;
using support::upgrade_request;
using support::WsClient;
using json = nlohmann::json;
namespace websocket = boost::beast::websocket;

const std::string kSecret = "s3cret-s3cret-s3cret-s3cret-s3cret-s3cret-x";

// The registry and the server share one session table and one device store, so what a test pairs
// or revokes through the registry takes effect in the running server. Nothing listens until
// start() is called, and port() may be used only after it, because server is null before.
struct BridgeFixture : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<BridgeSessions> sessions = std::make_shared<BridgeSessions>();
  std::shared_ptr<PairedDevices> devices = std::make_shared<PairedDevices>();
  BridgeDeviceRegistry registry{sessions, devices};
  std::shared_ptr<BridgeServer> server;
  bridge_test::Lines log;
  // The callback fills detached while a test polls it, so both sides take this lock.
  std::mutex detached_mu;
  std::vector<uint64_t> detached;

  void start(bool open = false, ConnectionTimings timings = {}) {
    // Port 0 leaves the choice of a free port to the kernel, so tests ask port() for the real
    // number. A failed bind returns here with server still null, which TearDown() checks for.
    auto bound = bind_bridge_listener(PortChoice{0, true}, {});
    ASSERT_TRUE(bound);
    BridgeServerOptions options;
    options.timings = timings;
    options.log = log.sink();
    // The callback writes into the fixture, so the server has to be stopped in TearDown(), before
    // the members are destroyed.
    options.detach_subscriber = [this](uint64_t id) {
      std::lock_guard lk(detached_mu);
      detached.push_back(id);
    };
    server = serve_bridge(app, bound->fd, bound->port, BridgeConfig{kSecret, open}, sessions, devices, options);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  uint16_t port() const { return server->port(); }
  std::map<std::string, std::string> bearer() const { return {{"Authorization", "Bearer " + kSecret}}; }
  // A phone sends the shared secret in a header of its own beside its id and key. A wrong key does
  // not fail the upgrade: it is refused only after the hello, as HelloRefusals shows.
  std::map<std::string, std::string> device(const std::string& id, const std::string& key) const {
    return {{"x-velmor-proxy-secret", kSecret}, {"x-velmor-device-id", id}, {"x-velmor-device-key", key}};
  }
  void pair(const std::string& id, const std::string& name, const std::string& key) {
    registry.upsert_device(json{{"id", id}, {"name", name}, {"deviceKey", key}});
  }
};

// start() asks for port 0, so the line has to carry the number obtained by the bind, not the one
// requested.
TEST_F(BridgeFixture, ServingLineNamesTheBoundPort) {
  start();
  EXPECT_TRUE(log.wait_for("Ponte Velmor em ws://127.0.0.1:" + std::to_string(port())));
}

TEST_F(BridgeFixture, RefusedUpgradeGetsExactly403BytesThenEndOfStream) {
  start();
  struct Case {
    std::string request;
    std::string answer;
  };
  // The cases with a bad path or origin carry the right secret, so their text can come only from
  // that one fault. The last three are not valid upgrades (no upgrade headers, POST instead of
  // GET, version 8 instead of 13) and expect an empty stream.
  const Case cases[] = {
      {upgrade_request("/pty"), "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada."},
      {upgrade_request("/index.html", "Authorization: Bearer " + kSecret + "\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado."},
      {upgrade_request("/pty", "Origin: http://192.168.1.10:1420\r\nAuthorization: Bearer " + kSecret + "\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado."},
      {upgrade_request("/pty", "Origin: null\r\nAuthorization: Bearer " + kSecret + "\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado."},
      {upgrade_request("/pty", "Origin: \r\nAuthorization: Bearer " + kSecret + "\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado."},
      // The blank after the secret is part of the value: no match.
      {upgrade_request("/pty", "Authorization: Bearer " + kSecret + " \r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada."},
      {upgrade_request("/pty", "authorization: bearer " + kSecret + "\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada."},
      {upgrade_request("/pty", "x-velmor-proxy-secret: " + kSecret + "\r\nx-velmor-device-id: p\r\n"),
       "HTTP/1.1 403 Forbidden\r\n\r\nIdentidade da borda incompleta."},
      // Not a WebSocket upgrade at all: no answer.
      {"GET /pty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      {"POST /pty HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"GET /pty HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    auto got = raw_exchange(port(), c.request);
    // An exchange that failed has no value, while a connection closed without an answer gives an
    // empty string; the last three cases need that difference.
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(*got, c.answer) << c.request;
  }
  EXPECT_EQ(sessions->size(), 0u);
}

// The Host and Origin headers as the socket sees them: a doubled or folded one
// is refused, and so is a Host that names another server or port; what the
// sidecar and local clients send passes.
TEST_F(BridgeFixture, HostAndOriginHeadersAreCheckedOnTheWire) {
  start();
  const std::string p = std::to_string(port());
  const std::string auth = "Authorization: Bearer " + kSecret + "\r\n";
  const std::string head =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The upgrade headers and the secret are the same in every case, so only Host and Origin decide
  // the outcome. request("") therefore sends no Host at all.
  auto request = [&](const std::string& headers) { return "GET /pty HTTP/1.1\r\n" + headers + head + auth + "\r\n"; };
  const std::string refused = "HTTP/1.1 403 Forbidden\r\n\r\nOrigem ou caminho recusado.";
  struct Case {
    std::string request;
    bool upgrades;
  };
  // A Host without a port passes, but a doubled one is refused even when both copies agree. A line
  // that begins with a blank or a tab continues the header above it. The wrong port is the next
  // one up, 40001 for a server on 40000, or 1 when the server has 65535, which has no successor.
  const Case cases[] = {
      {request("Host: 127.0.0.1:" + p + "\r\n"), true},
      {request("Host: localhost:" + p + "\r\nOrigin: http://localhost:1420\r\n"), true},
      {request("Host: 127.0.0.1\r\n"), true},
      {request("Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n"), false},
      {request("Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p + "\r\n"), false},
      {request("Host: 127.0.0.1:" + p + "\r\n .evil.example\r\n"), false},
      {request("Host: evil.example:" + p + "\r\n"), false},
      {request("Host: 127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1) + "\r\n"), false},
      {request(""), false},
      {request("Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost\r\nOrigin: http://localhost\r\n"), false},
      {request("Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost\r\n\t:1420\r\n"), false},
  };
  for (const auto& c : cases) {
    if (c.upgrades) {
      // A welcome comes after the switch; here the status line is enough.
      auto got = support::raw_exchange_prefix(port(), c.request, "HTTP/1.1 101");
      EXPECT_TRUE(got) << c.request;
      continue;
    }
    auto got = raw_exchange(port(), c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(*got, refused) << c.request;
  }
}

TEST_F(BridgeFixture, AcceptedUpgradesAndTheirWelcome) {
  start();
  // Set before any hello, because the welcome compared below carries the desktop's identity.
  devices->set_desktop(DeviceIdentity{"pc-1", "Mesa"});
  pair("d1", "Celular", "key-1");

  // open() gives a value that is true on failure, so ASSERT_FALSE here means that the upgrade went
  // through. The query string after the path and the IPv6 loopback origin must not get in its way.
  WsClient token;
  ASSERT_FALSE(
      token.open(port(), "/pty?x=1", {{"Authorization", "Bearer " + kSecret}, {"Origin", "http://[::1]:3000"}}));
  auto welcome = token.hello();
  ASSERT_FALSE(welcome.ec) << welcome.ec.message();
  // Compared as raw text, which also fixes the order of the keys. A connection made with the token
  // alone belongs to no device, hence the null.
  EXPECT_EQ(welcome.data,
            R"({"type":"welcome","version":1,"auth":"token","user":null,"device":null,)"
            R"("desktop":{"id":"pc-1","name":"Mesa"},"capabilities":["pty"],"features":["terminal-mobile-v1"]})");

  // The path "/" is accepted as well as "/pty", and the unknown member "more" in the hello is
  // ignored.
  WsClient phone;
  ASSERT_FALSE(phone.open(port(), "/", device("d1", "key-1")));
  auto phone_welcome = phone.hello(R"({"type":"hello","version":1,"client":"test","more":true})");
  ASSERT_FALSE(phone_welcome.ec);
  EXPECT_EQ(json::parse(phone_welcome.data)["device"], (json{{"id", "d1"}, {"name", "Celular"}}));
  EXPECT_EQ(json::parse(phone_welcome.data)["auth"], "device");
  EXPECT_TRUE(log.wait_for("Ponte conectada ao dispositivo d1"));
  // A second such line straight after the first would mean that one connection was announced
  // twice.
  EXPECT_FALSE(log.contains("Ponte conectada ao dispositivo d1\nPonte conectada"));

  // Refused in the upgrade: the Beast client sees a failed handshake.
  for (auto headers : std::vector<std::map<std::string, std::string>>{
           {{"Authorization", "bearer " + kSecret}},
           {{"Authorization", "Bearer " + kSecret}, {"Origin", "http://localhost."}},
           {{"Authorization", "Bearer " + kSecret}, {"Origin", "http://sub.localhost"}},
       }) {
    // A lower-case scheme, a dot after localhost and a subdomain of localhost are each enough for
    // a refusal, though the secret is right.
    WsClient refused;
    EXPECT_TRUE(refused.open(port(), "/pty", headers));
  }
}

TEST_F(BridgeFixture, HelloRefusals) {
  ConnectionTimings quick;
  // The silent case lasts until this limit runs out, so it is kept short; the other cases send
  // their first message at once.
  quick.hello = std::chrono::milliseconds(300);
  start(false, quick);
  pair("d1", "Celular", "key-1");
  struct Case {
    std::map<std::string, std::string> headers;
    std::optional<std::string> first;  // none: say nothing
    uint16_t code;
  };
  // Version 2 is a well-formed hello for another protocol and gets 4426, while the string "1" is
  // malformed and gets 4400. A wrong key for d1 and the unpaired d2 close with the same code and
  // reason, so the phone is not told which of the two was wrong.
  const Case cases[] = {
      {bearer(), R"({"type":"hello","version":2})", 4426},
      {bearer(), R"({"type":"hello","version":"1"})", 4400},
      {bearer(), R"({"type":"call","id":1,"cmd":"pty_list"})", 4400},
      {bearer(), std::nullopt, 4400},
      {device("d1", "wrong"), R"({"type":"hello","version":1})", 4400},
      {device("d2", "key-1"), R"({"type":"hello","version":1})", 4400},
  };
  for (const auto& c : cases) {
    WsClient client;
    ASSERT_FALSE(client.open(port(), "/pty", c.headers));
    if (c.first) {
      ASSERT_FALSE(client.write(*c.first));
    }
    auto r = client.read();
    EXPECT_EQ(r.ec, websocket::error::closed) << c.first.value_or("<silence>");
    EXPECT_EQ(client.close_reason().code, c.code) << c.first.value_or("<silence>");
    EXPECT_EQ(client.close_reason().reason, "Handshake recusado.");
  }
  EXPECT_EQ(sessions->size(), 0u);
  EXPECT_FALSE(log.contains("Ponte conectada"));
}

TEST_F(BridgeFixture, NoPongClosesAtTheSilenceTickAnAnsweringPhoneStays) {
  // With a ping every 100 ms and 200 ms of silence allowed, two pings go unanswered before the
  // close, which is what the log line reports.
  ConnectionTimings quick;
  quick.ping_period = std::chrono::milliseconds(100);
  quick.pong_silence = std::chrono::milliseconds(200);
  start(false, quick);
  pair("quiet", "Q", "k");
  pair("lively", "L", "k");

  WsClient quiet;
  ASSERT_FALSE(quiet.open(port(), "/pty", device("quiet", "k")));
  ASSERT_FALSE(quiet.hello().ec);
  // The quiet phone reads nothing, so its pings go unanswered.
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo quiet: dois pings sem resposta"));

  WsClient lively;
  ASSERT_FALSE(lively.open(port(), "/pty", device("lively", "k")));
  ASSERT_FALSE(lively.hello().ec);
  // Reading answers every ping; ten periods later it is still connected.
  EXPECT_FALSE(lively.idle(std::chrono::milliseconds(1000)));  // nothing but pings arrived
  // One second holds about ten ping periods; asking for only five leaves room for a slow machine.
  EXPECT_GE(lively.pings(), 5);
  EXPECT_FALSE(log.contains("dispositivo lively:"));
  // Answering a late ping does not revive the quiet one: its stream has ended.
  auto late = quiet.read(std::chrono::seconds(5));
  while (!late.ec) late = quiet.read(std::chrono::seconds(5));
  EXPECT_EQ(late.ec, websocket::error::closed);
  // The stream ends with a WebSocket close that carries no status code, unlike the 4400 and 4401
  // closes in other tests.
  EXPECT_EQ(quiet.close_reason().code, websocket::close_code::none);
}

TEST_F(BridgeFixture, NinthConnectionIsRefusedAndAFreedSlotAdmitsTheNext) {
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_FALSE(clients.back()->open(port(), "/pty", bearer()));
    ASSERT_FALSE(clients.back()->hello().ec);
  }
  EXPECT_EQ(server->live_connections(), 8u);
  // The ninth request carries the right secret, so only the limit on connections can refuse it.
  auto ninth = raw_exchange(port(), upgrade_request("/pty", "Authorization: Bearer " + kSecret + "\r\n"));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(*ninth, "");              // closed at once, no HTTP answer
  EXPECT_EQ(server->admitted(), 8u);  // a refused socket takes no number

  clients.front()->drop();
  clients.erase(clients.begin());
  // The slot is free once the server has noticed the loss, not when the client drops. Without this
  // wait the next client could still be counted as a ninth and be refused.
  ASSERT_TRUE(bridge_test::wait_until([&] { return server->live_connections() == 7; }));
  WsClient next;
  ASSERT_FALSE(next.open(port(), "/pty", bearer()));
  ASSERT_FALSE(next.hello().ec);
  // admitted() is a running total and does not fall when a phone leaves: 8 plus the new one is 9,
  // while only 8 are connected.
  EXPECT_EQ(server->admitted(), 9u);
  // The first connection's number was 1; the phone left every terminal on its way out.
  ASSERT_TRUE(bridge_test::wait_until([&] {
    std::lock_guard lk(detached_mu);
    return detached == std::vector<uint64_t>{1};
  }));
}

TEST_F(BridgeFixture, RevokedDeviceClosesWith4401AndTokenConnectionStays) {
  start();
  pair("d1", "Um", "k1");
  WsClient first, second, token;
  ASSERT_FALSE(first.open(port(), "/pty", device("d1", "k1")));
  ASSERT_FALSE(first.hello().ec);
  ASSERT_FALSE(second.open(port(), "/pty", device("d1", "k1")));
  ASSERT_FALSE(second.hello().ec);
  ASSERT_FALSE(token.open(port(), "/pty", bearer()));
  ASSERT_FALSE(token.hello().ec);
  // A received welcome is not taken as proof that the session is registered, so the test waits for
  // all three before it revokes the device.
  ASSERT_TRUE(bridge_test::wait_until([&] { return sessions->size() == 3; }));

  registry.revoke_device("d1");
  // Both connections of the device must close, not just the latest one.
  for (auto* c : {&first, &second}) {
    auto r = c->read();
    EXPECT_EQ(r.ec, websocket::error::closed);
    EXPECT_EQ(c->close_reason().code, 4401);
    EXPECT_EQ(c->close_reason().reason, "Dispositivo revogado.");
  }
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo d1: encerrada pelo desktop"));
  EXPECT_TRUE(devices->devices().empty());
  // The token connection is untouched and still answers.
  ASSERT_FALSE(token.write(R"({"type":"call","id":5,"cmd":"pty_list"})"));
  auto result = token.read();
  EXPECT_FALSE(result.ec);
}

TEST_F(BridgeFixture, EventsReachEveryPhoneInTheirEmittedOrder) {
  start();
  WsClient a, b;
  for (auto* c : {&a, &b}) {
    ASSERT_FALSE(c->open(port(), "/pty", bearer()));
    ASSERT_FALSE(c->hello().ec);
  }
  ASSERT_TRUE(bridge_test::wait_until([&] { return sessions->size() == 2; }));
  // The payload is compared as text, so the order of its keys matters. A plain json object would
  // sort them and put "cols" before "id".
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["id"] = 3;
  view["cols"] = 80;
  view["rows"] = 24;
  view["owner"] = "local";
  view["leaseId"] = 9;
  view["revision"] = 2;
  app->emit_ordered("pty://view", view);
  app->emit("notch://usage", json::object());  // not forwarded
  app->emit("browser://exit", json{{"sessionId", "s"}});
  for (auto* c : {&a, &b}) {
    auto first = c->read();
    ASSERT_FALSE(first.ec);
    EXPECT_EQ(first.data,
              R"({"type":"event","name":"pty://view","payload":{"id":3,"cols":80,"rows":24,"owner":"local",)"
              R"("leaseId":9,"revision":2}})");
    auto second = c->read();
    EXPECT_EQ(second.data, R"({"type":"event","name":"browser://exit","payload":{"sessionId":"s"}})");
  }
}

TEST_F(BridgeFixture, CallsAnswerNotAvailableAndProtocolViolationsClose) {
  start();
  // Error texts follow the current locale, which outlasts this test, so it is set back to "pt-BR"
  // at the end.
  app::set_current_locale("en");
  pair("d1", "Um", "k1");
  WsClient phone;
  ASSERT_FALSE(phone.open(port(), "/pty", device("d1", "k1")));
  ASSERT_FALSE(phone.hello().ec);
  // A call that cannot be served is answered under its own id and the connection goes on, as the
  // second call on the same socket shows. An unexpected frame or a second hello ends the
  // connection instead, so the hello case needs a new client.
  ASSERT_FALSE(phone.write(R"({"type":"call","id":7,"cmd":"pty_list"})"));
  EXPECT_EQ(phone.read().data, R"({"error":"Available only on the computer.","id":7,"ok":false,"type":"result"})");
  ASSERT_FALSE(phone.write(R"({"type":"call","id":8,"cmd":"pty_list","args":[1]})"));
  EXPECT_EQ(phone.read().data, R"({"error":"Invalid arguments.","id":8,"ok":false,"type":"result"})");
  ASSERT_FALSE(phone.write("\x01\x02", true));
  EXPECT_EQ(phone.read().ec, websocket::error::closed);
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo d1: quadro inesperado"));

  WsClient again;
  ASSERT_FALSE(again.open(port(), "/pty", device("d1", "k1")));
  ASSERT_FALSE(again.hello().ec);
  ASSERT_FALSE(again.write(R"({"type":"hello","version":1})"));
  EXPECT_EQ(again.read().ec, websocket::error::closed);
  EXPECT_TRUE(log.wait_for("Ponte encerrada para o dispositivo d1: mensagem fora do protocolo"));
  app::set_current_locale("pt-BR");
}

TEST_F(BridgeFixture, PhoneThatStopsReadingIsDroppedWithoutStallingTheProducer) {
  ConnectionTimings quick;
  quick.write = std::chrono::milliseconds(3000);
  start(false, quick);
  app::set_current_locale("en");
  WsClient stalled;
  ASSERT_FALSE(stalled.open(port(), "/pty", bearer()));
  ASSERT_FALSE(stalled.hello().ec);
  ASSERT_TRUE(bridge_test::wait_until([&] { return sessions->size() == 1; }));
  // The wait above makes front() valid, and with a single client it can only be the stalled one's
  // connection.
  auto conn = sessions->all().front();
  // The phone reads nothing: the socket fills, then the queue, then the
  // connection is closed for lagging; no send ever waits.
  const std::string big(1024, 'x');
  Status last = ok_status();
  size_t sent = 0;
  // The count only keeps the loop finite: 100000 messages of 1024 bytes are about 98 MiB, and the
  // queue has to refuse one before that. If none is refused, last is still ok and the assert below
  // fails.
  while (last.ok() && sent < 100000) {
    last = map_bridge_send_error(*conn, WsMessage{false, big});
    ++sent;
  }
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(error_text(last.error()), "Connection closed because it fell behind.");
  // Only the send that hits the full queue reports the lag; one made after it finds the connection
  // already closed and gets the other text.
  EXPECT_EQ(error_text(map_bridge_send_error(*conn, WsMessage{false, "x"}).error()),
            "The connection to the computer is closed.");
  EXPECT_TRUE(bridge_test::wait_until([&] { return server->live_connections() == 0; }));
  EXPECT_EQ(sessions->size(), 0u);
  app::set_current_locale("pt-BR");
}

TEST_F(BridgeFixture, AcceptFailureForWantOfDescriptorsIsLoggedAndTheLoopGoesOn) {
  start();
  ASSERT_TRUE(log.wait_for("Ponte Velmor em"));
  // The client's socket exists before the limit drops, so only the bridge's
  // accept runs out of descriptors.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number becomes the limit: nothing new can open.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  // The limit is one above the highest number allowed. With 0 to 11 in use, dup() gives 12, and a
  // limit of 12 makes every new descriptor fail with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port());
  // The kernel completes the connection from the listen queue, so connect() succeeds although the
  // bridge cannot accept. Both results are kept and asserted only after the limit is restored, so
  // that a failure does not leave the process short of descriptors.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool logged = log.wait_for("Ponte: falha ao aceitar conexão: Too many open files");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged) << log.text();
  // Descriptors are back: the same connection is accepted and answered.
  const std::string request = upgrade_request("/pty");
  // The failed accept left the connection in the listen queue, so the request goes out on the
  // socket that was connected under the tight limit.
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[256];
  // The bridge closes the socket after a refusal, so reading up to the end of the stream collects
  // the whole answer.
  for (;;) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada.") << log.text();
  // Later clients still get in.
  WsClient later;
  ASSERT_FALSE(later.open(port(), "/pty", bearer()));
  EXPECT_FALSE(later.hello().ec);
}

}  // namespace
}  // namespace velmor::bridge
