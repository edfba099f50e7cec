#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

#include "fake_proc.h"
#include "agents/agent_lookup.h"
#include "agents/process_probe.h"

using namespace velmor::agents;
using velmor::testing::FakeProc;
using velmor::testing::FakeProcess;
namespace fs = std::filesystem;

namespace {

struct Probe : ::testing::Test {
  FakeProc proc;
  std::optional<int32_t> job;  // the session of the shell's job
  std::shared_ptr<ProcessTable> table = std::make_shared<ProcessTable>(proc.root);
  TableProbe probe{table, [this](uint32_t) { return job; }};

  void add(uint32_t pid, uint32_t ppid, uint64_t start, char state = 'S', int32_t pgrp = 0, int32_t tpgid = -1,
           int32_t session = 1) {
    FakeProcess p;
    p.pid = pid, p.ppid = ppid, p.start_ticks = start, p.state = state, p.pgrp = pgrp, p.tpgid = tpgid;
    p.session = session;
    proc.add(p);
  }
};

TEST_F(Probe, ReadsStatusLinesOnceAndDetailsLazily) {
  FakeProcess p;
  p.pid = 42, p.ppid = 1, p.comm = "we(ird) name", p.state = 'T', p.start_ticks = 250, p.utime = 30, p.rss_pages = 3;
  p.exe = "/opt/tools/Codex";
  p.cmd = {"codex", "--yolo"};
  p.env = {"PATH=/bin", "claude_config_dir=/lower", "CODEX_HOME=", "=C:=C:\\", "CLAUDE_PROFILE=a", "CLAUDE_PROFILE=b"};
  p.cwd = "/tmp";
  proc.add(p);
  probe.refresh();
  auto info = probe.info(42);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "we(ird) name");
  EXPECT_EQ(info->display_name, "Codex");
  EXPECT_EQ(info->parent_pid, 1u);
  EXPECT_EQ(info->state, ProcessState::Stopped);
  EXPECT_EQ(info->start_time, FakeProc::kBootTime + 250 / sysconf(_SC_CLK_TCK));
  EXPECT_EQ(probe.usage(42)->cpu_time_ns, 30 * 1000000000ull / sysconf(_SC_CLK_TCK));
  EXPECT_EQ(probe.cwd(42), "/tmp");
  auto d = probe.agent_env(42);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cmd, (std::vector<std::string>{"codex", "--yolo"}));
  EXPECT_EQ(d->env, (std::map<std::string, std::string>{{"CLAUDE_PROFILE", "b"}, {"CODEX_HOME", ""}}));

  // Read once: a later change of folder is not seen while the process lives.
  fs::remove(proc.root / "42" / "cwd");
  fs::create_symlink("/var", proc.root / "42" / "cwd");
  probe.refresh();
  EXPECT_EQ(probe.cwd(42), "/tmp");
  proc.remove(42);
  probe.refresh();
  EXPECT_FALSE(probe.info(42));
  EXPECT_FALSE(probe.usage(42));
}

TEST_F(Probe, ARoundThatOnlyLooksForStartsAndEndsWalksOnlyWhenTheTaskCountOrNewestIdMoved) {
  auto loadavg = [&](const char* tasks) { std::ofstream(proc.root / "loadavg") << "0.10 0.20 0.30 " << tasks << "\n"; };
  // Without loadavg (this folder so far) every call walks.
  add(100, 1, 10);
  probe.refresh_if_changed();
  EXPECT_TRUE(probe.info(100));
  add(101, 1, 11);
  probe.refresh_if_changed();
  EXPECT_TRUE(probe.info(101));

  loadavg("1/50 4000");
  probe.refresh();
  add(102, 1, 12);
  loadavg("3/50 4000");  // only the running count moved: the snapshot stands
  probe.refresh_if_changed();
  EXPECT_FALSE(probe.info(102));
  loadavg("1/51 4001");
  probe.refresh_if_changed();
  EXPECT_TRUE(probe.info(102));
  proc.remove(102);
  loadavg("1/50 4001");  // an end: one task fewer
  probe.refresh_if_changed();
  EXPECT_FALSE(probe.info(102));
  // Only a thread came and went (the mark moved, the same processes are
  // listed): the snapshot stands, figures and all, until it is old.
  add(101, 1, 11, 'T');
  loadavg("1/50 4003");
  probe.refresh_if_changed();
  EXPECT_EQ(probe.info(101)->state, ProcessState::Sleeping);
  table->refresh_if_changed(std::chrono::seconds(0));
  EXPECT_EQ(probe.info(101)->state, ProcessState::Stopped);
  // A process that ends as another starts leaves the count as it was, not the listing.
  proc.remove(101);
  add(105, 1, 15);
  loadavg("1/50 4004");
  probe.refresh_if_changed();
  EXPECT_FALSE(probe.info(101));
  EXPECT_TRUE(probe.info(105));
  // A plain refresh always walks.
  add(103, 1, 13);
  probe.refresh();
  EXPECT_TRUE(probe.info(103));
  // And a snapshot older than the limit is walked again.
  add(104, 1, 14);
  table->refresh_if_changed(std::chrono::seconds(0));
  EXPECT_TRUE(probe.info(104));
}

