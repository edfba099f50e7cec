// GET requests to the usage endpoints through the curl program: headers (and
// the token in them) go to curl on standard input, never on its command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "notch/usage/usage_fetch.h"

namespace velmor::usage {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CurlResponse {
  uint16_t status = 0;  // of the last response head; 0 when none could be read
  HeaderList headers;   // names trimmed and ASCII lower-cased, values trimmed
  std::string body;     // lossy UTF-8
};

using CurlResult = std::variant<CurlResponse, UsageFetchError>;

// Runs curl for one GET and waits for it (curl's --max-time 15 bounds it).
// Fails with CurlMissing when no curl is on PATH, Timeout for curl's exit code
// 28, Network for everything else. `stop`, when set, ends curl at once.
CurlResult curl_get(const std::string& url, const HeaderList& headers, const std::atomic<bool>* stop = nullptr);

// Splits curl's --include output: the last response head's status and headers,
// and the body after it.
CurlResponse parse_curl_output(std::string_view output);

// The first "retry-after" value, or nothing.
std::optional<std::string> find_retry_after_header(const HeaderList& headers);

// The wait a Retry-After value asks for, in ms (seconds, or an HTTP date less
// `now_ms`), or nothing when it is neither.
std::optional<uint64_t> parse_retry_after_ms(std::string_view value, uint64_t now_ms);

// The end of the backoff a 429 answer asks for: now + the Retry-After wait, at
// least 60,000 ms and at most a day, added without overflow.
uint64_t rate_limited_until_ms(const CurlResponse& response, uint64_t now_ms);

inline constexpr uint64_t kMinRateLimitWaitMs = 60'000;
inline constexpr uint64_t kMaxRateLimitWaitMs = 86'400'000;

}  // namespace velmor::usage
