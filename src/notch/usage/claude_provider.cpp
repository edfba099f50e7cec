/*
 * Finds the usage limits of one Claude target by asking several sources in turn and returning the
 * first answer. The first three sources return an optional, where nothing simply means "go on to
 * the next". The endpoint request comes last and returns a result or an error, so an error the
 * caller sees comes from there and says nothing about the earlier stages. One clock reading serves
 * the first three stages, while the endpoint stage reads the clock itself. The time of a fruitless
 * cache scan is written back through the input, which lets later calls skip that stage.
 */
#include "notch/usage/claude_provider.h"

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.h"
#include "common/text.h"
#include "notch/usage/claude_desktop_cache.h"
#include "notch/usage/claude_probe.h"
#include "notch/usage/claude_windows.h"
#include "notch/usage/usage_curl.h"
#include "notch/usage/usage_text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSmallFileLimit = 4 * 1024 * 1024;

constexpr size_t kCredentialsLimit = kSmallFileLimit;

}  // namespace

std::optional<FetchedUsage> read_statusline_usage(const UsageTarget& target, const fs::path& app_data_dir,
                                                  uint64_t now) {
  const fs::path file = app_data_dir / "ai-usage" / "claude" / (target.id + ".json");
  std::string text;
  // The length is tested again after the read, so a text above the limit is refused whatever
  // read_file reported.
  if (!read_file(file, text, kSmallFileLimit) || text.size() > kSmallFileLimit) return std::nullopt;
  auto doc = parse_json_document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  uint64_t updated = 0;
  // A missing or unusable stamp becomes 0, which the next line treats as no answer: without a time
  // the figures cannot be judged fresh.
  if (auto u = doc->find("updatedAtMs"); u != doc->end()) updated = json_non_negative(*u).value_or(0);
  if (updated == 0) return std::nullopt;
  // The comparison keeps the unsigned subtraction from wrapping. With now = 1,000 and updated =
  // 4,000 the age is 0, so a stamp ahead of the clock counts as fresh. An age of exactly
  // kStatuslineFreshMs is still accepted.
  const uint64_t age = now > updated ? now - updated : 0;
  if (age > kStatuslineFreshMs) return std::nullopt;
  auto list = doc->find("windows");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  std::vector<LimitWindow> windows;
  // An element that cannot be read is skipped on its own; the file is refused only if no window is
  // left.
  for (const auto& element : *list)
    if (auto w = limit_window_from_statusline(element)) windows.push_back(std::move(*w));
  if (windows.empty()) return std::nullopt;
  // Written before a reset that has come since: its figures are over.
  for (const auto& w : windows)
    if (w.resetsAtMs && *w.resetsAtMs <= now) return std::nullopt;
  sort_limit_windows(windows);
  FetchedUsage usage;
  usage.windows = std::move(windows);
  usage.source = "statusline";
  // Carries the file's own stamp, not the time of this read, so the figures keep their real age.
  usage.observedAtMs = updated;
  if (auto plan = doc->find("plan"); plan != doc->end() && plan->is_string()) usage.plan = plan->get<std::string>();
  usage.fidelity = Fidelity::Official;
  return usage;
}

