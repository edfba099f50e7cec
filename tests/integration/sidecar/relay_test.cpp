// The sidecar's service in this process, in front of a real bridge on a free
// loopback port: pairing over HTTP, relayed WebSockets, revocation, guards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bridge/bridge_server.h"
#include "fakes/fake_app.h"
#include "fakes/scoped_env.h"
#include "support/ws_client.h"
#include "sidecar/relay_parts.h"
#include "sidecar/saved_ways.h"
#include "sidecar/service.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

using json = nlohmann::json;
using support::http_request;
using support::WsClient;
namespace http = boost::beast::http;

// The bridge is configured with this value, net_args() hands the same one to the sidecar as
// proxySecret, and tests that go straight to the bridge send it as a Bearer token. The three uses
// must agree, so they share one constant.
const std::string kSecret = "s3cret-s3cret-s3cret-s3cret-s3cret-s3cret-x";

// Builds a real bridge and a service for each test, with the output callback standing in for the
// supervisor between them. Members are destroyed in reverse order, so the service goes before the
// LineOutput it was opened with, and that goes before the list its callback writes to.
struct RelayFixture : ::testing::Test {
  support::TempDir dir{"velmor-sidecar"};
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<bridge::BridgeSessions> sessions = std::make_shared<bridge::BridgeSessions>();
  std::shared_ptr<bridge::PairedDevices> devices = std::make_shared<bridge::PairedDevices>();
  bridge::BridgeDeviceRegistry registry{sessions, devices};
  std::shared_ptr<bridge::BridgeServer> bridge_server;

  // Guards lines, which the output callback appends to while the test's own thread reads through
  // events() and count().
  std::mutex mu;
  std::vector<json> lines;
  std::unique_ptr<LineOutput> out;
  std::unique_ptr<Service> service;
  // The service's clock in milliseconds. It stands still unless a test adds to it, so a code can
  // be aged by five minutes without sleeping, and an expected expiry can be computed exactly as
  // now plus the code's life.
  uint64_t now = 1'800'000'000'000;

  // The order matters: the bridge comes first because net_args() needs its port, the page files
  // must exist before remote access serves them, and the output must be set before open_service()
  // dereferences it.
  void SetUp() override {
    auto bound = bridge::bind_bridge_listener(bridge::PortChoice{0, true}, {});
    ASSERT_TRUE(bound);
    bridge::BridgeServerOptions options;
    options.log = [](const std::string&) {};
    bridge_server = bridge::serve_bridge(app, bound->fd, bound->port, bridge::BridgeConfig{kSecret, false}, sessions,
                                         devices, options);
    std::filesystem::create_directories(dir.path() / "page" / "assets");
    std::ofstream(dir.path() / "page" / "mobile.html") << "<p>phone page</p>";
    std::ofstream(dir.path() / "page" / "assets" / "app.js") << "console.log(1)";
    // Events reach the bridge's registry the way the supervisor passes them on.
    out = std::make_unique<LineOutput>([this](const std::string& line) {
      json frame = json::parse(line);
      // The lock is held to the end of the callback, across the registry update. A test that finds
      // an event in lines therefore knows the bridge's registry has already taken it in, and can
      // connect or expect a refusal at once.
      std::lock_guard lk(mu);
      lines.push_back(frame);
      if (frame.contains("event")) {
        const auto& d = frame["data"];
        if (frame["event"] == "pair.completed") registry.upsert_device(d["device"]);
        // A rename arrives as devices.changed too, but with revoked false, and leaves the registry
        // untouched. The device entry changes here just on pairing and on revocation.
        if (frame["event"] == "devices.changed" && d["revoked"] == true) registry.revoke_device(d["deviceId"]);
      }
      return true;
    });
    open_service();
  }
  // A service on the state folder, in place of the one before (which ends
  // as a killed sidecar would: without "net.stop").
  void open_service(PairingLimits limits = {}, pid_t parent = 0) {
    // The old service must be gone before the next one opens: both work on the same state folder,
    // and tests expect the new one to listen on the ports the old one held. The recorded lines are
    // kept, so event counts run on across the change.
    service.reset();
    ServiceOptions so;
    so.state_dir = dir.path() / "state";
    so.version = "test";
    // The lambda reads the fixture's field at each call, so a test that advances now also moves
    // the time of a service that is already open.
    so.clock = [this] { return now; };
    so.pairing = limits;
    // Stands for the program run that owns the sidecar. Tests of resume() pass this process's id
    // for one run and the parent's id for a different one; the others leave it at 0.
    so.parent_pid = parent;
    auto opened = Service::open(so, *out);
    ASSERT_TRUE(opened);
    service = std::move(*opened);
  }
  // Arguments that net.start accepts, pointed at this test's page folder and bridge. Keys in extra
  // are added, or replace a default of the same name, so net_args({{"port", 5000}}) keeps the
  // three defaults and asks for that port. The bridge must be running, since its port goes into
  // the URL.
  json net_args(json extra = json::object()) {
    json args = {{"staticDir", (dir.path() / "page").string()},
                 {"bridgeUrl", "http://127.0.0.1:" + std::to_string(bridge_server->port())},
                 {"proxySecret", kSecret}};
    args.update(extra);
    return args;
  }
  void TearDown() override {
    // The service ends first, so it never runs against a stopped bridge. The check on
    // bridge_server is needed because TearDown also runs after a failed assertion in SetUp, which
    // can return before the bridge exists.
    service.reset();
    if (bridge_server) bridge_server->stop();
  }

  // Starts remote access and returns the port of the first way in the list, the loopback one;
  // other ways come after it and are looked up by their kind or index. A failure is recorded and
  // gives 0, which callers can assert on, because ASSERT macros cannot be used in a function that
  // returns a value.
  uint16_t start_net(json extra = json::object()) {
    auto r = service->call("net.start", net_args(extra));
    // The streamed message is evaluated only when the expectation fails, so r.error() is not
    // touched on a result that holds a value.
    EXPECT_TRUE(r) << error_to_json(r.error()).dump();
    if (!r) return 0;
    EXPECT_EQ((*r)["state"], "running");
    return (*r)["listen"][0]["port"].get<uint16_t>();
  }
  // Asks for a pairing code as the desktop would. Remote access must be running, otherwise
  // pair.start answers net_stopped and this returns an empty string after recording the failure.
  std::string new_code() {
    auto r = service->call("pair.start", json::object());
    EXPECT_TRUE(r);
    return r ? (*r)["code"].get<std::string>() : "";
  }
  // Posts the code as a phone would and blocks until the answer arrives. With requireApproval on,
  // that is not before the desktop decides or the wait ends, so a test that has to answer the
  // request itself must call this from another thread.
  std::optional<support::HttpAnswer> pair(uint16_t port, const std::string& code, const std::string& name = "Phone") {
    return http_request(port, http::verb::post, "/pair", json{{"code", code}, {"name", name}}.dump());
  }
  // Copies the data of the recorded events of one name in order of arrival, so back() is the
  // latest. Working on copies lets a test index the result freely while the callback keeps
  // appending. Lines without an "event" key match no name.
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<json> found;
    for (auto& l : lines)
      if (l.value("event", "") == name) found.push_back(l["data"]);
    return found;
  }
  size_t count(const std::string& name) { return events(name).size(); }
};

