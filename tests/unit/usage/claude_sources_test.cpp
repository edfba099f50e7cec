/*
 * Tests how Claude usage from different sources ends up as one list of limit windows with shared
 * ids, labels and order. The sources are a JSON usage answer, a status line file, the printed
 * report of the command-line program and the desktop application's disk cache; the last tests
 * cover snapshots per target and the wording of windows. Readers that judge age take the current
 * time as an argument, so limits can be tested to the millisecond. Several tests change TZ, PATH
 * or the locale, which belong to the whole process, so they must not run side by side in threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <utime.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>

#include "app/i18n.h"
#include "fakes/temp_home.h"
#include "notch/usage/claude_desktop_cache.h"
#include "notch/usage/claude_probe.h"
#include "notch/usage/claude_provider.h"
#include "notch/usage/claude_windows.h"
#include "notch/usage/usage_snapshots.h"
#include "notch/usage/zone_time.h"

using namespace velmor;
using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the windows, so one comparison checks both which windows exist and how they
// are sorted.
std::vector<std::string> ids_of(const std::vector<LimitWindow>& ws) {
  std::vector<std::string> v;
  for (const auto& w : ws) v.push_back(w.id);
  return v;
}

// Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns. The
// access and modification times are both set; the cache tests depend on the second.
void set_mtime_ms(const fs::path& p, uint64_t ms) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ms / 1000);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// Pins the local time zone for one test.
class ZoneScope {
 public:
  // The old value is copied before setenv, because the pointer from getenv may no longer be valid
  // after it. tzset then makes the C library take up the new zone.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was unset has to be removed again, since an empty TZ means UTC and not the system's
  // zone.
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to an empty text.
  std::optional<std::string> old_;
};

// Takes valid times only, as the result is read without a check. The parser behind it is checked
// against plain numbers in the Rfc3339 test.
uint64_t utc_ms(const char* rfc3339) { return *parse_rfc3339_ms(rfc3339); }

}  // namespace

TEST(ClaudeWindows, IdsLabelsDurationsAndOrder) {
  EXPECT_EQ(normalize_window_id("five_hour"), "session");
  EXPECT_EQ(normalize_window_id("seven_day"), "weekly_all");
  EXPECT_EQ(normalize_window_id("opus"), "opus");
  // Five hours are 5 x 3,600,000 ms and seven days 7 x 86,400,000 ms. The weekly length hangs on
  // the prefix "weekly_" with its underscore, so "weekly" alone has none.
  EXPECT_EQ(window_duration_ms("session"), 18'000'000u);
  EXPECT_EQ(window_duration_ms("weekly_"), 604'800'000u);
  EXPECT_FALSE(window_duration_ms("weekly").has_value());
  EXPECT_FALSE(window_duration_ms("opus").has_value());
  // Known ids map to label keys, which usage_window_label words later. Others lose "weekly_", even
  // when it is repeated, get spaces for underscores and a capital first letter, which works beyond
  // ASCII too. The literals with \x9F are split because the following "e" would otherwise be read
  // as another hex digit.
  struct Case {
    const char* id;
    const char* label;
  } cases[] = {{"session", "session"},
               {"weekly_all", "weeklyAll"},
               {"scoped", "perModel"},
               {"weekly_scoped", "perModel"},
               {"weekly_opus", "Opus"},
               {"weekly_sonnet_4", "Sonnet 4"},
               {"extra_usage", "Extra usage"},
               {"weekly_weekly_x", "X"},
               {"weekly_", ""},
               {"weekly_\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
               {"stra\xC3\x9F"
                "e",
                "Stra\xC3\x9F"
                "e"}};
  for (const auto& c : cases) EXPECT_EQ(limit_window_label(c.id), c.label) << c.id;

  std::vector<LimitWindow> ws;
  for (const char* id : {"weekly_opus", "session", "extra", "weekly_all", "extra", "ex"})
    ws.push_back(LimitWindow{id, std::nullopt, id, 0.1, std::nullopt, std::nullopt});
  // Index 4 is the second "extra", so the two equal ids can be told apart after sorting.
  ws[4].label = "second extra";
  sort_limit_windows(ws);
  // The session and the weekly total lead; the rest follow by id, with "ex" before the longer
  // "extra".
  EXPECT_EQ(ids_of(ws), (std::vector<std::string>{"session", "weekly_all", "ex", "extra", "extra", "weekly_opus"}));
  EXPECT_EQ(ws[3].label, "extra") << "equal ids keep their order";
}

TEST(ClaudeWindows, Rfc3339) {
  EXPECT_EQ(parse_rfc3339_ms("2026-01-02T03:04:05Z"), 1767323045000u);
  // The fraction is cut to 123 ms, not rounded to 124, and the +01:00 offset takes an hour off:
  // 1767323045 - 3600 = 1767319445 seconds.
  EXPECT_EQ(parse_rfc3339_ms("2026-01-02T03:04:05.123987+01:00"), 1767319445123u);
  // One second before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59Z"), 0u);
  // Refused in turn: no time, no offset, a day February lacks, an offset without its colon, text
  // after the end, and no date at all.
  for (const char* bad : {"2026-01-02", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z", "2026-01-02T03:04:05+0100",
                          "2026-01-02T03:04:05Zx", "x"})
    EXPECT_FALSE(parse_rfc3339_ms(bad).has_value()) << bad;
}

TEST(ClaudeWindows, UsageAnswer) {
  // Reads the result without a check, so it suits bodies that must parse; the broken ones below
  // call the parser directly.
  auto parse = [](const json& j) { return *parse_claude_usage_json(j.dump()); };
  // A "limits" element of an id wins over the member of the same window.
  auto ws =
      parse({{"limits", json::array({{{"kind", "session"}, {"percent", 30}, {"resets_at", "2026-01-02T03:04:05Z"}},
                                     {{"kind", "weekly_opus"},
                                      {"percent", 5},
                                      {"resets_at", "2026-01-02T03:04:05Z"},
                                      {"scope", {{"model", {{"display_name", "Claude Opus"}}}}}},
                                     {{"kind", "weekly_sonnet"}, {"percent", 5}, {"resets_at", "2026-01-02T03:04:05Z"}},
                                     {{"kind", "weekly_x"}, {"percent", 5}},
                                     {{"kind", "five_hour"}, {"percent", 99}, {"resets_at", "2026-01-02T03:04:05Z"}}})},
             {"five_hour", {{"utilization", 80}, {"resets_at", "2026-01-01T00:00:00Z"}}},
             {"seven_day", {{"utilization", 12.5}}}});
  // Two elements and one member describe the session, since five_hour means the same window. The
  // first element wins, with 30 percent, over the later 99 and the member's 80.
  ASSERT_EQ(ids_of(ws),
            (std::vector<std::string>{"session", "weekly_all", "weekly_opus", "weekly_sonnet", "weekly_x"}));
  EXPECT_DOUBLE_EQ(*ws[0].usedFraction, 0.30);
  EXPECT_EQ(ws[0].resetsAtMs, utc_ms("2026-01-02T03:04:05Z"));
  EXPECT_EQ(ws[1].label, "weeklyAll");
  EXPECT_FALSE(ws[1].resetsAtMs.has_value()) << "a member without resets_at still gives its window";
  EXPECT_DOUBLE_EQ(*ws[1].usedFraction, 0.125);
  // The model's display name in the scope beats the "Opus" that the id would give; the next window
  // has no scope and gets its label from the id.
  EXPECT_EQ(ws[2].label, "Claude Opus");
  EXPECT_EQ(ws[2].durationMs, 604'800'000u);
  EXPECT_EQ(ws[3].label, "Sonnet");
  EXPECT_FALSE(ws[4].resetsAtMs.has_value()) << "a limit without resets_at is kept, without a reset time";

  // Every member shaped like a window is kept: a model's weekly limit, an
  // unknown one; members that are null or carry no utilization are not windows.
  ws = parse({{"five_hour", {{"utilization", 10}}},
              {"seven_day_opus", {{"utilization", 90}, {"resets_at", "2026-01-02T03:04:05Z"}}},
              {"seven_day_sonnet", nullptr},
              {"extra_usage", {{"is_enabled", false}}},
              {"mystery_window", {{"utilization", 55}}},
              {"limits", json::array({{{"kind", "daily_cap"}, {"percent", 95}, {"resets_at", "soon"}}})}});
  // seven_day_opus becomes weekly_opus, and the windows from both places are sorted together
  // rather than listed by origin.
  ASSERT_EQ(ids_of(ws), (std::vector<std::string>{"session", "daily_cap", "mystery_window", "weekly_opus"}));
  EXPECT_EQ(ws[1].label, "Daily cap");
  EXPECT_FALSE(ws[1].resetsAtMs.has_value()) << "an unreadable reset time drops only the time";
  EXPECT_EQ(ws[2].label, "Mystery window");
  EXPECT_DOUBLE_EQ(*ws[3].usedFraction, 0.9);
  EXPECT_EQ(ws[3].label, "Opus");
  EXPECT_EQ(ws[3].durationMs, 604'800'000u);
  EXPECT_EQ(ws[3].resetsAtMs, utc_ms("2026-01-02T03:04:05Z"));
  EXPECT_TRUE(parse(json::object()).empty());
  // Only white space may follow the JSON value; other text makes the whole answer unreadable.
  EXPECT_FALSE(parse_claude_usage_json("{} x").has_value());
  EXPECT_FALSE(parse_claude_usage_json("not json").has_value());
  EXPECT_TRUE(parse_claude_usage_json("{}\r\n\t ").has_value());
}

TEST(ClaudeStatusline, WindowRecordsAndFileRules) {
  TempHome env;
  UsageTarget t;
  t.id = "claude-work";
  const fs::path file = env.data() / "ai-usage" / "claude" / "claude-work.json";
  const uint64_t now = 2'000'000'000'000;
  // Writes the same file anew on each call, so one document leaves nothing behind for the next.
  auto read_with = [&](json doc) {
    TempHome::write(file, doc.dump());
    return read_statusline_usage(t, env.data(), now);
  };
  // Five records for four windows: the one without a percentage is dropped. A negative percentage
  // does not drop its window, but the negative length and reset time in that record are left out.
  json windows =
      json::array({{{"id", "opus"}, {"usedPercent", 37.5}},
                   {{"id", "seven_day"}, {"usedPercent", 10}},
                   {{"id", "five_hour"}, {"usedPercent", 1}, {"windowMinutes", 300}, {"resetsAtMs", now + 1}},
                   {{"id", "no-percent"}},
                   {{"id", "neg"}, {"usedPercent", -1}, {"windowMinutes", -5}, {"resetsAtMs", -3}}});
  auto u = read_with({{"updatedAtMs", now - 1'800'000}, {"windows", windows}, {"plan", "max"}});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->source, "statusline");
  EXPECT_EQ(u->observedAtMs, now - 1'800'000) << "the file's own time";
  EXPECT_EQ(u->plan, "max");
  ASSERT_EQ(ids_of(u->windows), (std::vector<std::string>{"session", "weekly_all", "neg", "opus"}));
  EXPECT_EQ(u->windows[0].label, "session");
  // The record's 300 minutes are 300 x 60,000 ms. The weekly window states no minutes and gets its
  // length from its id.
  EXPECT_EQ(u->windows[0].durationMs, 18'000'000u);
  EXPECT_EQ(u->windows[1].durationMs, 604'800'000u);
  EXPECT_FALSE(u->windows[2].durationMs.has_value());
  EXPECT_FALSE(u->windows[2].resetsAtMs.has_value());
  EXPECT_EQ(u->windows[3].label, "Opus");
  EXPECT_DOUBLE_EQ(*u->windows[3].usedFraction, 0.375);

  // A file may be up to 1,800,000 ms old, half an hour. Exactly that age was accepted above, and
  // one millisecond more is refused.
  EXPECT_FALSE(read_with({{"updatedAtMs", now - 1'800'001}, {"windows", windows}}).has_value());
  EXPECT_TRUE(read_with({{"updatedAtMs", now + 5}, {"windows", windows}}).has_value()) << "a future stamp is fresh";
  // The stamp must be a positive whole number. A refused stamp discards the file, even though its
  // windows are the good ones used above.
  for (json stamp : {json(0), json(-1), json(now - 0.5), json(nullptr)})
    EXPECT_FALSE(read_with({{"updatedAtMs", stamp}, {"windows", windows}}).has_value()) << stamp;
  EXPECT_FALSE(read_with({{"updatedAtMs", now},
                          {"windows", json::array({{{"id", "x"}, {"usedPercent", 1}, {"resetsAtMs", now}}})}})
                   .has_value())
      << "a window reset at now makes the file old news";
  // A plan that is not text is dropped alone; the windows are still returned.
  EXPECT_FALSE(read_with({{"updatedAtMs", now}, {"plan", 3}, {"windows", windows}})->plan.has_value());
  // The stamp is fresh and the windows are good, so the refusal can come only from the text after
  // the JSON.
  TempHome::write(file, json{{"updatedAtMs", now}, {"windows", windows}}.dump() + " x");
  EXPECT_FALSE(read_statusline_usage(t, env.data(), now).has_value());
}

TEST(ClaudeProbe, ReportLines) {
  // The Opus line names no zone and is read in local time, so its expected value holds only with a
  // pinned zone.
  ZoneScope zone("UTC");
  const uint64_t now = utc_ms("2026-12-20T10:00:00Z");
  auto report = parse_claude_usage_report(
      "Claude Code\r\nYour plan: Max 20x\n\n\n"
      "  Current session: 12.5% used · resets 11am (UTC)\n"
      "Current session: 50% used\n"
      "Current week (All Models): 40% used resets Dec 24 at 7pm (UTC)\n"
      "Current week (Opus): 3% used · resets Jan 2 at 9:30am\n"
      "Current week (Sonnet only): 1.5% used\n"
      "Current week (Haiku) 9% used\n"
      "Current month: 9% used\n",
      now);
  ASSERT_TRUE(report.has_value());
  // Of the two session lines the first counts. The Haiku line lacks its colon and the month line
  // is no known window, so both are passed over. The "All Models" line gives weekly_all in spite
  // of its capitals.
  ASSERT_EQ(ids_of(report->windows),
            (std::vector<std::string>{"session", "weekly_all", "weekly_opus", "weekly_sonnet_only"}));
  const auto& ws = report->windows;
  EXPECT_DOUBLE_EQ(*ws[0].usedFraction, 0.125);
  EXPECT_EQ(ws[0].durationMs, 18'000'000u);
  EXPECT_EQ(ws[0].resetsAtMs, utc_ms("2026-12-20T11:00:00Z")) << "a time of day alone is the next one";
  EXPECT_EQ(ws[1].label, "weeklyAll");
  EXPECT_EQ(ws[1].resetsAtMs, utc_ms("2026-12-24T19:00:00Z"));
  EXPECT_EQ(ws[2].label, "Opus");
  EXPECT_EQ(ws[2].resetsAtMs, utc_ms("2027-01-02T09:30:00Z")) << "early January seen in December is next year";
  EXPECT_EQ(ws[3].label, "Sonnet only");
  // The plan is taken from the head of the report and put in lower case.
  EXPECT_EQ(report->plan, "max 20x");

  // Without a readable session line there is no report at all, even when a weekly line is fine.
  EXPECT_FALSE(parse_claude_usage_report("Current week (all models): 4% used\n", now).has_value());
  EXPECT_FALSE(parse_claude_usage_report("Current session: % used\n", now).has_value());
  EXPECT_FALSE(parse_claude_usage_report("Current session: 1.2.3% used\n", now).has_value());
  // An unreadable session line does not block a good one after it.
  EXPECT_TRUE(parse_claude_usage_report("Current session: % used\nCurrent session: 2% used\n", now).has_value());
  // The plan is looked for near the top: in the first case "max 5x" stands on the fifth line and
  // is not found. Matching works on parts of words, so "project" yields "pro", and "max 5x" beats
  // the "Team" that comes before it.
  struct PlanCase {
    const char* head;
    std::optional<std::string> plan;
  } plans[] = {{"a\nb\nc\nd\nmax 5x\nCurrent session: 1% used", std::nullopt},
               {"my project\nCurrent session: 1% used", "pro"},
               {"Team and Max 5x\nCurrent session: 1% used", "max 5x"},
               {"Extra Usage on\nCurrent session: 1% used", "extra usage"}};
  for (const auto& c : plans) EXPECT_EQ(parse_claude_usage_report(c.head, now)->plan, c.plan) << c.head;
}

// Runs the parser for single reset times through clock changes, leap days, year ends and zone
// notes. A text that is no real time, such as 13pm or Jun 31, must give nothing and not a nearby
// date.
TEST(ClaudeProbe, ResetTimeInTheLocalZone) {
  // For the first row, 7pm in New York in June is four hours behind UTC, hence 23:00Z. For the
  // leap day, December 2026 looks ahead to 2027, which has no 29 February, while December 2027
  // finds it in 2028. For times of day seen at 12:00, 11am is an hour past and moves to tomorrow,
  // but 11:30am is close enough to stay today.
  struct Case {
    const char* zone;
    const char* now;
    const char* text;
    std::optional<const char*> expected;  // RFC 3339, or no reset time
  } cases[] = {
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 7pm", "2026-06-12T23:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 7:15PM", "2026-06-12T23:15:00Z"},
      {"America/New_York", "2026-12-30T12:00:00Z", "jan 2 at 1am", "2027-01-02T06:00:00Z"},
      // A reset lies ahead: a date already days behind is next year's.
      {"America/New_York", "2026-01-02T12:00:00Z", "Dec 30 at 1am", "2026-12-30T06:00:00Z"},
      // Clocks go back at 2:00 on 1 November 2026: of the two 1:30s the earlier (EDT).
      {"America/New_York", "2026-10-30T12:00:00Z", "Nov 1 at 1:30am", "2026-11-01T05:30:00Z"},
      // Clocks go forward at 2:00 on 8 March 2026: 2:30 is skipped, 3:00 EDT is next.
      {"America/New_York", "2026-03-06T12:00:00Z", "Mar 8 at 2:30am", "2026-03-08T07:00:00Z"},
      {"America/New_York", "2026-03-06T12:00:00Z", "Mar 8 at 3:30am", "2026-03-08T07:30:00Z"},
      // Seen in late December: the next year's clock changes (14 March and
      // 7 November 2027), never this year's past dates.
      {"America/New_York", "2026-12-27T15:00:00Z", "Mar 14 at 2:30am", "2027-03-14T07:00:00Z"},
      {"America/New_York", "2026-12-27T15:00:00Z", "Nov 7 at 1:30am", "2027-11-07T05:30:00Z"},
      {"America/New_York", "2026-12-27T15:00:00Z", "Feb 29 at 9am", std::nullopt},
      {"America/New_York", "2027-12-27T15:00:00Z", "Feb 29 at 9am", "2028-02-29T14:00:00Z"},
      {"Europe/Lisbon", "2026-06-10T12:00:00Z", "Jun 12 at 9am", "2026-06-12T08:00:00Z"},
      // A zone named in the note wins over the local one; a note that names none is ignored.
      {"America/New_York", "2026-12-27T15:00:00Z", "Jan 3 at 9am (Europe/Lisbon)", "2027-01-03T09:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 9am (Europe/Lisbon)", "2026-06-12T08:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 9am (Asia/Tokyo)", "2026-06-12T00:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 9am (in 2 days)", "2026-06-12T13:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 9am (../../etc/passwd)", "2026-06-12T13:00:00Z"},
      {"America/New_York", "2026-06-10T12:00:00Z", "Jun 12 at 9am (Nowhere/Place)", "2026-06-12T13:00:00Z"},
      // A time of day alone: the next one, a rounded time a little behind now still today's.
      {"UTC", "2026-06-10T12:00:00Z", "11am", "2026-06-11T11:00:00Z"},
      {"UTC", "2026-06-10T12:00:00Z", "11:30am", "2026-06-10T11:30:00Z"},
      {"UTC", "2026-06-10T12:00:00Z", "7pm", "2026-06-10T19:00:00Z"},
      {"America/New_York", "2026-12-27T15:00:00Z", "7pm (Europe/Lisbon)", "2026-12-27T19:00:00Z"},
      {"America/New_York", "2026-12-27T20:00:00Z", "7pm (Europe/Lisbon)", "2026-12-28T19:00:00Z"},
      // 7 November 2027, 1:30 occurs twice and 14 March 2027, 2:30 never.
      {"America/New_York", "2027-11-07T04:00:00Z", "1:30am", "2027-11-07T05:30:00Z"},
      {"America/New_York", "2027-03-14T05:00:00Z", "2:30am", "2027-03-14T07:00:00Z"},
      {"UTC", "2026-06-10T12:00:00Z", "Jun 12 at 13pm", std::nullopt},
      {"UTC", "2026-06-10T12:00:00Z", "Jun 12 at 9am extra", std::nullopt},
      {"UTC", "2026-06-10T12:00:00Z", "Jun 31 at 9am", std::nullopt},
  };
  for (const auto& c : cases) {
    // Has to exist before the parser runs, and restores the zone at the end of every round so that
    // the cases do not affect one another.
    ZoneScope zone(c.zone);
    auto got = parse_report_reset_time(c.text, utc_ms(c.now));
    if (c.expected)
      EXPECT_EQ(got, utc_ms(*c.expected)) << c.zone << " " << c.text;
    else
      EXPECT_FALSE(got.has_value()) << c.zone << " " << c.text;
  }
}

TEST(ClaudeProbe, ReportResetTimesInTheirZone) {
  ZoneScope zone("America/New_York");
  const uint64_t now = utc_ms("2026-12-27T15:00:00Z");
  // The lines the stand-in program prints.
  auto report = parse_claude_usage_report(
      "Claude Code usage\nPlan: Max 20x\n"
      "  Current session: 12.5% used \xC2\xB7 resets 7pm (Europe/Lisbon)\n"
      "  Current week (all models): 40% used \xC2\xB7 resets Jan 3 at 9am (Europe/Lisbon) soon\n"
      "  Current week (Opus): 3% used \xC2\xB7 resets Nov 7 at 1:30am\n",
      now);
  ASSERT_TRUE(report.has_value());
  // Stops the test here when a window is missing, before the fixed indexes below would read past
  // the end.
  ASSERT_EQ(report->windows.size(), 3u);
  // It is 15:00 in Lisbon at this moment, so 7pm is still to come on the same day.
  EXPECT_EQ(report->windows[0].resetsAtMs, utc_ms("2026-12-27T19:00:00Z"));
  // The word after the closing bracket is ignored in a report line, and the zone in the brackets
  // still counts.
  EXPECT_EQ(report->windows[1].resetsAtMs, utc_ms("2027-01-03T09:00:00Z"));
  // This line names no zone, so New York applies: the earlier 1:30 of that night is at UTC-4,
  // hence 05:30Z.
  EXPECT_EQ(report->windows[2].resetsAtMs, utc_ms("2027-11-07T05:30:00Z"));
}

TEST(ZoneTime, ClosingRuleOfAZoneFile) {
  // A version 2 file with no transitions at all: only its closing rule tells
  // the offsets, as in the slim files some systems ship.
  auto be32 = [](std::string& out, uint32_t v) {
    // Zone files store numbers with the highest byte first, whatever the byte order of the
    // machine.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  // Makes 44 bytes: the five of "TZif2", 15 reserved ones and six counts of four bytes. The counts
  // say that there is one time type and four bytes of zone names, with no transitions and no leap
  // seconds.
  auto header = [&](std::string& out) {
    out += "TZif2";
    out += std::string(15, '\0');
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 4u}) be32(out, v);
  };
  auto body = [&](std::string& out) {
    // The one time type is 18,000 seconds west of UTC, not daylight time, with its name at index
    // 0.
    be32(out, static_cast<uint32_t>(-18000));
    out += '\0';
    out += '\0';
    // The length of 4 takes in the closing zero byte, which the count in the header includes.
    out += std::string("EST", 4);
  };
  std::string file;
  // A version 2 file holds its data twice, first with 32-bit and then with 64-bit times. With no
  // transitions to store, the two blocks are the same bytes.
  header(file);
  body(file);
  header(file);
  body(file);
  // The rule stands between two line breaks: daylight time from the second Sunday of March to the
  // first Sunday of November, changing at 2:00 as no other hour is given.
  file += "\nEST5EDT,M3.2.0,M11.1.0\n";
  auto z = TimeZone::from_tzif(file);
  ASSERT_TRUE(z.has_value());
  // Besides a winter and a summer day, the times lie on both sides of each change. 2:00 EST is
  // 07:00Z in March and 2:00 EDT is 06:00Z in November, so the second before still has the old
  // offset.
  struct Case {
    const char* at;
    int64_t offset;
  } cases[] = {{"2040-01-15T12:00:00Z", -18000}, {"2040-07-01T12:00:00Z", -14400}, {"2040-03-11T06:59:59Z", -18000},
               {"2040-03-11T07:00:00Z", -14400}, {"2040-11-04T05:59:59Z", -14400}, {"2040-11-04T06:00:00Z", -18000}};
  // utc_offset works in seconds, while utc_ms gives milliseconds.
  for (const auto& c : cases) EXPECT_EQ(z->utc_offset(static_cast<int64_t>(utc_ms(c.at) / 1000)), c.offset) << c.at;
  // 2:30 does not exist that night, so the result is the moment the clocks jump. The 1:30 on the
  // next line happens twice, and the earlier one is taken.
  EXPECT_EQ(z->instant(CivilTime{2040, 3, 11, 2, 30, 0}) * 1000, static_cast<int64_t>(utc_ms("2040-03-11T07:00:00Z")));
  EXPECT_EQ(z->instant(CivilTime{2040, 11, 4, 1, 30, 0}) * 1000, static_cast<int64_t>(utc_ms("2040-11-04T05:30:00Z")));
  // The first block takes 54 bytes, so this cut falls six bytes into the second header.
  EXPECT_FALSE(TimeZone::from_tzif(file.substr(0, 60)).has_value());
  EXPECT_FALSE(TimeZone::from_tzif("not a zone file").has_value());
}

TEST(ClaudeProbe, ProgramSearch) {
  TempHome env;
  const auto h = env.home();
  // With nothing installed under this home the answer is the bare program name, not a path.
  EXPECT_EQ(find_claude_program(h), "claude");
  // Compared as text, v9.0.0 would come last and win; compared by number, v22.1.0 is the newest.
  for (const char* v : {"v20.11.1", "v22.1.0", "v9.0.0"})
    TempHome::write(h / ".nvm/versions/node" / v / "bin/claude", "");
  EXPECT_EQ(find_claude_program(h), (h / ".nvm/versions/node/v22.1.0/bin/claude").native());
  // A program under .volta goes before the ones under .nvm, whatever their versions.
  TempHome::write(h / ".volta/bin/claude", "");
  EXPECT_EQ(find_claude_program(h), (h / ".volta/bin/claude").native());
  fs::create_directories(h / ".local/bin/claude");  // a folder is not the program
  EXPECT_EQ(find_claude_program(h), (h / ".volta/bin/claude").native());
  EXPECT_EQ(node_version_key("v22.1.0"), (std::vector<uint64_t>{22, 1, 0}));
  // Leading "v" and "+" signs are skipped, and a part that is no number counts as 0: here the "x"
  // and the empty part after the last dot.
  EXPECT_EQ(node_version_key("vv+3.x."), (std::vector<uint64_t>{3, 0, 0}));
  // A number too large for 64 bits also counts as 0, and the parts after it are still read.
  EXPECT_EQ(node_version_key("99999999999999999999.1"), (std::vector<uint64_t>{0, 1}));
}

TEST(ClaudeProbe, RecentMemoryIsHandedBack) {
  TempHome env;
  UsageTarget t;
  t.id = "claude";
  const uint64_t now = 2'000'000'000'000;
  // One millisecond younger than the five minutes, 300,000 ms, for which a remembered result is
  // handed back.
  ProbeMemory memory{now - 299'999, {}};
  // The window resets a millisecond after now, so it is still current; the end of this test moves
  // the reset to now.
  memory.usage.windows = {LimitWindow{"session", std::nullopt, "session", 0.5, now + 1, 18'000'000}};
  memory.usage.source = "cli";
  memory.usage.plan = "pro";
  ProbeOptions options;
  options.work_dir = env.data() / "claude-probe";
  // No program anywhere: only a handed-back memory can give a result.
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(run_claude_usage_probe(memory, t, env.home(), now, options), memory.usage);
  memory.usage.observedAtMs = now - 299'999;
  EXPECT_EQ(run_claude_usage_probe(memory, t, env.home(), now, options)->observedAtMs, now - 299'999)
      << "handed back with the time of its run";
  memory.fetched_at_ms = now + 10;  // a time after now counts as age 0
  EXPECT_EQ(run_claude_usage_probe(memory, t, env.home(), now, options), memory.usage);
  // At exactly five minutes the memory is too old. A new run is then needed, and with no program
  // to be found it yields nothing.
  memory.fetched_at_ms = now - 300'000;
  EXPECT_FALSE(run_claude_usage_probe(memory, t, env.home(), now, options).has_value());
  // The memory is fresh again, so the window that resets at now is what makes it useless.
  memory.fetched_at_ms = now;
  memory.usage.windows[0].resetsAtMs = now;
  EXPECT_FALSE(run_claude_usage_probe(memory, t, env.home(), now, options).has_value());
}

TEST(ClaudeProbe, WorkFolderIsPrivate) {
  TempHome env;
  const fs::path dir = env.data() / "claude-probe";
  ASSERT_TRUE(ensure_private_work_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  EXPECT_TRUE(ensure_private_work_dir(dir));
  // st still holds the values from before the chmod, so the folder has to be asked again.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "opened-up permissions are taken back";
  // The path has to be free before a link can be made there. The link leads to a real folder, so
  // the refusal is about the link and not a missing target.
  fs::remove(dir);
  fs::create_directories(env.home() / "elsewhere");
  fs::create_directory_symlink(env.home() / "elsewhere", dir);
  EXPECT_FALSE(ensure_private_work_dir(dir)) << "a planted link is refused";
}

// Cache entry files as the desktop application's disk cache writes them.
class DesktopCache : public ::testing::Test {
 protected:
  // The organisation in the account file has to match the one in key, or no entry would count.
  // Without a slug the account file lies beside the .claude folder, not in it.
  void SetUp() override {
    TempHome::write(env.home() / ".claude.json", R"({"oauthAccount": {"organizationUuid": "org-1"}})");
    target.id = "claude";
    target.folder = env.home() / ".claude";
    target.configDir = target.folder.native();
    fs::create_directories(cache);
  }

  // Builds a 24-byte header, then the key and the data. The header has the magic number in eight
  // bytes, four zero bytes, the key length in four and eight more zero bytes, lowest byte first.
  // The last two parameters let a test write a wrong magic or a false key length while the rest
  // stays well formed.
  static std::string entry(const std::string& key, const std::string& data, uint64_t magic = 0xfcfb6d1ba7725c30ULL,
                           std::optional<uint32_t> key_length = std::nullopt) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((magic >> (8 * i)) & 0xFF);
    out += std::string(4, '\0');
    const uint32_t k = key_length.value_or(static_cast<uint32_t>(key.size()));
    for (int i = 0; i < 4; ++i) out += static_cast<char>((k >> (8 * i)) & 0xFF);
    out += std::string(8, '\0');
    return out + key + data;
  }
  static std::string zstd(const std::string& text) {
    // The buffer starts at the worst-case size and is then cut to what was written, so no padding
    // follows the frame.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
  }
  // The reset lies far ahead, so an answer is not refused as older than a reset.
  std::string answer(double utilization = 42) const {
    return json{{"five_hour", {{"utilization", utilization}, {"resets_at", "2099-01-01T00:00:00Z"}}}}.dump();
  }
  fs::path put(const std::string& name, const std::string& bytes, uint64_t mtime_ms) {
    const fs::path p = cache / name;
    TempHome::write(p, bytes);
    // Has to come after the write, which would set the time to the present.
    set_mtime_ms(p, mtime_ms);
    return p;
  }
  // Gives the first window's share, which tells the tests which entry won, as they give their
  // entries different percentages. Results are also checked for their source and for carrying no
  // plan.
  std::optional<double> read() {
    auto u = read_desktop_cache_usage(target, cache, now);
    if (!u) return std::nullopt;
    EXPECT_EQ(u->source, "desktopCache");
    EXPECT_FALSE(u->plan.has_value());
    return *u->windows.at(0).usedFraction;
  }

  // Stays above cache, which is built from it.
  TempHome env;
  UsageTarget target;
  fs::path cache = env.home().parent_path() / "cache";
  // Read once per test, so that the ages given to the files and the time handed to the reader
  // share one starting point.
  uint64_t now = now_unix_ms();
  // The request address comes last, after two other addresses, and names org-1 as the account file
  // does. Tests append to it to get matching and foreign keys.
  const std::string key = "1/0/_dk_https://claude.ai https://claude.ai https://claude.ai/api/organizations/org-1/usage";
};

TEST_F(DesktopCache, CraftedEntries) {
  put("a_0", entry(key, answer(10)), now - 60'000);
  EXPECT_EQ(read(), 0.10);
  // Newer and compressed, followed by other bytes: wins.
  put("b_0", entry(key + "?x=1", zstd(answer(20)) + "trailing"), now - 30'000);
  EXPECT_EQ(read(), 0.20);
  // Equal time: the one read first stays (either way a valid one).
  // Foreign names, sizes, kinds and keys never count.
  put("c_1", entry(key, answer(90)), now);
  put("c_s", entry(key, answer(90)), now);
  // The spaces alone are one byte more than 512 KiB, so the entry is too large whatever its header
  // and key add.
  put("big_0", entry(key, answer(90) + std::string(524'289, ' ')), now);
  fs::create_directories(cache / "dir_0");
  put("other_0", entry(key + "/more", answer(90)), now);
  // The organisation id is compared with its case, so ORG-1 is another organisation.
  put("case_0", entry("https://claude.ai/api/organizations/ORG-1/usage", answer(90)), now);
  put("host_0", entry("https://example.com/api/organizations/org-1/usage", answer(90)), now);
  put("magic_0", entry(key, answer(90), 0x1234), now);
  // Key lengths that cannot be right: none at all, and then two that run past the end of the
  // entry.
  put("zero_0", entry(key, answer(90), 0xfcfb6d1ba7725c30ULL, 0), now);
  put("long_0", entry(key, answer(90), 0xfcfb6d1ba7725c30ULL, 8193), now);
  put("past_0", entry(key, answer(90), 0xfcfb6d1ba7725c30ULL, 100000), now);
  // A frame cut short and, next, a body that unpacks well but is not valid UTF-8. Neither may give
  // a result or end the search.
  put("cut_0", entry(key, zstd(answer(90)).substr(0, 20)), now);
  put("utf8_0", entry(key, zstd("{\"x\": \"\xFF\"}")), now);
  EXPECT_EQ(read(), 0.20);
  // Plain data whose "{" comes after other bytes, and a key ending in "#" and "/".
  put("d_0", entry(key + "/#frag", "HTTP junk " + answer(30)), now - 10'000);
  EXPECT_EQ(read(), 0.30);
}

TEST_F(DesktopCache, OnlyTheNewestIsJudged) {
  put("old_0", entry(key, answer(10)), now - 1'900'000);
  // One millisecond over the half hour. The next lines move it to exactly the limit, where it
  // counts.
  put("new_0", entry(key, answer(20)), now - 1'800'001);
  EXPECT_FALSE(read().has_value());
  set_mtime_ms(cache / "new_0", now - 1'800'000);
  EXPECT_EQ(read(), 0.20);
  EXPECT_EQ(read_desktop_cache_usage(target, cache, now)->observedAtMs, file_modified_ms(cache / "new_0"))
      << "the entry's own time";
  // new_0 is still young enough at this point, yet it is not used as a substitute: the newest
  // entry decides, and its reset has passed.
  put("reset_0", entry(key, json{{"five_hour", {{"utilization", 5}, {"resets_at", "2001-01-01T00:00:00Z"}}}}.dump()),
      now);
  EXPECT_FALSE(read().has_value()) << "an answer from before a reset";
}

TEST_F(DesktopCache, NoOrganisationNoListing) {
  // Replaces the account file from SetUp with one that names no organisation, so a good entry
  // cannot be matched.
  TempHome::write(env.home() / ".claude.json", R"({"oauthAccount": {}})");
  put("a_0", entry(key, answer()), now);
  EXPECT_FALSE(read().has_value());
  // A named folder keeps its account file inside.
  target.slug = "work";
  // The file beside the folder still names no organisation, so a result shows that the inner one
  // was read.
  TempHome::write(env.home() / ".claude" / ".claude.json", R"({"oauthAccount": {"organizationUuid": "org-1"}})");
  EXPECT_TRUE(read().has_value());
  EXPECT_EQ(claude_account_file_path("/h/.claude", false), fs::path("/h/.claude.json"));
  EXPECT_EQ(claude_account_file_path("/h/.claude-w", true), fs::path("/h/.claude-w/.claude.json"));
}

TEST_F(DesktopCache, FirstFrameOnlyAndCapped) {
  const std::string big(300'000, 'a');
  // Two frames in a row, the first of 300,000 bytes once unpacked, so the cap applies within the
  // first frame.
  auto out = zstd_first_frame(zstd(big) + zstd("second"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), kCacheTextCap);
  EXPECT_EQ(zstd_first_frame(zstd("one") + zstd("two")), "one");
  // A frame that breaks off gives nothing rather than the part that could be unpacked.
  EXPECT_FALSE(zstd_first_frame(zstd("one").substr(0, 6)).has_value());
}

TEST(UsageSnapshots, TargetsGetArchivedCopiesOrPlaceholders) {
  UsageStore store;
  UsageTarget a, b;
  a.id = "a";
  a.label = "A now";
  a.plan = "team";
  b.id = "b";
  b.provider = prefs::AgentKind::Codex;
  b.label = "B now";
  b.configDir = "/h/.codex-b";
  // Differs from target b in label, account and folder, so the checks below show which side each
  // field comes from.
  ProviderSnapshot archived = placeholder_snapshot(b, ProviderStatus::ok());
  archived.label = "B then";
  archived.account = "old@x";
  archived.configDir = "/old";
  archived.plan = "plus";
  archived.fetchedAtMs = 7;
  store.state.archive["b"] = archived;
  // The archive already has an entry for b, but without targets there is nothing to show.
  EXPECT_TRUE(snapshots_for_targets(store, {}).empty());
  auto list = snapshots_for_targets(store, {a, b});
  ASSERT_EQ(list.size(), 2u);
  // Target a has no archived copy and gets a placeholder that is stale from time 0, with its own
  // plan and label.
  EXPECT_EQ(list[0].status, ProviderStatus::stale(0));
  EXPECT_EQ(list[0].plan, "team");
  EXPECT_EQ(list[0].label, "A now");
  // Label, folder and account follow the target as it is now, so the old account goes away because
  // b has none. The plan and the fetch time stay from the archive; b sets no plan of its own.
  EXPECT_EQ(list[1].label, "B now");
  EXPECT_FALSE(list[1].account.has_value());
  EXPECT_EQ(list[1].configDir, "/h/.codex-b");
  EXPECT_EQ(list[1].plan, "plus");
  EXPECT_EQ(list[1].fetchedAtMs, 7u);
  EXPECT_EQ(store.state.archive["b"].label, "B then") << "the archive is not changed";
  EXPECT_EQ(provider_display_name(list[1]), "Codex \u00B7 B now");
  // Provider names are matched with their case. "Claude" is not recognised and the name stays
  // Codex, while "claude" on the next step is.
  list[1].provider = "Claude";
  EXPECT_EQ(provider_display_name(list[1]), "Codex \u00B7 B now");
  list[1].provider = "claude";
  EXPECT_EQ(provider_display_name(list[1]), "Claude \u00B7 B now");
}

TEST(UsageSnapshots, WindowWordingInEachLocale) {
  // A label that is a known key gets worded per language, and others, such as Opus or an empty
  // one, pass through. For "duration" the length decides: 604,800,000 ms is weekly, 30 days are
  // monthly and 172,800,000 ms are 2 d. 59,999 ms round down to 0 min, while 999 ms are treated
  // like no length and fall back to the session wording.
  struct Case {
    const char* label;
    std::optional<uint64_t> duration;
    const char* pt;
    const char* en;
    const char* es;
  } cases[] = {
      {"session", std::nullopt, "da sessão atual", "current session", "de la sesión actual"},
      {"weeklyAll", std::nullopt, "de todos os modelos", "all models", "de todos los modelos"},
      {"perModel", std::nullopt, "por modelo", "per model", "por modelo"},
      {"longWindow", std::nullopt, "da janela longa", "long window", "de la ventana larga"},
      {"duration", 18'000'000, "de 5 h", "5 h", "de 5 h"},
      {"duration", 604'800'000, "semanal", "weekly", "semanal"},
      {"duration", 2'592'000'000, "mensal", "monthly", "mensual"},
      {"duration", 172'800'000, "de 2 d", "2 d", "de 2 d"},
      {"duration", 59'999, "de 0 min", "0 min", "de 0 min"},
      {"duration", 999, "da sessão atual", "current session", "de la sesión actual"},
      {"duration", std::nullopt, "da sessão atual", "current session", "de la sesión actual"},
      {"Opus", std::nullopt, "Opus", "Opus", "Opus"},
      {"", std::nullopt, "", "", ""},
  };
  // The locale is shared by the whole process, so it is kept here and put back at the end. The
  // checks between do not leave the test early, so the last line is reached even when one fails.
  const std::string before = app::current_locale();
  for (const auto& c : cases) {
    LimitWindow w{"x", std::nullopt, c.label, 0.5, std::nullopt, c.duration};
    app::set_current_locale("pt-BR");
    EXPECT_EQ(usage_window_label(w), c.pt) << c.label;
    app::set_current_locale("en");
    EXPECT_EQ(usage_window_label(w), c.en) << c.label;
    app::set_current_locale("es");
    EXPECT_EQ(usage_window_label(w), c.es) << c.label;
  }
  app::set_current_locale(before);
}
