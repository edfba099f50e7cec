/*
 * Drives a TunnelSupervisor against a fake sidecar process and checks what both sides saw. A call
 * starts the sidecar if none is ready, completes the hello handshake, sends a request line and
 * waits in the pending map until the reader delivers an answer or the sidecar is lost. Environment
 * variables choose the fake's behaviour and must be set before the process is launched. The
 * recorder keeps states, page events, registry calls and keep-awake notes, while the fake's log
 * gives launches and requests. Tests that call ensure_running directly hold start_lock, and those
 * that look into shared fields take the matching mutex.
 */
#include "tunnel_fixture.h"

#include <fcntl.h>
#include <future>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>

#include "platform/secret_store.h"
#include "tunnel/tunnel_commands.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel::testing {
namespace {

// Use it only after asserting that the call failed; std::get throws if the error holds another
// alternative.
TunnelError err_of(const Result<json>& r) { return std::get<TunnelError>(r.error()); }

using Lifecycle = SupervisorFixture;

// Creating the supervisor launches nothing; the first call does. The handshake takes id 1, so the
// caller's own request is number 2.
TEST_F(Lifecycle, FirstCallStartsTheSidecarWithItsCommandLineAndIdsCountFromOne) {
  make();
  auto r = tunnel_call_blocking(*sup, "echo", json{{"x", 1}});
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(*r, json({{"x", 1}}));
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"starting", "running"}));

  auto launch = launches().at(0);
  const auto& c = sup->config();
  // The parent pid is that of this test process, which is the one that launches the sidecar.
  EXPECT_EQ(launch["argv"], json::array({"serve-stdio", "--state-dir", c.state_dir.string(), "--parent-pid",
                                         std::to_string(::getpid()), "--tor-bin", c.tor_path->string()}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["id"], 1);
  EXPECT_EQ(reqs[0]["cmd"], "hello");
  EXPECT_EQ(reqs[0]["args"], json({{"protocol", 1}}));
  EXPECT_EQ(reqs[1]["id"], 2);
  EXPECT_TRUE(std::filesystem::is_directory(c.state_dir));
}

TEST_F(Lifecycle, IdsContinueAcrossARestart) {
  env.set("FAKE_SIDECAR_CRASH_AFTER", "3");  // hello, echo, then dies on the third
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  auto lost = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(err_of(lost), errors::disconnected());
  // The restart happens in the background after a delay, so the second "running" has to be waited
  // for. Without this the next call could bring the sidecar up itself.
  ASSERT_TRUE(wait_until([&] { return rec.count_state("running") == 2; }, 15s));
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"starting", "running", "restarting", "starting", "running"}));
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  std::vector<uint64_t> ids;
  for (auto& r : requests()) ids.push_back(r["id"]);
  // 1 hello, 2 echo, 3 the fatal one, 4 the second hello, 5 echo.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Two sidecars were started and took one generation each, which leaves 3 for the next.
  EXPECT_EQ(sup->next_generation.load(), 3u);
}

