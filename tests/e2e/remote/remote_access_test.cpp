// Remote access as its user meets it: turned on from the desktop page with
// real clicks, a phone (the phone page in headless Chromium) paired through
// it. The sidecar killed comes back on the same address and the phone with
// it; with approval on, a phone waits for the desktop's answer; after the
// program is restarted the phone reconnects without pairing again. With a
// Tailscale client on the computer (the fake one), the tailnet way is offered,
// shows its address and QR code, and its failures come with a hint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/phone_browser.h"
#include "fakes/xvfb.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

// Last: the X headers define names that clash with ours.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmor;
using e2e::Chromium;
using e2e::Devtools;
using e2e::g_host;
using e2e::on_main;
using e2e::open_phone;
using e2e::tunnel_call;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {
// Set in the copies of this program that the restart test runs: where a run
// reports, and the file whose appearance tells it to quit.
constexpr const char* kRunReport = "VELMOR_E2E_RUN_REPORT";
constexpr const char* kRunQuit = "VELMOR_E2E_RUN_QUIT";
constexpr const char* kFirstRun = "VELMOR_E2E_FIRST_RUN";

// The fake tailnet client's folder: "bin/tailscale" on PATH, the fixture it
// answers from (copied there, so a test can change it), its serve config.
fs::path tailnet_folder() {
  static const fs::path folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "velmor-e2e-tailnet-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fs::path();
    return fs::path(tmpl);
  }();
  return folder;
}
void use_tailnet_fixture(const std::string& name) {
  fs::copy_file(fs::path(VELMOR_FIXTURES) / "tailscale" / name, tailnet_folder() / "fixture.json",
                fs::copy_options::overwrite_existing);
}
}  // namespace

namespace velmor::e2e {
void configure(host::RunOptions& options) {
  fakes::ensure_window_manager();
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("VELMOR_TUNNEL_BIN", VELMOR_TUNNEL_SIDECAR, 1);
  // A free port of our own for the bridge: the default one is left to the tests that are about it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    ::setenv("VELMOR_BRIDGE_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  if (fd >= 0) ::close(fd);
  options.resource_folder = VELMOR_PROGRAM_FOLDER;
  // The sidecar finds the fake Tailscale client on PATH, as it would the real one.
  const fs::path tailnet = tailnet_folder();
  fs::create_directories(tailnet / "bin");
  std::error_code ec;
  fs::create_symlink(fs::path(VELMOR_SOURCE_DIR) / "tests" / "fakes" / "tailscale", tailnet / "bin" / "tailscale", ec);
  use_tailnet_fixture("running.json");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((tailnet / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("FAKE_TAILSCALE_FIXTURE", (tailnet / "fixture.json").c_str(), 1);
  ::setenv("FAKE_TAILSCALE_STATE", (tailnet / "serve.json").c_str(), 1);
  ::setenv("FAKE_TAILSCALE_LOG", (tailnet / "log").c_str(), 1);
}
}  // namespace velmor::e2e

namespace {

json desk(const std::string& body) {
  auto r = host::call_js(*g_host, body, 30000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}
bool desk_true(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return support::eventually([&] { return desk("return " + expression + ";") == json(true); }, limit);
}

// A real click of the mouse in the middle of the desktop page's element.
void click(const std::string& selector) {
  ASSERT_TRUE(desk_true("(() => { const e = document.querySelector(" + json(selector).dump() +
                        "); return !!e && !e.disabled && e.offsetParent !== null; })()"))
      << selector;
  const json at = desk("const e = document.querySelector(" + json(selector).dump() +
                       "); e.scrollIntoView({block: 'center'}); const b = e.getBoundingClientRect();"
                       "return {x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2)};");
  ASSERT_TRUE(at.is_object()) << selector;
  const auto [ox, oy] = on_main([] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_host->view())), &x, &y);
    return std::pair{x, y};
  });
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const int px = ox + at["x"].get<int>(), py = oy + at["y"].get<int>();
  XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
  XFlush(x);
  XTestFakeMotionEvent(x, -1, px + 1, py, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  XCloseDisplay(x);
}

void set_network_prefs(bool require_approval, const std::string& name) {
  desk(
      "const p = await window.__VELMOR__.invoke('get_preferences', {});"
      "p.network.requireApproval = " +
      std::string(require_approval ? "true" : "false") + "; p.network.desktopName = " + json(name).dump() +
      "; await window.__VELMOR__.invoke('set_preferences', {next: p}); return true;");
}

// The Remote area, opened with a click on its button. The first click of a
// fresh window (or of one on a busy machine) can land before the window
// settles: up to twice more then.
void open_remote_area() {
  click("#area-remote");
  for (int i = 0; i < 2 && !desk_true("!!document.querySelector('#tunnel-state')", std::chrono::seconds(10)); ++i)
    click("#area-remote");
  ASSERT_TRUE(desk_true("!!document.querySelector('#tunnel-state')"))
      << desk("return document.body.innerText.slice(0, 800);");
}

// Remote access switched on from the Remote area, with the page's own button.
void turn_on_from_the_page() {
  open_remote_area();
  if (desk("return document.querySelector('#tunnel-state').dataset.state;") == "running") {
    click("#tunnel-stop");
    ASSERT_TRUE(desk_true("document.querySelector('#tunnel-state').dataset.state === 'stopped'"));
  }
  click("#tunnel-start");
  ASSERT_TRUE(
      desk_true("document.querySelector('#tunnel-state').dataset.state === 'running'", std::chrono::seconds(60)))
      << desk("return document.querySelector('#remote').innerText;");
}

// A pairing code made with the page's button: the phone's address for it.
std::string pairing_address() {
  desk("document.querySelectorAll('.pair-url').forEach(e => e.remove()); return true;");
  click("#pair-start");
  EXPECT_TRUE(desk_true("!!document.querySelector('.pairing[data-kind=loopback] .pair-url')"));
  return desk("return document.querySelector('.pairing[data-kind=loopback] .pair-url').textContent;");
}

pid_t sidecar_pid() {
  for (const auto& p : support::live_children()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).filename() == "velmor-tunnel") return p.pid;
  }
  return 0;
}

const std::string kStatus = "document.querySelector('#status').textContent";

TEST(RemoteAccess, AKilledSidecarServesThePhoneAgainOnTheSameAddress) {
  if (std::getenv(kRunReport)) GTEST_SKIP() << "a run of the restart test";
  set_network_prefs(false, "");
  turn_on_from_the_page();
  const std::string address = pairing_address();
  ASSERT_NE(address.find("#pair="), std::string::npos) << address;
  const std::string origin = address.substr(0, address.find('#'));

  Chromium chromium;
  ASSERT_TRUE(chromium.started());
  Devtools phone;
  ASSERT_TRUE(phone.open(chromium.devtools_port()));
  open_phone(phone, address, "pt-BR", false);
  ASSERT_TRUE(phone.wait_true(kStatus + " === 'Conectado'")) << phone.eval("document.body.innerText");
  const json device = phone.eval("localStorage.getItem('velmor.device')");

  const pid_t killed = sidecar_pid();
  ASSERT_NE(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  const auto at = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone.wait_true(kStatus + " !== 'Conectado'", std::chrono::seconds(10)));
  // The supervisor starts a new sidecar, which listens where the old one did.
  ASSERT_TRUE(phone.wait_true(kStatus + " === 'Conectado'", std::chrono::seconds(20)))
      << phone.eval("document.body.innerText");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
  EXPECT_LT(took, std::chrono::seconds(8));
  RecordProperty("phone_back_after_kill_ms", static_cast<int>(took.count()));
  EXPECT_NE(sidecar_pid(), killed);
  EXPECT_EQ(phone.eval("localStorage.getItem('velmor.device')"), device);
  auto page = support::http_request(static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))),
                                    http::verb::get, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  // The desktop's Remote area asked the new sidecar and shows the same address, on.
  EXPECT_TRUE(
      desk_true("document.querySelector('#sidecar-state').dataset.state === 'running' && "
                "document.querySelector('#tunnel-state').dataset.state === 'running' && "
                "[...document.querySelectorAll('.ways li[data-kind=loopback] code')].some(c => c.textContent === " +
                json(origin).dump() + ")"))
      << desk("return document.querySelector('#remote').innerText;");
}

