/*
 * Produces a computer name that is fit to show and never empty. A given name goes through
 * sanitize_display_name; if nothing is left, the host name goes through the same rule, and a fixed
 * name is the last resort. The work is done on decoded scalar values, so shortening cannot split a
 * UTF-8 sequence.
 */
#include "prefs/desktop_name.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "common/text.h"

namespace velmor::prefs {

namespace {

// Counts scalar values, so the encoded name can take up to 192 bytes.
constexpr size_t kMaxNameChars = 48;

// Decodes valid UTF-8 into scalar values; false on any ill-formed sequence.
bool decode_utf8(std::string_view s, std::vector<char32_t>* out) {
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::decode_utf8_at(s, pos);
    if (c == text::kInvalidScalar) return false;
    out->push_back(c);
  }
  return true;
}

void trim_end(std::vector<char32_t>& v) {
  while (!v.empty() && text::is_white_space(v.back())) v.pop_back();
}

}  // namespace

std::optional<std::string> sanitize_display_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::vector<char32_t> cps;
  if (!decode_utf8(*name, &cps)) return std::nullopt;
  // Done before trimming, so a tab or line break at either end is removed too: "\tDesk\n" ends up
  // as "Desk".
  for (auto& c : cps)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  size_t start = 0;
  while (start < cps.size() && text::is_white_space(cps[start])) ++start;
  cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(start));
  trim_end(cps);
  if (cps.size() > kMaxNameChars) cps.resize(kMaxNameChars);
  // The cut can expose a space: 47 letters, a space and more text are cut to 48 values, and this
  // leaves the 47 letters.
  trim_end(cps);
  if (cps.empty()) return std::nullopt;
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

std::string desktop_name_from_host(const char* host_name) {
  if (host_name && text::valid_utf8(host_name)) {
    if (auto s = sanitize_display_name(std::string(host_name))) return *s;
  }
  return std::string("Velmor");
}

const std::string& default_desktop_name() {
  // A function-local static is initialised once even when threads race for it.
  static const std::string name = [] {
    // The zeroed last byte is not offered to gethostname, so the text is terminated even if the
    // call fills all it was given.
    char host[HOST_NAME_MAX + 1] = {};
    const bool named = ::gethostname(host, sizeof host - 1) == 0;
    return desktop_name_from_host(named ? host : nullptr);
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
