// The phone's calls against a terminal manager over fake pseudo-terminals:
// argument reading, channel bindings and their limits, acknowledgements, the
// allow-list and the channel output's binary frames.
#include <gtest/gtest.h>

#include <thread>

#include "app/i18n.h"
#include "bridge_calls_util.h"
#include "bridge/call_args.h"
#include "bridge/call_dispatch.h"
#include "bridge/channel_sink.h"
#include "bridge/protocol.h"
#include "fakes/fake_app.h"
#include "fakes/fake_pty.h"
#include "notch/usage/usage_cache.h"
#include "prefs/prefs_state.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"

using namespace velmor;
using namespace velmor::bridge;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the dispatcher as the phone would, but with a real terminal manager whose pseudo-terminals
// are fakes that the tests feed and end by hand. The connection has no device id and the
// subscriber id 7.
struct PhoneCalls : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  // Members are destroyed in reverse order, so the fake system outlives the manager that uses its
  // opener.
  fakes::FakePtySystem ptys;
  std::shared_ptr<terminal::TerminalBackend> backend = std::make_shared<terminal::TerminalBackend>();
  std::shared_ptr<terminal::TerminalManager> m;
  BridgeServices services;
  std::shared_ptr<BridgeConnection> conn = std::make_shared<BridgeConnection>(std::nullopt, 7);

  PhoneCalls() {
    // The tests compare error texts in English, so the locale is fixed before the first call.
    app::set_current_locale("en");
    backend->open_pty = ptys.opener();
    // Short waits for an ended or killed terminal keep these tests quick and fit within the 2
    // seconds the destructor allows for joining.
    backend->exit_drain = 20ms;
    backend->kill_grace = 50ms;
    m = std::make_shared<terminal::TerminalManager>(
        std::filesystem::temp_directory_path(), app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          return terminal::TerminalPrefs{std::string("/bin/sh"), {}, {}, "", ""};
        },
        nullptr, backend);
    services.app = app;
    services.terminals = m;
    services.prefs = std::make_shared<prefs::PrefsState>(prefs::Preferences{});
    services.usage = std::make_shared<usage::UsageCache>();
    services.profile_folder = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  }
  ~PhoneCalls() override {
    // Terminals are stopped before the threads are joined; the other way round the join would wait
    // for threads whose terminals are still running.
    terminal::stop_all_terminals(*m);
    m->threads->join_all(2s);
  }

  // Goes straight to the dispatcher, past the message parsing and the call limits of the intake,
  // and returns the result directly.
  BridgeCallResult call(const std::string& name, json args) { return dispatch_bridge_call(services, conn, name, args); }
  // A call that succeeds against expectation yields "(ok)", so the text comparison fails with a
  // readable message instead of reading an error that is not there.
  static std::string error_of(const BridgeCallResult& r) { return r ? std::string("(ok)") : error_text(r.error()); }
  // Starts a terminal bound to the given channel and returns its info, or null JSON on failure.
  // EXPECT is used because ASSERT needs a function returning void.
  json spawn(uint32_t channel) {
    auto r = call("pty_spawn", {{"onOutput", {{"__channel__", channel}}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}});
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : json();
  }
  // A terminal the desktop page started.
  uint32_t desktop_terminal() {
    terminal::SpawnRequest req;
    req.cols = 80;
    req.rows = 24;
    // The output goes to a channel of the fake app, not to the connection, so the phone has to
    // attach before it follows this terminal.
    req.channel = app->recording_channel(99);
    auto info = terminal::spawn_terminal(*m, std::move(req));
    EXPECT_TRUE(info);
    return info ? info->id : 0;
  }
  // Copies the map from terminal id to channel under its lock, so a test can compare it while the
  // terminal threads go on.
  std::map<uint32_t, uint32_t> bindings() {
    std::lock_guard lk(conn->bindings_mu);
    return conn->channel_bindings;
  }
  // Takes the messages out of the queue, so a caller that waits for output has to collect what
  // each call returns.
  std::vector<WsMessage> drain() {
    std::vector<WsMessage> out;
    while (auto msg = conn->outgoing.try_pop()) out.push_back(std::move(*msg));
    return out;
  }
};