TEST(RemoteAccess, WithApprovalAPhoneWaitsForTheDesktopAndARefusedOneGetsNoKey) {
  if (std::getenv(kRunReport)) GTEST_SKIP() << "a run of the restart test";
  set_network_prefs(true, "Mesa do ateliê");
  turn_on_from_the_page();
  const size_t devices_before = tunnel_call("devices.list", json::object())["ok"]["devices"].size();
  const std::string address = pairing_address();

  Chromium chromium;
  ASSERT_TRUE(chromium.started());
  Devtools phone;
  ASSERT_TRUE(phone.open(chromium.devtools_port()));
  open_phone(phone, address, "pt-BR", false);
  // The request reaches the desktop page, with the phone's name and address; nothing is paired yet.
  ASSERT_TRUE(desk_true("!!document.querySelector('.pair-request')"))
      << desk("return document.querySelector('#pairing').innerText;");
  EXPECT_EQ(desk("return document.querySelector('.pair-request span').textContent;"),
            "“Celular” (127.0.0.1) quer parear");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(phone.eval(kStatus), "Pareando…");
  EXPECT_EQ(phone.eval("localStorage.getItem('velmor.device')"), json());
  EXPECT_EQ(tunnel_call("devices.list", json::object())["ok"]["devices"].size(), devices_before);
  click(".pair-request .pair-approve");
  ASSERT_TRUE(phone.wait_true(kStatus + " === 'Conectado'")) << phone.eval("document.body.innerText");
  // The name phones see is the one set on the desktop.
  EXPECT_TRUE(phone.wait_true("document.querySelector('#title').textContent === 'Mesa do ateliê'"))
      << phone.eval("document.querySelector('#title').textContent");
  EXPECT_TRUE(desk_true("!document.querySelector('.pair-request')"));

  // Another code, another phone: refused from the desktop, it gets no key.
  const std::string second = pairing_address();
  const std::string code = second.substr(second.find("#pair=") + 6);
  const uint16_t port = static_cast<uint16_t>(std::stoi(second.substr(second.rfind(':') + 1)));
  std::optional<support::HttpAnswer> answer;
  std::thread other([&] {
    answer = support::http_request(port, http::verb::post, "/pair", json{{"code", code}, {"name", "Tablet"}}.dump());
  });
  ASSERT_TRUE(
      desk_true("[...document.querySelectorAll('.pair-request span')].some(s => s.textContent.includes('Tablet'))"));
  click(".pair-request .pair-refuse");
  other.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403u);
  EXPECT_EQ(json::parse(answer->body), (json{{"error", "approval_refused"}}));
  EXPECT_TRUE(desk_true("document.querySelector('#pair-note')?.textContent === 'Pareamento recusado.'"));
  // The approved phone is paired (in place of an earlier "Celular", if one was); the refused one is not.
  const json devices = tunnel_call("devices.list", json::object())["ok"]["devices"];
  const std::string phone_id = phone.eval("JSON.parse(localStorage.getItem('velmor.device')).deviceId");
  size_t phones = 0;
  for (const auto& d : devices) {
    EXPECT_NE(d["name"], "Tablet");
    if (d["name"] == "Celular") {
      ++phones;
      EXPECT_EQ(d["id"], phone_id);
    }
  }
  EXPECT_EQ(phones, 1u) << devices;
  EXPECT_LE(devices.size(), devices_before + 1) << devices;
  set_network_prefs(false, "");
}

// One run of the program for the restart test: the first turns remote access
// on from its page and makes a pairing code; the second only starts (its page
// turns remote access on again by itself). Each reports, then waits to be told
// to quit, and quits as a user would.
TEST(RemoteAccess, RunOfTheProgram) {
  const char* report = std::getenv(kRunReport);
  const char* quit = std::getenv(kRunQuit);
  if (!report || !quit) GTEST_SKIP() << "run by the restart test only";
  json out;
  if (std::getenv(kFirstRun)) {
    turn_on_from_the_page();
    out["address"] = pairing_address();
  }
  // The port the phone's origin names, once remote access is on.
  ASSERT_TRUE(support::eventually(
      [&] {
        json st = tunnel_call("net.status", json::object());
        if (st["ok"].value("state", "") != "running") return false;
        out["port"] = st["ok"]["listen"][0]["port"];
        return true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));
  {
    std::ofstream o(std::string(report) + ".part");
    o << out.dump();
  }
  fs::rename(std::string(report) + ".part", report);
  support::eventually([&] { return fs::exists(quit); }, std::chrono::seconds(180), std::chrono::milliseconds(100));
}

// Starts a run of this program on the data folder `home`; gives its pid.
pid_t start_run(const fs::path& home, const fs::path& report, const fs::path& quit, bool first) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (v.rfind("VELMOR_E2E_", 0) != 0 && v.rfind("VELMOR_BRIDGE_PORT=", 0) != 0) env.push_back(v);
  }
  env.push_back("VELMOR_E2E_DATA_HOME=" + home.string());
  env.push_back(std::string(kRunReport) + "=" + report.string());
  env.push_back(std::string(kRunQuit) + "=" + quit.string());
  if (first) env.push_back(std::string(kFirstRun) + "=1");
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=RemoteAccess.RunOfTheProgram", "--gtest_brief=1"};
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