TEST_F(Probe, AFewStartsAndEndsAreReadAloneWhileTheLastWalkIsRecent) {
  auto loadavg = [&](const char* tasks) { std::ofstream(proc.root / "loadavg") << "0.10 0.20 0.30 " << tasks << "\n"; };
  for (uint32_t pid = 100; pid < 120; ++pid) add(pid, 1, pid);
  add(200, 119, 200);  // the child of a process that will end
  loadavg("1/21 4000");
  probe.refresh();

  add(105, 1, 105, 'T');  // a survivor whose figures moved
  proc.remove(119);
  add(200, 1, 200);  // given to init when its parent ended
  add(300, 110, 300);
  loadavg("1/21 4002");
  probe.refresh_if_changed();
  EXPECT_FALSE(probe.info(119));
  ASSERT_TRUE(probe.info(300));
  EXPECT_EQ(probe.info(300)->parent_pid, 110u);
  EXPECT_EQ(probe.children(110), std::vector<uint32_t>{300});
  EXPECT_EQ(probe.info(200)->parent_pid, 1u);
  EXPECT_TRUE(probe.children(119).empty());
  // Only the changes were read: the survivor's figures are the walk's.
  EXPECT_EQ(probe.info(105)->state, ProcessState::Sleeping);

  // A change of a quarter of the processes or more is a walk.
  for (uint32_t pid = 100; pid < 106; ++pid) proc.remove(pid);
  add(108, 1, 108, 'T');
  loadavg("1/15 4003");
  probe.refresh_if_changed();
  EXPECT_FALSE(probe.info(100));
  EXPECT_EQ(probe.info(108)->state, ProcessState::Stopped);
  add(107, 1, 107, 'T');
  table->refresh_if_changed(std::chrono::seconds(0));
  EXPECT_EQ(probe.info(107)->state, ProcessState::Stopped);
}

TEST_F(Probe, ForegroundIsTheNewestLeafOfTheTerminalsForegroundGroup) {
  add(100, 1, 10);  // the shell, no terminal: every leaf counts
  probe.refresh();
  EXPECT_FALSE(probe.foreground(100)) << "a shell alone has no foreground";

  add(101, 100, 20, 'Z');
  probe.refresh();
  EXPECT_FALSE(probe.foreground(100)) << "a zombie is not a foreground";

  add(102, 100, 30);
  add(103, 102, 40);  // 102 is a parent: only 103 is a leaf
  add(104, 100, 40);
  probe.refresh();
  EXPECT_EQ(probe.foreground(100), 104u) << "equal start: larger id";

  job = 900;  // a member of the shell's job outside its tree counts too
  add(300, 1, 90, 'S', 0, -1, 900);
  add(301, 1, 95, 'Z', 0, -1, 900);
  probe.refresh();
  EXPECT_EQ(probe.foreground(100), 300u);
}

TEST_F(Probe, ForegroundFollowsTheTerminalsProcessGroup) {
  add(200, 1, 10, 'S', 200, 200);    // shell at its prompt
  add(201, 200, 20, 'S', 201, 200);  // a background job
  probe.refresh();
  EXPECT_FALSE(probe.foreground(200));

  proc.remove(200);
  add(200, 1, 10, 'S', 200, 202);
  add(202, 200, 15, 'S', 202, 202);  // the foreground job, older than the background one
  probe.refresh();
  EXPECT_EQ(probe.foreground(200), 202u);
}

TEST_F(Probe, DescendantsAreCappedSortedAndIncludeJobMembers) {
  for (uint32_t i = 0; i < 600; ++i) add(1000 + i, 10, 2);
  add(5, 1, 1, 'S', 0, -1, 10);
  add(10, 1, 1, 'S', 0, -1, 10);  // the shell leads its job's session
  job = 10;
  probe.refresh();
  auto d = probe.descendants(10);
  ASSERT_EQ(d.size(), 512u);
  EXPECT_EQ(d.front(), 5u);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));

  // A chain 20 deep is followed to depth 16 only.
  job.reset();
  for (uint32_t i = 0; i < 20; ++i) add(5000 + i, i == 0 ? 4999 : 5000 + i - 1, 3);
  add(4999, 1, 3);
  probe.refresh();
  EXPECT_EQ(probe.descendants(4999).size(), 16u);
}

struct Lookup : Probe {
  fs::path home = proc.root / "home";
  fs::path work = proc.root / "work";
  ProcessDetailsCache cache;
  const std::string uuid = "5b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

  Lookup() {
    fs::create_directories(home / ".claude" / "sessions");
    fs::create_directories(work);
  }
  void agent(uint32_t pid, uint32_t ppid, std::vector<std::string> cmd, std::vector<std::string> env = {},
             uint64_t start_ticks = 0) {
    FakeProcess p;
    p.pid = pid, p.ppid = ppid, p.start_ticks = start_ticks, p.cmd = std::move(cmd), p.env = std::move(env);
    p.cwd = work.string();
    proc.add(p);
  }
  void claude_file(uint32_t pid, const std::string& body, const fs::path& config = {}) {
    std::ofstream((config.empty() ? home / ".claude" : config) / "sessions" / (std::to_string(pid) + ".json")) << body;
  }
  std::optional<AgentSessionMatch> find(uint32_t root, std::vector<uint32_t> pids) {
    probe.refresh();
    return agent_session_of_terminal(probe, root, pids, cache, home);
  }
};

TEST_F(Lookup, ClaudeRegistryFileMustBelongToTheProcess) {
  add(100, 1, 0);
  agent(150, 100, {"node", "/opt/claude-code/cli.js", "--model", "opus", "--bogus"});
  const uint64_t start = FakeProc::kBootTime;
  struct Case {
    std::string body;
    bool match;
  };
  const std::vector<Case> cases = {
      {R"({"sessionId":")" + uuid + R"("})", true},
      {R"({"pid":150,"sessionId":")" + uuid + R"(","kind":"interactive","startedAt":)" +
           std::to_string((start - 5) * 1000) + "}",
       true},
      {R"({"pid":151,"sessionId":")" + uuid + R"("})", false},
      {R"({"kind":"sdk","sessionId":")" + uuid + R"("})", false},
      {R"({"startedAt":)" + std::to_string((start - 6) * 1000) + R"(,"sessionId":")" + uuid + R"("})", false},
      {R"({"sessionId":"not-a-uuid"})", false},
      {R"({"pid":150,"pid":150,"sessionId":")" + uuid + R"("})", false},
      {std::string(65537, ' '), false},
  };
  for (const auto& c : cases) {
    claude_file(150, c.body);
    auto m = find(100, {100, 150});
    ASSERT_EQ(m.has_value(), c.match) << c.body.substr(0, 80);
    if (!m) continue;
    EXPECT_EQ(m->agent, "Claude Code");
    EXPECT_EQ(m->session.session_id, uuid);
    EXPECT_EQ(m->session.cwd, work.string());  // no "cwd" in the file: the process's folder
    EXPECT_FALSE(m->session.config_dir);       // the default folder
    EXPECT_EQ(m->session.args, (std::vector<std::string>{"--model", "opus"}));
  }
}

TEST_F(Lookup, AShellChildSeenBeforeItsExecIsReadAgainAsTheAgent) {
  // The shell's child between fork and exec: the shell's name and command line.
  add(100, 1, 0);
  FakeProcess child;
  child.pid = 150, child.ppid = 100, child.comm = "bash", child.cmd = {"bash"}, child.cwd = work.string();
  proc.add(child);
  EXPECT_FALSE(find(100, {100, 150}));
  // The exec keeps its id and start time.
  proc.remove(150);
  child.comm = "node", child.cmd = {"node", "/opt/claude-code/cli.js"};
  proc.add(child);
  claude_file(150, R"({"sessionId":")" + uuid + R"("})");
  auto m = find(100, {100, 150});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session.session_id, uuid);
}