TEST_F(Lifecycle, RefusedRequestUsesUpItsIdAndSidecarErrorsPassUnchanged) {
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  // The id is taken before the request is encoded, so a refusal leaves a gap in the sequence. The
  // sidecar stays up and serves the next call.
  auto empty = tunnel_call_blocking(*sup, "", json::object());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(err_of(empty), errors::rpc_invalid_request());
  auto failed = tunnel_call_blocking(*sup, "fail", json{{"code", "x"}, {"message", "y"}, {"retryable", true}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(err_of(failed), (TunnelError{"x", "y", true}));
  EXPECT_EQ(requests().back()["id"], 4);  // id 3 went to the refused request
}

TEST_F(Lifecycle, LargestRequestIsSentAndOneByteMoreIsRefused) {
  make();
  // The id is part of the size. It is 2 here because only the handshake came before, so this must
  // remain the first call after make().
  const std::string frame = "{\"id\":2,\"cmd\":\"echo\",\"args\":{\"p\":\"\"}}";
  std::string pad(kMaxRequestBytes - frame.size(), 'a');
  auto sent = tunnel_call_blocking(*sup, "echo", json{{"p", pad}});
  ASSERT_TRUE(sent.ok()) << error_text(sent.error());
  EXPECT_EQ((*sent)["p"].get<std::string>().size(), pad.size());
  auto refused = tunnel_call_blocking(*sup, "echo", json{{"p", pad + "aa"}});  // id 3: one digit, one byte over
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err_of(refused), errors::rpc_too_large());
  // The two are the handshake and the accepted echo.
  EXPECT_EQ(requests().size(), 2u);  // nothing written for the refused one
}

TEST_F(Lifecycle, CallerTimesOutAloneAndLateAnswerIsIgnored) {
  // The answer comes after 1.5 s but the caller waits only 1 s, so it arrives when nobody is
  // waiting for its id.
  make(config(), false, TunnelTimings{.call_limit = std::chrono::seconds(1)});
  auto slow = tunnel_call_blocking(*sup, "sleep", json{{"ms", 1500}});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(err_of(slow), errors::timeout());
  // The sidecar stays connected and its late answer goes nowhere.
  auto next = tunnel_call_blocking(*sup, "echo", json{{"n", 2}});
  ASSERT_TRUE(next.ok()) << error_text(next.error());
  // A caller's timeout alone is no reason to end the sidecar, as long as the request was written
  // in full.
  EXPECT_EQ(rec.count_state("restarting"), 0u);
}

TEST_F(Lifecycle, ReservedNamesAndNonObjectArgsAreRefusedWithoutStarting) {
  make();
  // Names and arguments are checked before anything is started, which is why the list of states is
  // still empty after both loops.
  for (auto m : {"hello", "shutdown", "edge.serve", "edge.stop"}) {
    auto r = tunnel_call_blocking(*sup, m, json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(err_of(r), errors::command_sensitive());
  }
  for (json bad : {json(nullptr), json::array(), json("s"), json(3)}) {
    auto r = tunnel_call_blocking(*sup, "echo", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(err_of(r), errors::args_invalid());
  }
  EXPECT_TRUE(rec.states().empty());
  // A name differing only in case is the sidecar's to answer.
  auto upper = tunnel_call_blocking(*sup, "Hello", json::object());
  ASSERT_FALSE(upper.ok());
  // This code comes from the fake, which shows that the name passed the supervisor's check and was
  // sent.
  EXPECT_EQ(err_of(upper).code, "unknown_method");
  EXPECT_EQ(requests().back()["cmd"], "Hello");
}

struct HandshakeCase {
  std::string mode;
  TunnelError expected;
};

// Calls ensure_running directly, since a failed tunnel call would also schedule a restart and
// launch further processes in the middle of the table.
TEST_F(Lifecycle, HandshakeFailuresEndTheSidecar) {
  const std::vector<HandshakeCase> cases = {
      {"wrong_protocol", errors::handshake_not_negotiated()},
      {"hello_no_tailscale", errors::handshake_not_negotiated()},
      {"no_hello", errors::handshake_not_negotiated()},
      {"reply_protocol_2", errors::handshake_incompatible()},
  };
  // One supervisor serves all four rows, which stays below the limit of ten starts in the window.
  make();
  for (const auto& c : cases) {
    env.set("FAKE_SIDECAR_MODE", c.mode);
    // Clearing the log makes launch 0 the process of this row.
    std::filesystem::remove(log_path);
    std::lock_guard start(sup->start_lock);
    auto r = sup->ensure_running();
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(std::get<TunnelError>(r.error()), c.expected) << c.mode;
    pid_t pid = launches().at(0)["pid"];
    // The refused sidecar must end and must not be kept as the connection, or a later call would
    // use a process that never agreed on the protocol.
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << c.mode;
    std::lock_guard lk(sup->connection_mu);
    EXPECT_FALSE(sup->connection.has_value()) << c.mode;
  }
}

TEST_F(Lifecycle, HelloAfterFiveSecondsFindsTheStartFailed) {
  env.set("FAKE_SIDECAR_MODE", "late_hello");
  // The hello comes 600 ms after the five seconds allowed.
  env.set("FAKE_SIDECAR_DELAY_MS", "5600");
  make();
  auto begun = std::chrono::steady_clock::now();
  std::lock_guard start(sup->start_lock);
  auto r = sup->ensure_running();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<TunnelError>(r.error()), errors::handshake_not_negotiated());
  // Shows that the start waited for the hello and did not fail early; 100 ms are left as slack for
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 4900ms);
}

TEST_F(Lifecycle, MissingSidecarFailsEachStartWithTheSystemText) {
  make(config((dir.path() / "absent" / "velmor-tunnel").string()));
  auto r = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_of(r).code, "tunnel_start");
  EXPECT_EQ(err_of(r).message, "sidecar do túnel não encontrado: No such file or directory");
  EXPECT_TRUE(err_of(r).retryable);
  // "starting" is reported before the file is looked at. Only the first state is checked because
  // the restart scheduled by the failed call may add more.
  EXPECT_EQ(rec.states().at(0), "starting");

  // The relative path and the folder get supervisors of their own, so the restart pending on the
  // first one cannot interfere. Each has its own start_lock.
  auto relative = TunnelSupervisor::create(config("velmor-tunnel"), rec.sink(), nullptr, nullptr);
  {
    std::lock_guard start(relative->start_lock);
    auto rr = relative->ensure_running();
    ASSERT_FALSE(rr.ok());
    EXPECT_EQ(std::get<TunnelError>(rr.error()).message, "o caminho do sidecar precisa ser absoluto");
  }

  // The path exists but is a folder, which gives a different message from a missing file.
  auto folder = TunnelSupervisor::create(config(dir.path().string()), rec.sink(), nullptr, nullptr);
  std::lock_guard start2(folder->start_lock);
  auto rf = folder->ensure_running();
  ASSERT_FALSE(rf.ok());
  EXPECT_EQ(std::get<TunnelError>(rf.error()).message, "o sidecar do túnel não é um arquivo");
}

