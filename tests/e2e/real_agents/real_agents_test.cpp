// The real Claude Code and Codex programs, installed from the npm registry into
// the build tree, started in the program's terminals with real keys (XTest)
// into the real page. Each runs in a network namespace of its own where only
// loopback exists and the stand-in of its service (tests/fakes/agent-services)
// answers; the stand-in's answer follows the words typed as the prompt
// ("velmor-slow": a slow streamed answer; "velmor-tool": a shell command that
// needs the user's permission). What is checked is what the page shows: the
// notch's sessions and usage, the terminal's metrics, the usage reports and the
// saved terminal's resume command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/shown_terminal.h"
#include "fakes/xvfb.h"
#include "notch/state/notch_state.h"
#include "support/eventually.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include "e2e/desk.h"

extern char** environ;

using namespace velmor;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kAgents = VELMOR_AGENTS_DIR;
const fs::path kFakes = fs::path(VELMOR_SOURCE_DIR) / "tests" / "fakes";

fs::path g_root;         // the test's private folder (XDG_DATA_HOME)
fs::path g_home;         // HOME of the program and of the agents
fs::path g_logs;         // what the stand-ins were asked, one file per agent
std::string g_skip;      // why the real agents cannot run here, when they cannot
pid_t g_usage_stand_in;  // the stand-in of the usage endpoints the program asks
std::string g_usage_base;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::none) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (mode != fs::perms::none) fs::permissions(p, mode);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Installs the programs when the fixture step has not (a run of this test alone).
void ensure_agents() {
  const fs::path status = kAgents / "status";
  if (!fs::exists(status)) {
    const std::string cmd = "'" + (fs::path(VELMOR_SOURCE_DIR) / "tests" / "agents" / "install").string() + "' '" +
                            kAgents.string() + "' >&2";
    if (std::system(cmd.c_str()) != 0) {
      g_skip = "the agents' installation failed (tests/agents/install)";
      return;
    }
  }
  std::string line = read_file(status);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line != "ok") g_skip = "the real agents are not installed: " + (line.empty() ? "no status" : line);
  if (g_skip.empty() && std::system("unshare -rn true >/dev/null 2>&1") != 0)
    g_skip = "this machine gives no private network namespace (unshare -rn)";
}

// Ends what the agents left running: the stand-ins and any program started
// from the agents' folders or the test's home (Codex leaves a daemon behind).
void end_leftovers() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code e2;
    const std::string exe = fs::read_symlink(it->path() / "exe", e2).string();
    std::string cmdline = read_file(it->path() / "cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    const bool ours = exe.rfind(kAgents.string(), 0) == 0 || exe.rfind(g_home.string(), 0) == 0 ||
                      cmdline.find(g_root.string()) != std::string::npos;
    if (ours) ::kill(pid, SIGKILL);
  }
}

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_usage_stand_in > 0) {
      ::kill(g_usage_stand_in, SIGTERM);
      ::waitpid(g_usage_stand_in, nullptr, 0);
    }
    // A run of the restart test quits with its agent running, as a user
    // would; the test that started it ends what is left.
    if (!std::getenv("VELMOR_E2E_AGENTS_RUN")) end_leftovers();
  }
};

// A program of the agents' folder, started the way a user's PATH finds it: in
// a network of its own with its service's stand-in, pointed at that stand-in,
// with telemetry and updates off.
void write_wrappers(const fs::path& bin) {
  const std::string sandbox = "exec unshare -rn '" + (kFakes / "in-private-network").string() + "' ";
  const std::string claude = fs::canonical(kAgents / "node_modules" / ".bin" / "claude").string();
  write_file(bin / "claude",
             "#!/bin/sh\n"
             "export ANTHROPIC_BASE_URL=http://127.0.0.1:8765 CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-stand-in\n"
             "export DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1\n"
             "export SLOW_SECONDS=6\n" +
                 sandbox + "'" + (g_logs / "claude.log").string() + "' '" + claude + "' \"$@\"\n",
             fs::perms::owner_all);
  write_file(bin / "codex",
             "#!/bin/sh\n"
             "export OPENAI_API_KEY=sk-stand-in SLOW_SECONDS=5\n" +
                 sandbox + "'" + (g_logs / "codex.log").string() + "' '" +
                 (kAgents / "node_modules" / ".bin" / "codex").string() + "' \"$@\"\n",
             fs::perms::owner_all);
}

