// browser_start, status, list and stop against the fake Chromium
// (tests/fakes/chromium).
#include <gtest/gtest.h>

#include <signal.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "browser_test_support.h"
#include "fakes/fake_app.h"
#include "workspace/browser/browser_commands.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/owner_records.h"

namespace velmor::browser {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;

// Each test gets its own temporary root, an app that records events and a manager whose Chromium
// is the fake one, so no test sees another's sessions or files. A test starts browsers through the
// manager, then reads the result from the returned session, from the files under root and from the
// events kept by the app.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many tests compare whole error messages, and the locale is shared by the process. TearDown
    // puts back "pt-BR" for the tests that follow.
    app::set_current_locale("en");
    fs::create_directories(project);
    fs::create_directories(root / "home");
    app = std::make_shared<fakes::FakeApp>();
    manager = std::make_shared<BrowserManager>(app, root / "sessions", root / "home",
                                               (testing::fakes_dir() / "chromium").string());
  }
  // Runs before the members are destroyed, so the browsers are told to stop while the manager, the
  // app and the folders still exist.
  void TearDown() override {
    stop_all_browsers(*manager);
    app::set_current_locale("pt-BR");
  }
  // Gives a request that is valid as it stands. A refusal test changes one field, so that field
  // alone explains the error.
  StartRequest request(const std::string& id) const {
    StartRequest r;
    r.sessionId = id;
    r.cwd = project.string();
    r.origin = "velmor://localhost";
    return r;
  }
  // Picks one session's exits out of the events of all sessions. It takes a fresh snapshot on each
  // call, which is what lets wait_until poll it.
  std::vector<nlohmann::json> exits_of(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->events_named("browser://exit"))
      if (e["sessionId"] == id) out.push_back(e);
    return out;
  }

  // Declared first because project is built from it. Members are destroyed in reverse order, so
  // the folder is removed after the manager and the app are gone.
  TempDir root;
  fs::path project = root / "project";
  std::shared_ptr<fakes::FakeApp> app;
  std::shared_ptr<BrowserManager> manager;
};

TEST_F(Sessions, StartRecordsClaimsAndReturnsTheSameSessionAgain) {
  // The fake writes the arguments it received to this file, one per line, which lets the test
  // inspect the command line.
  ScopedEnv args("FAKE_CHROMIUM_ARGS", (root / "args").string());
  auto req = request("main");
  // Smaller than the browser accepts: 100 by 100 is raised to 320,240, as the recorded arguments
  // show further down.
  req.width = 100;
  req.height = 100;
  auto got = browser_start(*manager, req);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  const BrowserSession& s = *got;
  EXPECT_EQ(s.sessionId, "main");
  EXPECT_EQ(s.wsUrl, "ws://127.0.0.1:" + std::to_string(s.port) + "/devtools/browser/fake-" + std::to_string(s.pid));
  EXPECT_EQ(s.profileDir, (root / "sessions/main/profile").string());
  EXPECT_EQ(s.binary, (testing::fakes_dir() / "chromium").string());
  // The first session in a project owns its port file. In that case portFile is set,
  // portOwnerSession stays empty and globalPort is true.
  EXPECT_EQ(s.portOwner, "self");
  EXPECT_EQ(s.portFile, (project / ".dev-browser-panel/port").string());
  EXPECT_FALSE(s.portOwnerSession);
  EXPECT_EQ(s.downloadsDir, (project / ".dev-browser-panel/downloads").string());
  EXPECT_TRUE(s.globalPort);
  EXPECT_TRUE(fs::is_directory(s.downloadsDir));
  EXPECT_EQ(testing::read_text(project / ".dev-browser-panel/port"), std::to_string(s.port) + "\n");
  // The manager runs inside the test process, so the record's first and last fields are both this
  // process's pid, while the second is the browser's.
  auto owner = read_owner_file(root / "sessions/main/profile/owner.json");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, (Owner{static_cast<uint32_t>(::getpid()), s.pid, s.port, "main", project.string(),
                           static_cast<uint32_t>(::getpid())}));
  // The request has no startUrl, so about:blank follows directly after the window size.
  EXPECT_NE(testing::read_text(root / "args").find("--window-size=320,240\nabout:blank\n"), std::string::npos);

  // Parsing into ordered_json keeps the key order, so comparing the dumps checks the order of the
  // fields as well as their values.
  EXPECT_EQ(session_json(s).dump(),
            nlohmann::ordered_json::parse(session_json(*browser_status(*manager, "main")).dump()).dump());
  // The id alone decides whether a session is reused. The new folder and startUrl do not launch a
  // second browser, and the downloads folder stays in the first project.
  auto other_req = request("main");
  other_req.cwd = root.path().string();
  other_req.startUrl = "http://localhost:1/";
  auto again = browser_start(*manager, other_req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->pid, s.pid);
  EXPECT_EQ(again->downloadsDir, s.downloadsDir);
}