UsageFetchResult fetch_claude_endpoint(const UsageTarget& target, bool backoff_active, const UsageEndpoints& endpoints,
                                       const std::atomic<bool>* stop) {
  // During a backoff neither the credentials file nor the network is touched. The reported wait is
  // counted from this call.
  if (backoff_active) return UsageFetchError::rate_limited(now_unix_ms() + kMinRateLimitWaitMs);
  std::string text;
  const int read_error = read_whole_file(target_folder(target) / ".credentials.json", text, kCredentialsLimit);
  // A refused permission is told apart from other read failures, such as a missing file, which end
  // as NeedsAuth below.
  if (read_error == EACCES || read_error == EPERM) return UsageFetchError::of(FetchErrorKind::AccessDenied);
  if (read_error != 0 || !text::valid_utf8(text)) return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  auto root = parse_json_document(text::trim_white_space(text));
  if (!root) return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  // Points into root, which must therefore outlive it. Without a claudeAiOauth member the root
  // object itself is searched for the token.
  const nlohmann::json* creds = &*root;
  if (root->is_object())
    if (auto it = root->find("claudeAiOauth"); it != root->end()) creds = &*it;
  std::string token;
  std::optional<uint64_t> expiry;
  std::optional<std::string> plan;
  if (creds->is_object()) {
    if (auto t = creds->find("accessToken"); t != creds->end() && t->is_string()) token = t->get<std::string>();
    if (auto e = creds->find("expiresAt"); e != creds->end()) expiry = json_non_negative(*e);
    if (auto p = creds->find("subscriptionType"); p != creds->end() && p->is_string()) plan = p->get<std::string>();
  }
  if (token.empty()) return UsageFetchError::of(FetchErrorKind::SignedOutByOwner);
  // An absent or unreadable expiry does not stop the request; the server's 401 or 403 then
  // decides. An expiry equal to the current time already counts as expired.
  if (expiry && *expiry <= now_unix_ms()) return UsageFetchError::of(FetchErrorKind::TokenExpired);

  const HeaderList headers = {
      {"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}, {"Accept", "application/json"}};
  auto reply = curl_get(endpoints.anthropic_base + "/api/oauth/usage", headers, stop);
  if (auto* err = std::get_if<UsageFetchError>(&reply)) return *err;
  const auto& response = std::get<CurlResponse>(reply);
  if (response.status == 401 || response.status == 403) return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  if (response.status == 429) return UsageFetchError::rate_limited(rate_limited_until_ms(response, now_unix_ms()));
  if (response.status < 200 || response.status > 299) return UsageFetchError::bad_status(response.status);
  auto windows = parse_claude_usage_json(response.body);
  // A success status with a body that is not JSON is reported as a bad status, carrying that 2xx
  // code. Valid JSON without a single limit is NothingMetered instead.
  if (!windows) return UsageFetchError::bad_status(response.status);
  if (windows->empty()) return UsageFetchError::of(FetchErrorKind::NothingMetered);
  FetchedUsage usage;
  usage.windows = std::move(*windows);
  usage.source = "anthropicApi";
  usage.plan = std::move(plan);
  usage.fidelity = Fidelity::Official;
  return usage;
}

UsageFetchResult claude_fetch_usage(const UsageFetchInput& input) {
  const uint64_t now = now_unix_ms();
  if (auto statusline = read_statusline_usage(input.target, input.app_data_dir, now)) return *statusline;

  // With no recorded scan time the cache is scanned. A recorded time ahead of the clock gives an
  // age of 0 and so counts as recent.
  const bool cache_recently_scanned =
      input.desktop_cache_at_ms &&
      (now > *input.desktop_cache_at_ms ? now - *input.desktop_cache_at_ms : 0) < kDesktopCacheRescanMs;
  if (!cache_recently_scanned) {
    DesktopCacheHosts hosts{input.endpoints.claude_web_host, input.endpoints.anthropic_domain};
    const fs::path cache_dir = input.endpoints.desktop_cache_dir.empty() ? desktop_cache_folder(input.home_dir)
                                                                         : input.endpoints.desktop_cache_dir;
    if (auto cached = read_desktop_cache_usage(input.target, cache_dir, now, hosts)) return *cached;
    // A fruitless scan is not repeated for five minutes; one that found an answer is.
    if (input.desktop_cache_scanned) input.desktop_cache_scanned->store(now);
  }

  ProbeOptions probe;
  probe.work_dir = probe_work_dir(input.app_data_dir);
  // A borrowed pointer: input keeps the flag alive for as long as the probe runs.
  probe.stop = input.stop.get();
  if (auto cli = run_claude_usage_probe(input.probe_memory, input.target, input.home_dir, now, probe)) return *cli;

  return fetch_claude_endpoint(input.target, input.backoff_active, input.endpoints, input.stop.get());
}

}  // namespace velmor::usage