// The first-run questions both programs ask, answered as a user would have
// answered them once: folders trusted, no onboarding, the manual permission mode.
void write_agent_settings(const std::vector<fs::path>& folders) {
  json projects = json::object();
  for (const auto& f : folders) projects[f.string()] = {{"hasTrustDialogAccepted", true}};
  write_file(g_home / ".claude.json", json{{"hasCompletedOnboarding", true},
                                           {"hasSeenAutoDefaultNotice", true},
                                           {"hasSeenAutoDefaultNudge", true},
                                           {"hasResetAutoModeOptInForDefaultOffer", true},
                                           {"lastReleaseNotesSeen", "2.1.328"},
                                           {"projects", projects}}
                                          .dump(2));
  write_file(g_home / ".claude" / "settings.json", json{{"permissions", {{"defaultMode", "default"}}}}.dump(2));
  std::string toml =
      "model = \"gpt-stand-in\"\n"
      "model_provider = \"stand-in\"\n"
      "check_for_update_on_startup = false\n\n"
      "[model_providers.stand-in]\n"
      "name = \"stand-in\"\n"
      "base_url = \"http://127.0.0.1:8765/v1\"\n"
      "wire_api = \"responses\"\n"
      "env_key = \"OPENAI_API_KEY\"\n\n"
      "[analytics]\n"
      "enabled = false\n";
  for (const auto& f : folders) toml += "\n[projects." + json(f.string()).dump() + "]\ntrust_level = \"trusted\"\n";
  write_file(g_home / ".codex" / "config.toml", toml);
}

}  // namespace

// A home of its own with both programs configured, the wrappers first on PATH,
// a window manager for the keyboard's focus, and the usage endpoints the notch
// asks on a loopback stand-in.
void velmor::e2e::configure(host::RunOptions& options) {
  g_root = fs::path(std::getenv("XDG_DATA_HOME"));
  g_home = g_root / "home";
  g_logs = g_root / "service-logs";
  fs::create_directories(g_logs);
  ::testing::AddGlobalTestEnvironment(new Cleanup);  // NOLINT: gtest owns it
  ensure_agents();
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  fs::create_directories(g_home / "claude-work");
  fs::create_directories(g_home / "codex-work");
  write_agent_settings({g_home, g_home / "claude-work", g_home / "codex-work"});
  // The terminal's login shell sets PATH afresh; the user's own programs come
  // first through ~/.profile, as Debian's skeleton has it.
  write_file(g_home / ".profile", "if [ -d \"$HOME/.local/bin\" ]; then PATH=\"$HOME/.local/bin:$PATH\"; fi\n");
  if (g_skip.empty()) write_wrappers(g_home / ".local" / "bin");
  const fs::path port_file = g_root / "usage-stand-in.port";
  g_usage_stand_in = spawn({"/usr/bin/python3", (kFakes / "agent-services").string(), "--port-file", port_file.string(),
                            "--log", (g_logs / "usage.log").string()});
  support::eventually([&] { return fs::exists(port_file); }, 10s, 20ms);
  g_usage_base = "http://127.0.0.1:" + read_file(port_file);
  fakes::ensure_window_manager();
  options.after_setup = [](host::GtkHost& host) {
    if (auto notch = host.states()->get<notch::NotchState>()) {
      notch->endpoints.anthropic_base = g_usage_base;
      notch->endpoints.chatgpt_base = g_usage_base;
      notch->endpoints.desktop_cache_dir = g_home / "no-desktop-cache";
    }
  };
}

namespace {

#define SKIP_WITHOUT_AGENTS() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

const char* kPrelude = R"(
  const V = window.__VELMOR__;
  const until = async (cond, ms = 15000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const v = await cond();
      if (v) return v;
    }
    return null;
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const pane = () => $(".term-pane.shown");
  const shownText = () => [...(pane()?.querySelectorAll(".xterm-rows > div") || [])].map(d => d.textContent).join("\n");
  // The notch's session buttons as the user sees them.
  const sessions = () => $$("#notch .session").map(b => ({
    id: b.dataset.session, tag: b.dataset.tag, state: [...b.classList].find(c => c.startsWith("state-"))?.slice(6),
    name: b.querySelector(".session-name")?.textContent ?? null,
    stateText: b.querySelector(".session-state")?.textContent ?? null, title: b.title}));
  await until(() => !$("#workspace").hidden);
)";