TEST_F(PhoneCalls, NumbersOfTheWrongFormAreInvalidArguments) {
  // 4294967296 is 2^32, one more than a uint32_t holds. 2e3 is a whole number in value, but JSON
  // parsing makes it a floating-point one, and strings, null and booleans are not converted
  // either.
  for (const char* id : {"4294967296", "-1", "1.5", "2e3", "\"7\"", "null", "true"}) {
    auto r = call("pty_kill", json::parse(std::string(R"({"id":)") + id + "}"));
    EXPECT_EQ(error_of(r), "Invalid argument: id.") << id;
  }
  EXPECT_EQ(error_of(call("pty_kill", json::object())), "Invalid argument: id.");
  // 0 is read as terminal 0, which does not exist.
  EXPECT_EQ(error_of(call("pty_kill", {{"id", 0}})), "Session ended");
  // A profile id is a string: a number is refused with its key.
  EXPECT_EQ(error_of(call("agent_profile_select", {{"agent", "claude"}, {"id", 3}})), "Invalid argument: id.");
  // No terminal with the id 1 was started, yet the complaint is about leaseId: the arguments are
  // read before the terminal is looked up.
  EXPECT_EQ(error_of(call("pty_view_renew", {{"id", 1}, {"leaseId", -4}, {"cols", 80}, {"rows", 24}})),
            "Invalid argument: leaseId.");
}

TEST_F(PhoneCalls, ChannelReferenceForms) {
  // A channel may come as an object with the one member __channel__ or as an array with one
  // number.
  for (const char* ok : {R"({"onOutput":{"__channel__":3}})", R"({"onOutput":[3]})"})
    EXPECT_EQ(read_channel_ref(json::parse(ok), "onOutput").value(), 3u) << ok;
  // An extra member, a second element, a negative number, 2^32 and the textual form are refused,
  // and so is a missing key.
  for (const char* bad : {R"({"onOutput":{"__channel__":3,"x":1}})", R"({"onOutput":{}})", R"({"onOutput":[]})",
                          R"({"onOutput":[3,4]})", R"({"onOutput":{"__channel__":-1}})", R"({})",
                          R"({"onOutput":{"__channel__":4294967296}})", R"({"onOutput":"__CHANNEL__:3"})"}) {
    auto r = call("pty_spawn", json::parse(bad));
    EXPECT_EQ(error_of(r), "Invalid argument: onOutput.") << bad;
  }
  // The channel is read before anything is started: no binding and no pseudo-terminal is left
  // behind.
  EXPECT_TRUE(bindings().empty());
  EXPECT_EQ(ptys.opened(), 0u);
}

TEST_F(PhoneCalls, OnlyTheTwentyCommandsAreAllowed) {
  // Names are compared exactly, so another letter case or a trailing blank makes an allowed
  // command unknown.
  for (const char* name : {"PTY_LIST", "pty_list ", "fs_read_text", "pty_resize", "pty_saved", ""})
    EXPECT_EQ(error_of(call(name, json::object())), "Available only on the computer.") << name;
  EXPECT_TRUE(call("pty_list", json::object()));
  EXPECT_EQ(error_of(call("pty_list", json::array())), "Invalid arguments.");
}

TEST_F(PhoneCalls, SpawnStreamsBinaryFramesAndBindsItsChannel) {
  // Four different bytes in the channel number make the byte order visible: the frame has to start
  // with 01 02 03 04, the highest byte first.
  auto info = spawn(0x01020304);
  const uint32_t id = info["id"];
  EXPECT_EQ(bindings(), (std::map<uint32_t, uint32_t>{{id, 0x01020304}}));
  // Members in ascending key order.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  ptys.last()->emit("hi\r\n");
  std::string got;
  // The output comes from another thread and may arrive in several frames, so the pieces are
  // collected across polls. The prefix stays in the text, which is why the first four bytes can be
  // checked below.
  ASSERT_TRUE(bridge_wait([&] {
    for (auto& msg : drain())
      if (msg.binary) got += msg.data;
    return got.find("hi") != std::string::npos;
  }));
  EXPECT_EQ(got.substr(0, 4), std::string("\x01\x02\x03\x04", 4));

  // The same channel is taken while the first terminal lives; free once it has ended.
  EXPECT_EQ(error_of(call("pty_spawn", {{"onOutput", {0x01020304}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}})),
            "The channel already belongs to another session.");
  ptys.last()->exit(0);
  // The end of a terminal is handled in the background; the channel can be used again once the
  // terminal has left the list.
  ASSERT_TRUE(bridge_wait([&] { return m->list_terminal_infos().empty(); }));
  spawn(0x01020304);
}