TEST_F(Sessions, InputIsCheckedBeforeAnythingStarts) {
  // The folder must exist for the last check, since fs::is_empty throws on a missing path.
  fs::create_directories(root / "sessions");
  testing::write_text(root / "a-file", "x");
  struct Case {
    StartRequest req;
    std::string error;
  } cases[] = {
      {request(""), "Invalid session identifier"},
      {request("."), "Invalid session identifier"},
      {request("a/b"), "Invalid session identifier"},
      {[&] {
         auto r = request("x");
         r.origin = "https://localhost";
         return r;
       }(),
       "Origin refused"},
      {[&] {
         auto r = request("x");
         // The error quotes the folder as the caller wrote it, without turning it into a full
         // path.
         r.cwd = "project";
         return r;
       }(),
       "Folder not found: project"},
      {[&] {
         auto r = request("x");
         // A path that exists but is a regular file gets the same error as a missing folder.
         r.cwd = (root / "a-file").string();
         return r;
       }(),
       "Folder not found: " + (root / "a-file").string()},
      {[&] {
         auto r = request("x");
         // The start page is passed on Chromium's command line, where a value that begins with
         // dashes would be read as a switch instead of a page.
         r.startUrl = "--renderer-cmd-prefix=/bin/evil";
         return r;
       }(),
       "Invalid argument: startUrl."},
  };
  for (const auto& c : cases) {
    auto got = browser_start(*manager, c.req);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(error_text(got.error()), c.error);
  }
  // A refused start must not leave even an empty session folder behind.
  EXPECT_TRUE(fs::is_empty(root / "sessions"));
}

TEST_F(Sessions, OverlappingStartsOfOneIdLaunchOnce) {
  std::vector<std::thread> starts;
  std::mutex mu;
  std::vector<uint32_t> pids;
  for (int i = 0; i < 3; ++i)
    starts.emplace_back([&] {
      // A failed start is stored as 0, which is no browser's pid. The result is only recorded here
      // and is judged on the main thread after the joins.
      auto got = browser_start(*manager, request("same"));
      std::lock_guard lk(mu);
      pids.push_back(got.ok() ? got->pid : 0);
    });
  // After the joins no other thread touches pids, so the checks below read it without the lock.
  for (auto& t : starts) t.join();
  ASSERT_EQ(pids.size(), 3u);
  // With the first pid not 0 and the other two equal to it, all three starts succeeded and share
  // one process.
  EXPECT_NE(pids[0], 0u);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(pids[0], pids[2]);
  browser_stop_session(*manager, "same", false);
  // The exit event arrives some time after the stop call, so the test waits for it before asking
  // whether the process is gone.
  ASSERT_TRUE(wait_until([&] { return exits_of("same").size() == 1; }));
  EXPECT_FALSE(process_alive(pids[0]));
}

