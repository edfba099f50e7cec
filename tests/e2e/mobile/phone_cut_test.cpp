// The phone page over a network that fails under it while the computer stays
// up: the page reaches the sidecar through a loopback proxy this test owns,
// which resets every connection at once, and later goes silent (a black hole)
// and comes back. Typing goes on afterwards with nothing lost or doubled: the
// keys typed meanwhile run once, in order, and the output made while the phone
// was away is on its screen whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_setup.h"
#include "e2e/harness.h"
#include "e2e/phone_browser.h"
#include "support/cut_proxy.h"
#include "support/eventually.h"

using namespace velmor;
using e2e::Chromium;
using e2e::Devtools;
using e2e::g_host;
using e2e::open_phone;
using e2e::tunnel_call;
using e2e::type_line;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kRows = "document.querySelector('#term .xterm-rows')";
const std::string kStatus = "document.querySelector('#status').textContent";

std::string screen_has(const std::string& text) {
  return "!!" + kRows + " && " + kRows + ".textContent.includes(" + json(text).dump() + ")";
}

// The terminal's rows on the phone's screen, as text without trailing blanks.
std::vector<std::string> screen_rows(Devtools& page) {
  const json rows = page.eval(
      "[...document.querySelectorAll('#term .xterm-rows > div')]"
      ".map(r => r.textContent.replace(/[\\s\\u00a0]+$/, ''))");
  std::vector<std::string> out;
  if (rows.is_array())
    for (const auto& r : rows) out.push_back(r.get<std::string>());
  return out;
}

// `prefix`01 .. `prefix`NN, each on a row of its own, each once and in order,
// with nothing between them; empty when so, else what is wrong.
std::string runs_once_in_order(const std::vector<std::string>& rows, const std::string& prefix, int count) {
  auto name = [&](int i) { return prefix + (i < 10 ? "0" : "") + std::to_string(i); };
  size_t first = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (int n = 1; n <= count; ++n) {
      if (rows[i] != name(n)) continue;
      if (first != rows.size()) return name(n) + " is on the screen more than once";
      if (n != 1) return name(n) + " comes before " + name(1);
      first = i;
    }
    if (first != rows.size()) break;
  }
  if (first == rows.size()) return name(1) + " is not on the screen";
  for (int n = 1; n <= count; ++n) {
    const size_t at = first + static_cast<size_t>(n - 1);
    if (at >= rows.size() || rows[at] != name(n)) return "the row after " + name(n - 1) + " is not " + name(n);
  }
  for (size_t i = first + static_cast<size_t>(count); i < rows.size(); ++i)
    if (rows[i].rfind(prefix, 0) == 0 && rows[i].size() == prefix.size() + 2) return rows[i] + " comes again";
  return "";
}