json wait_report(const fs::path& report) {
  json got;
  support::eventually(
      [&] {
        std::ifstream in(report);
        if (!in) return false;
        got = json::parse(in, nullptr, false);
        return got.is_object();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  return got;
}

// Quits a run and waits for it; false when it had to be killed.
bool end_run(pid_t pid, const fs::path& quit) {
  std::ofstream(quit) << "quit\n";
  const bool ended = support::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ended;
}

TEST(RemoteAccess, AfterARestartOfTheProgramThePhoneReconnectsWithoutPairing) {
  if (std::getenv(kRunReport)) GTEST_SKIP() << "a run of the restart test";
  support::TempDir home{"velmor-e2e-restart"};
  const fs::path d = home.path();
  const pid_t first = start_run(d, d / "report1", d / "quit1", true);
  ASSERT_GT(first, 0);
  const json one = wait_report(d / "report1");
  if (!one.contains("address")) {
    end_run(first, d / "quit1");
    FAIL() << "the first run did not turn remote access on";
  }
  Chromium chromium;
  ASSERT_TRUE(chromium.started());
  Devtools phone;
  ASSERT_TRUE(phone.open(chromium.devtools_port()));
  open_phone(phone, one["address"], "pt-BR", false);
  ASSERT_TRUE(phone.wait_true(kStatus + " === 'Conectado'")) << phone.eval("document.body.innerText");
  const json device = phone.eval("localStorage.getItem('velmor.device')");
  ASSERT_TRUE(device.is_string());
  // The web view keeps what the page stored a moment after it stored it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(end_run(first, d / "quit1"));
  ASSERT_TRUE(phone.wait_true(kStatus + " !== 'Conectado'", std::chrono::seconds(20)));

  const pid_t second = start_run(d, d / "report2", d / "quit2", false);
  ASSERT_GT(second, 0);
  const json two = wait_report(d / "report2");
  EXPECT_EQ(two["port"], one["port"]) << two;
  // The phone comes back by itself on the same address, as the same device.
  const bool back = phone.wait_true(kStatus + " === 'Conectado'", std::chrono::seconds(60));
  EXPECT_TRUE(back) << phone.eval("document.body.innerText");
  EXPECT_EQ(phone.eval("localStorage.getItem('velmor.device')"), device);
  EXPECT_EQ(phone.eval("document.querySelector('#pair-form').offsetParent === null"), json(true));
  EXPECT_TRUE(end_run(second, d / "quit2"));
}

}  // namespace

// The tailnet way as the user meets it: offered beside the others with the
// client's version, switched on with a click, its https address and QR code
// shown, and switched off again leaving the user's own serve entries alone.
// A client that refuses to publish says so with a hint of what to do.
TEST(RemoteAccess, TheTailnetWayIsOfferedWithItsAddressAndQrAndItsFailuresWithAHint) {
  if (std::getenv(kRunReport)) GTEST_SKIP() << "a run of the restart test";
  set_network_prefs(false, "");
  use_tailnet_fixture("running.json");
  fs::remove(tailnet_folder() / "serve.json");
  const json users = json::parse(support::read_file(fs::path(VELMOR_FIXTURES) / "tailscale" / "running.json"))["serve"];
  open_remote_area();
  if (desk("return document.querySelector('#tunnel-state').dataset.state;") == "running") {
    click("#tunnel-stop");
    ASSERT_TRUE(desk_true("document.querySelector('#tunnel-state').dataset.state === 'stopped'"));
  }
  click("#tunnel .panel-actions button");  // Refresh: the sidecar asks the client again
  ASSERT_TRUE(desk_true("!!document.querySelector('#way-tailnet')"))
      << desk("return document.querySelector('#remote').innerText;");
  EXPECT_NE(desk("return document.querySelector('#way-tailnet').parentElement.textContent;")
                .get<std::string>()
                .find("1.76.1"),
            std::string::npos);
  // What the client says of this computer shows before the way is on.
  EXPECT_TRUE(
      desk_true("(() => { const e = document.querySelector('#tailnet-seen'); return !!e && "
                "!e.dataset.problem && e.textContent.includes('mesa.tail1234.ts.net'); })()"))
      << desk("return document.querySelector('#tunnel').innerText;");
  if (desk("return document.querySelector('#way-tailnet').checked;") != json(true)) click("#way-tailnet");
  ASSERT_TRUE(desk_true("document.querySelector('#way-tailnet').checked"));
  click("#tunnel-start");
  ASSERT_TRUE(
      desk_true("document.querySelector('#tunnel-state').dataset.state === 'running'", std::chrono::seconds(60)))
      << desk("return document.querySelector('#remote').innerText;");
  EXPECT_TRUE(desk_true(
      "[...document.querySelectorAll('.ways li[data-kind=tailnet] code')].some(c => c.textContent === "
      "'https://mesa.tail1234.ts.net/') && document.querySelector('.ways li[data-kind=tailnet] .tailnet-state')"
      ".dataset.tls === 'https'"))
      << desk("return document.querySelector('#remote').innerText;");
  json served = json::parse(support::read_file(tailnet_folder() / "serve.json"));
  ASSERT_TRUE(served["Web"].contains("mesa.tail1234.ts.net:443")) << served;

  // The pairing code comes with the tailnet address and its QR code.
  click("#pair-start");
  ASSERT_TRUE(desk_true("!!document.querySelector('.pairing[data-kind=tailnet] .pair-url')"));
  const std::string code = desk("return document.querySelector('#pair-code').textContent;");
  EXPECT_EQ(desk("return document.querySelector('.pairing[data-kind=tailnet] .pair-url').textContent;"),
            "https://mesa.tail1234.ts.net/#pair=" + code);
  EXPECT_TRUE(desk_true("!!document.querySelector('.pairing[data-kind=tailnet] img.qr')"));
  click("#pair-cancel");

  click("#tunnel-stop");
  ASSERT_TRUE(desk_true("document.querySelector('#tunnel-state').dataset.state === 'stopped'"));
  EXPECT_EQ(json::parse(support::read_file(tailnet_folder() / "serve.json")), users);
  // The doctor, run from the page, names the client's version.
  click("#run-doctor");
  EXPECT_TRUE(
      desk_true("(document.querySelector('#tunnel-doctor dd[data-key=tailscale]') || {}).textContent === '1.76.1'"))
      << desk("return document.querySelector('#tunnel-doctor').innerText;");

  // Serving is not permitted for this user: the start fails in words, with the hint.
  use_tailnet_fixture("serve_denied.json");
  click("#tunnel-start");
  ASSERT_TRUE(desk_true("!!document.querySelector('#tailnet-hint')"))
      << desk("return document.querySelector('#remote').innerText;");
  EXPECT_NE(desk("return document.querySelector('#tailnet-hint').textContent;")
                .get<std::string>()
                .find("tailscale set --operator=$USER"),
            std::string::npos);
  EXPECT_EQ(desk("return document.querySelector('#tunnel .core-error').textContent;"),
            "O Tailscale não permite que este usuário publique serviços na tailnet.");
  EXPECT_EQ(desk("return document.querySelector('#tunnel-state').dataset.state;"), "stopped");

  // A tailnet without HTTPS certificates: the way is on plain HTTP and the page says so.
  use_tailnet_fixture("no_certs.json");
  click("#tunnel-start");
  ASSERT_TRUE(
      desk_true("document.querySelector('#tunnel-state').dataset.state === 'running'", std::chrono::seconds(60)))
      << desk("return document.querySelector('#remote').innerText;");
  EXPECT_TRUE(desk_true(
      "[...document.querySelectorAll('.ways li[data-kind=tailnet] code')].some(c => c.textContent === "
      "'http://mesa.tail1234.ts.net/') && document.querySelector('.ways li[data-kind=tailnet] .tailnet-state')"
      ".dataset.tls === 'http'"))
      << desk("return document.querySelector('#remote').innerText;");
  EXPECT_NE(desk("return document.querySelector('.ways li[data-kind=tailnet]').textContent;")
                .get<std::string>()
                .find("HTTPS Certificates"),
            std::string::npos);
  click("#tunnel-stop");
  ASSERT_TRUE(desk_true("document.querySelector('#tunnel-state').dataset.state === 'stopped'"));
  EXPECT_EQ(json::parse(support::read_file(tailnet_folder() / "serve.json")), users);
  // The service of the client stopped: Refresh shows it, with the hint, before any start.
  use_tailnet_fixture("daemon_down.json");
  click("#tunnel .panel-actions button");
  EXPECT_TRUE(desk_true("(document.querySelector('#tailnet-seen') || {}).dataset?.problem === 'tailnet_daemon'"))
      << desk("return document.querySelector('#tunnel').innerText;");
  EXPECT_NE(desk("return document.querySelector('#tailnet-seen').textContent;")
                .get<std::string>()
                .find("systemctl start tailscaled"),
            std::string::npos);
  // The other tests of this program start without the tailnet.
  use_tailnet_fixture("running.json");
  click("#tunnel .panel-actions button");
  EXPECT_TRUE(
      desk_true("(() => { const e = document.querySelector('#tailnet-seen'); return !!e && !e.dataset.problem; })()"));
  click("#way-tailnet");
  EXPECT_TRUE(desk_true("!document.querySelector('#way-tailnet').checked"));
}
