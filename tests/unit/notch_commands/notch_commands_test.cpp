/*
 * Calls the notch commands by name with JSON arguments and compares what each one leaves behind:
 * its answer, the events the fake app received, the preferences in memory and the file on disk.
 * Several tests begin with customised(), so that a command which disturbs a neighbouring setting
 * shows up in a comparison of the whole document. Sessions do not come from running agents;
 * publish() puts them straight into the session store, and the commands read them from there.
 */
#include "notch/commands/notch_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/main_window.h"
#include "fakes/fake_window.h"
#include "notch/alerts/usage_refresh.h"
#include "notch/state/session_summary.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"
#include "prefs_commands_fixture.h"

using namespace velmor;
using namespace velmor::notch;
using nlohmann::json;
using velmor::fakes::TempHome;

namespace {

struct NotchCommandsTest : testing_support::PrefsCommandsTest {
  std::shared_ptr<NotchState> notch;

  NotchCommandsTest() {
    notch::register_commands(d);
    notch = setup_notch_state(app, states);
    // Nothing here may reach the network.
    notch->endpoints = usage::UsageEndpoints{"http://127.0.0.1:9", "http://127.0.0.1:9"};
  }

  // A stored document whose every section differs from the defaults.
  prefs::Preferences customised() {
    // The update goes to the store directly and not through a command, so it adds no preferences
    // event to the counts below. The stored document is returned so that a test can change one
    // member by hand and use the result as the expected file.
    auto stored = prefs->update([](prefs::Preferences& doc) {
      doc.appearance = "dark";
      doc.projectRoots = {"/srv"};
      doc.notch.profiles["codex"] = prefs::ProfilePreference{true, "Work", true};
      doc.notch.order = {"codex"};
      doc.notch.watchLimit = 0.6;
      doc.notch.alerts.reset = true;
      return ok_status();
    });
    EXPECT_TRUE(stored.ok());
    return *stored;
  }

  // Replaces the whole published map, under the store's lock; sessions from an earlier call are
  // not kept.
  void publish(const SessionMap& sessions) {
    std::lock_guard lk(notch->sessionStore->mu);
    notch->sessionStore->data.published = sessions;
  }
};

// The fixed values, such as the name "n" and the time 5, come back literally in the JSON that the
// last test looks for. A session without `tag` stands for one that has no terminal to focus.
NotchSession session(const std::string& id, const std::string& profile, std::optional<std::string> tag) {
  NotchSession s;
  s.id = id;
  s.profileId = profile;
  s.name = "n";
  s.detail = "terminal";
  s.state = SessionState::Waiting;
  s.sinceMs = 5;
  s.ptyTag = std::move(tag);
  return s;
}

}  // namespace

TEST_F(NotchCommandsTest, VisibilityChangesOnlyThatMember) {
  prefs::Preferences want = customised();
  auto a = call("notch_set_visibility", {{"visibility", "collapsed"}});
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_EQ(a.value, "collapsed");
  want.notch.visibility = prefs::NotchVisibility::Collapsed;
  // Compares the complete file text, so a change to any other section fails here even though the
  // command's answer was right.
  EXPECT_EQ(TempHome::read(env.prefs_file()), prefs::preferences_file_text(want));
  EXPECT_EQ(prefs_snapshot(*prefs), want);
  auto events = app->events_named(kPrefsEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(prefs::serialize_notch_prefs(want.notch)));

  // The second accepted form: an object whose single key is the word and whose value is null. The
  // answer is the plain word either way.
  a = call("notch_set_visibility", {{"visibility", {{"hidden", nullptr}}}});
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_EQ(a.value, "hidden");
  EXPECT_EQ(prefs_snapshot(*prefs).notch.visibility, prefs::NotchVisibility::Hidden);

  // Any other word fails before anything is written or emitted.
  const std::string file = TempHome::read(env.prefs_file());
  // Each value breaks one rule: an unknown word, a key with a value other than null, two keys at
  // once, and a type that is neither text nor object.
  for (const json& bad :
       {json("shown"), json({{"open", 1}}), json({{"open", nullptr}, {"hidden", nullptr}}), json(3)}) {
    a = call("notch_set_visibility", {{"visibility", bad}});
    EXPECT_FALSE(a.ok()) << bad;
  }
  EXPECT_EQ(error_of(call("notch_set_visibility", {{"visibility", "shown"}})),
            "invalid args `visibility` for command `notch_set_visibility`: unknown variant `shown`, expected one of "
            "`open`, `collapsed`, `hidden`");
  EXPECT_EQ(TempHome::read(env.prefs_file()), file);
  // The two events come from the two accepted calls; the rejected ones added none.
  EXPECT_EQ(app->events_named(kPrefsEvent).size(), 2u);
}

TEST_F(NotchCommandsTest, SetPrefsReplacesTheWholeSectionAndAnswersWhatItEmits) {
  prefs::Preferences want = customised();
  // Several members are left out on purpose. They fall back to their defaults and not to the
  // stored values: the order ["codex"] becomes empty and the reset alert, which was on, is off
  // again. The watch limit 2.5 is kept as given, with no cut to 1.
  json next = {{"visibility", "hidden"},
               {"profiles",
                {{"z", {{"enabled", false}, {"alias", nullptr}, {"muted", false}}},
                 {"a", {{"enabled", true}, {"alias", "A"}, {"muted", true}}}}},
               {"watchLimit", 2.5}};
  auto a = call("notch_set_prefs", {{"next", next}});
  ASSERT_TRUE(a.ok()) << error_of(a);
  // Compared as text because the parsed value sorts its keys and would hide a change in the member
  // order.
  EXPECT_EQ(a.text,
            R"({"visibility":"hidden","profiles":{"a":{"enabled":true,"alias":"A","muted":true},)"
            R"("z":{"enabled":false,"alias":null,"muted":false}},"order":[],"hideDefaultWhenDuplicate":true,)"
            R"("watchLimit":2.5,"criticalLimit":0.7,"alerts":{"threshold":false,"limitReached":false,"reset":false},)"
            R"("resetTimeFormat":"automatic"})");
  auto events = app->events_named(kPrefsEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], a.value);
  // Only the notch section of the expected document is replaced, so the appearance and the project
  // roots must survive the command.
  want.notch = *prefs::deserialize_notch_preferences(next);
  EXPECT_EQ(TempHome::read(env.prefs_file()), prefs::preferences_file_text(want));
}

TEST_F(NotchCommandsTest, AFailedWriteChangesNothingEmitsNothingRefreshesNothing) {
  // With a profile in place a refresh would have something to collect and publish, which gives
  // meaning to the checks that nothing happened.
  TempHome::write(env.home() / ".codex" / "config.toml", "");
  customised();
  const auto before = prefs_snapshot(*prefs);
  // The preferences file cannot be replaced: its place is taken by a folder.
  std::filesystem::remove(env.prefs_file());
  // The entry inside keeps the folder from being empty, so it can neither be overwritten by a file
  // nor removed by a plain delete.
  std::filesystem::create_directories(env.prefs_file() / "x");
  EXPECT_NE(error_of(call("notch_set_visibility", {{"visibility", "hidden"}})), "");
  EXPECT_NE(error_of(call("notch_set_prefs", {{"next", json::object()}})), "");
  EXPECT_EQ(prefs_snapshot(*prefs), before);
  EXPECT_TRUE(app->events_named(kPrefsEvent).empty());
  EXPECT_TRUE(app->events_named(kUsageEvent).empty());
  {
    std::lock_guard lk(notch->usageStore->mu);
    EXPECT_FALSE(notch->usageStore->state.last_collection_start) << "no collection was started";
  }
  // Once the file can be written again, the refresh follows the change.
  std::filesystem::remove_all(env.prefs_file());
  ASSERT_TRUE(call("notch_set_prefs", {{"next", json::object()}}).ok());
  // The same command now does publish, which shows that the empty event list above was due to the
  // failed write and not to a refresh that never runs.
  EXPECT_EQ(app->events_named(kUsageEvent).size(), 1u);
}

TEST_F(NotchCommandsTest, ConcurrentPreferenceWritersLoseNothing) {
  constexpr int kRounds = 40;
  std::thread page([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The whole document is read first and sent back later, so its notch section may be out of
      // date by then. The checks at the end hold only if that old section does not overwrite what
      // the other thread has stored meanwhile.
      auto doc = prefs::preferences_json(prefs_snapshot(*prefs));
      doc["appearance"] = "look-" + std::to_string(i);
      EXPECT_TRUE(call("set_preferences", {{"next", json::parse(doc.dump())}}).ok());
    }
  });
  std::thread notch_page([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(call("notch_set_prefs", {{"next", {{"order", {"p" + std::to_string(i)}}}}}).ok());
      EXPECT_TRUE(call("notch_set_visibility", {{"visibility", i % 2 ? "hidden" : "collapsed"}}).ok());
    }
  });
  page.join();
  notch_page.join();
  const auto doc = prefs_snapshot(*prefs);
  EXPECT_EQ(doc.appearance, "look-" + std::to_string(kRounds - 1));
  EXPECT_EQ(doc.notch.order, (std::vector<std::string>{"p" + std::to_string(kRounds - 1)}));
  // The last round is number 39, an odd one, so "hidden" is the final write of that thread.
  EXPECT_EQ(doc.notch.visibility, prefs::NotchVisibility::Hidden);
  // Memory and file must agree after the race: a file written in a different order than the
  // updates would hold an older document.
  EXPECT_EQ(TempHome::read(env.prefs_file()), prefs::preferences_file_text(doc));
}

namespace {

// Records the order of the window requests.
class RaiseRecorder : public fakes::FakeWindow {
 public:
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  // One list for the three requests, so that their order can be compared and not just their
  // number.
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(NotchCommandsTest, FocusSessionEmitsTheTerminalTagAndRaisesTheWindow) {
  // "s1" exists under both profiles with different tags, and in "a" it comes after a session
  // without a tag, so the search has to go past the first entry.
  publish(
      {{"b", {session("s1", "b", "tag-b")}}, {"a", {session("x", "a", std::nullopt), session("s1", "a", "tag-a")}}});
  // Listed without a terminal tag, or not listed: false, nothing emitted.
  EXPECT_EQ(call("notch_focus_session", {{"sessionId", "x"}}).value, false);
  // Session ids are compared exactly; a different case is a different id.
  EXPECT_EQ(call("notch_focus_session", {{"sessionId", "S1"}}).value, false);
  EXPECT_TRUE(app->events_named(kFocusSessionEvent).empty());

  // No window "main": still true.
  EXPECT_EQ(call("notch_focus_session", {{"sessionId", "s1"}}).value, true);
  auto events = app->events_named(kFocusSessionEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"ptyTag", "tag-a"}})) << "the smaller profile key wins";

  auto window = std::make_shared<RaiseRecorder>();
  states->manage(std::make_shared<app::MainWindow>(app, window, nullptr, nullptr));
  EXPECT_EQ(call("notch_focus_session", {{"sessionId", "s1"}}).value, true);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(app->events_named(kFocusSessionEvent).size(), 2u);
}

TEST_F(NotchCommandsTest, RefreshAndOpenSettings) {
  TempHome::write(env.home() / ".codex" / "config.toml", "");
  ASSERT_TRUE(call("notch_refresh", {{"profileId", "nobody"}}).ok());
  EXPECT_TRUE(app->events_named(kUsageEvent).empty()) << "an unknown id does nothing";
  // No profile id and a null one mean the same, a refresh of every profile, and each accepted call
  // publishes once.
  for (const json& args : {json::object(), json{{"profileId", nullptr}}, json{{"profileId", "codex"}}}) {
    auto a = call("notch_refresh", args);
    ASSERT_TRUE(a.ok()) << error_of(a);
    EXPECT_TRUE(a.value.is_null());
  }
  auto usage_events = app->events_named(kUsageEvent);
  ASSERT_EQ(usage_events.size(), 3u);
  EXPECT_EQ(usage_events[0], usage_events[1]);
  EXPECT_EQ(usage_events[0][0]["id"], "codex");

  auto a = call("notch_open_settings");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value.is_null());
  auto events = app->events_named(kOpenSettingsEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is_null());

  // The page cannot be told: the answer is the failure's text.
  app->fail_emits("the page is gone");
  a = call("notch_open_settings");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(error_of(a), "the page is gone");
  app->fail_emits(std::nullopt);
  a = call("notch_open_settings");
  EXPECT_TRUE(a.ok()) << error_of(a);
  // One event from before the failure and one from after it; the refused one is not counted.
  EXPECT_EQ(app->events_named(kOpenSettingsEvent).size(), 2u);
}

TEST_F(NotchCommandsTest, NotchStateAnswer) {
  // No agent profile at all.
  auto a = call("notch_state");
  ASSERT_TRUE(a.ok()) << error_of(a);
  // With nothing to show, the answer still has every member, as an empty list or object and not as
  // null.
  EXPECT_EQ(a.text, R"({"prefs":)" + prefs::serialize_notch_prefs(prefs::NotchPreferences{}) +
                        R"(,"profiles":[],"sessions":{},"activity":{},"allProfiles":[]})");

  TempHome::write(env.home() / ".codex" / "config.toml", "");
  TempHome::write(env.home() / ".codex-work" / "config.toml", "");
  TempHome::write(env.home() / ".codex-off" / "config.toml", "");
  ASSERT_TRUE(prefs
                  ->update([](prefs::Preferences& doc) {
                    // A disabled profile leaves "profiles" but stays in "allProfiles", so the two
                    // lists below have two and three entries.
                    doc.notch.profiles["codex-off"].enabled = false;
                    // The spaces around the alias are there to be trimmed: the label is expected
                    // as "Job".
                    doc.notch.profiles["codex-work"].alias = " Job ";
                    return ok_status();
                  })
                  .ok());
  {
    // The first call ran when there were no profile folders. Without this, the target list
    // remembered from then could be used again and the new folders would be missed.
    std::lock_guard lk(notch->sessionStore->mu);
    notch->sessionStore->data.targetsCachedAt.reset();  // a new folder: rescan now
  }
  auto busy = session("codex.r1", "codex", std::nullopt);
  busy.state = SessionState::Busy;
  busy.pid = 7;
  publish({{"codex", {busy, session("codex.r2", "codex", std::nullopt)}}});

  a = call("notch_state");
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_EQ(a.text.substr(0, 9), R"({"prefs":)");
  // The order of the members can only be checked in the text, by their positions, as the parsed
  // value does not keep it.
  EXPECT_LT(a.text.find(R"("profiles":)"), a.text.find(R"("sessions":)"));
  EXPECT_LT(a.text.find(R"("sessions":)"), a.text.find(R"("activity":)"));
  EXPECT_LT(a.text.find(R"("activity":)"), a.text.find(R"("allProfiles":)"));

  // "profiles": the notch targets with their aliases, placeholders before any collection.
  const auto& profiles = a.value["profiles"];
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]["id"], "codex");
  EXPECT_EQ(profiles[1]["id"], "codex-work");
  EXPECT_EQ(profiles[1]["label"], "Job");
  EXPECT_EQ(profiles[0]["status"]["kind"], "stale");
  EXPECT_EQ(profiles[0]["status"]["sinceMs"], 0);
  EXPECT_TRUE(profiles[0]["windows"].empty());
  // "allProfiles": every discovered one with its own label.
  const auto& all = a.value["allProfiles"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["id"], "codex-work");
  EXPECT_NE(all[2]["label"], "Job");
  EXPECT_EQ(all[1]["id"], "codex-off");

  // Sessions and activity in their declared member order.
  EXPECT_NE(a.text.find(R"("sessions":{"codex":[{"id":"codex.r1","profileId":"codex","name":"n",)"
                        R"("detail":"terminal","state":"busy","sinceMs":5,"pid":7},{"id":"codex.r2",)"
                        R"("profileId":"codex","name":"n","detail":"terminal","state":"waiting","sinceMs":5}]})"),
            std::string::npos)
      << a.text;
  // One session waits and one is busy: the waiting one decides the state of the profile, although
  // the busy one is listed first.
  EXPECT_NE(a.text.find(R"("activity":{"codex":{"state":"waiting","count":2,"waiting":1,"busy":1}})"),
            std::string::npos)
      << a.text;
}
