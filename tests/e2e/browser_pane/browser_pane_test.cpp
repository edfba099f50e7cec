// The development browser as the user sees it: a headless Chromium started by
// the page, its page drawn live in the pane, clicked, typed into and navigated
// with the real pointer and keyboard, and the pane's word when it ends.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "fakes/loopback_http.h"
#include "fakes/xvfb.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

std::string g_root;  // private home and project folder

// The test's two pages. The first turns magenta when its button is clicked and
// yellow once "velmor" is typed into its field; the second is blue with a
// corner that blinks, so a pane that casts it always has new frames to get, and
// long enough to scroll.
const char* kFirst = R"html(<!doctype html><html><head><title>First</title><style>
html, body { margin: 0; height: 100%; background: rgb(0, 160, 0); }
#paint { position: fixed; left: 20px; top: 20px; width: 200px; height: 100px; }
#field { position: fixed; left: 20px; top: 160px; width: 300px; height: 40px; font-size: 24px; }
</style></head><body>
<button id="paint" onclick="document.body.style.background = 'rgb(200, 0, 200)'; console.log('painted', 42)">Paint</button>
<input id="field" oninput="if (this.value === 'velmor') document.body.style.background = 'rgb(230, 200, 0)'">
<script>setTimeout(() => { throw new Error('thrown by the first page'); }, 0);
let ups = 0; document.addEventListener('mouseup', () => ups++);</script>
</body></html>)html";
const char* kSecond = R"html(<!doctype html><html><head><title>Second</title><style>
html, body { margin: 0; height: 100%; background: rgb(0, 0, 200); }
#tick { position: fixed; left: 0; top: 0; width: 40px; height: 40px; }
</style></head><body><div id="tick"></div><div style="height: 4000px"></div>
<script>let n = 0; setInterval(() => { tick.style.background = n++ % 2 ? '#fff' : '#000'; }, 100);</script>
</body></html>)html";

std::string html_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The script with each NAME replaced by its value as a JSON string.
std::string with(std::string js, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    for (size_t at = 0; (at = js.find(name, at)) != std::string::npos;) {
      const std::string quoted = json(value).dump();
      js.replace(at, name.size(), quoted);
      at += quoted.size();
    }
  return js;
}

json page(const std::string& body, int timeout_ms = 60000) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
      return cond();
    };
    const screen = () => document.querySelector("#browser-view .browser-screen");
    const canvas = () => document.querySelector("#browser-view canvas");
    const status = () => document.querySelector("#browser-view .browser-status")?.textContent ?? null;
    const drawn = () => Number(canvas()?.dataset.drawn || 0);
    // What the test page itself says, asked over a DevTools connection of the
    // test's own (the pane's is the page's business).
    const inPage = (expression) => new Promise((resolve) => {
      const ws = new WebSocket(window.__paneSession.wsUrl);
      let id = 0;
      const send = (method, params, sessionId) => ws.send(JSON.stringify({id: ++id, method, params, sessionId}));
      ws.onopen = () => send("Target.getTargets", {});
      ws.onmessage = (m) => {
        const r = JSON.parse(m.data);
        if (r.id === 1) {
          const t = r.result.targetInfos.find((i) => i.type === "page" && i.url.startsWith(window.__paneBase));
          if (!t) { ws.close(); resolve("no page"); return; }
          send("Target.attachToTarget", {targetId: t.targetId, flatten: true});
        } else if (r.id === 2) {
          send("Runtime.evaluate", {expression, returnByValue: true}, r.result.sessionId);
        } else if (r.id === 3) {
          ws.close();
          resolve(r.result.result.value);
        }
      };
      ws.onerror = () => resolve("websocket error");
      setTimeout(() => resolve("no answer"), 10000);
    });
  )" + body,
                         timeout_ms);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

struct Screen {
  Display* x = nullptr;
  Window root = 0;
  int left = 0, top = 0;  // the web view's corner on the screen