TEST_F(Lifecycle, RestartScheduleAndWindowUnderAnInjectedClock) {
  // The injected clock records the sleeps and moves its own time forward, so three minutes of
  // waiting pass at once.
  make(config((dir.path() / "absent").string()), /*fake_clock=*/true);
  auto r = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(wait_until([&] { return rec.count_state("failed") == 1; }));
  // "failed" is reported before the flag is cleared, so both have to be waited for.
  ASSERT_TRUE(wait_until([&] { return !sup->restarting.load(); }));
  using std::chrono::milliseconds;
  std::vector<milliseconds> expected;
  // The delay doubles from 1 s and is capped: 16 would become 32 and is cut to 30. The sum is 31 +
  // 5 * 30 = 181 s, the elapsed time checked below.
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30, 30, 30}) expected.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock->sleeps(), expected);
  // The call and nine attempts started (at 0, 1, 3, 7, ..., 151 s); the tenth, at 181 s, met the window.
  EXPECT_EQ(rec.count_state("starting"), 10u);
  EXPECT_EQ(rec.states().back(), "failed");
  EXPECT_EQ(clock->elapsed(), std::chrono::seconds(181));

  // 181 s after the first start: 419 s until it leaves the window.
  std::lock_guard start(sup->start_lock);
  auto limited = sup->ensure_running();
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(std::get<TunnelError>(limited.error()),
            (TunnelError{"tunnel_restart_limit",
                         "O núcleo do túnel falhou 10 vezes em 10 min. Nova tentativa em 419 s.", true}));
}

TEST_F(Lifecycle, WindowSecondsRoundDownAndNeverShowZero) {
  make(config((dir.path() / "absent").string()), true);
  // The window is 600 s. A start 123.4 s old leaves 476.6 s, shown as 476; one 599.6 s old leaves
  // 0.4 s, which would round down to 0 and is shown as 1.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {std::chrono::milliseconds(123400), "476"}, {std::chrono::milliseconds(599600), "1"}};
  for (const auto& [age, secs] : cases) {
    {
      // The start times are written directly in place of ten real starts. The block ends before
      // ensure_running, which needs the same list.
      std::lock_guard lk(sup->start_times_mu);
      sup->start_times.clear();
      for (int i = 0; i < 10; ++i) sup->start_times.push_back(clock->now() - age);
    }
    std::lock_guard start(sup->start_lock);
    auto r = sup->ensure_running();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(std::get<TunnelError>(r.error()).message,
              "O núcleo do túnel falhou 10 vezes em 10 min. Nova tentativa em " + secs + " s.");
  }
  EXPECT_TRUE(rec.states().empty());  // a refused start emits nothing
}

TEST_F(Lifecycle, ShutdownWakesASleepingRestartAtOnce) {
  // Uses the real clock, because the test is about waking a thread that is truly asleep.
  make(config((dir.path() / "absent").string()), false, TunnelTimings{.restart_delay_cap = std::chrono::seconds(30)});
  ASSERT_FALSE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  ASSERT_TRUE(sup->restarting.load());  // asleep for its first second
  sup->shutdown();
  // The first delay lasts 1 s, so a flag cleared within 500 ms means the sleep was cut short.
  EXPECT_TRUE(wait_until([&] { return !sup->restarting.load(); }, 500ms));
  // The woken attempt gives up quietly: it reports no failure and makes no second start.
  EXPECT_EQ(rec.count_state("failed"), 0u);
  EXPECT_EQ(rec.count_state("starting"), 1u);
}

TEST_F(Lifecycle, CallAtTheStartLimitSchedulesNoRestart) {
  make(config((dir.path() / "absent").string()), true);
  {
    std::lock_guard lk(sup->start_times_mu);
    // Ten starts at the present moment fill the window, so the call is refused before any launch.
    for (int i = 0; i < 10; ++i) sup->start_times.push_back(clock->now());
  }
  auto r = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_of(r).code, "tunnel_restart_limit");
  // The flag is set before a failing call returns, as the shutdown test above relies on, so it can
  // be read here without waiting.
  EXPECT_FALSE(sup->restarting.load());
}

TEST_F(Lifecycle, RestartAttemptLeavesAReadySidecarAlone) {
  make(config(), true);
  // A restart is due while a call has already brought a sidecar up.
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  pid_t first = launches().at(0)["pid"];
  // Under the injected clock the delay passes at once. The attempt then finds a ready connection
  // and must neither replace the process nor report a state.
  sup->schedule_restart();
  ASSERT_TRUE(wait_until([&] { return !sup->restarting.load(); }));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(process_alive(first));
  EXPECT_EQ(rec.count_state("starting"), 1u);
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
}

TEST_F(Lifecycle, FailedThreadStartsLeaveNoStuckFlagAndNoChild) {
  make();
  // Makes every attempt to start a thread fail.
  sup->fail_thread_start = [] { return true; };
  sup->schedule_restart();
  // The flag must be taken back here, since no restart thread exists that could clear it later.
  EXPECT_FALSE(sup->restarting.load());

  // The reader cannot start: the call answers tunnel_internal and the child is gone.
  auto r = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_of(r).code, "tunnel_internal");
  // Only the beginning is compared, because the system's reason follows it.
  EXPECT_EQ(err_of(r).message.rfind("A operação do túnel foi interrompida: ", 0), 0u);
  // The child is launched before its reader, so a reader that cannot start leaves a process that
  // has to be ended.
  EXPECT_TRUE(wait_until([&] { return live_fake_sidecars() == 0; }));
  std::lock_guard lk(sup->connection_mu);
  EXPECT_FALSE(sup->connection.has_value());
}

TEST_F(Lifecycle, InvalidOutputFailsEveryWaiter) {
  // "" stands for a line one byte over the limit, written by the fake itself.
  for (std::string bad : std::vector<std::string>{"\n", "\r\n", "", "{\"id\":9,\"ok\":true,\"result\":null}\n"}) {
    SCOPED_TRACE(bad.substr(0, 40));
    rec.clear();
    // A new supervisor for each row, with the recorder cleared, so the count of "restarting"
    // begins at zero.
    make();
    ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
    std::vector<std::future<Result<json>>> waiting;
    for (int i = 0; i < 3; ++i)
      waiting.push_back(
          std::async(std::launch::async, [&] { return tunnel_call_blocking(*sup, "never", json::object()); }));
    // All three must be registered before the bad line is written. A later one could reach the
    // next sidecar and wait there for an answer that does not come.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(sup->pending_mu);
      return sup->pending.size() == 3;
    }));
    if (bad.empty())
      (void)tunnel_call_blocking(*sup, "long_line", json{{"bytes", kMaxOutputLineBytes + 1}});
    else
      (void)tunnel_call_blocking(*sup, "raw", json{{"lines", json::array({bad})}});
    for (auto& w : waiting) {
      auto r = w.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(err_of(r), errors::disconnected());
    }
    EXPECT_TRUE(wait_until([&] { return rec.count_state("restarting") == 1; }));
    // Stops the restart that is now due before the next row replaces the supervisor; it would
    // otherwise report into the shared recorder.
    sup->shutdown();
  }
}

TEST_F(Lifecycle, LongestOutputLineIsRead) {
  make();
  // {"id":N,"ok":true,"result":"..."} + "\n" of exactly 262144 bytes: the fake's
  // echo answers with the args, so pad them to fit.
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  // The id has one digit because only the handshake and one echo came before. Head and tail take
  // 37 bytes, leaving 262107 for the padding. The request around the same padding also needs 37
  // bytes, so it just reaches its own limit of 256 KiB.
  const std::string head = "{\"id\":3,\"ok\":true,\"result\":{\"p\":\"";
  const std::string tail = "\"}}\n";
  std::string pad(kMaxOutputLineBytes - head.size() - tail.size(), 'b');
  auto r = tunnel_call_blocking(*sup, "echo", json{{"p", pad}});
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(rec.count_state("restarting"), 0u);
}

