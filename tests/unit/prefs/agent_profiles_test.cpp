/*
 * Tests the rules for agent profile folders and the commands that create, select and list them. A
 * profile is a folder in the home directory whose name, without the leading dot, gives its id.
 * Creating one makes an empty folder, which can be selected once a marker file or folder shows
 * that the agent uses it. Listing adds login state, selection and usage windows. The commands
 * share the fixture's home folder, preferences and clock, and the tests count profile events to
 * see that a refused call announces nothing.
 */
#include "app/i18n.h"
#include "notch/usage/usage_targets.h"
#include "prefs/agent_profile_rules.h"
#include "prefs_commands_fixture.h"

using namespace velmor;
using namespace velmor::prefs;
using nlohmann::json;
using velmor::fakes::TempHome;
using velmor::testing_support::PrefsCommandsTest;

namespace {

TEST(AgentProfileRules, IdsNamesAndFolders) {
  // Hyphens may repeat inside a name but not stand at either end, and 32 characters is the longest
  // allowed. The last bad name is a single letter outside ASCII, two bytes long.
  EXPECT_TRUE(valid_profile_slug("a--b"));
  EXPECT_TRUE(valid_profile_slug(std::string(32, 'x')));
  for (std::string bad :
       std::vector<std::string>{"", "-a", "a-", "Work", "a_b", "a.b", "a b", std::string(33, 'x'), "\xC3\xA9"})
    EXPECT_FALSE(valid_profile_slug(bad)) << bad;

  struct Case {
    AgentKind agent;
    const char* id;
    const char* folder;  // nullptr: no profile
  } cases[] = {
      {AgentKind::Claude, "claude", ".claude"},
      {AgentKind::Claude, "claude-work", ".claude-work"},
      {AgentKind::Codex, "codex-a--b", ".codex-a--b"},
      {AgentKind::Claude, "claude-", nullptr},
      {AgentKind::Claude, "claudex", nullptr},
      {AgentKind::Claude, "claude-Work", nullptr},
      {AgentKind::Claude, "codex-work", nullptr},
      {AgentKind::Codex, "claude", nullptr},
      {AgentKind::Codex, "", nullptr},
  };
  // An id is accepted if it equals the agent's own name or continues it with a hyphen and a valid
  // slug. "claudex" lacks the hyphen, "claude-" lacks the slug, and "codex-work" belongs to the
  // other agent.
  for (const auto& c : cases) {
    auto dir = agent_profile_dir("/h", c.agent, c.id);
    if (c.folder)
      EXPECT_EQ(dir, std::filesystem::path("/h") / c.folder) << c.id;
    else
      EXPECT_FALSE(dir.has_value()) << c.id;
  }
  // The match is exact: neither case nor surrounding blanks are forgiven.
  EXPECT_FALSE(parse_agent_kind("Claude").has_value());
  EXPECT_FALSE(parse_agent_kind(" codex").has_value());
}

TEST(AgentProfileRules, InUseNeedsAMarkerOfTheAgent) {
  TempHome env;
  const auto dir = env.home() / ".claude-x";
  std::filesystem::create_directories(dir);
  // The folder's name alone does not count; with nothing in it, the folder is not in use.
  EXPECT_FALSE(agent_dir_in_use(dir, AgentKind::Claude));
  TempHome::write(dir / "auth.json", "{}");  // a Codex marker only
  EXPECT_FALSE(agent_dir_in_use(dir, AgentKind::Claude));
  EXPECT_TRUE(agent_dir_in_use(dir, AgentKind::Codex));
  TempHome::write(dir / "sqlite" / "codex-dev.db", "");  // counts for either agent
  EXPECT_TRUE(agent_dir_in_use(dir, AgentKind::Claude));
  // A marker can be a folder as well as a file.
  std::filesystem::create_directories(env.home() / ".codex" / "sessions");
  EXPECT_TRUE(agent_dir_in_use(env.home() / ".codex", AgentKind::Codex));
  // A plain file at the path is not a profile folder.
  TempHome::write(env.home() / "plain", "x");
  EXPECT_FALSE(agent_dir_in_use(env.home() / "plain", AgentKind::Codex));
}

TEST_F(PrefsCommandsTest, CreateChecksBeforeMakingOneFolder) {
  struct Case {
    const char* agent;
    std::string name;
    const char* key;
  } cases[] = {
      {"Claude", "work", "native.error.agentUnknown"},
      {"gemini", "work", "native.error.agentUnknown"},
      {"claude", "Work", "native.error.profileNameInvalid"},
      {"claude", "-work", "native.error.profileNameInvalid"},
      {"claude", "work-", "native.error.profileNameInvalid"},
      {"claude", "", "native.error.profileNameInvalid"},
      {"claude", std::string(33, 'w'), "native.error.profileNameInvalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(call("agent_profile_create", {{"agent", c.agent}, {"name", c.name}})), app::tr(c.key)) << c.name;
  // None of the refused calls may have told the page that the profiles changed.
  EXPECT_EQ(profile_events(), 0u);

  // The longest valid name, one character shorter than the one refused above.
  const std::string name(32, 'w');
  auto a = call("agent_profile_create", {{"agent", "claude"}, {"name", name}});
  ASSERT_TRUE(a.ok()) << error_of(a);
  EXPECT_EQ(a.value, "claude-" + name);
  EXPECT_TRUE(std::filesystem::is_directory(env.home() / (".claude-" + name)));
  // The command puts no marker into the folder, which is why a new profile cannot be selected
  // right away.
  EXPECT_TRUE(std::filesystem::is_empty(env.home() / (".claude-" + name)));
  EXPECT_EQ(profile_events(), 1u);

  // Taken by a folder or by a plain file: nothing is made, nothing is emitted.
  EXPECT_EQ(error_of(call("agent_profile_create", {{"agent", "claude"}, {"name", name}})),
            app::tr("native.error.profileExists"));
  // Any existing entry with that name blocks the profile, even one that is not a folder.
  TempHome::write(env.home() / ".codex-notes", "x");
  EXPECT_EQ(error_of(call("agent_profile_create", {{"agent", "codex"}, {"name", "notes"}})),
            app::tr("native.error.profileExists"));
  EXPECT_EQ(profile_events(), 1u);

  // Only that one folder is created: without the home folder the system says why.
  std::filesystem::remove_all(env.home());
  // With the parent gone, making a single folder fails with ENOENT. Creating the missing parents
  // as well would bring the home folder back silently.
  auto missing = call("agent_profile_create", {{"agent", "codex"}, {"name", "x"}});
  EXPECT_EQ(error_of(missing), std::strerror(ENOENT));
  EXPECT_EQ(profile_events(), 1u);
}

TEST_F(PrefsCommandsTest, SelectStoresOnlyProfilesInUse) {
  const std::string unknown = app::tr("native.error.profileUnknown");
  ASSERT_TRUE(call("agent_profile_create", {{"agent", "claude"}, {"name", "work"}}).ok());
  // Creating the profile has already emitted an event, so the later counts are measured from here.
  const size_t after_create = profile_events();

  auto select = [&](const char* agent, const char* id) {
    return call("agent_profile_select", {{"agent", agent}, {"id", id}});
  };
  EXPECT_EQ(error_of(select("claude", "claude-work")), unknown) << "an empty new folder is not in use yet";
  EXPECT_EQ(error_of(select("claude", "claude")), unknown) << "no default folder";
  EXPECT_EQ(error_of(select("claude", "codex")), unknown);
  EXPECT_EQ(error_of(select("claude", "codex-work")), unknown);
  EXPECT_EQ(error_of(select("codex ", "codex")), app::tr("native.error.agentUnknown"));
  EXPECT_EQ(profile_events(), after_create);
  // A refused selection is not saved either: the preferences file does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(env.prefs_file()));

  // This marker turns the new folder into one in use, so the call refused above now succeeds.
  TempHome::write(env.home() / ".claude-work" / "settings.json", "{}");
  auto ok = select("claude", "claude-work");
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(profile_events(), after_create + 1);
  // Read back from disk, whereas the checks below look at the state in memory. Both have to follow
  // a successful selection.
  EXPECT_EQ(load_preferences().agents.activeProfile.claude, "claude-work");

  // An empty id clears the selection and needs no folder.
  ASSERT_TRUE(select("codex", "").ok());
  ASSERT_TRUE(select("claude", "").ok());
  EXPECT_EQ(prefs_snapshot(*prefs).agents.activeProfile, ActiveProfiles{});
  // One selection and two clearings make three events. The Codex clearing counts although nothing
  // was selected there.
  EXPECT_EQ(profile_events(), after_create + 3);

  // A failed save keeps the selection and emits nothing.
  std::filesystem::remove(env.prefs_file());
  // A folder in place of the preferences file makes the save fail with EISDIR, whatever rights the
  // test runs with.
  std::filesystem::create_directory(env.prefs_file());
  EXPECT_EQ(error_of(select("claude", "claude-work")), std::strerror(EISDIR));
  // The selection in memory stays empty, so it never runs ahead of what could be saved.
  EXPECT_EQ(prefs_snapshot(*prefs).agents.activeProfile.claude, "");
  EXPECT_EQ(profile_events(), after_create + 3);
}

TEST_F(PrefsCommandsTest, ListingOrderLoginStateSelectionAndWindows) {
  // Besides showing the empty case, this first call fills the short-lived list of usage reports
  // that the later check depends on.
  EXPECT_EQ(call("agent_profiles").value, json::array());

  const auto h = env.home();
  TempHome::write(h / ".claude" / "settings.json", "{}");
  // The default profile's account file lies beside its folder, not inside it. The address is
  // trimmed and its part before the @ becomes the label "ana".
  TempHome::write(h / ".claude.json", R"({"oauthAccount": {"emailAddress": " ana@example.com "}})");
  // "b" is made before "a", so the expected order cannot come from the order of creation.
  for (const char* named : {".claude-b", ".claude-a"}) {
    TempHome::write(h / named / "projects" / "x", "");
    TempHome::write(h / named / ".credentials.json", "{}");
  }
  TempHome::write(h / ".claude-old" / "settings.json", "{}");        // never logged in: not listed
  TempHome::write(h / ".claude-empty" / ".credentials.json", "{}");  // no marker: not listed
  TempHome::write(h / ".codex" / "auth.json", "{}");
  // This folder has no auth.json, so the profile is listed but needs a login. A named Claude
  // folder in the same position, ".claude-old", is left out.
  std::filesystem::create_directories(h / ".codex-x" / "sessions");
  TempHome::write(env.data() / "ai-usage" / "claude" / "claude-a.json",
                  R"({"profile": "claude-a", "updatedAtMs": 1, "windows": [)"
                  R"({"id": "five_hour", "label": "5 h", "usedPercent": 12.5, "windowMinutes": 300}]})");

  ASSERT_TRUE(call("agent_profile_select", {{"agent", "claude"}, {"id", "claude-a"}}).ok());
  ASSERT_TRUE(call("agent_profile_select", {{"agent", "codex"}, {"id", "codex"}}).ok());
  // Taken after both selections, so that the listings alone are measured.
  const size_t events = profile_events();

  auto cached = call("agent_profiles");
  EXPECT_EQ(cached.value[1]["windows"], json::array()) << "the report list of the first call is reused for 1 s";
  // Moves the fixture's clock past the one second for which reports are reused, without a real
  // wait. The next call then reads the report written above.
  now += std::chrono::seconds(2);
  auto a = call("agent_profiles");
  ASSERT_TRUE(a.ok()) << error_of(a);
  // Claude profiles come before Codex ones, and within each agent the default comes first, then
  // the named ones by name. Comparing json objects ignores member order, so that is checked
  // separately below.
  const json want = json::parse(R"([
    {"id": "claude", "agent": "claude", "label": "ana", "plan": null, "isDefault": true, "active": false,
     "needsLogin": true, "windows": []},
    {"id": "claude-a", "agent": "claude", "label": "a", "plan": null, "isDefault": false, "active": true,
     "needsLogin": false, "windows": [{"id": "five_hour", "label": "5 h", "usedPercent": 12.5,
     "windowMinutes": 300, "resetsAtMs": null}]},
    {"id": "claude-b", "agent": "claude", "label": "b", "plan": null, "isDefault": false, "active": false,
     "needsLogin": false, "windows": []},
    {"id": "codex", "agent": "codex", "label": "Codex", "plan": null, "isDefault": true, "active": true,
     "needsLogin": false, "windows": []},
    {"id": "codex-x", "agent": "codex", "label": "x", "plan": null, "isDefault": false, "active": false,
     "needsLogin": true, "windows": []}
  ])");
  EXPECT_EQ(a.value, want) << a.value.dump(1);
  EXPECT_EQ(profile_events(), events) << "listing emits nothing";

  // The page reads the members in their documented order.
  const auto ordered = nlohmann::ordered_json::parse(a.text);
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keys(ordered[1]),
            (std::vector<std::string>{"id", "agent", "label", "plan", "isDefault", "active", "needsLogin", "windows"}));
  EXPECT_EQ(keys(ordered[1]["windows"][0]),
            (std::vector<std::string>{"id", "label", "usedPercent", "windowMinutes", "resetsAtMs"}));
}

TEST_F(PrefsCommandsTest, FolderWithCapitalsIsSelectableByItsListedId) {
  TempHome::write(env.home() / ".codex-Work" / "auth.json", "{}");
  auto listed = call("agent_profiles");
  ASSERT_EQ(listed.value.size(), 1u);
  // The id is in lower case, while the label keeps the folder's spelling.
  EXPECT_EQ(listed.value[0]["id"], "codex-work");
  EXPECT_EQ(listed.value[0]["label"], "Work");

  // The lower-case id has to lead back to the folder as it is spelled on disk, or a listed profile
  // could not be selected.
  EXPECT_EQ(agent_profile_dir(env.home(), AgentKind::Codex, "codex-work"), env.home() / ".codex-Work");
  auto selected = call("agent_profile_select", {{"agent", "codex"}, {"id", "codex-work"}});
  ASSERT_TRUE(selected.ok()) << error_of(selected);
  now += std::chrono::seconds(2);
  EXPECT_EQ(call("agent_profiles").value[0]["active"], true);

  // An exact name wins over one that differs only in case.
  TempHome::write(env.home() / ".codex-work" / "config.toml", "");
  // Both spellings now exist side by side, which needs a file system that tells upper and lower
  // case apart.
  EXPECT_EQ(agent_profile_dir(env.home(), AgentKind::Codex, "codex-work"), env.home() / ".codex-work");
}

}  // namespace