TEST_F(Sessions, ChromiumThatExitsAtOnceFailsFastWithItsTail) {
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "exit");
  auto started = std::chrono::steady_clock::now();
  auto got = browser_start(*manager, request("dies"));
  // The message below still names the 20 s limit, so only the clock can show that the start
  // noticed the early exit and did not wait that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(got.ok());
  // The browser's last error lines are appended to the message, joined by a newline.
  EXPECT_EQ(error_text(got.error()),
            "Chromium did not respond within 20 s. fake chromium: cannot open display\nfake chromium: giving up");
  EXPECT_TRUE(browser_list(*manager).empty());
  EXPECT_TRUE(fs::is_directory(root / "sessions/dies/profile"));  // the profile stays
}

TEST_F(Sessions, EndpointFromDevToolsActivePortWhenStderrIsSilent) {
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "file");
  auto got = browser_start(*manager, request("file"));
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  // The fake puts "file-" in the path here and "fake-" when it announces itself on standard error,
  // so the prefix proves which source was read.
  EXPECT_EQ(got->wsUrl,
            "ws://127.0.0.1:" + std::to_string(got->port) + "/devtools/browser/file-" + std::to_string(got->pid));
}

// A wrapper that sends Chromium's standard error elsewhere ends the reader at
// once: the start still waits for the port file, and gives up only at the limit.
TEST_F(Sessions, StderrThatClosesEarlyStillWaitsForTheActivePortFile) {
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "closed-stderr");
  auto got = browser_start(*manager, request("late"));
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  // The "late-" prefix shows that the address came from the port file written after standard error
  // had closed.
  EXPECT_EQ(got->wsUrl,
            "ws://127.0.0.1:" + std::to_string(got->port) + "/devtools/browser/late-" + std::to_string(got->pid));
}

