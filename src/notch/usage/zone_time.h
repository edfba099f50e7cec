// Civil time in a time zone: the system's local zone through the C library,
// or a named zone ("Europe/Lisbon") read from the system's zone database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::usage {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
int64_t days_from_civil(int year, int month, int day);
CivilTime civil_from_unix(int64_t unix_s);
int days_in_month(int year, int month);

class TimeZone {
 public:
  // The zone the C library uses for local time (TZ, else /etc/localtime).
  static TimeZone local();
  // A zone of the database by its name; nothing for a name it does not hold
  // or a file that is not a zone file. The folder is TZDIR when set, else
  // /usr/share/zoneinfo.
  static std::optional<TimeZone> named(std::string_view name);
  // The same from a zone file's bytes (tests).
  static std::optional<TimeZone> from_tzif(std::string_view bytes);

  // Seconds east of UTC in force at the instant.
  int64_t utc_offset(int64_t unix_s) const;
  CivilTime civil(int64_t unix_s) const;
  // The instant at which clocks of the zone show `wall`. A wall time skipped
  // when clocks go forward gives the first instant after the gap; one that
  // occurs twice when clocks go back gives the earlier instant.
  int64_t instant(const CivilTime& wall) const;

  struct Rule;  // the zone file's closing rule for times after its last transition

 private:
  TimeZone() = default;
  bool local_ = true;
  std::vector<int64_t> transitions_;
  std::vector<int32_t> offsets_after_;  // the offset from each transition on
  int32_t first_offset_ = 0;            // before the first transition
  std::shared_ptr<const Rule> rule_;
};

}  // namespace velmor::usage
