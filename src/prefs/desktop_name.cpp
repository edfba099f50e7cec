#include "prefs/desktop_name.h"

#include <cstdlib>
#include <vector>

namespace velmor::prefs {

namespace {

constexpr size_t kMaxNameChars = 48;

// Decodes valid UTF-8 into scalar values; false on any malformed sequence.
bool decode_utf8(std::string_view s, std::vector<char32_t>* out) {
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    if (out) out->push_back(cp);
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void trim_end(std::vector<char32_t>& v) {
  while (!v.empty() && is_white_space(v.back())) v.pop_back();
}

}  // namespace

bool valid_utf8(std::string_view s) { return decode_utf8(s, nullptr); }

std::string trim_white_space(std::string_view s) {
  std::vector<char32_t> cps;
  if (!decode_utf8(s, &cps)) return std::string(s);
  size_t start = 0;
  while (start < cps.size() && is_white_space(cps[start])) ++start;
  size_t end = cps.size();
  while (end > start && is_white_space(cps[end - 1])) --end;
  std::string out;
  for (size_t i = start; i < end; ++i) append_utf8(out, cps[i]);
  return out;
}

std::optional<std::string> sanitize_display_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::vector<char32_t> cps;
  if (!decode_utf8(*name, &cps)) return std::nullopt;
  for (auto& c : cps)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  size_t start = 0;
  while (start < cps.size() && is_white_space(cps[start])) ++start;
  cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(start));
  trim_end(cps);
  if (cps.size() > kMaxNameChars) cps.resize(kMaxNameChars);
  trim_end(cps);
  if (cps.empty()) return std::nullopt;
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

const std::string& default_desktop_name() {
  // A function-local static is initialised once even when threads race for it.
  static const std::string name = [] {
    const char* v = std::getenv("COMPUTERNAME");
    if (v && valid_utf8(v)) {
      if (auto s = sanitize_display_name(std::string(v))) return *s;
    }
    return std::string("Velmor");
  }();
  return name;
}

StoredNetworkPreferences normalize_network_preferences(const std::optional<std::string>& desktop_name,
                                                       bool require_approval, bool keep_awake_while_paired) {
  StoredNetworkPreferences n;
  auto s = sanitize_display_name(desktop_name);
  n.desktopName = s ? *s : default_desktop_name();
  n.requireApproval = require_approval;
  n.keepAwakeWhilePaired = keep_awake_while_paired;
  return n;
}

}  // namespace velmor::prefs
