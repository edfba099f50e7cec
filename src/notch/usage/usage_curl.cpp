/*
 * Runs the curl program for one GET request and turns its printed output into a status, headers
 * and body, or into a UsageFetchError. curl_get builds the command, feeds the headers through
 * standard input and hands the captured text of a successful run to parse_curl_output, which peels
 * off one response head after another with parse_head. The second half works on the answer:
 * rate_limited_until_ms looks up a retry-after header, has it read as seconds or as a date, and
 * turns it into a bounded end time. The parsers keep no state between calls; malformed input gives
 * an empty optional or a skipped line.
 */
#include "notch/usage/usage_curl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/text.h"
#include "common/civil_date.h"
#include "common/paths.h"
#include "notch/usage/usage_text.h"
#include "platform/process/child_env.h"
#include "platform/process/run_child.h"
#include "platform/process/spawn.h"

namespace velmor::usage {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Usage answers are a few KiB; anything far larger is not one of them.
constexpr size_t kOutputCap = 8 * 1024 * 1024;
constexpr int kCurlTimeoutExit = 28;

// A fixed ASCII set, independent of the locale; bytes of multi-byte characters never count as
// space, so they stay inside their word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads the whole word or nothing: "200" gives 200, while "200x" fails the end check and "70000"
// fails as out of range. One leading plus is removed first because from_chars does not accept it.
std::optional<uint16_t> parse_u16(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

// One response head: its status (kept from `status` when unreadable) and headers.
void parse_head(std::string_view text, uint16_t& status, HeaderList& headers) {
  uint16_t head_status = 0;
  HeaderList head_headers;
  size_t pos = 0;
  // The bound includes text.size() so that a last line without a line feed is still read; after
  // it, pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space goes (Unicode White_Space, as the trim rule has it).
    const std::string_view trimmed = text::trim_white_space(line);
    // Only the end is cut. The pointer difference restores any leading white space, so an indented
    // line cannot pass for a status line below.
    line = trimmed.empty() ? std::string_view()
                           : line.substr(0, static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size());
    if (line.empty()) continue;
    // For "HTTP/1.1 200 OK" the words after the slash are "1.1", "200" and "OK", so the status is
    // the second one; the reason phrase may be absent. Headers gathered before a status line are
    // dropped, as they belong to an earlier head.
    if (line.substr(0, 5) == "HTTP/") {
      std::vector<std::string_view> words;
      std::string_view rest = line.substr(5);
      size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && is_space(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !is_space(rest[i])) ++i;
        if (i > start) words.push_back(rest.substr(start, i - start));
      }
      if (words.size() >= 2)
        if (auto v = parse_u16(words[1])) head_status = *v;
      head_headers.clear();
      continue;
    }
    // The split is at the first colon, so a value with colons of its own, such as a time, stays
    // whole. Names are stored in lower case, which find_retry_after_header relies on. Both parts
    // are copied because the text may be a temporary of the caller.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head_headers.emplace_back(ascii_lower(text::trim_white_space(line.substr(0, colon))),
                              std::string(text::trim_white_space(line.substr(colon + 1))));
  }
  status = head_status;
  headers = std::move(head_headers);
}

// An RFC 2822 date and time ("Sun, 06 Nov 1994 08:49:37 GMT"), as Unix ms
// (negative before 1970), or nothing.
std::optional<int64_t> parse_rfc2822_ms(std::string_view s) {
  std::vector<std::string_view> tok;
  size_t i = 0;
  // Commas separate words just as spaces do, so "Sun," and "Sun" give the same token.
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != ',') ++i;
    if (i > start) tok.push_back(s.substr(start, i - start));
  }
  static constexpr std::array<const char*, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t k = 0;
  // The weekday is optional and is not checked against the date. Exactly five words must follow
  // it: day, month, year, time and zone.
  if (!tok.empty() && std::find(kDays.begin(), kDays.end(), ascii_lower(tok[0])) != kDays.end()) k = 1;
  if (tok.size() != k + 5) return std::nullopt;
  // The limit of four characters keeps every accepted value small enough for the int arithmetic
  // further down.
  auto number = [](std::string_view t, int& out) {
    if (t.empty() || t.size() > 4) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  int day = 0, year = 0;
  if (!number(tok[k], day) || day < 1 || day > 31) return std::nullopt;
  auto mit = std::find(kMonths.begin(), kMonths.end(), ascii_lower(tok[k + 1]));
  if (mit == kMonths.end()) return std::nullopt;
  const unsigned month = static_cast<unsigned>(mit - kMonths.begin()) + 1;
  if (!number(tok[k + 2], year)) return std::nullopt;
  // Short years follow the RFC 2822 rule: 49 becomes 2049, 50 becomes 1950, and the three-digit
  // 101 becomes 2001. The test is on the number of characters, so "0094" stays year 94.
  if (tok[k + 2].size() == 2)
    year += year < 50 ? 2000 : 1900;
  else if (tok[k + 2].size() == 3)
    year += 1900;
  // hh:mm[:ss]
  int hh = 0, mm = 0, ss = 0;
  {
    std::string_view t = tok[k + 3];
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
      size_t c = t.find(':', from);
      parts.push_back(t.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
      if (c == std::string_view::npos) break;
      from = c + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    if (!number(parts[0], hh) || !number(parts[1], mm) || (parts.size() == 3 && !number(parts[2], ss)))
      return std::nullopt;
    // Second 60 is let through for leap seconds; the sum below simply carries it into the next
    // minute.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  }
  // The zone: a numeric offset or one of the names RFC 2822 keeps.
  static const std::array<std::pair<const char*, int>, 12> kZones = {{{"gmt", 0},
                                                                      {"ut", 0},
                                                                      {"utc", 0},
                                                                      {"z", 0},
                                                                      {"edt", -4 * 60},
                                                                      {"est", -5 * 60},
                                                                      {"cdt", -5 * 60},
                                                                      {"cst", -6 * 60},
                                                                      {"mdt", -6 * 60},
                                                                      {"mst", -7 * 60},
                                                                      {"pdt", -7 * 60},
                                                                      {"pst", -8 * 60}}};
  const std::string zone = ascii_lower(tok[k + 4]);
  std::optional<int> offset_min;
  for (const auto& [name, minutes] : kZones)
    if (zone == name) offset_min = minutes;
  // The four digits are hours and minutes, not a count: "-0330" gives 330, split into 3 * 60 + 30,
  // so the offset is -210 minutes.
  if (!offset_min && zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hhmm = 0;
    if (!number(std::string_view(zone).substr(1), hhmm)) return std::nullopt;
    offset_min = (zone[0] == '-' ? -1 : 1) * ((hhmm / 100) * 60 + hhmm % 100);
  }
  if (!offset_min) return std::nullopt;
  const int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
  // The offset is subtracted to get from local time to UTC: 08:00 EST, at -300 minutes, becomes
  // 13:00. The header's example date gives 9075 days and 31777 seconds, that is 784111777 seconds.
  const int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - static_cast<int64_t>(*offset_min) * 60;
  return secs * 1000;
}

}  // namespace

// With "--include" curl prints the heads before the body, and there can be several, for example an
// interim 100 before the final 200. Each head replaces the status and headers of the one before,
// so the last one counts, and the first text that does not start with "HTTP/" is the body.
CurlResponse parse_curl_output(std::string_view output) {
  CurlResponse r;
  std::string_view rest = output;
  for (;;) {
    if (rest.size() < 5 || rest.substr(0, 5) != "HTTP/") {
      r.body = text::lossy_utf8(rest);
      return r;
    }
    // The head ends at a line feed followed by "\r\n" or by "\n".
    size_t p = std::string_view::npos, term = 0;
    // p is the line feed ending the last header line, and term counts it together with the blank
    // line after it. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", p is 22 and term is 3, so the body
    // starts at 25.
    for (size_t i = rest.find('\n'); i != std::string_view::npos; i = rest.find('\n', i + 1)) {
      if (i + 2 < rest.size() && rest[i + 1] == '\r' && rest[i + 2] == '\n') {
        p = i;
        term = 3;
        break;
      }
      if (i + 1 < rest.size() && rest[i + 1] == '\n') {
        p = i;
        term = 2;
        break;
      }
    }
    // Output that ends inside a head still yields the status and headers read so far, with an
    // empty body.
    if (p == std::string_view::npos) {
      parse_head(text::lossy_utf8(rest), r.status, r.headers);
      return r;
    }
    parse_head(text::lossy_utf8(rest.substr(0, p + 1)), r.status, r.headers);
    rest.remove_prefix(p + term);
  }
}

std::optional<std::string> find_retry_after_header(const HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (name == "retry-after") return value;
  return std::nullopt;
}

// Zero means the wait is already over or not positive; nothing means the value is neither a number
// nor a date. "1.5" gives 1500.
std::optional<uint64_t> parse_retry_after_ms(std::string_view value, uint64_t now_ms) {
  value = text::trim_white_space(value);
  if (value.empty()) return std::nullopt;
  {
    std::string_view num = value;
    if (num.front() == '+') num.remove_prefix(1);
    double secs = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), secs);
    // The number must fill the whole value. A date without a weekday, such as "06 Nov 1994
    // 08:49:37 GMT", also starts with a readable number and has to fall through to the date
    // parser.
    const bool whole = p == num.data() + num.size() && !num.empty() && num.front() != '+';
    if (whole && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // Out of range: strtod tells an overflow (infinite) from an underflow (about 0).
      if (ec == std::errc::result_out_of_range) secs = std::strtod(std::string(num).c_str(), nullptr);
      if (std::isnan(secs) || secs <= 0) return 0;
      const double ms = std::trunc(secs * 1000.0);
      // As a double this constant is 2^64, the first value that no longer fits; converting it or
      // an infinity to uint64_t would be undefined.
      if (ms >= 18446744073709551615.0) return kU64Max;
      return static_cast<uint64_t>(ms);
    }
  }
  if (auto at = parse_rfc2822_ms(value)) {
    const uint64_t instant = *at < 0 ? 0 : static_cast<uint64_t>(*at);
    return instant > now_ms ? instant - now_ms : 0;
  }
  return std::nullopt;
}

// Only a wait longer than the minimum replaces it, so a missing, unreadable or zero retry-after
// still gives the minimum.
uint64_t rate_limited_until_ms(const CurlResponse& response, uint64_t now_ms) {
  uint64_t wait = kMinRateLimitWaitMs;
  if (auto value = find_retry_after_header(response.headers))
    if (auto ms = parse_retry_after_ms(*value, now_ms); ms && *ms > kMinRateLimitWaitMs) wait = *ms;
  // A server's wait beyond a day is taken as a day: a larger one would park the
  // profile for good (and be kept in the archive).
  wait = std::min(wait, kMaxRateLimitWaitMs);
  // Compared by subtraction because now_ms + wait could wrap around to a time in the past.
  return now_ms > kU64Max - wait ? kU64Max : now_ms + wait;
}

CurlResult curl_get(const std::string& url, const HeaderList& headers, const std::atomic<bool>* stop) {
  // A curl that ends before it has read its headers must not end this program
  // with SIGPIPE; the program ignores it at start, and so does every caller here.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  process::Launch launch;
  launch.env = process::child_environment();
  process::apply_child_env(launch);
  auto program = process::find_program("curl", &launch.env);
  if (!program) return UsageFetchError::of(FetchErrorKind::CurlMissing);

  // One header a line on curl's input: a line break inside a name or value
  // would smuggle in further headers.
  for (const auto& [name, value] : headers)
    if ((name + value).find_first_of("\r\n") != std::string::npos) return UsageFetchError::network("invalid header");

  process::RunRequest req;
  req.program = *program;
  // "--disable" (first, as curl requires) keeps a user's ~/.curlrc from changing
  // what curl prints or where it writes.
  req.args = {"--disable",
              "--silent",
              "--show-error",
              "--include",
              "--max-time",
              "15",
              "-H",
              "Cache-Control: no-cache, no-store",
              "-H",
              "@-",
              url};
  req.env = launch.env;
  std::string header_lines;
  // "-H @-" makes curl read these lines from standard input, so header values do not appear in its
  // argument list, which other processes can usually see.
  for (const auto& [name, value] : headers) header_lines += name + ": " + value + "\n";
  req.stdin_data = std::move(header_lines);
  // curl's own --max-time is the limit; this only backs it up.
  req.limits.timeout = std::chrono::seconds(20);
  req.limits.stdout_cap = kOutputCap;
  req.limits.stop_at_stdout_cap = true;
  req.limits.stderr_cap = 16 * 1024;
  req.cancel = stop;
  auto run = process::run_child(req);
  if (!run.ok()) return UsageFetchError::network(error_text(run.error()));
  // These three outcomes come before the exit code because a run cut short says nothing useful
  // through it, and its partial output must not be parsed as an answer.
  const auto& outcome = *run;
  // Stopped by the program's exit: the answer did not come in time.
  if (outcome.cancelled) return UsageFetchError::of(FetchErrorKind::Timeout);
  if (outcome.timed_out) return UsageFetchError::of(FetchErrorKind::Timeout);
  if (outcome.stdout_capped) return UsageFetchError::network("response too large");
  // Without "--fail", curl also exits with 0 for answers such as 429 or 500, so success here means
  // only that an answer arrived; the caller has to look at its status.
  if (outcome.exit_code == 0 && outcome.signal == 0) return parse_curl_output(outcome.out);
  if (outcome.exit_code == kCurlTimeoutExit) return UsageFetchError::of(FetchErrorKind::Timeout);
  const std::string err_text = text::lossy_utf8(outcome.err);
  std::string message(text::trim_white_space(err_text));
  if (message.empty()) message = "curl " + std::to_string(outcome.exit_code);
  return UsageFetchError::network(std::move(message));
}

}  // namespace velmor::usage
