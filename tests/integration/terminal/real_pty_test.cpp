// Terminals on real pseudo-terminals with real shells.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_loops.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Real shells run behind a `TerminalManager`, and the tests drive them by command name through a
// dispatcher while a fake app records events and channel output. The usual path is to spawn on a
// numbered channel, wait for text or a JSON frame there, then type, resize, acknowledge or kill,
// and compare the events, saved files and processes that result. Output arrives asynchronously, so
// steps wait for a condition with a time limit. The fixtures differ in what their shell runs: an
// interactive bash, one given script, or a shell started ahead of the first spawn. Each stops its
// terminals in its destructor, which also runs after a failed assertion.
struct RealTerminals : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<TerminalManager> m;
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  // Keeps a pointer to `rt`, so `rt` has to be declared first; it is then also destroyed after the
  // dispatcher.
  app::Dispatcher d{app, states, &rt};

  RealTerminals() {
    // A shell without start-up files, so that its prompt is known.
    m = std::make_shared<TerminalManager>(
        std::filesystem::temp_directory_path(), app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          // `-i` makes bash interactive, so it prints the prompt that the tests wait for before
          // they type.
          return TerminalPrefs{std::string("/bin/bash"), {"--noprofile", "--norc", "-i"}, {}, "", ""};
        });
    states->manage(m);
    register_commands(d);
  }
  ~RealTerminals() override { stop_all_terminals(*m); }

  app::Answer run(const std::string& name, const json& p) { return d.run_now(*app::find_command(name), p); }
  // The channel travels inside the JSON as text, for example `__CHANNEL__:1` for channel 1. A
  // failed spawn is recorded as a test failure and gives 0, and the calling test goes on.
  uint32_t spawn(uint32_t channel) {
    auto a = run("pty_spawn",
                 {{"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:" + std::to_string(channel)}});
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : error_text(a.error));
    return a.ok() ? a.value["id"].get<uint32_t>() : 0;
  }
  // The text goes in as keystrokes, so callers end a line with `\r`, as the Enter key does. A
  // failed assertion here leaves only this helper, not the test that called it.
  void type(uint32_t id, const std::string& text) { ASSERT_TRUE(run("pty_write", {{"id", id}, {"data", text}}).ok()); }
  std::shared_ptr<fakes::RecordingChannel> ch(uint32_t id) { return app->recording_channel(id); }
  static bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
  }
  // Gives the first exit frame recorded so far without waiting, or nothing when there is none.
  std::optional<json> exit_frame_of(uint32_t channel) {
    for (auto& j : ch(channel)->json_messages())
      if (j["type"] == "exit") return j;
    return std::nullopt;
  }
  bool wait_exit_frame(uint32_t channel, int ms = 5000) {
    return ch(channel)->wait_json([](const json& j) { return j.value("type", "") == "exit"; }, ms);
  }
};

TEST_F(RealTerminals, PromptThenExitCodeThenFrame) {
  uint32_t id = spawn(1);
  // The prompt ends in `$ ` for an ordinary user and in `# ` for root, so either is accepted.
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  type(id, "echo last-words; exit 7\r");
  ASSERT_TRUE(wait_exit_frame(1));
  auto ev = app->events_named("pty://exit");
  ASSERT_EQ(ev.size(), 1u);  // emitted before the frame
  EXPECT_EQ(ev[0]["id"], id);
  EXPECT_EQ(ev[0]["code"], 7);
  EXPECT_TRUE(ev[0]["signal"].is_null());
  // `early` is copied from the event, so this checks that frame and event agree without fixing its
  // value. A normal exit has a null signal.
  EXPECT_EQ(*exit_frame_of(1), json({{"code", 7}, {"early", ev[0]["early"]}, {"signal", nullptr}, {"type", "exit"}}));
  // The terminal also echoes the typed line, but there `last-words` is followed by a semicolon.
  // Only the command's own output has it directly before `\r\n`.
  EXPECT_TRUE(contains(ch(1)->bytes(), "last-words\r\n"));
  // The id was valid until the exit; a late write must be answered with the session-ended error,
  // and the list must no longer hold the terminal.
  auto w = run("pty_write", {{"id", id}, {"data", "ls\r"}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(error_text(w.error), app::tr("native.error.sessionEnded"));
  EXPECT_EQ(run("pty_list", json::object()).value.dump(), "[]");
}

// The record of a saved terminal follows the shell's cd at each autosave, and
// the record its end writes keeps the last folder found; a folder that is gone
// leaves the last one readable.
TEST(RealSavedTerminal, RecordFollowsTheShellsFolder) {
  support::TempDir dir{"velmor-cwd"};
  const auto root = std::filesystem::path(dir.path());
  // A space and a non-ASCII letter check that the folder's name survives both the shell and the
  // JSON record unchanged.
  const auto deep = root / "deep dir" / "ünder";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(root / "brief");
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  auto store = std::make_shared<SavedStore>(root / "state");
  auto m = std::make_shared<TerminalManager>(
      root, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
      [] {
        return TerminalPrefs{std::string("/bin/bash"), {"--noprofile", "--norc", "-i"}, {}, "", ""};
      },
      store);
  states->manage(m);
  register_commands(d);
  // Every terminal ends with the test, also one that stops at a failed assertion.
  struct StopAll {
    // A reference is enough because the guard is declared after `m` and so is destroyed before it.
    TerminalManager& m;
    ~StopAll() { stop_all_terminals(m); }
  } stop_all{*m};
  auto run = [&](const std::string& name, const json& p) { return d.run_now(*app::find_command(name), p); };
  auto spawned =
      run("pty_spawn",
          {{"cwd", root.string()}, {"cols", 80}, {"rows", 24}, {"tag", "here"}, {"onOutput", "__CHANNEL__:1"}});
  ASSERT_TRUE(spawned.ok());
  const uint32_t id = spawned.value["id"];
  // Reads the file afresh at each call; its name comes from the tag `here` given at the spawn.
  auto record = [&] { return json::parse(std::ifstream(root / "state" / "here.json")); };
  auto type = [&](const std::string& text) { ASSERT_TRUE(run("pty_write", {{"id", id}, {"data", text}}).ok()); };
  // The test makes the autosave passes itself with this context, so it decides when the record is
  // brought up to date.
  AutosaveContext ctx{m->weak_table(), store, root, m->metrics};
  // No pass has run yet, so the spawn itself must have written the record.
  EXPECT_EQ(record()["cwd"], root.string());

  // From `deep dir/ünder`, `cd ../..` climbs two levels back to the root. The third step removes
  // `brief` while the shell stands in it, so the root stays expected. The fourth leaves by an
  // absolute path, which works from a removed folder.
  struct Step {
    std::string typed;
    std::filesystem::path expect;
  };
  // The last step leaves the shell in a folder that was removed: no shell could
  // start there, and the record keeps the folder before it.
  for (const Step& step :
       {Step{"cd '" + deep.string() + "'\r", deep}, Step{"cd ../..\r", root},
        Step{"cd brief && rmdir ../brief && echo gone\r", root}, Step{"cd '" + deep.string() + "'\r", deep}}) {
    // The third step expects the root, which the record already holds. Without the pause below,
    // the first pass could succeed before the shell had entered the removed folder, and the case
    // would prove nothing.
    type(step.typed);
    // Long enough for the shell to have run the line.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(support::eventually(
        [&] {
          autosave_pass(ctx);
          return record()["cwd"] == step.expect.string();
        },
        5s, 50ms))
        << step.typed << " left " << record()["cwd"];
  }
  type("exit\r");
  // No pass is made after `exit`, so the record is read as the terminal's end left it.
  ASSERT_TRUE(support::eventually([&] { return !m->has_terminal(id); }, 5s, 20ms));
  EXPECT_EQ(record()["cwd"], deep.string()) << "the end's record keeps the shell's last folder";
  EXPECT_TRUE(record()["agent"].is_null());
}

TEST_F(RealTerminals, ResizeIsSeenByTheShell) {
  uint32_t id = spawn(1);
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  ASSERT_TRUE(run("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 30}}).ok());
  // `stty size` prints rows before columns, so 100 columns by 30 rows reads `30 100`; the size at
  // the spawn would read `24 80`.
  type(id, "stty size\r");
  EXPECT_TRUE(ch(1)->wait_for([](const std::string& b) { return contains(b, "30 100\r\n"); }));
}

TEST_F(RealTerminals, KillEndsTheShellAndItsBackgroundChildren) {
  uint32_t id = spawn(1);
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  // An ignored signal stays ignored in child processes, so a hangup alone would not end the
  // `sleep`. The echoed line shows `PID=$!` without digits and cannot match the pattern below.
  type(id, "trap '' HUP; sleep 1000 & echo PID=$!\r");
  std::smatch match;
  std::regex re("PID=(\\d+)");
  ASSERT_TRUE(ch(1)->wait_for([&](const std::string& b) { return std::regex_search(b, re); }));
  // The match keeps iterators into the searched string, so the bytes need a named copy that
  // outlives it.
  std::string bytes = ch(1)->bytes();
  ASSERT_TRUE(std::regex_search(bytes, match, re));
  pid_t child = std::stoi(match[1]);
  // Signal 0 delivers nothing and only tests that the process exists, which shows that the child
  // was running before the kill.
  ASSERT_EQ(::kill(child, 0), 0);
  ASSERT_TRUE(run("pty_kill", {{"id", id}}).ok());
  ASSERT_TRUE(wait_exit_frame(1));
  EXPECT_EQ(app->events_named("pty://exit").at(0)["signal"], "SIGKILL");
  // A process that ended but was not yet reaped still answers signal 0, so state `Z` counts as
  // gone too. The state follows the name in parentheses, as in `4242 (sleep) Z 1`: two characters
  // after the last `)`. Searching from the end copes with a `)` in the name.
  auto gone = [child] {
    if (::kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && all.substr(close + 2, 1) == "Z";
  };
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

TEST_F(RealTerminals, FloodWaitsForASlowViewAndResumesOnAck) {
  uint32_t id = spawn(1);
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  // `yes` prints without end and nothing is acknowledged yet, so only flow control can stop the
  // output.
  type(id, "yes\r");
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return b.size() > kFlowLimit; }));
  // Bytes already under way get time to arrive; after that the count must stand still for another
  // 300 ms.
  std::this_thread::sleep_for(300ms);
  size_t paused = ch(1)->bytes().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ch(1)->bytes().size(), paused);
  // The pause need not fall exactly on the limit: up to 2 * 65536 + 16384 = 147456 bytes may
  // arrive beyond it.
  EXPECT_LE(paused, kFlowLimit + 2 * 65536 + 16384);
  // Acknowledges everything received so far, after which well over one further block of 65536
  // bytes must follow.
  ASSERT_TRUE(run("pty_ack", {{"id", id}, {"bytes", paused}}).ok());
  EXPECT_TRUE(ch(1)->wait_for([&](const std::string& b) { return b.size() > paused + 65536; }));
  ASSERT_TRUE(run("pty_kill", {{"id", id}}).ok());
  EXPECT_TRUE(wait_exit_frame(1));
}

TEST_F(RealTerminals, AttachMidStreamReplaysThenStreams) {
  uint32_t id = spawn(1);
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  std::atomic<uint32_t> current{1};
  std::atomic<bool> done{false};
  // Plays the part of a view that keeps up, so that the output does not stop at the flow limit. It
  // sends only what is new: with 500 and then 800 bytes received, it acknowledges 500 and then
  // 300. Counts are kept per channel because each channel's bytes start from zero.
  std::thread acker([&] {
    std::map<uint32_t, size_t> acked;
    while (!done) {
      uint32_t c = current;
      size_t n = ch(c)->bytes().size();
      if (n > acked[c]) {
        run("pty_ack", {{"id", id}, {"bytes", n - acked[c]}});
        acked[c] = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  type(id, "seq 1 100000; exit\r");
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return contains(b, "\r\n30000\r\n"); }));
  auto a = run("pty_attach", {{"id", id}, {"onOutput", "__CHANNEL__:2"}});
  ASSERT_TRUE(a.ok());
  current = 2;
  // The result is kept and asserted only after the join, because leaving the test with the thread
  // still joinable would terminate the process.
  bool ended = wait_exit_frame(2, 20000);
  done = true;
  acker.join();
  ASSERT_TRUE(ended);
  auto replay = ch(2)->json_messages().at(0);
  ASSERT_EQ(replay["type"], "replay");
  // The position in the terminal's output at which the second channel's bytes begin. The first
  // channel may have received more than that, since a replay repeats earlier output.
  size_t offset = replay["offset"];
  std::string first = ch(1)->bytes();
  ASSERT_GE(first.size(), offset);
  // With an offset of 1000, the first 1000 bytes come from the old channel and the rest from the
  // new one. A gap or a repeat at the seam would break the unbroken run of numbers searched for
  // below.
  std::string whole = first.substr(0, offset) + ch(2)->bytes();
  std::string numbers;
  for (int i = 1; i <= 100000; ++i) numbers += std::to_string(i) + "\r\n";
  EXPECT_TRUE(contains(whole, numbers));
  EXPECT_EQ(exit_frame_of(1), std::nullopt);  // the replaced view heard no more
}

TEST(RealShellProbe, FirstOutputAndMissingShell) {
  // With default preferences the given shell is started as a login shell, hence the `-l` expected
  // below.
  auto r = probe_shell("/bin/sh", "/", TerminalPrefs{});
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r->shell.path, "/bin/sh");
  EXPECT_EQ(r->shell.args, std::vector<std::string>{"-l"});
  EXPECT_FALSE(r->output.empty());
  auto missing = probe_shell("/no/such/shell", "/", TerminalPrefs{});
  ASSERT_FALSE(missing.ok());
  // The system's own message for a missing file must reach the translated error text.
  EXPECT_EQ(error_text(missing.error()), app::tr("native.error.shellStart", {{"error", "No such file or directory"}}));
}

}  // namespace

namespace {

// Terminals whose shell runs one given command line.
struct OneShot {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  std::shared_ptr<TerminalManager> m;