  // One pixel of the screen as 0xRRGGBB.
  unsigned long pixel(int sx, int sy) const {
    XImage* img = XGetImage(x, root, sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }
  void click(int sx, int sy) const {
    XTestFakeMotionEvent(x, -1, sx, sy, CurrentTime);
    XSync(x, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
  }
  // Types text with the keyboard: a character that needs Shift gets it.
  void type(const std::string& text) const {
    for (char c : text) {
      std::string name(1, c);
      if (c == ':') name = "colon";
      if (c == '/') name = "slash";
      if (c == '.') name = "period";
      KeySym sym = XStringToKeysym(name.c_str());
      KeyCode code = XKeysymToKeycode(x, sym);
      const bool shift = XkbKeycodeToKeysym(x, code, 0, 0) != sym;
      KeyCode shift_code = XKeysymToKeycode(x, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(x, shift_code, True, CurrentTime);
      XTestFakeKeyEvent(x, code, True, CurrentTime);
      XTestFakeKeyEvent(x, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(x, shift_code, False, CurrentTime);
      XSync(x, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void key(const char* keysym) const {
    KeyCode code = XKeysymToKeycode(x, XStringToKeysym(keysym));
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XSync(x, False);
  }
};

// Whether a pixel is near a colour (the frames are JPEG).
bool near(unsigned long p, unsigned long want) {
  auto ch = [](unsigned long v, int s) { return static_cast<int>((v >> s) & 0xff); };
  for (int s : {16, 8, 0})
    if (std::abs(ch(p, s) - ch(want, s)) > 40) return false;
  return true;
}

std::string hex(unsigned long p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%06lx", p);
  return buf;
}

// Waits until the pixel is near the colour; returns the last one read.
unsigned long wait_pixel(const Screen& s, int sx, int sy, unsigned long want, int ms = 15000) {
  unsigned long p = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
    p = s.pixel(sx, sy);
    if (near(p, want) || std::chrono::steady_clock::now() > end) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace velmor::e2e {
// A private home (the panel folders and any browser cache stay in it), and a
// window manager so that the window takes the keyboard's focus.
void configure(host::RunOptions&) {
  char tmpl[] = "/tmp/velmor-e2e-pane-XXXXXX";
  if (const char* dir = ::mkdtemp(tmpl)) {
    g_root = dir;
    std::filesystem::create_directories(g_root + "/home");
    std::filesystem::create_directories(g_root + "/project");
    ::setenv("HOME", (g_root + "/home").c_str(), 1);
  }
  fakes::ensure_window_manager();
}
}  // namespace velmor::e2e

namespace {

TEST(BrowserPane, ShowsTheLivePageAndTakesClicksKeysAndAddresses) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  ASSERT_FALSE(g_root.empty());
  fakes::LoopbackHttp site([](const std::string& req) {
    if (req.rfind("GET /first ", 0) == 0) return html_answer(kFirst);
    if (req.rfind("GET /second ", 0) == 0) return html_answer(kSecond);
    return std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string chromium = std::string(VELMOR_SOURCE_DIR) + "/tests/fakes/chromium-offline";

  // The window in front with the keyboard's focus.
  Window xid = e2e::on_main([] {
    gtk_window_present(g_host->window());
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_host->window())));
  });
  Screen s;
  s.x = XOpenDisplay(nullptr);
  ASSERT_NE(s.x, nullptr);
  s.root = DefaultRootWindow(s.x);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XSetInputFocus(s.x, xid, RevertToParent, CurrentTime);
  XSync(s.x, False);
  page(
      R"js(window.__moved = null; document.addEventListener("mousemove", (e) => { window.__moved = [e.clientX, e.clientY]; }, true); return true;)js");
  // Where the page's (0, 0) is on the screen now (the window may have moved):
  // where a pointer moved onto the window lands in the page.
  auto calibrate = [&] {
    int wx = 0, wy = 0;
    Window child;
    XTranslateCoordinates(s.x, xid, s.root, 0, 0, &wx, &wy, &child);
    page("window.__moved = null; return true;");
    for (int step : {0, 7}) {
      XTestFakeMotionEvent(s.x, -1, wx + 300 + step, wy + 200 + step, CurrentTime);
      XSync(s.x, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    json moved = page(R"js(await until(() => window.__moved, 5000); return window.__moved;)js");
    ASSERT_TRUE(moved.is_array()) << "the pointer never reached the page";
    s.left = wx + 307 - moved[0].get<int>();
    s.top = wy + 207 - moved[1].get<int>();
  };

  // Started from the area's own form, on the first page.
  json started = page(with(R"js(
    const prefs = await V.invoke("get_preferences");
    prefs.devBrowser = {chromiumPath: CHROMIUM};
    await V.invoke("set_preferences", {next: prefs});
    await until(() => document.querySelector("#area-browser"), 30000);
    document.querySelector("#area-browser").click();
    await until(() => document.querySelector("#browser-area form"), 10000);
    const form = document.querySelector("#browser-area form");
    // One field at a time, each drawn before the next, as typing does.
    const fill = async (i, v) => {
      const el = form.querySelectorAll("input")[i];
      el.value = v;
      el.dispatchEvent(new Event("input", {bubbles: true}));
      await new Promise((r) => setTimeout(r, 50));
    };
    await fill(0, "pane");
    await fill(1, PROJECT);
    await fill(2, BASE + "/first");
    form.querySelector("button[type=submit]").click();
    if (!(await until(() => document.querySelector("#browser-view"), 40000)))
      return {error: "no pane", area: document.querySelector("#browser-area").textContent};
    window.__paneSession = (await V.invoke("browser_list")).find((x) => x.sessionId === "pane");
    window.__paneBase = BASE;
    if (!(await until(() => drawn() > 0, 15000)))
      return {error: "nothing drawn", state: screen().dataset, area: document.querySelector("#browser-area").textContent};
    const box = canvas().getBoundingClientRect();
    return {state: screen()?.dataset.state, casting: screen()?.dataset.casting, drawn: drawn() > 0, status: status(),
            pane: [Math.floor(box.width), Math.floor(box.height)].join("x"),  // whole pixels
            inner: await inPage("innerWidth + 'x' + innerHeight"), dpr: devicePixelRatio,
            left: box.left, top: box.top, width: box.width, height: box.height,
            address: document.querySelector("#browser-address").value};
  )js",
                           {{"CHROMIUM", chromium}, {"PROJECT", g_root + "/project"}, {"BASE", site.base()}}));
  ASSERT_EQ(started.value("state", ""), "connected") << started;
  EXPECT_EQ(started["casting"], "on") << started;
  EXPECT_EQ(started["drawn"], true) << started;
  EXPECT_TRUE(started["status"].is_null()) << started;
  // The page's viewport is the pane's size (the window is larger than the pane).
  EXPECT_EQ(started["inner"], started["pane"]) << started;
  EXPECT_EQ(started["dpr"], 1) << started;
  EXPECT_EQ(started["address"], site.url("/first")) << started;

  // Screen points of the page: the frame fills the pane one to one.
  calibrate();
  const int pane_x = s.left + static_cast<int>(started["left"].get<double>());
  const int pane_y = s.top + static_cast<int>(started["top"].get<double>());
  const int pane_w = static_cast<int>(started["width"].get<double>());
  const int pane_h = static_cast<int>(started["height"].get<double>());
  const int probe_x = pane_x + pane_w * 3 / 4, probe_y = pane_y + pane_h * 3 / 4;  // clear of the page's controls
  unsigned long p = wait_pixel(s, probe_x, probe_y, 0x00a000);
  EXPECT_TRUE(near(p, 0x00a000)) << "the first frame's background is " << hex(p);

  // A real click on the page's button: the next frame shows what it did.
  s.click(pane_x + 120, pane_y + 70);
  p = wait_pixel(s, probe_x, probe_y, 0xc800c8);
  EXPECT_TRUE(near(p, 0xc800c8)) << "after the click the background is " << hex(p);

  // Keys typed into the page's field, after a click into it.
  s.click(pane_x + 170, pane_y + 180);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.type("velmor");
  p = wait_pixel(s, probe_x, probe_y, 0xe6c800);
  EXPECT_TRUE(near(p, 0xe6c800)) << "after typing the background is " << hex(p);
  json typed = page(R"js(
    await until(() => [...document.querySelectorAll("#browser-view .browser-console li")].length >= 2, 10000);
    return {value: await inPage("document.querySelector('#field').value"),
            // Each line's level and its first line (a thrown error's stack follows).
            console: [...document.querySelectorAll("#browser-view .browser-console li")].map((li) => [li.className, li.textContent.split("\n")[0]])};
  )js");
  EXPECT_EQ(typed["value"], "velmor") << typed;
  EXPECT_EQ(typed["console"],
            json::parse(R"([["level-error", "Error: thrown by the first page"], ["level-log", "painted 42"]])"))
      << typed;

  // A button pressed on the page and let go outside the pane is let go on the page.
  const int ups = page(R"js(return inPage("ups");)js").get<int>();
  XTestFakeMotionEvent(s.x, -1, probe_x, probe_y, CurrentTime);
  XTestFakeButtonEvent(s.x, 1, True, CurrentTime);
  XSync(s.x, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeMotionEvent(s.x, -1, s.left + 5, s.top + 5, CurrentTime);
  XSync(s.x, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(s.x, 1, False, CurrentTime);
  XSync(s.x, False);
  json released = page("await until(async () => (await inPage('ups')) === " + std::to_string(ups + 1) +
                       ", 10000); return inPage('ups');");
  EXPECT_EQ(released, ups + 1);

  // The address bar, typed into for real, opens the second page.
  calibrate();
  json bar = page(R"js(const a = document.querySelector("#browser-address").getBoundingClientRect();
                       return {x: a.left + 20, y: a.top + a.height / 2};)js");
  s.click(s.left + static_cast<int>(bar["x"].get<double>()), s.top + static_cast<int>(bar["y"].get<double>()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.key("End");
  for (size_t i = 0; i < site.url("/first").size(); ++i) s.key("BackSpace");
  s.type(site.url("/second"));
  s.key("Return");
  p = wait_pixel(s, probe_x, probe_y, 0x0000c8);
  EXPECT_TRUE(near(p, 0x0000c8)) << "after the address bar the background is " << hex(p);
  json second = page(R"js(
    const tab = () => document.querySelector("#browser-view .browser-tab.active")?.textContent;
    await until(() => !document.querySelector("#browser-back").disabled && tab() === "Second", 10000);
    return {address: document.querySelector("#browser-address").value,
            back: !document.querySelector("#browser-back").disabled,
            tab: tab()};
  )js");
  EXPECT_EQ(second, (json{{"address", site.url("/second")}, {"back", true}, {"tab", "Second"}})) << second;

  // The wheel over the pane scrolls the page.
  XTestFakeMotionEvent(s.x, -1, probe_x, probe_y, CurrentTime);
  XSync(s.x, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    XTestFakeButtonEvent(s.x, 5, True, CurrentTime);
    XTestFakeButtonEvent(s.x, 5, False, CurrentTime);
    XSync(s.x, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json scrolled = page(R"js(
    await until(async () => (await inPage("scrollY")) > 0, 10000);
    return inPage("scrollY");
  )js");
  EXPECT_GT(scrolled.is_number() ? scrolled.get<double>() : 0.0, 0.0) << scrolled;

  // Another area shown: no frame comes while the pane is hidden, although the
  // page keeps changing; shown again, frames come again.
  json hidden = page(R"js(
    document.querySelector("#area-terminals").click();
    await new Promise((r) => setTimeout(r, 500));
    const frames = () => Number(screen().dataset.frames || 0);
    const before = frames();
    await new Promise((r) => setTimeout(r, 2000));
    const during = frames() - before;
    const casting = screen().dataset.casting;
    document.querySelector("#area-browser").click();
    await until(() => frames() > before + during + 3, 10000);
    return {during, casting, after: frames() - before - during > 3, castingAfter: screen().dataset.casting};
  )js");
  EXPECT_EQ(hidden, (json{{"during", 0}, {"casting", "off"}, {"after", true}, {"castingAfter", "on"}})) << hidden;

  // The window minimised: the page is hidden and no frame comes; back in
  // front, frames come again.
  e2e::on_main([] { gtk_window_iconify(g_host->window()); });
  json minimised = page(R"js(
    const frames = () => Number(screen().dataset.frames || 0);
    const hiddenPage = await until(() => document.visibilityState === "hidden", 10000);
    await new Promise((r) => setTimeout(r, 500));
    const before = frames();
    await new Promise((r) => setTimeout(r, 2000));
    window.__before = frames();
    return {hiddenPage, during: frames() - before, casting: screen().dataset.casting};
  )js");
  EXPECT_EQ(minimised, (json{{"hiddenPage", true}, {"during", 0}, {"casting", "off"}})) << minimised;
  e2e::on_main([] {
    gtk_window_deiconify(g_host->window());
    gtk_window_present(g_host->window());
  });
  json restored = page(R"js(
    const frames = () => Number(screen().dataset.frames || 0);
    await until(() => frames() > window.__before + 3, 10000);
    return {shown: document.visibilityState, frames: frames() > window.__before + 3, casting: screen().dataset.casting};
  )js");
  EXPECT_EQ(restored, (json{{"shown", "visible"}, {"frames", true}, {"casting", "on"}})) << restored;

  // Stopped from the sessions table: the pane says the browser exited, with its code.
  json stopped = page(R"js(
    const row = [...document.querySelectorAll("#browser-area table.grid tbody tr")].find((r) => r.cells[0].textContent === "pane");
    row.querySelectorAll("button")[1].click();  // show, stop, stop and purge
    await until(() => screen()?.dataset.state === "exited", 20000);
    return {state: screen()?.dataset.state, status: status(), casting: screen()?.dataset.casting,
            left: (await V.invoke("browser_list")).length};
  )js");
  EXPECT_EQ(
      stopped,
      (json{{"state", "exited"}, {"status", "O navegador terminou (código 1)."}, {"casting", "off"}, {"left", 0}}))
      << stopped;

  // A session that lets in another origin only: shown here, its endpoint
  // refuses the page, and the pane says so.
  json refused = page(with(R"js(
    const other = await V.invoke("browser_start", {sessionId: "other", cwd: PROJECT, origin: "http://localhost:1"});
    document.querySelector("#browser-area .panel-actions button").click();
    await until(() => [...document.querySelectorAll("#browser-area table.grid tbody tr")].some((r) => r.cells[0].textContent === "other"), 10000);
    const row = [...document.querySelectorAll("#browser-area table.grid tbody tr")].find((r) => r.cells[0].textContent === "other");
    row.querySelector(".browser-show").click();
    await until(() => screen()?.dataset.state === "refused", 15000);
    const out = {state: screen()?.dataset.state, status: status(), want: "O navegador recusou a conexão em " + other.wsUrl + "."};
    await V.invoke("browser_stop", {sessionId: "other", purge: true});
    await until(() => screen()?.dataset.state === "exited", 15000);
    out.after = screen()?.dataset.state;
    return out;
  )js",
                           {{"PROJECT", g_root + "/project"}}));
  EXPECT_EQ(refused["state"], "refused") << refused;
  EXPECT_EQ(refused["status"], refused["want"]) << refused;
  EXPECT_EQ(refused["after"], "exited") << refused;
  XCloseDisplay(s.x);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace
