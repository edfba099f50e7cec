// When a scheduled notification shows: once at a date, or again and again
// ({"at": {date, repeating}}, {"every": {interval, count}} or a calendar
// {"interval": {"interval": {year, month, day, weekday, hour, minute,
// second}}}). Times are Unix milliseconds; calendar fields are read in the
// time zone given (the desktop's own in the program). Pure: no timers here.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::host {

// Calendar fields a showing must match; a field left out matches any value
// when it is coarser than the finest field given, and its first value (0, or
// 1 for the month and the day) when it is finer. The weekday runs from 1
// (Sunday) to 7 (Saturday).
struct CalendarFields {
  std::optional<int> year, month, day, weekday, hour, minute, second;
};

struct NotificationSchedule {
  enum class Kind {
    Once,      // at `anchor_ms`
    Period,    // every `period_ms` after `anchor_ms`
    Months,    // every `months` calendar months after `anchor_ms`
    Calendar,  // at every time that matches `fields`
  };
  Kind kind = Kind::Once;
  int64_t anchor_ms = 0;
  int64_t period_ms = 0;
  int64_t months = 0;
  CalendarFields fields;
  bool repeats() const { return kind != Kind::Once; }
};

// Reads a schedule given at `now_ms`. A one-date schedule whose date has
// passed is due at once.
Result<NotificationSchedule> parse_schedule(const nlohmann::json& schedule, int64_t now_ms, GTimeZone* tz);

// The showing after `shown` showings, the last one due at `last_due_ms`
// (ignored before the first); none when the schedule has no more.
std::optional<int64_t> next_showing(const NotificationSchedule& s, uint64_t shown, int64_t last_due_ms, GTimeZone* tz);

// The first time strictly after `after_ms` that matches `fields`, looking at
// most eight years ahead (a 29 February included); none when there is none.
std::optional<int64_t> next_calendar_match(const CalendarFields& fields, int64_t after_ms, GTimeZone* tz);

}  // namespace velmor::host