TEST_F(Lookup, ConfigFolderFromTheEnvironmentAndTheNearestAgentWins) {
  auto cfg = proc.root / "cfg";
  fs::create_directories(cfg / "sessions");
  add(100, 1, 0);
  agent(150, 100, {"claude"}, {"CLAUDE_CONFIG_DIR= " + cfg.string() + " ", "CLAUDE_PROFILE= work "});
  agent(160, 150, {"claude"});
  claude_file(150, R"({"sessionId":")" + uuid + R"(","cwd":"/w/outer"})", cfg);
  claude_file(160, R"({"sessionId":"00000000-0000-4000-8000-000000000000"})");
  auto m = find(100, {100, 160, 150});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session.session_id, uuid);
  EXPECT_EQ(m->session.config_dir, fs::canonical(cfg).string());
  EXPECT_EQ(m->session.profile_name, "work");
  EXPECT_EQ(m->session.cwd, "/w/outer");

  auto c = agent_config_dir(ProcessDetails{"", {"claude"}, {}}, "Claude Code", home);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config_dir, fs::canonical(home / ".claude").string());
  EXPECT_EQ(c->slug, "claude");
  EXPECT_FALSE(c->from_env);
  EXPECT_FALSE(agent_config_dir(ProcessDetails{"", {"aider"}, {}}, "Aider", home));
}

TEST_F(Lookup, CodexRolloutOfTheSameFolderWrittenAfterTheStart) {
  add(100, 1, 0);
  agent(170, 100, {"codex", "--yolo"}, {}, 100 * static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
  const uint64_t start = FakeProc::kBootTime + 100;
  auto day = home / ".codex" / "sessions" / "2025" / "01" / "02";
  fs::create_directories(day);
  auto rollout = [&](const std::string& id, const std::string& cwd, uint64_t mtime, const std::string& meta_id) {
    auto file = day / ("rollout-2025-01-02T03-04-05-" + id + ".jsonl");
    std::ofstream(file) << R"({"type":"session_meta","payload":{)"
                        << (meta_id.empty() ? "" : R"("id":")" + meta_id + R"(",)") << R"("cwd":")" << cwd << "\"}}\n";
    struct utimbuf t {
      static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime(file.c_str(), &t);
  };
  const std::string a = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", b = "1199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b",
                    c = "2199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", d = "3199A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A5B";
  rollout(a, work.string(), start + 10, a);
  rollout(b, work.string(), start + 20, "");  // no id: accepted, and later
  rollout(c, work.string(), start + 30, a);   // id differs from the name: skipped
  rollout(d, work.string(), start - 1, d);    // written before the start: not opened
  rollout("4199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", "/elsewhere", start + 40, "");
  auto m = find(100, {100, 170});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->agent, "Codex");
  EXPECT_EQ(m->session.session_id, b);
  EXPECT_EQ(m->session.cwd, fs::canonical(work).string());
  EXPECT_EQ(m->session.args, (std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"}));
}

TEST_F(Lookup, CodexWalkReachesTodayBehindALongHistory) {
  add(100, 1, 0);
  agent(170, 100, {"codex"});
  const auto sessions = home / ".codex" / "sessions";
  // Over 4096 entries of older days, which ext4 lists in hash order, not by name.
  for (int year = 2000; year < 2026; ++year) {
    auto day = sessions / std::to_string(year) / "01" / "01";
    fs::create_directories(day);
    for (int i = 0; i < 170; ++i) std::ofstream(day / ("rollout-old-" + std::to_string(i) + ".jsonl"));
  }
  const std::string id = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
  // And today's folder itself holds many earlier rollouts.
  auto today = sessions / "2026" / "12" / "17";
  fs::create_directories(today);
  for (int i = 0; i < 12000; ++i) std::ofstream(today / ("rollout-2026-12-17T08-" + std::to_string(i) + ".jsonl"));
  std::ofstream(today / ("rollout-2026-12-17T09-00-00-" + id + ".jsonl"))
      << R"({"type":"session_meta","payload":{"cwd":")" << work.string() << "\"}}\n";
  auto m = find(100, {100, 170});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session.session_id, id);
}

TEST_F(Lookup, RegistryFileThatIsAFifoIsPassedOver) {
  add(100, 1, 0);
  agent(150, 100, {"claude"});
  ASSERT_EQ(::mkfifo((home / ".claude" / "sessions" / "150.json").c_str(), 0600), 0);
  EXPECT_FALSE(find(100, {100, 150}));
}

}  // namespace