// Follows one phone through the whole path: pairing by code, the two keys made for it, a relayed
// session that the bridge attributes to the device, and the events the desktop hears. The padded
// name checks that blanks are trimmed before it is stored and reported.
TEST_F(RelayFixture, PairedPhoneReachesTheBridgeAsItsDevice) {
  const uint16_t port = start_net();
  ASSERT_NE(port, 0);
  const std::string code = new_code();
  auto paired = pair(port, code, "  Pixel ");
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200u) << paired->body;
  json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  EXPECT_EQ(got["name"], "Pixel");
  EXPECT_EQ(got["desktop"], service->call("net.status", json::object())->at("desktop"));
  ASSERT_EQ(count("pair.completed"), 1u);
  const json device = events("pair.completed")[0]["device"];
  EXPECT_EQ(device["id"], id);
  // The bridge is shown the key that devices.list reports, not the phone's.
  auto listed = service->call("devices.list", json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["devices"].size(), 1u);
  EXPECT_EQ((*listed)["devices"][0]["deviceKey"], device["deviceKey"]);
  EXPECT_NE(device["deviceKey"], key);

  // The same code again, from another or the same phone: refused.
  auto again = pair(port, code);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403u);

  // The credentials are accepted as headers or in the query. A page's WebSocket cannot set headers
  // of its own, so the query form is the one a browser can use, and both must lead to the same
  // device.
  for (bool by_query : {false, true}) {
    WsClient phone;
    auto ec = by_query ? phone.open(port, "/pty?deviceId=" + id + "&deviceKey=" + key)
                       : phone.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}});
    // open(), write() and read() report through error codes, which are true on failure, so
    // ASSERT_FALSE here means that the step worked.
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(phone.write(R"({"type":"hello","version":1})"));
    auto welcome = phone.read();
    ASSERT_FALSE(welcome.ec) << welcome.ec.message();
    json w = json::parse(welcome.data);
    // The bridge names the device and its trimmed name in the welcome. This shows that the relay
    // presented this phone's identity, rather than a connection authorised by the shared secret
    // alone.
    EXPECT_EQ(w["auth"], "device");
    EXPECT_EQ(w["device"], (json{{"id", id}, {"name", "Pixel"}}));
    // A call goes through and its answer comes back.
    ASSERT_FALSE(phone.write(R"({"type":"call","id":3,"cmd":"pty_list"})"));
    auto answer = phone.read();
    ASSERT_FALSE(answer.ec);
    EXPECT_EQ(json::parse(answer.data)["id"], 3);
    phone.close();
  }
  // The closing is handled after phone.close() has returned, so its events are waited for. A
  // session opens before it closes, so once both closings are recorded the opened events can be
  // checked without waiting.
  ASSERT_TRUE(support::eventually([&] { return count("session.closed") == 2; }));
  EXPECT_EQ(count("session.opened"), 2u);
  for (auto& e : events("session.opened")) EXPECT_EQ(e["deviceId"], id);
  for (auto& e : events("session.closed")) EXPECT_EQ(e["deviceId"], id);
}

// Each attempt must end at the sidecar. Besides the 403 seen by the client, the bridge's own
// admission count must stay at 0, which shows that the refusal came before any connection was
// passed on.
TEST_F(RelayFixture, NothingReachesTheBridgeWithoutAMatchingKey) {
  const uint16_t port = start_net();
  auto paired = pair(port, new_code());
  ASSERT_TRUE(paired && paired->status == 200);
  json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  const std::string bridge_key = events("pair.completed")[0]["device"]["deviceKey"];
  // The row with bridge_key matters most: that key is shown to the desktop and known to the
  // bridge, yet it must not open the relay, so reading the device list does not let anyone connect
  // as the phone. The other rows break one part of a working request at a time, beside one that
  // carries no credentials.
  const std::map<std::string, std::string> refused[] = {
      {},
      {{"x-velmor-device-id", id}, {"x-velmor-device-key", key + "x"}},
      {{"x-velmor-device-id", id}, {"x-velmor-device-key", bridge_key}},
      {{"x-velmor-device-id", "dev_other"}, {"x-velmor-device-key", key}},
      {{"x-velmor-device-id", id}},
      // The page of another site cannot ride on a paired phone's browser.
      {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}, {"Origin", "http://evil.example"}},
  };
  for (const auto& headers : refused) {
    WsClient phone;
    // A true result is an error, the expected one here. refused_status() then tells an HTTP
    // refusal of the upgrade from a connection that simply failed.
    EXPECT_TRUE(phone.open(port, "/pty", headers));
    EXPECT_EQ(phone.refused_status(), 403u);
  }
  WsClient wrong_path;
  EXPECT_TRUE(wrong_path.open(port, "/other", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  // Covers the wrong path above as well, where valid credentials were sent: a device's key opens
  // /pty and nothing else is relayed.
  EXPECT_EQ(bridge_server->admitted(), 0u);
  EXPECT_EQ(count("session.opened"), 0u);
}

// Two limits are at work: wrong tries against one code, which kill that code, and attempts from
// one address, which are counted across codes whether or not the code was right. The clock does
// not move after the first expiry, so the attempts all fall in the same period.
TEST_F(RelayFixture, ExpiredAndWrongCodesAreRefusedAndAddressesAreLimited) {
  const uint16_t port = start_net();
  const std::string code = new_code();
  // The code's life is 300,000 ms; at 300,001 it has run out, by the smallest step the clock can
  // make.
  now += 5 * 60 * 1000 + 1;
  auto late = pair(port, code);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403u);

  const std::string fresh = new_code();
  // Attempts 2 to 5 from this address, and wrong tries 1 to 4 against the fresh code.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(port, "WRONGCOD")->status, 403u);
  // With the late one, this address has now tried five times.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair(port, fresh.substr(0, 7) + "?")->status, 403u);
  auto last = pair(port, fresh);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 403u);               // five wrong tries burnt the code
  EXPECT_EQ(pair(port, fresh)->status, 403u);  // the tenth attempt from this address
  // The eleventh attempt is answered 429 instead of 403: the address limit now answers before the
  // code is considered, so the status no longer says anything about the code.
  auto limited = pair(port, fresh);
  EXPECT_EQ(limited->status, 429u);
  EXPECT_EQ(count("pair.completed"), 0u);
  EXPECT_TRUE(service->call("devices.list", json::object())->at("devices").empty());
  // The desktop heard once that guessing killed the fresh code.
  ASSERT_EQ(count("pair.burnt"), 1u);
  EXPECT_EQ(events("pair.burnt")[0]["wrongTries"], 5);
}

