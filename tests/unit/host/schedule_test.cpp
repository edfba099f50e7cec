// The times at which a scheduled notification shows, in UTC and in a zone
// with summer time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/framework_schedule.h"

using namespace velmor::host;
using nlohmann::json;

namespace {

// Turns JSON schedules into the list of times at which they show, written as ISO 8601 text so that
// expectations can be read and compared directly. A schedule is parsed once against a fixed `now`,
// then next_showing is asked again and again, each time with the number shown so far and the last
// time, until it has no more. Times travel as milliseconds since the Unix epoch, and GLib converts
// them at both ends. The zone is owned for the length of a test and may be null for an unknown
// name, so tests check it before use.
struct Zone {
  GTimeZone* tz;
  explicit Zone(const char* id) : tz(g_time_zone_new_identifier(id)) {}
  ~Zone() {
    if (tz) g_time_zone_unref(tz);
  }
};

// No default zone is passed, so the text must carry its own offset, such as the Z used throughout.
// Anything finer than a millisecond is dropped.
int64_t ms_of(const std::string& iso) {
  GDateTime* d = g_date_time_new_from_iso8601(iso.c_str(), nullptr);
  EXPECT_NE(d, nullptr) << iso;
  int64_t ms = g_date_time_to_unix(d) * 1000 + g_date_time_get_microsecond(d) / 1000;
  g_date_time_unref(d);
  return ms;
}

// Works in whole seconds, so a fraction of a second does not appear in the result. The offset is
// part of the text: Z in UTC, +02 for Berlin in summer. The text is copied before GLib's buffer is
// freed, and both date objects are released here.
std::string iso_of(int64_t ms, GTimeZone* tz) {
  GDateTime* utc = g_date_time_new_from_unix_utc(ms / 1000);
  GDateTime* local = g_date_time_to_timezone(utc, tz);
  gchar* text = g_date_time_format_iso8601(local);
  std::string out = text;
  g_free(text);
  g_date_time_unref(local);
  g_date_time_unref(utc);
  return out;
}

// The first `n` showings of a schedule given at `now`.
std::vector<std::string> showings(const json& schedule, const std::string& now, GTimeZone* tz, int n) {
  // A refused schedule gives an empty list, just like a valid one that never shows. The check on
  // ok() tells the two apart, so a case that expects no showings cannot pass because of a parse
  // error.
  auto s = parse_schedule(schedule, ms_of(now), tz);
  EXPECT_TRUE(s.ok()) << schedule << ": " << (s.ok() ? "" : velmor::error_text(s.error()));
  std::vector<std::string> out;
  if (!s.ok()) return out;
  int64_t last = 0;
  // The first question has shown = 0 and last = 0. With every 90 seconds from midnight it gives
  // 00:01:30, which is then passed back as `last` with shown = 1 and gives 00:03:00.
  for (uint64_t shown = 0; shown < static_cast<uint64_t>(n); ++shown) {
    auto next = next_showing(*s, shown, last, tz);
    if (!next) break;
    out.push_back(iso_of(*next, tz));
    last = *next;
  }
  return out;
}

TEST(NotificationSchedule, ShowingsOfEachShape) {
  Zone utc("UTC");
  ASSERT_NE(utc.tz, nullptr);
  // Four showings are asked for each: a schedule that stops has fewer.
  struct Case {
    const char* name;
    json schedule;
    // Also the point that an `every` schedule counts from.
    const char* now;
    std::vector<std::string> want;
  };
  // A repeating date takes its step from the distance to `now`: given at 09:30 for 10:00, it shows
  // every 30 minutes. Months and years are counted from the start, not from the last showing: 31
  // January gives 28 February and then 31 March, where stepping from the last one would stay on
  // the 28th. Likewise 29 February 2028 falls on the 28th until 2032 has a 29th again.
  const Case cases[] = {
      {"one date",
       json::parse(R"({"at": {"date": "2030-05-01T10:00:00Z"}})"),
       "2030-04-30T09:00:00Z",
       {"2030-05-01T10:00:00Z"}},
      {"one date passed: at once",
       json::parse(R"({"at": {"date": "2020-01-01T00:00:00Z", "repeating": false}})"),
       "2030-04-30T09:00:00Z",
       {"2030-04-30T09:00:00Z"}},
      {"repeating date: the same distance again",
       json::parse(R"({"at": {"date": "2030-05-01T10:00:00Z", "repeating": true}})"),
       "2030-05-01T09:30:00Z",
       {"2030-05-01T10:00:00Z", "2030-05-01T10:30:00Z", "2030-05-01T11:00:00Z", "2030-05-01T11:30:00Z"}},
      {"every 90 seconds",
       json::parse(R"({"every": {"interval": "second", "count": 90}})"),
       "2030-01-01T00:00:00Z",
       {"2030-01-01T00:01:30Z", "2030-01-01T00:03:00Z", "2030-01-01T00:04:30Z", "2030-01-01T00:06:00Z"}},
      {"every two weeks",
       json::parse(R"({"every": {"interval": "twoWeeks"}})"),
       "2030-01-01T08:00:00Z",
       {"2030-01-15T08:00:00Z", "2030-01-29T08:00:00Z", "2030-02-12T08:00:00Z", "2030-02-26T08:00:00Z"}},
      {"every month from the 31st keeps the day where it can",
       json::parse(R"({"every": {"interval": "month", "count": 1}})"),
       "2030-01-31T12:00:00Z",
       {"2030-02-28T12:00:00Z", "2030-03-31T12:00:00Z", "2030-04-30T12:00:00Z", "2030-05-31T12:00:00Z"}},
      {"every year",
       json::parse(R"({"every": {"interval": "year"}})"),
       "2028-02-29T06:00:00Z",
       {"2029-02-28T06:00:00Z", "2030-02-28T06:00:00Z", "2031-02-28T06:00:00Z", "2032-02-29T06:00:00Z"}},
      {"calendar: each hour at :30",
       json::parse(R"({"interval": {"interval": {"minute": 30}}})"),
       "2030-01-01T10:45:10Z",
       {"2030-01-01T11:30:00Z", "2030-01-01T12:30:00Z", "2030-01-01T13:30:00Z", "2030-01-01T14:30:00Z"}},
      {"calendar: each minute at :05",
       json::parse(R"({"interval": {"interval": {"second": 5}}})"),
       "2030-01-01T10:00:05Z",
       {"2030-01-01T10:01:05Z", "2030-01-01T10:02:05Z", "2030-01-01T10:03:05Z", "2030-01-01T10:04:05Z"}},
      {"calendar: Mondays at 9",
       json::parse(R"({"interval": {"interval": {"weekday": 2, "hour": 9}}})"),
       "2030-01-01T00:00:00Z",
       {"2030-01-07T09:00:00Z", "2030-01-14T09:00:00Z", "2030-01-21T09:00:00Z", "2030-01-28T09:00:00Z"}},
      {"calendar: 29 February",
       json::parse(R"({"interval": {"interval": {"month": 2, "day": 29}}})"),
       "2029-03-01T00:00:00Z",
       {"2032-02-29T00:00:00Z", "2036-02-29T00:00:00Z", "2040-02-29T00:00:00Z", "2044-02-29T00:00:00Z"}},
      {"calendar: one year only",
       json::parse(R"({"interval": {"interval": {"year": 2031}}})"),
       "2030-06-01T00:00:00Z",
       {"2031-01-01T00:00:00Z"}},
      {"calendar: a year gone by",
       json::parse(R"({"interval": {"interval": {"year": 2020, "month": 3}}})"),
       "2030-06-01T00:00:00Z",
       {}},
      {"calendar: a day no month has",
       json::parse(R"({"interval": {"interval": {"month": 2, "day": 30}}})"),
       "2030-06-01T00:00:00Z",
       {}},
  };
  // In the calendar cases, units larger than those named run free and smaller ones start at their
  // lowest: minute 30 from 10:45:10 gives 11:30:00. A showing must be later than `now`, so second
  // 5 asked at exactly 10:00:05 gives 10:01:05. Weekday 2 is Monday. A date that cannot come, such
  // as 30 February or a past year, ends with no showing and not in an endless search.
  for (const auto& c : cases) EXPECT_EQ(showings(c.schedule, c.now, utc.tz, 4), c.want) << c.name;
}

TEST(NotificationSchedule, CalendarTimesFollowTheLocalClockAcrossSummerTime) {
  Zone berlin("Europe/Berlin");
  ASSERT_NE(berlin.tz, nullptr);
  // 02:30 does not exist on 31 March 2030 in Berlin: that day has no showing.
  EXPECT_EQ(showings(json::parse(R"({"interval": {"interval": {"hour": 2, "minute": 30}}})"), "2030-03-30T12:00:00Z",
                     berlin.tz, 2),
            (std::vector<std::string>{"2030-04-01T02:30:00+02", "2030-04-02T02:30:00+02"}));
  // Noon UTC is already 13:00 in Berlin, so the first 9 o'clock is the next day's, after the
  // clocks have changed. It lies 23 hours after the previous one, so adding 24 hours each time
  // would miss it.
  EXPECT_EQ(showings(json::parse(R"({"interval": {"interval": {"hour": 9}}})"), "2030-03-30T12:00:00Z", berlin.tz, 2),
            (std::vector<std::string>{"2030-03-31T09:00:00+02", "2030-04-01T09:00:00+02"}));
}

TEST(NotificationSchedule, SchedulesThatCannotBeKeptAreRefusedClearly) {
  Zone utc("UTC");
  // Fixed, so that the 2020 dates below are past and 2 January 2030 is still ahead, whatever day
  // the test runs.
  const int64_t now = ms_of("2030-01-01T00:00:00Z");
  struct Case {
    const char* schedule;
    const char* error;
  };
  // Each schedule has one thing wrong, and several values sit just past their limit: hour 24,
  // count 0, 101 years. The rejected number or weekday is quoted as JSON, so "monday" keeps its
  // quotes, while the date is quoted as plain text.
  const Case cases[] = {
      {R"({"at": {"date": "tomorrow"}})", "the schedule's date is not an ISO 8601 date: tomorrow"},
      {R"({"at": {"date": "2020-01-01T00:00:00Z", "repeating": true}})",
       "a repeating schedule's date must be in the future: 2020-01-01T00:00:00Z"},
      {R"({"at": {"date": "2030-01-02T00:00:00Z", "repeating": "yes"}})",
       "the schedule's `repeating` is true or false"},
      {R"({"every": {"interval": "fortnight"}})",
       "unknown variant `fortnight`, expected one of `year`, `month`, `twoWeeks`, `week`, `day`, `hour`, `minute`, "
       "`second`"},
      {R"({"every": {"interval": "day", "count": 0}})",
       "the schedule's count is a whole number from 1 to 1000000, not 0"},
      {R"({"every": {"interval": "year", "count": 101}})", "the schedule repeats less often than every hundred years"},
      {R"({"interval": {"interval": {}}})",
       "the schedule's interval names no year, month, day, weekday, hour, minute or second"},
      {R"({"interval": {"interval": {"hour": 24}}})", "the schedule's hour is a whole number from 0 to 23, not 24"},
      {R"({"interval": {"interval": {"weekday": "monday"}}})",
       "the schedule's weekday is a whole number from 1 to 7, not \"monday\""},
      {R"({"sometime": {}})", "unknown variant `sometime`, expected one of `at`, `interval`, `every`"},
      {R"({"at": {"date": "2030-01-02T00:00:00Z"}, "every": {"interval": "day"}})",
       "a schedule is one of {at}, {interval} or {every}"},
  };
  for (const auto& c : cases) {
    auto s = parse_schedule(json::parse(c.schedule), now, utc.tz);
    // Stops here if the schedule was accepted, as there would be no error to read on the next
    // line.
    ASSERT_FALSE(s.ok()) << c.schedule;
    EXPECT_EQ(velmor::error_text(s.error()), c.error) << c.schedule;
  }
}

}  // namespace
