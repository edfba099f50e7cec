// The real program with the real sidecar: the page starts the remote access
// through tunnel_call, a phone pairs and reaches the bridge through the relay
// as its device and drives a shell there, and revoking the device ends its
// live connection. The sidecar leaves by itself when the program is killed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/harness.h"
#include "support/bridge_phone.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

extern char** environ;

using namespace velmor;
using e2e::g_host;
using e2e::tunnel_call;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {
// Set in the copy of this program that the kill test starts: the file where
// that copy reports its sidecar.
constexpr const char* kHoldEnv = "VELMOR_E2E_SIDECAR_REPORT";
}  // namespace

namespace velmor::e2e {
void configure(host::RunOptions& options) {
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("VELMOR_TUNNEL_BIN", VELMOR_TUNNEL_SIDECAR, 1);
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
  options.resource_folder = VELMOR_PROGRAM_FOLDER;
}
}  // namespace velmor::e2e

namespace {

std::optional<support::HttpAnswer> pair(uint16_t port, const std::string& code) {
  return support::http_request(port, http::verb::post, "/pair", json{{"code", code}, {"name", "E2E"}}.dump());
}

TEST(SidecarPage, PhonePairsAndDrivesAShellThroughTheSidecar) {
  if (std::getenv(kHoldEnv)) GTEST_SKIP() << "the copy started by the kill test";
  json started = tunnel_call("net.start", json::object());
  ASSERT_TRUE(started.contains("ok")) << started;
  EXPECT_EQ(started["ok"]["state"], "running");
  const uint16_t port = started["ok"]["listen"][0]["port"];
  const std::string desktop_id = started["ok"]["desktop"]["id"];

  json pairing = tunnel_call("pair.start", json::object());
  ASSERT_TRUE(pairing.contains("ok")) << pairing;
  const std::string code = pairing["ok"]["code"];
  auto paired = pair(port, code);
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200u) << paired->body;
  json got = json::parse(paired->body);
  EXPECT_EQ(got["name"], "E2E");
  EXPECT_EQ(got["socket"], "/pty");
  EXPECT_EQ(got["desktop"]["id"], desktop_id);
  const std::string id = got["deviceId"], key = got["deviceKey"];

  // The code works once; a code replaced by a newer one, or never issued, not at all.
  auto used = pair(port, code);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->status, 403u) << used->body;
  json replaced = tunnel_call("pair.start", json::object());
  ASSERT_TRUE(replaced.contains("ok")) << replaced;
  tunnel_call("pair.start", json::object());
  auto stale = pair(port, replaced["ok"]["code"]);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 403u) << stale->body;

  // The phone's socket carries its device in the query, as a browser's must;
  // the supervisor passed the pairing on, so the bridge welcomes it as that
  // device, on this desktop, and it drives a shell there.
  support::Phone phone;
  ASSERT_TRUE(phone.connect(port, "/pty?deviceId=" + id + "&deviceKey=" + key)) << phone.welcome;
  EXPECT_EQ(phone.welcome["auth"], "device");
  EXPECT_EQ(phone.welcome["device"], (json{{"id", id}, {"name", "E2E"}}));
  EXPECT_EQ(phone.welcome["desktop"]["id"], desktop_id);
  auto spawned = phone.call("pty_spawn", {{"onOutput", {{"__channel__", 3}}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(spawned["ok"], true) << spawned;
  const uint32_t terminal = spawned["value"]["id"];
  ASSERT_EQ(phone.call("pty_write", {{"id", terminal}, {"data", "echo vel$((40+2))mor\r"}})["ok"], true);
  EXPECT_TRUE(phone.read_until([&] { return phone.bytes[3].find("vel42mor\r\n") != std::string::npos; }))
      << phone.bytes[3];

  // A wrong key, in the query or in the headers, never reaches the bridge.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"/pty?deviceId=" + id + "&deviceKey=" + key + "x", {}},
           {"/pty", {{"x-velmor-device-id", id}, {"x-velmor-device-key", key.substr(1)}}},
           {"/pty?deviceId=" + id, {}}}) {
    support::WsClient wrong;
    EXPECT_TRUE(wrong.open(port, target, headers)) << target;
    EXPECT_EQ(wrong.refused_status(), 403u) << target;
  }

  json revoked = tunnel_call("devices.revoke", json{{"deviceId", id}});
  ASSERT_TRUE(revoked.contains("ok")) << revoked;
  EXPECT_FALSE(phone.read_until([] { return false; }));
  EXPECT_EQ(phone.ws.close_reason().code, 4401);
  json listed = tunnel_call("devices.list", json::object());
  EXPECT_EQ(listed["ok"]["devices"], json::array());
  support::WsClient again;
  EXPECT_TRUE(again.open(port, "/pty?deviceId=" + id + "&deviceKey=" + key));
  EXPECT_EQ(again.refused_status(), 403u);
}

// The copy of this program that the kill test starts: it starts the remote
// access, reports its sidecar's process and waits to be killed.
TEST(SidecarPage, HoldsTheSidecarUntilKilled) {
  const char* report = std::getenv(kHoldEnv);
  if (!report) GTEST_SKIP() << "run by the kill test only";
  json started = tunnel_call("net.start", json::object());
  ASSERT_EQ(started["ok"]["state"], "running") << started;
  // The sidecar is this program's child running velmor-tunnel.
  pid_t sidecar = 0;
  for (const auto& p : support::live_children()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).filename() == "velmor-tunnel") sidecar = p.pid;
  }
  ASSERT_NE(sidecar, 0);
  {
    std::ofstream out(std::string(report) + ".part");
    out << sidecar << "\n" << std::getenv("XDG_DATA_HOME") << "\n";
  }
  fs::rename(std::string(report) + ".part", report);
  for (;;) ::pause();
}

TEST(SidecarPage, SidecarLeavesByItselfWhenTheProgramIsKilled) {
  if (std::getenv(kHoldEnv)) GTEST_SKIP() << "the copy started by the kill test";
  support::TempDir dir{"velmor-e2e-sidecar-kill"};
  const std::string report = (dir.path() / "sidecar").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(kHoldEnv, 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(kHoldEnv) + "=" + report);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=SidecarPage.HoldsTheSidecarUntilKilled",
                                   "--gtest_brief=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe");
  pid_t program = -1;
  ASSERT_EQ(::posix_spawn(&program, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  pid_t sidecar = 0;
  std::string program_data;  // the killed program's private folder, left to us
  const bool reported = support::eventually(
      [&] {
        std::ifstream in(report);
        return static_cast<bool>(in >> sidecar >> program_data);
      },
      std::chrono::seconds(90), std::chrono::milliseconds(50));
  if (!reported) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    FAIL() << "the program did not start its sidecar";
  }
  ASSERT_TRUE(support::process_alive(sidecar));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  const bool gone = support::eventually([&] { return !support::process_alive(sidecar); }, std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  if (!gone) ::kill(sidecar, SIGKILL);
  std::error_code ec;
  if (program_data.rfind("/tmp/velmor-e2e-", 0) == 0) fs::remove_all(program_data, ec);
  EXPECT_TRUE(gone) << "the sidecar outlived the program";
  RecordProperty("sidecar_exit_ms", static_cast<int>(took.count()));
}

}  // namespace
