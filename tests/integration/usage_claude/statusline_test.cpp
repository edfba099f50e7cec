/*
 * Runs the generated Python status line script as a child process, and the installer that writes
 * it into profile settings, each against a private home folder. The script tests feed JSON on
 * standard input, then compare the printed line with the usage file left below the data folder.
 * Some of them hand that file to the program's own readers, so both sides must agree on slugs,
 * members and units. The installer tests prepare profile folders, call install_claude_hook() and
 * inspect the settings, backups and modes it leaves. The last test joins the two halves by running
 * an installed command through a shell.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "notch/usage/claude_hook_installer.h"
#include "notch/usage/claude_provider.h"
#include "notch/usage/claude_statusline_script.h"
#include "notch/usage/claude_usage_file.h"
#include "common/paths.h"
#include "platform/process/child_env.h"
#include "platform/process/run_child.h"
#include "fakes/temp_home.h"

using namespace velmor;
using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;

namespace {

// The permission bits of `p` itself: lstat does not follow a link. A missing path gives 0, which
// equals none of the modes expected below, so a file that was never written fails the check.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A full input with values that need work: the effort is padded and in capitals, the percentages
// have fractions, the reset times are in seconds, and "plan_type" sits among the windows although
// it is not one.
json status_input(const std::string& session = "s-1") {
  return {{"session_id", session},
          {"cwd", "/work/proj"},
          {"model", {{"id", "claude-opus"}, {"display_name", "Opus"}}},
          {"effort", {{"level", " HIGH "}}},
          {"context_window", {{"used_percentage", 42.5}, {"context_window_size", 200000}}},
          {"cost", {{"total_cost_usd", 1.25}}},
          {"rate_limits",
           {{"five_hour", {{"used_percentage", 37.4}, {"resets_at", 4'102'444'800}}},
            {"seven_day", {{"used_percentage", 12}, {"resets_at", 4'103'049'600}}},
            {"plan_type", "max"}}}};
}

}  // namespace

// Each test gets its own home and a freshly written script, so no usage file or lock carries over
// from one test to the next.
class StatuslineScript : public ::testing::Test {
 protected:
  // The data folder is handed to the generator when the script is written; run() passes no path to
  // it later. The profile folder must exist before fs::canonical() is asked for it in the tests.
  void SetUp() override {
    TempHome::write(script, claude_statusline_script(env.data()));
    fs::create_directories(env.home() / ".claude-work");
  }

  // One run: (standard output, exit code).
  std::pair<std::string, int> run(const std::string& input, std::vector<process::EnvSetting> settings = {}) {
    // HOME is added to the caller's settings so that a run without CLAUDE_CONFIG_DIR falls back to
    // the private home and not to that of whoever runs the tests.
    settings.emplace_back("HOME", env.home().native());
    settings.emplace_back("VELMOR_APP_SUPPORT", std::nullopt);
    process::RunRequest req;
    req.program = "python3";
    req.args = {script.native()};
    req.env = process::child_environment(settings);
    req.stdin_data = input;
    auto out = process::run_child(req);
    // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded
    // here, and the exit code -1 keeps callers that expect 0 from passing.
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return {"", -1};
    return {out->out, out->exit_code};
  }
  // Without `profile`, CLAUDE_PROFILE is still listed, with no value, so a name set in the
  // developer's own environment cannot turn up in the printed line.
  std::pair<std::string, int> run_profile(const json& input, const fs::path& folder, const char* profile = nullptr) {
    std::vector<process::EnvSetting> env_settings = {{"CLAUDE_CONFIG_DIR", folder.native()}};
    env_settings.emplace_back("CLAUDE_PROFILE", profile ? std::optional<std::string>(profile) : std::nullopt);
    return run(input.dump(), env_settings);
  }
  fs::path usage_file(const std::string& slug) const { return env.data() / "ai-usage" / "claude" / (slug + ".json"); }
  // A throwing parse: a file that is cut short or holds a NaN literal ends the test as a failure.
  static json read_json(const fs::path& p) { return json::parse(TempHome::read(p)); }

  // Must stay above `script`, whose initialiser calls env.home(); members are built in the order
  // they are declared.
  TempHome env;
  fs::path script = env.home() / "script.py";
};

TEST_F(StatuslineScript, PublishesTheUsageFileAndPrintsTheLine) {
  // The spaces around the profile name are there to be trimmed: the line and "profileName" both
  // carry "work".
  auto [line, code] = run_profile(status_input(), env.home() / ".claude-work", " work ");
  EXPECT_EQ(code, 0);
  // The folder is the last part of "/work/proj", " HIGH " becomes "high", and the percentages lose
  // their fractions: 42.5 gives 42, 37.4 gives 37 and 12 stays. The file keeps the exact figures,
  // as the checks below show.
  EXPECT_EQ(line, "work \u00B7 proj \u00B7 Opus \u00B7 high \u00B7 ctx 42% \u00B7 sess\u00E3o 37% \u00B7 semana 12%");
  const fs::path file = usage_file("claude-work");
  const std::string text = TempHome::read(file);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, no line break";
  // Compared as text because a parsed json object sorts its keys and forgets spacing, so the order
  // of the members could not be seen after parsing.
  EXPECT_NE(text.find("\"agent\": \"Claude Code\", \"format\": 3, \"profile\": \"claude-work\", \"profileName\": "
                      "\"work\", \"configDir\": "),
            std::string::npos)
      << text;
  const json doc = json::parse(text);
  EXPECT_EQ(doc["plan"], "max");
  EXPECT_EQ(doc["model"], "Opus");
  EXPECT_EQ(doc["configDir"], fs::canonical(env.home() / ".claude-work").native());
  ASSERT_EQ(doc["windows"].size(), 2u);
  // The reset time changes from seconds to milliseconds, 4,102,444,800 to 4,102,444,800,000. The
  // input gives no window length, so the member is present but null.
  EXPECT_EQ(doc["windows"][0], json({{"id", "five_hour"},
                                     {"label", "Sessão"},
                                     {"usedPercent", 37.4},
                                     {"windowMinutes", nullptr},
                                     {"resetsAtMs", 4'102'444'800'000}}));
  EXPECT_EQ(doc["windows"][1]["label"], "Semana");
  EXPECT_EQ(doc["sessions"][0]["effort"], "high");
  EXPECT_EQ(doc["sessions"][0]["contextUsedPercent"], 42.5);
  EXPECT_EQ(doc["sessions"][0]["costUsd"], 1.25);
  // Usage data is for the owner alone: 0600 for the files and 0700 for both folders. The lock file
  // stays beside the usage file after the run, with the same private mode.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(env.data() / "ai-usage"), 0700u);
  EXPECT_EQ(mode_of(file.parent_path() / "claude-work.lock"), 0600u);

  // The program's readers take the file as written.
  auto report = build_usage_sessions(file, "x", std::nullopt, "statusline", now_unix_ms());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->profile, "claude-work");
  EXPECT_EQ(report->profileName, "work");
  UsageTarget t;
  // The reader finds the file through this id, so the slug computed here has to match the name the
  // script chose.
  t.id = profile_slug(env.home() / ".claude-work");
  auto fetched = read_statusline_usage(t, env.data(), now_unix_ms());
  ASSERT_TRUE(fetched.has_value());
  // The file says "five_hour"; the reader hands the same window on as "session".
  EXPECT_EQ(fetched->windows[0].id, "session");
  EXPECT_EQ(fetched->plan, "max");
}

TEST_F(StatuslineScript, BadInputAndNonFiniteNumbers) {
  // An array, plain text and an object with a NaN literal. They go through run() as raw text
  // because run_profile() takes a json value. Refused input still exits with 0 and prints nothing,
  // and no usage file appears.
  for (const char* input : {"[1, 2]", "not json", "{\"rate_limits\": {\"a\": {\"percent\": NaN}}}"}) {
    auto [line, code] = run(input, {{"CLAUDE_CONFIG_DIR", (env.home() / ".claude-work").native()}});
    EXPECT_EQ(code, 0) << input;
    EXPECT_EQ(line, "") << input;
  }
  EXPECT_FALSE(fs::exists(usage_file("claude-work")));

  json input = {{"rate_limits",
                 {{"five_hour", {{"used_percentage", "inf"}}},
                  {"seven_day", {{"used_percentage", "42%"}, {"resets_at", "nan"}, {"window_minutes", "Infinity"}}}}},
                {"cost", {{"total_cost_usd", "-Infinity"}}},
                {"context_window", {{"used_percentage", "nan"}, {"context_window_size", 1000}}}};
  // Here the numbers arrive as strings. "42%" is accepted as 42.0, while the spellings of infinity
  // and NaN count as no value.
  auto [line, code] = run_profile(input, env.home() / ".claude-work");
  EXPECT_EQ(code, 0);
  const std::string text = TempHome::read(usage_file("claude-work"));
  // The strict reader refuses NaN and Infinity literals.
  const json doc = json::parse(text);
  ASSERT_EQ(doc["windows"].size(), 1u) << "a window of infinite use is no window";
  EXPECT_EQ(doc["windows"][0]["usedPercent"], 42.0);
  // The two levels show a lost number differently: a window keeps the member as null, a session
  // leaves it out. The valid context size of 1000 survives next to its dropped percentage.
  EXPECT_TRUE(doc["windows"][0]["resetsAtMs"].is_null());
  EXPECT_TRUE(doc["windows"][0]["windowMinutes"].is_null());
  EXPECT_FALSE(doc["sessions"][0].contains("costUsd"));
  EXPECT_FALSE(doc["sessions"][0].contains("contextUsedPercent"));
  EXPECT_EQ(doc["sessions"][0]["contextWindowSize"], 1000);
  EXPECT_EQ(line, "semana 42%") << "no cwd, model or profile: only the window";
}

TEST_F(StatuslineScript, AnInfiniteNumberDropsOnlyItsMember) {
  // 1e999 is too large for a double: Python reads it as infinity, which the
  // strict writer refuses. Each such member goes; the rest of the run stays.
  const std::string input =
      R"({"session_id": "s-9", "model": {"display_name": "Opus", "id": 1e999},)"
      R"( "rate_limits": {"five_hour": {"used_percentage": 30, "resets_at": 4102444800, "extra": 1e999},)"
      R"( "seven_day": {"used_percentage": 1e999}, "spread": [1, -1e999, 2], "plan_type": "max"}})";
  // Sent as text because a json value could not carry it: nlohmann refuses 1e999 when parsing and
  // writes an infinity as null.
  auto [line, code] = run(input, {{"CLAUDE_CONFIG_DIR", (env.home() / ".claude-work").native()}});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(fs::exists(usage_file("claude-work")));
  const json doc = json::parse(TempHome::read(usage_file("claude-work")));
  // "seven_day" loses its percentage and with it its place among the windows, while "five_hour"
  // loses just "extra".
  ASSERT_EQ(doc["windows"].size(), 1u);
  EXPECT_EQ(doc["windows"][0]["id"], "five_hour");
  EXPECT_EQ(doc["windows"][0]["usedPercent"], 30.0);
  EXPECT_EQ(doc["windows"][0]["resetsAtMs"], 4'102'444'800'000);
  EXPECT_EQ(doc["plan"], "max");
  EXPECT_EQ(doc["model"], "Opus");
  EXPECT_EQ(doc["sessionId"], "s-9");
  // The cleaned limits are kept in "raw". "seven_day" stays as an empty object, and the list [1,
  // -1e999, 2] closes up to [1, 2].
  EXPECT_EQ(doc["raw"],
            json::parse(R"({"five_hour": {"used_percentage": 30, "resets_at": 4102444800}, "seven_day": {},)"
                        R"( "spread": [1, 2], "plan_type": "max"})"));
  EXPECT_EQ(line, "Opus \xC2\xB7 sess\xC3\xA3o 30%");
}

TEST_F(StatuslineScript, WindowSearchAndLabels) {
  json input = {
      {"rate_limits", json::array({{{"id", "opus"}, {"percent", 5}},
                                   {{"percent", 7}},
                                   {{"window_minutes", 300}, {"utilization", 1}, {"resetsAt", "2030-01-01T00:00:00Z"}},
                                   {{"a", {{"b", {{"c", {{"percent", 1}}}}}}}},
                                   {{"used_percent", true}, {"x", {{"window_minutes", 43200}, {"percent", 2}}}}})}};
  // Five entries give four windows. The fourth is missing because its percentage lies too deep,
  // under "a", "b" and "c". In the fifth, `true` is not taken as a percentage, so the search goes
  // on into "x".
  run_profile(input, env.home() / ".claude-work");
  const json doc = read_json(usage_file("claude-work"));
  std::vector<std::string> ids, labels;
  for (const auto& w : doc["windows"]) {
    ids.push_back(w["id"]);
    labels.push_back(w["label"]);
  }
  // Windows with a known length come first, the shorter one leading: 300 minutes, then 43200. The
  // two without a length follow. An entry with no id of its own is named after its position, so
  // the second becomes "rate_limits.1".
  EXPECT_EQ(ids, (std::vector<std::string>{"rate_limits.2", "x", "opus", "rate_limits.1"}));
  // 300 minutes read as "5 h". Windows without a length take their label from the id, with a
  // capital and with the underscore turned into a space.
  EXPECT_EQ(labels, (std::vector<std::string>{"5 h", "Semana", "Opus", "Rate limits.1"}));
  // A reset time given as ISO text is converted too: 2030-01-01T00:00:00Z is 1,893,456,000
  // seconds, here in milliseconds.
  EXPECT_EQ(doc["windows"][0]["resetsAtMs"], 1'893'456'000'000);
}

TEST_F(StatuslineScript, SessionsAreMergedAndCapped) {
  const fs::path file = usage_file("claude-work");
  // Taken before the run, so the script's later clock can only make the prepared records older.
  const uint64_t now = now_unix_ms();
  json old_sessions = json::array();
  old_sessions.push_back({{"sessionId", "same"}, {"updatedAtMs", now - 10}});
  // A day is 86,400,000 ms; this record is older than that by one minute and one millisecond.
  old_sessions.push_back({{"sessionId", "expired"}, {"updatedAtMs", now - 86'400'001 - 60'000}});
  for (int i = 0; i < 12; ++i)
    old_sessions.push_back({{"sessionId", "old-" + std::to_string(i)}, {"updatedAtMs", now - 1000 - i}});
  TempHome::write(file, json{{"sessions", old_sessions}}.dump());
  run_profile(status_input("same"), env.home() / ".claude-work");
  const json sessions = read_json(file)["sessions"];
  // The new "same" and twelve old records make thirteen, one above the cap. old-0 is the newest of
  // the old ones, so old-0 to old-10 fill places 1 to 11 and old-11 falls out.
  ASSERT_EQ(sessions.size(), 12u);
  EXPECT_EQ(sessions[0]["sessionId"], "same") << "the session's record is replaced, newest first";
  EXPECT_EQ(sessions[11]["sessionId"], "old-10") << "the oldest is pushed out";
  for (const auto& s : sessions) EXPECT_NE(s["sessionId"], "expired");
}

TEST_F(StatuslineScript, ConcurrentRunsKeepOneValidFile) {
  std::vector<std::jthread> runs;
  for (int i = 0; i < 20; ++i)
    runs.emplace_back([this, i] { run_profile(status_input("s-" + std::to_string(i)), env.home() / ".claude-work"); });
  // Destroying a jthread joins it, so all twenty runs have ended before the file is read.
  runs.clear();
  const json doc = read_json(usage_file("claude-work"));
  // Twenty sessions meet a cap of twelve. Which twelve remain depends on timing, so the test
  // checks their number and that they differ, not their names.
  ASSERT_EQ(doc["sessions"].size(), 12u);
  std::set<std::string> seen;
  for (const auto& s : doc["sessions"]) seen.insert(s["sessionId"].get<std::string>());
  EXPECT_EQ(seen.size(), 12u) << "no record lost or doubled under the lock";
  for (const auto& e : fs::directory_iterator(usage_file("claude-work").parent_path()))
    EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
}

TEST_F(StatuslineScript, SlugsAgreeWithTheProgram) {
  for (const char* name :
       {".claude", ".claude-Work", ".claude-a_b.c", ".claude-A\xC3\xA7\xC3\xA3o", ".claude-", "..."}) {
    const fs::path folder = env.home() / name;
    fs::create_directories(folder);
    // An empty object is valid input: the usage file is written even with no windows to report,
    // which is what makes the slug visible.
    run_profile(json::object(), folder);
    EXPECT_TRUE(fs::exists(usage_file(profile_slug(folder)))) << name;
  }
  // A linked profile folder: the file carries the link's own name, which the
  // program looks for; the canonical folder is still recorded.
  fs::create_directories(env.home() / "real-profile");
  fs::create_directory_symlink(env.home() / "real-profile", env.home() / ".claude-linked");
  run_profile(json::object(), env.home() / ".claude-linked");
  ASSERT_TRUE(fs::exists(usage_file("claude-linked")));
  EXPECT_FALSE(fs::exists(usage_file("real-profile")));
  EXPECT_EQ(read_json(usage_file("claude-linked"))["configDir"], fs::canonical(env.home() / "real-profile").native());
  // Without CLAUDE_CONFIG_DIR: the default folder.
  run(json::object().dump(), {{"CLAUDE_CONFIG_DIR", std::nullopt}});
  EXPECT_TRUE(fs::exists(usage_file("claude")));
  // The one documented difference: full Unicode lower-casing keeps the Kelvin sign as "k".
  fs::create_directories(env.home() / ".claude-\xE2\x84\xAA");
  run_profile(json::object(), env.home() / ".claude-\xE2\x84\xAA");
  EXPECT_TRUE(fs::exists(usage_file("claude-k")));
  // The bytes E2 84 AA are the Kelvin sign, U+212A. The script's lower-casing turns it into an
  // ASCII "k", while profile_slug() drops it and leaves the hyphen at the end.
  EXPECT_EQ(profile_slug(env.home() / ".claude-\xE2\x84\xAA"), "claude-");
}

class HookInstaller : public ::testing::Test {
 protected:
  TempHome env;
  fs::path home = env.home();
};

// The folders cover the cases the installer tells apart: no settings file, a null "statusLine"
// (free to take), a foreign one, an empty file, a byte order mark, a link to a folder, and a plain
// file with a matching name.
TEST_F(HookInstaller, InstallsOnceAndKeepsForeignSettings) {
  fs::create_directories(home / ".claude");
  TempHome::write(home / ".claude-work" / "settings.json",
                  R"({"zeta": 1, "alpha": {"b": 2.5, "a": "é"}, "statusLine": null})");
  TempHome::write(home / ".claude-Alpha" / "settings.json",
                  R"({"statusLine": {"type": "command", "command": "mine"}})");
  TempHome::write(home / ".claude-empty" / "settings.json", "");
  TempHome::write(home / ".claude-bom" / "settings.json", "\xEF\xBB\xBF{}");
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / ".claude-x");
  TempHome::write(home / ".claude-notes", "not a folder");

  auto first = install_claude_hook(home, env.data());
  ASSERT_TRUE(first.ok()) << velmor::error_text(first.error());
  EXPECT_EQ(first->hookPath, (home / ".velmor" / "claude-statusline.py").native());
  // Sorted by bytes, so the capital in ".claude-Alpha" comes before the small letters. The linked
  // ".claude-x" and the plain file ".claude-notes" are not profiles.
  EXPECT_EQ(first->profiles,
            (std::vector<std::string>{".claude", ".claude-Alpha", ".claude-bom", ".claude-empty", ".claude-work"}));
  // Settings that are empty or start with a byte order mark are left alone like a foreign status
  // line. That leaves ".claude" and ".claude-work" as the two installed.
  EXPECT_EQ(first->kept, (std::vector<std::string>{".claude-Alpha", ".claude-bom", ".claude-empty"}));
  EXPECT_EQ(first->installed, 2u);
  const json setting = statusline_setting(home / ".velmor" / "claude-statusline.py");
  // The exact bytes of a newly made file: two-space indent, sorted keys and a closing line feed.
  EXPECT_EQ(TempHome::read(home / ".claude" / "settings.json"),
            "{\n  \"statusLine\": {\n    \"command\": " + setting["command"].dump() +
                ",\n    \"padding\": 0,\n    \"type\": \"command\"\n  }\n}\n");
  const std::string work = TempHome::read(home / ".claude-work" / "settings.json");
  // Rewriting sorts the keys, so "alpha" now precedes "zeta", and "é" stays as it is instead of
  // becoming an escape.
  EXPECT_LT(work.find("\"alpha\""), work.find("\"zeta\""));
  EXPECT_NE(work.find("\"a\": \"é\""), std::string::npos);
  EXPECT_EQ(TempHome::read(home / ".claude-empty" / "settings.json"), "");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home / ".claude-work"))
    if (e.path().filename().native().rfind("settings.json.bak-", 0) == 0) {
      ++backups;
      // The backup holds the old text byte for byte, with its original key order and spacing.
      EXPECT_EQ(TempHome::read(e.path()), R"({"zeta": 1, "alpha": {"b": 2.5, "a": "é"}, "statusLine": null})");
    }
  EXPECT_EQ(backups, 1);
  EXPECT_FALSE(fs::exists(home / ".claude" / "settings.json.bak-0"));

  // A second run writes nothing and counts the same profiles.
  const auto before = fs::last_write_time(home / ".claude-work" / "settings.json");
  const auto script_before = fs::last_write_time(home / ".velmor" / "claude-statusline.py");
  auto second = install_claude_hook(home, env.data());
  ASSERT_TRUE(second.ok());
  // Profiles that already carry the hook are counted as installed, so the number does not fall to
  // 0 on a repeat. The unchanged times show that nothing was rewritten, not even with equal
  // content.
  EXPECT_EQ(second->installed, 2u);
  EXPECT_EQ(fs::last_write_time(home / ".claude-work" / "settings.json"), before);
  EXPECT_EQ(fs::last_write_time(home / ".velmor" / "claude-statusline.py"), script_before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / ".claude-work")) ++files;
  EXPECT_EQ(files, 2) << "settings.json and one backup";

  // A padding written as 0.0 is somebody else's setting.
  TempHome::write(
      home / ".claude" / "settings.json",
      json{{"statusLine", {{"type", "command"}, {"command", setting["command"]}, {"padding", 0.0}}}}.dump());
  // The command is the same and 0 == 0.0 holds for json values, so the installer has to look at
  // the number's type as well. ".claude" sorts first, hence front().
  EXPECT_EQ(install_claude_hook(home, env.data())->kept.front(), ".claude");
}

TEST_F(HookInstaller, RewrittenSettingsKeepTheirMode) {
  // The umask would take group write away from a file merely created 0664.
  const mode_t old_umask = ::umask(022);
  // `before` is the mode of the settings file ahead of the install, `after` the one expected on
  // the rewritten file and on its backup. A file the installer has to create gets 0600.
  struct Case {
    const char* profile;
    std::optional<mode_t> before;  // none: no settings file yet
    mode_t after;
  } cases[] = {{".claude-a", 0644, 0644},
               {".claude-b", 0664, 0664},
               {".claude-c", 0600, 0600},
               {".claude-d", 0640, 0640},
               {".claude-e", std::nullopt, 0600}};
  for (const auto& c : cases) {
    fs::create_directories(home / c.profile);
    if (!c.before) continue;
    TempHome::write(home / c.profile / "settings.json", R"({"theme": "dark"})");
    // Set explicitly because creating the file under the umask 022 could not give 0664: the
    // group's write bit would be masked out, leaving 0644.
    ASSERT_EQ(::chmod((home / c.profile / "settings.json").c_str(), *c.before), 0);
  }
  // The umask belongs to the whole process, so it is given back straight after this call, before
  // an ASSERT can leave the test.
  auto r = install_claude_hook(home, env.data());
  ::umask(old_umask);
  ASSERT_TRUE(r.ok()) << velmor::error_text(r.error());
  EXPECT_EQ(r->installed, 5u);
  for (const auto& c : cases) {
    const fs::path settings = home / c.profile / "settings.json";
    EXPECT_NE(TempHome::read(settings).find("statusLine"), std::string::npos) << c.profile;
    EXPECT_EQ(mode_of(settings), c.after) << c.profile;
    for (const auto& e : fs::directory_iterator(home / c.profile)) {
      if (e.path().filename().native().rfind("settings.json.bak-", 0) == 0) {
        EXPECT_EQ(mode_of(e.path()), c.after) << "the backup too: " << c.profile;
      }
    }
  }
}

TEST_F(HookInstaller, FailuresStopWithTheSystemText) {
  // The byte FF cannot occur in UTF-8, so reading the settings fails before their JSON matters.
  TempHome::write(home / ".claude-a" / "settings.json", "{\"x\": \"\xFF\"}");
  auto r = install_claude_hook(home, env.data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(velmor::error_text(r.error()), "stream did not contain valid UTF-8");
  // Each cause is removed before the next is set up, so that every error comes from its own case.
  // A folder named settings.json can be opened but not read as a file.
  fs::remove_all(home / ".claude-a");
  fs::create_directories(home / ".claude-b" / "settings.json");
  r = install_claude_hook(home, env.data());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(velmor::error_text(r.error()), "Is a directory (os error 21)");
  EXPECT_EQ(velmor::error_text(install_claude_hook("", env.data()).error()), "unknown path");
  fs::remove_all(home / ".claude-b");
  // The path must be free before a plain file can take it: an earlier call may already have made
  // the folder for the script.
  fs::remove_all(home / ".velmor");
  TempHome::write(home / ".velmor", "a file where the script's folder goes");
  EXPECT_EQ(velmor::error_text(install_claude_hook(home, env.data()).error()), "Not a directory (os error 20)");
}

TEST_F(HookInstaller, InstalledCommandRunsThroughTheShell) {
  // A home folder whose path needs quoting.
  const fs::path odd_home = home / "it's a home";
  fs::create_directories(odd_home / ".claude-work");
  // Four installs at once into one home: each must report success, and together they must leave
  // settings that parse. Clearing the vector joins the threads before the file is read.
  std::vector<std::jthread> installs;
  for (int i = 0; i < 4; ++i)
    installs.emplace_back([&] { EXPECT_TRUE(install_claude_hook(odd_home, env.data()).ok()); });
  installs.clear();
  const json settings = json::parse(TempHome::read(odd_home / ".claude-work" / "settings.json"));
  const std::string command = settings["statusLine"]["command"];
  // Inside single quotes a shell has no escape, so the apostrophe is written as a closing quote, a
  // backslashed apostrophe and a new opening quote.
  EXPECT_EQ(command, "python3 '" + home.native() + "/it'\\''s a home/.velmor/claude-statusline.py'");

  process::RunRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", command};
  req.env = process::child_environment({{"CLAUDE_CONFIG_DIR", (odd_home / ".claude-work").native()},
                                        {"HOME", odd_home.native()},
                                        {"VELMOR_APP_SUPPORT", std::nullopt}});
  req.stdin_data = status_input().dump();
  auto out = process::run_child(req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // The usage file lands in the data folder that was passed to the installer, although HOME now
  // points at the odd home.
  EXPECT_TRUE(fs::exists(env.data() / "ai-usage" / "claude" / "claude-work.json"));
  EXPECT_NE(out->out.find("sess\u00E3o 37%"), std::string::npos);
}
