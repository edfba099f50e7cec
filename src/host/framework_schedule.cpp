/*
 * Turns a schedule given as JSON into a NotificationSchedule, then works out from it when each
 * showing is due. Parsing checks all ranges and fixes the anchor, so the later arithmetic can
 * divide by the period or month count without checking for zero. Periods and months are counted
 * from the anchor by the number of showings so far, which keeps errors from adding up. Calendar
 * schedules instead search forward from the last due time, day by day in the given time zone. No
 * state is kept here: the caller holds the count and the last due time between calls.
 */
#include "host/framework_schedule.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace velmor::host {

namespace {

using nlohmann::json;
using R = Result<NotificationSchedule>;

constexpr int64_t kSecond = 1000;
// The longest distance between two showings: a hundred years.
constexpr int64_t kLongestPeriod = int64_t{100} * 366 * 24 * 3600 * kSecond;

// Lets DateTime release its GDateTime on every return path. GLib's constructors give null for an
// invalid or out-of-range time, so a DateTime is tested before use.
struct DateTimeUnref {
  void operator()(GDateTime* d) const { g_date_time_unref(d); }
};
using DateTime = std::unique_ptr<GDateTime, DateTimeUnref>;

int64_t unix_ms(GDateTime* d) { return g_date_time_to_unix(d) * kSecond + g_date_time_get_microsecond(d) / 1000; }

// Drops the part below a second: 1500 ms becomes second 1. A caller that needs the milliseconds
// adds them back, as next_showing does for months.
DateTime local_time(int64_t ms, GTimeZone* tz) {
  DateTime utc(g_date_time_new_from_unix_utc(ms / kSecond));
  if (!utc) return nullptr;
  return DateTime(g_date_time_to_timezone(utc.get(), tz));
}

// 1 Sunday ... 7 Saturday.
int weekday_of(GDateTime* d) { return g_date_time_get_day_of_week(d) % 7 + 1; }

// Has three outcomes: an empty optional for a missing or null field, the value when it is in
// range, and otherwise an error naming the field and its range.
Result<std::optional<int>> field(const json& fields, const char* key, int lo, int hi) {
  using F = Result<std::optional<int>>;
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return std::optional<int>();
  // A number written as 5.0 is refused, since JSON holds it as a float. An unsigned value too big
  // for int64_t turns negative in the conversion and so falls below `lo`.
  if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi)
    return F::fail_text("the schedule's " + std::string(key) + " is a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi) + ", not " + it->dump());
  return std::optional<int>(static_cast<int>(it->get<int64_t>()));
}

R parse_at(const json& at, int64_t now_ms) {
  if (!at.is_object()) return R::fail_text("the schedule's `at` is {date, repeating}");
  auto date = at.find("date");
  if (date == at.end() || !date->is_string()) return R::fail_text("the schedule's date is missing");
  const std::string text = date->get<std::string>();
  // With no default time zone passed, GLib returns null for a date that carries no offset or Z, so
  // such a date is refused too.
  DateTime when(g_date_time_new_from_iso8601(text.c_str(), nullptr));
  if (!when) return R::fail_text("the schedule's date is not an ISO 8601 date: " + text);
  auto repeating = at.find("repeating");
  if (repeating != at.end() && !repeating->is_null() && !repeating->is_boolean())
    return R::fail_text("the schedule's `repeating` is true or false");
  NotificationSchedule s;
  const int64_t due = unix_ms(when.get());
  if (repeating == at.end() || !repeating->is_boolean() || !repeating->get<bool>()) {
    // A past date is moved up to now, which makes it due at once.
    s.anchor_ms = std::max(due, now_ms);
    return s;
  }
  // A repeating date shows at that date and then again and again at the
  // same distance: the wait before the first showing.
  if (due <= now_ms) return R::fail_text("a repeating schedule's date must be in the future: " + text);
  if (due - now_ms > kLongestPeriod) return R::fail_text("a repeating schedule's date is too far away: " + text);
  s.kind = NotificationSchedule::Kind::Period;
  // The anchor is now, not the date, because next_showing adds one period before the first
  // showing. Given at 10:00 for 10:05, the period is five minutes and the showings fall at 10:05,
  // 10:10 and so on.
  s.anchor_ms = now_ms;
  s.period_ms = due - now_ms;
  return s;
}

R parse_every(const json& every, int64_t now_ms) {
  if (!every.is_object()) return R::fail_text("the schedule's `every` is {interval, count}");
  static const std::array<std::pair<const char*, int64_t>, 6> fixed = {{{"second", kSecond},
                                                                        {"minute", 60 * kSecond},
                                                                        {"hour", 3600 * kSecond},
                                                                        {"day", 24 * 3600 * kSecond},
                                                                        {"week", 7 * 24 * 3600 * kSecond},
                                                                        {"twoWeeks", 14 * 24 * 3600 * kSecond}}};
  auto unit = every.find("interval");
  const std::string name = unit != every.end() && unit->is_string() ? unit->get<std::string>() : std::string();
  int64_t count = 1;
  if (auto c = every.find("count"); c != every.end() && !c->is_null()) {
    if (!c->is_number_unsigned() || c->get<uint64_t>() < 1 || c->get<uint64_t>() > 1000000)
      return R::fail_text("the schedule's count is a whole number from 1 to 1000000, not " + c->dump());
    count = static_cast<int64_t>(c->get<uint64_t>());
  }
  NotificationSchedule s;
  s.anchor_ms = now_ms;
  // Months and years differ in length, so they are kept as a month count and not as milliseconds.
  // A day or week below is a fixed number of hours, so its local time of day shifts when the
  // clocks change.
  if (name == "month" || name == "year") {
    s.kind = NotificationSchedule::Kind::Months;
    s.months = count * (name == "year" ? 12 : 1);
    if (s.months > 1200) return R::fail_text("the schedule repeats less often than every hundred years");
    return s;
  }
  for (auto& [unit_name, ms] : fixed)
    if (name == unit_name) {
      // kLongestPeriod is 36600 days, so for "week" the division gives 5228, the largest count
      // accepted.
      if (count > kLongestPeriod / ms) return R::fail_text("the schedule repeats less often than every hundred years");
      s.kind = NotificationSchedule::Kind::Period;
      s.period_ms = count * ms;
      return s;
    }
  return R::fail_text("unknown variant `" + (unit != every.end() ? (unit->is_string() ? name : unit->dump()) : "") +
                      "`, expected one of `year`, `month`, `twoWeeks`, `week`, `day`, `hour`, `minute`, `second`");
}

R parse_interval(const json& interval, int64_t now_ms) {
  const json* fields = interval.is_object() && interval.contains("interval") ? &interval["interval"] : nullptr;
  if (!fields || !fields->is_object())
    return R::fail_text("the schedule's `interval` is {interval: {year, month, day, weekday, hour, minute, second}}");
  CalendarFields f;
  struct FieldRule {
    const char* key;
    int lo, hi;
    std::optional<int> CalendarFields::*slot;
  };
  // Each row ties a JSON key to its allowed range and, by member pointer, to the slot in
  // CalendarFields that the loop fills.
  static const FieldRule rules[] = {
      {"year", 1, 9999, &CalendarFields::year},  {"month", 1, 12, &CalendarFields::month},
      {"day", 1, 31, &CalendarFields::day},      {"weekday", 1, 7, &CalendarFields::weekday},
      {"hour", 0, 23, &CalendarFields::hour},    {"minute", 0, 59, &CalendarFields::minute},
      {"second", 0, 59, &CalendarFields::second}};
  bool any = false;
  for (const auto& rule : rules) {
    auto v = field(*fields, rule.key, rule.lo, rule.hi);
    if (!v) return R::fail(v.error());
    f.*rule.slot = *v;
    any = any || v->has_value();
  }
  // Without this check an empty interval would count as year-only in next_calendar_match and show
  // every 1 January.
  if (!any) return R::fail_text("the schedule's interval names no year, month, day, weekday, hour, minute or second");
  NotificationSchedule s;
  s.kind = NotificationSchedule::Kind::Calendar;
  s.anchor_ms = now_ms;
  s.fields = f;
  return s;
}

// The values a field may take: the one given, every value, or its first.
std::vector<int> choices(const std::optional<int>& given, bool free, int lo, int hi) {
  // A given value stands alone. Otherwise `free` decides between the whole range and just `lo`, in
  // rising order, which the search relies on.
  if (given) return {*given};
  if (!free) return {lo};
  std::vector<int> all;
  for (int v = lo; v <= hi; ++v) all.push_back(v);
  return all;
}

}  // namespace

