/*
 * Converts limit data from the usage endpoint and the status-line file into one common list of
 * windows. Both paths map the source's names to shared ids, divide percentages by 100 and derive
 * label and duration from the id where the source gives none. For the endpoint answer, the
 * "limits" array is read first, then the named members, then any other member shaped like a
 * window; the first window with a given id wins. Sorting puts the session first, then the overall
 * weekly limit, then the rest by id.
 */
#include "notch/usage/claude_windows.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "common/civil_date.h"
#include "common/text.h"
#include "notch/usage/usage_text.h"

namespace velmor::usage {

namespace {

// Reads exactly n digits and checks the bounds first, so callers may pass a position past the end.
// On failure out may hold a partial value and must not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Upper case by the Unicode tables of the C.UTF-8 locale, whatever the
// program's own locale is.
char32_t unicode_upper(char32_t c) {
  // Created on the first call and kept for the life of the process. If the locale is not
  // available, only a to z are raised.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
  return c >= U'a' && c <= U'z' ? c - 32 : c;
}

bool has_window(const std::vector<LimitWindow>& windows, const std::string& id) {
  return std::any_of(windows.begin(), windows.end(), [&](const LimitWindow& w) { return w.id == id; });
}

}  // namespace

// Gives the differently named forms of one limit a single id, which is what lets has_window
// recognize them as duplicates.
std::string normalize_window_id(std::string_view id) {
  if (id == "five_hour" || id == "session") return "session";
  if (id == "seven_day" || id == "weekly_all") return "weekly_all";
  return std::string(id);
}

// Five hours is 18,000,000 ms and seven days is 604,800,000 ms. Ids must be normalized first:
// "five_hour" itself yields nothing here.
std::optional<uint64_t> window_duration_ms(std::string_view id) {
  if (id == "session") return 18'000'000;
  if (id.size() >= 7 && id.substr(0, 7) == "weekly_") return 604'800'000;
  return std::nullopt;
}

// Known ids give fixed keys; others are turned into readable text. "weekly_opus" loses its prefix
// and becomes "Opus", and "my_limit" becomes "My limit".
std::string limit_window_label(std::string_view id) {
  if (id == "session") return "session";
  if (id == "weekly_all") return "weeklyAll";
  if (id == "scoped" || id == "weekly_scoped") return "perModel";
  while (id.substr(0, 7) == "weekly_") id.remove_prefix(7);
  std::string rest(id);
  std::replace(rest.begin(), rest.end(), '_', ' ');
  if (rest.empty()) return rest;
  size_t pos = 0;
  const char32_t first = text::decode_utf8_at(rest, pos);
  // Text that does not start with a valid character is returned without the capital, with its
  // underscores already replaced.
  if (first == text::kInvalidScalar) return rest;
  std::string out;
  // towupper covers the one-to-one mappings; the few that expand are spelled out.
  if (first == U'\u00DF') {
    out = "SS";
  } else {
    text::append_utf8(out, unicode_upper(first));
  }
  out.append(rest, pos, std::string::npos);
  return out;
}

// Equal ids compare false in both directions, as the sort requires of its ordering.
bool window_order(const std::string& a, const std::string& b) {
  auto rank = [](const std::string& id) { return id == "session" ? 0 : id == "weekly_all" ? 1 : 2; };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  return ra == 2 && a < b;
}

void sort_limit_windows(std::vector<LimitWindow>& windows) {
  std::stable_sort(windows.begin(), windows.end(),
                   [](const LimitWindow& a, const LimitWindow& b) { return window_order(a.id, b.id); });
}

std::optional<uint64_t> parse_rfc3339_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The order of the tests matters: the length check comes before the first direct index, so a
  // short text is refused without reading past its end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int taken = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the third are consumed but dropped, so the fraction is cut, not rounded:
      // ".1239" gives 123. The padding loop below scales short ones, so ".5" gives 500.
      if (taken < 3) {
        millis = millis * 10 + (s[pos] - '0');
        ++taken;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (taken < 3) {
      millis *= 10;
      ++taken;
    }
  }
  // A time without a zone is refused, as it does not name a definite moment.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted later to reach UTC: 12:00 with "+02:00" gives 120 minutes and so
    // 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. A second of 60 is let through for leap seconds
  // and rolls over into the next minute in the sum below.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  const int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset_minutes * 60;
  const int64_t ms = secs * 1000 + millis;
  // Moments before 1970 become 0, because the result is unsigned.
  return ms <= 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
  // nlohmann accepts any trailing white space; only these four may follow here.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
    --end;
  // With exceptions turned off, a syntax error comes back as a discarded value, which is turned
  // into nothing here.
  auto v = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Adds nothing if the id is already in the list, so the order of calls decides which source wins.
// An unreadable reset time leaves the window in place without one.
void parse_utilization_window(std::vector<LimitWindow>& windows, const nlohmann::json& answer, const char* member,
                              const char* id) {
  if (has_window(windows, id) || !answer.is_object()) return;
  auto it = answer.find(member);
  if (it == answer.end() || !it->is_object()) return;
  auto used = it->find("utilization");
  if (used == it->end() || !used->is_number()) return;
  LimitWindow w;
  w.id = id;
  w.label = limit_window_label(id);
  w.usedFraction = used->get<double>() / 100.0;
  if (auto r = it->find("resets_at"); r != it->end() && r->is_string())
    w.resetsAtMs = parse_rfc3339_ms(r->get<std::string>());
  w.durationMs = window_duration_ms(id);
  windows.push_back(std::move(w));
}

std::optional<std::vector<LimitWindow>> parse_claude_usage_json(std::string_view text) {
  auto answer = parse_json_document(text);
  if (!answer) return std::nullopt;
  std::vector<LimitWindow> windows;
  if (answer->is_object()) {
    // Read before the named members, so an entry here takes precedence over "five_hour" or
    // "seven_day" for the same limit.
    if (auto limits = answer->find("limits"); limits != answer->end() && limits->is_array()) {
      static const nlohmann::json::json_pointer kDisplayName("/scope/model/display_name");
      for (const auto& element : *limits) {
        if (!element.is_object()) continue;
        auto kind = element.find("kind");
        auto resets = element.find("resets_at");
        auto percent = element.find("percent");
        if (kind == element.end() || !kind->is_string() || percent == element.end() || !percent->is_number()) continue;
        // A limit without a (readable) reset time is still a limit the user has.
        std::optional<uint64_t> reset_ms;
        if (resets != element.end() && resets->is_string()) reset_ms = parse_rfc3339_ms(resets->get<std::string>());
        LimitWindow w;
        w.id = normalize_window_id(kind->get<std::string>());
        if (has_window(windows, w.id)) continue;
        // The path is tested first because at() throws when part of it is missing.
        if (element.contains(kDisplayName) && element.at(kDisplayName).is_string())
          w.label = element.at(kDisplayName).get<std::string>();
        else
          w.label = limit_window_label(w.id);
        w.usedFraction = percent->get<double>() / 100.0;
        w.resetsAtMs = reset_ms;
        w.durationMs = window_duration_ms(w.id);
        windows.push_back(std::move(w));
      }
    }
    parse_utilization_window(windows, *answer, "five_hour", "session");
    parse_utilization_window(windows, *answer, "seven_day", "weekly_all");
    // Every further member shaped like a window is a limit too ("seven_day_opus"
    // is the weekly limit of one model): none is left out.
    for (const auto& [name, value] : answer->items()) {
      if (name == "five_hour" || name == "seven_day" || name == "limits" || !value.is_object()) continue;
      // "seven_day_opus" becomes "weekly_opus", which gives it the seven-day duration and the
      // label "Opus". A bare "seven_day_" has no more than 10 characters and keeps its name.
      const std::string id = name.rfind("seven_day_", 0) == 0 && name.size() > 10 ? "weekly_" + name.substr(10) : name;
      parse_utilization_window(windows, *answer, name.c_str(), id.c_str());
    }
  }
  // Also reached when the answer is valid JSON but not an object. The result is then an empty
  // list, which the caller can tell apart from text that did not parse.
  sort_limit_windows(windows);
  return windows;
}

// Only id and usedPercent are required. The label in the file is ignored and rebuilt from the
// normalized id.
std::optional<LimitWindow> limit_window_from_statusline(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto used = value.find("usedPercent");
  if (id == value.end() || !id->is_string() || used == value.end() || !used->is_number()) return std::nullopt;
  LimitWindow w;
  w.id = normalize_window_id(id->get<std::string>());
  w.usedFraction = used->get<double>() / 100.0;
  if (auto r = value.find("resetsAtMs"); r != value.end()) w.resetsAtMs = json_non_negative(*r);
  std::optional<uint64_t> minutes;
  if (auto m = value.find("windowMinutes"); m != value.end()) minutes = json_non_negative(*m);
  // The bound keeps the multiplication from overflowing: 300 minutes gives 18,000,000 ms. A
  // missing or too large value falls back to the duration known for the id.
  if (minutes && *minutes <= UINT64_MAX / 60'000)
    w.durationMs = *minutes * 60'000;
  else
    w.durationMs = window_duration_ms(w.id);
  w.label = limit_window_label(w.id);
  return w;
}

}  // namespace velmor::usage
