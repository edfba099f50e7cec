/*
 * Turns the login and session files in one profile folder into a list of limit windows.
 * codex_fetch_usage tries the endpoint first, unless a backoff is active, and turns to the rollout
 * only on an error; if that yields nothing too, the endpoint's error is returned. Both sources
 * pass through parse_codex_window, which converts percent to a fraction and seconds to
 * milliseconds and skips an id the list already holds, so call order decides which duplicate
 * survives. The functions keep no mutable state between calls.
 */
#include "notch/usage/codex_provider.h"

#include <limits>

#include "common/atomic_file.h"
#include "common/file_time.h"
#include "notch/usage/rollout_walk.h"
#include "notch/usage/usage_curl.h"
#include "notch/usage/usage_text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kAuthFileLimit = 4 * 1024 * 1024;

std::optional<uint64_t> non_negative_integer(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return json_non_negative(*it);
}

// Caps at the largest value instead of wrapping, so a huge second count stays far in the future
// rather than turning into a small one.
uint64_t times_1000(uint64_t v) { return v > kU64Max / 1000 ? kU64Max : v * 1000; }

// The result points into `v`, so it lives only as long as that document. A missing name or a
// non-object on the way gives null, while a JSON null at the end of the path gives a valid
// pointer; callers therefore still check the type.
const nlohmann::json* at_path(const nlohmann::json& v, std::initializer_list<const char*> names) {
  const nlohmann::json* cur = &v;
  for (const char* n : names) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(n);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Absent and wrongly typed values both come back empty, so one empty() test covers them.
std::string text_at(const nlohmann::json& v, std::initializer_list<const char*> names) {
  const nlohmann::json* x = at_path(v, names);
  return x && x->is_string() ? x->get<std::string>() : std::string();
}

// A window id from a limit's name: lower-case letters and digits, other runs
// as one "-" ("GPT-5 Max" -> "gpt-5-max").
std::string additional_limit_id(const std::string& name) {
  // A dash is added only after a kept character, which drops leading ones, and the last loop
  // removes a trailing one: "--Fast  v2!" gives "fast-v2". A name with no ASCII letter or digit
  // gives "additional".
  std::string id;
  for (const char c : ascii_lower(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep)
      id += c;
    else if (!id.empty() && id.back() != '-')
      id += '-';
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? "additional" : id;
}

// Steps 2 to 8: the endpoint. Any failure goes to the rollout fallback.
UsageFetchResult fetch_from_endpoint(const UsageFetchInput& input, const fs::path& dir) {
  std::string text;
  if (!read_file(dir / "auth.json", text, kAuthFileLimit) || text.size() > kAuthFileLimit)
    return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  // The false argument makes a syntax error yield a discarded value instead of an exception.
  auto auth = nlohmann::json::parse(text, nullptr, false);
  if (auth.is_discarded()) return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  const std::string access_token = text_at(auth, {"tokens", "access_token"});
  const std::string account_id = text_at(auth, {"tokens", "account_id"});
  if (access_token.empty() || account_id.empty()) return UsageFetchError::of(FetchErrorKind::NeedsAuth);

  // Expiry is checked locally so that an expired token costs no request. `exp` is in seconds and
  // the token counts as expired from that very instant: with exp 1,000 it fails at 1,000,000 ms. A
  // token that cannot be decoded or has no usable `exp` is still sent, leaving the decision to the
  // endpoint.
  if (auto claims = decode_jwt_payload(access_token); claims && claims->is_object()) {
    if (auto exp = non_negative_integer(*claims, "exp"); exp && now_unix_ms() >= times_1000(*exp))
      return UsageFetchError::of(FetchErrorKind::TokenExpired);
  }
  // Used only when the answer carries no textual plan_type; an unreadable id token leaves it unset
  // and does not stop the fetch.
  std::optional<std::string> token_plan;
  if (const auto* id_token = at_path(auth, {"tokens", "id_token"}); id_token && id_token->is_string()) {
    if (auto claims = decode_jwt_payload(id_token->get<std::string>()); claims && claims->is_object()) {
      if (const auto* plan = at_path(*claims, {kOpenAiAuthClaim, "chatgpt_plan_type"}); plan && plan->is_string())
        token_plan = plan->get<std::string>();
    }
  }

  const HeaderList headers = {
      {"Authorization", "Bearer " + access_token}, {"ChatGPT-Account-Id", account_id}, {"Accept", "application/json"}};
  auto reply = curl_get(input.endpoints.chatgpt_base + "/backend-api/wham/usage", headers, input.stop.get());
  if (auto* err = std::get_if<UsageFetchError>(&reply)) return *err;
  const auto& response = std::get<CurlResponse>(reply);
  // 401, 403 and 429 must be tested before the general range check, which would otherwise turn
  // them into a plain bad status and lose the missing login or the retry time.
  if (response.status == 401 || response.status == 403) return UsageFetchError::of(FetchErrorKind::NeedsAuth);
  if (response.status == 429) return UsageFetchError::rate_limited(rate_limited_until_ms(response, now_unix_ms()));
  if (response.status < 200 || response.status > 299) return UsageFetchError::bad_status(response.status);
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  // A success status with an unparsable body is reported with that same status, so bad_status can
  // carry 200.
  if (body.is_discarded()) return UsageFetchError::bad_status(response.status);
  auto windows = parse_codex_wham_usage(body, now_unix_ms());
  if (windows.empty()) return UsageFetchError::of(FetchErrorKind::NothingMetered);
  FetchedUsage usage;
  usage.windows = std::move(windows);
  if (const auto* plan = at_path(body, {"plan_type"}); plan && plan->is_string())
    usage.plan = plan->get<std::string>();
  else
    usage.plan = token_plan;
  usage.source = "chatgptApi";
  usage.fidelity = Fidelity::Official;
  return usage;
}

}  // namespace

void parse_codex_window(std::vector<LimitWindow>& windows, const nlohmann::json& object, const std::string& id,
                        const std::optional<std::string>& group, bool primary, uint64_t now_ms,
                        CodexWindowNames names) {
  // First come, first kept: a later window with the same id is dropped even if its figures differ.
  for (const auto& w : windows)
    if (w.id == id) return;
  if (!object.is_object()) return;
  auto used = object.find("used_percent");
  if (used == object.end() || !used->is_number()) return;
  LimitWindow w;
  w.id = id;
  w.group = group;
  // 42.5 percent becomes 0.425. The value is not clamped, so a reading above 100 gives more than
  // 1.
  w.usedFraction = used->get<double>() / 100.0;
  auto seconds = non_negative_integer(object, "limit_window_seconds");
  const bool rollout = names == CodexWindowNames::Rollout;
  // Minutes are read only when seconds are absent: 300 gives 18,000 s here and 18,000,000 ms
  // below. The cap for huge counts is already divided by 1000 so that the later conversion stays
  // in range.
  if (!seconds && rollout) {
    if (auto minutes = non_negative_integer(object, "window_minutes"))
      seconds = *minutes > kU64Max / 60 ? kU64Max / 1000 : *minutes * 60;
  }
  // An absolute instant wins over reset_after_seconds, which is looked at only when no absolute
  // one could be read.
  std::optional<uint64_t> reset_at = non_negative_integer(object, "reset_at");
  if (!reset_at && rollout) reset_at = non_negative_integer(object, "resets_at");
  if (reset_at) {
    w.resetsAtMs = times_1000(*reset_at);
  } else if (auto after = non_negative_integer(object, "reset_after_seconds")) {
    // Both the conversion and the sum are capped, since now_ms + wait could pass the 64-bit range
    // and wrap into the past.
    const uint64_t wait = times_1000(*after);
    // Worked out from the local clock: kept to the second so that repeated
    // answers name the same instant.
    w.resetsAtMs = round_to_second(now_ms > kU64Max - wait ? kU64Max : now_ms + wait);
  }
  if (seconds) w.durationMs = times_1000(*seconds);
  // A length of 0 still sets durationMs to 0 but does not count as a known length for the label,
  // which then follows `primary`.
  w.label = seconds && *seconds > 0 ? "duration" : primary ? "session" : "longWindow";
  windows.push_back(std::move(w));
}

std::vector<LimitWindow> parse_codex_wham_usage(const nlohmann::json& response, uint64_t now_ms) {
  std::vector<LimitWindow> windows;
  // Static because window_at returns a reference to it. Being JSON null, it fails the is_object
  // test in parse_codex_window, so an absent window needs no check at the call sites.
  static const nlohmann::json kNone;
  auto window_at = [&](const nlohmann::json& base, const char* a, const char* b) -> const nlohmann::json& {
    const auto* x = at_path(base, {a, b});
    return x ? *x : kNone;
  };
  parse_codex_window(windows, window_at(response, "rate_limit", "primary_window"), "primary", std::nullopt, true,
                     now_ms);
  parse_codex_window(windows, window_at(response, "rate_limit", "secondary_window"), "secondary", std::nullopt, false,
                     now_ms);
  if (const auto* extra = at_path(response, {"additional_rate_limits"}); extra && extra->is_array()) {
    for (const auto& element : *extra) {
      const std::string limit_name = text_at(element, {"limit_name"});
      const std::string feature = text_at(element, {"metered_feature"});
      // Either field may carry the word, in any letter case. Matching elements share two fixed
      // ids, so for each id the first element with a usable window wins.
      const bool spark = ascii_lower(limit_name).find("spark") != std::string::npos ||
                         ascii_lower(feature).find("spark") != std::string::npos;
      if (spark) {
        parse_codex_window(windows, window_at(element, "rate_limit", "primary_window"), "spark", "Spark", true, now_ms);
        parse_codex_window(windows, window_at(element, "rate_limit", "secondary_window"), "spark-secondary", "Spark",
                           false, now_ms);
        continue;
      }
      // Any other limit is kept too, named after itself.
      const std::string name = !limit_name.empty() ? limit_name : !feature.empty() ? feature : "additional";
      // Names that reduce to the same id collide: after "GPT-5 Max", a limit called "gpt 5 max"
      // adds nothing under an id already taken.
      const std::string id = additional_limit_id(name);
      parse_codex_window(windows, window_at(element, "rate_limit", "primary_window"), id, name, true, now_ms);
      parse_codex_window(windows, window_at(element, "rate_limit", "secondary_window"), id + "-secondary", name, false,
                         now_ms);
      // Replaces the generic label the parser has just set with the limit's own name. The group
      // test protects a window that had the id first: a limit named "Primary" reduces to
      // "primary", but the main window has no group and keeps its label.
      for (auto& w : windows)
        if (w.group == name && (w.id == id || w.id == id + "-secondary")) w.label = name;
    }
  }
  parse_codex_window(windows, window_at(response, "code_review_rate_limit", "primary_window"), "code-review",
                     "codeReview", true, now_ms);
  parse_codex_window(windows, window_at(response, "code_review_rate_limit", "secondary_window"),
                     "code-review-secondary", "codeReview", false, now_ms);
  return windows;
}

std::optional<FetchedUsage> parse_codex_rollout_rate_limits(const fs::path& config_dir, uint64_t now_ms) {
  const fs::path sessions = config_dir / "sessions";
  std::error_code ec;
  if (!fs::is_directory(sessions, ec)) return std::nullopt;
  // Only this one file is tried; if its limits cannot be read, older rollouts are not consulted.
  auto file = newest_rollout_file(sessions);
  if (!file) return std::nullopt;
  auto limits = rollout_rate_limits(*file);
  if (!limits || !limits->is_object()) return std::nullopt;
  std::vector<LimitWindow> windows;
  if (auto it = limits->find("primary"); it != limits->end())
    parse_codex_window(windows, *it, "primary", std::nullopt, true, now_ms, CodexWindowNames::Rollout);
  if (auto it = limits->find("secondary"); it != limits->end())
    parse_codex_window(windows, *it, "secondary", std::nullopt, false, now_ms, CodexWindowNames::Rollout);
  if (windows.empty()) return std::nullopt;
  FetchedUsage usage;
  usage.windows = std::move(windows);
  if (auto plan = limits->find("plan_type"); plan != limits->end() && plan->is_string())
    usage.plan = plan->get<std::string>();
  usage.source = "rollout";
  // The figures are as old as the rollout's last write, not as the fetch.
  if (const uint64_t written = file_modified_ms(*file); written != 0) usage.observedAtMs = written;
  usage.fidelity = Fidelity::Derived;
  return usage;
}

UsageFetchResult codex_fetch_usage(const UsageFetchInput& input) {
  const fs::path dir = target_folder(input.target);
  // While a backoff holds the endpoint back, neither the login nor the network
  // is touched; it reads as the rate limit it is (the collector keeps its end).
  UsageFetchResult outcome = input.backoff_active
                                 ? UsageFetchResult(UsageFetchError::rate_limited(now_unix_ms() + kMinRateLimitWaitMs))
                                 : fetch_from_endpoint(input, dir);
  // Only success ends the fetch here. An error, even a missing login, may still be covered by
  // local figures, which then replace it in the answer.
  if (std::holds_alternative<FetchedUsage>(outcome)) return outcome;
  if (auto rollout = parse_codex_rollout_rate_limits(dir, now_unix_ms())) return *rollout;
  // Each fault keeps its own kind, as for Claude: a missing curl, a network
  // failure or a bad answer never pass for a timeout.
  return outcome;
}

}  // namespace velmor::usage