TEST_F(Lifecycle, EventsReachRegistryKeepAwakeAndPage) {
  // The ts values number the events. Number 4 has an id that is not a string and causes no note; 7
  // has the text "true", which does not count as revoked, so it renames; 8 has neither a name nor
  // a revocation and changes nothing in the registry. Number 11 differs in case, so it is shown on
  // the page but registers no device, and 12 is a second hello, which is not passed on.
  json events = json::array({
      {{"event", "net.state"}, {"data", {{"desktop", {{"id", "d"}, {"name", "D"}}}}}, {"ts", "1"}},
      {{"event", "pair.completed"}, {"data", {{"device", {{"id", "p1"}}}}}, {"ts", "2"}},
      {{"event", "session.opened"}, {"data", {{"deviceId", "p1"}}}, {"ts", "3"}},
      {{"event", "session.opened"}, {"data", {{"deviceId", 7}}}, {"ts", "4"}},
      {{"event", "session.closed"}, {"data", {{"deviceId", "p1"}}}, {"ts", "5"}},
      {{"event", "devices.changed"}, {"data", {{"deviceId", "p1"}, {"revoked", false}, {"name", "New"}}}, {"ts", "6"}},
      {{"event", "devices.changed"}, {"data", {{"deviceId", "p1"}, {"revoked", "true"}, {"name", "N2"}}}, {"ts", "7"}},
      {{"event", "devices.changed"}, {"data", {{"deviceId", "p1"}, {"revoked", false}}}, {"ts", "8"}},
      {{"event", "devices.changed"}, {"data", {{"deviceId", ""}, {"revoked", true}}}, {"ts", "9"}},
      {{"event", "devices.changed"}, {"data", {{"deviceId", "p1"}, {"revoked", true}}}, {"ts", "10"}},
      {{"event", "Pair.completed"}, {"data", {{"device", {{"id", "p2"}}}}}, {"ts", "11"}},
      {{"event", "hello"}, {"data", {{"protocol", 1}}}, {"ts", "12"}},
  });
  env.set("FAKE_SIDECAR_AFTER_HELLO", events.dump());
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  // Number 11 is the last event that is passed to the page, so those before it have been handled
  // by then.
  ASSERT_TRUE(wait_until([&] {
    for (auto& [n, p] : rec.events_copy())
      if (p.value("ts", "") == "11") return true;
    return false;
  }));
  // Both revocations reach the registry, even the one with an empty id from event 9. The notes
  // below show that the empty id causes no Forget.
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"desktop_info", "upsert_device", "rename_device", "rename_device",
                                                   "revoke_device", "revoke_device"}));
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.observer_values[3], json::array({"p1", "N2"}));
    EXPECT_EQ(rec.observer_values[4], "");
  }
  using K = KeepAwakeNote::Kind;
  EXPECT_EQ(rec.notes_copy(), (std::vector<KeepAwakeNote>{{K::Acquire, "p1"}, {K::Release, "p1"}, {K::Forget, "p1"}}));
  std::vector<std::string> names;
  for (auto& [n, p] : rec.events_copy()) {
    // The supervisor's own state reports use the same channel and are left out, so only the
    // sidecar's events are compared.
    if (p.value("event", "") == "tunnel.state") continue;
    names.push_back(n);
    // The page gets the whole frame: event, data and ts.
    EXPECT_EQ(p.size(), 3u);
    EXPECT_NE(p["event"], "hello");
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"tunnel://state", "tunnel://pair", "tunnel://devices", "tunnel://devices",
                                      "tunnel://devices", "tunnel://devices", "tunnel://devices", "tunnel://devices",
                                      "tunnel://devices", "tunnel://devices", "tunnel://state"}));
}

TEST_F(Lifecycle, NetStartGetsTheBridgeAddressAndFillsTheRegistry) {
  env.set("FAKE_SIDECAR_DEVICES", R"([{"id":"p1","name":"Phone","deviceKey":"k1","revoked":false}])");
  make();
  // The caller's values for the address, the secret and the static folder are replaced by the
  // supervisor's own, while the unrelated "keep" passes through.
  auto r = tunnel_call_blocking(
      *sup, "net.start", json{{"bridgeUrl", "http://evil"}, {"proxySecret", "x"}, {"staticDir", "/"}, {"keep", 1}});
  ASSERT_TRUE(r.ok());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& args = reqs[1]["args"];
  EXPECT_EQ(args["bridgeUrl"], "http://127.0.0.1:3720");
  EXPECT_EQ(args["proxySecret"], std::string(43, 's'));
  EXPECT_EQ(args["staticDir"], (dir.path() / "mobile").string());
  EXPECT_EQ(args["keep"], 1);
  // A successful net.start is followed by a device query from the supervisor itself. Its answer
  // fills the registry through replace_devices, and desktop_info comes from the result of
  // net.start.
  EXPECT_EQ(reqs[2]["cmd"], "devices.list");
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"desktop_info", "replace_devices"}));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.observer_values[1]["devices"][0]["deviceKey"], "k1");
}