json page(const std::string& body, int timeout_ms = 90000) {
  auto r = host::call_js(*g_host, std::string(kPrelude) + body, timeout_ms);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

// The keyboard at the pace the agents' prompts want: Enter waits a little
// longer, so that a line's keys are never taken for a paste with it.
class Desk : public e2e::Desk {
 public:
  void type(const std::string& text, std::chrono::milliseconds gap = 12ms) { e2e::Desk::type(text, gap, 150ms); }
};

// Types a line into an agent's own prompt at a person's pace. Both programs
// take keys that come fast for a paste, in which Enter is a new line.
void say(Desk& desk, const std::string& line) {
  desk.type(line, 70ms);
  std::this_thread::sleep_for(800ms);
  desk.type("\r");
}

// The same for Codex, which in the page's terminal lets the first Enter after
// a typed line go by now and then: Enter again until `taken` holds.
template <class Taken>
bool say_to_codex(Desk& desk, const std::string& line, Taken&& taken) {
  desk.type(line, 70ms);
  std::this_thread::sleep_for(800ms);
  for (int i = 0; i < 4; ++i) {
    desk.type("\r");
    if (support::eventually(taken, 3s, 100ms)) return true;
  }
  return false;
}

const e2e::PageScript kPage = [](const std::string& body) { return page(body); };

// Waits for the shown terminal's screen to hold `text`.
bool shows(const std::string& text, int ms = 30000) { return e2e::terminal_shows(kPage, text, ms); }

// The shown terminal, focused, at its shell's prompt.
void ready_terminal() { ASSERT_TRUE(e2e::focus_shown_terminal(kPage)); }

struct Terminal {
  std::string tag;
  uint32_t id = 0;
};

// Opens a terminal with the page's button and shows it, at its prompt.
Terminal new_terminal(Desk& desk) {
  json button = page(R"(
    const b = $("#new-terminal").getBoundingClientRect();
    window.__panes = $$(".term-pane").length;
    return {x: b.x + b.width / 2, y: b.y + b.height / 2};
  )");
  EXPECT_TRUE(button.is_object()) << button;
  if (!button.is_object()) return {};
  desk.click(button["x"].get<double>(), button["y"].get<double>());
  json found = page(R"(
    await until(() => $$(".term-pane").length > window.__panes && pane() === $$(".term-pane").at(-1));
    const tag = pane()?.dataset.tag;
    const info = await until(async () => (await V.invoke("pty_list")).find(t => t.tag === tag && t.pid));
    return info ? {tag, id: info.id} : null;
  )");
  EXPECT_TRUE(found.is_object()) << "no new terminal";
  if (!found.is_object()) return {};
  ready_terminal();
  return {found["tag"], found["id"]};
}

// The notch's session shown for the terminal `tag` once `state` holds
// (null when it does not within `ms`).
json session_of(const std::string& tag, const std::string& state, int ms = 60000) {
  return page("return await until(() => sessions().find(s => s.tag === " + json(tag).dump() +
                  " && s.state === " + json(state).dump() + "), " + std::to_string(ms) + ");",
              ms + 30000);
}

// The terminal's metrics from the page's `pty_metrics`, once `ready` (a JS
// expression over the record `m`) holds.
json metrics_of(uint32_t id, const std::string& ready = "true") {
  return page("return await until(async () => { const m = (await V.invoke('pty_metrics')).find(m => m.id === " +
                  std::to_string(id) + "); return m && (" + ready + ") ? m : null; }, 30000);",
              60000);
}

// The lines of a stand-in's log.
std::vector<json> asked(const std::string& agent) {
  std::vector<json> out;
  std::ifstream in(g_logs / (agent + ".log"));
  for (std::string line; std::getline(in, line);) {
    try {
      out.push_back(json::parse(line));
    } catch (...) {
    }
  }
  return out;
}

// True when some request to the stand-in carried `text` in its body.
bool stand_in_was_asked(const std::string& agent, const std::string& text) {
  for (const auto& r : asked(agent))
    if (r["body"].dump().find(text) != std::string::npos) return true;
  return false;
}

TEST(RealAgents, TheNotchFollowsAClaudeCodeSessionThroughItsStatesAndDropsItWhenItEnds) {
  SKIP_WITHOUT_AGENTS();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const Terminal term = new_terminal(desk);
  ASSERT_FALSE(term.tag.empty());
  desk.type("cd ~/claude-work && claude\r");

  // The program is recognised in its terminal, and the notch lists its
  // session, idle, with the terminal's tag.
  json idle = session_of(term.tag, "idle");
  ASSERT_TRUE(idle.is_object()) << "no idle Claude Code session in the notch: " << page("return sessions();")
                                << "\nthe terminal shows:\n"
                                << page("return shownText();");
  EXPECT_EQ(idle["stateText"], " · ocioso") << idle;
  EXPECT_EQ(idle["id"].get<std::string>().rfind("claude.", 0), 0u) << idle;
  json metrics = metrics_of(term.id, "m.agent === 'Claude Code'");
  ASSERT_TRUE(metrics.is_object()) << "pty_metrics did not name the agent";
  EXPECT_EQ(metrics["agentConfigDir"], (g_home / ".claude").string()) << metrics;

  // A slow streamed answer: busy while it streams, idle again after it.
  say(desk, "velmor-slow please");
  json busy = session_of(term.tag, "busy", 20000);
  ASSERT_TRUE(busy.is_object()) << page("return sessions();");
  EXPECT_EQ(busy["id"], idle["id"]);
  EXPECT_TRUE(session_of(term.tag, "idle").is_object()) << page("return sessions();");
  EXPECT_TRUE(shows("Resposta lenta, pedaço por pedaço."));
  EXPECT_TRUE(stand_in_was_asked("claude", "velmor-slow please"));

  // A shell command the model wants to run: the session waits for the user's
  // permission, and the notch says what for.
  say(desk, "velmor-tool now");
  json waiting = session_of(term.tag, "waiting", 30000);
  ASSERT_TRUE(waiting.is_object()) << page("return sessions();");
  EXPECT_NE(waiting["title"].get<std::string>().find("permission prompt"), std::string::npos) << waiting;
  json turn = metrics_of(term.id, "m.agentTurn?.state === 'waiting'");
  ASSERT_TRUE(turn.is_object()) << "the terminal's agent turn is not waiting";
  EXPECT_EQ(turn["agentTurn"]["waitingFor"], "permission prompt") << turn;
  ASSERT_TRUE(shows("Do you want to proceed?"));
  desk.type("\r");  // "1. Yes"
  EXPECT_TRUE(session_of(term.tag, "idle").is_object()) << page("return sessions();");
  EXPECT_TRUE(shows("Pronto: o comando rodou."));
  EXPECT_TRUE(support::eventually([] { return fs::exists(g_home / "claude-work" / "velmor-tool-ran"); }, 10s));

  // Leaving the program drops its session from the notch.
  say(desk, "/exit");
  json gone = page("return !!(await until(() => !sessions().some(s => s.id === " + idle["id"].dump() + "), 30000));");
  EXPECT_EQ(gone, true) << page("return sessions();");
}

}  // namespace