// Revocation has to act on a connection that is already open as well as on later ones. The session
// is brought fully up first, so that what the phone reads next can only be the effect of the
// revocation.
TEST_F(RelayFixture, RevokedDeviceLosesItsLiveConnection) {
  const uint16_t port = start_net();
  auto paired = pair(port, new_code());
  ASSERT_TRUE(paired && paired->status == 200);
  json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  WsClient phone;
  ASSERT_FALSE(phone.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  ASSERT_FALSE(phone.write(R"({"type":"hello","version":1})"));
  ASSERT_FALSE(phone.read().ec);
  ASSERT_TRUE(support::eventually([&] { return count("session.opened") == 1; }));

  auto revoked = service->call("devices.revoke", json{{"deviceId", id}});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, (json{{"deviceId", id}, {"revoked", true}}));
  // Read without waiting: the event must already be out when devices.revoke returns, so the
  // bridge's registry is up to date by then.
  auto changed = events("devices.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["revoked"], true);
  EXPECT_EQ(changed[0]["deviceId"], id);

  // The error closed means that a close frame arrived, not that the TCP stream was cut. Code 4401
  // lies in the range 4000 to 4999 that WebSocket leaves to applications, so the phone can tell
  // revocation from a network fault.
  auto r = phone.read();
  EXPECT_EQ(r.ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(phone.close_reason().code, 4401);
  ASSERT_TRUE(support::eventually([&] { return count("session.closed") == 1; }));
  WsClient again;
  EXPECT_TRUE(again.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  EXPECT_EQ(again.refused_status(), 403u);
  // The device is gone after the first call, so a second one is an error and not a silent success.
  EXPECT_FALSE(service->call("devices.revoke", json{{"deviceId", id}}));
}

// Checks which paths, Host names, methods and origins the page server accepts. The refusals use
// different statuses: 404 for a path it does not serve, 403 for a foreign Host or Origin, 405 for
// a method and 400 for a body that cannot be parsed.
TEST_F(RelayFixture, ServesThePageOnlyUnderItsOwnNames) {
  const uint16_t port = start_net();
  auto page = http_request(port, http::verb::get, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "<p>phone page</p>");
  EXPECT_EQ(page->headers["Content-Type"], "text/html; charset=utf-8");
  auto js = http_request(port, http::verb::get, "/assets/app.js");
  EXPECT_EQ(js->headers["Content-Type"], "text/javascript; charset=utf-8");
  // The state folder lies beside the page folder under the same temporary directory, so this path
  // would name the device file if ".." were followed.
  EXPECT_EQ(http_request(port, http::verb::get, "/../state/devices.json")->status, 404u);
  // A foreign name with the right port is what a browser sends when another site's name has been
  // made to resolve to this machine. The connection itself looks local, so the Host header is what
  // gives it away.
  EXPECT_EQ(http_request(port, http::verb::get, "/", "", {}, "evil.example:" + std::to_string(port))->status, 403u);
  EXPECT_EQ(http_request(port, http::verb::get, "/", "", {}, "localhost:" + std::to_string(port))->status, 200u);
  EXPECT_EQ(http_request(port, http::verb::delete_, "/mobile.html")->status, 405u);
  // A pairing posted from another site's page is refused before the code is looked at.
  const std::string code = new_code();
  auto cross =
      http_request(port, http::verb::post, "/pair", json{{"code", code}}.dump(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross->status, 403u);
  // Uses the very code of the refused request. The 200 below shows that the cross-site attempt
  // neither spent nor spoilt it.
  auto same = http_request(port, http::verb::post, "/pair", json{{"code", code}}.dump(),
                           {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(same->status, 200u);
  EXPECT_EQ(http_request(port, http::verb::post, "/pair", "not json")->status, 400u);
}

// Calls methods without any network traffic and checks the error code of each. The rows share one
// service and depend on its state: none of the net.start rows succeeds, so pair.start still finds
// remote access stopped.
TEST_F(RelayFixture, MethodsCheckTheirArguments) {
  struct Case {
    std::string method;
    json args;
    std::string code;
  };
  const Case cases[] = {
      {"net.start", json::object(), "args_invalid"},
      {"net.start",
       {{"staticDir", "/x"}, {"bridgeUrl", "http://10.0.0.1:1"}, {"proxySecret", "s"}},
       "bridge_url_invalid"},
      {"net.start",
       {{"staticDir", "/x"}, {"bridgeUrl", "http://127.0.0.1:1"}, {"proxySecret", "s"}, {"lan", "yes"}},
       "args_invalid"},
      {"net.start",
       {{"staticDir", "/x"}, {"bridgeUrl", "http://127.0.0.1:1"}, {"proxySecret", "s"}, {"tor", true}},
       "tor_missing"},
      {"pair.start", json::object(), "net_stopped"},
      {"devices.rename", {{"deviceId", "x"}}, "args_invalid"},
      {"devices.rename", {{"deviceId", "x"}, {"name", "y"}}, "device_not_found"},
      {"devices.revoke", json::object(), "args_invalid"},
      {"hello", {{"protocol", 2}}, "protocol_unsupported"},
      {"no.such", json::object(), "method_unknown"},
  };
  for (const auto& c : cases) {
    auto r = service->call(c.method, c.args);
    // Must be an ASSERT: reading error() from a result that holds a value would be undefined. The
    // error is a variant, and std::get throws if it holds another kind than TunnelError.
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(std::get<TunnelError>(r.error()).code, c.code) << c.method << " " << c.args;
  }
}

TEST_F(RelayFixture, RenameIsReportedAndKept) {
  const uint16_t port = start_net();
  auto paired = pair(port, new_code());
  ASSERT_TRUE(paired && paired->status == 200);
  const std::string id = json::parse(paired->body)["deviceId"];
  auto renamed = service->call("devices.rename", json{{"deviceId", id}, {"name", " Tablet "}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["name"], "Tablet");
  EXPECT_EQ((*renamed)["id"], id);
  EXPECT_FALSE((*renamed)["deviceKey"].get<std::string>().empty());
  auto changed = events("devices.changed");
  ASSERT_EQ(changed.size(), 1u);
  // Compares the whole object, so an added field would fail the test. The answer to the caller
  // carries the device's key, but the event does not.
  EXPECT_EQ(changed[0], (json{{"deviceId", id}, {"revoked", false}, {"name", "Tablet"}}));
}

}  // namespace
}  // namespace velmor::sidecar

namespace velmor::sidecar {
namespace {

// The LAN way in, bound to a loopback address here: TLS with the state
// folder's self-signed certificate, whose fingerprint the pairing info shows.
TEST_F(RelayFixture, LanWayServesTlsWithTheAdvertisedCertificate) {
  // The address is given as loopback so that the test needs no real network interface. The
  // returned port belongs to the plain loopback way and is not used; the LAN way has its own,
  // found by kind below.
  start_net({{"lan", true}, {"lanAddress", "127.0.0.1"}});
  auto st = service->call("net.status", json::object());
  ASSERT_TRUE(st);
  json lan;
  for (auto& way : (*st)["listen"])
    if (way["kind"] == "lan") lan = way;
  // lan stays a null value when no way has that kind, so this check has to come before its fields
  // are read.
  ASSERT_TRUE(lan.is_object()) << *st;
  const uint16_t port = lan["port"];
  EXPECT_EQ(lan["url"], "https://127.0.0.1:" + std::to_string(port) + "/");
  const std::string fingerprint = lan["fingerprint"];
  auto info = service->call("pair.start", json::object());
  bool shown = false;
  // The phone needs the fingerprint to recognise a self-signed certificate, so the pairing
  // information must carry the same one as the status, on the LAN address.
  for (auto& u : (*info)["urls"]) shown = shown || (u["kind"] == "lan" && u["fingerprint"] == fingerprint);
  EXPECT_TRUE(shown) << *info;

  namespace net = boost::asio;
  namespace ssl = net::ssl;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // self-signed: the test checks the fingerprint itself
  boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
  boost::beast::get_lowest_layer(s).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  s.handshake(ssl::stream_base::client);
  // Hands over a reference that the caller owns, hence the X509_free once the digest is taken. The
  // result is null when the peer sent no certificate.
  X509* peer = SSL_get_peer_certificate(s.native_handle());
  ASSERT_NE(peer, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(peer, EVP_sha256(), md, &len);
  X509_free(peer);
  std::string seen;
  for (unsigned i = 0; i < len; ++i) {
    char hex[4];
    // Writes the digest in the status's form, upper-case hex pairs with colons between them: bytes
    // 0x0a, 0xff become "0A:FF". A pair with its colon and the terminating zero fills the four
    // characters of hex exactly. SHA-256 gives 32 bytes, so 95 characters in all.
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    seen += hex;
  }
  EXPECT_EQ(seen, fingerprint);
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "<p>phone page</p>");
  // The certificate is made once and kept.
  auto again =
      service->call("net.start", json{{"staticDir", (dir.path() / "page").string()},
                                      {"bridgeUrl", "http://127.0.0.1:" + std::to_string(bridge_server->port())},
                                      {"proxySecret", kSecret},
                                      {"lan", true},
                                      {"lanAddress", "127.0.0.1"}});
  // net.start was called again without a net.stop in between, and must succeed on a service that
  // is already running. Index 1 is the LAN way, after the loopback one. A new certificate here
  // would break phones that remember the earlier fingerprint.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["listen"][1]["fingerprint"], fingerprint);
}

// Peers that hold a server's waiting room from 127.0.0.2: idle sockets,
// slow-loris senders trickling an endless request head, and sockets opened
// again as soon as the server closes them.
class Crowd {
 public:
  // Opens the sockets before the thread starts. From then on the thread alone touches slow_ and
  // reopened_, so the lists need no lock; idle_ is just held open until the destructor.
  Crowd(uint16_t port, int idle, int slow, int reopened) : port_(port) {
    for (int i = 0; i < idle; ++i) idle_.push_back(open_one());
    for (int i = 0; i < slow; ++i) slow_.push_back(open_one());
    for (int i = 0; i < reopened; ++i) reopened_.push_back(open_one());
    thread_ = std::jthread([this](std::stop_token stop) {
      // The head stops inside a header value and has no blank line. Once it is sent, the loop goes
      // on with 'a' bytes, so the request never becomes complete and yet is never quite silent:
      // about one byte every 20 ms on each socket.
      const std::string head = "GET /pty HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nX-Pad: ";
      size_t at = 0;
      while (!stop.stop_requested()) {
        const char byte = at < head.size() ? head[at] : 'a';
        ++at;
        // MSG_NOSIGNAL keeps a socket that the server has closed from killing the test with
        // SIGPIPE, and MSG_DONTWAIT keeps a full buffer from stalling the other sockets. Failed
        // sends are expected and ignored.
        for (int fd : slow_) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int& fd : reopened_) {
          pollfd p{fd, POLLIN, 0};
          char sink[512];
          // A readable socket whose recv gives 0 or an error was ended by the server; bytes
          // received, such as an error answer, are dropped and the socket is kept. The loop
          // variable is a reference, so the replacement lands in the list, where the destructor
          // finds it.
          if (::poll(&p, 1, 0) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
            ::close(fd);
            fd = open_one();
            ++reopens_;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The thread is joined before any socket is closed, because it sends on the descriptors and
  // replaces them. Closing first could let it write to a number that has been given to another
  // socket.
  ~Crowd() {
    thread_.request_stop();
    thread_.join();
    for (auto* list : {&idle_, &slow_, &reopened_})
      for (int fd : *list)
        if (fd >= 0) ::close(fd);
  }
  int reopens() const { return reopens_.load(); }

 private:
  int open_one() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
  }
  const uint16_t port_;
  std::vector<int> idle_, slow_, reopened_;
  std::atomic<int> reopens_{0};
  std::jthread thread_;
};

// A WebSocket client on a bare socket, so that it can send a close frame and
// then keep its TCP connection open.
struct RawPhone {
  int fd = -1;
  ~RawPhone() {
    if (fd >= 0) ::close(fd);
  }
  // Connects and performs the WebSocket upgrade by hand; true means that the server answered 101.
  // headers must be complete lines, each ending in CRLF, since they go into the request as they
  // are.
  bool open(uint16_t port, const std::string& headers) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    // Bounds each later recv to five seconds. A server that never answers makes the read helpers
    // fail instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req = support::upgrade_request("/pty", headers);
    req.replace(req.find("Host: 127.0.0.1"), 15, "Host: 127.0.0.1:" + std::to_string(port));
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string answer;
    // The head is read one byte at a time so that nothing after the blank line is taken. A frame
    // sent right behind it stays in the socket for read_frame().
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
    return answer.rfind("HTTP/1.1 101", 0) == 0;
  }
  // A masked frame (the zero mask leaves the payload as it is).
  bool send_frame(uint8_t opcode, const std::string& payload) {
    // The first byte is the final-frame bit with the opcode, the second the mask bit with the
    // length, then come four mask bytes. The 28-byte hello as text gives 0x81 0x9C. The length
    // must fit in seven bits without an extended form, so payloads are limited to 125 bytes.
    std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    f += payload;
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // The next frame's opcode, or -1 at the end of the stream or a time-out.
  int read_frame() {
    uint8_t head[2];
    if (!read_exact(head, 2)) return -1;
    // The low seven bits hold the length itself up to 125; 126 announces two more length bytes and
    // 127 eight, highest byte first. Bytes 0x01 0x2C give 1 * 256 + 44 = 300. No mask is read,
    // because a server sends its frames unmasked.
    uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      uint8_t ext[8];
      const size_t n = len == 126 ? 2 : 8;
      if (!read_exact(ext, n)) return -1;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // The payload is read and dropped. Leaving it in the socket would make the next call take its
    // first bytes for a frame head.
    std::string body(len, '\0');
    if (len && !read_exact(reinterpret_cast<uint8_t*>(body.data()), len)) return -1;
    return head[0] & 0x0f;
  }
  // True when the peer ends the stream (after whatever it still sends).
  bool sees_end_of_stream() {
    char sink[256];
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0) return true;
      // A reset also ends the stream, as when the peer closes with unread data. Any other error,
      // such as the receive time-out, means that the connection was still open.
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  // recv may return fewer bytes than asked for, so it is repeated until n have arrived. The end of
  // the stream, an error or a time-out gives false, possibly after part of the buffer has been
  // filled.
  bool read_exact(uint8_t* to, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, to, n, 0);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

struct PairedPhone {
  std::string id, key;
};

// Pairs one phone while the server is quiet, then fills each entrance in turn with a Crowd and has
// the phone connect through it. It must be answered within a second each time, because a phone
// that waits for idle peers to time out is locked out in practice.
TEST_F(RelayFixture, IdleAndSlowPeersNeverLockAPairedPhoneOut) {
  const uint16_t relay = start_net({{"lan", true}, {"lanAddress", "127.0.0.1"}});
  ASSERT_NE(relay, 0);
  auto st = service->call("net.status", json::object());
  ASSERT_TRUE(st);
  uint16_t lan = 0;
  for (auto& way : (*st)["listen"])
    if (way["kind"] == "lan") lan = way["port"];
  ASSERT_NE(lan, 0);
  auto paired = pair(relay, new_code());
  ASSERT_TRUE(paired && paired->status == 200u);
  const json got = json::parse(paired->body);
  const PairedPhone phone_keys{got["deviceId"], got["deviceKey"]};

  enum class Way { bridge, relayed, lan_tls };
  // The phone's attempt, timed from its connect to its answer: the welcome
  // (a page over TLS on the LAN way).
  auto phone_answers = [&](Way way) -> std::string {
    // Taken before the connect, so time spent waiting to be accepted is counted too. The lambda
    // returns an empty string on success and otherwise the reason, which EXPECT_EQ then prints.
    const auto t0 = std::chrono::steady_clock::now();
    std::string fault;
    if (way == Way::lan_tls) {
      namespace net = boost::asio;
      namespace ssl = net::ssl;
      net::io_context ioc;
      ssl::context ctx(ssl::context::tls_client);
      ctx.set_verify_mode(ssl::verify_none);
      boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
      boost::beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
      // These calls throw on failure. The exception becomes the returned text, so one bad attempt
      // is reported and the remaining attempts and cases still run.
      try {
        boost::beast::get_lowest_layer(s).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), lan));
        s.handshake(ssl::stream_base::client);
        http::request<http::empty_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(lan));
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        if (res.body() != "<p>phone page</p>") fault = "page: " + std::to_string(res.result_int());
      } catch (const std::exception& e) {
        fault = e.what();
      }
    } else {
      // A real phone first loads the page and then opens the socket, so on this way two
      // connections in a row must get past the crowd within the one second.
      if (way == Way::relayed) {
        auto page = http_request(relay, http::verb::get, "/mobile.html");
        if (!page || page->status != 200u) return "the phone page was not served";
      }
      WsClient phone;
      // The bridge is reached with the shared secret and the relay with the device's own
      // credentials, each as its real clients do it.
      auto ec = way == Way::bridge
                    ? phone.open(bridge_server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}})
                    : phone.open(relay, "/pty",
                                 {{"x-velmor-device-id", phone_keys.id}, {"x-velmor-device-key", phone_keys.key}});
      if (ec) return "open: " + ec.message() + " (" + std::to_string(phone.refused_status()) + ")";
      auto welcome = phone.hello();
      if (welcome.ec) return "hello: " + welcome.ec.message();
      if (json::parse(welcome.data).value("type", "") != "welcome") return "no welcome: " + welcome.data;
      phone.close();
    }
    if (!fault.empty()) return fault;
    const auto spent = std::chrono::steady_clock::now() - t0;
    if (spent >= std::chrono::seconds(1))
      return "answered after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()) +
             " ms";
    return "";
  };

  struct Case {
    const char* name;
    Way way;
    int idle, slow, reopened;
  };
  // Each kind of peer is tried alone and then together, so that a failure names the kind behind
  // it. On the LAN way an idle socket is one that never begins its TLS handshake, so it is held at
  // an earlier stage than an HTTP request.
  const Case cases[] = {
      {"bridge, 200 idle", Way::bridge, 200, 0, 0},
      {"bridge, 50 slow-loris", Way::bridge, 0, 50, 0},
      {"bridge, 8 re-opened", Way::bridge, 0, 0, 8},
      {"bridge, all of them", Way::bridge, 200, 50, 8},
      {"relay, 200 idle", Way::relayed, 200, 0, 0},
      {"relay, 50 slow-loris", Way::relayed, 0, 50, 0},
      {"relay, 8 re-opened", Way::relayed, 0, 0, 8},
      {"relay, all of them", Way::relayed, 200, 50, 8},
      {"LAN TLS, 200 idle handshakes", Way::lan_tls, 200, 0, 0},
      {"LAN TLS, all of them", Way::lan_tls, 200, 50, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t target = c.way == Way::bridge ? bridge_server->port() : c.way == Way::relayed ? relay : lan;
    // Lives for one pass of the loop. Its destructor stops the thread and closes its sockets
    // before the next case starts, so the crowds do not add up.
    Crowd crowd(target, c.idle, c.slow, c.reopened);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the crowd is in
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(phone_answers(c.way), "") << "attempt " << attempt;
  }
}

// Fills the bridge, lets one client send a close frame while its TCP connection stays up, and
// checks that a newcomer gets the place. Run once directly and once through the relay, where the
// close has to be passed on to the bridge before a slot can come free.
TEST_F(RelayFixture, ACloseFrameGivesTheBridgeSlotBackAtOnce) {
  const uint16_t relay = start_net();
  ASSERT_NE(relay, 0);
  auto paired = pair(relay, new_code());
  ASSERT_TRUE(paired && paired->status == 200u);
  const json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  const std::string bearer = "Authorization: Bearer " + kSecret + "\r\n";
  const std::string device = "x-velmor-device-id: " + id + "\r\nx-velmor-device-key: " + key + "\r\n";

  struct Case {
    const char* name;
    bool relayed;
  };
  for (const Case& c : {Case{"to the bridge", false}, Case{"through the relay", true}}) {
    SCOPED_TRACE(c.name);
    // Seven phones and the one that will say goodbye fill the bridge's eight slots.
    std::vector<std::unique_ptr<WsClient>> others;
    for (int i = 0; i < 7; ++i) {
      others.push_back(std::make_unique<WsClient>());
      // These go straight to the bridge in both cases, so the relay carries nothing but the
      // leaving phone. Each completes its hello, so that it counts as an established session.
      ASSERT_FALSE(others.back()->open(bridge_server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}}));
      ASSERT_FALSE(others.back()->hello().ec);
    }
    RawPhone leaving;
    ASSERT_TRUE(c.relayed ? leaving.open(relay, device) : leaving.open(bridge_server->port(), bearer));
    ASSERT_TRUE(leaving.send_frame(0x1, R"({"type":"hello","version":1})"));
    ASSERT_EQ(leaving.read_frame(), 0x1);  // the welcome
    // Confirms that the bridge is full. Without this the new phone could be let in through a slot
    // that was free all along, and the test would prove nothing.
    ASSERT_TRUE(support::eventually([&] { return bridge_server->live_connections() == 8; }));

    // Its close frame, and its TCP connection stays open.
    ASSERT_TRUE(leaving.send_frame(0x8, std::string("\x03\xe8", 2)));
    // A new phone gets the slot well before that connection's close limit (2 s) has passed.
    std::unique_ptr<WsClient> next;
    ASSERT_TRUE(support::eventually(
        [&] {
          // Each try uses a new client, since the previous one was refused. The one-second limit
          // lies below the two-second close limit, so success shows that the slot was freed by the
          // close frame and not by that timer.
          next = std::make_unique<WsClient>();
          if (next->open(bridge_server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}})) return false;
          return !next->hello().ec;
        },
        std::chrono::seconds(1)));
    // The answer to its close, then the end of the stream within the close limit.
    EXPECT_EQ(leaving.read_frame(), 0x8);
    EXPECT_TRUE(leaving.sees_end_of_stream());
    for (auto& o : others) o->close();
    next->close();
    // Waits for an empty bridge, so that the second case counts its eight connections from zero.
    ASSERT_TRUE(support::eventually([&] { return bridge_server->live_connections() == 0; }));
  }
}

// A phone whose network went dead mid-session sends nothing more, answers no
// ping, and nothing closes its stream: the relay lets it go within its silence
// limit, and the bridge's slot with it, instead of keeping both for minutes.
TEST_F(RelayFixture, ASilentPhoneIsLetGoAndItsBridgeSlotWithIt) {
  const uint16_t relay = start_net();
  ASSERT_NE(relay, 0);
  auto paired = pair(relay, new_code());
  ASSERT_TRUE(paired && paired->status == 200u);
  const json got = json::parse(paired->body);
  const std::string device = "x-velmor-device-id: " + got["deviceId"].get<std::string>() +
                             "\r\nx-velmor-device-key: " + got["deviceKey"].get<std::string>() + "\r\n";
  // A bare socket is used because a WebSocket library would answer pings while reading. This one
  // answers nothing, and its open descriptor keeps the kernel from ending the stream.
  RawPhone gone;
  ASSERT_TRUE(gone.open(relay, device));
  ASSERT_TRUE(gone.send_frame(0x1, R"({"type":"hello","version":1})"));
  ASSERT_EQ(gone.read_frame(), 0x1);  // the welcome; from now on it reads and answers nothing
  ASSERT_TRUE(support::eventually([&] { return bridge_server->live_connections() == 1; }));
  const auto silent_from = std::chrono::steady_clock::now();
  // Allows 15 seconds beyond the limit for the relay to notice and for the bridge to drop its
  // side. The check runs every 200 ms, since the wait is long.
  EXPECT_TRUE(support::eventually([&] { return bridge_server->live_connections() == 0; },
                                  kPhoneSilenceLimit + std::chrono::seconds(15), std::chrono::milliseconds(200)));
  // Not before its limit: a phone that is only slow to speak keeps its place.
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, kPhoneSilenceLimit - std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmor::sidecar

namespace velmor::sidecar {
namespace {

// A listening socket on 127.0.0.1:port held by "another program".
struct PortHolder {
  // Stays -1 when the port could not be taken. The test asserts on it, since a port that is not
  // really held would make the rest meaningless.
  int fd = -1;
  explicit PortHolder(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Follows one loopback way through stop, restart, a new sidecar and a port conflict. The
// remembered port is a preference when the caller names none, and an explicit port is a demand.
TEST_F(RelayFixture, WaysInKeepTheirPortsAndTakeAFreeOneOnlyWhenTheirsIsTaken) {
  const uint16_t first = start_net();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(service->call("net.stop", json::object()));
  EXPECT_EQ(start_net(), first);
  // Kept in the state folder: a new sidecar takes the same port.
  auto saved = read_saved_ways(dir.path() / "state");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->on);
  EXPECT_EQ(saved->port, first);
  EXPECT_EQ(saved->bridge_url, "http://127.0.0.1:" + std::to_string(bridge_server->port()));
  open_service();
  EXPECT_EQ(start_net(), first);
  ASSERT_TRUE(service->call("net.stop", json::object()));
  // Stopping clears the on flag but keeps the port. The two are separate: one decides whether the
  // way comes back by itself, the other where it listens.
  EXPECT_FALSE(read_saved_ways(dir.path() / "state")->on);
  EXPECT_EQ(read_saved_ways(dir.path() / "state")->port, first);

  {
    PortHolder other(first);
    ASSERT_GE(other.fd, 0);
    auto moved = service->call("net.start", net_args());
    ASSERT_TRUE(moved);
    const json way = (*moved)["listen"][0];
    EXPECT_NE(way["port"], first);
    // The notice names both ports, the lost one and the one in use, and is compared word for word
    // because it is shown to the user. Phones must pair again, as the address they knew has
    // changed.
    EXPECT_EQ(way["notice"], "A porta " + std::to_string(first) + " estava ocupada; este caminho usa agora a porta " +
                                 std::to_string(way["port"].get<uint16_t>()) +
                                 ". Telefones pareados por ele precisam parear de novo.");
    // A port asked for by number is that port or an error.
    ASSERT_TRUE(service->call("net.stop", json::object()));
    auto asked = service->call("net.start", net_args({{"port", first}}));
    ASSERT_FALSE(asked);
    EXPECT_EQ(std::get<TunnelError>(asked.error()).code, "listen_failed");
  }
  // The way that moved is remembered where it is now.
  const uint16_t second = start_net();
  EXPECT_NE(second, first);
  // The notice belongs to the start that had to move. This one got the port it remembered, so
  // there is nothing to tell.
  EXPECT_FALSE(service->call("net.status", json::object())->at("listen")[0].contains("notice"));
}

TEST_F(RelayFixture, ASidecarOfTheSameProgramRunBringsBackTheWaysThatWereOn) {
  // This process's id plays the program that owns the sidecar. Opening again with the same id
  // means a sidecar restarted by that program, while getppid() further down plays a later run.
  open_service({}, ::getpid());
  start_net({{"lan", true}, {"lanAddress", "127.0.0.1"}, {"desktopName", "Mesa da sala"}, {"requireApproval", true}});
  auto before = service->call("net.status", json::object());
  ASSERT_TRUE(before);

  // Killed and started again by the same program: the same ways, ports and settings.
  open_service({}, ::getpid());
  // Counted before resume(), because the recorded lines survive the change of service. Exactly one
  // more net.state is then expected for all the ways together.
  const size_t states = count("net.state");
  service->resume();
  auto after = service->call("net.status", json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["state"], "running");
  // Comparing the whole list covers kinds, ports, addresses and the certificate's fingerprint at
  // once, so a phone paired before the restart can reconnect unchanged.
  EXPECT_EQ((*after)["listen"], (*before)["listen"]);
  EXPECT_EQ((*after)["desktop"]["name"], "Mesa da sala");
  EXPECT_EQ((*after)["requireApproval"], true);
  ASSERT_EQ(count("net.state"), states + 1);
  EXPECT_EQ(events("net.state").back()["listen"], (*before)["listen"]);
  const uint16_t port = (*after)["listen"][0]["port"];
  EXPECT_EQ(http_request(port, http::verb::get, "/")->status, 200u);

  // Another run of the program has another bridge: nothing comes back by itself.
  open_service({}, ::getppid());
  // A different owner makes resume() do nothing, because the saved bridge address belonged to the
  // earlier run. The ports are still remembered, as the next start shows.
  service->resume();
  EXPECT_EQ(service->call("net.status", json::object())->at("state"), "stopped");
  // ...until it starts remote access, which then has the ports of before.
  EXPECT_EQ(start_net({{"lan", true}}), port);
  // No lanAddress was passed to this start, yet the list equals the earlier one, so the address
  // was remembered along with the ports. The desktop name was not passed either, and that one does
  // not carry over.
  EXPECT_EQ(service->call("net.status", json::object())->at("listen"), (*before)["listen"]);
  EXPECT_NE(service->call("net.status", json::object())->at("desktop")["name"], "Mesa da sala");

  // Switched off: a sidecar started again stays off.
  ASSERT_TRUE(service->call("net.stop", json::object()));
  // The owner is the same as in the previous open, so a change of run cannot explain the stopped
  // state. It is net.stop that keeps resume() from bringing the ways back.
  open_service({}, ::getppid());
  service->resume();
  EXPECT_EQ(service->call("net.status", json::object())->at("state"), "stopped");
}

// Covers the rules for when a pairing replaces a device: the same trimmed name while the old
// device is not connected, or proof by the old device's key under any name. In other cases the new
// device is added beside the existing ones.
TEST_F(RelayFixture, PairingAgainReplacesThatPhoneInsteadOfAddingATwin) {
  const uint16_t port = start_net();
  auto first = pair(port, new_code(), "Pixel");
  ASSERT_TRUE(first && first->status == 200);
  const json a = json::parse(first->body);
  // The leading blank checks that names are compared after trimming; otherwise this would count as
  // a second phone.
  auto second = pair(port, new_code(), " Pixel");
  ASSERT_TRUE(second && second->status == 200);
  const json b = json::parse(second->body);

  auto listed = service->call("devices.list", json::object())->at("devices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], b["deviceId"]);
  // The bridge hears of the earlier one as revoked; its key no longer opens anything.
  auto changed = events("devices.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (json{{"deviceId", a["deviceId"]}, {"revoked", true}, {"name", "Pixel"}}));
  EXPECT_EQ(events("pair.completed")[1]["replaced"], a["deviceId"]);
  WsClient old;
  EXPECT_TRUE(old.open(
      port, "/pty?deviceId=" + a["deviceId"].get<std::string>() + "&deviceKey=" + a["deviceKey"].get<std::string>()));
  EXPECT_EQ(old.refused_status(), 403u);

  // A phone that proves its device with the key it holds replaces it under any name.
  json proof = {{"code", new_code()}, {"name", "Pixel 8"}, {"deviceId", b["deviceId"]}, {"deviceKey", b["deviceKey"]}};
  auto third = http_request(port, http::verb::post, "/pair", proof.dump());
  ASSERT_TRUE(third && third->status == 200);
  listed = service->call("devices.list", json::object())->at("devices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Pixel 8");
  // A wrong key proves nothing; another phone keeps its own device beside it.
  json forged = {{"code", new_code()}, {"name", "Moto"}, {"deviceId", listed[0]["id"]}, {"deviceKey", "guess"}};
  // Still a 200: the code is valid, so the phone is paired. The bad key merely fails to replace
  // the device it names, and "Moto" matches no existing name, which makes two devices.
  auto moto = http_request(port, http::verb::post, "/pair", forged.dump());
  ASSERT_TRUE(moto && moto->status == 200);
  EXPECT_EQ(service->call("devices.list", json::object())->at("devices").size(), 2u);
  // A phone of the same name that is connected right now is another phone: both stay.
  const json m = json::parse(moto->body);
  WsClient live;
  ASSERT_FALSE(live.open(
      port, "/pty?deviceId=" + m["deviceId"].get<std::string>() + "&deviceKey=" + m["deviceKey"].get<std::string>()));
  ASSERT_FALSE(live.write(R"({"type":"hello","version":1})"));
  // Waits for the welcome, so that the session is established when the second "Moto" pairs.
  // Without a live session that pairing would replace this device, and the count would stay at 2
  // instead of reaching 3.
  ASSERT_FALSE(live.read().ec);
  ASSERT_EQ(pair(port, new_code(), "Moto")->status, 200u);
  EXPECT_EQ(service->call("devices.list", json::object())->at("devices").size(), 3u);
  live.close();
}

// Runs a refusal and then an approval on the same service. The phone's request stays open
// meanwhile, so it is sent from a second thread while this one plays the desktop.
TEST_F(RelayFixture, WithApprovalAPairingWaitsForTheDesktopsAnswer) {
  const uint16_t port = start_net({{"requireApproval", true}, {"desktopName", "Escritório"}});
  struct Case {
    bool approve;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {{false, 403, "approval_refused"}, {true, 200, ""}};
  // Events of the first case remain recorded in the second, so requests are counted from here
  // instead of being expected to equal 1.
  size_t asked = 0;
  for (const auto& c : cases) {
    const std::string code = new_code();
    std::optional<support::HttpAnswer> answer;
    std::thread phone([&] { answer = pair(port, code, "Pixel"); });
    ASSERT_TRUE(support::eventually([&] { return count("pair.request") == asked + 1; }));
    ++asked;
    const json request = events("pair.request").back();
    EXPECT_EQ(request["name"], "Pixel");
    EXPECT_EQ(request["address"], "127.0.0.1");
    // The clock stands still, so the value is exact: the request expires with its code, 300,000 ms
    // after now.
    EXPECT_EQ(request["expiresAtMs"], now + 5 * 60 * 1000);
    // Nothing is paired while the desktop has not answered; the question is in the status too.
    EXPECT_EQ(service->call("net.status", json::object())->at("pairRequests"), json::array({request}));
    // Gives a wrongly early answer time to arrive. Without the pause, the check that there is none
    // could pass simply because the phone's thread had not yet run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(service->call("devices.list", json::object())->at("devices").empty());
    auto decided = service->call("pair.answer", {{"requestId", request["requestId"]}, {"approve", c.approve}});
    ASSERT_TRUE(decided);
    // The join has to come before answer is read, since the other thread writes it.
    phone.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const json body = json::parse(answer->body);
    if (c.approve) {
      EXPECT_TRUE(body.contains("deviceKey"));
      EXPECT_EQ(body["desktop"]["name"], "Escritório");
      EXPECT_EQ(events("pair.completed").back()["requestId"], request["requestId"]);
    } else {
      EXPECT_EQ(body, (json{{"error", c.error}}));
      EXPECT_FALSE(body.contains("deviceKey"));
      EXPECT_EQ(events("pair.refused").back(), (json{{"requestId", request["requestId"]}, {"reason", "refused"}}));
    }
    EXPECT_EQ(service->call("net.status", json::object())->at("pairRequests"), json::array());
    // An answer counts once.
    auto late = service->call("pair.answer", {{"requestId", request["requestId"]}, {"approve", true}});
    ASSERT_FALSE(late);
    EXPECT_EQ(std::get<TunnelError>(late.error()).code, "request_unknown");
  }
  // One device from two requests: the refused pairing left nothing behind.
  EXPECT_EQ(service->call("devices.list", json::object())->at("devices").size(), 1u);
  auto bad = service->call("pair.answer", {{"requestId", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<TunnelError>(bad.error()).code, "args_invalid");
}

TEST_F(RelayFixture, AnUnansweredPairingEndsWithTheCodesLife) {
  PairingLimits limits;
  // The fixture's clock does not advance here, and yet the request below ends, so the wait itself
  // runs on real time. A life of 400 ms keeps that short, and pair() can be called on this thread
  // because nobody has to answer.
  limits.code_ttl_ms = 400;
  open_service(limits);
  const uint16_t port = start_net({{"requireApproval", true}});
  auto answer = pair(port, new_code());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403u);
  EXPECT_EQ(json::parse(answer->body), (json{{"error", "approval_timeout"}}));
  ASSERT_EQ(count("pair.refused"), 1u);
  // The reason tells an expired request from one the desktop turned down, which is reported as
  // "refused". The phone's error differs in the same way.
  EXPECT_EQ(events("pair.refused")[0]["reason"], "timeout");
  EXPECT_TRUE(service->call("devices.list", json::object())->at("devices").empty());
  // Stopping remote access refuses what still waits.
  std::optional<support::HttpAnswer> waiting;
  // Back to the default limits, so that the next request cannot run out by itself. Its end can
  // then only come from net.stop.
  open_service();
  const uint16_t again = start_net({{"requireApproval", true}});
  std::thread phone([&] { waiting = pair(again, new_code()); });
  // Two, because the request that timed out under the previous service is still in the recorded
  // lines.
  ASSERT_TRUE(support::eventually([&] { return count("pair.request") == 2; }));
  ASSERT_TRUE(service->call("net.stop", json::object()));
  phone.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(json::parse(waiting->body), (json{{"error", "approval_refused"}}));
}

// Raw requests to the loopback way: only its own address and port (or
// localhost with that port), given once and on one line, is served.
TEST_F(RelayFixture, HostMustBeTheListenersOwnAddressGivenOnce) {
  const uint16_t port = start_net();
  const std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    bool served;
  };
  // Each refused row differs from an accepted one in a single respect. Names are compared without
  // regard to case, as "LocalHost" shows. A repeated header is refused even when both values are
  // right, because two readers of such a request could each pick a different one.
  const Case cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\n", true},
      {"Host: LocalHost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", true},
      {"", false},                                                               // no Host at all
      {"Host: 127.0.0.1\r\n", false},                                            // the port left out
      {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},           // another port
      {"Host: 127.0.0.2:" + p + "\r\n", false},                                  // another address
      {"Host: rebind.example:" + p + "\r\n", false},                             // a name that resolves here
      {"Host: 127.0.0.1.nip.io:" + p + "\r\n", false},                           // the same, disguised
      {"Host: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", false},  // twice, first one foreign
      {"Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", false},     // twice, both right
      {"Host: 127.0.0.1:" + p + "\r\n evil.example\r\n", false},                 // continued on a folded line
      {"Host: 127.0.0.1:" + p + " \r\n", true},                                  // a trailing blank is no part of it
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n",
       false},  // the origin twice
  };
  for (const auto& c : cases) {
    // The text is sent exactly as written, since an HTTP library would not produce folded or
    // repeated Host lines. "Connection: close" asks the server to end the stream after its answer.
    auto got = support::raw_exchange(port, "GET / HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    ASSERT_TRUE(got) << c.headers;
    EXPECT_EQ(got->rfind("HTTP/1.1 200", 0) == 0, c.served) << c.headers << "\n" << got->substr(0, 40);
  }
}

// The LAN way answers to the address a phone on the network uses, with the
// port: this computer's names, localhost included, are refused there.
TEST_F(RelayFixture, LanWayAnswersOnlyToItsAddressAndPort) {
  start_net({{"lan", true}, {"lanAddress", "127.0.0.1"}});
  auto st = service->call("net.status", json::object());
  const uint16_t port = (*st)["listen"][1]["port"];
  const std::string p = std::to_string(port);
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  // Makes a fresh TLS connection for each Host value and returns the status. The handshake
  // succeeds in every case, so a refusal is an HTTP answer given after it and not a failed
  // connection.
  auto status_for = [&](const std::string& host) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
    boost::beast::get_lowest_layer(s).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, host);
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int();
  };
  const std::pair<std::string, unsigned> cases[] = {
      {"127.0.0.1:" + p, 200u},
      {"localhost:" + p, 403u},
      {"127.0.0.1", 403u},  // https's own port is not this one
      {"phone.lan.example:" + p, 403u},
  };
  for (const auto& [host, status] : cases) EXPECT_EQ(status_for(host), status) << host;
}

// The tailnet way: the client's serve feature ends TLS on the machine's
// tailnet name and proxies to a loopback listener of ours, keeping the Host
// the phone sent. That listener answers to that name only, as https on 443,
// and a phone pairs through it as through any other way.
TEST_F(RelayFixture, TailnetWayAnswersToTheMachinesTailnetNameOnly) {
  const std::string fixtures = std::string(VELMOR_FIXTURES) + "/tailscale/";
  // Both variables must be set before net.start runs the fake client. One names the canned state
  // it reports, the other the file in which it keeps the serve settings that are compared at the
  // end.
  fakes::ScopedEnv env("FAKE_TAILSCALE_FIXTURE", fixtures + "running.json");
  env.set("FAKE_TAILSCALE_STATE", (dir.path() / "serve.json").string());
  auto r = service->call(
      "net.start",
      net_args({{"tailnet", true}, {"tailscaleBin", std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/tailscale"}}));
  ASSERT_TRUE(r) << error_to_json(r.error()).dump();
  EXPECT_EQ((*r)["tailscale"], "1.76.1");
  const json way = (*r)["listen"][1];
  ASSERT_EQ(way["kind"], "tailnet") << *r;
  EXPECT_EQ(way["url"], "https://mesa.tail1234.ts.net/");
  EXPECT_EQ(way["tls"], true);
  EXPECT_FALSE(way.contains("problem"));
  // The listener behind the proxy. The test connects to it in plain HTTP, as the proxy does after
  // ending TLS, and puts the tailnet name in the Host header.
  const uint16_t port = way["localPort"];
  const std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    bool served;
  };
  // With https on 443 the port may be left out or written as 443, and the two mean the same. The
  // loopback names that the first way accepts are refused here, although the socket itself is on
  // loopback, because a phone never uses them on this way.
  const Case cases[] = {
      {"Host: mesa.tail1234.ts.net\r\n", true},
      {"Host: mesa.tail1234.ts.net\r\nOrigin: https://mesa.tail1234.ts.net\r\n", true},
      {"Host: mesa.tail1234.ts.net:443\r\n", true},
      {"Host: mesa.tail1234.ts.net\r\nOrigin: http://mesa.tail1234.ts.net\r\n", false},  // not the scheme it has
      {"Host: mesa.tail1234.ts.net:" + p + "\r\n", false},  // our loopback port is nothing a phone names
      {"Host: 127.0.0.1:" + p + "\r\n", false},
      {"Host: localhost:" + p + "\r\n", false},
      {"Host: outra.tail1234.ts.net\r\n", false},
      {"Host: mesa.tail1234.ts.net\r\nOrigin: https://evil.example\r\n", false},
  };
  for (const auto& c : cases) {
    auto got = support::raw_exchange(port, "GET / HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    ASSERT_TRUE(got) << c.headers;
    EXPECT_EQ(got->rfind("HTTP/1.1 200", 0) == 0, c.served) << c.headers << "\n" << got->substr(0, 40);
  }
  // The pairing code is listed with the tailnet address and works through it.
  auto pairing = service->call("pair.start", json::object());
  ASSERT_TRUE(pairing);
  bool listed = false;
  // The code travels in the fragment, the part after '#', which a browser does not send to the
  // server. It therefore stays out of the page request and is read by the page itself.
  for (const auto& u : (*pairing)["urls"])
    listed = listed || (u["kind"] == "tailnet" &&
                        u["url"] == "https://mesa.tail1234.ts.net/#pair=" + (*pairing)["code"].get<std::string>());
  EXPECT_TRUE(listed) << *pairing;
  auto paired =
      http_request(port, http::verb::post, "/pair", json{{"code", (*pairing)["code"]}, {"name", "Phone"}}.dump(),
                   {{"Origin", "https://mesa.tail1234.ts.net"}}, "mesa.tail1234.ts.net");
  // The pairing was posted with the tailnet name as Host and its https address as Origin, so the
  // guards checked above also let a genuine phone through on POST.
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200u) << paired->body;
  ASSERT_TRUE(service->call("net.stop", json::object()));
  // What the user had served before is all that is left.
  std::ifstream fixture_file(fixtures + "running.json");
  // The fake's state file must match the serve section it started from. Stopping takes back the
  // entry added for this way and nothing else.
  EXPECT_EQ(json::parse(support::read_file(dir.path() / "serve.json")), json::parse(fixture_file)["serve"]);
}

}  // namespace
}  // namespace velmor::sidecar
