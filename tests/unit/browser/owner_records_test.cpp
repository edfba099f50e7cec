/*
 * Checks the records that say which process and session own a browser, from their JSON form up to
 * the sweep at startup of stale ones. An Owner is written as owner.json beside a port file; a
 * later claim reads it and gives way while a process named there is alive, unless the record is
 * its own. Releasing needs the same session and process. The tests use real processes for this:
 * their own, init, reaped children, a zombie and renamed sleep commands.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "browser_test_support.h"
#include "workspace/browser/owner_records.h"

namespace velmor::browser {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

uint32_t self() { return static_cast<uint32_t>(::getpid()); }

// A process id that is certainly not running: a child we reaped.
uint32_t dead_pid() {
  pid_t p = ::fork();
  // _exit skips the exit handlers and the buffered output copied from the parent, which would
  // otherwise run or be printed a second time.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<uint32_t>(p);
}

TEST(OwnerJson, WrittenFormIsExact) {
  Owner o{4312, 9120, 52100, "main", "/home/u", 4312};
  EXPECT_EQ(owner_json_text(o),
            "{\n  \"appPid\": 4312,\n  \"chromiumPid\": 9120,\n  \"port\": 52100,\n  \"sessionId\": \"main\",\n"
            "  \"cwd\": \"/home/u\",\n  \"pid\": 4312\n}");
  o.pid.reset();
  // The closing brace is part of the searched text because appPid holds the same 4312 and must not
  // match.
  EXPECT_EQ(owner_json_text(o).find("pid\": 4312\n}"), std::string::npos);
  EXPECT_EQ(parse_owner_json(owner_json_text(o)), o);
}

TEST(OwnerJson, ReadingRules) {
  struct Case {
    const char* text;
    // Missing fields become 0, empty or no pid, and unknown keys are ignored. A null is accepted
    // for pid but not for cwd. Numbers must be plain integers that fit their field: 65535 passes
    // as a port and 70000 does not, and 1e3 is refused although it equals 1000. A repeated key or
    // text after the object refuses the whole record.
    std::optional<Owner> want;
  } cases[] = {
      {R"({"sessionId":"s"})", Owner{0, 0, 0, "s", "", std::nullopt}},
      {R"({"sessionId":"s","pid":null,"extra":[1]})", Owner{0, 0, 0, "s", "", std::nullopt}},
      {R"({"appPid":4294967295,"port":65535,"pid":7})", Owner{4294967295u, 0, 65535, "", "", 7}},
      {R"( {"port":1} )", Owner{0, 0, 1, "", "", std::nullopt}},
      {R"({"port":70000})", std::nullopt},
      {R"({"appPid":-1})", std::nullopt},
      {R"({"port":1.5})", std::nullopt},
      {R"({"port":1e3})", std::nullopt},
      {R"({"appPid":4294967296})", std::nullopt},
      {R"({"sessionId":5})", std::nullopt},
      {R"({"cwd":null})", std::nullopt},
      {R"({"port":1,"port":2})", std::nullopt},
      {R"({"port":1} x)", std::nullopt},
      {R"([1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_owner_json(c.text), c.want) << c.text;
}

TEST(ProcessAlive, ZeroSelfDeadAndZombie) {
  EXPECT_FALSE(process_alive(0));
  EXPECT_TRUE(process_alive(self()));
  EXPECT_TRUE(process_alive(1));  // init: alive even where signalling it is not allowed
  EXPECT_FALSE(process_alive(dead_pid()));
  // As a signed 32-bit pid this value is -1, which kill takes as every process it may signal.
  EXPECT_FALSE(process_alive(4294967295u));  // would be kill(-1)
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // The child may still be running right after the fork, hence the wait. It is not reaped until
  // afterwards, so its pid still exists and a bare kill(pid, 0) would report it as alive.
  ASSERT_TRUE(testing::wait_until([&] { return !process_alive(static_cast<uint32_t>(zombie)); }));
  ::waitpid(zombie, nullptr, 0);
}

class PanelFolder : public ::testing::Test {
 protected:
  fs::path panel() const { return dir.path() / ".dev-browser-panel"; }
  // This process stands in all three pid fields, so the record counts as alive and as our own.
  Owner ours(uint16_t port = 9222) const { return Owner{self(), self(), port, "mine", "/p", self()}; }
  TempDir dir;
};

TEST_F(PanelFolder, ClaimWritesPortAndOwner) {
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(panel(), ours())));
  EXPECT_EQ(read_text(panel() / "port"), "9222\n");
  EXPECT_EQ(read_owner_file(panel() / "owner.json"), ours());
  // The same session of the same process claims again with its new port.
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(panel(), ours(9333))));
  EXPECT_EQ(read_text(panel() / "port"), "9333\n");
  EXPECT_EQ(read_owner_file(panel() / "owner.json")->port, 9333);
}

TEST_F(PanelFolder, LiveHoldersKeepTheFolder) {
  const uint32_t dead = dead_pid();
  struct Case {
    const char* what;
    Owner holder;
    // One live process in any of the three pid fields is enough to keep the folder. The same
    // session id does not help when another live process holds it, as pid 1 does in the second
    // row. Zeros count as not running.
    bool held;
  } cases[] = {
      {"other session, live app", Owner{self(), dead, 1, "other", "", std::nullopt}, true},
      {"same session, other live process", Owner{1, dead, 1, "mine", "", std::nullopt}, true},
      {"other session, dead app, live pid", Owner{dead, dead, 1, "other", "", self()}, true},
      {"other session, dead app, live chromium", Owner{dead, self(), 1, "other", "", std::nullopt}, true},
      {"other session, all dead", Owner{dead, dead, 1, "other", "", dead}, false},
      {"only a session id", Owner{0, 0, 0, "other", "", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    write_text(panel() / "owner.json", owner_json_text(c.holder));
    // The port file of an earlier round is removed, so its absence after a refused claim proves
    // that nothing was written.
    fs::remove(panel() / "port");
    auto claim = claim_port_folder(panel(), ours());
    if (c.held) {
      ASSERT_TRUE(std::holds_alternative<HeldByOther>(claim)) << c.what;
      EXPECT_EQ(std::get<HeldByOther>(claim).holder, c.holder) << c.what;
      EXPECT_FALSE(fs::exists(panel() / "port")) << c.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<Claimed>(claim)) << c.what;
    }
  }
  // A record that cannot be parsed names no holder and does not block the claim.
  write_text(panel() / "owner.json", "{damaged");
  EXPECT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(panel(), ours())));
}

TEST_F(PanelFolder, ClaimFailureCarriesTheSystemText) {
  // A regular file stands where a parent folder is needed, so creating the panel folder has to
  // fail.
  write_text(dir.path() / "file", "x");
  auto claim = claim_port_folder(dir.path() / "file" / ".dev-browser-panel", ours());
  ASSERT_TRUE(std::holds_alternative<ClaimFailed>(claim));
  EXPECT_FALSE(std::get<ClaimFailed>(claim).error.empty());
}

TEST_F(PanelFolder, ReleaseOnlyForTheHolder) {
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(panel(), ours())));
  // One call has the wrong session and the next the wrong process; each must leave both files in
  // place.
  release_port_folder(panel(), "other", self());
  release_port_folder(panel(), "mine", self() + 1);
  EXPECT_TRUE(fs::exists(panel() / "port"));
  EXPECT_TRUE(fs::exists(panel() / "owner.json"));
  release_port_folder(panel(), "mine", self());
  EXPECT_FALSE(fs::exists(panel() / "port"));
  EXPECT_FALSE(fs::exists(panel() / "owner.json"));
  EXPECT_TRUE(fs::is_directory(panel()));
}

// The sweep: a stale record's Chromium is ended only when its command line
// names the profile; records of live desktop processes are left alone.
TEST(Sweep, StaleRecordsAreCleanedAndOnlyTheirChromiumIsKilled) {
  TempDir root;
  const fs::path sessions = root / "dev-browser";
  const fs::path home = root / "home";
  const fs::path project = root / "project";
  const uint32_t dead = dead_pid();

  const fs::path stale_profile = browser_profile_dir(sessions, "stale");
  // The marker becomes argv[0], which sleep does not act on, so a harmless process carries the
  // command line of a browser. If the exec fails, the child ends with 127 and does not go on
  // running the tests.
  auto start_marked = [](const std::string& marker) {
    pid_t p = ::fork();
    if (p == 0) {
      ::execl("/bin/sleep", marker.c_str(), "60", static_cast<char*>(nullptr));  // the marker as argv[0]
      ::_exit(127);
    }
    return p;
  };
  pid_t named = start_marked("--user-data-dir=" + stale_profile.string());
  pid_t unrelated = start_marked("--user-data-dir=/somewhere/else");
  // Until exec has happened, a child still shows the arguments of the test program. Two arguments,
  // the marker and "60", mean that both have switched.
  ASSERT_TRUE(testing::wait_until([&] {
    auto a = process_arguments(static_cast<uint32_t>(named));
    auto b = process_arguments(static_cast<uint32_t>(unrelated));
    return a && b && a->size() == 2 && b->size() == 2;
  }));

  Owner stale{dead, static_cast<uint32_t>(named), 1, "stale", project.string(), dead};
  // The recorded pid belongs to a process with another profile, as can happen when a pid is used
  // again. The record has to go and the process has to stay.
  Owner spared{dead, static_cast<uint32_t>(unrelated), 2, "spared", "", std::nullopt};
  Owner live{1, 0, 3, "live", project.string(), std::nullopt};
  Owner own{self(), 0, 4, "own", "", std::nullopt};
  // An empty string from write_owner_file means success. The record of pid 1 and our own must
  // survive the sweep.
  for (const auto& o : {stale, spared, live, own})
    ASSERT_EQ(write_owner_file(browser_profile_dir(sessions, o.sessionId) / "owner.json", o), "");
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(project / ".dev-browser-panel", stale)));
  // The "spared" record has an empty cwd, so its port folder is the one in the home folder.
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim_port_folder(home / ".dev-browser-panel", spared)));
  // A plain file among the session folders must not stop the sweep.
  write_text(sessions / "plain-file", "x");

  sweep_stale_browser_sessions(SweepFolders{sessions, home});

  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(named, &status, WNOHANG) == named; }));
  // Ended by a signal, and not because the sleep ran out or the exec failed.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(unrelated, &status, WNOHANG), 0);  // still running
  EXPECT_FALSE(fs::exists(browser_profile_dir(sessions, "stale") / "owner.json"));
  EXPECT_FALSE(fs::exists(browser_profile_dir(sessions, "spared") / "owner.json"));
  EXPECT_TRUE(fs::exists(browser_profile_dir(sessions, "live") / "owner.json"));
  EXPECT_TRUE(fs::exists(browser_profile_dir(sessions, "own") / "owner.json"));
  EXPECT_FALSE(fs::exists(project / ".dev-browser-panel" / "owner.json"));
  EXPECT_FALSE(fs::exists(home / ".dev-browser-panel" / "port"));
  // The profile folder itself stays; the sweep takes away the record in it.
  EXPECT_TRUE(fs::is_directory(browser_profile_dir(sessions, "stale")));
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
}

}  // namespace
}  // namespace velmor::browser
