// Claude session discovery, the Codex rollout session and one loop round.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "fake_probe.h"
#include "fakes/fake_app.h"
#include "fakes/temp_home.h"
#include "notch/sessions/claude_sessions.h"
#include "notch/sessions/codex_sessions.h"
#include "notch/sessions/session_loop.h"
#include "common/clock.h"
#include "notch/state/session_summary.h"
#include "prefs/prefs_state.h"
#include "support/temp_dir.h"

using namespace velmor;
using namespace velmor::notch;
using nlohmann::json;
using velmor::testing::FakeProbe;
namespace fs = std::filesystem;

namespace {

// Runs session discovery against temporary folders and an in-memory process table, so a test sets
// both the files on disk and the processes that exist. The Claude tests write registry entries and
// transcripts, then scan the folder with a memo and a round time; reusing one memo across scans
// shows what is carried from round to round. The Codex tests set the modification times of rollout
// files by hand, because the age of a file helps decide whether it is listed and in which state.
// The loop tests run whole rounds on a fake app and read back the events it received.
constexpr uint64_t kStart = 1'700'000'000;  // process start, seconds

// The number goes into the first eight digits as hex, so uuid(40) starts with 00000028 and a
// smaller number also sorts first as text. The result has 36 characters, which fits the buffer
// with its terminator.
std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

// dir must stay declared before root: members are initialised in declaration order, and root is
// read from dir.path().
struct Folder {
  support::TempDir dir{"velmor-notch"};
  fs::path root = dir.path();
  void write(const fs::path& rel, const std::string& text) const { dir.write(rel, text); }
  // The file name is used as given, so a test can also write names that the scan has to skip, such
  // as "12.json.tmp".
  void registry(const std::string& file, json entry) const { write("sessions/" + file, entry.dump()); }
};

// The default start time agrees with a process added at kStart, in milliseconds instead of
// seconds. Passing nullopt leaves the startedAt key out entirely; it does not write a null.
json entry(uint32_t pid, std::optional<uint64_t> started_ms = kStart * 1000) {
  json e = {{"pid", pid}, {"cwd", "/w/app"}};
  if (started_ms) e["startedAt"] = *started_ms;
  return e;
}

// Turns a list into strings so that one comparison checks its length, its order and the chosen
// values together.
std::vector<std::string> field(const std::vector<NotchSession>& list,
                               const std::function<std::string(const NotchSession&)>& f) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(f(s));
  return out;
}

// Splits the time for utimes: 123'456 ms becomes 123 s and 456'000 µs. Call it after writing the
// file, since a write sets a new modification time.
void set_mtime_ms(const fs::path& p, uint64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::utimes(p.c_str(), tv);
}

}  // namespace