TEST_F(Lifecycle, ResultHooksOnlyForTheirMethodsAndOnlyOnSuccess) {
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "devices.rename", json{{"deviceId", "p1"}, {"name", "A"}}).ok());
  // The echoed result has a "desktop" member just like that of net.start, but the hook depends on
  // the method and not on the shape of the result.
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json{{"desktop", 1}}).ok());
  ASSERT_FALSE(tunnel_call_blocking(*sup, "fail", json{{"code", "c"}, {"message", "m"}, {"retryable", false}}).ok());
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"upsert_device"}));
}

TEST_F(Lifecycle, StalledInputEndsThatSidecarInsteadOfBlockingCallers) {
  make(config(), false, TunnelTimings{.call_limit = std::chrono::seconds(2)});
  ASSERT_TRUE(tunnel_call_blocking(*sup, "stop_reading", json::object()).ok());
  // More than a pipe holds: the write stalls part way.
  std::string big(200000, 'q');
  auto begun = std::chrono::steady_clock::now();
  auto r = tunnel_call_blocking(*sup, "echo", json{{"p", big}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_of(r), errors::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  // The half-written sidecar is ended and replaced.
  ASSERT_TRUE(wait_until([&] { return rec.count_state("running") == 2; }, 15s));
  EXPECT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
}

TEST_F(Lifecycle, ShutdownIgnoredIsKilledAfterAboutEightSeconds) {
  env.set("FAKE_SIDECAR_MODE", "ignore_shutdown");
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  pid_t pid = launches().at(0)["pid"];
  auto waiter = std::async(std::launch::async, [&] { return tunnel_call_blocking(*sup, "never", json::object()); });
  // The waiter must be pending before the shutdown begins, or it would be turned away as a new
  // call.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(sup->pending_mu);
    return sup->pending.size() == 1;
  }));
  auto begun = std::chrono::steady_clock::now();
  sup->shutdown();
  auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that the sidecar got its full time to leave before being killed; the
  // upper one, that the kill came soon after.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(rec.states().back(), "stopped");
  auto w = waiter.get();
  ASSERT_FALSE(w.ok());
  // Lost with the sidecar or failed by the shutdown, never left hanging.
  EXPECT_TRUE(err_of(w) == errors::stopped() || err_of(w) == errors::disconnected());
  // Releasing everything is the last note, so no session keeps the computer awake after the
  // shutdown.
  EXPECT_EQ(rec.notes_copy().back(), (KeepAwakeNote{KeepAwakeNote::Kind::ReleaseAll, {}}));
  auto after = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(after.ok());
  // A call after the shutdown is refused with its own error and does not start a new sidecar.
  EXPECT_EQ(err_of(after), errors::stopping());
}

TEST_F(Lifecycle, ShutdownSendsShutdownAndTheSidecarLeavesOnItsOwn) {
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  auto begun = std::chrono::steady_clock::now();
  sup->shutdown();
  // Well below the eight seconds of the forced end, so the sidecar left when asked.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  // Callers may not use this name, but the supervisor sends it over the same channel.
  EXPECT_EQ(requests().back()["cmd"], "shutdown");
  // An end that was asked for leads to no "restarting".
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"starting", "running", "stopped"}));
  sup->shutdown();  // a second exit does nothing
  EXPECT_EQ(rec.count_state("stopped"), 1u);
}

TEST_F(Lifecycle, ShutdownWithoutSidecarStillReleasesAndReportsStopped) {
  make();
  sup->shutdown();
  // The fake writes the log when launched, so its absence shows that no process was started just
  // to be stopped.
  EXPECT_FALSE(std::filesystem::exists(log_path));
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(rec.notes_copy(), (std::vector<KeepAwakeNote>{{KeepAwakeNote::Kind::ReleaseAll, {}}}));
}

TEST_F(Lifecycle, ShutdownDuringAStartWaitsForIt) {
  env.set("FAKE_SIDECAR_MODE", "late_hello");
  env.set("FAKE_SIDECAR_DELAY_MS", "1500");
  make();
  auto call = std::async(std::launch::async, [&] { return tunnel_call_blocking(*sup, "echo", json::object()); });
  // Once "starting" is reported the call is inside its start, with 1.5 s to go before the hello,
  // so the shutdown falls into the handshake.
  ASSERT_TRUE(wait_until([&] { return rec.count_state("starting") == 1; }));
  sup->shutdown();
  auto r = call.get();
  // The start finished first; the call then lost its sidecar to the shutdown.
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"starting", "running", "stopped"}));
  // Both outcomes are allowed, as the echo may be answered before the shutdown reaches the
  // sidecar. Only a failed start would be wrong, since the shutdown must let the start finish.
  if (!r.ok()) {
    EXPECT_NE(err_of(r).code, "tunnel_start");
  }
  for (auto& l : launches()) EXPECT_TRUE(wait_until([&] { return !process_alive(l["pid"].get<pid_t>()); }));
}

TEST_F(Lifecycle, SidecarEndingDuringTheHandshakeSchedulesNoRestart) {
  env.set("FAKE_SIDECAR_CRASH_AFTER", "1");  // dies on reading "hello"
  make();
  auto r = tunnel_call_blocking(*sup, "echo", json::object());
  ASSERT_FALSE(r.ok());
  // The handshake request was pending when the process died, so the call reports a lost connection
  // and not a failed negotiation.
  EXPECT_EQ(err_of(r), errors::disconnected());
  // The call's failed start schedules the restart; the reader does not.
  EXPECT_EQ(rec.count_state("restarting"), 0u);
}

// The reader of an ended sidecar may finish its end late, after the next
// sidecar has taken requests: it fails only the requests sent to its own.
TEST_F(Lifecycle, AnEndedSidecarFailsOnlyItsOwnRequests) {
  make();
  ASSERT_TRUE(tunnel_call_blocking(*sup, "echo", json::object()).ok());
  const uint64_t current = sup->ready_connection()->generation;
  // The first round names the previous generation, so the pending call must survive and succeed
  // after 600 ms. The second names the current one, and the same kind of call fails.
  // fail_all_pending is called directly to stand in for the late reader.
  for (auto [ended, fails] : {std::pair{current - 1, false}, std::pair{current, true}}) {
    auto call = std::async(std::launch::async, [&] { return tunnel_call_blocking(*sup, "sleep", json{{"ms", 600}}); });
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(sup->pending_mu);
      return !sup->pending.empty();
    }));
    sup->fail_all_pending(errors::disconnected(), ended);
    auto r = call.get();
    EXPECT_EQ(r.ok(), !fails) << ended;
    if (fails) {
      EXPECT_EQ(err_of(r), errors::disconnected());
    }
  }
}
// Doctor.

TEST_F(Lifecycle, DoctorReportsAndItsFailures) {
  make();
  struct Case {
    std::string output;
    std::string exit;
    std::optional<std::string> code;
  };
  // The output decides, not the exit status: the second row ends with 1 and is still a report.
  // White space around the object is allowed, but nothing at all, an array or text behind the
  // object is refused.
  const std::vector<Case> cases = {
      {R"({"tor":"ok"})", "0", std::nullopt},
      {R"(  {"tor":"bad"}  )", "1", std::nullopt},
      {"", "0", "doctor_invalid"},
      {"[1]", "0", "doctor_invalid"},
      {R"({"a":1} trailing)", "0", "doctor_invalid"},
  };
  for (const auto& c : cases) {
    env.set("FAKE_DOCTOR_OUTPUT", c.output);
    env.set("FAKE_DOCTOR_EXIT", c.exit);
    auto r = tunnel_doctor_blocking(*sup);
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << c.output;
      EXPECT_EQ(*r, json::parse(c.output));
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(err_of(r), errors::doctor_invalid());
    }
  }
  auto argv = launches().back()["argv"];
  const auto& cfg = sup->config();
  // The diagnosis is a run of its own, with a different command line from the serving process: no
  // parent pid is passed.
  EXPECT_EQ(argv, json::array({"doctor", "--state-dir", cfg.state_dir.string(), "--tor-bin", cfg.tor_path->string()}));
}

