/*
 * Converts between Unix seconds and civil time, using plain calendar arithmetic plus the offset of
 * a zone. A named zone is built once: its name is checked, its file read, and the bytes turned
 * into ascending transitions, an offset for each and an optional closing rule. The local zone
 * holds no data and asks the C library on every query. All conversions go through `utc_offset`:
 * `civil` adds its answer, while `instant` has to search, since the offset depends on the very
 * instant it is looking for.
 */
#include "notch/usage/zone_time.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace velmor::usage {

namespace {

constexpr int64_t kDay = 86400;
// Zone files are a few kilobytes; anything far larger is not one.
constexpr size_t kZoneFileCap = 1 << 20;

// C++ division cuts toward zero, which would put times before 1970 on the wrong day. For -1 second
// and a day of 86400 this gives -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 0 = Sunday.
int weekday_of(int64_t days) {
  // Day 0, 1970-01-01, was a Thursday, hence the 4. The remainder can be negative: day -5 gives
  // -1, corrected to 6, a Saturday.
  const int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

int64_t be64(std::string_view b, size_t at) {
  return static_cast<int64_t>((static_cast<uint64_t>(be32(b, at)) << 32) | be32(b, at + 4));
}

// A name that can only lead into the zone folder: no absolute path, no "."
// or ".." piece, only the characters zone names use.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
          c == '-' || c == '+' || c == '.'))
      return false;
  // Slashes at either end were refused above, so an empty piece here comes from a doubled slash.
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// The closing rule of a zone file, in the form of the TZ variable:
// "EST5EDT,M3.2.0,M11.1.0", "<+03>-3", "CET-1CEST,M3.5.0,M10.5.0/3".
struct TimeZone::Rule {
  struct Date {
    char kind = 'M';  // 'M' month.week.day, 'J' day 1..365 without 29 February, 'N' day 0..365
    int month = 0, week = 0, day = 0;
    int32_t time = 7200;  // local seconds after midnight
  };
  int32_t std_offset = 0;  // east of UTC
  bool has_dst = false;
  // Meaningful only when `has_dst` is set, as are the two dates.
  int32_t dst_offset = 0;
  Date start, end;

  static std::optional<Rule> parse(std::string_view s);
  int32_t offset_at(int64_t unix_s) const;

 private:
  // Seconds since 1970 as a local clock would show them; the caller subtracts the offset in force
  // to get an instant.
  int64_t local_seconds(int year, const Date& d) const;
};

namespace {

// Like the parsers below, this removes what it has read from the front of `s`, so the next one
// continues there. The name itself is not kept, as only offsets matter. After a failure `s` may be
// partly consumed, and the whole rule is given up.
bool parse_zone_abbreviation(std::string_view& s) {
  if (!s.empty() && s.front() == '<') {
    const size_t close = s.find('>');
    // `close` is the index of ">", so a value below 2 means empty brackets.
    if (close == std::string_view::npos || close < 2) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Reads at most three digits, so `v` cannot overflow. A fourth digit stays in `s` and fails the
// caller's next check. `out` is written only on success.
bool parse_number(std::string_view& s, int max, int& out) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
  if (n == 0 || v > max) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]] in seconds, the sign as written.
bool parse_clock(std::string_view& s, int max_hours, int32_t& out) {
  int sign = 1;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-') sign = -1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!parse_number(s, max_hours, h)) return false;
  if (!s.empty() && s.front() == ':') {
    s.remove_prefix(1);
    if (!parse_number(s, 59, m)) return false;
    if (!s.empty() && s.front() == ':') {
      s.remove_prefix(1);
      if (!parse_number(s, 59, sec)) return false;
    }
  }
  // The sign covers the whole value: "-3:30" gives -12600, not -3 hours plus 30 minutes.
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool parse_rule_date(std::string_view& s, TimeZone::Rule::Date& d) {
  if (s.empty()) return false;
  if (s.front() == 'M') {
    s.remove_prefix(1);
    d.kind = 'M';
    if (!parse_number(s, 12, d.month) || d.month < 1 || s.empty() || s.front() != '.') return false;
    s.remove_prefix(1);
    // Week 5 stands for the last such weekday of the month, whether it is the fourth or the fifth.
    if (!parse_number(s, 5, d.week) || d.week < 1 || s.empty() || s.front() != '.') return false;
    s.remove_prefix(1);
    if (!parse_number(s, 6, d.day)) return false;
  } else if (s.front() == 'J') {
    s.remove_prefix(1);
    d.kind = 'J';
    if (!parse_number(s, 365, d.day) || d.day < 1) return false;
  } else {
    d.kind = 'N';
    if (!parse_number(s, 365, d.day)) return false;
  }
  // 02:00 local time applies when the date carries no "/time".
  d.time = 7200;
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    // Up to 167 hours and a sign are allowed, so a change may fall on a day before or several days
    // after the named date.
    if (!parse_clock(s, 167, d.time)) return false;
  }
  return true;
}

}  // namespace

