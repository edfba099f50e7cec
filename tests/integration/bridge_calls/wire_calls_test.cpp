// Phone calls over a real loopback bridge and real shells: the call limits,
// a duplicate id in flight, and terminal input that keeps its order while a
// slow call runs beside it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/i18n.h"
#include "bridge/bridge_server.h"
#include "bridge/phone_call_intake.h"
#include "integration/bridge/bridge_test_util.h"
#include "support/ws_client.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/view_lease.h"

using namespace velmor;
using namespace velmor::bridge;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs a bridge with real terminals in this process and talks to it as a phone would, in JSON
// calls over a WebSocket. The fixture wraps the real dispatcher so that "list_dirs" stops at a
// gate, which lets a test hold calls in flight for as long as it needs. Results come back as text
// frames and terminal output as binary ones, mixed on one connection, so the tests sort what they
// read. The gate's mutex guards both its flag and the count of calls inside.
const std::string kSecret = "wire-test-secret-wire-test-secret-wire-test";

// Builds the whole bridge for each test. The dispatcher and the detach callback keep `this`, so
// the destructor has to quiet both before the members go.
struct WireCalls : ::testing::Test {
  std::shared_ptr<terminal::TerminalManager> m = std::make_shared<terminal::TerminalManager>(
      std::filesystem::temp_directory_path(), app::EventSink{}, app::EventSink{}, [] {
        return terminal::TerminalPrefs{std::string("/bin/sh"), {}, {}, "", ""};
      });
  std::shared_ptr<BridgeServer> server;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  int inside_gate = 0;  // calls waiting at the gate or leaving it