TEST_F(PhoneCalls, AcknowledgementsOnlyForTheBoundChannel) {
  auto info = spawn(5);
  const uint32_t id = info["id"];
  ptys.last()->emit(std::string(1000, 'x'));
  // The unacknowledged bytes are counted per subscriber, and the phone's count is found under its
  // connection's subscriber id.
  auto output = m->terminal_handle(id)->first;
  const auto key = terminal::SubscriberKey::remote(conn->subscriber_id);
  ASSERT_TRUE(bridge_wait([&] { return output->unacked(key).value_or(0) == 1000; }));
  // Another channel or an unknown terminal is answered with null like a success, but the count
  // stays at 1000.
  EXPECT_EQ(*call("pty_ack", {{"id", id}, {"channel", 6}, {"bytes", 400}}), json(nullptr));
  EXPECT_EQ(*call("pty_ack", {{"id", id + 1}, {"bytes", 400}}), json(nullptr));
  EXPECT_EQ(output->unacked(key), 1000u);
  // 1000 bytes less the 400 acknowledged leaves 600.
  EXPECT_EQ(*call("pty_ack", {{"id", id}, {"channel", 5}, {"bytes", 400}}), json(nullptr));
  EXPECT_EQ(output->unacked(key), 600u);
  // The channel may be left out. 5000 is more than the 600 outstanding, and the count stops at 0
  // instead of wrapping around.
  EXPECT_EQ(*call("pty_ack", {{"id", id}, {"bytes", 5000}}), json(nullptr));
  EXPECT_EQ(output->unacked(key), 0u);
}

TEST_F(PhoneCalls, AttachKillAndTheLimitOf128) {
  const uint32_t desktop = desktop_terminal();
  // Attaching twice on the same channel leaves one binding.
  ASSERT_TRUE(call("pty_attach", {{"onOutput", {{"__channel__", 1}}}, {"id", desktop}}));
  ASSERT_TRUE(call("pty_attach", {{"onOutput", {{"__channel__", 1}}}, {"id", desktop}}));
  EXPECT_EQ(bindings().size(), 1u);
  // A failed kill keeps the bindings; a successful one frees the channel at once.
  EXPECT_EQ(error_of(call("pty_kill", {{"id", 4242}})), "Session ended");
  EXPECT_EQ(bindings().size(), 1u);
  // The binding is checked right after the call, without waiting for the terminal's threads.
  ASSERT_TRUE(call("pty_kill", {{"id", desktop}}));
  EXPECT_TRUE(bindings().empty());

  std::vector<uint32_t> ids;
  // Channels 100 to 227 take all 128 places, one terminal each.
  for (uint32_t ch = 100; ch < 100 + kMaxChannelBindings; ++ch) ids.push_back(spawn(ch)["id"]);
  EXPECT_EQ(bindings().size(), kMaxChannelBindings);
  EXPECT_EQ(error_of(call("pty_spawn", {{"onOutput", {1}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}})),
            "Channel limit reached.");
  // The desktop can still start a terminal, as the limit belongs to the phone's connection.
  const uint32_t other = desktop_terminal();
  EXPECT_EQ(error_of(call("pty_attach", {{"onOutput", {1}}, {"id", other}})), "Channel limit reached.");
  // Attaching again to a terminal that is already bound, on its own channel, needs no new place
  // and works at the limit.
  EXPECT_TRUE(call("pty_attach", {{"onOutput", {100}}, {"id", ids[0]}}));
  // A terminal that ends frees its place.
  ptys.terminal(1)->exit(0);
  // The fake numbered 1 is the terminal ids[0], since number 0 was the desktop terminal started at
  // the top.
  ASSERT_TRUE(bridge_wait([&] { return !m->terminal_handle(ids[0]); }));
  EXPECT_TRUE(call("pty_attach", {{"onOutput", {1}}, {"id", other}}));
}

TEST_F(PhoneCalls, AttachOfAnEndedTerminalAndAClosingConnection) {
  // A failed attach must not leave its channel bound to a terminal that is gone.
  EXPECT_EQ(error_of(call("pty_attach", {{"onOutput", {1}}, {"id", 77}})), "Session ended");
  EXPECT_TRUE(bindings().empty());
  // Once the connection is closing, a spawn is refused before a pseudo-terminal is opened, so no
  // terminal starts without a reader.
  conn->close_from_desktop();
  EXPECT_EQ(error_of(call("pty_spawn", {{"onOutput", {1}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}})),
            "The connection to the computer is closed.");
  EXPECT_EQ(ptys.opened(), 0u);
}

TEST_F(PhoneCalls, ViewLeaseClaimRenewRelease) {
  const uint32_t desktop = desktop_terminal();
  // Controlling the size requires following the output first; the same claim succeeds after the
  // attach.
  EXPECT_EQ(error_of(call("pty_view_claim", {{"id", desktop}, {"cols", 40}, {"rows", 20}})),
            app::tr("native.error.subscribeBeforeControl"));
  ASSERT_TRUE(call("pty_attach", {{"onOutput", {1}}, {"id", desktop}}));
  auto lease = call("pty_view_claim", {{"id", desktop}, {"cols", 40}, {"rows", 20}});
  ASSERT_TRUE(lease) << error_of(lease);
  EXPECT_EQ((*lease)["owner"], "remote");
  // Renewing may change the size, here from 40 to 50 columns, and keeps the lease id.
  auto renewed =
      call("pty_view_renew", {{"id", desktop}, {"leaseId", (*lease)["leaseId"]}, {"cols", 50}, {"rows", 20}});
  ASSERT_TRUE(renewed) << error_of(renewed);
  EXPECT_EQ((*renewed)["leaseId"], (*lease)["leaseId"]);
  auto released = call("pty_view_release", {{"id", desktop}, {"leaseId", (*lease)["leaseId"]}});
  ASSERT_TRUE(released) << error_of(released);
  EXPECT_EQ((*released)["owner"], "local");
}