  // The script is captured by value because the manager keeps the callback after this constructor
  // returns. The terminal lasts only as long as the script runs.
  explicit OneShot(std::string script) {
    m = std::make_shared<TerminalManager>(std::filesystem::temp_directory_path(), app::EventSink(app, "pty://exit"),
                                          app::EventSink(app, "pty://view"), [script] {
                                            return TerminalPrefs{std::string("/bin/sh"), {"-c", script}, {}, "", ""};
                                          });
    states->manage(m);
    register_commands(d);
  }
  ~OneShot() { stop_all_terminals(*m); }
  app::Answer spawn(uint32_t channel) {
    return d.run_now(
        *app::find_command("pty_spawn"),
        {{"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Waits up to 10 seconds for `n` exits, then asks for exactly that number, so a terminal
  // reported twice fails as well.
  bool wait_exits(size_t n) {
    app->wait_events("pty://exit", n, 10000);
    return app->events_named("pty://exit").size() == n;
  }
};

// Processes that left the terminal's session (setsid, and a double fork whose
// middle process ended at once) still end with the terminal.
TEST_F(RealTerminals, KillEndsProcessesThatLeftTheSession) {
  uint32_t id = spawn(1);
  ASSERT_TRUE(ch(1)->wait_for([](const std::string& b) { return (contains(b, "$ ") || contains(b, "# ")); }));
  // `exec` keeps the pid, so the number each `sh` prints is that of the `sleep` it becomes. In the
  // second command the enclosing subshell ends at once, which breaks the chain of parents back to
  // the shell.
  type(id, "setsid sh -c 'echo ONE=$$; exec sleep 1000' & (setsid sh -c 'echo TWO=$$; exec sleep 1000' &)\r");
  std::regex one("ONE=(\\d+)"), two("TWO=(\\d+)");
  ASSERT_TRUE(
      ch(1)->wait_for([&](const std::string& b) { return std::regex_search(b, one) && std::regex_search(b, two); }));
  std::string bytes = ch(1)->bytes();
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(bytes, m1, one));
  ASSERT_TRUE(std::regex_search(bytes, m2, two));
  const std::vector<pid_t> escaped = {std::stoi(m1[1]), std::stoi(m2[1])};
  for (pid_t pid : escaped) ASSERT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(run("pty_kill", {{"id", id}}).ok());
  ASSERT_TRUE(wait_exit_frame(1));
  auto gone = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && all.substr(close + 2, 1) == "Z";
  };
  for (pid_t pid : escaped) {
    EXPECT_TRUE(velmor::support::eventually([&] { return gone(pid); })) << pid;
    // A process that survived the kill is ended here, so a failed test leaves no `sleep` behind.
    if (!gone(pid)) ::kill(pid, SIGKILL);
  }
}

// The shell started with the program: the first plain spawn takes it (with
// what it printed before any view asked, at the view's size, listed and saved
// like any other); a spawn it does not fit, and the exit, end it.
struct WarmShells : ::testing::Test {
  // Declared first so that the folder is removed last, after the manager that writes into it is
  // gone.
  support::TempDir dir{"velmor-warm"};
  std::filesystem::path root = dir.path();
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  std::shared_ptr<TerminalManager> m;

  WarmShells() {
    std::filesystem::create_directories(root / "elsewhere");
    // Each shell notes its pid in `starts`, then is a plain bash.
    const std::string starts = (root / "starts").string();
    m = std::make_shared<TerminalManager>(
        root, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [starts] {
          // `$$` stays the same across `exec`, so the pid in the file, the one in `started-` and
          // the one the terminal reports are equal. Appending makes line n of the file the nth
          // shell started.
          return TerminalPrefs{
              std::string("/bin/sh"),
              {"-c", "echo $$ >> '" + starts + "'; echo started-$$; exec /bin/bash --noprofile --norc -i"},
              {},
              "",
              ""};
        },
        std::make_shared<SavedStore>(root / "state"));
    states->manage(m);
    register_commands(d);
  }
  // Unlike the other fixtures, this one calls `exit_terminals`, which also ends a prestarted shell
  // that no spawn took.
  ~WarmShells() override { exit_terminals(*m); }

  app::Answer spawn(const std::string& cwd, const std::string& tag, uint32_t channel) {
    return d.run_now(*app::find_command("pty_spawn"), {{"cwd", cwd},
                                                       {"cols", 100},
                                                       {"rows", 30},
                                                       {"tag", tag},
                                                       {"onOutput", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Gives an empty list while no shell has created the file yet.
  std::vector<pid_t> starts() const {
    std::vector<pid_t> out;
    std::ifstream in(root / "starts");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Up, and its shell has printed (its output waits for a view).
  void wait_warm() {
    ASSERT_TRUE(support::eventually([&] { return starts().size() == 1; }, 5s, 10ms));
    // The pid in the file shows that the shell runs, not that the slot can be taken; its state is
    // read under its mutex. The lock is released before the pause so that the slot is not blocked
    // while output collects.
    std::unique_lock lk(m->warm->mu);
    ASSERT_TRUE(m->warm->cv.wait_for(lk, 5s, [&] { return m->warm->state == WarmShellSlot::State::Ready; }));
    lk.unlock();
    std::this_thread::sleep_for(300ms);
  }
  // Stricter than a failed signal alone: only a process that no longer exists counts, not one that
  // may not be signalled. One still waiting to be reaped does not count either.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
};

TEST_F(WarmShells, TheFirstPlainSpawnTakesItWithWhatItPrinted) {
  start_warm_shell(*m);
  wait_warm();
  // An empty folder stands for the manager's root, which the answer must name in full.
  auto a = spawn("", "first", 1);
  ASSERT_TRUE(a.ok()) << error_text(a.error);
  const auto pids = starts();
  ASSERT_EQ(pids.size(), 1u) << "no second shell";
  EXPECT_EQ(a.value["pid"], pids[0]);
  EXPECT_EQ(a.value["cwd"], root.string());
  EXPECT_EQ(a.value["cols"], 100);
  const uint32_t id = a.value["id"];
  auto channel = app->recording_channel(1);
  const std::string started = "started-" + std::to_string(pids[0]);
  // This was printed before channel 1 existed, so it arrives only if the early output was kept for
  // the view.
  ASSERT_TRUE(channel->wait_for([&](const std::string& b) { return b.find(started) != std::string::npos; }));
  ASSERT_TRUE(d.run_now(*app::find_command("pty_write"), {{"id", id}, {"data", "stty size\r"}}).ok());
  EXPECT_TRUE(channel->wait_for([](const std::string& b) { return b.find("30 100\r\n") != std::string::npos; }));
  // Listed, saved and journaled like a terminal spawned afresh.
  EXPECT_EQ(d.run_now(*app::find_command("pty_list"), json::object()).value.size(), 1u);
  EXPECT_EQ(json::parse(std::ifstream(root / "state" / "first.json"))["cwd"], root.string());
  EXPECT_TRUE(support::eventually(
      [&] {
        std::ifstream h(root / "state" / "first.log");
        std::string all((std::istreambuf_iterator<char>(h)), {});
        return all.find(started) != std::string::npos;
      },
      5s, 50ms));
  // Only the first: the next spawn starts its own shell.
  ASSERT_TRUE(spawn("", "second", 2).ok());
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(WarmShells, ASpawnItDoesNotFitOrTheExitEndsIt) {
  start_warm_shell(*m);
  wait_warm();
  // The other folder is what makes the waiting shell unfit: a second one must start there, and the
  // first must end.
  auto a = spawn((root / "elsewhere").string(), "other", 1);
  ASSERT_TRUE(a.ok()) << error_text(a.error);
  auto pids = starts();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(a.value["pid"], pids[1]);
  EXPECT_TRUE(support::eventually([&] { return gone(pids[0]); }, 5s, 20ms));
  // A record is named after its tag, so a shell that no spawn ever tagged would have left a file
  // named just `.json`.
  EXPECT_FALSE(std::filesystem::exists(root / "state" / ".json"));

  // A manager whose program exits before any spawn.
  auto other = std::make_shared<TerminalManager>(root, app::EventSink(app, "pty://exit"),
                                                 app::EventSink(app, "pty://view"), m->prefs);
  // This manager shares the preferences and so appends to the same `starts` file, where its shell
  // is the third entry, index 2.
  start_warm_shell(*other);
  ASSERT_TRUE(support::eventually([&] { return starts().size() == 3; }, 5s, 10ms));
  const pid_t warm = starts()[2];
  exit_terminals(*other);
  EXPECT_TRUE(support::eventually([&] { return gone(warm); }, 5s, 20ms));
  EXPECT_EQ(other->terminal_count(), 0u);
}

TEST(RealTerminalEnds, AShellThatEndsAtOnceIsStillStartedAndReported) {
  OneShot t("exit 5");
  for (uint32_t i = 1; i <= 20; ++i) {
    // The shell may be gone before the spawn is answered, and the answer must still be a success.
    // Twenty rounds give that race several chances to show.
    auto a = t.spawn(i);
    ASSERT_TRUE(a.ok()) << error_text(a.error);
  }
  ASSERT_TRUE(t.wait_exits(20));
  for (auto& e : t.app->events_named("pty://exit")) {
    EXPECT_EQ(e["code"], 5);
    EXPECT_EQ(e["early"], true);
  }
}

TEST(RealTerminalEnds, ThreadsEndAlthoughAnEscapedProcessKeepsTheTerminalOpen) {
  // The background process leaves the terminal's session, so the terminal's
  // job cannot end it, and it keeps the terminal open.
  OneShot t("setsid sleep 30 & echo PID=$!; sleep 0.3");
  auto a = t.spawn(1);
  ASSERT_TRUE(a.ok()) << error_text(a.error);
  std::regex re("PID=(\\d+)");
  std::smatch match;
  ASSERT_TRUE(t.app->recording_channel(1)->wait_for([&](const std::string& b) { return std::regex_search(b, re); }));
  std::string bytes = t.app->recording_channel(1)->bytes();
  ASSERT_TRUE(std::regex_search(bytes, match, re));
  // `sh -c` runs without job control, so `setsid` need not fork and `$!` is the pid of the `sleep`
  // itself.
  pid_t escaped = std::stoi(match[1]);
  ASSERT_TRUE(t.wait_exits(1));
  // The `sleep` lasts 30 seconds and the wait at most 3, so the threads cannot have ended merely
  // because the terminal was closed by its exit.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (t.m->threads->running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.m->threads->running(), 0u);
  ::kill(escaped, SIGKILL);
}

}  // namespace
