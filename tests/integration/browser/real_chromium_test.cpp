// Debian's Chromium driven through the page's commands: a real DevTools
// endpoint, the stop and its exit event, and no Chromium left behind when the
// program closes or is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "app/dispatcher.h"
#include "app/runtime.h"
#include "setup/setup.h"
#include "app/state_registry.h"
#include "fakes/fake_app.h"
#include "platform/process/child_env.h"
#include "platform/process/jobs.h"
#include "platform/process/spawn.h"
#include "unit/browser/browser_test_support.h"
#include "workspace/browser/browser_commands.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/owner_records.h"

namespace velmor::browser {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;
using testing::TempDir;
using testing::wait_until;

// Starts real Chromium processes through BrowserManager and checks the endpoint, the exit event
// and the clean-up. The fixture's tests send commands through a dispatcher, note the browser's
// process ids while it runs, end it, and poll until those ids are gone. The killed-program test
// cannot do that to itself, so it runs this same executable again as a child, which starts a
// browser, writes the ids to a report file and waits to be killed. The file is the only thing
// passed back between the two.
fs::path offline_chromium() { return testing::fakes_dir() / "chromium-offline"; }

// Sends one CDP command over the endpoint and returns the reply.
json cdp_call(const std::string& ws_url, const json& command) {
  // ws://127.0.0.1:PORT/path
  const std::string rest = ws_url.substr(5);
  const std::string authority = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(authority.size());
  const std::string host = authority.substr(0, authority.rfind(':'));
  const std::string port = authority.substr(authority.rfind(':') + 1);
  EXPECT_EQ(host, "127.0.0.1");  // loopback only
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve(host, port));
  ws.handshake(authority, path);
  ws.write(asio::buffer(command.dump()));
  // Chromium may send events in between, which have no id, so messages are skipped until one
  // carries the command's id. These blocking calls have no time limit and throw on an error.
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    json reply = json::parse(beast::buffers_to_string(buffer.data()));
    if (reply.contains("id") && reply["id"] == command["id"]) {
      ws.close(beast::websocket::close_code::normal);
      return reply;
    }
  }
}

// Every process that belongs to a browser: its session and whatever names its profile.
std::set<uint32_t> browser_processes(uint32_t pid, const std::string& profile) {
  // Two searches are joined because a helper can leave the session yet still name the profile in
  // its arguments; the set drops those found twice.
  std::set<uint32_t> out;
  for (auto p : process::processes_in_session(static_cast<pid_t>(pid))) out.insert(p);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made wholly of digits are processes; this also keeps std::stoul from throwing on
    // entries such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto id = static_cast<uint32_t>(std::stoul(name));
    // A process can end between the listing and this look, and then has no arguments to give.
    if (auto args = process_arguments(id))
      for (const auto& a : *args)
        if (a.find(profile) != std::string::npos) out.insert(id);
  }
  return out;
}

// An empty set counts as gone, so the result says something only if processes were found
// beforehand.
bool all_gone(const std::set<uint32_t>& pids) {
  for (auto p : pids)
    if (process_alive(p)) return false;
  return true;
}

class RealChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with `manager` still null, which is why TearDown tests it.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
    fs::create_directories(project);
    fs::create_directories(root / "home");
    manager = std::make_shared<BrowserManager>(app, root / "sessions", root / "home", offline_chromium().string());
    // The commands find the manager through this registry.
    states->manage(manager);
    register_commands(dispatcher);
  }
  void TearDown() override {
    if (manager) stop_all_browsers(*manager);
  }
  app::Answer call(const std::string& name, const json& payload) {
    // The name must be in the command table, as the result is dereferenced unchecked.
    return dispatcher.run_now(*app::find_command(name), payload);
  }
  json start(const std::string& id) {
    auto answer =
        call("browser_start", {{"sessionId", id}, {"cwd", project.string()}, {"origin", "velmor://localhost"}});
    // ASSERT cannot be used in a function that returns a value, so a failed start goes on and
    // callers check that they got an object.
    EXPECT_TRUE(answer.ok()) << error_text(answer.error);
    return answer.value;
  }
  std::vector<json> exits_of(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : app->events_named("browser://exit"))
      if (e["sessionId"] == id) out.push_back(e);
    return out;
  }

  // Member order counts: `project` is built from `root`, and the dispatcher takes `app`, `states`
  // and the address of `runtime`.
  TempDir root;
  fs::path project = root / "project";
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Runtime runtime{2, 2};
  app::Dispatcher dispatcher{app, states, &runtime};
  std::shared_ptr<BrowserManager> manager;
};

