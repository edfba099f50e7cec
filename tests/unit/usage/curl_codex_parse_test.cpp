/*
 * These tests pin down how raw curl output becomes a status, headers and a body, how a Retry-After
 * value becomes a waiting time, and how Codex limits become LimitWindow records. Windows come from
 * two inputs: the JSON answer of the usage endpoint, and the session files under the .codex
 * folder, which use partly different member names. Expected values are written out in milliseconds
 * and fractions, while the inputs give seconds, minutes and percent. Current time is passed in as
 * an argument, so results do not depend on the clock. The rollout test builds its files in a
 * temporary home and sets their write times itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "fakes/temp_home.h"
#include "notch/usage/codex_provider.h"
#include "notch/usage/usage_curl.h"

using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;

TEST(CurlOutput, SplitsHeadsAndBody) {
  struct Case {
    std::string output;
    uint16_t status;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}",
       200,
       {{"content-type", "application/json"}},
       "{\"a\":1}"},
      {"HTTP/1.1 100 Continue\n\nHTTP/2 204\nX-A:  b c \n\nbody\r\n", 204, {{"x-a", "b c"}}, "body\r\n"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", 200, {{"a", "1"}}, ""},
      {"HTT", 0, {}, "HTT"},
      {"{\"x\":1}", 0, {}, "{\"x\":1}"},
      {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 404 Nope\r\nB: 2\r\n\r\n", 404, {{"b", "2"}}, ""},
      {"HTTP/1.1 abc\r\nA: 1\r\n\r\nx", 0, {{"a", "1"}}, "x"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\nHTTP/1.1 abc\r\n\r\n", 200, {}, ""},
      {"HTTP/1.1 +201 Created\r\nA: 1\r\nHTTP/1.1 x\r\nB: 2\r\n\r\n", 201, {{"b", "2"}}, ""},
      {"HTTP/1.1 200 OK\r\nLocation: http://a:b/c\r\nno colon here\r\n  Mixed-Case : v \r\n\r\n",
       200,
       {{"location", "http://a:b/c"}, {"mixed-case", "v"}},
       ""},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF ok", 200, {}, "\xEF\xBF\xBD ok"},
  };
  for (const auto& c : cases) {
    auto r = parse_curl_output(c.output);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.headers, c.headers) << c.output;
    EXPECT_EQ(r.body, c.body) << c.output;
  }
}

TEST(CurlOutput, RetryAfter) {
  const uint64_t now = 1'700'000'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"120", 120'000},
      {" 1.5 ", 1'500},
      {"0", 0},
      {"-3", 0},
      {"+2", 2'000},
      {"nan", 0},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"1e400", std::numeric_limits<uint64_t>::max()},
      {"Tue, 14 Nov 2023 22:13:50 GMT", 30'000},
      {"14 Nov 2023 22:13:50 +0000", 30'000},
      {"Tue, 14 Nov 2023 23:13:50 +0100", 30'000},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},
      {"Thu, 01 Jan 1960 00:00:00 GMT", 0},
  };
  // A number counts as seconds and may be fractional or signed: " 1.5 " gives 1500 ms. Negative
  // values and "nan" give 0, and "1e400", too large for a double, gives the largest uint64_t.
  // Other text is tried as a date, and the result is its distance from now: 23:13:50 +0100 is
  // 22:13:50 GMT, 30 seconds ahead. Past dates give 0, even one before 1970, while unreadable text
  // gives no value, which callers can tell apart from 0.
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after_ms(c.value, now), c.ms) << c.value;

  // With a repeated header the first value is returned, here "120" and not "5".
  HeaderList headers = {{"x", "1"}, {"retry-after", "120"}, {"retry-after", "5"}};
  EXPECT_EQ(find_retry_after_header(headers), "120");
  EXPECT_FALSE(find_retry_after_header({{"x", "1"}}).has_value());
  // The lookup above uses the lowercase name, which works because the parser lowercases header
  // names.
  EXPECT_EQ(parse_curl_output("HTTP/1.1 429 x\r\nRetry-After: 7\r\n\r\n").headers, (HeaderList{{"retry-after", "7"}}));

  // The wait: at least a minute, at most a day, and never past the end of time.
  auto until = [](const char* value, uint64_t at) {
    // A null value stands for an answer without the header, which must lead to the same one-minute
    // wait as an unreadable value.
    CurlResponse r;
    r.status = 429;
    if (value) r.headers = {{"retry-after", value}};
    return rate_limited_until_ms(r, at);
  };
  EXPECT_EQ(until("120", now), now + 120'000);
  EXPECT_EQ(until("10", now), now + 60'000);
  EXPECT_EQ(until(nullptr, now), now + 60'000);
  EXPECT_EQ(until("soon", now), now + 60'000);
  EXPECT_EQ(until("3600", now), now + 3'600'000);
  EXPECT_EQ(until("99999999999999", now), now + 86'400'000);
  EXPECT_EQ(until("1e400", now), now + 86'400'000);
  // Only 5 ms are left before the largest uint64_t, so a plain addition of 120,000 would wrap to a
  // time long past and end the wait at once. The sum stops at the maximum instead.
  EXPECT_EQ(until("120", std::numeric_limits<uint64_t>::max() - 5), std::numeric_limits<uint64_t>::max());
}

TEST(CodexUsage, EndpointWindows) {
  const uint64_t now = 1'000'000;
  // The body mixes usable members with ones of the wrong type or range: a numeric
  // "metered_feature", a length of -1, a reset of 2.5 and a length given as a string. Such a
  // member is treated as absent, and its window is still kept.
  json body = {
      {"plan_type", "pro"},
      {"rate_limit",
       {{"primary_window",
         {{"used_percent", 42.5},
          {"limit_window_seconds", 18000},
          {"reset_at", 1700000000},
          {"reset_after_seconds", 60}}},
        {"secondary_window", {{"used_percent", 100}, {"limit_window_seconds", 0}, {"reset_after_seconds", 60}}}}},
      {"additional_rate_limits",
       json::array({{{"limit_name", "Other"},
                     {"metered_feature", 5},
                     {"rate_limit", {{"primary_window", {{"used_percent", 1}}}}}},
                    {{"limit_name", "GPT-5-Codex-SPARK"},
                     {"rate_limit",
                      {{"primary_window", {{"used_percent", 3}, {"limit_window_seconds", -1}}},
                       {"secondary_window", {{"used_percent", 4}, {"reset_at", 2.5}}}}}},
                    {{"limit_name", "x"},
                     {"metered_feature", "spark_mode"},
                     {"rate_limit", {{"primary_window", {{"used_percent", 99}}}}}}})},
      {"code_review_rate_limit",
       {{"primary_window", {{"used_percent", 5}, {"limit_window_seconds", "18000"}}},
        {"secondary_window", {{"used_percent", 6}}}}},
  };
  // Output order is fixed: the main limits, then the additional ones in array order, then code
  // review. Spark is recognised in any letter case in "limit_name", or through "metered_feature",
  // and only the first such element gives windows.
  auto ws = parse_codex_wham_usage(body, now);
  std::vector<std::string> ids;
  for (const auto& w : ws) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"primary", "secondary", "other", "spark", "spark-secondary", "code-review",
                                           "code-review-secondary"}));
  ASSERT_EQ(ws.size(), 7u);
  EXPECT_EQ(ws[2], (LimitWindow{"other", "Other", "Other", 0.01, std::nullopt, std::nullopt}))
      << "a limit that is not Spark is kept under its own name";
  // Erasing the "other" window moves the later ones down by one, so index 2 below is "spark".
  ws.erase(ws.begin() + 2);
  // The absolute "reset_at" wins over "reset_after_seconds", which would have given 1,060,000. A
  // positive length, 18000 s or 18,000,000 ms, also turns the label into "duration".
  EXPECT_EQ(ws[0], (LimitWindow{"primary", std::nullopt, "duration", 0.425, 1700000000000ull, 18000000ull}));
  // A length of 0 is kept as 0 and not dropped, but it does not earn the "duration" label, so the
  // secondary window falls back to "longWindow".
  EXPECT_EQ(ws[1], (LimitWindow{"secondary", std::nullopt, "longWindow", 1.0, now + 60'000, 0ull}));
  EXPECT_EQ(ws[2], (LimitWindow{"spark", "Spark", "session", 0.03, std::nullopt, std::nullopt}))
      << "the second Spark element adds nothing";
  EXPECT_EQ(ws[3], (LimitWindow{"spark-secondary", "Spark", "longWindow", 0.04, std::nullopt, std::nullopt}));
  EXPECT_EQ(ws[4], (LimitWindow{"code-review", "codeReview", "session", 0.05, std::nullopt, std::nullopt}));
  // Without "used_percent" there is no window at all, even if a reset time is given.
  EXPECT_TRUE(parse_codex_wham_usage(json{{"rate_limit", {{"primary_window", {{"reset_at", 5}}}}}}, now).empty());
  EXPECT_TRUE(parse_codex_wham_usage(json::array(), now).empty());
}

// The endpoint's names win over Codex's own where both are given; the endpoint
// reads only its own.
TEST(CodexUsage, RolloutWindowNames) {
  // Each pair of names disagrees on purpose. The length must come from 3600 seconds, not 300
  // minutes, and the reset from 1000, not 2000.
  const json both = {{"used_percent", 50},
                     {"limit_window_seconds", 3600},
                     {"window_minutes", 300},
                     {"reset_at", 1000},
                     {"resets_at", 2000}};
  const json own = {{"used_percent", 50}, {"window_minutes", 0}, {"resets_at", 2000}, {"reset_after_seconds", 60}};
  // Using at(0) makes a missing window throw and fail the test, where plain indexing would read
  // past the end.
  auto one = [](const json& object, CodexWindowNames names) {
    std::vector<LimitWindow> ws;
    parse_codex_window(ws, object, "secondary", std::nullopt, false, 5'000, names);
    return ws.at(0);
  };
  EXPECT_EQ(one(both, CodexWindowNames::Rollout),
            (LimitWindow{"secondary", std::nullopt, "duration", 0.5, 1'000'000ull, 3'600'000ull}));
  EXPECT_EQ(one(own, CodexWindowNames::Rollout),
            (LimitWindow{"secondary", std::nullopt, "longWindow", 0.5, 2'000'000ull, 0ull}))
      << "an absolute reset time beats one worked out from now";
  // With the endpoint's names "window_minutes" and "resets_at" go unread, so the length is empty
  // and the reset is worked out as 5,000 + 60,000.
  EXPECT_EQ(one(own, CodexWindowNames::Endpoint),
            (LimitWindow{"secondary", std::nullopt, "longWindow", 0.5, 65'000ull, std::nullopt}));
}

// Every additional limit is kept, named after its "limit_name" (else its
// "metered_feature"), with its reset and length.
TEST(CodexUsage, AdditionalLimitsAreKept) {
  // The id is the name in lowercase with spaces and underscores turned into hyphens, while group
  // and label keep the original spelling. The label stays the name even when a length is known,
  // unlike the main windows. An element with neither name gets the id "additional".
  const json body = {
      {"rate_limit", {{"primary_window", {{"used_percent", 10}}}}},
      {"additional_rate_limits",
       json::array({{{"limit_name", "GPT-5 Max"},
                     {"rate_limit",
                      {{"primary_window", {{"used_percent", 95}, {"limit_window_seconds", 18000}, {"reset_at", 1800}}},
                       {"secondary_window", {{"used_percent", 40}, {"limit_window_seconds", 604800}}}}}},
                    {{"metered_feature", "image_gen"}, {"rate_limit", {{"primary_window", {{"used_percent", 7}}}}}},
                    {{"rate_limit", {{"primary_window", {{"used_percent", 1}}}}}}})},
  };
  const auto ws = parse_codex_wham_usage(body, 0);
  ASSERT_EQ(ws.size(), 5u);
  EXPECT_EQ(ws[1], (LimitWindow{"gpt-5-max", "GPT-5 Max", "GPT-5 Max", 0.95, 1'800'000ull, 18'000'000ull}));
  EXPECT_EQ(ws[2], (LimitWindow{"gpt-5-max-secondary", "GPT-5 Max", "GPT-5 Max", 0.4, std::nullopt, 604'800'000ull}));
  EXPECT_EQ(ws[3].id, "image-gen");
  EXPECT_EQ(ws[3].label, "image_gen");
  EXPECT_EQ(ws[4].id, "additional");
}

// "Seconds until the reset" plus the local clock is kept to the whole second:
// answers fetched a few hundred milliseconds apart name one instant.
TEST(CodexUsage, ComputedResetTimesAreWholeSeconds) {
  // The sum is rounded to the nearest second, not cut: 1,799,999,999,600 + 60,000 ends in 59,600
  // and goes up, while the last case ends in 60,400 and goes down. Cutting would put the first
  // case one second early.
  const json window = {{"used_percent", 30}, {"reset_after_seconds", 60}};
  for (const uint64_t now : {1'799'999'999'600ull, 1'800'000'000'000ull, 1'800'000'000'400ull}) {
    std::vector<LimitWindow> ws;
    parse_codex_window(ws, window, "primary", std::nullopt, true, now);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].resetsAtMs, 1'800'000'060'000ull) << now;
  }
}

namespace {

// Sets access and write time alike. The nanosecond part lets two files differ by less than a
// second. Call it after writing the file, since a write changes the time again.
void set_mtime(const fs::path& p, time_t secs, long nsec = 0) {
  struct timespec t[2] = {{secs, nsec}, {secs, nsec}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

}  // namespace

TEST(CodexUsage, RolloutFallback) {
  TempHome env;
  const fs::path dir = env.home() / ".codex";
  const fs::path day = dir / "sessions" / "2026" / "03" / "04";
  // Here "rate_limits" sits inside "payload", while the first line of a.jsonl has it at the top
  // level.
  const std::string limits =
      R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"plan_type":"plus",)"
      R"("primary":{"used_percent":12,"window_minutes":300,"resets_at":1800000000},"secondary":{"used_percent":3}}}})";
  EXPECT_FALSE(parse_codex_rollout_rate_limits(dir, 0).has_value()) << "no sessions folder";

  // Of two lines the later counts; Codex's own "window_minutes" and
  // "resets_at" give the window's length and reset, as the usage report reads them.
  TempHome::write(day / "a.jsonl", R"({"rate_limits":{"primary":{"used_percent":99}}})"
                                   "\n" +
                                       limits + "\n{}\n");
  // The closing "{}" line has no limits and is passed over, so the last line that has them is
  // used.
  auto u = parse_codex_rollout_rate_limits(dir, 0);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->source, "rollout");
  EXPECT_EQ(u->fidelity, Fidelity::Derived);
  EXPECT_EQ(u->plan, "plus");
  ASSERT_EQ(u->windows.size(), 2u);
  // 300 minutes times 60,000 gives 18,000,000 ms.
  EXPECT_EQ(u->windows[0],
            (LimitWindow{"primary", std::nullopt, "duration", 0.12, 1'800'000'000'000ull, 18'000'000ull}));
  EXPECT_EQ(u->windows[1], (LimitWindow{"secondary", std::nullopt, "longWindow", 0.03, std::nullopt, std::nullopt}));

  // The newest file by time, not by name; its last "rate_limits" line is
  // broken, so nothing (earlier lines are not tried).
  TempHome::write(day / "z.jsonl", limits + "\n" + R"({"rate_limits": {"primary": )" + "\n");
  set_mtime(day / "a.jsonl", 2000, 1);
  set_mtime(day / "z.jsonl", 2000, 0);
  EXPECT_TRUE(parse_codex_rollout_rate_limits(dir, 0).has_value()) << "a.jsonl is newer by 1 ns";
  EXPECT_EQ(parse_codex_rollout_rate_limits(dir, 0)->observedAtMs, 2'000'000u) << "as old as the rollout's write";
  // Now z.jsonl is the newest by 1 ns. Its broken line ends the search, and the older a.jsonl,
  // which is readable, is not used instead.
  set_mtime(day / "z.jsonl", 2000, 2);
  EXPECT_FALSE(parse_codex_rollout_rate_limits(dir, 0).has_value());

  // Only the last 256 KiB are read.
  std::string big = limits + "\n" + std::string(1024 * 1024, 'x') + "\n";
  // The limits line lies about 1 MiB before the end, outside the part that is read.
  TempHome::write(day / "z.jsonl", big);
  // At 3000 this file is newer than a.jsonl at 2000, so the empty result comes from the size limit
  // and not from the choice of file.
  set_mtime(day / "z.jsonl", 3000);
  EXPECT_FALSE(parse_codex_rollout_rate_limits(dir, 0).has_value());
  // With the limits at the end, the read starts in the middle of the long "x" line. That partial
  // line does no harm, nor does the "\r\n" ending.
  TempHome::write(day / "z.jsonl", std::string(1024 * 1024, 'x') + "\n" + limits + "\r\n");
  set_mtime(day / "z.jsonl", 3000);
  EXPECT_TRUE(parse_codex_rollout_rate_limits(dir, 0).has_value());
}
