/*
 * Gets usage windows by running the Claude command-line program once and reading the text it
 * prints. A remembered result is tried first; otherwise the private work folder is checked, the
 * program is located, and its output goes through the report parser, which hands each reset text
 * to the time parser. The current time is a parameter throughout, so one run judges its reuse, its
 * reset times and its observation stamp by the same instant. Failure at any step gives an empty
 * result rather than an error text.
 */
#include "notch/usage/claude_probe.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/atomic_file.h"
#include "common/text.h"
#include "notch/usage/claude_windows.h"
#include "notch/usage/usage_text.h"
#include "notch/usage/zone_time.h"
#include "platform/process/child_env.h"
#include "platform/process/run_child.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

// Report text kept from the program at most; the rest is read and dropped.
constexpr size_t kReportCap = 4 * 1024 * 1024;

// Links are followed, so a link to a regular file counts; a missing path or a failed look-up is
// simply false, with no exception.
bool is_program_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A number made only of digits and points, as strtod reads it, the whole run.
std::optional<double> read_decimal(std::string_view run) {
  // Happens when no digit or point stands directly before "% used".
  if (run.empty()) return std::nullopt;
  if (std::count(run.begin(), run.end(), '.') > 1 || run == ".") return std::nullopt;
  double v = 0;
  // from_chars ignores the locale, so the point is the decimal mark everywhere, and the fixed
  // format takes no exponent.
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != run.data() + run.size()) return std::nullopt;
  return v;
}

// strptime in the C locale whatever the program's locale is (the report is English).
bool parse_c_time(const std::string& text, const char* format, struct tm& out) {
  // Made once and kept for the life of the process. uselocale switches the calling thread only, so
  // other threads keep their locale, and the previous one must be put back before returning.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return false;
  const locale_t previous = ::uselocale(c_locale);
  out = {};
  const char* end = ::strptime(text.c_str(), format, &out);
  ::uselocale(previous);
  // strptime stops at the first character the format does not cover, so trailing text counts as no
  // match. That lets the caller tell "9:00AM" from a text with a date.
  return end && *end == '\0';
}

}  // namespace

fs::path probe_work_dir(const fs::path& app_data_dir) { return app_data_dir / "claude-probe"; }

// The order matters: the parent is secured first, then the folder is made, and only then is
// whatever stands at the path examined. An existing entry is therefore no error at mkdir, but must
// still pass the checks for kind and owner.
bool ensure_private_work_dir(const fs::path& dir) {
  if (dir.empty()) return false;
  if (!ensure_private_dir(dir.parent_path()).empty()) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // Not followed: a link planted in our place is refused, not used.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Tightens a folder of ours that group or others can reach, for example 0755 to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Parts are compared as numbers, so 22 ranks above 9, which a comparison of names would reverse. A
// part that is empty, not wholly digits or too large for 64 bits counts as 0: "v20.x.1" gives 20,
// 0, 1. The key always has at least one number.
std::vector<uint64_t> node_version_key(const fs::path& entry) {
  std::string name = text::lossy_utf8(entry.filename().native());
  size_t start = 0;
  while (start < name.size() && name[start] == 'v') ++start;
  std::string_view rest = std::string_view(name).substr(start);
  std::vector<uint64_t> key;
  while (true) {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // from_chars accepts no plus sign, so a single leading one is dropped first.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    uint64_t v = 0;
    if (!part.empty()) {
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || p != part.data() + part.size()) v = 0;
    }
    key.push_back(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return key;
}

std::string find_claude_program(const fs::path& home_dir) {
  // These fixed places win over any nvm version, in the order listed.
  for (const char* rel : {".local/bin/claude", ".claude/local/claude", ".bun/bin/claude", ".volta/bin/claude"}) {
    const fs::path p = home_dir / rel;
    if (is_program_file(p)) return p.native();
  }
  std::vector<std::pair<std::vector<uint64_t>, fs::path>> versions;
  std::error_code ec;
  fs::directory_iterator it(home_dir / ".nvm" / "versions" / "node", ec);
  // Without an nvm folder the iterator reports an error, the list stays empty and the bare name is
  // returned.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      versions.emplace_back(node_version_key(it->path()), it->path());
    }
  }
  // Descending by key; equal keys keep the order of the listing. A version without the program is
  // passed over for the next older one.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, dir] : versions) {
    const fs::path p = dir / "bin" / "claude";
    if (is_program_file(p)) return p.native();
  }
  return "claude";
}

std::optional<uint64_t> parse_report_reset_time(std::string_view text, uint64_t now_ms) {
  // "Jan 3 at 9am (Europe/Lisbon)": the note, when it names a zone of the
  // system's database, is the zone the time is read in.
  std::string_view when = text;
  std::optional<TimeZone> named;
  if (const size_t open = text.find('('); open != std::string_view::npos) {
    when = text.substr(0, open);
    std::string_view note = text.substr(open + 1);
    note = note.substr(0, note.find(')'));
    // An unclosed note runs to the end of the text. A name that gives no zone leaves this empty,
    // and the local zone is used.
    named = TimeZone::named(text::trim_white_space(note));
  }
  const TimeZone zone = named ? *named : TimeZone::local();

  std::string s(text::trim_white_space(when));
  // The searches for the mark below look for capitals only.
  replace_all(s, "am", "AM");
  replace_all(s, "pm", "PM");
  size_t mark = s.find("AM");
  if (mark == std::string::npos) mark = s.find("PM");
  if (mark != std::string::npos && mark > 0) {
    size_t first = mark;
    while (first > 0 && is_ascii_digit(s[first - 1])) --first;
    // The format needs minutes, so "9am" becomes "9:00AM". In "7:30PM" the digits before the mark
    // follow a colon, so nothing is inserted.
    if (first < mark && (first == 0 || s[first - 1] != ':')) s.insert(mark, ":00");
  }
  const int64_t now_s = static_cast<int64_t>(now_ms / 1000);
  const CivilTime today = zone.civil(now_s);
  // The instants the text can mean, in ascending order.
  std::vector<int64_t> candidates;
  struct tm parsed {};
  if (parse_c_time(s, "%I:%M%p", parsed)) {
    // A time of day alone: today's, tomorrow's or the day after's.
    const int64_t day0 = days_from_civil(today.year, today.month, today.day);
    // Counting in day numbers carries over the ends of months and years; the wall time is set on
    // each date and then converted in the zone.
    for (int64_t d = day0; d <= day0 + 2; ++d) {
      CivilTime wall = civil_from_unix(d * 86400);
      wall.hour = parsed.tm_hour;
      wall.minute = parsed.tm_min;
      candidates.push_back(zone.instant(wall));
    }
  } else {
    // The text has no year, so three are tried: "Jan 3" read on 30 December has to find the next
    // year.
    for (int y = today.year - 1; y <= today.year + 1; ++y) {
      parsed = {};
      if (!parse_c_time(s + " " + std::to_string(y), "%b %e at %I:%M%p %Y", parsed)) continue;
      const int month = parsed.tm_mon + 1;
      // 29 February only in a leap year; strptime does not check the day.
      if (parsed.tm_mday > days_in_month(y, month)) continue;
      candidates.push_back(zone.instant(CivilTime{y, month, parsed.tm_mday, parsed.tm_hour, parsed.tm_min, 0}));
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  // A reset lies ahead of the report: the first instant that is not past is
  // the one meant. The printed time is rounded, so one a little behind now
  // still counts; only when every reading is long past is the latest taken.
  const int64_t earliest = static_cast<int64_t>(now_ms) - static_cast<int64_t>(kResetRoundingMs);
  // Starts from the latest reading, which stands if none passes the test. With the margin of one
  // hour, "9am" read at 9:20 is today's, since 9:00 is after 8:20; read at 10:00 it is tomorrow's,
  // since 9:00 is not after 9:00.
  int64_t chosen = candidates.back() * 1000;
  for (int64_t c : candidates)
    if (c * 1000 > earliest) {
      chosen = c * 1000;
      break;
    }
  // The result is unsigned, so an instant before 1970 becomes 0.
  return chosen < 0 ? 0 : static_cast<uint64_t>(chosen);
}

// A line that does not fit the expected shape is skipped, not treated as a failure; only a missing
// session window rejects the whole report.
std::optional<ClaudeReport> parse_claude_usage_report(std::string_view output, uint64_t now_ms) {
  const std::string text = text::lossy_utf8(output);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ClaudeReport report;
  for (const auto& raw : lines) {
    const std::string_view line = text::trim_white_space(raw);
    static constexpr std::string_view kCurrent = "Current ";
    if (line.substr(0, kCurrent.size()) != kCurrent) continue;
    std::string_view after = line.substr(kCurrent.size());
    std::string id;
    std::string_view rest;
    if (after.substr(0, 8) == "session:") {
      id = "session";
      rest = after.substr(8);
    } else if (after.substr(0, 6) == "week (") {
      after.remove_prefix(6);
      const size_t close = after.find(')');
      // The colon must follow the bracket directly; the length test comes first so that the index
      // stays in range.
      if (close == std::string_view::npos || close + 1 >= after.size() || after[close + 1] != ':') continue;
      std::string name = ascii_lower(std::string(text::trim_white_space(after.substr(0, close))));
      if (name == "all models") {
        id = "weekly_all";
      } else {
        // "Current week (Sonnet only): ..." gets the id "weekly_sonnet_only".
        std::replace(name.begin(), name.end(), ' ', '_');
        id = "weekly_" + name;
      }
      rest = after.substr(close + 2);
    } else {
      continue;
    }
    // The number is found backwards from this phrase: in "12.5% used" the run is "12.5", stored as
    // the fraction 0.125.
    const size_t used_at = rest.find("% used");
    if (used_at == std::string_view::npos) continue;
    size_t run_start = used_at;
    while (run_start > 0 && (is_ascii_digit(rest[run_start - 1]) || rest[run_start - 1] == '.')) --run_start;
    const auto number = read_decimal(rest.substr(run_start, used_at - run_start));
    if (!number) continue;
    std::optional<std::string> reset_text;
    if (const size_t resets = rest.find("resets ", used_at); resets != std::string_view::npos) {
      // Kept with its parenthesised note: it may name the zone of the time.
      std::string_view r = rest.substr(resets + 7);
      // Text after the note is cut off. If no opening bracket comes before the closing one, the
      // whole remainder is kept.
      if (const size_t close = r.find(')'); close != std::string_view::npos && r.find('(') < close)
        r = r.substr(0, close + 1);
      reset_text = std::string(text::trim_white_space(r));
    }
    // The first line for an id wins; later ones are dropped.
    if (std::any_of(report.windows.begin(), report.windows.end(), [&](const LimitWindow& w) { return w.id == id; }))
      continue;
    LimitWindow w;
    w.id = id;
    w.label = limit_window_label(id);
    w.usedFraction = *number / 100.0;
    // A reset text that cannot be read leaves the time unset, but the window is still kept.
    if (reset_text) w.resetsAtMs = parse_report_reset_time(*reset_text, now_ms);
    w.durationMs = window_duration_ms(id);
    report.windows.push_back(std::move(w));
  }
  if (std::none_of(report.windows.begin(), report.windows.end(),
                   [](const LimitWindow& w) { return w.id == "session"; }))
    return std::nullopt;
  sort_limit_windows(report.windows);
  std::string head;
  // The plan is looked for in the first four lines only, joined by spaces.
  for (size_t i = 0; i < lines.size() && i < 4; ++i) {
    if (i) head += ' ';
    head += lines[i];
  }
  head = ascii_lower(std::move(head));
  // Longer phrases come before the words they contain: with "max" first, "max 20x" would never be
  // reported.
  for (const char* word : {"max 20x", "max 5x", "extra usage", "max", "pro", "team"}) {
    if (head.find(word) != std::string::npos) {
      report.plan = word;
      break;
    }
  }
  return report;
}

std::optional<FetchedUsage> run_claude_usage_probe(const std::optional<ProbeMemory>& memory, const UsageTarget& target,
                                                   const fs::path& home_dir, uint64_t now,
                                                   const ProbeOptions& options) {
  if (memory) {
    // A result stamped later than now, as after the clock was set back, counts as age 0 instead of
    // wrapping to a huge number.
    const uint64_t age = now > memory->fetched_at_ms ? now - memory->fetched_at_ms : 0;
    // Once a window has reset, its remembered share is out of date, so even a recent result is not
    // reused.
    const bool reset_passed = std::any_of(memory->usage.windows.begin(), memory->usage.windows.end(),
                                          [&](const LimitWindow& w) { return w.resetsAtMs && *w.resetsAtMs <= now; });
    if (age < kProbeReuseMs && !reset_passed) return memory->usage;
  }
  // A scratch folder anyone else could have made first could carry project
  // settings the program would read with the user's login: ours only.
  if (!ensure_private_work_dir(options.work_dir)) return std::nullopt;

  std::vector<process::EnvSetting> settings;
  settings.emplace_back("PWD", options.work_dir.native());
  // Only a target with a slug points the program at its own folder; otherwise the variable is
  // passed on without a value.
  if (target.slug)
    settings.emplace_back("CLAUDE_CONFIG_DIR", target_folder(target).native());
  else
    settings.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);

  process::RunRequest request;
  request.program = find_claude_program(home_dir);
  request.args = {"--print", "--no-session-persistence", "--strict-mcp-config", "/usage"};
  request.cwd = options.work_dir.native();
  request.env = process::child_environment(settings);
  request.limits.timeout = options.timeout;
  request.limits.stdout_cap = kReportCap;
  request.limits.stop_at_stdout_cap = false;
  request.limits.stderr_cap = 0;
  request.cancel = options.stop;
  auto run = process::run_child(request);
  // Output is parsed only after a successful exit, so a report from a run that failed is not used.
  if (!run || !run->exited_ok()) return std::nullopt;
  auto report = parse_claude_usage_report(run->out, now);
  if (!report) return std::nullopt;
  FetchedUsage usage;
  usage.windows = std::move(report->windows);
  usage.source = "cli";
  // A kept result handed back later still says when the program reported it.
  usage.observedAtMs = now;
  usage.plan = std::move(report->plan);
  usage.fidelity = Fidelity::Official;
  return usage;
}

}  // namespace velmor::usage
