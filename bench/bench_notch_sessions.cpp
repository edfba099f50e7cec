// One notch session round over 20 live Claude Code sessions (ten with a status
// word, ten decided from a 100 KiB transcript) and three Codex profiles (one
// with a rollout being written, two idle), after the first round, so nothing
// has changed: the cost of a second of the notch when all is quiet. The round
// re-reads every registry file and the /proc table; transcripts are not read
// again. Target: well under 10 ms of CPU per round.
// Counters: events emitted during the timed rounds (should be 0).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state_registry.h"
#include "fakes/fake_app.h"
#include "bench/support/scratch.h"
#include "agents/process_probe.h"
#include "notch/sessions/session_loop.h"
#include "platform/process/spawn.h"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

constexpr int kClaudeSessions = 20;

void set_mtime(const fs::path& p, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ::utimes(p.c_str(), tv);
}

struct Fixture {
  fs::path root, home;
  std::vector<pid_t> children;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-bench-notch-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root / "home";
    const fs::path claude = home / ".claude";
    bench::write_file(claude / "settings.json", "{}");
    const std::string tool_line = R"({"type":"assistant","message":{"stop_reason":"tool_use"}})";
    std::string transcript;
    while (transcript.size() < 100 * 1024)
      transcript += R"({"type":"user","message":{"content":"a prompt that fills the file"}})"
                    "\n";
    transcript += tool_line + "\n";
    for (int i = 0; i < kClaudeSessions; ++i) {
      process::Launch l;
      l.program = "sleep";
      l.args = {"600"};
      l.env = process::current_environment();
      l.new_session = true;
      l.die_with_parent = true;
      auto pid = process::spawn(l);
      if (!pid.ok()) continue;
      children.push_back(*pid);
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
      nlohmann::json e = {{"pid", *pid},           {"sessionId", id},
                          {"cwd", "/w/app"},       {"startedAt", static_cast<uint64_t>(time(nullptr)) * 1000},
                          {"kind", "interactive"}, {"entrypoint", "cli"}};
      if (i % 2 == 0) {
        e["status"] = i % 4 == 0 ? "busy" : "idle";
        e["statusUpdatedAt"] = 1000 + i;
      } else {
        bench::write_file(claude / "projects" / "-w-app" / (std::string(id) + ".jsonl"), transcript);
      }
      bench::write_file(claude / "sessions" / (std::to_string(*pid) + ".json"), e.dump());
    }
    // Codex: one rollout being written (dated ahead, so it stays fresh), two idle profiles.
    std::string rollout = R"({"type":"session_meta","payload":{"cwd":"/w"}})"
                          "\n";
    while (rollout.size() < 300 * 1024)
      rollout += R"({"type":"response_item","payload":{"type":"message"}})"
                 "\n";
    rollout += R"({"type":"event_msg","payload":{"type":"task_started"}})"
               "\n";
    const char* profiles[] = {".codex", ".codex-a", ".codex-b"};
    for (int p = 0; p < 3; ++p) {
      const fs::path codex = home / profiles[p];
      bench::write_file(codex / "config.toml", "");
      for (const char* day : {"2026/12/15", "2026/12/16", "2026/12/17"}) {
        const fs::path file = codex / "sessions" / day / "rollout-2026-12-17T09-00-00-x.jsonl";
        bench::write_file(file, p == 0 ? rollout : std::string("{}\n"));
        set_mtime(file, p == 0 ? time(nullptr) + 86400 : 1'700'000'000);
      }
    }
  }
  ~Fixture() {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_NotchRoundUnchanged(benchmark::State& state) {
  Fixture fx;
  auto app_handle = std::make_shared<fakes::FakeApp>(fakes::FakeApp::MainLoop::at_once);
  auto registry = std::make_shared<app::StateRegistry>();
  notch::NotchState notch(app_handle, registry, fx.home, fx.root / "data", usage::UsageState{});
  notch::notch_sessions_round(notch);  // the first round publishes and reads the transcripts
  size_t sessions = 0;
  for (const auto& [id, list] : notch.sessionStore->data.published) sessions += list.size();
  if (sessions != kClaudeSessions + 1) state.SkipWithError("the fixture's sessions were not all found");
  const size_t before = app_handle->event_count();
  for (auto _ : state) notch::notch_sessions_round(notch);
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["events"] = static_cast<double>(app_handle->event_count() - before);
}
BENCHMARK(BM_NotchRoundUnchanged)->Unit(benchmark::kMillisecond);

// The part of a round that is the /proc refresh alone, for comparison.
void BM_ProcessTableRefresh(benchmark::State& state) {
  auto probe = agents::shared_process_probe();
  for (auto _ : state) probe->refresh();
}
BENCHMARK(BM_ProcessTableRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
