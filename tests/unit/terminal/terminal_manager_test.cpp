/*
 * Runs whole terminals over a fake PTY: commands or direct spawn calls go in, and the tests
 * compare what reaches the view's channel, the app's events and the fake's own record of input,
 * sizes, kills and reaps. Output, input and exits are handled on other threads, so checks wait for
 * a condition with a deadline, and short fixed sleeps serve to show that nothing further happens.
 * The fixture holds the app, PTYs, backend and manager for one test and stops everything when it
 * ends. The last test needs no PTY and looks at the terminal table alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "fakes/fake_pty.h"
#include "fakes/recording_channel.h"
#include "workspace/terminal/output_pump.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;
using velmor::fakes::RecordingChannel;
using namespace std::chrono_literals;

namespace {

struct Terminals : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  fakes::FakePtySystem ptys;
  std::shared_ptr<TerminalBackend> backend = std::make_shared<TerminalBackend>();
  std::shared_ptr<TerminalManager> m;
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  std::filesystem::path home = std::filesystem::temp_directory_path();

  Terminals() {
    backend->open_pty = ptys.opener();
    // Short windows keep tests with ending terminals quick; a test that needs a longer drain sets
    // it before spawning.
    backend->exit_drain = 50ms;
    backend->kill_grace = 100ms;
    m = std::make_shared<TerminalManager>(
        home, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          return TerminalPrefs{std::string("/bin/sh"), {}, {}, "", ""};
        },
        nullptr, backend);
    // Commands reach the manager through this registry, while the tests keep their own pointer to
    // the same one.
    states->manage(m);
    register_commands(d);
  }
  ~Terminals() override {
    // The terminals' threads use the fakes and the backend, so they are stopped and joined here,
    // before the members are destroyed.
    stop_all_terminals(*m);
    m->threads->join_all(2s);
  }

  // The name must be a registered command, as the lookup result is dereferenced directly.
  app::Answer run(const std::string& name, const json& payload) { return d.run_now(*app::find_command(name), payload); }
  // Expects rather than asserts because it returns a value; an answer that is unexpectedly fine
  // gives an empty text and the caller's comparison fails too.
  static std::string error_of(const app::Answer& a) {
    EXPECT_EQ(a.kind, app::Answer::Kind::Error);
    return a.ok() ? "" : error_text(a.error);
  }
  // Goes past the command layer so that a test can hold the channel itself and choose the cursor
  // position.
  Result<TerminalInfo> spawn(std::shared_ptr<app::OutputChannel> ch, std::string cwd = "", uint16_t cols = 80,
                             uint16_t rows = 24, uint16_t crow = 1, uint16_t ccol = 1) {
    SpawnRequest r;
    r.cwd = std::move(cwd);
    r.cols = cols;
    r.rows = rows;
    r.cursor_row = crow;
    r.cursor_col = ccol;
    r.channel = std::move(ch);
    return spawn_terminal(*m, std::move(r));
  }
  // Fields in extra replace the defaults or add to them. The output goes to channel 1, which a
  // test can fetch with app->recording_channel(1).
  json spawn_cmd(json extra = json::object()) {
    json p = {{"cwd", ""}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:1"}};
    p.update(extra);
    auto a = run("pty_spawn", p);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : error_text(a.error));
    return a.value;
  }
  // Polls because an ended terminal leaves the list on another thread, some time after exit()
  // returns.
  bool wait_listed(size_t n, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m->list_terminal_infos().size() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(Terminals, ListingAndIds) {
  EXPECT_EQ(run("pty_list", json::object()).value.dump(), "[]");
  auto a = spawn_cmd();
  auto b = spawn_cmd({{"tag", "work"}});
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(b["id"], 2);
  EXPECT_EQ(a["tag"], "");
  EXPECT_EQ(b["tag"], "work");
  EXPECT_EQ(a["shell"], "/bin/sh");
  EXPECT_EQ(a["shellFlavor"], "posix");
  // The fake reports no process id unless a test sets one.
  EXPECT_TRUE(a["pid"].is_null());
  EXPECT_TRUE(a["exitCode"].is_null());
  EXPECT_EQ(a["alive"], true);
  // A new terminal starts out owned by the local view, with lease 1 and revision 1; DesktopResize
  // counts on from there.
  EXPECT_EQ(a["view"],
            json({{"id", 1}, {"cols", 80}, {"rows", 24}, {"owner", "local"}, {"leaseId", 1}, {"revision", 1}}));
  EXPECT_FALSE(a.contains("presentation"));
  EXPECT_EQ(a["cwd"], home.string());

  auto list = run("pty_list", json::object()).value;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[1]["id"], 2);

  ptys.terminal(0)->exit(0);
  ASSERT_TRUE(wait_listed(1));
  EXPECT_EQ(spawn_cmd()["id"], 3);  // ids are never handed out again
}

TEST_F(Terminals, FailedSpawnsReleaseEverythingAndTakeNoId) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cwd;
    std::string error;
    bool child_started;
  };
  auto file = home / "velmor-terminal-not-a-folder";
  std::ofstream(file) << "x";
  // Rows follow how far the spawn gets. Up to "shell" no child exists; from "job" on one is
  // running when the step fails, so it must be killed and reaped as well.
  std::vector<Case> cases = {
      {"relative folder", [] {}, "tmp", app::tr("native.error.folderNotFoundPath", {{"path", "tmp"}}), false},
      {"file as folder", [] {}, file.string(), app::tr("native.error.folderNotFoundPath", {{"path", file.string()}}),
       false},
      {"leading blank", [] {}, " /tmp", app::tr("native.error.folderNotFoundPath", {{"path", " /tmp"}}), false},
      {"pty", [&] { ptys.fail_open = "no pty"; }, "", app::tr("native.error.ptyOpen", {{"error", "no pty"}}), false},
      {"shell", [&] { ptys.fail_spawn = "No such file"; }, "",
       app::tr("native.error.shellStart", {{"error", "No such file"}}), false},
      {"job",
       [&] {
         ptys.pid = 4242;
         backend->attach_job = [](pid_t) {
           return Result<std::shared_ptr<process::KillOnCloseJob>>::fail_text("Operation not permitted");
         };
       },
       "", app::tr("native.error.ptyIsolate", {{"error", "Operation not permitted"}}), true},
      {"reader", [&] { ptys.fail_reader = "bad reader"; }, "", "bad reader", true},
      {"writer", [&] { ptys.fail_writer = "bad writer"; }, "", "bad writer", true},
  };
  for (auto& c : cases) {
    // Undoes what the previous row arranged, so that each row meets its own failure and no other.
    ptys.fail_open.reset();
    ptys.fail_spawn.reset();
    ptys.fail_reader.reset();
    ptys.fail_writer.reset();
    ptys.pid.reset();
    backend->attach_job = process::attach_kill_on_close_job;
    // The count before the spawn is also the index of the terminal that this spawn will open.
    size_t opened = ptys.opened();
    c.arrange();
    auto r = spawn(std::make_shared<RecordingChannel>(), c.cwd);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
    EXPECT_EQ(ptys.live(), 0) << c.name;
    if (c.child_started) {
      auto t = ptys.terminal(opened);
      EXPECT_TRUE(t->killed() && t->reaped()) << c.name;
    }
  }
  std::filesystem::remove(file);
  // The last row leaves its writer failure switched on, which would break the spawn below.
  ptys.fail_reader.reset();
  ptys.fail_writer.reset();
  ptys.pid.reset();
  // Id 1 is still free after all those failures, so an id is taken only once a spawn succeeds.
  EXPECT_EQ(spawn_cmd()["id"], 1);
}

// Refuses the first, second, third and fourth thread launch in turn. Each refusal must fail the
// spawn, so a spawn relies on at least four launches; a change to that number needs a change to
// the loop's bound.
TEST_F(Terminals, RefusedThreadUndoesTheSpawn) {
  for (int refused = 1; refused <= 4; ++refused) {
    auto calls = std::make_shared<int>(0);
    m->threads->set_launcher([calls, refused](std::function<void()> fn) {
      // With refused at 3, two threads are already running when the third launch throws, and those
      // two must end by themselves once the spawn is undone.
      if (++*calls == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(fn));
    });
    size_t opened = ptys.opened();
    auto r = spawn(std::make_shared<RecordingChannel>());
    ASSERT_FALSE(r.ok()) << refused;
    auto t = ptys.terminal(opened);
    EXPECT_TRUE(t->killed()) << refused;
    EXPECT_TRUE(t->reaped()) << refused;
    EXPECT_EQ(ptys.live(), 0) << refused;
    EXPECT_TRUE(m->list_terminal_infos().empty());
    // Joined first, so that the count below is not read while a thread is still on its way out.
    m->threads->join_all(2s);
    EXPECT_EQ(m->threads->running(), 0u) << refused;
  }
  m->threads->set_launcher([](std::function<void()> fn) { return std::thread(std::move(fn)); });
  EXPECT_EQ(spawn_cmd()["id"], 1);
  // These terminals were never announced as started, so their end must not be announced either.
  EXPECT_TRUE(app->events_named("pty://exit").empty());
}

TEST_F(Terminals, SpawnSizeIsClamped) {
  struct Case {
    uint16_t cols, rows, want_cols, want_rows;
  };
  // The floor is 2 columns by 1 row, each side on its own: 1x5 becomes 2x5. A large size passes
  // unchanged at spawn, unlike in pty_resize, which cuts 600x400 to 500x300.
  for (auto c : std::vector<Case>{{0, 0, 2, 1}, {1, 5, 2, 5}, {2, 1, 2, 1}, {3, 2, 3, 2}, {600, 400, 600, 400}}) {
    auto r = spawn(std::make_shared<RecordingChannel>(), "", c.cols, c.rows);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cols, c.want_cols);
    EXPECT_EQ(r->rows, c.want_rows);
    // The first recorded size is checked as well as the reply, so the PTY itself must begin with
    // the clamped size.
    auto first = ptys.last()->sizes().front();
    EXPECT_EQ(first.cols, c.want_cols);
    EXPECT_EQ(first.rows, c.want_rows);
  }
}

// A shell may ask for the cursor position with ESC[6n before any view can reply. The first such
// query is answered with ESC[row;colR from the spawn request and cut from the output shown.
TEST_F(Terminals, StartupCursorQueryIsAnsweredOnce) {
  struct Case {
    std::vector<std::string> reads;
    uint16_t row, col;
    std::string shown;
    std::string input;
  };
  std::string many(512, 'a');
  std::string big(16380, 'b');
  // In order: a position of 0,0 is reported as 1;1; a query split across two reads is still found;
  // a second query goes through to the view; after 512 bytes without a query the search is over; a
  // query at the very end of a 16384-byte first chunk is still answered.
  std::vector<Case> cases = {
      {{"\x1b[6nhello"}, 0, 0, "hello", "\x1b[1;1R"},
      {{"ab\x1b[", "6nc"}, 3, 7, "abc", "\x1b[3;7R"},
      {{"x\x1b", "[6n\x1b[6n"}, 2, 2, "x\x1b[6n", "\x1b[2;2R"},
      {{many, "\x1b[6n"}, 1, 1, many + "\x1b[6n", ""},
      {{big + "\x1b[6n"}, 1, 1, big, "\x1b[1;1R"},
  };
  for (auto& c : cases) {
    auto view = std::make_shared<RecordingChannel>();
    auto r = spawn(view, "", 80, 24, c.row, c.col);
    ASSERT_TRUE(r.ok());
    auto t = ptys.last();
    for (auto& chunk : c.reads) t->emit(chunk);
    EXPECT_TRUE(view->wait_bytes(c.shown.size())) << json(c.shown).dump();
    if (!c.input.empty()) {
      EXPECT_TRUE(t->wait_input([&](const std::string& s) { return s == c.input; }));
    }
    // Leaves time for a second answer or stray output to turn up, which the exact comparisons
    // would then catch.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(view->bytes(), c.shown);
    EXPECT_EQ(t->input(), c.input);
    t->exit(0);
  }
}

TEST_F(Terminals, ExitDeliversLastOutputThenEventThenFrame) {
  auto view = std::make_shared<RecordingChannel>();
  auto r = spawn(view);
  ASSERT_TRUE(r.ok());
  auto t = ptys.last();
  t->emit("bye\r\n");
  t->exit(7);
  ASSERT_TRUE(view->wait_for([](const RecordingChannel& c) { return !c.json_messages().empty(); }));
  auto msgs = view->messages();
  // Exactly two messages: the last output is drained before the exit frame goes out.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].bytes, "bye\r\n");
  EXPECT_EQ(msgs[1].value.dump(), R"({"code":7,"early":true,"signal":null,"type":"exit"})");
  // Read without waiting, which holds because the event is sent before the frame that was just
  // waited for.
  auto ev = app->events_named("pty://exit");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], json({{"id", 1}, {"code", 7}, {"signal", nullptr}, {"early", true}}));
  // From here on the id is gone, and write, attach, acknowledge and kill give the same answer as
  // for an id that never existed.
  EXPECT_EQ(error_of(run("pty_write", {{"id", 1}, {"data", "x"}})), app::tr("native.error.sessionEnded"));
  EXPECT_EQ(error_of(run("pty_attach", {{"id", 1}, {"onOutput", "__CHANNEL__:3"}})),
            app::tr("native.error.sessionEnded"));
  EXPECT_EQ(error_of(run("pty_ack", {{"id", 1}, {"bytes", 1}})), app::tr("native.error.sessionEnded"));
  EXPECT_EQ(error_of(run("pty_kill", {{"id", 1}})), app::tr("native.error.sessionEnded"));
}

TEST_F(Terminals, ExitCodesAndSignals) {
  auto a = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(spawn(a).ok());
  // 2147483648 is 2^31, one past the largest signed 32-bit value, and is reported as -2147483648.
  ptys.last()->exit(2147483648u, "SIGTERM");
  ASSERT_TRUE(a->wait_for([](const RecordingChannel& c) { return !c.json_messages().empty(); }));
  EXPECT_EQ(a->json_messages()[0].dump(), R"({"code":-2147483648,"early":true,"signal":"SIGTERM","type":"exit"})");

  auto b = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(spawn(b).ok());
  // Long enough for the exit to stop counting as early; the terminal above, ended at once, is
  // marked early.
  std::this_thread::sleep_for(1050ms);
  ptys.last()->exit(0);
  ASSERT_TRUE(b->wait_for([](const RecordingChannel& c) { return !c.json_messages().empty(); }));
  EXPECT_EQ(b->json_messages()[0]["early"], false);
}

TEST_F(Terminals, WritesReachTheTerminal) {
  spawn_cmd();
  auto t = ptys.last();
  struct Case {
    json payload;
    std::string bytes;
  };
  // Text goes out as UTF-8, so U+00E9 becomes C3 A9. With binary true each character becomes one
  // byte, so the same character is E9. A null flag counts as text, and empty data is accepted and
  // adds nothing.
  std::vector<Case> cases = {
      {{{"data", "ls\r"}}, "ls\r"},
      {{{"data", "\u00e9"}, {"binary", nullptr}}, "\xc3\xa9"},
      {{{"data", "\u00e9\u0001"}, {"binary", true}}, "\xe9\x01"},
      {{{"data", ""}}, ""},
  };
  std::string expected;
  for (auto& c : cases) {
    json p = c.payload;
    p["id"] = 1;
    auto a = run("pty_write", p);
    ASSERT_TRUE(a.ok()) << p.dump();
    EXPECT_TRUE(a.value.is_null());
    expected += c.bytes;
  }
  EXPECT_TRUE(t->wait_input([&](const std::string& s) { return s == expected; }));
  // The refusal names the first character above U+00FF. U+1F600 must be reported as one code
  // point, not as a surrogate.
  EXPECT_EQ(error_of(run("pty_write", {{"id", 1}, {"data", "a\u20ac"}, {"binary", true}})),
            "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+20AC");
  EXPECT_EQ(error_of(run("pty_write", {{"id", 1}, {"data", "\U0001F600"}, {"binary", true}})),
            "o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+1F600");
  // A refused write leaves no part behind: the 'a' ahead of the euro sign did not go out.
  EXPECT_EQ(t->input(), expected);
  EXPECT_EQ(error_of(run("pty_write", {{"id", 9}, {"data", "x"}})), app::tr("native.error.sessionEnded"));
}

TEST_F(Terminals, FullInputQueueIsBusyUntilTheWriterMovesOn) {
  spawn_cmd();
  auto t = ptys.last();
  t->block_input(true);
  ASSERT_TRUE(run("pty_write", {{"id", 1}, {"data", "0"}}).ok());
  // Without this wait "0" might still take a place in the queue, and the count of 32 below would
  // be off by one.
  ASSERT_TRUE(t->wait_writer_held());  // the writer now holds "0"
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(run("pty_write", {{"id", 1}, {"data", "x"}}).ok()) << i;
  EXPECT_EQ(error_of(run("pty_write", {{"id", 1}, {"data", "y"}})), app::tr("native.error.terminalBusy"));
  t->block_input(false);
  // 33 is the held "0" plus the 32 queued writes; the refused "y" is not among them.
  EXPECT_TRUE(t->wait_input([](const std::string& s) { return s.size() == 33; }));
  EXPECT_TRUE(run("pty_write", {{"id", 1}, {"data", "z"}}).ok());
}

TEST_F(Terminals, KillReleasesAPumpWaitingForASlowView) {
  // After the kill more than the flow-control limit is still on its way from
  // the terminal; the view that never acknowledges must not hold back the end.
  // The fake's output ends once read, so a long drain window costs nothing
  // and a slow machine still reads it all.
  backend->exit_drain = 30s;
  auto view = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(spawn(view).ok());
  auto t = ptys.last();
  const size_t chunks = 200;
  for (size_t i = 0; i < chunks; ++i) t->emit(std::string(16384, 'k'));
  // Reaching the limit shows that the view has received its full allowance; the pause after it
  // lets the pump come to rest before the stall is measured.
  ASSERT_TRUE(view->wait_bytes(kFlowLimit));
  std::this_thread::sleep_for(100ms);
  size_t stalled = view->bytes().size();
  EXPECT_LT(stalled, chunks * 16384);
  ASSERT_TRUE(run("pty_kill", {{"id", 1}}).ok());
  ASSERT_TRUE(view->wait_for([](const RecordingChannel& c) { return !c.json_messages().empty(); }));
  EXPECT_EQ(view->json_messages()[0]["signal"], "SIGKILL");
  // The kill lifts the hold but drops no output: 200 chunks of 16384 bytes make 3276800, all
  // delivered although nothing was acknowledged.
  EXPECT_EQ(view->bytes().size(), chunks * 16384);
  EXPECT_TRUE(t->killed());
  EXPECT_TRUE(wait_listed(0));
}

TEST_F(Terminals, SlowViewPausesOutputAndAckResumesIt) {
  auto view = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(spawn(view).ok());
  auto t = ptys.last();
  const size_t total = 2u << 20;
  for (size_t sent = 0; sent < total; sent += 16384) t->emit(std::string(16384, 'y'));
  ASSERT_TRUE(view->wait_bytes(kFlowLimit));
  std::this_thread::sleep_for(150ms);
  size_t first = view->bytes().size();
  // The pump may overshoot, as it stops between batches and not at an exact byte. The allowance is
  // 2 * 65536 + 16384 = 147456 bytes.
  EXPECT_LE(first, kFlowLimit + 2 * 65536 + 16384);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(view->bytes().size(), first);  // paused
  // The page acknowledges everything it gets, as it would.
  size_t acked = 0;
  while (view->bytes().size() < total) {
    size_t now = view->bytes().size();
    if (now > acked) {
      // Acknowledgements are increments, not totals: after 100 bytes acknowledged and 250 seen,
      // this sends 150.
      ASSERT_TRUE(run("pty_ack", {{"id", 1}, {"bytes", now - acked}}).ok());
      acked = now;
    }
    // Once everything is acknowledged no more bytes can come, so acked == total ends the wait
    // instead of letting it time out.
    ASSERT_TRUE(
        view->wait_for([&](const RecordingChannel& c) { return c.bytes().size() > acked || acked == total; }, 4000));
  }
  EXPECT_EQ(view->bytes(), std::string(total, 'y'));
}

TEST_F(Terminals, AttachMidStreamLosesAndDoublesNothing) {
  auto first = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(spawn(first).ok());
  auto t = ptys.last();
  std::string all;
  // Each number stands once on its own line, so a lost, doubled or swapped piece changes the text.
  for (int i = 0; i < 40000; ++i) all += std::to_string(i) + "\n";
  std::atomic<bool> done{false};
  std::atomic<bool> late_attached{false};
  std::thread writer, acker, late_acker;
  // A failed assertion must still stop and join the helpers.
  struct Joiner {
    std::atomic<bool>& done;
    std::atomic<bool>& attached;
    std::thread* threads[3];
    // Sets attached first, because the writer may be waiting for it. The joiner is declared after
    // the threads and so is destroyed before them; a thread destroyed while still joinable would
    // end the whole program.
    ~Joiner() {
      attached = true;
      done = true;
      for (auto* th : threads)
        if (th->joinable()) th->join();
    }
  } joiner{done, late_attached, {&writer, &acker, &late_acker}};
  writer = std::thread([&] {
    // Chunks of 997 bytes cut through the lines, so the joins fall at changing places.
    for (size_t off = 0; off < all.size(); off += 997) t->emit(all.substr(off, 997));
    // The child lives until the late view is in: once it has ended there is no stream to attach to.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !late_attached && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    t->exit(0);
  });
  // The first view keeps up.
  acker = std::thread([&] {
    size_t acked = 0;
    while (!done) {
      size_t n = first->bytes().size();
      if (n > acked) {
        first->messages();
        run("pty_ack", {{"id", 1}, {"bytes", n - acked}});
        acked = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Attaches with a third already delivered, so there is past output to replay and, as a rule,
  // more still to come.
  ASSERT_TRUE(first->wait_bytes(all.size() / 3));
  auto late = std::make_shared<RecordingChannel>();
  // Uses the handle instead of pty_attach in order to subscribe under a remote key, next to the
  // local view and without replacing it.
  auto handle = m->terminal_handle(1);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(handle->first->replay(SubscriberKey::remote(5), late));
  late_attached = true;
  // The late view acknowledges too, so that it never holds the stream.
  late_acker = std::thread([&done, late, output = handle->first] {
    size_t acked = 0;
    while (!done) {
      // Replayed bytes are counted along with live ones, as the view received both.
      size_t n = late->bytes().size();
      if (n > acked) {
        output->acknowledge(SubscriberKey::remote(5), n - acked);
        acked = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  writer.join();
  // The two frames are the replay header and the exit. The exit comes last, so the late view's
  // bytes are complete by then.
  ASSERT_TRUE(late->wait_for([](const RecordingChannel& c) { return c.json_messages().size() == 2; }, 10000));
  done = true;
  acker.join();
  late_acker.join();
  EXPECT_EQ(first->bytes(), all);
  auto frames = late->json_messages();
  ASSERT_EQ(frames[0]["type"], "replay");
  ASSERT_EQ(frames[1]["type"], "exit");
  // The offset is the stream position where the replay begins. From there the late view must match
  // the stream to its end, so a gap or an overlap at the seam between replay and live output would
  // show.
  uint64_t offset = frames[0]["offset"];
  EXPECT_EQ(late->bytes(), all.substr(offset));
}

TEST_F(Terminals, DesktopResize) {
  spawn_cmd();
  auto t = ptys.last();
  ASSERT_TRUE(run("pty_resize", {{"id", 1}, {"cols", 1}, {"rows", 0}}).ok());
  ASSERT_TRUE(run("pty_resize", {{"id", 1}, {"cols", 600}, {"rows", 400}}).ok());
  ASSERT_TRUE(run("pty_resize", {{"id", 1}, {"cols", 500}, {"rows", 300}}).ok());  // same size: nothing
  // Three sizes: the one at spawn, 2x1 from the raised 1x0, and 500x300 from the cut 600x400. The
  // repeated 500x300 adds none.
  auto sizes = t->sizes();
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[1].cols, 2);
  EXPECT_EQ(sizes[1].rows, 1);
  EXPECT_EQ(sizes[2].cols, 500);
  EXPECT_EQ(sizes[2].rows, 300);
  auto views = app->events_named("pty://view");
  ASSERT_EQ(views.size(), 2u);
  // Each real change raises the revision by one, from 1 to 2 to 3, while the lease stays the same.
  EXPECT_EQ(views[1],
            json({{"id", 1}, {"cols", 500}, {"rows", 300}, {"owner", "local"}, {"leaseId", 1}, {"revision", 3}}));
  auto info = run("pty_list", json::object()).value[0];
  EXPECT_EQ(info["cols"], 500);
  EXPECT_EQ(info["view"]["revision"], 3);

  // A resize the PTY refuses must leave the listed size as it was, or the list and the terminal
  // would disagree.
  ptys.fail_resize = "refused";
  EXPECT_EQ(error_of(run("pty_resize", {{"id", 1}, {"cols", 80}, {"rows", 24}})),
            app::tr("native.error.terminalResize"));
  EXPECT_EQ(run("pty_list", json::object()).value[0]["cols"], 500);
  EXPECT_EQ(error_of(run("pty_resize", {{"id", 7}, {"cols", 80}, {"rows", 24}})), app::tr("native.error.sessionEnded"));
}

TEST_F(Terminals, AttachCommandReplays) {
  spawn_cmd();
  ptys.last()->emit("hello");
  auto ch = app->recording_channel(1);
  // Makes sure the output has gone through before the attach, so that it can only reach channel 2
  // as replay.
  ASSERT_TRUE(ch->wait_for([](const std::string& b) { return b == "hello"; }));
  auto a = run("pty_attach", {{"id", 1}, {"onOutput", "__CHANNEL__:2"}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value["id"], 1);
  auto late = app->recording_channel(2);
  // The header says how many bytes the replay has and where they start in the stream; here 5 bytes
  // from the very beginning.
  EXPECT_EQ(late->json_messages().at(0), json({{"length", 5}, {"offset", 0}, {"type", "replay"}}));
  EXPECT_EQ(late->bytes(), "hello");
}

TEST_F(Terminals, StopAllEndsEveryTerminalOnce) {
  for (int i = 0; i < 3; ++i) spawn_cmd();
  auto start = std::chrono::steady_clock::now();
  // The fixture's destructor stops everything again, so a second stop has to do no harm.
  stop_all_terminals(*m);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(m->shutdown_flag->load());
  EXPECT_TRUE(m->list_terminal_infos().empty());
  // With a grace of 100 ms the bound is 800 ms for the three terminals together.
  EXPECT_LT(took, 3 * backend->kill_grace + 500ms);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(ptys.terminal(i)->killed());
}

// The table's access paths: a live id runs the function under the lock and
// hands back its value, a missing id or a table that is gone answers
// "native.error.sessionEnded" without running it.
TEST(TerminalTable, LiveIdsRunTheFunctionOthersEndTheSession) {
  // Empty event sinks and no preferences reader are enough here, because entries are put straight
  // into the table and nothing is spawned.
  auto m = std::make_unique<TerminalManager>("/tmp", app::EventSink{}, app::EventSink{}, PrefsReader{});
  for (uint32_t id : {3u, 7u}) {
    TerminalEntry e;
    e.info.id = id;
    e.info.tag = "t" + std::to_string(id);
    m->insert_terminal(std::move(e));
  }
  EXPECT_EQ(m->terminal_count(), 2u);
  EXPECT_TRUE(m->has_terminal(7));
  EXPECT_FALSE(m->has_terminal(4));

  auto tag = m->with_terminal(7, [](TerminalEntry& e) { return e.info.tag; });
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(*tag, "t7");
  EXPECT_TRUE(m->with_terminal(3, [](TerminalEntry& e) { e.info.tag = "renamed"; }).ok());
  // A function that returns a Result has its error passed on as it is, not wrapped in a second
  // Result. Plain values and void, as above, are turned into one.
  auto refused = m->with_terminal(3, [](TerminalEntry&) -> Result<int> { return text_error("refused"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error()), "refused");

  // One flag serves each of the three calls that must not run their function: the missing id here
  // and the two on the dead table below.
  bool ran = false;
  auto missing = m->with_terminal(4, [&](TerminalEntry&) { ran = true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error()), session_ended());
  EXPECT_FALSE(ran);

  std::vector<std::string> tags;
  m->for_each_terminal([&](TerminalEntry& e) { tags.push_back(e.info.tag); });
  // Visited in order of id. "renamed" shows that the earlier call changed the stored entry and not
  // a copy.
  EXPECT_EQ(tags, (std::vector<std::string>{"renamed", "t7"}));

  auto weak = m->weak_table();
  EXPECT_TRUE(weak.with_terminal(7, [](TerminalEntry&) {}).ok());
  // The weak handle must not keep the table alive, so destroying the manager expires it at once.
  m.reset();
  EXPECT_TRUE(weak.expired());
  // With no id to report on, a table that is gone is signalled by false instead of an error.
  EXPECT_FALSE(weak.for_each_terminal([&](TerminalEntry&) { ran = true; }));
  auto gone = weak.with_terminal(7, [&](TerminalEntry&) { ran = true; });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(error_text(gone.error()), session_ended());
  EXPECT_FALSE(ran);
}

}  // namespace