TEST_F(PhoneCalls, FileCallsNeedAFollowedTerminal) {
  const uint32_t desktop = desktop_terminal();
  // The checks have an order that shows in the errors: first whether the terminal exists, then
  // whether the phone follows it, then the path.
  EXPECT_EQ(error_of(call("pty_files_list", {{"id", 999}})), "Session ended");
  EXPECT_EQ(error_of(call("pty_files_list", {{"id", desktop}})), "Subscribe to the session to browse its files.");
  ASSERT_TRUE(call("pty_attach", {{"onOutput", {1}}, {"id", desktop}}));
  // Reading a file needs a path, while listing works without one, as the last call here gets past
  // the argument check.
  EXPECT_EQ(error_of(call("pty_file_read", {{"id", desktop}})), "Invalid argument: path.");
  EXPECT_EQ(error_of(call("pty_files_list", {{"id", desktop}, {"path", 3}})), "Invalid argument: path.");
  // The terminal's folder lies outside every project root.
  EXPECT_EQ(error_of(call("pty_files_list", {{"id", desktop}})), "File unavailable for mobile access.");
}

TEST(ChannelOutput, BytesAreCutIntoPiecesWithTheChannelPrefix) {
  BridgeConnection conn(std::nullopt, 1);
  // Empty output succeeds but queues nothing, so no frame with a bare prefix is sent.
  ASSERT_TRUE(forward_channel_events(conn, 9, ChannelBody{false, ""}));
  EXPECT_TRUE(conn.outgoing.empty());
  const std::string exact(kChannelChunkBytes, 'a');
  ASSERT_TRUE(forward_channel_events(conn, 9, ChannelBody{false, exact}));
  // Four bytes of prefix and a full piece of 1,048,512 bytes, in one frame.
  EXPECT_EQ(conn.outgoing.try_pop()->data.size(), 1'048'516u);
  const std::string over(kChannelChunkBytes + 1, 'b');
  ASSERT_TRUE(forward_channel_events(conn, 9, ChannelBody{false, over}));
  auto first = conn.outgoing.try_pop();
  auto second = conn.outgoing.try_pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data.size(), 1'048'516u);
  // The one byte left over gets a frame of its own with the prefix repeated. The length 4 is given
  // because the literal starts with zero bytes and would otherwise end at once.
  EXPECT_EQ(second->data, std::string("\0\0\0\x09", 4) + "b");
  EXPECT_TRUE(second->binary);
  // A body marked true is JSON text: it is wrapped in an envelope that names the channel, instead
  // of getting the binary prefix.
  ASSERT_TRUE(forward_channel_events(conn, 9, ChannelBody{true, R"({"type":"replay"})"}));
  EXPECT_EQ(conn.outgoing.try_pop()->data, R"({"type":"channel","channel":9,"message":{"type":"replay"}})");
}

TEST(ChannelOutput, ARefusedMessageCostsTheChannelNotTheConnection) {
  app::set_current_locale("en");
  BridgeConnection conn(std::nullopt, 1);
  // Fills the queue directly, so the next message is the first to be refused.
  for (size_t i = 0; i < kOutgoingCapacity; ++i) ASSERT_TRUE(conn.outgoing.try_push(WsMessage{false, "x"}));
  auto refused = forward_channel_events(conn, 4, ChannelBody{false, "late"});
  EXPECT_EQ(error_text(refused.error()), "Remote channel unavailable.");
  EXPECT_FALSE(conn.closing.load());
  EXPECT_FALSE(conn.wake.pending());
  (void)forward_channel_events(conn, 4, ChannelBody{true, "{}"});
  // Each refusal leaves its own entry, without merging: two refused messages on channel 4 give 4
  // twice.
  EXPECT_EQ(conn.take_lagging(), (std::vector<uint32_t>{4, 4}));
  conn.close_from_desktop();
  // With the queue emptied, the refusal below is due to the closing connection and not to a lack
  // of room.
  while (conn.outgoing.try_pop()) {
  }
  EXPECT_EQ(error_text(forward_channel_events(conn, 4, ChannelBody{false, "x"}).error()),
            "Remote channel unavailable.");
  EXPECT_TRUE(conn.outgoing.empty());
}

}  // namespace