R parse_schedule(const json& schedule, int64_t now_ms, GTimeZone*) {
  if (!schedule.is_object() || schedule.size() != 1)
    return R::fail_text("a schedule is one of {at}, {interval} or {every}");
  const std::string kind = schedule.begin().key();
  const json& body = schedule.begin().value();
  if (kind == "at") return parse_at(body, now_ms);
  if (kind == "every") return parse_every(body, now_ms);
  if (kind == "interval") return parse_interval(body, now_ms);
  return R::fail_text("unknown variant `" + kind + "`, expected one of `at`, `interval`, `every`");
}

// Walks the days from the starting one and tries the allowed times on each. With only hour 9
// given, `finest` is 3, so minute and second are fixed at 0 and it matches 09:00 daily. With only
// minute 30, `finest` is 4, so every hour is tried and it matches each half past.
std::optional<int64_t> next_calendar_match(const CalendarFields& f, int64_t after_ms, GTimeZone* tz) {
  // The finest field given: 0 year, 1 month, 2 day or weekday, 3 hour, 4 minute, 5 second.
  const int finest = f.second ? 5 : f.minute ? 4 : f.hour ? 3 : (f.day || f.weekday) ? 2 : f.month ? 1 : 0;
  // The next whole second makes the match strictly later: both 2000 and 2999 ms start at second 3.
  // Passing the last due time therefore cannot return it again.
  const int64_t start_s = after_ms / kSecond + 1;
  DateTime start = local_time(start_s * kSecond, tz);
  if (!start) return std::nullopt;
  const auto hours = choices(f.hour, finest > 3, 0, 23);
  const auto minutes = choices(f.minute, finest > 4, 0, 59);
  const auto seconds = choices(f.second, false, 0, 59);
  DateTime day(g_date_time_new(tz, g_date_time_get_year(start.get()), g_date_time_get_month(start.get()),
                               g_date_time_get_day_of_month(start.get()), 0, 0, 0));
  // Eight years covers the longest gap between leap days, such as 2096 to 2104, as 2100 has none.
  for (int d = 0; day && d <= 8 * 366; ++d, day.reset(g_date_time_add_days(day.get(), 1))) {
    const int y = g_date_time_get_year(day.get()), m = g_date_time_get_month(day.get()),
              dd = g_date_time_get_day_of_month(day.get());
    // The days only go forward, so once the year is past nothing can match.
    if (f.year && y > *f.year) return std::nullopt;
    if (f.year && y != *f.year) continue;
    // With only a year given, the month is held to January; the next line likewise holds the day
    // to the 1st when nothing finer than a month is given.
    if (f.month ? m != *f.month : (finest < 1 && m != 1)) continue;
    if (f.day ? dd != *f.day : (finest < 2 && dd != 1)) continue;
    // When both day and weekday are given, both must hold.
    if (f.weekday && weekday_of(day.get()) != *f.weekday) continue;
    for (int h : hours)
      for (int mi : minutes)
        for (int sec : seconds) {
          DateTime at(g_date_time_new(tz, y, m, dd, h, mi, sec));
          // A time that the clock skips (a change to summer time) is no match.
          if (!at || g_date_time_get_hour(at.get()) != h || g_date_time_get_minute(at.get()) != mi) continue;
          // On the starting day this passes over times already gone.
          if (g_date_time_to_unix(at.get()) >= start_s) return g_date_time_to_unix(at.get()) * kSecond;
        }
  }
  return std::nullopt;
}