// For "CET-1CEST,M3.5.0,M10.5.0/3" the clock reads as -3600, so the standard offset is 3600 and
// the summer offset 7200. Summer time starts on the last Sunday of March at 02:00 and ends on the
// last Sunday of October at 03:00. Any leftover or malformed text rejects the whole rule.
std::optional<TimeZone::Rule> TimeZone::Rule::parse(std::string_view s) {
  Rule r;
  int32_t west = 0;
  if (!parse_zone_abbreviation(s) || !parse_clock(s, 24, west)) return std::nullopt;
  // The TZ form counts hours west of UTC as positive, while this code counts east, so the sign is
  // turned.
  r.std_offset = -west;
  if (s.empty()) return r;
  if (!parse_zone_abbreviation(s)) return std::nullopt;
  r.has_dst = true;
  // Summer time is one hour ahead unless the text gives an offset of its own.
  r.dst_offset = r.std_offset + 3600;
  if (!s.empty() && s.front() != ',') {
    if (!parse_clock(s, 24, west)) return std::nullopt;
    r.dst_offset = -west;
  }
  if (s.empty()) {
    // No dates given: the rule that POSIX systems take by default.
    std::string_view fallback = ",M3.2.0,M11.1.0";
    s = fallback;
  }
  if (s.front() != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!parse_rule_date(s, r.start) || s.empty() || s.front() != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!parse_rule_date(s, r.end) || !s.empty()) return std::nullopt;
  return r;
}

int64_t TimeZone::Rule::local_seconds(int year, const Date& d) const {
  const int64_t jan1 = days_from_civil(year, 1, 1);
  int64_t day = jan1;
  if (d.kind == 'J') {
    // This form never counts 29 February, so day 60 is 1 March in every year and later days move
    // by one in leap years.
    day = jan1 + d.day - 1 + (is_leap(year) && d.day >= 60 ? 1 : 0);
  } else if (d.kind == 'N') {
    day = jan1 + d.day;
  } else {
    const int64_t first = days_from_civil(year, d.month, 1);
    // First the first matching weekday, then whole weeks on. October 2024 began on a Tuesday (2),
    // so M10.5.0 gives 1 + 5 + 28 = 34, and the loop below brings it back to 27, the last Sunday.
    int mday = 1 + (d.day - weekday_of(first) + 7) % 7 + 7 * (d.week - 1);
    while (mday > days_in_month(year, d.month)) mday -= 7;
    day = first + mday - 1;
  }
  return day * kDay + d.time;
}

