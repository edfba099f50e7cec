/*
 * Decides from the text of a request whether it may go on, and finds the page file it names. The
 * Host check is the base: origin_allowed repeats it before comparing the Origin with that same
 * Host, and both read the header through split_host. Credentials are only tested for presence and
 * shape here; whether they belong to a device is not decided. Nothing is remembered between calls,
 * so the checks can be made in whatever order the caller needs.
 */
#include "sidecar/request_guard.h"

#include <algorithm>
#include <map>

#include "common/text.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;

namespace {

// Splits "host[:port]" / "[v6]:port"; false when the form is broken.
bool split_host(std::string_view value, std::string& host, std::optional<uint16_t>& port) {
  // The host comes out in lower case with its brackets kept, and port stays untouched when none is
  // given: "[::1]:8080" gives "[::1]" and 8080, "abc.onion" gives no port. A bare "::1" is
  // refused, because the text before its first colon is empty.
  if (value.empty()) return false;
  std::string_view rest;
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = text::ascii_lower(value.substr(0, close + 1));
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    host = text::ascii_lower(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (host.empty()) return false;
  if (rest.empty()) return true;
  // At most a colon and five digits, so v stays at or below 99999 and cannot overflow before the
  // range test.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned v = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// The first member with this name wins, and names are compared undecoded. Only the value is
// decoded: "?a=1&deviceId=x%2Dy" gives "x-y". A member without "=" is passed over.
std::optional<std::string> query_member(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return text::percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// One to 256 printable ASCII characters without blanks. It runs after decoding, so control bytes
// written as "%0D" are caught too.
bool usable(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

bool host_allowed(std::string_view host_header, const ServedNames& names) {
  std::string host;
  std::optional<uint16_t> port;
  if (!split_host(host_header, host, port)) return false;
  if (std::find(names.hosts.begin(), names.hosts.end(), host) == names.hosts.end()) return false;
  if (port) return *port == names.port;
  return names.port == names.default_port;
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host_header, const ServedNames& names) {
  // Returns before the Host is looked at, so a true result without an Origin says nothing about
  // the Host; that needs its own host_allowed call.
  if (!origin) return true;
  if (!host_allowed(host_header, names)) return false;
  const std::string expected = std::string(names.tls ? "https://" : "http://") + text::ascii_lower(host_header);
  if (text::ascii_lower(*origin) == expected) return true;
  // A browser leaves the scheme's default port out of the Origin.
  std::string host;
  std::optional<uint16_t> port;
  split_host(host_header, host, port);
  return port && *port == names.default_port &&
         text::ascii_lower(*origin) == std::string(names.tls ? "https://" : "http://") + host;
}

std::optional<DeviceCredential> device_credential(std::string_view target, std::optional<std::string_view> id_header,
                                                  std::optional<std::string_view> key_header) {
  DeviceCredential c;
  if (id_header || key_header) {
    // One header alone is refused rather than completed from the query, so the two halves never
    // come from different places.
    if (!id_header || !key_header) return std::nullopt;
    c.id = std::string(*id_header);
    c.key = std::string(*key_header);
  } else {
    auto id = query_member(target, "deviceId");
    auto key = query_member(target, "deviceKey");
    if (!id || !key) return std::nullopt;
    c.id = *id;
    c.key = *key;
  }
  if (!usable(c.id) || !usable(c.key)) return std::nullopt;
  return c;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<fs::path> static_file(const fs::path& root, std::string_view target) {
  std::string_view raw = target_path(target);
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  // Encoded separators and NULs never name a file of the page.
  std::string lowered = text::ascii_lower(raw);
  // Tested on the raw text, since after decoding an encoded slash looks like a real one.
  if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
      lowered.find("%00") != std::string::npos)
    return std::nullopt;
  std::string path = text::percent_decode(raw);
  if (path == "/") path = "/mobile.html";
  if (!text::valid_utf8(path) || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return std::nullopt;
  fs::path rel;
  size_t pos = 1;
  // Segments are tested after decoding, so "%2e%2e" is refused like "..". The <= lets a trailing
  // slash produce one last empty segment: "/a/" has size 3, pos reaches 3, and the request is
  // refused.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string seg = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg.empty() || seg.front() == '.') return std::nullopt;  // "", ".", "..", hidden files
    rel /= seg;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (rel.empty()) return std::nullopt;
  std::error_code ec;
  // Resolves links and fails when the file does not exist, so the comparison below sees the real
  // place.
  fs::path real = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // A link inside the page folder may not lead out of it.
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // Whole path components are compared, not characters: "/srv/page2/x" does not count as inside
  // "/srv/page". This relies on root being canonical already.
  if (r != root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string content_type(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Lower-cased first, so "A.PNG" is still image/png.
  auto it = kTypes.find(text::ascii_lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace velmor::sidecar
