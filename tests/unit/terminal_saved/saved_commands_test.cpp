/*
 * Exercises what a tagged terminal leaves on disk, a JSON record and a log of its output, and the
 * commands that read, forget and prune them. Spawning writes the record at once, a resize gets
 * into it at an autosave pass or when the terminal exits, and output reaches the log some time
 * after it is emitted. Tests therefore wait for the log's contents before they go on. Those that
 * need particular files plant them directly in the folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "saved_fixture.h"
#include "workspace/terminal/history_journal.h"
#include "workspace/terminal/terminal_loops.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;

namespace {

struct Saved : velmor::testing::SavedTerminals {
  size_t banners(const std::string& text) {
    size_t n = 0;
    const auto& reset = terminal_reset_sequence();
    for (size_t p = text.find(reset); p != std::string::npos; p = text.find(reset, p + 1)) ++n;
    return n;
  }
  // Writes past the store, so a test can plant oversized, malformed or unrelated files. The folder
  // is ensured first because no terminal may have been saved yet.
  void write(const std::string& name, const std::string& body) {
    ASSERT_EQ(store->ensure_folder(), "");
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << body;
  }
  json saved(const std::string& tag) { return run("pty_saved", {{"tag", tag}}).value; }
  std::string history(const std::string& tag) {
    auto a = run("pty_saved_history", {{"tag", tag}});
    EXPECT_EQ(a.kind, app::Answer::Kind::Bytes);
    return a.bytes;
  }
};

TEST_F(Saved, TaggedTerminalLeavesRecordAndHistoryAndReopensWithOneBanner) {
  auto info = spawn("work");
  ASSERT_TRUE(exists("work.json"));
  auto record = json::parse(file("work.json"));
  EXPECT_EQ(record["cwd"], root.string());
  EXPECT_EQ(record["cols"], 80);
  EXPECT_TRUE(record["agent"].is_null());
  ptys.last()->emit("first life\r\n");
  // Equality shows that a first run writes no banner; the one counted further down comes from the
  // reopening.
  ASSERT_TRUE(wait_until([&] { return file("work.log") == "first life\r\n"; }));
  ASSERT_TRUE(run("pty_resize", {{"id", info["id"]}, {"cols", 100}, {"rows", 30}}).ok());
  ptys.last()->exit(0);
  ASSERT_TRUE(wait_until([&] { return json::parse(file("work.json"))["cols"] == 100; })) << "the exit writes the size";

  spawn("work");
  ptys.last()->emit("second life\r\n");
  ASSERT_TRUE(wait_until([&] { return file("work.log").find("second life") != std::string::npos; }));
  const std::string text = file("work.log");
  EXPECT_EQ(banners(text), 1u);
  EXPECT_LT(text.find(terminal_reset_sequence()), text.find("second life"));

  // Neither an untagged terminal nor one with a malformed tag gets files.
  spawn();
  spawn("not.ok");
  EXPECT_FALSE(exists("not.ok.json"));
  EXPECT_FALSE(exists(".json"));
}

TEST_F(Saved, AutosaveWritesOnlyChangesAndNeverAfterTheEnd) {
  auto info = spawn("t");
  AutosaveContext ctx{m->weak_table(), store, root, m->metrics};
  // The pass counts the terminals it looked at, not the files it wrote, so an unchanged one still
  // gives 1; the equal fingerprint shows that nothing new was saved.
  auto first = store->written_fingerprint("t");
  EXPECT_EQ(autosave_pass(ctx).terminals, 1u);
  EXPECT_EQ(store->written_fingerprint("t"), first);
  ASSERT_TRUE(run("pty_resize", {{"id", info["id"]}, {"cols", 90}, {"rows", 20}}).ok());
  autosave_pass(ctx);
  EXPECT_EQ(json::parse(file("t.json"))["cols"], 90);
  spawn("bad tag");
  EXPECT_EQ(autosave_pass(ctx).terminals, 1u) << "malformed tags are not autosaved";
}

// Once the exit has begun killing terminals, an autosave pass would find no agent
// in them and write records without the resume command: it writes nothing.
TEST_F(Saved, AutosaveWritesNothingOnceTheExitBegan) {
  auto info = spawn("t");
  AutosaveContext ctx{m->weak_table(), store, root, m->metrics, m->shutdown_flag};
  // The resize leaves a change waiting that a pass would otherwise write, so an unchanged file
  // shows that the flag stopped it.
  ASSERT_TRUE(run("pty_resize", {{"id", info["id"]}, {"cols", 90}, {"rows", 20}}).ok());
  const std::string before = file("t.json");
  m->shutdown_flag->store(true);
  EXPECT_EQ(autosave_pass(ctx).terminals, 0u);
  EXPECT_EQ(file("t.json"), before);
}

// The exit stops the loops before it kills anything.
TEST_F(Saved, ExitStopsTheAutosaveBeforeTheTerminals) {
  spawn("t");
  // With a period of one millisecond a pass is due nearly all the time, including while
  // exit_terminals runs.
  m->loops =
      std::make_shared<TerminalLoops>(*m, LoopPeriods{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  ASSERT_TRUE(m->loops->autosave_running());
  exit_terminals(*m);
  EXPECT_FALSE(m->loops->autosave_running());
  EXPECT_TRUE(m->shutdown_flag->load());
  EXPECT_EQ(m->terminal_count(), 0u);
}

TEST_F(Saved, SavedTerminalFromRecordOrHistory) {
  EXPECT_TRUE(saved("none").is_null());
  write("h.log", "hello");
  // With a log but no record the command still answers: cwd is empty, the numbers from the record
  // are zero, and historyBytes is 5 for hello.
  EXPECT_EQ(run("pty_saved", {{"tag", "h"}}).text,
            R"({"tag":"h","cwd":"","cols":0,"rows":0,"updatedAtMs":0,"historyBytes":5,"resume":null})");

  // The case of the letters matters: sessionId returns them as saved, while the resume command
  // carries them in lower case.
  const std::string id = "5B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
  auto record = [&](const std::string& session) {
    return R"({"version":1,"tag":"a","cwd":"/somewhere","cols":120,"rows":40,"updatedAtMs":7,"agent":{"agent":"Claude Code","sessionId":")" +
           session + R"(","cwd":null,"configDir":"/cfg/claude work","profileName":"work","args":["--model","opus"]}})";
  };
  write("a.json", record(id));
  auto s = saved("a");
  EXPECT_EQ(s["cols"], 120);
  EXPECT_EQ(s["historyBytes"], 0);
  EXPECT_EQ(s["resume"], json({{"agent", "Claude Code"},
                               {"sessionId", id},
                               {"command",
                                "CLAUDE_CONFIG_DIR='/cfg/claude work' CLAUDE_PROFILE=work claude --resume "
                                "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d --model opus"}}));
  write("a.json", record("not-a-uuid"));
  EXPECT_TRUE(saved("a")["resume"].is_null());
  // Spaces after the object are still valid JSON, so only the size can make this record count as
  // absent.
  write("a.json", record(id) + std::string(kRecordLimit, ' '));
  EXPECT_TRUE(saved("a").is_null()) << "an oversized record is absent, and there is no history";
}

TEST_F(Saved, HistoryTailFromALineStartWithTheResetSequence) {
  const auto& reset = terminal_reset_sequence();
  EXPECT_EQ(history("nothing"), "");
  write("e.log", "");
  EXPECT_EQ(history("e"), "") << "an empty history gets no reset sequence";

  // The line feed sits at index 10. At the limit nothing is cut. With one byte in front, the last
  // kHistoryLimit bytes are this same string, now taken to start in the middle of a line, so
  // everything through index 10 is dropped and the text begins at index 11.
  std::string exact(kHistoryLimit, 'x');
  exact[10] = '\n';
  write("h.log", exact);
  EXPECT_TRUE(history("h") == exact + reset) << "exactly 2 MiB: returned whole";
  write("h.log", "0" + exact);
  EXPECT_TRUE(history("h") == exact.substr(11) + reset) << "one byte more: the first line goes";
  std::string long_line(kHistoryLimit + 1, 'y');
  // In the tail, which starts one byte into the file, this line feed sits at 69999, past the 65536
  // bytes searched, so the partial first line is kept.
  long_line[70000] = '\n';
  write("h.log", long_line);
  EXPECT_EQ(history("h").size(), kHistoryLimit + reset.size()) << "no line feed in the first 64 KiB: kept whole";
  EXPECT_EQ(history("bad.tag"), "");
}

TEST_F(Saved, ForgetAndPrune) {
  // This tag is missing from the keep list below and survives because its terminal is running.
  // notes.txt and a.b.json survive since neither is named like a save: a tag may not contain a
  // dot.
  spawn("live");
  write("x.json", R"({"version":1,"tag":"x","cwd":"/w","cols":1,"rows":1,"updatedAtMs":1})");
  write("x.log", "x");
  write("old.json", "{}");
  write("old.log", "o");
  write("notes.txt", "n");
  write("a.b.json", "{}");
  ASSERT_TRUE(run("pty_prune", {{"keep", json::array({"x"})}}).ok());
  EXPECT_TRUE(exists("x.json") && exists("x.log") && exists("live.json") && exists("notes.txt") && exists("a.b.json"));
  EXPECT_FALSE(exists("old.json") || exists("old.log"));

  ASSERT_TRUE(run("pty_forget", {{"tag", "x"}}).ok());
  EXPECT_FALSE(exists("x.json") || exists("x.log"));
  EXPECT_TRUE(saved("x").is_null());
  write("x.log", "recreated");
  EXPECT_TRUE(saved("x").is_null()) << "a forgotten tag stays forgotten in this run";
  spawn("x");
  EXPECT_FALSE(exists("x.json")) << "nothing is saved again for a forgotten tag";
  // A malformed tag is not an error here; the command succeeds.
  EXPECT_TRUE(run("pty_forget", {{"tag", "bad tag"}}).ok());
}

TEST(SavedWithoutStore, CommandsGiveEmptyResults) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<app::StateRegistry>();
  app::Runtime rt{1, 1};
  app::Dispatcher d{app, states, &rt};
  // The last argument is the store. With none, nothing can be saved or found, yet each command
  // still answers in its usual form: null, empty bytes or plain success.
  auto m = std::make_shared<TerminalManager>(std::filesystem::temp_directory_path(), app::EventSink(app, "pty://exit"),
                                             app::EventSink(app, "pty://view"), nullptr);
  states->manage(m);
  register_commands(d);
  auto run = [&](const char* n, const json& p) { return d.run_now(*app::find_command(n), p); };
  EXPECT_TRUE(run("pty_saved", {{"tag", "t"}}).value.is_null());
  EXPECT_EQ(run("pty_saved_history", {{"tag", "t"}}).bytes, "");
  EXPECT_TRUE(run("pty_forget", {{"tag", "t"}}).ok());
  EXPECT_TRUE(run("pty_prune", {{"keep", json::array()}}).ok());
}

}  // namespace
