/*
 * Checks how the usage code turns profile folders, status files and rollout logs into usage
 * targets and reports. The tests go from the small rules (slugs, window labels) through target
 * discovery, one status file and the rollout search up to `build_usage_reports`, where these come
 * together behind a cache. Tests that need a disk fill a `TempHome` first and then call the code
 * on it. Time is supplied by the test, as a `now` value, as set file times or as a clock the cache
 * calls, so age limits can be hit to the exact unit without sleeping.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "common/clock.h"
#include "notch/usage/claude_usage_file.h"
#include "notch/usage/rollout_walk.h"
#include "notch/usage/usage_cache.h"
#include "common/paths.h"
#include "notch/usage/usage_targets.h"
#include "support/base64url.h"
#include "fakes/temp_home.h"

using namespace velmor;
using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;

namespace {

// Sets the access and the modification time alike. The file has to exist already, and a write made
// afterwards would bring back the real time, so call this last.
void set_mtime(const fs::path& p, time_t secs) {
  struct utimbuf t {
    secs, secs
  };
  ::utime(p.c_str(), &t);
}

// "header.<base64url of claims>.sig"
std::string jwt(const std::string& claims) { return "e30." + support::base64url(claims) + ".sig"; }

// Keeps the order of the targets, so comparing its result checks sorting as well as selection.
std::vector<std::string> ids(const std::vector<UsageTarget>& ts) {
  std::vector<std::string> v;
  for (const auto& t : ts) v.push_back(t.id);
  return v;
}

// The slug comes from the last path component: a trailing slash is ignored, the leading dot goes,
// letters become lower case and the non-ASCII bytes are dropped. The third case loses its two
// accented letters and leaves `claude-ao`. When nothing usable remains, as for `/` or `/h/...`,
// the slug is `perfil`.
TEST(UsagePaths, ProfileSlug) {
  struct Case {
    const char* path;
    const char* slug;
  } cases[] = {{"/h/.claude", "claude"},
               {"/h/.claude-Work", "claude-work"},
               {"/h/.Claude-A\xC3\xA7\xC3\xA3o", "claude-ao"},
               {"/h/...", "perfil"},
               {"/", "perfil"},
               {"/h/.codex-a_b.c/", "codex-a_b.c"},
               {"/h/..", "perfil"}};
  for (const auto& c : cases) EXPECT_EQ(profile_slug(c.path), c.slug) << c.path;
  // A backslash is an ordinary character in a POSIX file name and must not be read as a separator.
  EXPECT_EQ(display_path("/a\\b/c"), "/a\\b/c");
  // The literals are split because a hex escape takes every hex digit that follows, so `\xFF`
  // directly before `b` would be read as one longer escape. The invalid byte becomes U+FFFD, three
  // bytes in UTF-8, and its neighbours stay.
  EXPECT_EQ(text::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UsageTargets, DiscoveryFiltersAndOrders) {
  TempHome env;
  const auto h = env.home();
  for (const char* d : {".claude", ".claude-work", ".claude-old", ".claude-", ".Claude-x"})
    TempHome::write(h / d / "settings.json", "{}");
  // Settings alone don't make a suffixed folder a target: `.claude-old` has nothing more and is
  // left out, while these credentials let `.claude-work` in.
  TempHome::write(h / ".claude-work" / ".credentials.json", "{}");
  // Even with credentials, a folder with nothing after the dash is left out.
  TempHome::write(h / ".claude-" / ".credentials.json", "{}");
  TempHome::write(h / ".claude.json", R"({"oauthAccount": {"emailAddress": "ana@x.io", "organizationUuid": "o1"}})");
  // The plain folder's account is read from the file beside it in the home folder, the named
  // folder's from the file inside it. Both hold the same account here, to provoke the duplicate
  // mark.
  TempHome::write(h / ".claude-work" / ".claude.json",
                  R"({"oauthAccount": {"emailAddress": "ana@x.io", "organizationUuid": "o1"}})");
  // A `sessions` folder is enough to make a Codex target, and so is `auth.json` without one, as
  // `.codex` shows below.
  std::filesystem::create_directories(h / ".codex-B" / "sessions");
  std::filesystem::create_directories(h / ".codex-a" / "sessions");
  TempHome::write(
      h / ".codex" / "auth.json",
      json{{"tokens",
            {{"id_token", jwt(R"({"email":"bo@y.io","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})")}}}}
          .dump());

  auto ts = usage_targets(h);
  // `codex-b` comes before `codex-a` because the folder names are compared as written, where `B`
  // (0x42) sorts before `a` (0x61). The lower case of the ids plays no part.
  EXPECT_EQ(ids(ts), (std::vector<std::string>{"claude", "claude-work", "codex", "codex-b", "codex-a"}));
  ASSERT_EQ(ts.size(), 5u);
  // A duplicate is marked, not removed, and the mark goes to the plain folder.
  EXPECT_TRUE(ts[0].duplicate) << "same organisation and address as a named folder";
  EXPECT_FALSE(ts[1].duplicate);
  EXPECT_EQ(ts[0].label, "ana");
  EXPECT_EQ(ts[0].accountKey, "o1|ana@x.io");
  // A named folder is labelled by its suffix, in its own letter case; a plain one by the part of
  // the address before the `@`.
  EXPECT_EQ(ts[1].label, "work");
  EXPECT_EQ(ts[2].account, "bo@y.io");
  EXPECT_EQ(ts[2].accountKey, "bo@y.io") << "no account id: the address is the key";
  EXPECT_EQ(ts[2].plan, "plus");
  EXPECT_EQ(ts[2].label, "bo");
  EXPECT_EQ(ts[3].label, "B");
  EXPECT_FALSE(ts[4].account.has_value());
  EXPECT_TRUE(usage_targets(h / "missing").empty());
}

// Up to 60 the label is in minutes, below 1440 in hours, below 10000 in days, and from there on it
// is `Semana`. Hours and days are rounded with halves going up: 90 / 60 = 1.5 gives `2 h`, and
// 9999 / 1440 = 6.94 gives `7 d`. A length that is fractional, negative or null gives `Plano` but
// doesn't reject the window.
TEST(UsageReports, RateLimitWindowLabels) {
  struct Case {
    json minutes;
    const char* label;
  } cases[] = {{60, "60 min"},   {61, "1 h"},   {90, "2 h"},       {300, "5 h"},      {1439, "24 h"},
               {1440, "1 d"},    {2160, "2 d"}, {9999, "7 d"},     {10000, "Semana"}, {10080, "Semana"},
               {300.5, "Plano"}, {-5, "Plano"}, {nullptr, "Plano"}};
  for (const auto& c : cases) {
    json v = {{"used_percent", 40}, {"window_minutes", c.minutes}, {"resets_at", 1700000000}};
    auto w = parse_rate_limit_window(v, "primary");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->label, c.label) << c.minutes;
    // The input is in seconds, the result in milliseconds.
    EXPECT_EQ(w->resetsAtMs, 1700000000000ull);
  }
  // A numeric `used_percent` is required, whereas a negative reset time costs only that field.
  EXPECT_FALSE(parse_rate_limit_window(json{{"used_percent", "40"}}, "primary").has_value());
  EXPECT_FALSE(parse_rate_limit_window(json{{"resets_at", 1}}, "primary").has_value());
  EXPECT_FALSE(parse_rate_limit_window(json{{"used_percent", 1}, {"resets_at", -1}}, "p")->resetsAtMs.has_value());
}

TEST(UsageReports, ClaudeUsageFile) {
  TempHome env;
  const auto f = env.data() / "u.json";
  const uint64_t now = 100'000'000;
  auto report = [&](const std::string& text) {
    TempHome::write(f, text);
    return build_usage_sessions(f, "fallback", std::nullopt, "statusline", now);
  };
  const std::string windows = R"("windows": [{"id": "w", "label": "5 h", "usedPercent": 3}])";
  auto r = report(R"({"profile": "  ", "unknown": [1], "updatedAtMs": )" + std::to_string(now - 21'600'000) + ", " +
                  windows +
                  R"(, "sessions": [{"model": "old", "updatedAtMs": 5}, {"sessionId": "a", "updatedAtMs": 9},
                                    {"sessionId": "b", "updatedAtMs": 9, "model": "m"}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->profile, "fallback");
  // Sessions are sorted newest first, so the input order old, a, b becomes a, b, old.
  EXPECT_EQ(r->sessions[0].sessionId, "a") << "equal times keep their order";
  EXPECT_EQ(r->sessions[2].model, "old");
  EXPECT_FALSE(r->model.has_value()) << "the newest session names no model";
  EXPECT_FALSE(r->stale) << "exactly six hours is not stale";
  EXPECT_TRUE(report(R"({"updatedAtMs": )" + std::to_string(now - 21'600'001) + ", " + windows + "}")->stale);
  // Without an update time the age is unknown, which counts as stale.
  EXPECT_TRUE(report("{" + windows + "}")->stale);
  // A blank profile falls back to the given name, but spaces around real text are kept.
  EXPECT_EQ(report(R"({"profile": " p ", )" + windows + "}")->profile, " p ");

  // One bad part rejects the whole file. Among the less obvious cases are a repeated key, and
  // `sessions` given as null, although leaving it out is fine.
  for (std::string bad : std::vector<std::string>{
           R"({"windows": []})",
           R"({"sessions": [{"updatedAtMs": 1}], "windows": []})",
           "{" + windows + ", " + windows + "}",
           R"({"windows": [{"id": "w", "label": "x"}]})",
           R"({"windows": [{"id": "w", "label": "x", "usedPercent": 1, "windowMinutes": -5}]})",
           R"({"updatedAtMs": 1.5, )" + windows + "}",
           R"({"sessions": null, )" + windows + "}",
           "not json",
       })
    EXPECT_FALSE(report(bad).has_value()) << bad;
}

TEST(UsageReports, RolloutWalkChoosesTheNewestFileOfTheNewestDays) {
  TempHome env;
  const auto s = env.home() / ".codex" / "sessions";
  auto file = [&](const std::string& rel, time_t mtime) {
    TempHome::write(s / rel, "{}\n");
    set_mtime(s / rel, mtime);
  };
  file("2025/12/31/rollout-a.jsonl", 1000);
  file("2025/11/30/rollout-b.jsonl", 3000);
  file("2025/11/29/rollout-c.jsonl", 5000);
  file("2025/11/28/rollout-d.jsonl", 9000);  // fourth day folder: never searched
  file("2024/01/01/rollout-e.jsonl", 9000);  // older year: never reached
  // Both files lie in the newest day and have the latest time, so they would win if they counted.
  // The extension must be lower case, and a bare `.jsonl` is a name without an extension.
  file("2025/12/31/notes.JSONL", 9000);
  file("2025/12/31/.jsonl", 9000);
  // File time decides among the three newest day folders, not the folder date: 5000 beats 3000 and
  // 1000.
  EXPECT_EQ(newest_rollout_file(s), s / "2025/11/29/rollout-c.jsonl");
  EXPECT_FALSE(newest_rollout_file(env.home() / "nothing").has_value());
}

TEST(UsageReports, BuildsClaudeThenCodexReportsAndReusesThem) {
  TempHome env;
  auto now = std::chrono::steady_clock::now();
  // The clock reads `now` by reference, so adding to `now` ages the cache.
  UsageCache cache([&] { return now; });
  const std::string windows = R"("windows": [{"id": "w", "label": "5 h", "usedPercent": 3}])";
  const auto dir = env.data() / "ai-usage";
  TempHome::write(dir / "claude.json", "{" + windows + "}");
  // Neither this temporary name nor the upper-case extension below counts as a profile file, so
  // the single legacy file is still used.
  TempHome::write(dir / "claude" / "Work.json.4242.tmp", "{" + windows + "}");
  TempHome::write(dir / "claude" / "Notes.JSON", "{" + windows + "}");

  auto reports = build_usage_reports(cache, env.home(), env.data(), {});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, "statusline legado");
  EXPECT_EQ(reports[0].configDir, (env.home() / ".claude").string());

  TempHome::write(dir / "claude" / "x.json.json", "{" + windows + "}");
  TempHome::write(dir / "claude" / "B.json", "{" + windows + "}");
  const auto rollout = env.home() / ".codex-w" / "sessions" / "2026" / "01" / "02" / "r.jsonl";
  TempHome::write(
      rollout,
      R"({"type":"event_msg","payload":{"rate_limits":{"plan_type":"pro",)"
      R"("primary":{"used_percent":7,"window_minutes":10080},"secondary":{"used_percent":1.5,"window_minutes":300}}}})"
      "\n{\"type\":\"other\"}\n");

  EXPECT_EQ(build_usage_reports(cache, env.home(), env.data(), {}).size(), 1u) << "reused for less than 2 s";
  now += std::chrono::seconds(2);
  // The two are `B` and `x`: once profile files exist, the legacy file gives no report.
  EXPECT_EQ(build_usage_reports(cache, env.home(), env.data(), {}).size(), 2u)
      << "the Codex folder scan is reused for less than 15 s while the terminal folders stay the same";
  now += std::chrono::seconds(13);
  reports = build_usage_reports(cache, env.home(), env.data(), {});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].profile, "B");
  // Both `.json` endings are stripped from `x.json.json`.
  EXPECT_EQ(reports[1].profile, "x");
  EXPECT_EQ(reports[1].source, "statusline");
  EXPECT_EQ(reports[2].agent, "Codex");
  EXPECT_EQ(reports[2].profile, "codex-w");
  // The last line of the rollout has no limits, so the values must come from an earlier line.
  EXPECT_EQ(reports[2].plan, "pro");
  ASSERT_EQ(reports[2].windows.size(), 2u);
  EXPECT_EQ(reports[2].windows[0].id, "secondary") << "shorter window first";
  EXPECT_EQ(reports[2].windows[1].label, "Semana");

  // The same folder reached through a link gives one report, not two.
  const auto link = env.data() / "codex-link";
  fs::create_directory_symlink(env.home() / ".codex-w", link);
  now += std::chrono::seconds(2);
  reports = build_usage_reports(cache, env.home(), env.data(), {link, link});
  EXPECT_EQ(reports.size(), 3u);
}

}  // namespace