TEST(ClaudeDiscovery, StartTimeToleranceAndLiveProcessesOnly) {
  struct Case {
    std::optional<uint64_t> registry_ms;
    uint64_t process_start;
    bool shown;
  };
  // The tolerance is 300 s inclusive, compared in whole seconds. A registry time of kStart + 300 s
  // + 999 ms is cut to 300 s and matches, while kStart - 301 s + 999 ms is cut to 301 s and fails,
  // though it is only 300.001 s away.
  const std::vector<Case> cases = {
      {kStart * 1000, kStart, true},
      {(kStart + 300) * 1000 + 999, kStart, true},
      {(kStart - 300) * 1000, kStart, true},
      {(kStart + 301) * 1000, kStart, false},
      {(kStart - 301) * 1000 + 999, kStart, false},
      {std::nullopt, kStart, true},
      {1, 0, true},  // unknown process start: only existence counts
  };
  for (const auto& c : cases) {
    // A new probe for each case, so that pid 100 has that case's start time and nothing is left
    // from the one before.
    FakeProbe probe;
    probe.add(100, 1, c.process_start);
    EXPECT_EQ(claude_process_matches(probe, 100, c.registry_ms), c.shown)
        << (c.registry_ms ? *c.registry_ms : 0) << " vs " << c.process_start;
  }
  FakeProbe none;
  // A missing start time is accepted only for a process that exists; with an empty table the same
  // call fails.
  EXPECT_FALSE(claude_process_matches(none, 100, std::nullopt));

  Folder cfg;
  FakeProbe probe;
  probe.add(10, 1, kStart);
  cfg.registry("10.json", entry(10));
  cfg.registry("11.json", entry(11));                                            // no such process
  // This entry, the half-written one and the oversized one all name the live pid 10. If one were
  // accepted, "claude.10" would be listed more than once and the comparison below would fail.
  cfg.registry("12.json.tmp", entry(10));                                        // not ".json"
  cfg.write("sessions/13.json", "{\"pid\":10,");                                 // half written
  cfg.write("sessions/14.json", "\xff\xfe{}");                                   // not UTF-8
  cfg.registry("15.json", json{{"pid", 10}, {"cwd", std::string(70000, 'x')}});  // above the size cap
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that opened this
  // entry like a plain file would hang the test. The earlier writes have already created the
  // sessions folder that mkfifo needs.
  ASSERT_EQ(::mkfifo((cfg.root / "sessions" / "16.json").c_str(), 0600), 0);     // never waited on
  TranscriptMemo memo;
  auto list = scan_claude_sessions(probe, "claude", cfg.root, memo, {}, 5);
  EXPECT_EQ(field(list, [](auto& s) { return s.id; }), std::vector<std::string>{"claude.10"});
  // A configuration folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(scan_claude_sessions(probe, "claude", cfg.root / "nope", memo, {}, 5).empty());
}

TEST(ClaudeDiscovery, DuplicatesStatesAndRanking) {
  Folder cfg;
  FakeProbe probe;
  // Pids 20 to 39 are all alive with a matching start, so an entry missing from the result was
  // dropped by the duplicate rule and not by the process check.
  for (uint32_t pid = 20; pid < 40; ++pid) probe.add(pid, 1, kStart);
  // One session id three times: the latest start wins; one without a start time loses.
  auto e = entry(20, kStart * 1000);
  e["sessionId"] = uuid(1);
  e["status"] = "idle";
  cfg.registry("20.json", e);
  // One millisecond later is enough to win. The entry has no statusUpdatedAt, so its start time
  // becomes sinceMs, which is the 1700000000001 expected below.
  e = entry(21, kStart * 1000 + 1);
  e["sessionId"] = uuid(1);
  e["status"] = "idle";
  cfg.registry("21.json", e);
  e = entry(22, std::nullopt);
  e["sessionId"] = uuid(1);
  e["status"] = "idle";
  cfg.registry("22.json", e);
  // Equal start times: the first by name stays.
  for (uint32_t pid : {24u, 23u}) {
    e = entry(pid);
    e["sessionId"] = uuid(2);
    e["status"] = "idle";
    e["statusUpdatedAt"] = 1;
    cfg.registry(std::to_string(pid) + ".json", e);
  }
  // State precedence, each with its status time; the waiting reason only with a status word.
  struct Word {
    uint32_t pid;
    json status, tempo;
    uint64_t at;
  };
  // The tempo outranks the status: busy with blocked gives waiting, and idle with active gives
  // busy. Without a tempo, busy stays busy and done counts as idle here. The times differ so that
  // the two busy entries also show recency order, 200 before 100.
  for (const auto& w : std::vector<Word>{{30, "busy", "blocked", 300},
                                         {31, "idle", "active", 100},
                                         {32, "busy", nullptr, 200},
                                         {33, "done", nullptr, 50}}) {
    e = entry(w.pid);
    // Each entry gets its own session id, otherwise the duplicate rule would fold them into one.
    e["sessionId"] = uuid(static_cast<int>(w.pid));
    if (!w.status.is_null()) e["status"] = w.status;
    // A nullptr in the table becomes JSON null and stands for leaving the key out.
    if (!w.tempo.is_null()) e["tempo"] = w.tempo;
    e["statusUpdatedAt"] = w.at;
    // Every entry carries a reason, so the "-" expected for 33 shows that the scan dropped it for
    // an idle session.
    e["waitingFor"] = "approval";
    cfg.registry(std::to_string(w.pid) + ".json", e);
  }
  TranscriptMemo memo;
  auto list = scan_claude_sessions(probe, "claude", cfg.root, memo, {}, 9);
  EXPECT_EQ(field(list,
                  [](auto& s) {
                    return s.id + "/" + session_state_text(s.state) + "/" + std::to_string(s.sinceMs) + "/" +
                           s.waitingFor.value_or("-");
                  }),
            (std::vector<std::string>{"claude.30/waiting/300/approval", "claude.32/busy/200/approval",
                                      "claude.31/busy/100/approval", "claude.21/idle/1700000000001/-",
                                      "claude.33/idle/50/-", "claude.23/idle/1/-"}));
  // Only idle words are left to "done": 33 without a transcript is idle with its own time, no reason.
}

TEST(ClaudeDiscovery, TranscriptsDecideWithoutAStatusWord) {
  Folder cfg;
  FakeProbe probe;
  probe.add(40, 1, kStart);
  probe.add(41, 1, kStart);
  probe.add(42, 1, kStart);
  auto e = entry(40);
  e["sessionId"] = uuid(40);
  e["statusUpdatedAt"] = 7;
  cfg.registry("40.json", e);
  e = entry(41);
  // Without a usable session id there is no transcript to read, so the entry falls back to idle
  // with its own status time, the same as 42, which has no id at all.
  e["sessionId"] = "../../etc/passwd";  // not a UUID: never a file name
  e["statusUpdatedAt"] = 8;
  cfg.registry("41.json", e);
  e = entry(42);
  e["statusUpdatedAt"] = 9;
  cfg.registry("42.json", e);
  // The folder name is the entry's cwd "/w/app" with each slash turned into a dash. A last answer
  // that stopped for tool_use means the turn goes on, so the session is busy.
  cfg.write("projects/-w-app/" + uuid(40) + ".jsonl", R"({"type":"assistant","message":{"stop_reason":"tool_use"}})");
  TranscriptMemo memo;
  // The round time 1000 becomes sinceMs for the session decided by its transcript, in place of its
  // statusUpdatedAt of 7. The other two keep 9 and 8.
  auto list = scan_claude_sessions(probe, "c", cfg.root, memo, {}, 1000);
  EXPECT_EQ(
      field(list, [](auto& s) { return s.id + "/" + session_state_text(s.state) + "/" + std::to_string(s.sinceMs); }),
      (std::vector<std::string>{"c.40/busy/1000", "c.42/idle/9", "c.41/idle/8"}));
  // The memo carries the 1000 over: an unchanged transcript state keeps the time of the round that
  // first saw it. With a new memo for each round, sinceMs would move every time.
  list = scan_claude_sessions(probe, "c", cfg.root, memo, {}, 2000);
  EXPECT_EQ(list[0].sinceMs, 1000u) << "the first round that saw the answer";
  // Both stop reasons have eight characters, so the rewritten transcript is exactly as long as
  // before and its length does not show the change.
  cfg.write("projects/-w-app/" + uuid(40) + ".jsonl", R"({"type":"assistant","message":{"stop_reason":"end_turn"}})");
  // The file time 123'000 is far from the round time, so the 3000 expected below can only come
  // from the round that noticed the change.
  set_mtime_ms(cfg.root / "projects/-w-app" / (uuid(40) + ".jsonl"), 123'000);
  list = scan_claude_sessions(probe, "c", cfg.root, memo, {}, 3000);
  EXPECT_EQ(
      field(list, [](auto& s) { return s.id + "/" + session_state_text(s.state) + "/" + std::to_string(s.sinceMs); }),
      (std::vector<std::string>{"c.40/idle/3000", "c.42/idle/9", "c.41/idle/8"}));

  // The registry file goes away: the memo forgets the session on the next round.
  EXPECT_EQ(memo.states.count(uuid(40)), 1u);
  fs::remove(cfg.root / "sessions" / "40.json");
  // Only the effect on the memo matters here, so the returned list is ignored. Both maps must lose
  // the id, or they would grow with every session that ends.
  scan_claude_sessions(probe, "c", cfg.root, memo, {}, 4000);
  EXPECT_EQ(memo.states.count(uuid(40)), 0u);
  EXPECT_EQ(memo.tails.count(uuid(40)), 0u);
}

TEST(ClaudeDiscovery, TerminalOfTheProcessChain) {
  FakeProbe probe;
  // shell 200 (terminal "a", id 1) -> launcher 201 -> claude 202; an outside claude 300;
  // terminal "b" (id 2) runs 201's parent too, terminal "z" (id 0) the agent itself.
  probe.add(200, 1, kStart);
  probe.add(201, 200, kStart);
  probe.add(202, 201, kStart);
  probe.add(300, 1, kStart);
  const TerminalIndex index{{"a", 200}, {"b", 201}};
  EXPECT_EQ(claude_pty_tag(probe, 202, index), "a") << "the lower terminal id wins, not the nearest";
  // Here "z" is listed before "a" and wins. With the result above, this rules out both the nearest
  // process and the alphabetical order of the tags as the rule. It also shows that the process
  // itself counts, not just its ancestors.
  EXPECT_EQ(claude_pty_tag(probe, 202, {{"z", 202}, {"a", 200}}), "z");
  EXPECT_FALSE(claude_pty_tag(probe, 300, index));
  // A chain longer than 8 ancestors does not reach the terminal; a loop ends the chain.
  for (uint32_t p = 500; p < 512; ++p) probe.add(p, p == 500 ? 1 : p - 1, kStart);
  // Each pid from 501 has the one before it as parent, so 508 reaches 500 in exactly eight steps
  // and 509 would need nine.
  EXPECT_EQ(claude_pty_tag(probe, 508, {{"t", 500}}), "t");
  EXPECT_FALSE(claude_pty_tag(probe, 509, {{"t", 500}}));
  probe.add(600, 601, kStart);
  probe.add(601, 600, kStart);
  // 600 and 601 are each other's parent; the walk has to end by itself and report no terminal.
  EXPECT_FALSE(claude_pty_tag(probe, 600, {{"t", 500}}));
}

TEST(ClaudeDiscovery, OneProcessNamedByTwoFilesGivesOneIdInAFixedOrder) {
  Folder cfg;
  FakeProbe probe;
  probe.add(50, 1, kStart);
  for (const auto& [file, id, name] :
       std::vector<std::tuple<std::string, int, std::string>>{{"a.json", 9, "nine"}, {"b.json", 3, "three"}}) {
    auto e = entry(50);
    // The two session ids differ, so the duplicate rule keeps both entries although they name one
    // process.
    e["sessionId"] = uuid(id);
    e["status"] = "idle";
    e["statusUpdatedAt"] = 5;
    e["name"] = name;
    cfg.registry(file, e);
  }
  TranscriptMemo memo;
  auto list = scan_claude_sessions(probe, "c", cfg.root, memo, {}, 1);
  // State, time and id are equal, so another rule must fix the order: uuid(3) comes before
  // uuid(9), even though its file name sorts later. A fixed order matters because a swap between
  // rounds would look like a change.
  EXPECT_EQ(field(list, [](auto& s) { return s.id + "/" + s.name; }),
            (std::vector<std::string>{"c.50/three", "c.50/nine"}));
}

TEST(CodexSession, AgeRuleDayFoldersAndTurnState) {
  Folder cfg;
  usage::UsageTarget t;
  t.id = "codex";
  t.label = "Work";
  t.provider = prefs::AgentKind::Codex;
  t.folder = cfg.root;
  t.configDir = cfg.root.string();
  EXPECT_FALSE(codex_rollout_session(t, 1)) << "no sessions folder";

  for (const char* day : {"2025/12/30", "2025/12/31", "2026/01/01", "2026/01/02"})
    fs::create_directories(cfg.root / "sessions" / day);
  // The three newest days, newest first, also across the change of year.
  EXPECT_EQ(codex_day_folders(cfg.root / "sessions"),
            (std::vector<fs::path>{cfg.root / "sessions/2026/01/02", cfg.root / "sessions/2026/01/01",
                                   cfg.root / "sessions/2025/12/31"}));
  const uint64_t now = 1'767'000'000'000;
  const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})";
  const std::string done = R"({"type":"event_msg","payload":{"type":"task_complete"}})";
  const std::string aborted = R"({"type":"event_msg","payload":{"type":"turn_aborted"}})";
  // The fourth day folder is never looked at, however new its file.
  cfg.write("sessions/2025/12/30/rollout-old.jsonl", done);
  // With age 0 this file would beat the 8000 ms old one if its folder were searched.
  set_mtime_ms(cfg.root / "sessions/2025/12/30/rollout-old.jsonl", now);
  cfg.write("sessions/2025/12/31/rollout-a.jsonl", started + "\n" + done + "\n");
  // 8000 ms is the last age that still counts as fresh; the same file one millisecond later is
  // dropped below.
  set_mtime_ms(cfg.root / "sessions/2025/12/31/rollout-a.jsonl", now - 8000);
  cfg.write("sessions/2026/01/01/notes.txt", "");
  auto s = codex_rollout_session(t, now);
  ASSERT_TRUE(s);
  // The id joins the profile id and the file name without its extension, the name is the target's
  // label, and sinceMs is the file's modification time.
  EXPECT_EQ(notch_session_json(*s).dump(),
            R"({"detail":"rollout","id":"codex.rollout-a","name":"Work","profileId":"codex","sinceMs":)" +
                std::to_string(now - 8000) + R"(,"state":"success"})");
  EXPECT_FALSE(codex_rollout_session(t, now + 1)) << "8001 ms old";

  struct Case {
    std::string text;
    SessionState state;
  };
  // While the file is fresh, only a last event of task_complete gives success. An aborted turn or
  // a file without turn events still counts as busy; the idle state for these appears in the next
  // tests, once the file is quiet.
  for (const auto& c : std::vector<Case>{{started + "\n" + aborted, SessionState::Busy},
                                         {"{}", SessionState::Busy},
                                         {started, SessionState::Busy},
                                         {started + "\n" + done, SessionState::Success}}) {
    cfg.write("sessions/2026/01/02/rollout-b.jsonl", c.text);
    // A plain unsigned subtraction of the file time from now would wrap to a huge age and drop the
    // session. The age is taken as 0, while sinceMs keeps the file's own time, 500 ms ahead.
    set_mtime_ms(cfg.root / "sessions/2026/01/02/rollout-b.jsonl", now + 500);  // later than the round: age 0
    s = codex_rollout_session(t, now);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "codex.rollout-b");
    EXPECT_EQ(s->state, c.state) << c.text;
    EXPECT_EQ(s->sinceMs, now + 500);
  }
}

namespace {

// Without an argument CODEX_HOME is absent, and the process is then assigned to the .codex folder
// under the home directory.
agents::ProcessDetails codex_details(std::optional<std::string> codex_home = std::nullopt) {
  agents::ProcessDetails d;
  d.exe = "/usr/local/bin/codex";
  d.cmd = {"codex"};
  if (codex_home) d.env["CODEX_HOME"] = *codex_home;
  return d;
}

// Ends with a newline so that event lines can be appended directly. The cwd in this record is what
// ties a rollout to a running process.
std::string session_meta(const fs::path& cwd) {
  return json{{"type", "session_meta"}, {"payload", {{"id", "x"}, {"cwd", cwd.native()}}}}.dump() + "\n";
}

}  // namespace

TEST(CodexSession, TerminalProcessesRecognised) {
  Folder cfg, work;
  FakeProbe probe;
  const fs::path home = cfg.root / "home";
  // The folder must exist because fs::canonical, used in the expectation below, throws for a
  // missing path.
  fs::create_directories(home / ".codex");
  probe.add(100, 1, kStart);  // the terminal's shell
  probe.add(101, 100, kStart + 5);
  probe.details[101] = codex_details();
  probe.cwds[101] = work.root.native();
  probe.add(102, 101, kStart + 6);  // a shell Codex started: no agent
  probe.details[102] = {"/bin/sh", {"sh"}, {}};
  probe.add(103, 100, kStart + 7);
  probe.details[103] = codex_details(" " + (cfg.root / "other").native() + " ");
  probe.add(200, 1, kStart);  // no terminal of ours
  probe.details[200] = codex_details();
  CodexProcessMemo memo;
  auto running = running_codex_processes(probe, {{"t1", 100}}, home, memo);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].configDir, fs::canonical(home / ".codex"));
  EXPECT_EQ(running[0].cwd, fs::canonical(work.root));
  EXPECT_EQ(running[0].startedAtS, kStart + 5);
  EXPECT_EQ(running[1].configDir, cfg.root / "other") << "CODEX_HOME, trimmed";
  // The probe knows no working folder for 103, yet the process stays listed, just without a cwd.
  EXPECT_FALSE(running[1].cwd.has_value());

  // Details are read once per process; a process that ends leaves the memory.
  const int reads = probe.detail_reads;
  running_codex_processes(probe, {{"t1", 100}}, home, memo);
  // No read at all in the second call, which covers the shell 102 as well as the two agents.
  EXPECT_EQ(probe.detail_reads, reads);
  probe.procs.erase(103);
  EXPECT_EQ(running_codex_processes(probe, {{"t1", 100}}, home, memo).size(), 1u);
  // The entry has to go because the system can give the same pid to another program later, which
  // would then inherit the old details.
  EXPECT_EQ(memo.details.count(103), 0u);
}

TEST(CodexSession, KeptWhileItsProcessRuns) {
  Folder cfg, work, elsewhere;
  usage::UsageTarget t;
  t.id = "codex";
  t.label = "Work";
  t.provider = prefs::AgentKind::Codex;
  t.folder = cfg.root;
  t.configDir = cfg.root.string();
  const uint64_t now = 1'767'000'000'000;
  const uint64_t started_s = now / 1000 - 600;  // the process started ten minutes ago
  const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})";
  const std::string done = R"({"type":"event_msg","payload":{"type":"task_complete"}})";
  const std::string aborted = R"({"type":"event_msg","payload":{"type":"turn_aborted"}})";
  const fs::path mine = cfg.root / "sessions/2026/01/02/rollout-mine.jsonl";
  const fs::path other = cfg.root / "sessions/2026/01/02/rollout-other.jsonl";
  // At 120 s this file is far past the 8000 ms limit, so only a matching process can keep it
  // listed.
  cfg.write("sessions/2026/01/02/rollout-mine.jsonl", session_meta(work.root) + started + "\n" + done + "\n");
  set_mtime_ms(mine, now - 120'000);
  // Newer, but of another folder: not the running process's file.
  cfg.write("sessions/2026/01/02/rollout-other.jsonl", session_meta(elsewhere.root) + started + "\n");
  set_mtime_ms(other, now - 60'000);

  const RunningCodex process{fs::canonical(cfg.root), fs::canonical(work.root), started_s};
  // A quiet rollout needs a process with the same configuration folder, the same cwd if known, and
  // a start before the last write. In the fourth case the process started 30 s ago, after the
  // writes 120 s and 60 s ago, so neither file can be its own.
  struct Case {
    const char* what;
    std::vector<RunningCodex> running;
    std::optional<std::string> id;
  } cases[] = {
      {"no process: the quiet rollout is dropped", {}, std::nullopt},
      {"the process runs: its own rollout stays", {process}, "codex.rollout-mine"},
      {"a process of another folder", {{fs::canonical(elsewhere.root), process.cwd, started_s}}, std::nullopt},
      {"a process started after the last write", {{process.configDir, process.cwd, now / 1000 - 30}}, std::nullopt},
      {"a process whose folder is unknown takes the newest",
       {{process.configDir, std::nullopt, started_s}},
       "codex.rollout-other"},
  };
  for (const auto& c : cases) {
    auto s = codex_rollout_session(t, now, c.running);
    ASSERT_EQ(s.has_value(), c.id.has_value()) << c.what;
    if (!s) continue;
    EXPECT_EQ(s->id, *c.id) << c.what;
    EXPECT_EQ(s->detail, "rollout");
    EXPECT_EQ(s->sinceMs, c.id == "codex.rollout-mine" ? now - 120'000 : now - 60'000) << c.what;
  }

  // The state is the one its last turn event gives; none or an aborted turn: idle.
  struct StateCase {
    std::string tail;
    // The last event decides and not the age: a turn that started and was not finished stays busy
    // even after two minutes without a write.
    SessionState state;
  } states[] = {{started + "\n" + done, SessionState::Success},
                {done + "\n" + started, SessionState::Busy},
                {started + "\n" + aborted, SessionState::Idle},
                {"", SessionState::Idle}};
  for (const auto& c : states) {
    cfg.write("sessions/2026/01/02/rollout-mine.jsonl", session_meta(work.root) + c.tail + "\n");
    // Needed in every pass, as the write above makes the file look new.
    set_mtime_ms(mine, now - 120'000);
    auto s = codex_rollout_session(t, now, {process});
    ASSERT_TRUE(s) << c.tail;
    EXPECT_EQ(s->state, c.state) << c.tail;
  }
  // Fresh, the same file is busy while it is being written.
  set_mtime_ms(mine, now - 100);
  // The file still holds the last case's text without a turn event. That was idle at 120 s and is
  // busy at 100 ms, so freshness comes before the recorded events.
  EXPECT_EQ(codex_rollout_session(t, now, {process})->state, SessionState::Busy);
}

TEST(SessionLoop, CodexWaitingInATerminalStaysListed) {
  fakes::TempHome env;
  const fs::path codex = env.home() / ".codex";
  fakes::TempHome::write(codex / "config.toml", "");
  // The round takes no time argument, so the file is dated ten minutes back from the current clock
  // instead of from a fixed number.
  const uint64_t wrote = now_ms() - 600'000;
  const fs::path rollout = codex / "sessions/2026/01/02/rollout-w.jsonl";
  fakes::TempHome::write(rollout, session_meta(fs::canonical(env.home())) +
                                      R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                                      "\n");
  set_mtime_ms(rollout, wrote);
  auto app = std::make_shared<fakes::FakeApp>();
  auto notch = std::make_shared<NotchState>(app, std::make_shared<app::StateRegistry>(), env.home(), env.data(),
                                            usage::UsageState{});
  // No terminal manager here: the round keeps the index it was given.
  notch->sessionStore->data.terminalIndex = {{"term-1", 300}};
  FakeProbe probe;
  // Both processes start before the rollout's last write, by 60 s and 50 s, as the match requires;
  // dividing by 1000 turns milliseconds into the probe's seconds.
  probe.add(300, 1, wrote / 1000 - 60);
  probe.add(301, 300, wrote / 1000 - 50);
  probe.details[301] = codex_details();
  probe.cwds[301] = env.home().native();

  notch_sessions_round(*notch, &probe);
  auto events = app->events_named(kSessionsEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["byProfile"]["codex"][0]["id"], "codex.rollout-w");
  EXPECT_EQ(events[0]["byProfile"]["codex"][0]["state"], "success");
  notch_sessions_round(*notch, &probe);
  // sinceMs comes from the file time, so nothing in the payload moves between rounds and no second
  // event is sent.
  EXPECT_EQ(app->events_named(kSessionsEvent).size(), 1u) << "unchanged while it waits";

  probe.procs.erase(301);  // Codex exits
  notch_sessions_round(*notch, &probe);
  events = app->events_named(kSessionsEvent);
  ASSERT_EQ(events.size(), 2u);
  // The last session leaving is a change too and is sent as an empty payload, so that listeners
  // can clear their list.
  EXPECT_EQ(events[1].dump(), R"({"activity":{},"byProfile":{}})");
}

TEST(SessionLoop, RoundPublishesChangesOnlyAndStopsWithTheFlag) {
  fakes::TempHome env;
  const fs::path cfg = env.home() / ".claude";
  fakes::TempHome::write(cfg / "settings.json", "{}");
  auto app = std::make_shared<fakes::FakeApp>();
  auto registry = std::make_shared<app::StateRegistry>();
  auto notch = std::make_shared<NotchState>(app, registry, env.home(), env.data(), usage::UsageState{});
  FakeProbe probe;
  probe.add(70, 1, kStart);

  notch_sessions_round(*notch, &probe);
  EXPECT_TRUE(app->events_named(kSessionsEvent).empty()) << "no session ever found: no event";
  auto e = entry(70);
  e["status"] = "busy";
  e["statusUpdatedAt"] = 3;
  fakes::TempHome::write(cfg / "sessions" / "70.json", e.dump());
  notch_sessions_round(*notch, &probe);
  // The second round finds the same session and must not add an event.
  notch_sessions_round(*notch, &probe);
  auto events = app->events_named(kSessionsEvent);
  ASSERT_EQ(events.size(), 1u);
  // The entry has no name, so the last part of its cwd, "app", is shown instead.
  EXPECT_EQ(events[0].dump(),
            R"({"activity":{"claude":{"busy":1,"count":1,"state":"busy","waiting":0}},"byProfile":{"claude":[)"
            R"({"cwd":"/w/app","detail":"terminal","id":"claude.70","name":"app","pid":70,"profileId":"claude",)"
            R"("sinceMs":3,"state":"busy"}]}})");
  EXPECT_TRUE(notch->sessionStore->data.anyBusy);
  // Three rounds so far and one refresh of the process table in each, including the round that
  // found nothing.
  EXPECT_EQ(probe.refreshes, 3);
  ASSERT_EQ(notch->sessionStore->data.memos.count("claude"), 1u);

  // A disabled profile's sessions leave the next event and come back, with the same ids, when enabled.
  auto prefs_doc = prefs::default_preferences();
  prefs_doc.notch.profiles["claude"].enabled = false;
  auto prefs_state = std::make_shared<prefs::PrefsState>(prefs_doc);
  registry->manage(prefs_state);
  notch_sessions_round(*notch, &probe);
  prefs_doc.notch.profiles["claude"].enabled = true;
  prefs_state->replace(prefs_doc);
  notch_sessions_round(*notch, &probe);
  events = app->events_named(kSessionsEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].dump(), R"({"activity":{},"byProfile":{}})");
  // The whole event equals the first one, so disabling a profile for a round loses neither the id
  // nor the time.
  EXPECT_EQ(events[2], events[0]);

  // The file 70.json stays in place; the end of the process alone removes the session.
  probe.procs.erase(70);
  notch_sessions_round(*notch, &probe);
  events = app->events_named(kSessionsEvent);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].dump(), R"({"activity":{},"byProfile":{}})");
  EXPECT_FALSE(notch->sessionStore->data.anyBusy);

  // The thread starts once, on the flag's first change, and ends soon after the flag clears.
  auto threads = start_notch_threads(notch);
  EXPECT_TRUE(notch->running->load());
  EXPECT_TRUE(threads->sessions.joinable());
  // The flag is already set, so the second call returns a handle without a thread.
  EXPECT_FALSE(start_notch_threads(notch)->sessions.joinable());
  notch->running->exchange(false);
  auto t0 = std::chrono::steady_clock::now();
  threads->sessions.join();
  // Bounds the wait: the thread has to notice the cleared flag within two seconds and not sleep
  // through a longer pause.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}