TEST_F(Lifecycle, DoctorMissingOrHungIsUnavailable) {
  make(config((dir.path() / "absent").string()));
  auto missing = tunnel_doctor_blocking(*sup);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(err_of(missing).message, "Não foi possível abrir o diagnóstico do túnel: No such file or directory");
  EXPECT_TRUE(err_of(missing).retryable);

  // A supervisor with a working path replaces the first, so the second half tests a program that
  // starts but does not finish.
  sup = TunnelSupervisor::create(config(), rec.sink(), nullptr, nullptr);
  env.set("FAKE_DOCTOR_SLEEP_MS", "30000");
  auto begun = std::chrono::steady_clock::now();
  // The limit is 1 s against a sleep of 30 s. Returning within 10 s shows that the child was not
  // waited for to its end.
  auto hung = tunnel_doctor_blocking(*sup, 1s);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(err_of(hung).code, "doctor_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  pid_t pid = launches().back()["pid"];
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

// API key with a store put in the desktop store's place.

class FakeStore : public platform::SecretStore {
 public:
  explicit FakeStore(platform::SecretClearOutcome o) : outcome(std::move(o)) {}
  platform::SecretClearOutcome clear_password(const std::string& service, const std::string& user,
                                              std::chrono::milliseconds) override {
    // Remembers the names it was asked for, so the test can check them, and answers with the
    // outcome given at construction. The time limit is ignored.
    asked = {service, user};
    return outcome;
  }
  platform::SecretClearOutcome outcome;
  std::pair<std::string, std::string> asked;
};

TEST_F(Lifecycle, DeleteApiKeyTable) {
  make();
  using K = platform::SecretClearOutcome::Kind;
  const auto& key = sup->config().api_key_file;
  // What stands at the key file's path before the call. Link points to a target that is never
  // created.
  enum class Fallback { None, File, Folder, Link };
  struct Case {
    K store;
    Fallback fallback;
    std::optional<std::string> message;  // none: success
    bool file_left;
  };
  // The store's outcome decides the reply, but the file is handled independently: it is removed
  // even when the store is unavailable. Only a regular file is removed; a folder or a link stays
  // and still counts as success.
  const std::vector<Case> cases = {
      {K::Absent, Fallback::None, std::nullopt, false},
      {K::Removed, Fallback::File, std::nullopt, false},
      {K::Removed, Fallback::Folder, std::nullopt, true},
      {K::Absent, Fallback::Link, std::nullopt, true},
      {K::Unavailable, Fallback::File, "armazenamento seguro indisponível: no bus", false},
      {K::Failed, Fallback::None, "não foi possível apagar a chave da API: no bus", false},
  };
  for (const auto& c : cases) {
    // Resets the folder for the next row, since some rows leave something behind.
    std::filesystem::remove_all(key.parent_path());
    std::filesystem::create_directories(key.parent_path());
    if (c.fallback == Fallback::File) std::ofstream(key) << "secret";
    if (c.fallback == Fallback::Folder) std::filesystem::create_directory(key);
    if (c.fallback == Fallback::Link) std::filesystem::create_symlink(dir.path() / "elsewhere", key);
    FakeStore store({c.store, "no bus"});
    auto r = tunnel_delete_api_key_blocking(*sup, store);
    EXPECT_EQ(store.asked, (std::pair<std::string, std::string>{"com.halventlab.velmor", "headscale-api-key"}));
    if (c.message) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(std::get<TunnelError>(r.error()), (TunnelError{"keyring_unavailable", *c.message, false}));
    } else {
      EXPECT_TRUE(r.ok());
    }
    // symlink_status looks at the link itself. A check that follows links would report the
    // dangling one as missing although it is still there.
    EXPECT_EQ(std::filesystem::symlink_status(key).type() != std::filesystem::file_type::not_found, c.file_left);
    EXPECT_TRUE(std::filesystem::is_directory(key.parent_path()));
  }
}

// Makes `file` impossible to remove: a read-only folder for a user, the
// immutable flag for root (who ignores folder permissions). False when neither works.
bool pin_file(const std::filesystem::path& file, bool pin) {
  if (::geteuid() != 0) {
    // Removing a file needs write permission on its folder, so that permission is withheld.
    // Unpinning gives the owner full access again.
    auto perms = pin ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                     : std::filesystem::perms::owner_all;
    std::filesystem::permissions(file.parent_path(), perms);
    return true;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The present flags are read first and only the immutable one is changed, so the others are
  // kept. If reading fails, nothing is written.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = pin ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(Lifecycle, KeyFileThatCannotBeRemovedIsNotReportedAsRemoved) {
  make();
  const auto& key = sup->config().api_key_file;
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "secret";
  if (!pin_file(key, true)) GTEST_SKIP() << "no way to make a file unremovable here";
  // The store reports success, so the failure expected below can only come from the file.
  FakeStore store({platform::SecretClearOutcome::Kind::Removed, ""});
  auto r = tunnel_delete_api_key_blocking(*sup, store);
  // Undone before the first assertion, because a failed ASSERT leaves the test at once and the
  // temporary folder could then not be cleaned up.
  pin_file(key, false);
  ASSERT_FALSE(r.ok());
  const auto& e = std::get<TunnelError>(r.error());
  EXPECT_EQ(e.code, "keyring_unavailable");
  // The path and the system's reason follow the fixed text; only the part up to the reason is
  // compared.
  EXPECT_EQ(e.message.rfind("não foi possível apagar a chave da API: " + key.string() + ": ", 0), 0u) << e.message;
  EXPECT_TRUE(std::filesystem::exists(key));
}

}  // namespace
}  // namespace velmor::tunnel::testing
