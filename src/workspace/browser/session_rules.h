// What browser_start and browser_stop accept from the page before any path,
// argument or process is made from it.
#pragma once

#include <string_view>

namespace velmor::browser {

// A session id names a folder under the sessions folder: letters, digits, "_"
// and "-", with dots only inside (so neither "." nor ".." nor a hidden name).
bool valid_session_id(std::string_view id);

// The origins whose pages may drive the DevTools endpoint: this program's own
// page origins, and plain http on localhost or 127.0.0.1 with an optional port.
bool allowed_page_origin(std::string_view origin);

// The page origins under which the host serves the program's own page: the
// web view loads it from its own scheme only, never over http or https.
inline constexpr std::string_view kPageOrigins[] = {"velmor://localhost"};

// A start URL becomes Chromium's last argument; one that begins with "-" would
// be read as a switch.
bool acceptable_start_url(std::string_view url);

}  // namespace velmor::browser
