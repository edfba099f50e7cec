// The bridge's step of setup in this process: what it writes to the log.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "fakes/stderr_capture.h"
#include "support/ws_client.h"

namespace velmor::bridge {
namespace {

namespace fs = std::filesystem;

// Starts a bridge with the open switch on, connects once with the secret and once without, then
// stops the server and searches the captured stderr for the port line, the warning and the secret.
TEST(StartBridge, TheLogNamesThePortAndTheOpenSwitchButNeverTheSecret) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/velmor-start-bridge-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "mobile");
  std::ofstream(root / "mobile" / "mobile.html") << "<!doctype html>";

  // Capturing begins before start_bridge, or its first lines would be missed.
  fakes::StderrCapture capture;
  BridgeStartInputs inputs;
  inputs.resource_folder = root;
  inputs.args = {"velmor", "--dev-open-bridge"};
  inputs.port_text = "0";  // not a port: the default with its fallback
  auto started = start_bridge(nullptr, inputs, {});
  ASSERT_TRUE(started) << error_text(started.error());
  EXPECT_EQ(started->secret.size(), 43u);
  EXPECT_EQ(started->mobile_folder, fs::canonical(root / "mobile"));

  // Even with the switch on, a client that sends the secret is welcomed as "token"; only the one
  // without it gets "open".
  support::WsClient with_secret;
  ASSERT_FALSE(with_secret.open(started->port, "/pty", {{"Authorization", "Bearer " + started->secret}}));
  auto welcome = with_secret.hello();
  ASSERT_FALSE(welcome.ec);
  EXPECT_EQ(nlohmann::json::parse(welcome.data)["auth"], "token");
  support::WsClient without;
  ASSERT_FALSE(without.open(started->port, "/pty"));
  auto open_welcome = without.hello();
  ASSERT_FALSE(open_welcome.ec);
  EXPECT_EQ(nlohmann::json::parse(open_welcome.data)["auth"], "open");

  started->server->stop();
  capture.restore();
  const std::string log = capture.text();
  // The newlines around the needle pin a whole line, so a port with extra digits after it would
  // not match.
  EXPECT_NE(log.find("\nPonte Velmor em ws://127.0.0.1:" + std::to_string(started->port) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] [rede] aviso: --dev-open-bridge ligado"), std::string::npos) << log;
  EXPECT_EQ(log.find(started->secret), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmor::bridge
