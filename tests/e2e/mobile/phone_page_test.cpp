// The phone page in Debian's Chromium (headless, a phone-sized viewport),
// served by the tunnel sidecar of this build: opened at the pairing address
// it pairs, lists a terminal, attaches and shows typed output. A screenshot
// is kept in the build tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "bridge/bridge_setup.h"
#include "e2e/harness.h"
#include "e2e/phone_browser.h"
#include "support/bridge_phone.h"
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
std::string screen_has(const std::string& text) {
  return "!!" + kRows + " && " + kRows + ".textContent.includes(" + json(text).dump() + ")";
}

// The desktop's own view of a terminal (its record in pty_list), or null.
json desktop_terminal(uint32_t id) {
  auto r = host::call_js(*g_host, "return await window.__VELMOR__.invoke('pty_list', {});", 20000);
  if (!r.ok || !r.value.is_array()) return json();
  for (const auto& t : r.value)
    if (t.value("id", 0u) == id) return t;
  return json();
}

TEST(PhonePage, PairsListsATerminalAttachesAndShowsTypedOutput) {
  auto runtime = g_host->states()->get<bridge::BridgeRuntime>();
  ASSERT_TRUE(runtime);
  // A terminal on the desktop, started by a phone that then goes away.
  uint32_t id = 0;
  {
    support::Phone starter;
    ASSERT_TRUE(starter.connect(runtime->port));
    auto spawned = starter.call("pty_spawn", {{"onOutput", {9}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(spawned["ok"], true) << spawned;
    id = spawned["value"]["id"];
  }
  json started = tunnel_call("net.start", json::object());
  ASSERT_EQ(started["ok"]["state"], "running") << started;
  json pairing = tunnel_call("pair.start", json::object());
  std::string address;
  for (const auto& way : pairing["ok"]["urls"])
    if (way["kind"] == "loopback") address = way["url"];
  ASSERT_NE(address.find("#pair="), std::string::npos) << pairing;
  Chromium chromium;
  ASSERT_TRUE(chromium.started());
  const uint16_t devtools = chromium.devtools_port();
  ASSERT_NE(devtools, 0);
  Devtools page;
  ASSERT_TRUE(page.open(devtools));
  open_phone(page, address, "pt-BR", false);

  const std::string item = "document.querySelector('.terminal-item[data-id=\"" + std::to_string(id) + "\"]')";
  ASSERT_TRUE(page.wait_true("!!" + item)) << page.eval("document.body.innerText");
  // Paired: the code left the address and the phone is a device of this desktop.
  EXPECT_EQ(page.eval("location.hash"), "");
  EXPECT_EQ(page.eval("JSON.parse(localStorage.getItem('velmor.device')).socket"), "/pty");
  json devices = tunnel_call("devices.list", json::object());
  ASSERT_EQ(devices["ok"]["devices"].size(), 1u) << devices;
  EXPECT_EQ(devices["ok"]["devices"][0]["name"], "Celular");
  page.eval(item + ".click()");
  // Attached once the replay (the shell's prompt at least) is on screen.
  ASSERT_TRUE(
      page.wait_true("!!document.querySelector('#term .xterm-rows') && "
                     "document.querySelector('#term .xterm-rows').textContent.trim().length > 0"));
  page.eval("document.querySelector('#term .xterm-helper-textarea').focus()");
  page.send("Input.insertText", {{"text", "echo vel$((40+2))mor"}});
  page.send("Input.dispatchKeyEvent",
            {{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}});
  page.send("Input.dispatchKeyEvent",
            {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}});
  EXPECT_TRUE(page.wait_true("document.querySelector('#term .xterm-rows').textContent.includes('vel42mor')"))
      << page.eval("document.querySelector('#term .xterm-rows').textContent");
  // The page follows the terminal at its own size under a view lease.
  EXPECT_TRUE(page.wait_true("document.querySelector('#status').textContent === 'Conectado'"));

  auto shot = page.send("Page.captureScreenshot", {{"format", "png"}});
  const std::string encoded = shot["result"].value("data", "");
  ASSERT_FALSE(encoded.empty()) << shot;
  std::string png(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  auto [written, read] = boost::beast::detail::base64::decode(png.data(), encoded.data(), encoded.size());
  (void)read;
  png.resize(written);
  std::ofstream(fs::path(VELMOR_BINARY_DIR) / "tests" / "mobile-page.png", std::ios::binary) << png;
  EXPECT_EQ(png.substr(1, 3), "PNG");

  // The folder view asks the bridge: this terminal's folder is outside every
  // project root, so the refusal is what the page shows.
  page.eval("document.querySelector('#show-files').click()");
  EXPECT_TRUE(page.wait_true(
      "!document.querySelector('#files-note').hidden && "
      "document.querySelector('#files-note').textContent === 'Arquivo indisponível para acesso pelo celular.'"))
      << page.eval("document.querySelector('#files-view').innerText");
}

// A phone used as one is: its page in English (the browser's language), a new
// terminal in the project folder, typing through a cut of every connection
// (the keys typed meanwhile arrive once it is back), one retry at a time with
// growing gaps while the computer is away, and a revocation that stops it with
// its reason and the way to pair again.
TEST(PhonePage, SurvivesACutRetriesPatientlyAndStopsWhenRevoked) {
  auto runtime = g_host->states()->get<bridge::BridgeRuntime>();
  ASSERT_TRUE(runtime);
  char tmpl[] = "/tmp/velmor-phone-projects-XXXXXX";
  const fs::path projects = ::mkdtemp(tmpl);
  const fs::path project = projects / "garden";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "seeds\n";
  auto prefs = host::call_js(*g_host,
                             "const p = await window.__VELMOR__.invoke('get_preferences', {});"
                             "p.projectRoots = [" +
                                 json((projects / "not-made").string()).dump() + ", " + json(project.string()).dump() +
                                 "];"
                                 "await window.__VELMOR__.invoke('set_preferences', {next: p}); return true;",
                             20000);
  ASSERT_TRUE(prefs.ok) << prefs.error;

  json started = tunnel_call("net.start", json::object());
  ASSERT_EQ(started["ok"]["state"], "running") << started;
  const uint16_t port = started["ok"]["listen"][0]["port"];
  json pairing = tunnel_call("pair.start", json::object());
  std::string address;
  for (const auto& way : pairing["ok"]["urls"])
    if (way["kind"] == "loopback") address = way["url"];
  ASSERT_NE(address.find("#pair="), std::string::npos) << pairing;
  Chromium chromium;
  ASSERT_TRUE(chromium.started());
  const uint16_t devtools = chromium.devtools_port();
  ASSERT_NE(devtools, 0);
  Devtools page;
  ASSERT_TRUE(page.open(devtools));
  open_phone(page, address, "en-US", true);

  ASSERT_TRUE(page.wait_true("document.querySelector('#status').textContent === 'Connected'"))
      << page.eval("document.body.innerText");
  EXPECT_EQ(page.eval("document.documentElement.lang"), "en");
  EXPECT_EQ(page.eval("document.querySelector('#new-terminal').textContent"), "New terminal");
  const std::string device_id = page.eval("JSON.parse(localStorage.getItem('velmor.device')).deviceId");

  // A new terminal opens in the first project folder that exists, so the
  // phone may browse it;
  // entering it puts the keyboard's focus in the terminal.
  page.eval("document.querySelector('#new-terminal').click()");
  ASSERT_TRUE(page.wait_true("document.querySelector('#title').textContent === 'garden'"))
      << page.eval("document.body.innerText");
  ASSERT_TRUE(page.wait_true("!!" + kRows + " && " + kRows + ".textContent.trim().length > 0"));
  EXPECT_EQ(page.eval("document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"),
            json(true));
  page.eval("document.querySelector('#show-files').click()");
  EXPECT_TRUE(
      page.wait_true("[...document.querySelectorAll('#files .file-item')].some(b => b.textContent === 'notes.txt')"))
      << page.eval("document.querySelector('#files-view').innerText");
  page.eval("document.querySelector('#back').click()");
  ASSERT_TRUE(page.wait_true("!document.querySelector('#term-view').hidden"));

  type_line(page, "echo one$((1+1))");
  ASSERT_TRUE(page.wait_true(screen_has("one2"))) << page.eval(kRows + ".textContent");
  // The key row: sticky Ctrl turns the next typed letter into its control key
  // (Ctrl and U clears the line the shell holds).
  page.send("Input.insertText", {{"text", "echo lost"}});
  page.eval("document.querySelector('#key-row [data-mod=ctrl]').click()");
  EXPECT_EQ(page.eval("document.querySelector('#key-row [data-mod=ctrl]').getAttribute('aria-pressed')"), "true");
  page.send("Input.insertText", {{"text", "u"}});
  EXPECT_EQ(page.eval("document.querySelector('#key-row [data-mod=ctrl]').getAttribute('aria-pressed')"), "false");
  type_line(page, "echo kept$((5+5))");
  ASSERT_TRUE(page.wait_true(screen_has("kept10"))) << page.eval(kRows + ".textContent");
  EXPECT_FALSE(page.eval(kRows + ".textContent.includes('lostecho')").get<bool>());

  // The desktop sees the phone's view of the terminal.
  json terminals = host::call_js(*g_host, "return await window.__VELMOR__.invoke('pty_list', {});", 20000).value;
  uint32_t garden = 0;
  for (const auto& t : terminals)
    if (t.value("cwd", "") == project.string()) garden = t["id"];
  ASSERT_NE(garden, 0u) << terminals;
  EXPECT_TRUE(support::eventually([&] { return desktop_terminal(garden)["view"].value("owner", "") == "remote"; },
                                  std::chrono::seconds(10)))
      << desktop_terminal(garden);

  // Every connection is cut: the sidecar stops. Keys typed now wait, in order.
  json stopped = tunnel_call("net.stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped;
  ASSERT_TRUE(page.wait_true("document.querySelector('#status').textContent === 'Disconnected'"));
  ASSERT_TRUE(page.eval("window.__sockets").is_object()) << page.eval("typeof window.__sockets");
  const int made_at_cut = page.eval("window.__sockets.made").get<int>();
  type_line(page, "echo two$((2+1))");
  EXPECT_TRUE(
      page.wait_true("document.querySelector('#keys-note').textContent === "
                     "'17 keys wait for the connection to be sent.'"))
      << page.eval("document.querySelector('#keys-note').textContent");
  // The view went back to the desktop with the connection.
  EXPECT_TRUE(support::eventually([&] { return desktop_terminal(garden)["view"].value("owner", "") == "local"; },
                                  std::chrono::seconds(10)))
      << desktop_terminal(garden);

  // While the computer is away the page tries one socket at a time, each
  // after a longer wait than the one before.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const json sockets = page.eval("window.__sockets");
  const int attempts = sockets["made"].get<int>() - made_at_cut;
  EXPECT_GE(attempts, 2) << sockets;
  EXPECT_LE(attempts, 4) << sockets;
  EXPECT_EQ(sockets["most"], 1) << sockets;
  std::vector<int64_t> times;
  for (size_t i = static_cast<size_t>(made_at_cut); i < sockets["times"].size(); ++i)
    times.push_back(sockets["times"][i].get<int64_t>());
  for (size_t i = 2; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 1], times[i - 1] - times[i - 2]) << sockets;

  // Back on the same port: the page reconnects, follows the terminal again
  // from its replay, claims its view, and the waiting keys run once.
  json restarted = tunnel_call("net.start", json{{"port", port}});
  ASSERT_EQ(restarted["ok"]["state"], "running") << restarted;
  ASSERT_TRUE(page.wait_true("document.querySelector('#status').textContent === 'Connected'", std::chrono::seconds(45)))
      << page.eval("window.__sockets") << page.eval("document.body.innerText");
  EXPECT_TRUE(page.wait_true(screen_has("two3"))) << page.eval(kRows + ".textContent");
  EXPECT_TRUE(page.wait_true("document.querySelector('#keys-note').hidden"));
  EXPECT_TRUE(support::eventually([&] { return desktop_terminal(garden)["view"].value("owner", "") == "remote"; },
                                  std::chrono::seconds(10)))
      << desktop_terminal(garden);
  type_line(page, "echo three$((3+1))");
  EXPECT_TRUE(page.wait_true(screen_has("three4"))) << page.eval(kRows + ".textContent");
  const std::string screen = page.eval(kRows + ".textContent");
  // The line typed while away ran exactly once.
  size_t runs = 0;
  for (size_t at = screen.find("two3"); at != std::string::npos; at = screen.find("two3", at + 1)) ++runs;
  EXPECT_EQ(runs, 1u) << screen;

  // "End" asks first; cancelling keeps the terminal.
  page.eval("document.querySelector('#kill').click()");
  EXPECT_EQ(page.eval("document.querySelector('#kill-confirm').hidden"), false);
  EXPECT_EQ(page.eval("document.querySelector('#kill-question').textContent"),
            "End the terminal “garden”? What runs in it will be closed.");
  page.eval("document.querySelector('#kill-no').click()");
  EXPECT_FALSE(desktop_terminal(garden).is_null());

  // Revoked on the computer: the page stops, says why, offers pairing again,
  // and makes no further socket.
  json revoked = tunnel_call("devices.revoke", json{{"deviceId", device_id}});
  ASSERT_TRUE(revoked.contains("ok")) << revoked;
  ASSERT_TRUE(page.wait_true("!document.querySelector('#stopped-view').hidden"))
      << page.eval("document.body.innerText");
  EXPECT_EQ(page.eval("document.querySelector('#stopped-why').textContent"),
            "This phone was revoked on the computer and can no longer connect. Pair it again to use it.");
  EXPECT_EQ(page.eval("document.querySelector('#pair-form').offsetParent !== null"), json(true));
  EXPECT_EQ(page.eval("localStorage.getItem('velmor.device')"), json());
  const int made_at_revoke = page.eval("window.__sockets.made").get<int>();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(page.eval("window.__sockets.made").get<int>(), made_at_revoke);
  EXPECT_FALSE(desktop_terminal(garden).is_null());  // the terminal stays the desktop's

  std::error_code ec;
  fs::remove_all(projects, ec);
}

}  // namespace
