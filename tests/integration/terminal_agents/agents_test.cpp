// Terminals on real shells running the fake claude and codex programs: saved
// sessions that survive a restart, the agent launch, and the metrics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "common/atomic_file.h"
#include "fakes/fake_app.h"
#include "fakes/scoped_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/terminal/history_journal.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/terminal_commands.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_loops.h"
#include "workspace/terminal/terminal_manager.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One program run: a manager over the state folder, its commands, its page.
struct ProgramRun {
  // These members are built in order: d is handed app, states and the address of rt, so all three
  // must stay above it. The same order makes d go away before them.
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{2, 2};
  app::Dispatcher d{app, states, &rt};
  std::shared_ptr<TerminalManager> m;

  ProgramRun(const fs::path& home, const fs::path& state) {
    // The manager is given a callback for its preferences, not a fixed value. Bash starts without
    // profile or rc files, so the test machine's own shell setup cannot change the prompt that
    // spawn waits for, and the fakes folder is where the claude and codex programs typed by the
    // tests come from.
    m = std::make_shared<TerminalManager>(
        home, app::EventSink(app, "pty://exit"), app::EventSink(app, "pty://view"),
        [] {
          return TerminalPrefs{std::string("/bin/bash"),
                               {"--noprofile", "--norc", "-i"},
                               {std::string(VELMOR_SOURCE_DIR) + "/tests/fakes"},
                               "",
                               ""};
        },
        std::make_shared<SavedStore>(state));
    states->manage(m);
    register_commands(d);
  }
  // Ending a ProgramRun stops its terminals, so closing a scope around one plays the part of
  // quitting the program.
  ~ProgramRun() { stop_all_terminals(*m); }

  app::Answer run(const std::string& name, const json& p) { return d.run_now(*app::find_command(name), p); }
  // Starts a terminal through the pty_spawn command and returns its id, or 0 after a recorded
  // failure. An empty tag is left out of the request altogether instead of being sent as an empty
  // string.
  uint32_t spawn(const fs::path& cwd, const std::string& tag, uint32_t channel) {
    json p = {
        {"cwd", cwd.string()}, {"cols", 120}, {"rows", 30}, {"onOutput", "__CHANNEL__:" + std::to_string(channel)}};
    if (!tag.empty()) p["tag"] = tag;
    auto a = run("pty_spawn", p);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : error_text(a.error));
    // A default bash prompt ends in "# " for root and in "$ " for other users. Waiting for it
    // means the shell is reading input before a test types anything.
    EXPECT_TRUE(out(channel)->wait_for(
        [](const std::string& b) { return b.find("# ") != std::string::npos || b.find("$ ") != std::string::npos; }));
    return a.ok() ? a.value["id"].get<uint32_t>() : 0;
  }
  std::shared_ptr<fakes::RecordingChannel> out(uint32_t channel) { return app->recording_channel(channel); }
  // The ASSERT leaves only this helper when the write fails; the calling test goes on. A line
  // needs its own "\r" at the end to be run.
  void type(uint32_t id, const std::string& text) { ASSERT_TRUE(run("pty_write", {{"id", id}, {"data", text}}).ok()); }
  // Waits for "fake <agent> session <uuid>" on the channel.
  std::string session_of(uint32_t channel, const std::string& agent) {
    // The match holds iterators into the text it searched, so the uuid is copied to found while
    // that text is still at hand. If the wait ends without a match, found stays empty, and callers
    // treat that as failure.
    std::smatch match;
    std::regex re("fake " + agent + " session ([0-9a-f-]{36})");
    std::string found;
    out(channel)->wait_for([&](const std::string& b) {
      if (std::regex_search(b, match, re)) found = match[1];
      return !found.empty();
    });
    return found;
  }
};

// The predicate is called again and again, every 50 ms for up to 8 s by default, so it may do work
// itself, as the autosave pass in the restart test does.
bool eventually(const std::function<bool()>& pred, int ms = 8000) {
  return support::eventually(pred, std::chrono::milliseconds(ms), 50ms);
}

