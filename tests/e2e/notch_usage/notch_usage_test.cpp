// The notch's usage strip as the user sees it in the real program: fixture
// profiles in a private home, a loopback stand-in for the Claude usage endpoint,
// an unreachable Codex endpoint, and a notification server on a private session
// bus. What is checked is the strip's text and hover titles after clicks on its
// refresh button, and the notifications the server is asked to show.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "fakes/loopback_http.h"
#include "notch/state/notch_state.h"
#include "support/eventually.h"
#include "support/fake_notification_server.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmor;
using e2e::g_host;
using e2e::on_main;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinute = 60'000;

fs::path g_home;
int64_t g_start_ms = 0;
// What the Claude usage stand-in answers; the test raises it between refreshes.
fakes::SharedText g_claude_answer;
std::unique_ptr<fakes::LoopbackHttp> g_claude_endpoint;
std::unique_ptr<support::FakeNotificationServer> g_notifications;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string http_json(const json& body) {
  const std::string text = body.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

std::string rfc3339(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A Codex rollout whose last line holds the rate limits Codex last saw: a 5 h
// window at 40 % resetting in 3 h 30 min and a weekly one at 12 % resetting in
// three days.
void write_rollout(const fs::path& codex_dir) {
  const int64_t now_s = g_start_ms / 1000;
  json limits = {{"primary", {{"used_percent", 40.0}, {"window_minutes", 300}, {"resets_at", now_s + 12'600}}},
                 {"secondary", {{"used_percent", 12.0}, {"window_minutes", 10'080}, {"resets_at", now_s + 259'200}}}};
  json line = {{"timestamp", rfc3339(g_start_ms)},
               {"type", "event_msg"},
               {"payload", {{"type", "token_count"}, {"rate_limits", limits}}}};
  write(codex_dir / "sessions" / "2026" / "12" / "27" / "rollout-2026-12-27T10-00-00-a1.jsonl",
        json{{"timestamp", rfc3339(g_start_ms)}, {"type", "session_meta"}, {"payload", {{"cwd", "/tmp"}}}}.dump() +
            "\n" + line.dump() + "\n");
}

// The centre of the page element `selector`, on the screen.
struct Point {
  int x = -1, y = -1;
};

Point screen_point(const std::string& selector) {
  auto r = host::call_js(*g_host, "const e = document.querySelector(" + json(selector).dump() +
                                      "); if (!e) return null; const b = e.getBoundingClientRect();"
                                      " return {x: b.left + b.width / 2, y: b.top + b.height / 2};");
  if (!r.ok || !r.value.is_object()) return {};
  const double px = r.value["x"], py = r.value["y"];
  return on_main([px, py] {
    GtkWidget* view = GTK_WIDGET(g_host->view());
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
    if (!gtk_widget_get_has_window(view)) {
      GtkAllocation al;
      gtk_widget_get_allocation(view, &al);
      ox += al.x;
      oy += al.y;
    }
    const double zoom = webkit_web_view_get_zoom_level(g_host->view());
    return Point{ox + static_cast<int>(px * zoom), oy + static_cast<int>(py * zoom)};
  });
}

void click_at(Point p) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  XTestFakeMotionEvent(x, -1, p.x, p.y, CurrentTime);
  XFlush(x);
  XTestFakeMotionEvent(x, -1, p.x + 1, p.y, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  XCloseDisplay(x);
}

// A click on the strip's refresh button, repeated until the Claude stand-in
// has been asked once more than before (a click that lands before the button
// takes pointer events is simply tried again).
void click_refresh() {
  const size_t before = g_claude_endpoint->requests().size();
  ASSERT_TRUE(support::eventually(
      [&] {
        const Point p = screen_point("#notch .notch-actions > button:first-child");
        if (p.x < 0) return false;
        click_at(p);
        return support::eventually([&] { return g_claude_endpoint->requests().size() > before; },
                                   std::chrono::seconds(3), std::chrono::milliseconds(20));
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << "no refresh reached the usage endpoint";
}

// The strip's rendering of one profile once `ready` (a JS expression over the
// profile's element `u`) holds: its title, the age beside it, its source, and
// per window its name, percent, reset and level.
json shown_profile(const std::string& profile, const std::string& ready) {
  const std::string sel = json("#notch .usage[data-profile=\"" + profile + "\"]").dump();
  auto r = host::call_js(*g_host,
                         "const sel = " + sel + ";" + R"(
    const read = () => {
      const u = document.querySelector(sel);
      if (!u) return null;
      const windows = [...u.querySelectorAll(".window")].map(w => ({
        id: w.dataset.window,
        name: w.querySelector(".window-name")?.textContent ?? null,
        percent: w.querySelector(".window-percent")?.textContent ?? null,
        reset: w.querySelector(".window-reset")?.textContent ?? null,
        level: [...w.classList].find(c => c.startsWith("level-")) ?? null,
      }));
      return {title: u.getAttribute("title"), age: u.querySelector(".usage-age")?.textContent ?? null,
              source: u.dataset.source, windows};
    };
    const ready = u => )" + ready +
                             R"(;
    for (const end = Date.now() + 20000; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const u = document.querySelector(sel);
      if (u && ready(u)) return read();
    }
    return {timedOut: read()};
  )",
                         40000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

}  // namespace

namespace velmor::e2e {
// A home with four profiles, in place before the program starts:
// - Claude "line": its status-line usage file was written 25 minutes ago;
// - Claude "burst": logged in, its usage from the loopback stand-in;
// - Codex (default folder): not logged in, its usage only in its rollout;
// - Codex "team": logged in, but its endpoint cannot be reached.
// No request leaves the machine: the real HTTPS endpoints the notch's first
// collection at start-up would use go to a closed loopback proxy.
void configure(host::RunOptions& options) {
  g_start_ms = wall_ms();
  const fs::path root = fs::path(std::getenv("XDG_DATA_HOME"));
  g_home = root / "home";
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  const json credentials = {{"claudeAiOauth", {{"accessToken", "sk-test"}, {"subscriptionType", "max"}}}};
  write(g_home / ".claude-line" / ".credentials.json", credentials.dump());
  write(g_home / ".claude-line" / "settings.json", "{}");
  write(root / "com.halventlab.velmor" / "ai-usage" / "claude" / "claude-line.json",
        json{{"profile", "claude-line"},
             {"profileName", "line"},
             {"plan", "max"},
             {"windows",
              {{{"id", "five_hour"},
                {"label", "Sessão"},
                {"usedPercent", 37.4},
                {"windowMinutes", 300},
                {"resetsAtMs", g_start_ms + 150 * kMinute}},
               {{"id", "overage"}, {"label", "Overage"}, {"usedPercent", 95}, {"resetsAtMs", nullptr}}}},
             {"sessions", json::array()},
             {"updatedAtMs", g_start_ms - 25 * kMinute}}
            .dump());

  write(g_home / ".claude-burst" / ".credentials.json", credentials.dump());
  write(g_home / ".claude-burst" / "settings.json", "{}");

  write_rollout(g_home / ".codex");
  write(g_home / ".codex-team" / "auth.json",
        json{{"tokens", {{"access_token", "not-a-jwt"}, {"account_id", "acct-1"}}}}.dump());
  write_rollout(g_home / ".codex-team");

  // A usage answer with only a limit the program has no name for.
  g_claude_answer =
      http_json({{"nightly_batch", {{"utilization", 40}, {"resets_at", rfc3339(g_start_ms + 200 * kMinute)}}}});
  g_claude_endpoint = std::make_unique<fakes::LoopbackHttp>([](const std::string&) { return g_claude_answer.get(); });

  g_notifications = std::make_unique<support::FakeNotificationServer>();
  if (g_notifications->ready()) ::setenv("DBUS_SESSION_BUS_ADDRESS", g_notifications->address().c_str(), 1);

  options.after_setup = [](host::GtkHost& host) {
    if (auto notch = host.states()->get<notch::NotchState>()) {
      notch->endpoints.anthropic_base = g_claude_endpoint->base();
      notch->endpoints.chatgpt_base = "http://127.0.0.1:1";
      notch->endpoints.desktop_cache_dir = g_home / "no-desktop-cache";
    }
  };
}
}  // namespace velmor::e2e

namespace {

TEST(NotchUsage, TheStripShowsEachSourcesAgeResetAndEveryLimitAndAnnouncesTheFullestOne) {
  ASSERT_TRUE(g_notifications && g_notifications->ready()) << "no private dbus-daemon";
  // The user has turned the usage alerts on, and the collection at start-up
  // has been through every profile.
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const prefs = (await V.invoke("notch_state")).prefs;
    await V.invoke("notch_set_prefs", {next: {...prefs, alerts: {threshold: true, limitReached: true, reset: true}}});
    for (const end = Date.now() + 30000; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const done = (await V.invoke("notch_state")).profiles.filter(p => p.status?.kind !== "stale").map(p => p.id);
      if (["claude-line", "claude-burst", "codex", "codex-team"].every(id => done.includes(id))) return done;
    }
    return null;
  )",
                         60000);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_array()) << "the first collection did not list every profile";

  click_refresh();
  if (HasFatalFailure()) return;

  // The status-line figures are 25 minutes old and say so, in the strip and
  // in its title; the title also names the limit the strip has no room for.
  json line = shown_profile("claude-line", "u.querySelector('.window-percent')?.textContent === '37%'");
  ASSERT_FALSE(line.contains("timedOut")) << line;
  EXPECT_EQ(line["source"], "statusline");
  // 25 minutes when the strip was drawn; 26 on a machine slow enough to take
  // a minute from the fixture to the first drawing.
  ASSERT_TRUE(line["age"] == "lido há 25 min" || line["age"] == "lido há 26 min") << line;
  const std::string age = line["age"];
  EXPECT_EQ(line["title"], "line · max · sessão 37% renova em 2 h · Overage 95% · fonte: statusline · " + age);
  ASSERT_EQ(line["windows"].size(), 1u) << line;
  EXPECT_EQ(
      line["windows"][0],
      (json{{"id", "session"}, {"name", "sessão"}, {"percent", "37%"}, {"reset", "↻ 2 h"}, {"level", "level-ok"}}));

  // Both Codex profiles fall back to their rollout, and its windows keep their
  // length and reset: no login, and an endpoint that cannot be reached.
  for (const char* codex : {"codex", "codex-team"}) {
    SCOPED_TRACE(codex);
    json shown = shown_profile(codex, "u.dataset.source === 'rollout'");
    ASSERT_FALSE(shown.contains("timedOut")) << shown;
    ASSERT_EQ(shown["windows"].size(), 2u) << shown;
    EXPECT_EQ(
        shown["windows"][0],
        (json{{"id", "primary"}, {"name", "5 h"}, {"percent", "40%"}, {"reset", "↻ 3 h"}, {"level", "level-ok"}}));
    EXPECT_EQ(shown["windows"][1]["id"], "secondary");
    EXPECT_EQ(shown["windows"][1]["name"], "semanal");
    EXPECT_TRUE(shown["windows"][1]["reset"].is_string()) << shown;
    const std::string title = shown["title"];
    EXPECT_NE(title.find("5 h 40% renova em 3 h"), std::string::npos) << title;
    EXPECT_NE(title.find("semanal 12% renova "), std::string::npos) << title;
    EXPECT_NE(title.find("fonte: rollout"), std::string::npos) << title;
    EXPECT_TRUE(shown["age"].is_null()) << "figures a moment old show no age in the strip";
  }

  // A limit of a kind the program does not know is listed under its own name;
  // at 40 % it raises nothing.
  json burst = shown_profile("claude-burst", "u.querySelector('.window-percent')?.textContent === '40%'");
  ASSERT_FALSE(burst.contains("timedOut")) << burst;
  EXPECT_EQ(burst["source"], "anthropicApi");
  ASSERT_EQ(burst["windows"].size(), 1u) << burst;
  EXPECT_EQ(burst["windows"][0]["name"], "Nightly batch");
  EXPECT_EQ(burst["windows"][0]["reset"], "↻ 3 h");
  EXPECT_TRUE(g_notifications->shown().empty());

  // At 90 % the same limit is shown critical and announced.
  g_claude_answer =
      http_json({{"nightly_batch", {{"utilization", 90}, {"resets_at", rfc3339(g_start_ms + 200 * kMinute)}}}});
  click_refresh();
  if (HasFatalFailure()) return;
  burst = shown_profile("claude-burst", "u.querySelector('.window-percent')?.textContent === '90%'");
  ASSERT_FALSE(burst.contains("timedOut")) << burst;
  EXPECT_EQ(burst["windows"][0], (json{{"id", "nightly_batch"},
                                       {"name", "Nightly batch"},
                                       {"percent", "90%"},
                                       {"reset", "↻ 3 h"},
                                       {"level", "level-critical"}}));
  const std::string burst_title = burst["title"];
  EXPECT_NE(burst_title.find("Nightly batch 90% renova em 3 h"), std::string::npos) << burst_title;
  ASSERT_TRUE(support::eventually([] { return !g_notifications->shown().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(g_notifications->shown(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Claude \u00B7 burst está em 80%", "80% do limite Nightly batch já foi usado."}}));
}

}  // namespace