  WireCalls() {
    app::set_current_locale("en");
    auto services = std::make_shared<BridgeServices>();
    services->terminals = m;
    services->prefs = std::make_shared<prefs::PrefsState>(prefs::Preferences{});
    services->usage = std::make_shared<usage::UsageCache>();
    services->profile_folder = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
    auto real = make_bridge_dispatcher(services);
    // "list_dirs" waits behind a gate, so that it is still running when the
    // test wants it to be.
    CallDispatcher gated = [this, real](const std::shared_ptr<BridgeConnection>& conn, const std::string& cmd,
                                        json args) {
      if (cmd == "list_dirs") {
        std::unique_lock lk(gate_mu);
        ++inside_gate;
        // The 20 seconds bound a test that never opens the gate; the call then goes on to the real
        // dispatcher anyway.
        gate_cv.wait_for(lk, 20s, [&] { return gate_open; });
        --inside_gate;
        // Wakes the destructor, which waits on the same condition variable for the count to reach
        // zero.
        gate_cv.notify_all();
      }
      return real(conn, cmd, std::move(args));
    };
    // Asks for port 0; the port really used is read from `bound` and later from the server.
    auto bound = bind_bridge_listener(PortChoice{0, true}, {});
    BridgeServerOptions options;
    options.log = [](const std::string&) {};
    options.intake = phone_call_intake(gated, std::make_shared<CallPermits>(kCallsPerBridge));
    options.detach_subscriber = [this](uint64_t s) { terminal::detach_subscriber_everywhere(*m, s); };
    server = serve_bridge(nullptr, bound->fd, bound->port, BridgeConfig{kSecret, false},
                          std::make_shared<BridgeSessions>(), std::make_shared<PairedDevices>(), options);
  }
  ~WireCalls() override {
    // Order matters: held calls are let go first, since they use the mutex and the condition
    // variable of this fixture. Then the server stops, so no new call arrives, and the terminals
    // and their threads end last.
    open_gate();
    {
      // The gate outlives every call that waits at it.
      std::unique_lock lk(gate_mu);
      gate_cv.wait_for(lk, 20s, [&] { return inside_gate == 0; });
    }
    server->stop();
    terminal::stop_all_terminals(*m);
    m->threads->join_all(3s);
  }
  void open_gate() {
    {
      std::lock_guard lk(gate_mu);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  // True only when both the upgrade and the welcome succeeded.
  bool connect(support::WsClient& phone) {
    return !phone.open(server->port(), "/pty", {{"Authorization", "Bearer " + kSecret}}) && !phone.hello().ec;
  }
  static void send(support::WsClient& phone, uint64_t id, const std::string& cmd, const json& args = json::object()) {
    phone.write(json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
};

TEST_F(WireCalls, LimitsAndADuplicateIdInFlight) {
  support::WsClient phone;
  ASSERT_TRUE(connect(phone));
  // Sixteen calls wait at the gate and fill the limit. None of them can answer yet, so the first
  // message to read is the refusal of number 17.
  for (uint64_t id = 1; id <= 16; ++id) send(phone, id, "list_dirs");
  send(phone, 17, "list_dirs");
  auto refused = phone.read();
  ASSERT_FALSE(refused.ec);
  EXPECT_EQ(refused.data, R"({"error":"Too many simultaneous calls. Try again.","id":17,"ok":false,"type":"result"})");
  // Not an object: a failure result, and the connection stays.
  phone.write(R"({"type":"call","id":18,"cmd":"pty_list","args":null})");
  EXPECT_EQ(json::parse(phone.read().data)["error"], "Invalid arguments.");
  // Id 3 is still running: the connection ends, with a close frame without code.
  send(phone, 3, "pty_list");
  // The read fails because the server closed; code 0 is how Beast reports a close frame that
  // carried none.
  auto closed = phone.read();
  EXPECT_TRUE(closed.ec);
  EXPECT_EQ(phone.close_reason().code, 0);
}

TEST_F(WireCalls, TerminalInputKeepsItsOrderBesideASlowListing) {
  support::WsClient phone;
  ASSERT_TRUE(connect(phone));
  send(phone, 1, "pty_spawn", {{"onOutput", {{"__channel__", 2}}}, {"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}});
  std::optional<uint32_t> id;
  std::string bytes;
  // Reads messages until `done` holds, at most 4000 of them. The condition is tested before each
  // read, so nothing blocks once it is met. The answers to the writes, ids 10 to 19, pass through
  // unused.
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      auto got = phone.read();
      if (got.ec) return false;
      if (!got.text) {
        // Skips the four bytes in front of the output, so that text split over several frames
        // joins up again.
        bytes += got.data.substr(4);
        continue;
      }
      auto msg = json::parse(got.data);
      if (msg["type"] == "result" && msg["id"] == 1) id = msg["value"]["id"].get<uint32_t>();
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return id.has_value(); }));
  // This call stays at the gate during all ten writes.
  send(phone, 2, "list_dirs");
  for (int i = 0; i < 10; ++i)
    send(phone, 10 + i, "pty_write", {{"id", *id}, {"data", "echo line$((" + std::to_string(i) + "))x\r"}});
  // The shell works out $((9)), so "line9x" appears only in the command's output; the terminal's
  // echo of the typed text still reads "line$((9))x".
  ASSERT_TRUE(pump([&] { return bytes.find("line9x\r\n") != std::string::npos; })) << bytes;
  size_t at = 0;
  for (int i = 0; i < 10; ++i) {
    const size_t next = bytes.find("line" + std::to_string(i) + "x\r\n", at);
    ASSERT_NE(next, std::string::npos) << i << "\n" << bytes;
    at = next;
  }
  // The listing is still held: the writes did not wait for it.
  open_gate();
}

TEST_F(WireCalls, ATerminalStartedByAPhoneOutlivesItWithoutItsSubscription) {
  uint32_t id = 0;
  {
    support::WsClient phone;
    ASSERT_TRUE(connect(phone));
    send(phone, 1, "pty_spawn", {{"onOutput", {5}}, {"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}});
    // Output frames may come before the result, hence the loop; it ends as soon as the id is
    // known.
    for (int i = 0; i < 100 && id == 0; ++i) {
      auto got = phone.read();
      ASSERT_FALSE(got.ec);
      if (got.text) {
        auto msg = json::parse(got.data);
        if (msg["type"] == "result") id = msg["value"]["id"];
      }
    }
    ASSERT_NE(id, 0u);
    send(phone, 2, "pty_view_claim", {{"id", id}, {"cols", 100}, {"rows", 30}});
    // The shell's output may arrive on the channel (binary frames) before the answer.
    json claim;
    for (int i = 0; i < 100 && claim.is_null(); ++i) {
      auto got = phone.read();
      ASSERT_FALSE(got.ec);
      if (!got.text) continue;
      auto msg = json::parse(got.data);
      if (msg["type"] == "result" && msg["id"] == 2) claim = msg;
    }
    ASSERT_EQ(claim["value"]["owner"], "remote") << claim;
    // The phone vanishes without a close frame while it holds the view.
    phone.drop();
  }
  // The server notices the loss on its own threads, so the state is polled. A missing handle fails
  // the condition too, which is how the test shows that the terminal itself lives on.
  ASSERT_TRUE(bridge_test::wait_until([&] {
    auto handle = m->terminal_handle(id);
    return handle && handle->first->subscriber_count() == 0 && handle->second.view &&
           handle->second.view->owner == "local";
  }));
}

}  // namespace
