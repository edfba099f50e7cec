// The sidecar's service in this process, in front of a real bridge on a free
// loopback port: pairing over HTTP, relayed WebSockets, revocation, guards.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bridge/bridge_server.h"
#include "fakes/fake_app.h"
#include "support/ws_client.h"
#include "sidecar/service.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

using json = nlohmann::json;
using support::http_request;
using support::WsClient;
namespace http = boost::beast::http;

const std::string kSecret = "s3cret-s3cret-s3cret-s3cret-s3cret-s3cret-x";

struct RelayFixture : ::testing::Test {
  support::TempDir dir{"velmor-sidecar"};
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<bridge::BridgeSessions> sessions = std::make_shared<bridge::BridgeSessions>();
  std::shared_ptr<bridge::PairedDevices> devices = std::make_shared<bridge::PairedDevices>();
  bridge::BridgeDeviceRegistry registry{sessions, devices};
  std::shared_ptr<bridge::BridgeServer> bridge_server;

  std::mutex mu;
  std::vector<json> lines;
  std::unique_ptr<LineOutput> out;
  std::unique_ptr<Service> service;
  uint64_t now = 1'800'000'000'000;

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
      std::lock_guard lk(mu);
      lines.push_back(frame);
      if (frame.contains("event")) {
        const auto& d = frame["data"];
        if (frame["event"] == "pair.completed") registry.upsert_device(d["device"]);
        if (frame["event"] == "devices.changed" && d["revoked"] == true) registry.revoke_device(d["deviceId"]);
      }
      return true;
    });
    ServiceOptions so;
    so.state_dir = dir.path() / "state";
    so.version = "test";
    so.clock = [this] { return now; };
    auto opened = Service::open(so, *out);
    ASSERT_TRUE(opened);
    service = std::move(*opened);
  }
  void TearDown() override {
    service.reset();
    if (bridge_server) bridge_server->stop();
  }

  uint16_t start_net(json extra = json::object()) {
    json args = {{"staticDir", (dir.path() / "page").string()},
                 {"bridgeUrl", "http://127.0.0.1:" + std::to_string(bridge_server->port())},
                 {"proxySecret", kSecret}};
    args.update(extra);
    auto r = service->call("net.start", args);
    EXPECT_TRUE(r) << error_to_json(r.error()).dump();
    if (!r) return 0;
    EXPECT_EQ((*r)["state"], "running");
    return (*r)["listen"][0]["port"].get<uint16_t>();
  }
  std::string new_code() {
    auto r = service->call("pair.start", json::object());
    EXPECT_TRUE(r);
    return r ? (*r)["code"].get<std::string>() : "";
  }
  std::optional<support::HttpAnswer> pair(uint16_t port, const std::string& code, const std::string& name = "Phone") {
    return http_request(port, http::verb::post, "/pair", json{{"code", code}, {"name", name}}.dump());
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<json> found;
    for (auto& l : lines)
      if (l.value("event", "") == name) found.push_back(l["data"]);
    return found;
  }
  size_t count(const std::string& name) { return events(name).size(); }
};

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

  for (bool by_query : {false, true}) {
    WsClient phone;
    auto ec = by_query ? phone.open(port, "/pty?deviceId=" + id + "&deviceKey=" + key)
                       : phone.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}});
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(phone.write(R"({"type":"hello","version":1})"));
    auto welcome = phone.read();
    ASSERT_FALSE(welcome.ec) << welcome.ec.message();
    json w = json::parse(welcome.data);
    EXPECT_EQ(w["auth"], "device");
    EXPECT_EQ(w["device"], (json{{"id", id}, {"name", "Pixel"}}));
    // A call goes through and its answer comes back.
    ASSERT_FALSE(phone.write(R"({"type":"call","id":3,"cmd":"pty_list"})"));
    auto answer = phone.read();
    ASSERT_FALSE(answer.ec);
    EXPECT_EQ(json::parse(answer.data)["id"], 3);
    phone.close();
  }
  ASSERT_TRUE(support::eventually([&] { return count("session.closed") == 2; }));
  EXPECT_EQ(count("session.opened"), 2u);
  for (auto& e : events("session.opened")) EXPECT_EQ(e["deviceId"], id);
  for (auto& e : events("session.closed")) EXPECT_EQ(e["deviceId"], id);
}