int32_t TimeZone::Rule::offset_at(int64_t unix_s) const {
  if (!has_dst) return std_offset;
  // The year is taken in standard time, since the rule's dates are those of a local year.
  const int year = civil_from_unix(unix_s + std_offset).year;
  // The change to summer time is given in standard time, the change back in summer time.
  const int64_t begins = local_seconds(year, start) - std_offset;
  const int64_t ends = local_seconds(year, end) - dst_offset;
  // When the start comes after the end, as in the southern hemisphere, summer time spans the new
  // year and is everything outside the stretch from `ends` to `begins`.
  const bool dst = begins < ends ? (unix_s >= begins && unix_s < ends) : !(unix_s >= ends && unix_s < begins);
  return dst ? dst_offset : std_offset;
}

// Counts years from March, so a leap day is the last day of its year and needs no special case.
// For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
// 719468, and subtracting that constant gives 0.
int64_t days_from_civil(int year, int month, int day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_unix(int64_t unix_s) {
  const int64_t days = floor_div(unix_s, kDay);
  // Always 0..86399, also before 1970, because the day was rounded down. The instant -1 becomes
  // 23:59:59 on 1969-12-31.
  const int64_t secs = unix_s - days * kDay;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not slip
  // into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so one is added back.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

TimeZone TimeZone::local() { return TimeZone(); }

std::optional<TimeZone> TimeZone::named(std::string_view name) {
  // Must come before the path is built, because the name is appended to the folder as it stands.
  if (!plausible_zone_name(name)) return std::nullopt;
  const char* dir = std::getenv("TZDIR");
  const std::string folder = dir && *dir ? dir : "/usr/share/zoneinfo";
  std::ifstream in(folder + "/" + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[8192];
  // The last, short read sets the stream's fail state but still delivers bytes, which the count
  // picks up.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kZoneFileCap) return std::nullopt;
  }
  return from_tzif(bytes);
}

// Every count comes from the file, so a block's full size is compared with the bytes at hand
// before anything in it is read. Malformed data gives nothing, except for the closing rule: one
// that does not parse is simply left out.
std::optional<TimeZone> TimeZone::from_tzif(std::string_view b) {
  struct Header {
    uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
  };
  auto header_at = [&](size_t at) -> std::optional<Header> {
    if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return std::nullopt;
    return Header{be32(b, at + 20), be32(b, at + 24), be32(b, at + 28),
                  be32(b, at + 32), be32(b, at + 36), be32(b, at + 40)};
  };
  auto h = header_at(0);
  if (!h) return std::nullopt;
  const char version = b[4];
  size_t at = 44;
  size_t time_size = 4;
  // Summed in 64 bits, as the 32-bit counts from the file could wrap in a smaller type.
  auto block_size = [](const Header& x, size_t ts) {
    return static_cast<uint64_t>(x.timecnt) * (ts + 1) + static_cast<uint64_t>(x.typecnt) * 6 + x.charcnt +
           static_cast<uint64_t>(x.leapcnt) * (ts + 4) + x.isstdcnt + x.isutcnt;
  };
  // From version 2 on, the file repeats its data with 64-bit times after the 32-bit block. The
  // first block is only measured and skipped, and the second header replaces the first.
  if (version >= '2') {
    const uint64_t skip = block_size(*h, 4);
    if (skip > b.size()) return std::nullopt;
    at = 44 + static_cast<size_t>(skip);
    h = header_at(at);
    if (!h) return std::nullopt;
    at += 44;
    time_size = 8;
  }
  const uint64_t size = block_size(*h, time_size);
  // At least one type is needed, because the offset before the first transition is read from type
  // 0.
  if (h->typecnt == 0 || at + size > b.size()) return std::nullopt;

  TimeZone z;
  z.local_ = false;
  // The types follow the transition times and one type index byte per transition. Each takes 6
  // bytes, of which only the first four, the offset, are used.
  const size_t types_at = at + h->timecnt * (time_size + 1);
  std::vector<int32_t> type_offsets(h->typecnt);
  for (uint32_t i = 0; i < h->typecnt; ++i) type_offsets[i] = static_cast<int32_t>(be32(b, types_at + i * 6));
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    // The signed cast keeps 32-bit times before 1970 negative when they are widened.
    const int64_t t = time_size == 8 ? be64(b, at + i * 8) : static_cast<int32_t>(be32(b, at + i * 4));
    const auto type = static_cast<unsigned char>(b[at + h->timecnt * time_size + i]);
    if (type >= h->typecnt) return std::nullopt;
    // Times must strictly ascend, since `utc_offset` does a binary search in them.
    if (!z.transitions_.empty() && t <= z.transitions_.back()) return std::nullopt;
    z.transitions_.push_back(t);
    z.offsets_after_.push_back(type_offsets[type]);
  }
  z.first_offset_ = type_offsets[0];
  if (time_size == 8) {
    // The closing rule: a line of its own after the data.
    const size_t footer = at + static_cast<size_t>(size);
    if (footer < b.size() && b[footer] == '\n') {
      const size_t close = b.find('\n', footer + 1);
      if (close != std::string_view::npos && close > footer + 1)
        if (auto rule = Rule::parse(b.substr(footer + 1, close - footer - 1)))
          z.rule_ = std::make_shared<const Rule>(*rule);
    }
  }
  return z;
}

int64_t TimeZone::utc_offset(int64_t unix_s) const {
  if (local_) {
    const time_t t = static_cast<time_t>(unix_s);
    struct tm out {};
    if (!::localtime_r(&t, &out)) return 0;
    return out.tm_gmtoff;
  }
  // Before the first transition the file's first type applies. A zone without any transitions
  // follows its closing rule at all times, if it has one.
  if (transitions_.empty() || unix_s < transitions_.front())
    return transitions_.empty() && rule_ ? rule_->offset_at(unix_s) : first_offset_;
  // Finds the first transition later than the instant, so the one before it is in force; a
  // transition takes effect in its own second. The check above ensures that there is one before
  // it.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), unix_s);
  const size_t index = static_cast<size_t>(after - transitions_.begin()) - 1;
  // Past the last transition the closing rule decides, and without a rule the last offset stays.
  if (index + 1 == transitions_.size() && rule_) return rule_->offset_at(unix_s);
  return offsets_after_[index];
}

CivilTime TimeZone::civil(int64_t unix_s) const { return civil_from_unix(unix_s + utc_offset(unix_s)); }

int64_t TimeZone::instant(const CivilTime& wall) const {
  // The wall time read as if it were UTC, which is off from the true instant by exactly the zone's
  // offset.
  const int64_t as_utc =
      days_from_civil(wall.year, wall.month, wall.day) * kDay + wall.hour * 3600 + wall.minute * 60 + wall.second;
  // Offsets never reach a day, so these two lie before and after the instant sought.
  const int64_t before = utc_offset(as_utc - kDay), after = utc_offset(as_utc + kDay);
  const int64_t t1 = as_utc - before, t2 = as_utc - after;
  // Each candidate holds only if the offset it assumed is really in force then. On ordinary days
  // both are the same instant; when clocks go back both can hold, and the earlier one is taken.
  const bool ok1 = utc_offset(t1) == before, ok2 = utc_offset(t2) == after;
  if (ok1 && ok2) return std::min(t1, t2);
  if (ok1) return t1;
  if (ok2) return t2;
  // Skipped: the change of offset lies between t2 and t1; the first instant
  // of the new offset is where clocks resume.
  int64_t lo = std::min(t1, t2), hi = std::max(t1, t2);
  // Take a change from +1 h to +2 h at 01:00 UTC and the wall time 02:30. The candidates are 01:30
  // and 00:30 UTC, and neither holds. The search keeps `lo` on the old offset and `hi` past the
  // change until they are one second apart, so `hi` ends at 01:00 UTC, when clocks show 03:00.
  const int64_t old_offset = utc_offset(lo);
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (utc_offset(mid) == old_offset)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

}  // namespace velmor::usage