TEST_F(Sessions, StopEmitsOneExitWithCode1AndPurgeRemovesOnlyThatSession) {
  auto a = browser_start(*manager, request("a"));
  ASSERT_TRUE(a.ok()) << error_text(a.error());
  auto b = browser_start(*manager, request("b"));
  ASSERT_TRUE(b.ok());
  // Both sessions use the same project, and its port file belongs to one session at a time. The
  // second start still succeeds, but it gets no port file and names "a" as the owner.
  EXPECT_EQ(b->portOwner, "other");
  EXPECT_EQ(b->portOwnerSession, "a");
  EXPECT_FALSE(b->portFile);
  EXPECT_FALSE(b->globalPort);
  auto list = browser_list(*manager);
  ASSERT_EQ(list.size(), 2u);
  // Here the order of starting and the order of the ids agree, so this holds for either.
  EXPECT_EQ(list[0].sessionId, "a");
  EXPECT_EQ(list[1].sessionId, "b");

  browser_stop_session(*manager, "a", true);
  ASSERT_TRUE(wait_until([&] { return exits_of("a").size() == 1; }));
  // The tail varies from run to run, so it is copied from the event itself and checked separately
  // below. The round trip through ordered_json and json gives the expected object the same key
  // order as the event. A requested stop reports code 1 and a null signal.
  EXPECT_EQ(exits_of("a")[0].dump(), nlohmann::json::parse(nlohmann::ordered_json{
                                                               {"sessionId", "a"},
                                                               {"pid", a->pid},
                                                               {"code", 1},
                                                               {"signal", nullptr},
                                                               {"stderrTail", exits_of("a")[0]["stderrTail"]},
                                                           }
                                                               .dump())
                                         .dump());
  EXPECT_NE(exits_of("a")[0]["stderrTail"].get<std::string>().find("DevTools listening on"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "sessions/a"));
  EXPECT_TRUE(fs::exists(root / "sessions/b/profile/owner.json"));
  // The shared project folder holds no owner record after the stop, although "b" still runs there.
  EXPECT_FALSE(fs::exists(project / ".dev-browser-panel/owner.json"));
  EXPECT_FALSE(browser_status(*manager, "a"));
  EXPECT_TRUE(browser_status(*manager, "b"));
  // Stopping again, or an id that never ran, is no error and sends nothing.
  browser_stop_session(*manager, "a", true);
  browser_stop_session(*manager, "never", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second event would have come by now
  EXPECT_EQ(exits_of("a").size(), 1u);
}

TEST_F(Sessions, StopWithABadIdTouchesNothing) {
  // These folders have a record but no running browser, so only the stop call's work on files is
  // tested.
  for (const char* id : {"s1", "s2"}) testing::write_text(root / "sessions" / id / "profile/owner.json", "{}");
  // Joined to the sessions folder, "a/../s1" and "s1/" lead to s1, "." to the sessions folder
  // itself and ".." to its parent. With purge set, any of these would delete data that the id does
  // not name.
  for (const char* bad : {"", ".", "..", "a/../s1", "s1/", "c:"}) browser_stop_session(*manager, bad, true);
  EXPECT_TRUE(fs::exists(root / "sessions/s1/profile/owner.json"));
  EXPECT_TRUE(fs::exists(root / "sessions/s2/profile/owner.json"));
  // A valid id that is not running loses its record, and with purge its folder.
  browser_stop_session(*manager, "s1", false);
  EXPECT_FALSE(fs::exists(root / "sessions/s1/profile/owner.json"));
  EXPECT_TRUE(fs::is_directory(root / "sessions/s1/profile"));
  browser_stop_session(*manager, "s2", true);
  EXPECT_FALSE(fs::exists(root / "sessions/s2"));
  // Purging s2 leaves its neighbour in place.
  EXPECT_TRUE(fs::exists(root / "sessions/s1"));
}

// browser_stop through the dispatcher: both arguments are required, and a
// program without a browser manager says so instead of answering null.
TEST_F(Sessions, StopCommandBindsBothArgumentsAndItsState) {
  // The registry starts empty, so the first call has valid arguments and can fail only for want of
  // the manager.
  auto states = std::make_shared<app::StateRegistry>();
  app::Runtime runtime{1, 1};
  app::Dispatcher dispatcher{app, states, &runtime};
  register_commands(dispatcher);
  auto stop = [&](const nlohmann::json& payload) {
    return dispatcher.run_now(*app::find_command("browser_stop"), payload);
  };
  const nlohmann::json full = {{"sessionId", "s1"}, {"purge", false}};
  auto unmanaged = stop(full);
  ASSERT_FALSE(unmanaged.ok());
  EXPECT_EQ(error_text(unmanaged.error),
            "state not managed for field `browsers` on command `browser_stop`. You must call `.manage()` before using "
            "this command");

  // From here on the state is present, so the remaining refusals come from the arguments alone.
  states->manage(manager);
  testing::write_text(root / "sessions/s1/profile/owner.json", "{}");
  // A missing key, an explicit null and a value of the wrong type give three different messages.
  // Neither null nor "yes" is converted to a boolean, so a purge is never guessed.
  struct Case {
    nlohmann::json payload;
    std::string error;
  } cases[] = {
      {{{"sessionId", "s1"}},
       "invalid args `purge` for command `browser_stop`: command browser_stop missing required key purge"},
      {{{"sessionId", "s1"}, {"purge", nullptr}},
       "invalid args `purge` for command `browser_stop`: invalid type: null, expected a boolean"},
      {{{"sessionId", "s1"}, {"purge", "yes"}},
       "invalid args `purge` for command `browser_stop`: invalid type: string \"yes\", expected a boolean"},
      {{{"purge", true}},
       "invalid args `sessionId` for command `browser_stop`: command browser_stop missing required key sessionId"},
  };
  for (const auto& c : cases) {
    auto a = stop(c.payload);
    ASSERT_FALSE(a.ok()) << c.payload.dump();
    EXPECT_EQ(error_text(a.error), c.error);
  }
  EXPECT_TRUE(fs::exists(root / "sessions/s1/profile/owner.json"));  // refused calls touch nothing

  // The same payload that failed before the manager was registered now succeeds, and it clears the
  // record though no browser is running.
  auto done = stop(full);
  ASSERT_TRUE(done.ok()) << error_text(done.error);
  EXPECT_TRUE(done.value.is_null());
  EXPECT_FALSE(fs::exists(root / "sessions/s1/profile/owner.json"));
  EXPECT_TRUE(fs::is_directory(root / "sessions/s1/profile"));  // purge false keeps the profile
}

TEST_F(Sessions, ACrashIsReportedAndTheDeadEntryDroppedLater) {
  auto got = browser_start(*manager, request("crash"));
  ASSERT_TRUE(got.ok());
  ::kill(static_cast<pid_t>(got->pid), SIGSEGV);
  ASSERT_TRUE(wait_until([&] { return exits_of("crash").size() == 1; }));
  // The signal is folded into the exit code: SIGSEGV is 11 on Linux, so the code is 139 and the
  // separate signal field stays null.
  EXPECT_EQ(exits_of("crash")[0]["code"], 128 + SIGSEGV);
  EXPECT_TRUE(exits_of("crash")[0]["signal"].is_null());
  {
    // The inner scope releases the lock before browser_list is called, since that call itself has
    // to change the session map.
    std::lock_guard lk(manager->sessions_mu);
    EXPECT_EQ(manager->sessions.count("crash"), 1u);  // kept until a status, list or start
  }
  // The call that finds the dead process is also the one that drops its entry, which the count
  // below confirms.
  EXPECT_TRUE(browser_list(*manager).empty());
  std::lock_guard lk(manager->sessions_mu);
  EXPECT_EQ(manager->sessions.count("crash"), 0u);
}

}  // namespace
}  // namespace velmor::browser

