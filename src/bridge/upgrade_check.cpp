/*
 * Decides from the request target and headers alone whether a WebSocket handshake may go on. The
 * target path is checked first, then doubled or folded headers, then Host, then Origin, and
 * credentials are compared last, so a request from the wrong place is refused before its secret
 * matters. Origins go through a small URL parser that follows browser rules, because one loopback
 * address can be spelled in many ways. The outcome carries either a refusal text or the way the
 * client authenticated. Callers must look at the refusal first, since auth keeps its default
 * "open" in a refused outcome.
 */
#include "bridge/upgrade_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/secret_compare.h"
#include "common/text.h"

namespace velmor::bridge {
namespace {

// Accepts a tab and 0x20 to 0x7E. Empty text passes too, so the checks that need a non-empty value
// test for that themselves.
bool usable(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One IPv4 part in the URL forms: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero, while a part that was empty from the start, as in "127..1", is
  // refused above.
  if (part.empty()) return 0;
  uint64_t n = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Capping after each digit keeps a long run of digits from wrapping around to a small valid
    // number.
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // stays out of range
  }
  return n;
}

// Whether the host "ends in a number" (then it must parse as IPv4).
bool ends_in_number(std::string_view host) {
  auto parts = text::split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // An all-digit last part settles it even when it is no valid number. "localhost.09" is such a
  // host: 9 is not an octal digit, so parsing fails later and the host is refused instead of being
  // taken as a name.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

// IPv4 by the URL rules; none when it is not a valid address.
std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = text::split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave. "127.1" has two numbers, so rest is
  // 3 and the last may be anything below 2^24; the sum is (127 << 24) + 1, the same as 127.0.0.1.
  const size_t rest = 5 - numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * rest))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

// A '%' still present after decoding is refused as well, because it is in the list.
bool forbidden_host_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host check once the host is parsed: "localhost", 127.x.y.z or ::1.
bool loopback_host(std::string_view raw_host) {
  if (raw_host.empty()) return false;
  if (raw_host.front() == '[') {
    if (raw_host.back() != ']') return false;
    // Copied into a string because inet_pton needs a terminated text and a view has no terminator.
    std::string inner(raw_host.substr(1, raw_host.size() - 2));
    in6_addr a{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loopback.s6_addr));
  }
  // The checks below run on the decoded text, so an escaped character is judged like a plain one.
  std::string host = text::percent_decode(raw_host);
  for (auto& c : host) {
    // Non-ASCII hosts would need IDNA mapping; none of them is accepted.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    c = lower(c);
  }
  for (unsigned char c : host)
    if (forbidden_host_char(c)) return false;
  // Numeric hosts are judged by value, not by spelling: "2130706433", "0x7f.1" and "0177.0.0.1"
  // all have 127 as their top byte and pass. A host that ends in a number but does not parse is
  // refused here and never compared as a name.
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    return v4 && (*v4 >> 24) == 127;
  }
  return host == "localhost";
}

// The URL path is exactly "/" once dot segments are resolved.
bool root_path(std::string_view path) {
  if (path.empty()) return true;  // special URLs get "/"
  std::vector<std::string> segments;
  auto is_single = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_double = [](std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(lower(c));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
  };
  std::string_view rest = path.substr(1);  // the leading "/"
  for (;;) {
    size_t at = rest.find('/');
    std::string_view seg = rest.substr(0, at);
    const bool last = at == std::string_view::npos;
    // A ".." at the very start has nothing to remove and stays at the root. When a dot segment
    // comes last, an empty segment stands in for the trailing slash: "/a/.." ends as one empty
    // segment.
    if (is_double(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
    if (last) break;
    rest.remove_prefix(at + 1);
  }
  // The root is one empty segment. "/" and "/./" give that, "/x" gives "x", and "//" gives two
  // empty segments and is refused.
  return segments.size() == 1 && segments[0].empty();
}

// A request without a lookup function behaves as if it had no headers, since calling an empty
// std::function would throw.
std::optional<std::string_view> header_value(const UpgradeRequest& r, std::string_view name) {
  return r.header ? r.header(name) : std::nullopt;
}

}  // namespace

bool loopback_origin(std::string_view origin) {
  // The URL parser trims C0 controls and spaces and drops tabs and newlines.
  while (!origin.empty() && static_cast<unsigned char>(origin.front()) <= 0x20) origin.remove_prefix(1);
  while (!origin.empty() && static_cast<unsigned char>(origin.back()) <= 0x20) origin.remove_suffix(1);
  // The views taken further down point into this copy, so it must stay alive and unchanged until
  // the function returns.
  std::string url;
  for (char c : origin)
    if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);

  size_t colon = url.find(':');
  // The literal origin "null" has no colon and ends here.
  if (colon == std::string::npos || colon == 0 || !is_alpha(url[0])) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    scheme.push_back(lower(c));
  }
  if (scheme != "http" && scheme != "https") return false;

  std::string_view rest = std::string_view(url).substr(colon + 1);
  // Special URLs ignore any run of slashes and backslashes before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (at != 0 && authority.substr(0, at) != ":") return false;  // a user name or a password
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  uint64_t port_value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    port_value = port_value * 10 + static_cast<uint64_t>(c - '0');
    if (port_value > 65535) return false;
  }
  if (!loopback_host(host)) return false;

  size_t query = tail.find_first_of("?#");
  if (query != std::string_view::npos) return false;  // a query or a fragment
  // The tail is empty or starts with a slash or backslash here. After the replacement a non-empty
  // path starts with "/", which root_path relies on when it skips the first character.
  std::string path(tail);
  for (auto& c : path)
    if (c == '\\') c = '/';
  return root_path(path);
}