std::optional<int64_t> next_showing(const NotificationSchedule& s, uint64_t shown, int64_t last_due_ms, GTimeZone* tz) {
  using Kind = NotificationSchedule::Kind;
  switch (s.kind) {
    case Kind::Once:
      if (shown == 0) return s.anchor_ms;
      return std::nullopt;
    case Kind::Period:
      // Tests by division that the product and sum below fit in int64_t. It needs period_ms above
      // zero, which both parsers ensure.
      if (shown + 1 > static_cast<uint64_t>((INT64_MAX - s.anchor_ms) / s.period_ms)) return std::nullopt;
      return s.anchor_ms + static_cast<int64_t>(shown + 1) * s.period_ms;
    case Kind::Months: {
      DateTime anchor = local_time(s.anchor_ms, tz);
      // Caps the total at 119988 months, 9999 years, so the cast to int below cannot overflow.
      if (!anchor || shown + 1 > 12 * 9999 / static_cast<uint64_t>(s.months)) return std::nullopt;
      // Adding to the anchor and not to the last showing keeps the day of the month: from 31
      // January come 28 February and then 31 March, where a chain of single steps would stay on
      // the 28th.
      DateTime at(g_date_time_add_months(anchor.get(), static_cast<int>((shown + 1) * s.months)));
      if (!at) return std::nullopt;
      // Puts back the milliseconds that local_time dropped from the anchor.
      return unix_ms(at.get()) + s.anchor_ms % kSecond;
    }
    case Kind::Calendar:
      // After the first showing the search starts from when the last one was due, not from the
      // current time, so the result may already be past.
      return next_calendar_match(s.fields, shown == 0 ? s.anchor_ms : last_due_ms, tz);
  }
  return std::nullopt;
}

}  // namespace velmor::host