// The members build on each other in order: dir comes first because the paths derive from it, and
// env needs home. In reverse, HOME is put back before the temporary folder is removed.
struct RealAgents : ::testing::Test {
  support::TempDir dir{"velmor-agents"};
  fs::path root = dir.path();
  fs::path home = root / "home";
  fs::path state = root / "state" / "terminals";
  fs::path work = root / "work";
  // The shells (and the agents they start) take HOME from this process: the
  // default profiles' folders are then the test's, never the user's.
  fakes::ScopedEnv env{"HOME", home.string()};
  // Settings are written for Claude alone. That gives the "claude" profile something to be found
  // by, while "codex" stays unknown, which the launch test relies on.
  RealAgents() {
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / "settings.json") << "{}";
    fs::create_directories(work);
  }
};

TEST_F(RealAgents, RestartOffersTheResumeOfTheClaudeSessionThatRan) {
  // The space in the folder name is deliberate: the path needs quotes both in the typed line and
  // in the resume command built from the record.
  const fs::path cfg = root / "claude config";
  std::string session;
  {
    ProgramRun first(home, state);
    uint32_t id = first.spawn(work, "agent", 1);
    first.type(id, "CLAUDE_CONFIG_DIR='" + cfg.string() + "' claude --model opus --verbose --bogus\r");
    session = first.session_of(1, "claude");
    ASSERT_FALSE(session.empty());
    // The test builds the autosave context and runs the passes itself, so it does not depend on
    // the timing of a background loop.
    AutosaveContext ctx{first.m->weak_table(), first.m->saved, home, first.m->metrics};
    ASSERT_TRUE(eventually([&] {
      autosave_pass(ctx);
      std::string text;
      // The file can exist before an agent has been noticed, so the wait goes on until the agent
      // entry is no longer null.
      return read_file(state / "agent.json", text) && !json::parse(text)["agent"].is_null();
    }));
    std::string text;
    read_file(state / "agent.json", text);
    auto agent = json::parse(text)["agent"];
    // The typed --bogus is missing from the expected arguments, while --model with its value and
    // --verbose are kept. The session id must be the one the fake printed.
    EXPECT_EQ(agent, json({{"agent", "Claude Code"},
                           {"sessionId", session},
                           {"cwd", work.string()},
                           {"configDir", cfg.string()},
                           {"profileName", nullptr},
                           {"args", {"--model", "opus", "--verbose"}}}));
    // Quitting the program keeps the agent in the record.
  }

  // The first run has ended with its block, so whatever this new manager knows about the terminal
  // comes from the state folder.
  ProgramRun second(home, state);
  auto saved = second.run("pty_saved", {{"tag", "agent"}}).value;
  ASSERT_FALSE(saved["resume"].is_null()) << saved.dump();
  EXPECT_EQ(saved["cwd"], work.string());
  // The saved configDir returns as a quoted variable in front of the command, and the kept
  // arguments follow the session id.
  EXPECT_EQ(saved["resume"]["command"],
            "CLAUDE_CONFIG_DIR='" + cfg.string() + "' claude --resume " + session + " --model opus --verbose");
  auto history = second.run("pty_saved_history", {{"tag", "agent"}}).bytes;
  EXPECT_NE(history.find("fake claude session " + session), std::string::npos);

  // The page types the offered line into a restored terminal: the same session runs again.
  uint32_t id = second.spawn(work, "agent", 2);
  second.type(id, saved["resume"]["command"].get<std::string>() + "\r");
  EXPECT_EQ(second.session_of(2, "claude"), session);
  std::string log;
  read_file(state / "agent.log", log);
  // One restart must leave exactly one reset sequence in the log, so both a missing and a repeated
  // one fail. Searching on from p + 1 finds every occurrence.
  size_t banners = 0;
  for (size_t p = log.find(terminal_reset_sequence()); p != std::string::npos;
       p = log.find(terminal_reset_sequence(), p + 1))
    ++banners;
  EXPECT_EQ(banners, 1u);
}

