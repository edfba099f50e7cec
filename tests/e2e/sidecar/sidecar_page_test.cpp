// The real program with the real sidecar: the page starts the remote access
// through tunnel_call, a phone pairs and reaches the bridge through the relay
// as its device, and revoking the device ends its live connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "integration/sidecar/phone_client.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace velmor::e2e {
void configure(host::RunOptions&) {
  ::setenv("VELMOR_TUNNEL_BIN", (std::string(VELMOR_BINARY_DIR) + "/src/host/velmor-tunnel").c_str(), 1);
  // A free port of our own for the bridge: the default one is left to the tests that are about it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    ::setenv("VELMOR_BRIDGE_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  if (fd >= 0) ::close(fd);
}
}  // namespace velmor::e2e

namespace {

json tunnel_call(const std::string& command, const json& args) {
  auto r = host::call_js(*g_host,
                         "return await window.__VELMOR__.invoke('tunnel_call', {command: " + json(command).dump() +
                             ", args: " + args.dump() + "}).then(v => ({ok: v}), e => ({error: e}));",
                         60000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

TEST(SidecarPage, PhonePairsAndReachesTheBridgeThroughTheSidecar) {
  json started = tunnel_call("net.start", json::object());
  ASSERT_TRUE(started.contains("ok")) << started;
  EXPECT_EQ(started["ok"]["state"], "running");
  const uint16_t port = started["ok"]["listen"][0]["port"];
  const std::string desktop_id = started["ok"]["desktop"]["id"];

  json pairing = tunnel_call("pair.start", json::object());
  ASSERT_TRUE(pairing.contains("ok")) << pairing;
  const std::string code = pairing["ok"]["code"];
  namespace http = boost::beast::http;
  auto paired =
      sidecar_test::http_request(port, http::verb::post, "/pair", json{{"code", code}, {"name", "E2E"}}.dump());
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200u) << paired->body;
  json got = json::parse(paired->body);
  const std::string id = got["deviceId"], key = got["deviceKey"];
  auto used = sidecar_test::http_request(port, http::verb::post, "/pair", json{{"code", code}}.dump());
  EXPECT_EQ(used->status, 403u);

  // The supervisor passed the pairing on to the bridge's registry: the bridge
  // welcomes the relayed phone as that device, on this desktop.
  sidecar_test::PhoneSocket phone;
  ASSERT_FALSE(phone.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key}}));
  ASSERT_FALSE(phone.write(R"({"type":"hello","version":1})"));
  auto welcome = phone.read();
  ASSERT_FALSE(welcome.ec) << welcome.ec.message();
  json w = json::parse(welcome.data);
  EXPECT_EQ(w["auth"], "device");
  EXPECT_EQ(w["device"], (json{{"id", id}, {"name", "E2E"}}));
  EXPECT_EQ(w["desktop"]["id"], desktop_id);

  sidecar_test::PhoneSocket wrong;
  EXPECT_TRUE(wrong.open(port, "/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key + "x"}}));
  EXPECT_EQ(wrong.refused_status(), 403u);

  json revoked = tunnel_call("devices.revoke", json{{"deviceId", id}});
  ASSERT_TRUE(revoked.contains("ok")) << revoked;
  auto r = phone.read();
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(phone.close_reason().code, 4401);
  json listed = tunnel_call("devices.list", json::object());
  EXPECT_EQ(listed["ok"]["devices"], json::array());
}

}  // namespace
