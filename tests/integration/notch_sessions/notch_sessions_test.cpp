// The notch session loop on its own thread, against real terminals running the
// fake claude program: what the page receives, and when.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "common/atomic_file.h"
#include "fakes/fake_app.h"
#include "notch/sessions/session_loop.h"
#include "support/eventually.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"

using namespace velmor;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool eventually(const std::function<bool()>& pred, int ms = 10000) {
  return support::eventually(pred, std::chrono::milliseconds(ms), 50ms);
}

// Members are built in the order they are declared, so app, states and rt exist before the
// dispatcher that takes them, and rt outlives d, which holds its address. threads stays null until
// a test starts the loop, and the destructor checks for that.
struct RealNotch : ::testing::Test {
  fs::path root;
  fs::path home, work;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  std::shared_ptr<terminal::TerminalManager> m;
  std::shared_ptr<notch::NotchState> notch;
  std::shared_ptr<notch::NotchThreads> threads;

  RealNotch() {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a string of our
    // own that it may change.
    std::string tmpl = (fs::temp_directory_path() / "velmor-notch-real-XXXXXX").string();
    // Symlinks in the temporary path are resolved here, because the test compares cwd as exact
    // text and a process may report its folder in resolved form.
    root = fs::canonical(::mkdtemp(tmpl.data()));
    home = root / "home";
    work = root / "work";
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / "settings.json") << "{}";
    fs::create_directories(work);
    m = std::make_shared<terminal::TerminalManager>(
        home, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          // bash skips the profile and rc files, so a user's own startup files cannot change the
          // prompt that spawn() waits for.
          return terminal::TerminalPrefs{std::string("/bin/bash"),
                                         {"--noprofile", "--norc", "-i"},
                                         {std::string(VELMOR_SOURCE_DIR) + "/tests/fakes"},
                                         "",
                                         ""};
        },
        nullptr);
    states->manage(m);
    terminal::register_commands(d);
    notch = std::make_shared<notch::NotchState>(app, states, home, root / "data", usage::UsageState{});
    states->manage(notch);
  }
  // The session loop is stopped first, then the terminals it looks at, and the folder goes last
  // because both work inside it.
  ~RealNotch() override {
    if (threads) {
      // The flag is cleared before stop(), since clearing it is what lets the thread come to its
      // end.
      notch->running->exchange(false);
      threads->stop();
    }
    terminal::stop_all_terminals(*m);
    // With an error code, a file system failure does not throw out of the destructor, which would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The name must be one that find_command knows, because its result is dereferenced directly.
  app::Answer run(const std::string& name, const json& p) { return d.run_now(*app::find_command(name), p); }
  // The exact text of every "notch://sessions" payload the page got.
  std::vector<std::string> session_texts() const { return app->event_texts(notch::kSessionsEvent); }
  // Opens a terminal in work whose output goes to the given recording channel, and returns its id,
  // or 0 when pty_spawn failed. It waits for the prompt, so what a test types next meets a shell
  // that is ready to read it.
  uint32_t spawn(const std::string& tag, uint32_t channel) {
    json p = {{"cwd", work.string()},
              {"cols", 120},
              {"rows", 30},
              {"tag", tag},
              {"onOutput", "__CHANNEL__:" + std::to_string(channel)}};
    auto a = run("pty_spawn", p);
    EXPECT_TRUE(a.ok());
    // Root's prompt ends in "# " and another user's in "$ ", so either one counts.
    EXPECT_TRUE(app->recording_channel(channel)->wait_for(
        [](const std::string& b) { return b.find("# ") != std::string::npos || b.find("$ ") != std::string::npos; }));
    return a.ok() ? a.value["id"].get<uint32_t>() : 0;
  }
  // A failed ASSERT leaves only this method; the test that called it goes on.
  void type(uint32_t id, const std::string& text) { ASSERT_TRUE(run("pty_write", {{"id", id}, {"data", text}}).ok()); }
  // The index is read under the store's mutex, because the session loop works on its own thread
  // while the test polls.
  bool indexed(const std::string& tag) {
    std::lock_guard lk(notch->sessionStore->mu);
    for (const auto& [t, pid] : notch->sessionStore->data.terminalIndex)
      if (t == tag) return true;
    return false;
  }
  // The pid of the fake claude whose registry file reports this status.
  std::optional<uint32_t> claude_pid(const std::string& status) {
    std::error_code ec;
    // Before the first claude registers there may be no sessions folder. With ec that gives an
    // empty loop and no pid, not an exception.
    for (const auto& e : fs::directory_iterator(home / ".claude" / "sessions", ec)) {
      std::string text;
      if (e.path().extension() != ".json" || !read_file(e.path(), text)) continue;
      // A file caught half written parses to a discarded value and is passed over.
      auto v = json::parse(text, nullptr, false);
      if (!v.is_discarded() && v.value("status", "") == status) return v["pid"].get<uint32_t>();
    }
    return std::nullopt;
  }
};

TEST_F(RealNotch, SessionsOfRealTerminalsReachThePageOnlyWhenTheyChange) {
  uint32_t a = spawn("a", 1), b = spawn("b", 2), c = spawn("c", 3);
  threads = notch::start_notch_threads(notch);
  // Seeing all three shells indexed proves that the loop has done its work on them. Without this
  // wait the check for no event would pass before the loop had looked at anything.
  ASSERT_TRUE(eventually([&] { return indexed("a") && indexed("b") && indexed("c"); }));
  EXPECT_TRUE(session_texts().empty()) << "no session anywhere: no event";

  const std::string cfg = (home / ".claude").string();
  type(a, "CLAUDE_CONFIG_DIR='" + cfg + "' FAKE_CLAUDE_STATUS=busy claude\r");
  type(b, "CLAUDE_CONFIG_DIR='" + cfg + "' FAKE_CLAUDE_STATUS=waiting claude --model opus\r");
  type(c, "CLAUDE_CONFIG_DIR='" + cfg + "' FAKE_CLAUDE_STATUS=idle claude\r");
  ASSERT_TRUE(eventually([&] {
    auto texts = session_texts();
    // Sessions may turn up over several rounds, so payloads with one or two of them can come
    // first; the wait is for the last one to hold three.
    return !texts.empty() && json::parse(texts.back())["byProfile"]["claude"].size() == 3;
  }));
  auto busy = claude_pid("busy"), waiting = claude_pid("waiting"), idle = claude_pid("idle");
  ASSERT_TRUE(busy && waiting && idle);
  auto started = [&](uint32_t pid) {
    std::string text;
    read_file(home / ".claude" / "sessions" / (std::to_string(pid) + ".json"), text);
    return std::to_string(json::parse(text)["startedAt"].get<uint64_t>());
  };
  // The keys stand in alphabetical order, the order in which nlohmann's json writes an object,
  // because the payload is compared as text.
  auto session = [&](uint32_t pid, const std::string& tag, const std::string& state) {
    return R"({"cwd":")" + work.string() + R"(","detail":"terminal","id":"claude.)" + std::to_string(pid) +
           R"(","name":"work","pid":)" + std::to_string(pid) + R"(,"profileId":"claude","ptyTag":")" + tag +
           R"(","sinceMs":)" + started(pid) + R"(,"state":")" + state + "\"}";
  };
  // One waiting session is enough to make the whole profile "waiting", even with a busy one beside
  // it. The list runs waiting, busy, idle, although the terminals were opened as busy, waiting,
  // idle.
  const std::string expected = R"({"activity":{"claude":{"busy":1,"count":3,"state":"waiting","waiting":1}},)"
                               R"("byProfile":{"claude":[)" +
                               session(*waiting, "b", "waiting") + "," + session(*busy, "a", "busy") + "," +
                               session(*idle, "c", "idle") + "]}}";
  EXPECT_EQ(session_texts().back(), expected);
  EXPECT_TRUE(notch->sessionStore->data.anyBusy);

  // Later rounds with nothing changed send nothing.
  const size_t sent = session_texts().size();
  // ("e" indexed means the round that first indexed "d" ran to its end.)
  spawn("d", 4);
  ASSERT_TRUE(eventually([&] { return indexed("d"); }));
  spawn("e", 5);
  ASSERT_TRUE(eventually([&] { return indexed("e"); }));
  EXPECT_EQ(session_texts().size(), sent);

  // The last session ending gives the empty payload.
  type(a, "/exit\r");
  type(b, "/exit\r");
  type(c, "/exit\r");
  // Terminals d and e are still open here, so the empty payload comes from the sessions ending and
  // not from the terminals closing.
  ASSERT_TRUE(eventually([&] { return session_texts().back() == R"({"activity":{},"byProfile":{}})"; }));

  // Clearing the flag ends the thread within a second.
  notch->running->exchange(false);
  // join() has no time limit, so it runs on another thread while the test waits 1.5 s for it, half
  // a second more than the loop is allowed.
  auto joined = std::async(std::launch::async, [&] { threads->sessions.join(); });
  EXPECT_EQ(joined.wait_for(1500ms), std::future_status::ready);
  joined.wait();
}

}  // namespace