size_t occurrences(const std::vector<std::string>& rows, const std::string& text) {
  size_t n = 0;
  for (const auto& r : rows)
    if (r == text) ++n;
  return n;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

TEST(PhonePage, TypingComesBackWholeAfterCutAndSilentConnections) {
  auto runtime = g_host->states()->get<bridge::BridgeRuntime>();
  ASSERT_TRUE(runtime);
  char tmpl[] = "/tmp/velmor-phone-cut-XXXXXX";
  const fs::path projects = ::mkdtemp(tmpl);
  const fs::path project = projects / "orchard";
  fs::create_directories(project);
  auto prefs = host::call_js(*g_host,
                             "const p = await window.__VELMOR__.invoke('get_preferences', {});"
                             "p.projectRoots = [" +
                                 json(project.string()).dump() +
                                 "];"
                                 "await window.__VELMOR__.invoke('set_preferences', {next: p}); return true;",
                             20000);
  ASSERT_TRUE(prefs.ok) << prefs.error;

  json started = tunnel_call("net.start", json::object());
  ASSERT_EQ(started["ok"]["state"], "running") << started;
  const uint16_t port = started["ok"]["listen"][0]["port"];
  // The phone names "localhost" at the sidecar's port; its browser finds that
  // name at the proxy, on another loopback address with the same port.
  support::CutProxy proxy("127.0.0.2", port, "127.0.0.1", port);
  ASSERT_TRUE(proxy.listening());
  json pairing = tunnel_call("pair.start", json::object());
  std::string address;
  for (const auto& way : pairing["ok"]["urls"])
    if (way["kind"] == "loopback") address = way["url"];
  const std::string direct = "http://127.0.0.1:";
  ASSERT_EQ(address.rfind(direct, 0), 0u) << pairing;
  address = "http://localhost:" + address.substr(direct.size());

  Chromium chromium({"--host-resolver-rules=MAP localhost 127.0.0.2"});
  ASSERT_TRUE(chromium.started());
  const uint16_t devtools = chromium.devtools_port();
  ASSERT_NE(devtools, 0);
  Devtools page;
  ASSERT_TRUE(page.open(devtools));
  open_phone(page, address, "en-US", true);
  ASSERT_TRUE(page.wait_true(kStatus + " === 'Connected'")) << page.eval("document.body.innerText");
  EXPECT_GE(proxy.forwarded(), 2);  // the pairing and the socket came through the proxy
  const std::string device_id = page.eval("JSON.parse(localStorage.getItem('velmor.device')).deviceId");

  page.eval("document.querySelector('#new-terminal').click()");
  ASSERT_TRUE(page.wait_true("document.querySelector('#title').textContent === 'orchard'"))
      << page.eval("document.body.innerText");
  ASSERT_TRUE(page.wait_true("!!" + kRows + " && " + kRows + ".textContent.trim().length > 0"));
  const int rows = page.eval(kRows + ".children.length").get<int>();
  ASSERT_GE(rows, 24) << "the phone's terminal is too short for this test's output";
  type_line(page, "echo one$((1+1))");
  ASSERT_TRUE(page.wait_true(screen_has("one2"))) << page.eval(kRows + ".textContent");

  // --- every connection reset at once, and new ones refused for a while ---
  // A command that prints while the phone is away.
  type_line(page, "clear; echo wait$((1+2)); sleep 2; seq -f 'L%02g' 1 12");
  ASSERT_TRUE(page.wait_true(screen_has("wait3"))) << page.eval(kRows + ".textContent");
  proxy.cut_and_refuse();
  ASSERT_TRUE(page.wait_true(kStatus + " === 'Disconnected'")) << page.eval(kStatus);
  const std::string during_cut = "seq -f 'K%02g' 1 6; echo done$((6*7))";
  type_line(page, during_cut);
  EXPECT_TRUE(
      page.wait_true("document.querySelector('#keys-note').textContent === " +
                     json(std::to_string(during_cut.size() + 1) + " keys wait for the connection to be sent.").dump()))
      << page.eval("document.querySelector('#keys-note').textContent");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the page keeps trying; the desktop's command prints
  proxy.resume();
  ASSERT_TRUE(page.wait_true(kStatus + " === 'Connected'", std::chrono::seconds(45)))
      << page.eval("window.__sockets") << page.eval(kStatus);
  ASSERT_TRUE(page.wait_true(screen_has("done42"))) << page.eval(kRows + ".textContent");
  EXPECT_TRUE(page.wait_true("document.querySelector('#keys-note').hidden"));
  {
    const auto screen = screen_rows(page);
    EXPECT_EQ(runs_once_in_order(screen, "L", 12), "") << joined(screen);
    EXPECT_EQ(runs_once_in_order(screen, "K", 6), "") << joined(screen);
    EXPECT_EQ(occurrences(screen, "done42"), 1u) << joined(screen);
  }
  type_line(page, "echo after$((2+2))");
  EXPECT_TRUE(page.wait_true(screen_has("after4"))) << page.eval(kRows + ".textContent");

  // --- a black hole: the open connection goes silent for good, new ones wait ---
  type_line(page, "clear; echo ready$((3*3))");
  ASSERT_TRUE(page.wait_true(screen_has("ready9"))) << page.eval(kRows + ".textContent");
  ASSERT_EQ(proxy.moving(), 1);
  const int made_before_hole = page.eval("window.__sockets.made").get<int>();
  proxy.black_hole();
  const auto hole_at = std::chrono::steady_clock::now();
  const std::string during_hole = "seq -f 'H%02g' 1 8; echo hole$((5+5))";
  type_line(page, during_hole);
  // Nothing closes the page's socket: the page finds the silence itself, and
  // the keys it sent into it wait again.
  ASSERT_TRUE(page.wait_true(kStatus + " === 'Disconnected'", std::chrono::seconds(40))) << page.eval(kStatus);
  const auto noticed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hole_at).count();
  RecordProperty("black_hole_noticed_ms", std::to_string(noticed));
  EXPECT_EQ(page.eval("document.querySelector('#keys-note').textContent"),
            std::to_string(during_hole.size() + 1) + " keys wait for the connection to be sent.");
  EXPECT_FALSE(page.eval(kRows + ".textContent.includes('hole10')").get<bool>());
  // A new socket is tried, and waits in the proxy's queue.
  EXPECT_TRUE(support::eventually([&] { return page.eval("window.__sockets.made").get<int>() > made_before_hole; },
                                  std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  proxy.resume();
  ASSERT_TRUE(page.wait_true(kStatus + " === 'Connected'", std::chrono::seconds(45)))
      << page.eval("window.__sockets") << page.eval(kStatus);
  ASSERT_TRUE(page.wait_true(screen_has("hole10"))) << page.eval(kRows + ".textContent");
  EXPECT_TRUE(page.wait_true("document.querySelector('#keys-note').hidden"));
  {
    const auto screen = screen_rows(page);
    EXPECT_EQ(runs_once_in_order(screen, "H", 8), "") << joined(screen);
    EXPECT_EQ(occurrences(screen, "hole10"), 1u) << joined(screen);
  }
  type_line(page, "echo last$((7+1))");
  EXPECT_TRUE(page.wait_true(screen_has("last8"))) << page.eval(kRows + ".textContent");

  // Leave the desktop as found: no device, no terminal of this test.
  EXPECT_TRUE(tunnel_call("devices.revoke", json{{"deviceId", device_id}}).contains("ok"));
  json terminals = host::call_js(*g_host, "return await window.__VELMOR__.invoke('pty_list', {});", 20000).value;
  for (const auto& t : terminals)
    if (t.value("cwd", "") == project.string())
      host::call_js(*g_host, "return await window.__VELMOR__.invoke('pty_kill', {id: " + t["id"].dump() + "});", 20000);
  std::error_code ec;
  fs::remove_all(projects, ec);
}

}  // namespace
