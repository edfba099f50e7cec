/*
 * Drives the preferences commands, the shared PrefsState and the file on disk together, and checks
 * that they agree after each save or refusal. The argument of a command is read and checked first,
 * then the document is changed and saved, and only a successful save may reach memory and the
 * hooks. Further tests cover loading at start, a writer that throws, two writers on separate
 * threads, and the nesting limit of the JSON tree that protects the readers.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/json_limits.h"
#include "prefs/prefs_json.h"
#include "prefs/prefs_reader.h"
#include "prefs/prefs_writer.h"
#include "prefs_commands_fixture.h"

using namespace velmor;
using namespace velmor::prefs;
using nlohmann::json;
using velmor::fakes::TempHome;
using velmor::testing_support::PrefsCommandsTest;

namespace {

// Keeps only the permission bits and drops the file type. If stat fails, the zeroed struct gives
// 0, which cannot pass for 0600 or 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(PrefsCommandsTest, SavedDocumentSurvivesARestart) {
  EXPECT_FALSE(std::filesystem::exists(env.prefs_file()));
  EXPECT_EQ(call("get_preferences").value, preferences_answer(default_preferences()));
  EXPECT_FALSE(std::filesystem::exists(env.prefs_file())) << "reading never creates the file";

  // Mixes plain replacements, a name that needs trimming, and two sections whose sent values must
  // be ignored.
  json next = {{"appearance", "dark"},
               {"terminal", {{"shell", "/bin/zsh"}, {"args", {"-l"}}}},
               {"projectRoots", {"~/code", "/srv"}},
               {"network", {{"desktopName", " Desk "}, {"requireApproval", true}}},
               // Neither of these may change through set_preferences.
               {"notch", {{"visibility", "hidden"}, {"watchLimit", 0.9}}},
               {"agents", {{"activeProfile", {{"claude", "claude-x"}}}}}};
  auto answer = call("set_preferences", {{"next", next}});
  ASSERT_TRUE(answer.ok()) << error_of(answer);

  // The notch section and the active profiles stay at their defaults here, although next carried
  // "hidden", 0.9 and "claude-x".
  Preferences want = default_preferences();
  want.appearance = "dark";
  want.terminal.shell = "/bin/zsh";
  want.terminal.args = {"-l"};
  want.projectRoots = {"~/code", "/srv"};
  want.network.desktopName = "Desk";
  want.network.requireApproval = true;
  // The answer holds the document as stored, so the caller sees "Desk" and not the " Desk " it
  // sent.
  EXPECT_EQ(answer.value, preferences_answer(want));
  EXPECT_EQ(prefs_snapshot(*prefs), want);

  const std::string file = TempHome::read(env.prefs_file());
  EXPECT_EQ(file, preferences_file_text(want));
  // Both the file and its folder are open to their owner alone.
  EXPECT_EQ(mode_of(env.prefs_file()), 0600u);
  EXPECT_EQ(mode_of(env.data()), 0700u);

  // A new process: a fresh state loaded from the file answers the same document.
  auto states2 = std::make_shared<app::StateRegistry>();
  // This dispatcher has its own registry, so the saved values can reach its answer only through
  // the file.
  app::Dispatcher d2{app, states2, nullptr};
  register_commands(d2);
  setup_preferences(*states2);
  EXPECT_EQ(d2.run_now(*app::find_command("get_preferences"), json::object()).value, preferences_answer(want));

  // A partial document resets what it leaves out to the defaults, except the
  // notch section and the active profiles, which only their own writers change.
  ASSERT_TRUE(prefs
                  ->update([](Preferences& p) {
                    p.notch.visibility = NotchVisibility::Collapsed;
                    p.agents.activeProfile.codex = "codex";
                    return ok_status();
                  })
                  .ok());
  // An empty next brings appearance, terminal, project roots and network back to their defaults,
  // while Collapsed and "codex" survive.
  ASSERT_TRUE(call("set_preferences", {{"next", json::object()}}).ok());
  Preferences kept = default_preferences();
  kept.notch.visibility = NotchVisibility::Collapsed;
  kept.agents.activeProfile.codex = "codex";
  EXPECT_EQ(prefs_snapshot(*prefs), kept);
  // Loading again shows that memory and file hold the same document after both kinds of write.
  EXPECT_EQ(load_preferences(), kept);
}

TEST_F(PrefsCommandsTest, SideEffectsFollowEachSuccessfulSave) {
  std::vector<std::string> backdrops;
  std::vector<bool> keep_awake;
  std::vector<std::optional<std::string>> chromium;
  prefs->set_backdrop_hook([&](const std::string& kind) { backdrops.push_back(kind); });
  prefs->set_keep_awake_hook([&](bool on) { keep_awake.push_back(on); });
  prefs->set_chromium_path_hook([&](const std::optional<std::string>& p) { chromium.push_back(p); });

  // The steps build on each other, and the hook runs only when the kind of backdrop changes, not
  // its text. The default and "Solid" are both "auto", so nothing is applied. "solid" is a change,
  // its repeat is not, "glass" goes back to "auto", and the empty text is "auto" as well.
  struct Step {
    const char* backdrop;
    bool keep_awake;
    const char* applied;  // nullptr: the backdrop is not applied again
  } steps[] = {
      {"Solid", false, nullptr},  // "Solid" is of the kind "auto", like the default
      {"solid", true, "solid"},  {"solid", true, nullptr}, {"glass", true, "auto"}, {"", false, nullptr},
  };
  for (const auto& s : steps) {
    // Only this list is judged step by step; the other two grow over all steps so that their sizes
    // can be counted at the end.
    backdrops.clear();
    // A null chromiumPath is a valid value that clears the path, and its hook then receives
    // nullopt.
    json next = {{"window", {{"backdrop", s.backdrop}}},
                 {"network", {{"keepAwakeWhilePaired", s.keep_awake}}},
                 {"devBrowser", {{"chromiumPath", s.keep_awake ? json("/usr/bin/chromium") : json(nullptr)}}}};
    ASSERT_TRUE(call("set_preferences", {{"next", next}}).ok());
    if (s.applied)
      EXPECT_EQ(backdrops, std::vector<std::string>{s.applied}) << s.backdrop;
    else
      EXPECT_TRUE(backdrops.empty()) << s.backdrop;
    EXPECT_EQ(keep_awake.back(), s.keep_awake);
    EXPECT_EQ(chromium.back(), s.keep_awake ? std::optional<std::string>("/usr/bin/chromium") : std::nullopt);
  }
  EXPECT_EQ(keep_awake.size(), std::size(steps)) << "sent on every save, changed or not";
  EXPECT_EQ(chromium.size(), std::size(steps));
  // The profile event belongs to agent_profile_select, so saving preferences must not send it.
  EXPECT_TRUE(app->events_named("agents://profiles").empty());
}

TEST_F(PrefsCommandsTest, FailedSaveLeavesMemoryFileAndManagersAlone) {
  ASSERT_TRUE(call("set_preferences", {{"next", {{"appearance", "first"}}}}).ok());
  const std::string before = TempHome::read(env.prefs_file());
  // Keep the saved file's inode: a save must never rewrite it in place.
  const auto old_link = env.data() / "old-link";
  // A second name for the same inode keeps the old bytes reachable. A save that wrote into the
  // existing file would show "second" through this link, while one that renames a new file into
  // place leaves "first" there.
  std::filesystem::create_hard_link(env.prefs_file(), old_link);
  ASSERT_TRUE(call("set_preferences", {{"next", {{"appearance", "second"}}}}).ok());
  EXPECT_EQ(TempHome::read(old_link), before) << "the old file was rewritten in place";
  // Removed again because the folder listing at the end allows no name but preferences.json.
  std::filesystem::remove(old_link);

  // The hooks are set after the two good saves, so the count covers only the save that fails.
  int hooks_called = 0;
  prefs->set_keep_awake_hook([&](bool) { ++hooks_called; });
  prefs->set_chromium_path_hook([&](const std::optional<std::string>&) { ++hooks_called; });
  prefs->set_backdrop_hook([&](const std::string&) { ++hooks_called; });
  // A folder where the file should be: the final rename cannot succeed.
  std::filesystem::remove(env.prefs_file());
  std::filesystem::create_directory(env.prefs_file());

  // The change to "solid" would call the backdrop hook if the save went through, so a count of
  // zero speaks for all three hooks.
  auto answer = call("set_preferences", {{"next", {{"appearance", "third"}, {"window", {{"backdrop", "solid"}}}}}});
  // The caller gets the plain system message for the failed rename onto a folder.
  EXPECT_EQ(error_of(answer), std::strerror(EISDIR));
  EXPECT_EQ(prefs_snapshot(*prefs).appearance, "second");
  EXPECT_EQ(call("get_preferences").value["appearance"], "second");
  EXPECT_EQ(hooks_called, 0);
  EXPECT_TRUE(std::filesystem::is_directory(env.prefs_file()));
  // A failed save must also clean up after itself: no temporary file may stay beside the target.
  for (const auto& e : std::filesystem::directory_iterator(env.data()))
    EXPECT_EQ(e.path().filename(), "preferences.json") << "left behind: " << e.path();
}

TEST_F(PrefsCommandsTest, UnreadableNextIsRefusedBeforeAnythingHappens) {
  auto a = call("set_preferences", {{"next", {{"window", {{"backdrop", 1}}}}}});
  EXPECT_EQ(error_of(a),
            "invalid args `next` for command `set_preferences`: invalid type: integer `1`, expected a string");
  // A null next and a missing next are different errors: null reaches the reader as a value of the
  // wrong type, while the missing key is reported by name.
  a = call("set_preferences", {{"next", nullptr}});
  EXPECT_EQ(error_of(a),
            "invalid args `next` for command `set_preferences`: invalid type: null, expected struct Preferences");
  EXPECT_EQ(error_of(call("set_preferences")),
            "invalid args `next` for command `set_preferences`: command set_preferences missing required key next");
  EXPECT_FALSE(std::filesystem::exists(env.prefs_file()));

  // The notch commands read their section with the same rules.
  states->put("NotchState", std::make_shared<int>(0));
  // The value 1 is refused while next is being read, so the int registered as the state is never
  // used as a real one.
  auto reader_check = d.run_now(*app::find_command("notch_set_prefs"), {{"next", {{"order", 1}}}});
  EXPECT_EQ(error_of(reader_check),
            "invalid args `next` for command `notch_set_prefs`: invalid type: integer `1`, expected a sequence");
}

// Length limits apply to the raw argument before it is turned into preferences. They therefore
// also cover an unknown member and the notch section, both of which set_preferences would
// otherwise ignore.
TEST_F(PrefsCommandsTest, OversizedMembersAreRefusedAsBadArgumentsAndNothingIsWritten) {
  ASSERT_TRUE(call("set_preferences", {{"next", {{"appearance", "kept"}}}}).ok());
  const std::string before = TempHome::read(env.prefs_file());
  // 20 * 1024 * 1024 is 20971520, the length quoted in the messages below.
  const std::string huge(20 * 1024 * 1024, 'x');
  // The longest string still accepted; one more byte gives the refused length 4097.
  const std::string at_bound(4096, 'x');
  struct Case {
    const char* command;
    nlohmann::json next;
    std::string error;  // empty: accepted
  };
  // Each message gives the path to the offending member, with an index for array elements. An
  // oversized key is reported at its map instead of being printed. The last case sits exactly on
  // both limits, 256 strings of 4096 bytes, and is accepted.
  const std::vector<Case> cases = {
      {"notch_set_prefs",
       {{"order", {huge}}},
       "invalid length 20971520 at order[0], expected a string of at most 4096 bytes"},
      {"notch_set_prefs",
       {{"order", nlohmann::json::array_t(257, "a")}},
       "invalid length 257 at order, expected a sequence of at most 256 elements"},
      {"set_preferences",
       {{"notch", {{"order", {huge}}}}},
       "invalid length 20971520 at notch.order[0], expected a string of at most 4096 bytes"},
      {"set_preferences",
       {{"appearance", huge}},
       "invalid length 20971520 at appearance, expected a string of at most 4096 bytes"},
      {"set_preferences",
       {{"terminal", {{"args", nlohmann::json::array_t(300, "-l")}}}},
       "invalid length 300 at terminal.args, expected a sequence of at most 256 elements"},
      {"set_preferences",
       {{"devBrowser", {{"chromiumPath", at_bound + "x"}}}},
       "invalid length 4097 at devBrowser.chromiumPath, expected a string of at most 4096 bytes"},
      {"set_preferences",
       {{"unknownMember", huge}},
       "invalid length 20971520 at unknownMember, expected a string of at most 4096 bytes"},
      {"set_preferences",
       {{"notch", {{"profiles", {{huge, {{"enabled", true}}}}}}}},
       "invalid length 20971520 of a key at notch.profiles, expected a string of at most 4096 bytes"},
      {"set_preferences", {{"appearance", "kept"}, {"projectRoots", nlohmann::json::array_t(256, at_bound)}}, ""},
  };
  states->put("NotchState", std::make_shared<int>(0));
  for (const auto& c : cases) {
    auto a = call(c.command, {{"next", c.next}});
    // The accepted case has to stay last: it saves a new file, and each refusal compares the file
    // with the text from before the loop.
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok()) << c.command << " " << error_text(a.error);
      continue;
    }
    EXPECT_EQ(error_of(a), "invalid args `next` for command `" + std::string(c.command) + "`: " + c.error);
    EXPECT_EQ(TempHome::read(env.prefs_file()), before) << "nothing written for " << c.error;
  }
  // The accepted case sends "kept" as well, so this value holds after refusals and success alike.
  EXPECT_EQ(call("get_preferences").value["appearance"], "kept");
}

TEST(PrefsLoad, AnythingButAValidFileStartsWithTheDefaults) {
  // Has to exist before the first load or write, so that the paths lead into the private folder.
  TempHome env;
  Preferences custom = default_preferences();
  custom.appearance = "light";
  struct Case {
    const char* name;
    std::string content;  // empty name: no file
    Preferences want;
  } cases[] = {
      {"missing", "", default_preferences()},
      {"brace", "{", default_preferences()},
      {"trailing text", "{} x", default_preferences()},
      {"byte-order mark", "\xEF\xBB\xBF{}", default_preferences()},
      {"not utf-8", "{\"appearance\": \"\xC3\"}", default_preferences()},
      {"wrong type", "{\"appearance\": 1}", default_preferences()},
      // Nested a million deep: refused at the nesting limit, not a crash at start.
      {"deep arrays", std::string(1'000'000, '[') + std::string(1'000'000, ']'), default_preferences()},
      {"deep member", "{\"appearance\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       default_preferences()},
      {"valid", preferences_file_text(custom), custom},
  };
  for (const auto& c : cases) {
    // Each case starts with no file, so nothing from the case before can be loaded by mistake.
    std::filesystem::remove_all(env.prefs_file());
    // Empty content stands for a missing file, not for a file of zero bytes.
    if (!c.content.empty()) TempHome::write(env.prefs_file(), c.content);
    EXPECT_EQ(load_preferences(), c.want) << c.name;
    // A damaged file must be left as it was, so its content can still be recovered after a start
    // with the defaults.
    if (!c.content.empty())
      EXPECT_EQ(TempHome::read(env.prefs_file()), c.content) << "the load must not write: " << c.name;
    else
      EXPECT_FALSE(std::filesystem::exists(env.prefs_file()));
  }
  // A folder in place of the file is unreadable too.
  std::filesystem::remove_all(env.prefs_file());
  std::filesystem::create_directories(env.prefs_file());
  EXPECT_EQ(load_preferences(), default_preferences());
}

// The callback works on a draft. "half" is set before the exception and must not reach memory or
// disk, and update() turns the exception into a failed Status instead of letting it through.
TEST_F(PrefsCommandsTest, WriterThatFailsPartWaySavesNothingAndFreesTheWriterLock) {
  auto r = prefs->update([](Preferences& p) -> Status {
    p.appearance = "half";
    throw std::runtime_error("boom");
  });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(prefs_snapshot(*prefs), default_preferences());
  EXPECT_FALSE(std::filesystem::exists(env.prefs_file()));

  // If the failed call still held the writer lock, this second update would not get through.
  r = prefs->update([](Preferences& p) {
    p.appearance = "whole";
    return ok_status();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(load_preferences().appearance, "whole");
}

TEST_F(PrefsCommandsTest, ConcurrentWritersLoseNothing) {
  // The ids "claude" and "claude-work" selected below match these two folders.
  TempHome::write(env.home() / ".claude" / "settings.json", "{}");
  TempHome::write(env.home() / ".claude-work" / "settings.json", "{}");
  constexpr int kRounds = 150;
  // Both threads wait for this flag, so neither gets far ahead while the other is still starting.
  std::atomic<bool> go{false};
  std::thread pages([&] {
    while (!go) std::this_thread::yield();
    // Each next names only the appearance. If the command put back active profiles it had read
    // before taking its turn, a selection made by the other thread would be lost.
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(call("set_preferences", {{"next", {{"appearance", "a" + std::to_string(i)}}}}).ok());
  });
  std::thread profiles([&] {
    while (!go) std::this_thread::yield();
    for (int i = 1; i <= kRounds; ++i) {
      // Odd rounds select "claude" and even ones "claude-work"; round 150 is even, so
      // "claude-work" must be the final value.
      const char* id = i % 2 ? "claude" : "claude-work";
      ASSERT_TRUE(call("agent_profile_select", {{"agent", "claude"}, {"id", id}}).ok());
      // An empty id is accepted too and counts as a selection of its own.
      ASSERT_TRUE(call("agent_profile_select", {{"agent", "codex"}, {"id", ""}}).ok());
    }
  });
  go = true;
  pages.join();
  profiles.join();

  // Read only after both joins, when no writer is left and the last document is settled.
  const Preferences stored = prefs_snapshot(*prefs);
  EXPECT_EQ(stored.appearance, "a" + std::to_string(kRounds));
  EXPECT_EQ(stored.agents.activeProfile.claude, kRounds % 2 ? "claude" : "claude-work");
  EXPECT_EQ(load_preferences(), stored) << "the file holds the last stored document";
  // Two selections in each of 150 rounds give 300 events; the saves from the other thread add
  // none.
  EXPECT_EQ(profile_events(), static_cast<size_t>(2 * kRounds));
}

}  // namespace

// The limit is inclusive: kMaxJsonDepth levels pass and one more is refused. It holds for text and
// for values that are already parsed.
TEST(JsonTree, NestingIsLimited) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_tree(nested(kMaxJsonDepth)).ok());
  auto deep = parse_json_tree(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(error_text(deep.error()), "recursion limit exceeded");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_json_tree("[\"" + std::string(5000, '[') + "\"]").ok());

  EXPECT_TRUE(json_tree_from(json::parse(nested(kMaxJsonDepth))).ok());
  // json::parse accepts 50,000 levels, so the conversion has to count the depth itself and return
  // an error.
  auto value = json_tree_from(json::parse(nested(50'000)));
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(error_text(value.error()), "recursion limit exceeded");
  // The section reader must refuse such a value as well, not only the tree function beneath it.
  EXPECT_FALSE(deserialize_notch_preferences(json::parse("{\"order\": " + nested(50'000) + "}")).ok());
}
