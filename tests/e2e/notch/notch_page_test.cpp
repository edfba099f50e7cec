// The notch's commands through the page of the real program: preference
// writes on disk and their events, refresh and focus requests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "notch/state/notch_state.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

// Stays empty when the directory cannot be made, which the first test checks before anything else.
// The last test deletes the directory, so a test added after it would run without a home.
std::string g_root;  // private home

// A file that cannot be opened reads as empty text, not as an error. With the variable unset the
// path is relative to the working directory.
std::string prefs_file_text() {
  const char* data = ::getenv("XDG_DATA_HOME");
  std::ifstream in(std::filesystem::path(data ? data : "") / "com.halventlab.velmor" / "preferences.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

namespace velmor::e2e {
// A home without agent profiles: no refresh has anything to fetch.
void configure(host::RunOptions&) {
  // A writable array, because mkdtemp fills in the X's in place and returns a pointer into it;
  // g_root keeps a copy that outlives this function.
  char tmpl[] = "/tmp/velmor-e2e-notch-XXXXXX";
  if (const char* dir = ::mkdtemp(tmpl)) {
    g_root = dir;
    ::setenv("HOME", dir, 1);
  }
}
}  // namespace velmor::e2e

namespace {

TEST(NotchPage, VisibilityPreferencesAndConcurrentWriters) {
  ASSERT_FALSE(g_root.empty());
  // One script does every step and returns what it saw, to be judged below. It listens before the
  // first write so that no event is missed. Each concurrent set_preferences sends a clone of
  // `after`, with its old notch part, so a write that stored the clone whole would undo the notch
  // writes. Order and watchLimit carry the same i, which ties them to one write.
  const std::string script = R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !cond() && Date.now() < end;) await new Promise(r => setTimeout(r, 20));
    };
    const prefsEvents = [], usageEvents = [];
    await V.listen("notch://prefs", e => prefsEvents.push(e.payload));
    await V.listen("notch://usage", e => usageEvents.push(e.payload));
    const before = await V.invoke("get_preferences");
    before.appearance = "dark";
    await V.invoke("set_preferences", {next: before});
    const collapsed = await V.invoke("notch_set_visibility", {visibility: "collapsed"});
    await until(() => prefsEvents.length > 0, 5000);
    const after = await V.invoke("get_preferences");
    let badWord = null;
    try { await V.invoke("notch_set_visibility", {visibility: "gone"}); } catch (e) { badWord = String(e); }
    const afterBad = await V.invoke("get_preferences");
    const refreshed = await V.invoke("notch_refresh", {profileId: "nobody"});
    // Both writers at once, many times: neither may undo the other.
    const writes = [];
    for (let i = 0; i < 15; i++) {
      const doc = structuredClone(after);
      doc.appearance = "look-" + i;
      writes.push(V.invoke("set_preferences", {next: doc}));
      writes.push(V.invoke("notch_set_prefs", {next: {...after.notch, order: ["p" + i], watchLimit: i / 100}}));
    }
    await Promise.all(writes);
    const final = await V.invoke("get_preferences");
    const state = await V.invoke("notch_state");
    const focus = await V.invoke("notch_focus_session", {sessionId: "nobody"});
    return {collapsed, firstPrefsEvent: prefsEvents[0], before, after, badWord, afterBad, refreshed,
            usageEvents: usageEvents.length, final, stateKeys: Object.keys(state), statePrefs: state.prefs, focus};
  )";
  auto r = host::call_js(*g_host, script, 60000);
  ASSERT_TRUE(r.ok) << r.error;
  const json& v = r.value;
  EXPECT_EQ(v["collapsed"], "collapsed");
  // `before` was changed in the page before it was sent, so it already holds the "dark" appearance
  // and only the visibility is left to adjust.
  json expected = v["before"];
  expected["notch"]["visibility"] = "collapsed";
  EXPECT_EQ(v["after"], expected) << "only the visibility changed";
  // The first event must carry the new visibility: one sent by the earlier set_preferences with
  // another value would come first and fail here.
  EXPECT_EQ(v["firstPrefsEvent"], expected["notch"]);
  // Stays null if the command accepts the word, so this also proves the refusal.
  EXPECT_EQ(v["badWord"],
            "invalid args `visibility` for command `notch_set_visibility`: unknown variant `gone`, expected one of "
            "`open`, `collapsed`, `hidden`");
  EXPECT_EQ(v["afterBad"], v["after"]);
  EXPECT_TRUE(v["refreshed"].is_null());
  // Counted when the script returns, so the span of the concurrent writes is covered too.
  EXPECT_EQ(v["usageEvents"], 0) << "an unknown profile id emits nothing";

  // The last write of each kind is what is kept, in memory and on disk: the
  // writes ran in order per command name only, so check that both sides hold
  // one of their own values and neither was reset to the other's copy.
  const json& fin = v["final"];
  // rfind from position 0 is a prefix test: 0 on a match, npos otherwise. "dark" here would mean a
  // notch write had brought back the old appearance.
  EXPECT_EQ(fin["appearance"].get<std::string>().rfind("look-", 0), 0u) << fin;
  ASSERT_EQ(fin["notch"]["order"].size(), 1u) << fin;
  const std::string order = fin["notch"]["order"][0];
  // Both fields must come from the same write: order "p7" gives 7 / 100 = 0.07, and a watchLimit
  // from another i would differ.
  EXPECT_DOUBLE_EQ(fin["notch"]["watchLimit"].get<double>(), std::stod(order.substr(1)) / 100) << fin;
  // Read and serialized again by the program's own code, then compared as JSON values, so spacing
  // and key order in the file do not matter.
  auto on_disk = prefs::preferences_from_text(prefs_file_text());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(json::parse(prefs::serialize_preferences(*on_disk)), fin);

  // Arrays compare in order, so the order of the keys is checked as well as their names.
  EXPECT_EQ(v["stateKeys"], (json{"prefs", "profiles", "sessions", "activity", "allProfiles"}));
  EXPECT_EQ(v["statePrefs"], fin["notch"]);
  EXPECT_EQ(v["focus"], false);
}

TEST(NotchPage, FocusSessionAndOpenSettings) {
  auto notch = g_host->states()->get<notch::NotchState>();
  ASSERT_TRUE(notch);
  {
    // Planted straight into the store under its profile's key. The block releases the mutex before
    // the page calls in, so a command that needs it can take it.
    notch::NotchSession s;
    s.id = "claude.42";
    s.profileId = "claude";
    s.name = "work";
    s.detail = "terminal";
    s.ptyTag = "tag-7";
    std::lock_guard lk(notch->sessionStore->mu);
    notch->sessionStore->data.published["claude"] = {s};
  }
  // Hidden first, or the visibility check at the end would pass without any command showing the
  // window. GTK calls belong on the main thread.
  e2e::on_main([] { gtk_widget_hide(GTK_WIDGET(g_host->window())); });
  const std::string script = R"(
    const V = window.__VELMOR__;
    const focusEvents = [], settingsEvents = [];
    await V.listen("notch://focus-session", e => focusEvents.push(e.payload));
    await V.listen("notch://open-settings", e => settingsEvents.push(e.payload));
    const focused = await V.invoke("notch_focus_session", {sessionId: "claude.42"});
    const opened = await V.invoke("notch_open_settings");
    for (const end = Date.now() + 5000; (focusEvents.length < 1 || settingsEvents.length < 1) && Date.now() < end;)
      await new Promise(r => setTimeout(r, 20));
    return {focused, opened, focusEvents, settingsEvents};
  )";
  auto r = host::call_js(*g_host, script, 30000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["focused"], true);
  EXPECT_TRUE(r.value["opened"].is_null());
  // A one-element array holding an object, so a second event seen before the script returned would
  // fail; the next line likewise expects a single null payload.
  EXPECT_EQ(r.value["focusEvents"], (json{{{"ptyTag", "tag-7"}}}));
  EXPECT_EQ(r.value["settingsEvents"], (json{nullptr}));
  EXPECT_TRUE(e2e::on_main([] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(g_host->window()))); }))
      << "the window was shown again";
  // The error_code overload does not throw, so a failed cleanup leaves the test's result alone.
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace
