/*
 * Decides by text alone which session ids, page origins and start URLs are acceptable, keeping no
 * state and leaving the refusal to the caller.
 */
#include "workspace/browser/session_rules.h"

#include <algorithm>

namespace velmor::browser {

// The id becomes a folder name in browser_profile_dir, so no separator or ".." may pass: "a.b" is
// valid, "a/b" and "a..b" are not.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.back() == '.') return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

bool allowed_page_origin(std::string_view origin) {
  for (auto own : kPageOrigins)
    if (origin == own) return true;
  constexpr std::string_view kHttp = "http://";
  if (origin.substr(0, kHttp.size()) != kHttp) return false;
  std::string_view rest = origin.substr(kHttp.size());
  size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1") return false;
  if (colon == std::string_view::npos) return true;
  // Only a port may follow the host: anything else would widen what Chromium
  // lets in (its origin list is comma-separated and takes "*").
  std::string_view port = rest.substr(colon + 1);
  // At most five digits keep value from overflowing; 65535 passes and 70000 fails below.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Chromium would read a leading '-' as a switch; an empty URL becomes "about:blank" in
// chromium_launch_args.
bool acceptable_start_url(std::string_view url) { return url.empty() || url.front() != '-'; }

}  // namespace velmor::browser
