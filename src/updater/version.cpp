/*
 * Turns version text into a Version and orders two of them by Semantic Versioning precedence.
 * Parsing peels the text from the right: build metadata first, then the pre-release, then the
 * three-number core, and a bad piece makes the whole result empty. The comparison leans on what
 * parsing guarantees, that numeric identifiers carry no leading zeros, so a Version filled in by
 * hand must keep that rule too.
 */
#include "updater/version.h"

#include <charconv>

#include "common/text.h"

namespace velmor::updater {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  // "0" passes, while "01" and the empty string are refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A run of digits above 18446744073709551615 makes from_chars report out of range, so it is
  // refused instead of wrapping.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The plus is cut before the dash is looked for, because build metadata may hold dashes: in
  // "1.2.3+a-b" the dash starts no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : text::split(text.substr(plus + 1), '.'))
      if (!ident_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  // The first dash splits, so "1.2.3-rc-1" gives the single identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : text::split(text.substr(dash + 1), '.')) {
      if (!ident_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = text::split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    // Under these rules rc.9 sorts before rc.10, since the shorter number is smaller.
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With equal shared identifiers the longer list wins: alpha sorts before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  return s;
}

}  // namespace velmor::updater