namespace {

// The notch's usage strip for `profile` once `ready` (a JS expression over
// its element `u`) holds: its source and, per window, its id and percent.
json usage_shown(const std::string& profile, const std::string& ready) {
  return page("const sel = " + json("#notch .usage[data-profile=\"" + profile + "\"]").dump() + R"(;
    const read = () => {
      const u = $(sel);
      return u && {source: u.dataset.source, windows: [...u.querySelectorAll(".window")].map(w => ({
        id: w.dataset.window, percent: w.querySelector(".window-percent")?.textContent ?? null}))};
    };
    const ok = await until(() => { const u = $(sel); return u && ()" +
                  ready + R"(); }, 30000);
    return ok ? read() : {timedOut: read()};
  )",
              60000);
}

// The notch's refresh button, clicked as a user clicks it.
void click_refresh(Desk& desk) {
  json b = page(R"(const b = $("#notch .notch-actions > button:first-child").getBoundingClientRect();
                   return {x: b.x + b.width / 2, y: b.y + b.height / 2};)");
  ASSERT_TRUE(b.is_object()) << b;
  desk.click(b["x"].get<double>(), b["y"].get<double>());
}

TEST(RealAgents, ACodexSessionAppearsFromItsRolloutAndItsRateLimitsReachTheNotchAndTheUsageReport) {
  SKIP_WITHOUT_AGENTS();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const Terminal term = new_terminal(desk);
  ASSERT_FALSE(term.tag.empty());
  desk.type("cd ~/codex-work && codex\r");
  ASSERT_TRUE(shows("for shortcuts")) << page("return shownText();");
  ASSERT_TRUE(say_to_codex(desk, "velmor-slow hello codex", [] {
    return stand_in_was_asked("codex", "velmor-slow hello codex");
  })) << page("return shownText();");

  // The turn is seen from the session's rollout: working, then done.
  const std::string codex_session = R"(sessions().find(s => s.id.startsWith("codex.rollout-") && s.state === )";
  json busy = page("return await until(() => " + codex_session + "'busy'), 30000);");
  ASSERT_TRUE(busy.is_object()) << page("return sessions();") << page("return shownText();");
  EXPECT_EQ(busy["tag"], "") << "the rollout names no terminal: " << busy;
  json done = page("return await until(() => " + codex_session + "'success'), 30000);");
  ASSERT_TRUE(done.is_object()) << page("return sessions();");
  EXPECT_EQ(done["id"], busy["id"]);
  EXPECT_EQ(done["stateText"], " · concluído") << done;
  EXPECT_TRUE(shows("Olá do serviço simulado."));

  json metrics = metrics_of(term.id, "m.agent === 'Codex' && m.agentTurn?.state === 'done'");
  ASSERT_TRUE(metrics.is_object()) << "pty_metrics: " << page("return await V.invoke('pty_metrics');");
  EXPECT_EQ(metrics["agentConfigDir"], (g_home / ".codex").string()) << metrics;

  // The rate limits Codex recorded in its rollout: the usage report's windows...
  json report = page(R"(return await until(async () => (await V.invoke("ai_usage")).find(r => r.agent === "Codex" &&
                                                      r.profile === "codex" && r.windows.length === 2), 30000);)");
  ASSERT_TRUE(report.is_object()) << page("return await V.invoke('ai_usage');");
  EXPECT_EQ(report["source"], "sessão do Codex") << report;
  EXPECT_EQ(report["stale"], false) << report;
  EXPECT_EQ(report["configDir"], (g_home / ".codex").string()) << report;
  const json& primary = report["windows"][0];
  const json& secondary = report["windows"][1];
  EXPECT_EQ(primary["id"], "primary");
  EXPECT_EQ(primary["label"], "5 h");
  EXPECT_EQ(primary["usedPercent"], 23.5);
  EXPECT_EQ(primary["windowMinutes"], 300);
  EXPECT_TRUE(primary["resetsAtMs"].is_number_unsigned()) << primary;
  EXPECT_EQ(secondary["id"], "secondary");
  EXPECT_EQ(secondary["label"], "Semana");
  EXPECT_EQ(secondary["usedPercent"], 61);
  EXPECT_EQ(secondary["windowMinutes"], 10080);

  // ...and the notch's strip, which falls back to the rollout without a login.
  click_refresh(desk);
  json strip = usage_shown("codex", "u.dataset.source === 'rollout'");
  ASSERT_FALSE(strip.contains("timedOut")) << strip;
  EXPECT_EQ(strip["windows"],
            (json{{{"id", "primary"}, {"percent", "24%"}}, {{"id", "secondary"}, {"percent", "61%"}}}))
      << strip;

  // Back to the terminal (the click took the keyboard's focus).
  page(R"(pane().querySelector(".xterm-helper-textarea").focus(); return true;)");
  EXPECT_TRUE(say_to_codex(desk, "/exit", [] { return page("return /[$#] *$/m.test(shownText());") == true; }))
      << page("return shownText();");
}

}  // namespace

namespace {

// The registry file the real Claude Code keeps for the notch session `id`
// ("claude.<pid>").
json claude_registry(const json& session) {
  const std::string id = session["id"];
  try {
    return json::parse(read_file(g_home / ".claude" / "sessions" / (id.substr(id.find('.') + 1) + ".json")));
  } catch (...) {
    return json();
  }
}

TEST(RealAgents, TheStatusLineHookRunsInTheRealClaudeCodeAndWhatItPublishesReachesTheUsageReportAndTheNotch) {
  SKIP_WITHOUT_AGENTS();
  json installed = page(R"(return await V.invoke("ai_install_claude_hook");)");
  const fs::path script = g_home / ".velmor" / "claude-statusline.py";
  EXPECT_EQ(installed, (json{{"hookPath", script.string()},
                             {"installed", 1},
                             {"kept", json::array()},
                             {"profiles", json::array({".claude"})}}));
  json settings = json::parse(read_file(g_home / ".claude" / "settings.json"));
  EXPECT_EQ(settings["permissions"]["defaultMode"], "default") << "the user's settings stay";

  Desk desk;
  ASSERT_TRUE(desk.ok());
  const Terminal term = new_terminal(desk);
  ASSERT_FALSE(term.tag.empty());
  desk.type("cd ~/claude-work && claude\r");
  json session = session_of(term.tag, "idle");
  ASSERT_TRUE(session.is_object()) << page("return sessions();") << page("return shownText();");
  say(desk, "hello status line");
  ASSERT_TRUE(shows("Olá do serviço simulado."));

  // Claude Code ran the script with its status on standard input: the
  // profile's usage file holds the limits the service reported and the session.
  const fs::path usage_file = g_root / "com.halventlab.velmor" / "ai-usage" / "claude" / "claude.json";
  json published;
  ASSERT_TRUE(support::eventually(
      [&] {
        try {
          published = json::parse(read_file(usage_file));
          return published["windows"].size() == 2;
        } catch (...) {
          return false;
        }
      },
      30s, 200ms))
      << "no usage file from the status line: " << read_file(usage_file);
  const json registry = claude_registry(session);
  ASSERT_TRUE(registry.is_object());
  EXPECT_EQ(published["agent"], "Claude Code");
  EXPECT_EQ(published["profile"], "claude");
  EXPECT_EQ(published["configDir"], (g_home / ".claude").string());
  EXPECT_EQ(published["sessionId"], registry["sessionId"]) << published;
  EXPECT_EQ(published["cwd"], (g_home / "claude-work").string());
  EXPECT_EQ(published["raw"]["five_hour"]["used_percentage"], 31) << published;

  // The usage report reads it...
  json report =
      page(R"(return await until(async () => (await V.invoke("ai_usage")).find(r => r.agent === "Claude Code" &&
                                                      r.profile === "claude" && r.source === "statusline"), 30000);)");
  ASSERT_TRUE(report.is_object()) << page("return await V.invoke('ai_usage');");
  EXPECT_EQ(report["stale"], false);
  ASSERT_EQ(report["windows"].size(), 2u) << report;
  EXPECT_EQ(report["windows"][0]["id"], "five_hour") << report;
  EXPECT_EQ(report["windows"][0]["label"], "Sessão") << report;
  EXPECT_EQ(report["windows"][0]["usedPercent"], 31) << report;
  EXPECT_EQ(report["windows"][1]["id"], "seven_day") << report;
  EXPECT_EQ(report["windows"][1]["label"], "Semana") << report;
  EXPECT_EQ(report["windows"][1]["usedPercent"], 12) << report;
  ASSERT_FALSE(report["sessions"].empty()) << report;
  EXPECT_EQ(report["sessions"][0]["sessionId"], registry["sessionId"]) << report;
  EXPECT_EQ(report["sessions"][0]["cwd"], (g_home / "claude-work").string()) << report;

  // ...and so does the notch's strip.
  click_refresh(desk);
  json strip = usage_shown("claude", "u.dataset.source === 'statusline'");
  ASSERT_FALSE(strip.contains("timedOut")) << strip;
  ASSERT_EQ(strip["windows"].size(), 2u) << strip;
  EXPECT_EQ(strip["windows"][0]["percent"], "31%") << strip;
  EXPECT_EQ(strip["windows"][1]["percent"], "12%") << strip;

  page(R"(pane().querySelector(".xterm-helper-textarea").focus(); return true;)");
  say(desk, "/exit");
  EXPECT_TRUE(page("return !!(await until(() => !sessions().some(s => s.id === " + session["id"].dump() +
                   "), 30000));") == true);
}

}  // namespace

