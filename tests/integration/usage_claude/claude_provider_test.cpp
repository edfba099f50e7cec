/*
 * Checks which source a Claude usage figure is taken from: the claude program's own report, the
 * HTTP endpoint, a status line file or the desktop app's cache. Each test works in a temporary
 * home, with a loopback server as the endpoint and a linked fake as the program, so what it
 * installs, writes or serves decides which source can answer. The source field of the result names
 * the one used, and the server's list of requests shows whether the endpoint was asked. Several
 * tests change the same files step by step, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "fakes/loopback_http.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_home.h"
#include "notch/usage/claude_desktop_cache.h"
#include "notch/usage/claude_probe.h"
#include "notch/usage/claude_provider.h"
#include "notch/usage/usage_collector.h"

using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::LoopbackHttp;
using velmor::fakes::ScopedEnv;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFake = fs::path(VELMOR_SOURCE_DIR) / "tests" / "fakes" / "claude-usage";

// Builds a raw response. extra goes in before the blank line, so each header in it must end with
// its own "\r\n". No length is sent; closing the connection marks the end of the body.
std::string http(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

// Reads one JSON value per line. A missing file gives an empty list, while a broken line throws
// and so fails the test.
std::vector<json> read_lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

}  // namespace

class ClaudeProvider : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }

  // The default address is a loopback port where normally nothing listens, so a test that starts
  // no server cannot reach the real endpoint by mistake.
  UsageFetchInput input(const std::string& base = "http://127.0.0.1:1") {
    UsageFetchInput in;
    // The id is also the key under which the collector stores its results and the name of the
    // status line file, so the tests below repeat it literally.
    in.target.id = "claude-work";
    in.target.slug = "work";
    in.target.folder = folder;
    in.target.configDir = folder.native();
    in.home_dir = env.home();
    in.app_data_dir = env.data();
    in.endpoints.anthropic_base = base;
    // The cache folder lies beside the home folder and does not exist until a test writes an entry
    // into it.
    in.endpoints.desktop_cache_dir = env.home().parent_path() / "desktop-cache";
    return in;
  }
  void credentials(const json& creds) { TempHome::write(folder / ".credentials.json", creds.dump()); }
  // By default the token is good for another 3,600,000 ms, which is one hour.
  static json token(int64_t expires_in_ms = 3'600'000) {
    return {{"claudeAiOauth",
             {{"accessToken", "tok-secret"},
              {"expiresAt", static_cast<int64_t>(now_unix_ms()) + expires_in_ms},
              {"subscriptionType", "max"}}}};
  }
  // If the fetch succeeds after all, the test is marked as failed and an empty error is returned,
  // so the caller's comparison can still run.
  UsageFetchError error_of(const UsageFetchInput& in) {
    auto r = claude_fetch_usage(in);
    EXPECT_TRUE(std::holds_alternative<UsageFetchError>(r));
    return std::holds_alternative<UsageFetchError>(r) ? std::get<UsageFetchError>(r) : UsageFetchError{};
  }
  // The link makes the fake findable in the home folder, which is not on the PATH set below. Call
  // it once per test: creating the link a second time would throw.
  void install_fake() {
    fs::create_directories(env.home() / ".local" / "bin");
    fs::create_symlink(kFake, env.home() / ".local" / "bin" / "claude");
  }

  TempHome env;
  // env must stay above this line, because the folder is derived from its home path.
  fs::path folder = env.home() / ".claude-work";
  // No Claude program on the PATH unless a test puts the fake in the home folder.
  ScopedEnv path{"PATH", std::string("/usr/local/bin:/usr/bin:/bin")};
};

TEST_F(ClaudeProvider, EndpointAnswersAndStatuses) {
  // The server reads this text anew for every request, so the test changes the next response by
  // assigning to it.
  velmor::fakes::SharedText answer;
  LoopbackHttp server([&](const std::string&) { return answer.get(); });
  credentials(token());
  answer = http(200, json{{"five_hour", {{"utilization", 25}, {"resets_at", "2001-01-01T00:00:00Z"}}},
                          {"seven_day", {{"utilization", 50}}}}
                         .dump());
  auto r = claude_fetch_usage(input(server.base()));
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(r));
  const auto& u = std::get<FetchedUsage>(r);
  EXPECT_EQ(u.source, "anthropicApi");
  // The plan comes from subscriptionType in the credentials; the response does not mention one.
  EXPECT_EQ(u.plan, "max");
  ASSERT_EQ(u.windows.size(), 2u);
  // 2001-01-01 at midnight UTC is 978,307,200 seconds after the epoch, here in milliseconds.
  EXPECT_EQ(u.windows[0].resetsAtMs, 978'307'200'000u) << "a passed reset is returned as it came";
  const std::string request = server.requests().at(0);
  // The space after the path is part of the check: it shows that the path ends there, with no
  // query behind it.
  EXPECT_NE(request.find("GET /api/oauth/usage "), std::string::npos);
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-secret\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nanthropic-beta: oauth-2025-04-20\r\n"), std::string::npos);

  // A 200 is not enough by itself: an empty object means that nothing is metered, and a body that
  // is not JSON counts as a bad status, with 200 kept as its number.
  struct Case {
    int status;
    std::string body;
    FetchErrorKind kind;
  } cases[] = {{200, "{}", FetchErrorKind::NothingMetered},
               {200, "not json", FetchErrorKind::BadStatus},
               {401, "", FetchErrorKind::NeedsAuth},
               {403, "", FetchErrorKind::NeedsAuth},
               {500, "", FetchErrorKind::BadStatus}};
  for (const auto& c : cases) {
    answer = http(c.status, c.body);
    auto e = error_of(input(server.base()));
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    if (c.kind == FetchErrorKind::BadStatus) {
      EXPECT_EQ(e.status, c.status);
    }
  }
  // The wait is never shorter than a minute: 30 s is raised to 60,000 ms, 120 s is kept as 120,000
  // ms, and a missing header gives 60,000 ms. The first two rows also show that the header's case
  // does not matter.
  struct Wait {
    std::string header;
    uint64_t wait_ms;
  } waits[] = {{"retry-after: 30\r\n", 60'000}, {"Retry-After: 120\r\n", 120'000}, {"", 60'000}};
  for (const auto& w : waits) {
    answer = http(429, "", w.header);
    // The clock moves during the fetch, so the deadline is held between the wait added to the time
    // before and the wait added to the time after.
    const uint64_t before = now_unix_ms();
    auto e = error_of(input(server.base()));
    EXPECT_EQ(e.kind, FetchErrorKind::RateLimited);
    EXPECT_GE(e.until_ms, before + w.wait_ms);
    EXPECT_LE(e.until_ms, now_unix_ms() + w.wait_ms);
  }
}

TEST_F(ClaudeProvider, CredentialRules) {
  // The server would answer every request with good figures, so the errors below come from the
  // credentials file or the backoff, not from the endpoint.
  LoopbackHttp server([&](const std::string&) { return http(200, json{{"five_hour", {{"utilization", 1}}}}.dump()); });
  auto in = input(server.base());
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::NeedsAuth) << "no credentials";
  // The JSON breaks off in the middle. The next case is a byte that can never occur in UTF-8; both
  // count as having no credentials.
  TempHome::write(folder / ".credentials.json", "{\"claudeAiOauth\": ");
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::NeedsAuth);
  TempHome::write(folder / ".credentials.json", "\xFF");
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::NeedsAuth);
  // A readable file with an empty token is told apart from a broken one: it means that the owner
  // signed out.
  credentials({{"claudeAiOauth", {{"accessToken", ""}}}});
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::SignedOutByOwner);
  // One millisecond past the expiry is already too late.
  credentials({{"claudeAiOauth", {{"accessToken", "t"}, {"expiresAt", now_unix_ms() - 1}}}});
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::TokenExpired);
  EXPECT_TRUE(server.requests().empty()) << "no request without a usable token";
  // Taken as milliseconds, 1.5 would lie far in the past and the token would be refused. As it is
  // not a whole number, the token is used as if no expiry were given.
  credentials({{"claudeAiOauth", {{"accessToken", "t"}, {"expiresAt", 1.5}}}});
  EXPECT_TRUE(std::holds_alternative<FetchedUsage>(claude_fetch_usage(in))) << "a fractional expiry is ignored";
  // The token at the top level of the file, surrounded by white space.
  TempHome::write(folder / ".credentials.json", "\n  {\"accessToken\": \"top\"}  \n");
  EXPECT_TRUE(std::holds_alternative<FetchedUsage>(claude_fetch_usage(in)));
  EXPECT_NE(server.requests().back().find("Bearer top\r\n"), std::string::npos);
  // Root can read a file whatever its mode, so this case is left out when the tests run as root.
  if (::geteuid() != 0) {
    ::chmod((folder / ".credentials.json").c_str(), 0);
    EXPECT_EQ(error_of(in).kind, FetchErrorKind::AccessDenied);
  }
  // A backoff holds the request back but not the local sources.
  const size_t asked = server.requests().size();
  // For users other than root the credentials are still unreadable at this point, and yet the
  // answer is RateLimited: the backoff is reported ahead of trouble with the file.
  in.backoff_active = true;
  EXPECT_EQ(error_of(in).kind, FetchErrorKind::RateLimited);
  EXPECT_EQ(server.requests().size(), asked);
  TempHome::write(
      env.data() / "ai-usage" / "claude" / "claude-work.json",
      json{{"updatedAtMs", now_unix_ms()}, {"windows", {{{"id", "five_hour"}, {"usedPercent", 3}}}}}.dump());
  // The backoff is still active here, but the fresh status line file is on disk and needs no
  // request.
  auto local = claude_fetch_usage(in);
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(local));
  EXPECT_EQ(std::get<FetchedUsage>(local).source, "statusline");
}

TEST_F(ClaudeProvider, ProbeRunsTheProgramPrivately) {
  install_fake();
  const fs::path record = env.home().parent_path() / "runs.jsonl";
  ScopedEnv rec("FAKE_CLAUDE_RECORD", record.native());
  // The test process carries a wrong folder in its environment, so the checks on "config" show
  // whether the probe replaces or drops it.
  ScopedEnv inherited("CLAUDE_CONFIG_DIR", std::string("/somewhere/else"));
  // The zone is fixed, and tzset makes the C library read it again, so local time does not depend
  // on the machine.
  ScopedEnv zone("TZ", std::string("UTC"));
  ::tzset();
  ProbeOptions options;
  options.work_dir = probe_work_dir(env.data());
  auto in = input();

  // With no memory passed in, the probe has to run the program.
  auto u = run_claude_usage_probe(std::nullopt, in.target, env.home(), now_unix_ms(), options);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->source, "cli");
  EXPECT_EQ(u->plan, "max 20x");
  ASSERT_EQ(u->windows.size(), 3u);
  EXPECT_EQ(u->windows[0].id, "session");
  EXPECT_DOUBLE_EQ(*u->windows[0].usedFraction, 0.125);
  EXPECT_TRUE(u->windows[1].resetsAtMs.has_value());
  auto runs = read_lines(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"--print", "--no-session-persistence", "--strict-mcp-config", "/usage"}));
  EXPECT_EQ(runs[0]["cwd"], options.work_dir.native());
  EXPECT_EQ(runs[0]["pwd"], options.work_dir.native());
  EXPECT_EQ(runs[0]["config"], folder.native());
  // lstat does not follow links, so the mode belongs to the work folder itself. It must be open to
  // its owner alone.
  struct stat st {};
  ASSERT_EQ(::lstat(options.work_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The default folder: the program's own CLAUDE_CONFIG_DIR is not passed on.
  in.target.slug.reset();
  // Without a slug the target counts as the default folder: the program sees neither the inherited
  // value nor the target's own folder.
  ASSERT_TRUE(run_claude_usage_probe(std::nullopt, in.target, env.home(), now_unix_ms(), options).has_value());
  EXPECT_TRUE(read_lines(record).back()["config"].is_null());

  // A memory from a minute ago is handed back without a run.
  ProbeMemory memory{now_unix_ms() - 60'000, *u};
  // The record still holds the two runs from above, which shows that the third call started
  // nothing.
  EXPECT_EQ(run_claude_usage_probe(memory, in.target, env.home(), now_unix_ms(), options), *u);
  EXPECT_EQ(read_lines(record).size(), 2u);
}

TEST_F(ClaudeProvider, ProbeFailuresGiveNothing) {
  install_fake();
  ProbeOptions options;
  options.work_dir = probe_work_dir(env.data());
  options.timeout = 1500ms;
  // The mode is set only while the lambda runs, and no memory is passed, so each call is a fresh
  // run that the one before cannot influence.
  auto run = [&](const char* mode) {
    ScopedEnv m("FAKE_CLAUDE_MODE", std::string(mode));
    return run_claude_usage_probe(std::nullopt, input().target, env.home(), now_unix_ms(), options);
  };
  EXPECT_FALSE(run("exit1").has_value());
  // A report that lacks the session figures is dropped whole, not returned in part.
  EXPECT_FALSE(run("weekly-only").has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("hang").has_value());
  // The probe's limit is 1.5 s. The wide margin keeps a slow machine from failing the test and
  // still catches a probe that waits for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended at the time limit";
  // A megabyte of output before the report neither stalls the program nor hides the report.
  auto big = run("big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->windows.at(0).id, "session");

  // A planted link in place of the work folder: the program is not run.
  fs::remove_all(options.work_dir);
  // The link leads to a real, writable folder, so being a link is the only reason for the refusal.
  // The earlier runs had made the true work folder, which is why it is removed first.
  fs::create_directories(env.home() / "planted");
  fs::create_directory_symlink(env.home() / "planted", options.work_dir);
  EXPECT_FALSE(run("report").has_value());
}

TEST_F(ClaudeProvider, SourceOrderAndDesktopCacheTime) {
  install_fake();
  credentials(token());
  LoopbackHttp server([&](const std::string&) { return http(200, json{{"five_hour", {{"utilization", 9}}}}.dump()); });
  // Both the program and the endpoint could answer here, so the result shows which comes first.
  auto in = input(server.base());
  // The probe answers; the endpoint is not asked.
  auto r = claude_fetch_usage(in);
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(r));
  EXPECT_EQ(std::get<FetchedUsage>(r).source, "cli");
  EXPECT_TRUE(server.requests().empty());

  // Through the collector: a fruitless cache scan is recorded, and a scan
  // younger than five minutes is skipped.
  UsageStore store;
  CollectorOptions options;
  options.endpoints = in.endpoints;
  // The cache folder does not exist yet, so this scan can find nothing, but its time must be
  // recorded all the same.
  ASSERT_TRUE(usage_collect_snapshots(store, {in.target}, env.home(), env.data(), options).ok());
  uint64_t scanned_at = 0;
  {
    // The store's state is read under its lock. The count check comes before the lookup because
    // operator[] would add a missing entry and hide the failure.
    std::lock_guard lk(store.mu);
    ASSERT_EQ(store.state.desktop_cache_at_ms.count("claude-work"), 1u);
    scanned_at = store.state.desktop_cache_at_ms["claude-work"];
    EXPECT_EQ(store.state.archive["claude-work"].source, "cli");
  }
  EXPECT_GT(scanned_at, 0u);

  // A matching cache entry appears: within five minutes it is not looked at.
  TempHome::write(env.home() / ".claude-work" / ".claude.json", R"({"oauthAccount": {"organizationUuid": "o"}})");
  // Builds the cache entry by hand: eight bytes of the number, lowest byte first, four zero bytes,
  // the key's length in four bytes, eight more zero bytes, then the key and the JSON body. The key
  // has 43 characters, so its length fits in the first of its four bytes. The "o" in the key must
  // equal the organizationUuid written above, or the entry would not match this account.
  std::string entry(8, '\0');
  const uint64_t magic = 0xfcfb6d1ba7725c30ULL;
  for (int i = 0; i < 8; ++i) entry[static_cast<size_t>(i)] = static_cast<char>((magic >> (8 * i)) & 0xFF);
  const std::string key = "https://claude.ai/api/organizations/o/usage";
  entry += std::string(4, '\0') + std::string(1, static_cast<char>(key.size())) + std::string(3, '\0') +
           std::string(8, '\0') + key + json{{"seven_day", {{"utilization", 70}}}}.dump();
  TempHome::write(in.endpoints.desktop_cache_dir / "e_0", entry);
  // The limit is tested from both sides. At 299,000 ms, one second short of five minutes, the
  // cache is skipped and the program answers; at 300,000 ms the scan is due, and its figures win
  // even though the program could still answer.
  in.desktop_cache_at_ms = now_unix_ms() - 299'000;
  EXPECT_EQ(std::get<FetchedUsage>(claude_fetch_usage(in)).source, "cli");
  in.desktop_cache_at_ms = now_unix_ms() - 300'000;
  EXPECT_EQ(std::get<FetchedUsage>(claude_fetch_usage(in)).source, "desktopCache");
}