bool bridge_host(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  // Splitting at the first colon means a bracketed IPv6 Host such as "[::1]:8080" leaves a port
  // text of ":1]:8080", which matches no port.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    // The port as a client writes it: decimal, no leading zero.
    if (port_text != std::to_string(port)) return false;
  }
  std::string lowered;
  for (char c : name) lowered.push_back(lower(c));
  return lowered == "127.0.0.1" || lowered == "localhost";
}

std::optional<std::string> target_path(std::string_view target) {
  std::string_view before_query = target.substr(0, target.find('?'));
  if (!before_query.empty() && before_query.front() == '/') return std::string(before_query);
  size_t scheme_end = before_query.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    std::string_view after = before_query.substr(scheme_end + 3);
    size_t slash = after.find('/');
    if (slash == std::string_view::npos) return std::string("/");
    return std::string(after.substr(slash));
  }
  return std::nullopt;
}

UpgradeOutcome bridge_upgrade_check(const UpgradeRequest& request, const BridgeConfig& config) {
  UpgradeOutcome out;
  // Returns a copy of the outcome with the text set, so each check can end with a single return.
  auto refuse = [&](std::string_view text) {
    out.refusal = std::string(text);
    return out;
  };

  std::optional<std::string> origin;
  // An absent Origin is let through below, so one with unusable bytes must not count as absent. It
  // becomes "null", which loopback_origin refuses.
  if (auto v = header_value(request, "Origin")) origin = usable(*v) ? std::string(*v) : std::string("null");

  auto path = target_path(request.target);
  // The path is compared as sent, without decoding or dot segments. "/pty/7" passes and "/ptyx"
  // does not.
  const bool path_ok = path && (*path == "/" || *path == "/pty" || (path->size() >= 5 && path->starts_with("/pty/")));
  if (!path_ok) return refuse(kRefusedOriginOrPath);
  // Host and Origin each once, on one line: a doubled or folded one is refused,
  // never resolved to one of its values.
  if (request.ambiguous && (request.ambiguous("Host") || request.ambiguous("Origin")))
    return refuse(kRefusedOriginOrPath);
  // The Host must name this bridge, so that a page whose DNS name was rebound
  // to loopback cannot reach it under its own name.
  auto host = header_value(request, "Host");
  if (!host || !bridge_host(*host, config.port)) return refuse(kRefusedOriginOrPath);
  if (origin && !loopback_origin(*origin)) return refuse(kRefusedOriginOrPath);

  std::optional<std::string_view> token;
  // The scheme is matched with this exact case and a single space; what follows the seven
  // characters is the token.
  if (auto v = header_value(request, "Authorization");
      v && !v->empty() && usable(*v) && v->size() >= 7 && v->starts_with("Bearer "))
    token = v->substr(7);
  std::optional<std::string_view> proxy;
  if (auto v = header_value(request, "x-velmor-proxy-secret"); v && usable(*v)) proxy = *v;

  // Both comparisons are made before either result is used. A proxy match is then handled first,
  // so a request with both credentials is treated as a device and must carry a device identity.
  const bool proxy_match = proxy && velmor::constant_time_equal(*proxy, config.secret);
  const bool bearer_match = token && velmor::constant_time_equal(*token, config.secret);

  if (proxy_match) {
    auto counts = [&](std::string_view name) -> std::optional<std::string> {
      auto v = header_value(request, name);
      if (!v || v->empty() || !usable(*v)) return std::nullopt;
      return std::string(*v);
    };
    out.device_id = counts("x-velmor-device-id");
    out.device_key = counts("x-velmor-device-key");
    // Id and key count only as a pair. Both are cleared so that a refused outcome never holds half
    // an identity.
    if (!out.device_id || !out.device_key) {
      out.device_id.reset();
      out.device_key.reset();
      return refuse(kRefusedIdentity);
    }
    out.auth = "device";
    return out;
  }
  if (bearer_match) {
    out.auth = "token";
    return out;
  }
  // The outcome leaves with auth still at its default "open" and no device fields.
  if (config.open) return out;
  return refuse(kRefusedCredential);
}

std::string refusal_answer(std::string_view text) {
  std::string out = "HTTP/1.1 403 Forbidden\r\n\r\n";
  out += text;
  return out;
}

}  // namespace velmor::bridge
