// The page starts a development Chromium under its own origin, talks to it over
// the DevTools WebSocket, and stops it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "e2e/harness.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

// Stays empty if the folder could not be made, which the test checks before using it.
std::string g_root;  // private home and project folder

}  // namespace

namespace velmor::e2e {
// A private home: the global ".dev-browser-panel" and any browser cache stay in it.
void configure(host::RunOptions&) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/velmor-e2e-browser-XXXXXX";
  if (const char* dir = ::mkdtemp(tmpl)) {
    g_root = dir;
    std::filesystem::create_directories(g_root + "/home");
    std::filesystem::create_directories(g_root + "/project");
    ::setenv("HOME", (g_root + "/home").c_str(), 1);
  }
}
}  // namespace velmor::e2e

namespace {

// Runs as one script inside the page, then checks the object it returns from C++.
TEST(BrowserPage, StartUnderThePageOriginDriveAndStop) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ASSERT_FALSE(g_root.empty());
  const std::string chromium = std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/chromium-offline";
  // The exit listener is registered before browser_stop is invoked, so the event cannot slip by in
  // between. The version promise settles once: an answer, a socket error or the 15-second timer,
  // whichever comes first, and the later ones have no effect.
  const std::string script = R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    const prefs = await V.invoke("get_preferences");
    prefs.devBrowser = {chromiumPath: CHROMIUM};
    await V.invoke("set_preferences", {next: prefs});
    const session = await V.invoke("browser_start", {sessionId: "page", cwd: PROJECT, origin: location.origin});
    // The DevTools endpoint answers the page itself: Chromium lets this origin in.
    const version = await new Promise((resolve) => {
      const ws = new WebSocket(session.wsUrl);
      ws.onopen = () => ws.send(JSON.stringify({id: 1, method: "Browser.getVersion"}));
      ws.onmessage = (m) => { const r = JSON.parse(m.data); if (r.id === 1) { ws.close(); resolve(r.result.product); } };
      ws.onerror = () => resolve("websocket error");
      setTimeout(() => resolve("no answer"), 15000);
    });
    const exits = [];
    const stop = await V.listen("browser://exit", e => { if (e.payload.sessionId === "page") exits.push(e.payload); });
    await V.invoke("browser_stop", {sessionId: "page", purge: true});
    await until(() => exits.length > 0, 15000);
    const after = await V.invoke("browser_status", {sessionId: "page"});
    return {origin: location.origin, chrome: version.startsWith("HeadlessChrome") || version.startsWith("Chrome"),
            version, code: exits[0]?.code, signal: exits[0]?.signal, after};
  )";
  std::string js = script;
  auto replace = [&js](const std::string& key, const std::string& value) {
    // Replaces the first occurrence only, and throws if the key is absent. Dumping through json
    // adds the quotes and escapes, so /tmp/x/project enters the script as the literal
    // "/tmp/x/project".
    js.replace(js.find(key), key.size(), json(value).dump());
  };
  replace("CHROMIUM", chromium);
  replace("PROJECT", g_root + "/project");
  // The 60 seconds leave room for the script's own two waits of 15 seconds each.
  auto r = host::call_js(*g_host, js, 60000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["origin"], "velmor://localhost") << r.value;
  // "websocket error" and "no answer" do not start with Chrome either, so a refused connection
  // fails here, and the printed value shows which it was.
  EXPECT_TRUE(r.value["chrome"].get<bool>()) << r.value;
  // If no exit event arrived, the script returns no code at all and this comparison fails as well.
  EXPECT_EQ(r.value["code"], 1) << r.value;
  EXPECT_TRUE(r.value["signal"].is_null()) << r.value;
  // Once stopped, the session has no status left to report.
  EXPECT_TRUE(r.value["after"].is_null()) << r.value;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace
