/*
 * Drives the tunnel commands from the page of the running program against a fake sidecar, then
 * connects to the bridge as a phone would. configure sets the environment that leads the program
 * to the fake and gives the fake a log path. Once the page script has returned, the test reads
 * that log back: the second request carries the bridge address and the proxy secret, and the phone
 * connection is built from them. The phone's identity must match the device list set in configure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "support/ws_client.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {}  // namespace

// What the fake sidecar received goes to this file.
static std::string& sidecar_log() {
  // A function-local static is built on first use, so configure can assign the path whatever the
  // order in which globals are initialized.
  static std::string path;
  return path;
}

namespace {

std::vector<json> sidecar_requests() {
  std::vector<json> out;
  std::ifstream f(sidecar_log());
  std::string line;
  while (std::getline(f, line)) {
    // With exceptions off, a line that does not parse yields a discarded value; is_object is false
    // for it, so it is skipped instead of throwing.
    auto v = json::parse(line, nullptr, false);
    if (v.is_object() && v.contains("cmd")) out.push_back(v);
  }
  return out;
}

TEST(TunnelPage, NetStartStartsTheSidecarAndAPhoneGetsInAsItsDevice) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    const seen = [];
    await V.listen("tunnel://state", e => seen.push("state:" + e.payload.data.state));
    const result = await V.invoke("tunnel_call", {command: "net.start", args: {}});
    seen.push("result");
    await until(() => seen.length >= 3, 10000);
    const reserved = await V.invoke("tunnel_call", {command: "shutdown", args: {}}).catch(e => e);
    const doctor = await V.invoke("tunnel_doctor").catch(e => e);
    return {seen, result, reserved, reservedKeys: Object.keys(reserved), doctor};
  )",
                         60000);
  ASSERT_TRUE(r.ok) << r.error;
  // The listener is registered before net.start and "result" comes last: both state events must
  // reach the page before the call's own answer.
  EXPECT_EQ(r.value["seen"], json::array({"state:starting", "state:running", "result"}));
  EXPECT_EQ(r.value["result"]["desktop"], (json{{"id", "desk-1"}, {"name", "Desk"}}));
  EXPECT_EQ(r.value["reserved"], (json{{"code", "command_sensitive"},
                                       {"message", "Este comando do túnel é reservado ao aplicativo."},
                                       {"retryable", false}}));
  // The tunnel's error form: code, message and retryable, in that order.
  EXPECT_EQ(r.value["reservedKeys"], json::array({"code", "message", "retryable"}));
  EXPECT_EQ(r.value["doctor"], (json{{"ok", true}, {"checks", json::array()}}));

  auto reqs = sidecar_requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["cmd"], "hello");
  EXPECT_EQ(reqs[1]["cmd"], "net.start");
  EXPECT_EQ(reqs[2]["cmd"], "devices.list");
  const auto& args = reqs[1]["args"];
  const std::string url = args["bridgeUrl"];
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  // The prefix checked above is 17 characters long, so the rest starts with the port; stoi stops
  // at the first character that is not a digit.
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(17)));
  const std::string secret = args["proxySecret"];
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(args["staticDir"].get<std::string>()) / "mobile.html"));

  // A phone relayed with the proxy secret and a listed device's identity.
  support::WsClient phone;
  ASSERT_FALSE(phone.open(
      port, "/pty",
      {{"x-velmor-proxy-secret", secret}, {"x-velmor-device-id", "phone-1"}, {"x-velmor-device-key", "key-1"}}));
  auto welcome = phone.hello();
  ASSERT_FALSE(welcome.ec) << welcome.ec.message();
  auto w = json::parse(welcome.data);
  EXPECT_EQ(w["type"], "welcome");
  EXPECT_EQ(w["auth"], "device");
  EXPECT_EQ(w["device"]["id"], "phone-1");
  EXPECT_EQ(w["device"]["name"], "Phone");
}

}  // namespace

namespace velmor::e2e {
// Port 0 lets the system pick a free port, so the test has to take it from bridgeUrl.
// XDG_DATA_HOME must already be set, because a std::string cannot be built from a null pointer.
void configure(host::RunOptions& options) {
  // The phone page of this build, so the bridge starts and the supervisor is built.
  options.resource_folder = VELMOR_PROGRAM_FOLDER;
  // The harness's private data folder, removed at the end.
  sidecar_log() = std::string(std::getenv("XDG_DATA_HOME")) + "/sidecar.log";
  ::setenv("VELMOR_TUNNEL_BIN", VELMOR_FAKE_SIDECAR, 1);
  ::setenv("VELMOR_BRIDGE_PORT", "0", 1);
  ::setenv("FAKE_SIDECAR_LOG", sidecar_log().c_str(), 1);
  ::setenv("FAKE_SIDECAR_DEVICES", R"([{"id":"phone-1","name":"Phone","deviceKey":"key-1","revoked":false}])", 1);
}
}  // namespace velmor::e2e