TEST_F(RelayFixture, NothingReachesTheBridgeWithoutAMatchingKey) {
  const uint16_t port = start_net();
  auto paired = pair(port, new_code());
  ASSERT_TRUE(paired && paired->status == 200);
  json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  const std::string bridge_key = events("pair.completed")[0]["device"]["deviceKey"];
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
    EXPECT_TRUE(phone.open(port, "/pty", headers));
    EXPECT_EQ(phone.refused_status(), 403u);
  }
  WsClient wrong_path;
  EXPECT_TRUE(wrong_path.open(port, "/other", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  EXPECT_EQ(bridge_server->admitted(), 0u);
  EXPECT_EQ(count("session.opened"), 0u);
}

TEST_F(RelayFixture, ExpiredAndWrongCodesAreRefusedAndAddressesAreLimited) {
  const uint16_t port = start_net();
  const std::string code = new_code();
  now += 5 * 60 * 1000 + 1;
  auto late = pair(port, code);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403u);

  const std::string fresh = new_code();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(port, "WRONGCOD")->status, 403u);
  // With the late one, this address has now tried five times.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair(port, fresh.substr(0, 7) + "?")->status, 403u);
  auto last = pair(port, fresh);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 403u);               // five wrong tries burnt the code
  EXPECT_EQ(pair(port, fresh)->status, 403u);  // the tenth attempt from this address
  auto limited = pair(port, fresh);
  EXPECT_EQ(limited->status, 429u);
  EXPECT_EQ(count("pair.completed"), 0u);
  EXPECT_TRUE(service->call("devices.list", json::object())->at("devices").empty());
}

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
  auto changed = events("devices.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["revoked"], true);
  EXPECT_EQ(changed[0]["deviceId"], id);

  auto r = phone.read();
  EXPECT_EQ(r.ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(phone.close_reason().code, 4401);
  ASSERT_TRUE(support::eventually([&] { return count("session.closed") == 1; }));
  WsClient again;
  EXPECT_TRUE(again.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  EXPECT_EQ(again.refused_status(), 403u);
  EXPECT_FALSE(service->call("devices.revoke", json{{"deviceId", id}}));
}

TEST_F(RelayFixture, ServesThePageOnlyUnderItsOwnNames) {
  const uint16_t port = start_net();
  auto page = http_request(port, http::verb::get, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "<p>phone page</p>");
  EXPECT_EQ(page->headers["Content-Type"], "text/html; charset=utf-8");
  auto js = http_request(port, http::verb::get, "/assets/app.js");
  EXPECT_EQ(js->headers["Content-Type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(http_request(port, http::verb::get, "/../state/devices.json")->status, 404u);
  EXPECT_EQ(http_request(port, http::verb::get, "/", "", {}, "evil.example:" + std::to_string(port))->status, 403u);
  EXPECT_EQ(http_request(port, http::verb::get, "/", "", {}, "localhost:" + std::to_string(port))->status, 200u);
  EXPECT_EQ(http_request(port, http::verb::delete_, "/mobile.html")->status, 405u);
  // A pairing posted from another site's page is refused before the code is looked at.
  const std::string code = new_code();
  auto cross =
      http_request(port, http::verb::post, "/pair", json{{"code", code}}.dump(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross->status, 403u);
  auto same = http_request(port, http::verb::post, "/pair", json{{"code", code}}.dump(),
                           {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(same->status, 200u);
  EXPECT_EQ(http_request(port, http::verb::post, "/pair", "not json")->status, 400u);
}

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
  EXPECT_EQ(changed[0], (json{{"deviceId", id}, {"revoked", false}, {"name", "Tablet"}}));
}

}  // namespace
}  // namespace velmor::sidecar

namespace velmor::sidecar {
namespace {

// The LAN way in, bound to a loopback address here: TLS with the state
// folder's self-signed certificate, whose fingerprint the pairing info shows.
TEST_F(RelayFixture, LanWayServesTlsWithTheAdvertisedCertificate) {
  start_net({{"lan", true}, {"lanAddress", "127.0.0.1"}});
  auto st = service->call("net.status", json::object());
  ASSERT_TRUE(st);
  json lan;
  for (auto& way : (*st)["listen"])
    if (way["kind"] == "lan") lan = way;
  ASSERT_TRUE(lan.is_object()) << *st;
  const uint16_t port = lan["port"];
  EXPECT_EQ(lan["url"], "https://127.0.0.1:" + std::to_string(port) + "/");
  const std::string fingerprint = lan["fingerprint"];
  auto info = service->call("pair.start", json::object());
  bool shown = false;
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
  X509* peer = SSL_get_peer_certificate(s.native_handle());
  ASSERT_NE(peer, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(peer, EVP_sha256(), md, &len);
  X509_free(peer);
  std::string seen;
  for (unsigned i = 0; i < len; ++i) {
    char hex[4];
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
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["listen"][1]["fingerprint"], fingerprint);
}

}  // namespace
}  // namespace velmor::sidecar