TEST_F(RealChromium, StartGivesAWorkingEndpointAndStopReportsOneExit) {
  json a = start("alpha");
  json b = start("beta");
  ASSERT_TRUE(a.is_object() && b.is_object());
  // rfind with position 0 tests for a prefix: the URL must begin with the very port the record
  // reports.
  EXPECT_EQ(a["wsUrl"].get<std::string>().rfind(
                "ws://127.0.0.1:" + std::to_string(a["port"].get<int>()) + "/devtools/browser/", 0),
            0u);
  json version = cdp_call(a["wsUrl"], {{"id", 1}, {"method", "Browser.getVersion"}});
  EXPECT_NE(version["result"]["product"].get<std::string>().find("Chrome"), std::string::npos) << version.dump();

  auto listed = call("browser_list", json::object());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["sessionId"], "alpha");
  // Position 1 is right after the "[" of the list.
  EXPECT_EQ(listed.text.find("{\"sessionId\":\"alpha\",\"port\":"), 1u);  // members in the record's order

  const auto pid = a["pid"].get<uint32_t>();
  // Taken before the stop, since a process that has ended can no longer be found by session or
  // arguments.
  const auto processes = browser_processes(pid, a["profileDir"]);
  EXPECT_GT(processes.size(), 1u);  // Chromium and its helpers
  auto stopped = call("browser_stop", {{"sessionId", "alpha"}, {"purge", true}});
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value.is_null());
  // The exit event is not tied to the command's answer, so it is waited for.
  ASSERT_TRUE(wait_until([&] { return exits_of("alpha").size() == 1; }));
  const json exit = exits_of("alpha")[0];
  EXPECT_EQ(exit["pid"], pid);
  EXPECT_EQ(exit["code"], 1);
  EXPECT_TRUE(exit["signal"].is_null());
  EXPECT_TRUE(exit["stderrTail"].is_string());
  EXPECT_TRUE(wait_until([&] { return all_gone(processes); }, std::chrono::seconds(5)));
  // The purge removes alpha's folder alone; beta keeps its profile and, below, its pid.
  EXPECT_FALSE(fs::exists(root / "sessions/alpha"));
  EXPECT_TRUE(fs::is_directory(root / "sessions/beta/profile"));
  EXPECT_TRUE(call("browser_status", {{"sessionId", "alpha"}}).value.is_null());
  EXPECT_EQ(call("browser_status", {{"sessionId", "beta"}}).value["pid"], b["pid"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second event would have come by now
  EXPECT_EQ(exits_of("alpha").size(), 1u);
}

TEST_F(RealChromium, ExitSequenceLeavesNoChromium) {
  json s = start("closing");
  ASSERT_TRUE(s.is_object());
  const auto processes = browser_processes(s["pid"], s["profileDir"]);
  app::ExitSequence exit;
  // The step holds its own shared_ptr, so the manager lives as long as the sequence does.
  exit.add("browsers", [m = manager] { stop_all_browsers(*m); });
  exit.run();
  EXPECT_TRUE(wait_until([&] { return all_gone(processes); }, std::chrono::seconds(2)));
  // An ordinary exit keeps the profile but removes both owner records, the one in the profile and
  // the one in the project.
  EXPECT_TRUE(fs::is_directory(root / "sessions/closing/profile"));  // not purged
  EXPECT_FALSE(fs::exists(root / "sessions/closing/profile/owner.json"));
  EXPECT_FALSE(fs::exists(project / ".dev-browser-panel/owner.json"));
}

// The program killed outright: the job's watchdog ends Chromium and its helpers.
TEST(RealChromiumKilledProgram, NoChromiumOutlivesIt) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  TempDir root;
  const fs::path report = root / "report";
  process::Launch launch;
  // The link is resolved here, because in the child /proc/self/exe would mean the child.
  launch.program = fs::read_symlink("/proc/self/exe").string();
  launch.args = {"--gtest_filter=RealChromiumProgramStandIn.*", "--gtest_also_run_disabled_tests"};
  launch.env = process::child_environment({{"VELMOR_BROWSER_STAND_IN", root.path().string()}});
  launch.new_session = true;
  launch.die_with_parent = true;
  auto pid = process::spawn(launch);
  ASSERT_TRUE(pid.ok()) << error_text(pid.error());
  // The report appears under this name only when complete, so its existence is enough to start
  // reading.
  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, std::chrono::seconds(60)));
  std::set<uint32_t> processes;
  {
    std::ifstream in(report);
    for (uint32_t p; in >> p;) processes.insert(p);
  }
  // With one process or none, the check after the kill would prove little about the helpers.
  ASSERT_GT(processes.size(), 1u);
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return all_gone(processes); }, std::chrono::seconds(2)));
}

// Runs only inside the child that the test above starts and kills.
TEST(RealChromiumProgramStandIn, DISABLED_StartsABrowserAndWaits) {
  const char* dir = std::getenv("VELMOR_BROWSER_STAND_IN");
  // Without the variable someone merely ran the disabled tests, and the endless wait below must
  // not begin.
  if (!dir) GTEST_SKIP();
  const fs::path root = dir;
  fs::create_directories(root / "project");
  auto app = std::make_shared<fakes::FakeApp>();
  auto manager = std::make_shared<BrowserManager>(app, root / "sessions", root / "home", offline_chromium().string());
  StartRequest req;
  req.sessionId = "killed";
  req.cwd = (root / "project").string();
  req.origin = "velmor://localhost";
  auto got = browser_start(*manager, req);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  // Chromium and at least its zygote, so that the helpers are counted too.
  wait_until([&] { return browser_processes(got->pid, got->profileDir).size() >= 2; });
  std::ostringstream out;
  for (auto p : browser_processes(got->pid, got->profileDir)) out << p << "\n";
  // Written under another name and then renamed within the same folder, which is atomic, so the
  // parent cannot read half a list.
  testing::write_text(root / "report.tmp", out.str());
  fs::rename(root / "report.tmp", root / "report");
  // Stays alive until SIGKILL, so that no destructor or exit step gets to stop the browser.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace velmor::browser