namespace {

// The saved record of the terminal `tag` once its agent session is `ready`
// (a predicate over the record's "agent").
template <class Ready>
json saved_record(const std::string& tag, Ready&& ready) {
  const fs::path file = g_root / "com.halventlab.velmor" / "terminals" / (tag + ".json");
  json record;
  support::eventually(
      [&] {
        try {
          record = json::parse(read_file(file));
          return record["agent"].is_object() && ready(record["agent"]);
        } catch (...) {
          return false;
        }
      },
      30s, 200ms);
  return record;
}

// True when one request to the stand-in carried all of `texts`.
bool one_request_carried(const std::string& agent, const std::vector<std::string>& texts) {
  for (const auto& r : asked(agent)) {
    const std::string body = r["body"].dump();
    if (std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return body.find(t) != std::string::npos; }))
      return true;
  }
  return false;
}

TEST(RealAgents, LaunchedInAnIdleShellAClaudeCodeSessionIsSavedWithTheTerminalAndItsResumeCommandResumesIt) {
  SKIP_WITHOUT_AGENTS();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const Terminal term = new_terminal(desk);
  ASSERT_FALSE(term.tag.empty());
  json launched = page("return await V.invoke('pty_launch_agent', {id: " + std::to_string(term.id) +
                       ", agent: 'claude', profile: 'claude'}).then(v => ({ok: v}), e => ({error: e}));");
  ASSERT_EQ(launched, (json{{"ok", nullptr}}));
  json session = session_of(term.tag, "idle");
  ASSERT_TRUE(session.is_object()) << page("return sessions();") << page("return shownText();");
  say(desk, "velmor-resume-claude remember this");
  ASSERT_TRUE(shows("Olá do serviço simulado."));

  // The autosave ties the terminal to the session; its resume command is the
  // program's, in the shell's syntax.
  const std::string id = claude_registry(session).value("sessionId", "");
  ASSERT_FALSE(id.empty());
  json record = saved_record(term.tag, [&](const json& a) { return a.value("sessionId", "") == id; });
  ASSERT_EQ(record["agent"]["sessionId"], id) << record;
  EXPECT_EQ(record["agent"]["agent"], "Claude Code") << record;
  EXPECT_EQ(record["agent"]["cwd"], g_home.string()) << record;
  json saved = page("return await V.invoke('pty_saved', {tag: " + json(term.tag).dump() + "});");
  ASSERT_TRUE(saved["resume"].is_object()) << saved;
  EXPECT_EQ(saved["resume"]["agent"], "Claude Code");
  const std::string command = saved["resume"]["command"];
  EXPECT_EQ(command, "claude --resume " + id);

  say(desk, "/exit");
  ASSERT_TRUE(page("return !!(await until(() => !sessions().some(s => s.id === " + session["id"].dump() +
                   ") && /[$#] *$/m.test(shownText()), 30000));") == true)
      << page("return shownText();");

  // The command typed into the shell, as the restored terminal's resume button
  // writes it: the same conversation goes on.
  desk.type(command + "\r");
  json resumed = session_of(term.tag, "idle");
  ASSERT_TRUE(resumed.is_object()) << page("return sessions();") << page("return shownText();");
  EXPECT_EQ(claude_registry(resumed)["sessionId"], id);
  say(desk, "velmor-after-resume");
  EXPECT_TRUE(support::eventually(
      [] {
        return one_request_carried("claude", {"velmor-after-resume", "velmor-resume-claude remember this"});
      },
      30s, 200ms))
      << "the resumed session did not carry its earlier conversation";
  say(desk, "/exit");
  EXPECT_TRUE(page("return !!(await until(() => !sessions().some(s => s.tag === " + json(term.tag).dump() +
                   "), 30000));") == true);
}