TEST_F(RealAgents, LaunchTypesIntoAnIdleShellAndRefusesABusyOne) {
  ProgramRun r(home, state);
  uint32_t id = r.spawn(work, "", 1);
  struct Case {
    std::string agent, profile;
    uint32_t id;
    std::string error;
  };
  // Each row spoils one thing and keeps the rest usable, so the error points at that thing. Agent
  // names must match exactly, including case and spaces, and a profile must belong to the agent
  // asked for. In the last row only the terminal id is wrong.
  const std::vector<Case> refused = {
      {"Claude", "claude", id, "native.error.agentUnknown"},
      {" claude", "claude", id, "native.error.agentUnknown"},
      {"claude", "codex", id, "native.error.profileUnknown"},
      {"codex", "codex", id, "native.error.profileUnknown"},  // ~/.codex holds nothing of Codex
      {"claude", "claude-nope", id, "native.error.profileUnknown"},
      {"claude", "claude", 99, "native.error.sessionEnded"},
  };
  // The refusals run while the shell is still idle, so a busy shell cannot be the reason for any
  // of them.
  for (const auto& c : refused) {
    auto a = r.run("pty_launch_agent", {{"id", c.id}, {"agent", c.agent}, {"profile", c.profile}});
    ASSERT_FALSE(a.ok()) << c.agent << "/" << c.profile;
    EXPECT_EQ(error_text(a.error), app::tr(c.error)) << c.agent << "/" << c.profile;
  }

  auto a = r.run("pty_launch_agent", {{"id", id}, {"agent", "claude"}, {"profile", "claude"}});
  ASSERT_TRUE(a.ok()) << error_text(a.error);
  EXPECT_FALSE(r.session_of(1, "claude").empty()) << "the line was typed and ran";
  // The same request that has just worked is now refused, because the fake claude still runs in
  // the foreground of that shell.
  a = r.run("pty_launch_agent", {{"id", id}, {"agent", "claude"}, {"profile", "claude"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(error_text(a.error), app::tr("native.error.shellBusy"));
}

TEST_F(RealAgents, MetricsShowTheForegroundProcessesMemoryAndTheAgent) {
  ProgramRun r(home, state);
  uint32_t id = r.spawn(work, "m", 1);
  r.type(id, "sleep 100\r");
  json rec;
  // The shell needs a moment to start sleep, so the metrics are polled. rec keeps the last answer,
  // and the checks below all read that one sample.
  ASSERT_TRUE(eventually([&] {
    auto list = r.run("pty_metrics", json::object()).value;
    rec = list.at(0);
    return rec["foreground"].is_object() && rec["foreground"]["name"] == "sleep";
  }));
  EXPECT_EQ(rec["id"], id);
  EXPECT_EQ(rec["tag"], "m");
  // The two processes are the shell and sleep.
  EXPECT_EQ(rec["processes"], 2);
  EXPECT_EQ(rec["available"], true);
  EXPECT_GT(rec["memoryBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(rec["foreground"]["command"], "sleep");
  EXPECT_EQ(rec["foreground"]["stopped"], false);
  EXPECT_EQ(rec["shellCwd"], work.string());
  EXPECT_TRUE(rec["agent"].is_null());
  EXPECT_TRUE(rec.contains("outputAgeMs"));
  // A CPU share needs two samples to compare. The polling above took at least one and this call
  // takes another.
  EXPECT_TRUE(r.run("pty_metrics", json::object()).value[0]["cpuPercent"].is_number()) << "a share once sampled twice";

  // Ctrl-C ends sleep; a Codex agent then runs with its own folder.
  r.type(id, "\x03");
  // The folder is named only in the typed command's environment. The profile name expected below,
  // "codex-home", is the last part of this path.
  const fs::path codex_home = root / "codex-home";
  r.type(id, "CODEX_HOME=" + codex_home.string() + " codex --yolo\r");
  ASSERT_FALSE(r.session_of(1, "codex").empty());
  // The agent's name and its turn need not show up in the same sample, so the wait asks for both.
  ASSERT_TRUE(eventually([&] {
    rec = r.run("pty_metrics", json::object()).value.at(0);
    return rec["agent"] == "Codex" && rec.contains("agentTurn");
  })) << rec.dump();
  EXPECT_EQ(rec["agentConfigDir"], codex_home.string());
  EXPECT_EQ(rec["agentProfile"], "codex-home");
  EXPECT_EQ(rec["agentTurn"]["state"], "busy");
  EXPECT_EQ(rec["foreground"]["agent"], "Codex");
  // The list of Codex folders holds this one while the agent runs. After /exit it must be empty as
  // soon as the metrics report no agent, since the last check does not wait again.
  EXPECT_EQ(r.m->codex_folders_snapshot(), std::vector<fs::path>{codex_home});

  r.type(id, "/exit\r");
  ASSERT_TRUE(eventually([&] { return r.run("pty_metrics", json::object()).value.at(0)["agent"].is_null(); }));
  EXPECT_TRUE(r.m->codex_folders_snapshot().empty());
}

}  // namespace