namespace velmor::browser {
namespace {

// No Chromium anywhere: the start installs one (the fake npx unpacks the fake
// Chromium as a headless shell) and starts it as a headless shell.
TEST(SessionInstall, StartInstallsChromiumWhenNoneIsFound) {
  app::set_current_locale("en");
  TempDir root;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "project");
  // The fake npx is the only program put in this folder, and PATH is narrowed to it, so no browser
  // installed on the machine can be found.
  fs::create_symlink(testing::fakes_dir() / "npx", root / "bin" / "npx");
  ScopedEnv path("PATH", (root / "bin").string());
  ::unsetenv("XDG_CACHE_HOME");
  ScopedEnv args("FAKE_CHROMIUM_ARGS", (root / "args").string());
  auto app = std::make_shared<fakes::FakeApp>();
  // Without a fixed binary the manager has to search for one, and the empty home folder offers
  // none.
  BrowserManager manager(app, root / "sessions", root / "home", std::nullopt);
  StartRequest req;
  req.sessionId = "fresh";
  req.cwd = (root / "project").string();
  req.origin = "http://127.0.0.1:5173";
  auto got = browser_start(manager, req);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  // With XDG_CACHE_HOME unset, the install goes to .cache under the home folder given to the
  // manager, not under the user's own.
  EXPECT_EQ(got->binary,
            (root / "home/.cache/ms-playwright/chromium_headless_shell-1148/chrome-linux/headless_shell").string());
  const std::string passed = testing::read_text(root / "args");
  // The newlines on both sides match the whole argument, so a longer switch such as --headless=new
  // would not pass.
  EXPECT_NE(passed.find("\n--headless\n"), std::string::npos);
  EXPECT_NE(passed.find("--remote-allow-origins=http://127.0.0.1:5173\n"), std::string::npos);
  auto events = app->events_named("browser://install");
  ASSERT_FALSE(events.empty());
  // The last event must say that the install has ended, or a listener would go on showing it as
  // running.
  EXPECT_EQ(events.back().dump(), R"({"message":"","running":false})");
  stop_all_browsers(manager);
  app::set_current_locale("pt-BR");
}

}  // namespace
}  // namespace velmor::browser