TEST(RealAgents, LaunchedInAnIdleShellACodexSessionIsSavedWithTheTerminalAndItsResumeCommandResumesIt) {
  SKIP_WITHOUT_AGENTS();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const Terminal term = new_terminal(desk);
  ASSERT_FALSE(term.tag.empty());
  json launched = page("return await V.invoke('pty_launch_agent', {id: " + std::to_string(term.id) +
                       ", agent: 'codex', profile: 'codex'}).then(v => ({ok: v}), e => ({error: e}));");
  ASSERT_EQ(launched, (json{{"ok", nullptr}}));
  ASSERT_TRUE(shows("for shortcuts")) << page("return shownText();");
  ASSERT_TRUE(say_to_codex(desk, "velmor-resume-codex remember this", [] {
    return stand_in_was_asked("codex", "velmor-resume-codex remember this");
  })) << page("return shownText();");
  ASSERT_TRUE(shows("Olá do serviço simulado."));

  json record = saved_record(term.tag, [](const json& a) { return a.value("agent", "") == "Codex"; });
  ASSERT_TRUE(record["agent"].is_object()) << record;
  const std::string id = record["agent"]["sessionId"];
  EXPECT_EQ(record["agent"]["cwd"], g_home.string()) << record;
  // The session id is the one of the rollout Codex writes.
  bool rollout_found = false;
  for (auto& e : fs::recursive_directory_iterator(g_home / ".codex" / "sessions"))
    if (e.path().filename().string().find(id) != std::string::npos) rollout_found = true;
  EXPECT_TRUE(rollout_found) << id;
  json saved = page("return await V.invoke('pty_saved', {tag: " + json(term.tag).dump() + "});");
  ASSERT_TRUE(saved["resume"].is_object()) << saved;
  EXPECT_EQ(saved["resume"]["agent"], "Codex");
  const std::string command = saved["resume"]["command"];
  EXPECT_EQ(command, "codex resume " + id);

  ASSERT_TRUE(say_to_codex(desk, "/exit", [] { return page("return /[$#] *$/m.test(shownText());") == true; }))
      << page("return shownText();");

  // A clear screen first: what the ended session drew is not taken for the new one.
  desk.type("clear; " + command + "\r");
  ASSERT_TRUE(shows("for shortcuts")) << page("return shownText();");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(say_to_codex(
      desk, "velmor-after-resume-codex",
      [] {
        return one_request_carried("codex", {"velmor-after-resume-codex", "velmor-resume-codex remember this"});
      }))
      << "the resumed session did not carry its earlier conversation: " << page("return shownText();");
  EXPECT_TRUE(say_to_codex(desk, "/exit", [] { return page("return /[$#] *$/m.test(shownText());") == true; }))
      << page("return shownText();");
}

}  // namespace

namespace {

// Set in the copies of this program that the restart test runs: which run it
// is, where it reports, and the file whose appearance tells it to quit.
constexpr const char* kRun = "VELMOR_E2E_AGENTS_RUN";
constexpr const char* kRunReport = "VELMOR_E2E_RUN_REPORT";
constexpr const char* kRunQuit = "VELMOR_E2E_RUN_QUIT";

void report_and_wait(const json& out) {
  const std::string report = std::getenv(kRunReport);
  std::ofstream(report + ".part") << out.dump();
  fs::rename(report + ".part", report);
  support::eventually([] { return fs::exists(std::getenv(kRunQuit)); }, 180s, 100ms);
}

// One run of the program for the restart test. The first starts Claude Code in
// a terminal, talks to it and quits with it running; the second finds that
// terminal restored with its offer to resume, takes it, and goes on talking.
TEST(RealAgents, RunOfTheProgram) {
  const char* run = std::getenv(kRun);
  if (!run || !std::getenv(kRunReport) || !std::getenv(kRunQuit)) GTEST_SKIP() << "run by the restart test only";
  SKIP_WITHOUT_AGENTS();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  json out = json::object();
  if (std::string(run) == "first") {
    const Terminal term = new_terminal(desk);
    ASSERT_FALSE(term.tag.empty());
    page("return await V.invoke('pty_launch_agent', {id: " + std::to_string(term.id) +
         ", agent: 'claude', profile: 'claude'});");
    json session = session_of(term.tag, "idle");
    ASSERT_TRUE(session.is_object()) << page("return shownText();");
    say(desk, "velmor-restart-claude remember this");
    ASSERT_TRUE(shows("Olá do serviço simulado."));
    const std::string id = claude_registry(session).value("sessionId", "");
    json record = saved_record(term.tag, [&](const json& a) { return a.value("sessionId", "") == id; });
    ASSERT_EQ(record["agent"]["sessionId"], id) << record;
    // The web view keeps what the page stored (its terminals' tags) a moment
    // after it stored it.
    std::this_thread::sleep_for(3s);
    out = {{"tag", term.tag}, {"sessionId", id}};
  } else {
    const std::string tag = std::getenv("VELMOR_E2E_AGENTS_TAG");
    // The saved terminal comes back with the offer to resume its agent.
    json tab = page("return await until(() => { const b = $(`.tab[data-tag=\"" + tag +
                    "\"] .tab-title`)?.getBoundingClientRect(); return b && {x: b.x + b.width / 2, y: b.y + b.height / "
                    "2}; }, 30000);");
    ASSERT_TRUE(tab.is_object()) << "the saved terminal was not restored";
    desk.click(tab["x"].get<double>(), tab["y"].get<double>());
    json offer = page("const b = await until(() => pane()?.dataset.tag === " + json(tag).dump() +
                      " && /[$#] *$/m.test(shownText()) && $(\"[data-role=resume]\"), 30000);"
                      " if (!b) return null; const r = b.getBoundingClientRect();"
                      " return {x: r.x + r.width / 2, y: r.y + r.height / 2, text: b.textContent};");
    ASSERT_TRUE(offer.is_object()) << "no offer to resume: " << page("return document.body.innerText;");
    out["offer"] = offer["text"];
    desk.click(offer["x"].get<double>(), offer["y"].get<double>());
    json session = session_of(tag, "idle");
    ASSERT_TRUE(session.is_object()) << page("return shownText();");
    out["sessionId"] = claude_registry(session).value("sessionId", "");
    page(R"(pane().querySelector(".xterm-helper-textarea").focus(); return true;)");
    say(desk, "velmor-after-restart");
    out["carried"] = support::eventually(
        [] {
          return one_request_carried("claude", {"velmor-after-restart", "velmor-restart-claude remember this"});
        },
        30s, 200ms);
    say(desk, "/exit");
  }
  report_and_wait(out);
}

// Starts a run of this program on the data folder `data`; gives its pid.
pid_t start_run(const fs::path& data, const std::string& run, const fs::path& report, const fs::path& quit,
                const std::string& tag = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (v.rfind("VELMOR_E2E_", 0) != 0) env.push_back(v);
  }
  env.push_back("VELMOR_E2E_DATA_HOME=" + data.string());
  env.push_back(std::string(kRun) + "=" + run);
  env.push_back(std::string(kRunReport) + "=" + report.string());
  env.push_back(std::string(kRunQuit) + "=" + quit.string());
  env.push_back("VELMOR_E2E_AGENTS_TAG=" + tag);
  std::vector<std::string> args = {"e2e_real_agents", "--gtest_filter=RealAgents.RunOfTheProgram", "--gtest_brief=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe");
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

json wait_report(const fs::path& report, pid_t pid) {
  json got;
  support::eventually(
      [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;  // ended without a report
        got = json::parse(read_file(report), nullptr, false);
        return got.is_object();
      },
      240s, 200ms);
  return got;
}

// Quits a run and waits for it; false when it had to be killed.
bool end_run(pid_t pid, const fs::path& quit) {
  std::ofstream(quit) << "quit\n";
  const bool ended = support::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60s, 100ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ended;
}

TEST(RealAgents, AfterTheProgramQuitsWithClaudeCodeRunningTheRestoredTerminalResumesItsSession) {
  if (std::getenv(kRun)) GTEST_SKIP() << "a run of the restart test";
  SKIP_WITHOUT_AGENTS();
  const fs::path d = g_root / "restart";
  const fs::path data = d / "data";
  fs::create_directories(data);
  const pid_t first = start_run(data, "first", d / "report1", d / "quit1");
  ASSERT_GT(first, 0);
  const json one = wait_report(d / "report1", first);
  EXPECT_TRUE(end_run(first, d / "quit1"));
  ASSERT_TRUE(one.contains("tag") && one.contains("sessionId")) << "the first run did not save its agent: " << one;

  const pid_t second = start_run(data, "second", d / "report2", d / "quit2", one["tag"]);
  ASSERT_GT(second, 0);
  const json two = wait_report(d / "report2", second);
  EXPECT_TRUE(end_run(second, d / "quit2"));
  EXPECT_EQ(two["offer"], "Retomar Claude Code") << two;
  EXPECT_EQ(two["sessionId"], one["sessionId"]) << two;
  EXPECT_EQ(two["carried"], true) << "the resumed session did not carry its earlier conversation: " << two;
}

}  // namespace
