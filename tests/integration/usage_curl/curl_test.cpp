// curl_get and the Codex provider against a loopback server through Debian's curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/loopback_http.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_home.h"
#include "notch/usage/codex_provider.h"
#include "notch/usage/usage_collector.h"
#include "notch/usage/usage_curl.h"
#include "support/base64url.h"
#include "support/eventually.h"
#include "support/proc.h"

using namespace velmor::usage;
using nlohmann::json;
using velmor::fakes::LoopbackHttp;
using velmor::fakes::ScopedEnv;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A distinctive text, so that finding it in a request, or missing it in a command line, cannot be
// a chance match.
const char* kToken = "tok-Secret-9f8e7d";

// The command lines of this program's curl children, as /proc shows them.
std::vector<std::string> curl_children() {
  std::vector<std::string> out;
  for (const auto& p : velmor::support::live_children())
    if (p.comm == "curl") out.push_back(velmor::support::proc_cmdline(p.pid));
  return out;
}

// Callers that only need a delay bounded by the limit ignore the result: the stopper threads below
// go on after 10 s even if the condition never held, so a broken test fails instead of hanging.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  return velmor::support::eventually(pred, limit);
}

// Replaces whatever an earlier case left at this path. The permissions are set after the write
// because a new file has no execute bit, and without it the fake curl could not be started.
void write_program(const fs::path& p, const std::string& text) {
  TempHome::write(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// Only the middle part depends on the claims. The signature is the literal text "sig", so these
// tokens serve only code that reads the claims without verifying them.
std::string jwt(const json& claims) {
  return "eyJhbGciOiJub25lIn0." + velmor::support::base64url(claims.dump()) + ".sig";
}

}  // namespace

TEST(CurlGet, ReadsTheResponseAndKeepsTheTokenOffTheCommandLine) {
  std::vector<std::string> cmdlines;
  LoopbackHttp server([&](const std::string&) {
    // Runs on the server's thread before the answer is sent, so curl is still waiting and must
    // show up in the list. The test thread reads cmdlines only after server.requests() has taken
    // the mutex that the server locks after this handler, which orders the write before the read.
    cmdlines = curl_children();
    return std::string(
        "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nX-Mixed:  a:b \r\n"
        "Content-Length: 9\r\nConnection: close\r\n\r\n{\"e\":\"\xFF\"}");
  });
  const HeaderList headers = {{"Authorization", std::string("Bearer ") + kToken},
                              {"ChatGPT-Account-Id", "acct-1"},
                              {"Accept", "application/json"}};
  auto result = curl_get(server.base() + "/backend-api/wham/usage", headers);
  // The message is streamed only when the assertion fails. On success std::get would throw,
  // because the variant then holds the response.
  ASSERT_TRUE(std::holds_alternative<CurlResponse>(result)) << std::get<UsageFetchError>(result).message;
  const auto& r = std::get<CurlResponse>(result);
  // An HTTP error status is still a CurlResponse. UsageFetchError is for transfers that gave no
  // response at all.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(find_retry_after_header(r.headers), "120");
  // The server sent "X-Mixed:  a:b ": the name comes back in lower case, the blanks around the
  // value are gone, and only the first colon separates name from value.
  EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>{"x-mixed", "a:b"}),
            r.headers.end());
  // The single byte FF is not valid UTF-8 and comes back as the three bytes of U+FFFD, so the 9
  // bytes sent become 11.
  EXPECT_EQ(r.body, "{\"e\":\"\xEF\xBF\xBD\"}");
  // Retry-After counts seconds and the clock argument milliseconds: 1000 + 120 * 1000 = 121000.
  EXPECT_EQ(rate_limited_until_ms(r, 1000), 121'000u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.rfind("GET /backend-api/wham/usage HTTP/1.1\r\n", 0), 0u) << req;
  // The leading line break pins the match to the start of a header line.
  EXPECT_NE(req.find(std::string("\r\nAuthorization: Bearer ") + kToken + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nChatGPT-Account-Id: acct-1\r\n"), std::string::npos);
  // Not among the headers passed in above: curl_get adds this one itself.
  EXPECT_NE(req.find("\r\nCache-Control: no-cache, no-store\r\n"), std::string::npos);
  // Has to stop the test on failure, since the checks below index the first entry.
  ASSERT_EQ(cmdlines.size(), 1u) << "the server saw curl running";
  // Also shows that a real command line was captured; with an empty one the two absence checks
  // below would pass without proving anything.
  EXPECT_NE(cmdlines[0].find("--max-time 15"), std::string::npos) << cmdlines[0];
  EXPECT_EQ(cmdlines[0].find(kToken), std::string::npos) << cmdlines[0];
  EXPECT_EQ(cmdlines[0].find("acct-1"), std::string::npos) << cmdlines[0];
}

TEST(CurlGet, FailuresAreValues) {
  TempHome env;
  const fs::path bin = env.home() / "bin";
  fs::create_directories(bin);
  {
    // The directory is still empty, so the lookup finds no curl. The block limits the changed PATH
    // to this call; the real curl at the end of the test needs the usual one again.
    ScopedEnv path("PATH", bin.string());
    auto missing = curl_get("http://127.0.0.1:9/", {});
    ASSERT_TRUE(std::holds_alternative<UsageFetchError>(missing));
    EXPECT_EQ(std::get<UsageFetchError>(missing).kind, FetchErrorKind::CurlMissing);
  }
  // Pairs a fake curl with the error it must produce. Exit 28 becomes Timeout whatever was
  // printed; otherwise the trimmed standard error is the message, and with no output the exit code
  // is used, as in "curl 7". The last file has no "#!" line, so starting it fails, and the
  // system's error text is expected rather than a fallback to the shell.
  struct Case {
    std::string script;
    UsageFetchError expected;
  } cases[] = {
      {"#!/bin/sh\necho 'curl: (28) Operation timed out' >&2\nexit 28\n", UsageFetchError::of(FetchErrorKind::Timeout)},
      {"#!/bin/sh\nexit 7\n", UsageFetchError::network("curl 7")},
      {"#!/bin/sh\nprintf '  curl: (6) Could not resolve host \\n' >&2\nexit 6\n",
       UsageFetchError::network("curl: (6) Could not resolve host")},
      {"not a program at all", UsageFetchError::network("Exec format error")},
  };
  for (const auto& c : cases) {
    write_program(bin / "curl", c.script);
    // Only the fake's directory is searched from here on, so the scripts must keep to shell
    // built-ins or absolute paths such as /bin/cat.
    ScopedEnv path("PATH", bin.string());
    auto r = curl_get("http://127.0.0.1:9/", {{"Authorization", "Bearer x"}});
    ASSERT_TRUE(std::holds_alternative<UsageFetchError>(r)) << c.script;
    EXPECT_EQ(std::get<UsageFetchError>(r), c.expected) << c.script;
  }

  // A curl that ends without reading its (large) input: the write fails, the
  // program goes on.
  write_program(bin / "curl", "#!/bin/sh\nexec 0<&-\nexit 7\n");
  {
    ScopedEnv path("PATH", bin.string());
    // 4 MiB is far more than a pipe holds by default, so the write cannot complete into the buffer
    // and has to meet the closed reading end. An unhandled SIGPIPE there would kill the whole test
    // program.
    auto r = curl_get("http://127.0.0.1:9/", {{"X-Big", std::string(4 * 1024 * 1024, 'a')}});
    ASSERT_TRUE(std::holds_alternative<UsageFetchError>(r));
    // The exit code decides the error, not the failed write.
    EXPECT_EQ(std::get<UsageFetchError>(r), UsageFetchError::network("curl 7"));
  }

  // The headers arrive on standard input, one line each.
  write_program(bin / "curl", "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nexec /bin/cat\n");
  {
    ScopedEnv path("PATH", bin.string());
    // The fake copies its input into the body until end of file, so this call returns only if
    // curl_get closes its end of the pipe after the last header.
    auto echoed = curl_get("http://127.0.0.1:9/", {{"Authorization", "Bearer x"}, {"Accept", "application/json"}});
    ASSERT_TRUE(std::holds_alternative<CurlResponse>(echoed)) << std::get<UsageFetchError>(echoed).message;
    // The exact match shows the order is kept and nothing else is written to the input.
    EXPECT_EQ(std::get<CurlResponse>(echoed).body, "Authorization: Bearer x\nAccept: application/json\n");
  }

  // A line break in a header is refused before curl starts.
  auto smuggled = curl_get("http://127.0.0.1:9/", {{"Authorization", "Bearer a\r\nX-Other: b"}});
  ASSERT_TRUE(std::holds_alternative<UsageFetchError>(smuggled));
  // With one header per line, this value would otherwise reach curl as two headers, Authorization
  // and X-Other.
  EXPECT_EQ(std::get<UsageFetchError>(smuggled), UsageFetchError::network("invalid header"));

  // The real curl against a port nobody listens on: curl's own message.
  auto refused = curl_get("http://127.0.0.1:1/", {});
  ASSERT_TRUE(std::holds_alternative<UsageFetchError>(refused));
  EXPECT_EQ(std::get<UsageFetchError>(refused).kind, FetchErrorKind::Network);
  // Only the prefix is compared, because the rest of curl's wording varies between versions.
  EXPECT_EQ(std::get<UsageFetchError>(refused).message.rfind("curl: (7)", 0), 0u)
      << std::get<UsageFetchError>(refused).message;
}

TEST(CurlGet, StopEndsCurlAtOnce) {
  LoopbackHttp server([](const std::string&) { return std::string(); });  // never answers
  // Declared before the thread that captures it: the jthread is destroyed first and joins, so its
  // references stay valid.
  std::atomic<bool> stop{false};
  std::jthread stopper([&] {
    // Once the request has arrived curl is certainly running, so the flag interrupts a transfer
    // instead of preventing its start.
    wait_until([&] { return !server.requests().empty(); });
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = curl_get(server.base() + "/", {}, &stop);
  ASSERT_TRUE(std::holds_alternative<UsageFetchError>(r));
  // The bound lies below curl's own limit, so a pass cannot come from curl timing out by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "well before curl's own 15 s";
  EXPECT_TRUE(wait_until([] { return curl_children().empty(); }));
}

class CodexProvider : public ::testing::Test {
 protected:
  // Must stay ahead of dir, whose initializer uses it. Each test gets a new fixture and so starts
  // with neither auth.json nor a rollout.
  TempHome env;
  fs::path dir = env.home() / ".codex";

  UsageFetchInput input(const std::string& base, bool backoff = false) {
    UsageFetchInput in;
    in.target.id = "codex";
    in.target.provider = velmor::prefs::AgentKind::Codex;
    in.target.folder = dir;
    in.target.configDir = dir.string();
    in.endpoints.chatgpt_base = base;
    in.backoff_active = backoff;
    return in;
  }
  // The offset is relative to the current time in seconds, so a negative one gives a token that
  // has already expired. A later call overwrites the file. The e-mail and the plan "team" are only
  // in id_token; access_token carries just the expiry.
  void write_auth(int64_t exp_offset_s = 3600, const std::string& account = "acct-7") {
    const int64_t now_s = static_cast<int64_t>(now_unix_ms() / 1000);
    json auth = {{"tokens",
                  {{"access_token", jwt({{"exp", now_s + exp_offset_s}})},
                   {"account_id", account},
                   {"id_token", jwt({{"email", "a@b.io"}, {kOpenAiAuthClaim, {{"chatgpt_plan_type", "team"}}}})}}}};
    TempHome::write(dir / "auth.json", auth.dump());
  }
  // Its plan "plus" differs from the "team" in auth.json and from what the servers answer, so the
  // plan in a result tells which source supplied it.
  void write_rollout() {
    const fs::path file = dir / "sessions" / "2026" / "05" / "06" / "rollout-1.jsonl";
    TempHome::write(file, R"({"payload":{"rate_limits":{"primary":{"used_percent":50},"plan_type":"plus"}}})"
                          "\n");
    struct timespec t[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
    ::utimensat(AT_FDCWD, file.c_str(), t, 0);
  }
};

TEST_F(CodexProvider, EndpointFirstThenRollout) {
  write_auth();
  write_rollout();
  // There is no Content-Length, so the body ends when the server closes the connection.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                       json{{"rate_limit",
                             {{"primary_window", {{"used_percent", 20}, {"limit_window_seconds", 18000}}},
                              {"secondary_window", {{"used_percent", 5}}}}}}
                           .dump();
  LoopbackHttp server([&](const std::string&) { return answer; });

  auto r = codex_fetch_usage(input(server.base()));
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(r));
  const auto& u = std::get<FetchedUsage>(r);
  EXPECT_EQ(u.source, "chatgptApi");
  EXPECT_EQ(u.fidelity, Fidelity::Official);
  EXPECT_EQ(u.plan, "team") << "no plan_type in the answer: the identity token's";
  ASSERT_EQ(u.windows.size(), 2u);
  EXPECT_EQ(u.windows[0].label, "duration");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nChatGPT-Account-Id: acct-7\r\n"), std::string::npos);

  // Without the endpoint (nothing listens there) the rollout answers.
  auto fallback = codex_fetch_usage(input("http://127.0.0.1:1"));
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(fallback));
  EXPECT_EQ(std::get<FetchedUsage>(fallback).source, "rollout");
  EXPECT_EQ(std::get<FetchedUsage>(fallback).fidelity, Fidelity::Derived);
  // The rollout's own plan takes precedence over the "team" of the identity token.
  EXPECT_EQ(std::get<FetchedUsage>(fallback).plan, "plus");

  // While a backoff holds, nothing is asked.
  auto held = codex_fetch_usage(input(server.base(), true));
  ASSERT_TRUE(std::holds_alternative<FetchedUsage>(held));
  EXPECT_EQ(std::get<FetchedUsage>(held).source, "rollout");
  // Still the one request from the first fetch: neither later call reached this server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CodexProvider, FailuresWithoutRollout) {
  // The test thread changes the answer while the server's thread reads it, hence the locked type.
  // It is declared before the server so that it outlives that thread.
  velmor::fakes::SharedText answer;
  LoopbackHttp server([&](const std::string&) { return answer.get(); });
  // Uses EXPECT because ASSERT works only in functions returning void. If usage comes back after
  // all, a default error is returned, so std::get does not throw and the remaining checks still
  // run.
  auto error_of = [&](bool backoff = false) {
    auto r = codex_fetch_usage(input(server.base(), backoff));
    EXPECT_TRUE(std::holds_alternative<UsageFetchError>(r));
    return std::holds_alternative<UsageFetchError>(r) ? std::get<UsageFetchError>(r) : UsageFetchError{};
  };
  EXPECT_EQ(error_of().kind, FetchErrorKind::NeedsAuth) << "no auth.json";
  write_auth(3600, "");
  EXPECT_EQ(error_of().kind, FetchErrorKind::NeedsAuth) << "no account id";
  write_auth(-10);
  EXPECT_EQ(error_of().kind, FetchErrorKind::TokenExpired);
  EXPECT_TRUE(server.requests().empty()) << "an expired token is never sent";

  write_auth();
  // Both 401 and 403 ask for a login. A 200 that is not JSON counts as BadStatus like the 500,
  // while valid JSON without any window is NothingMetered.
  struct Case {
    std::string answer;
    FetchErrorKind kind;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n", FetchErrorKind::NeedsAuth},
      {"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", FetchErrorKind::NeedsAuth},
      {"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", FetchErrorKind::BadStatus},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nnot json", FetchErrorKind::BadStatus},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"plan_type\":\"pro\"}", FetchErrorKind::NothingMetered},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(error_of().kind, c.kind) << c.answer;
  }
  answer = "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(error_of().status, 500);
  answer = "HTTP/1.1 429 Slow Down\r\nretry-after: 120\r\nConnection: close\r\n\r\n";
  // Taken before the call so that the result can be bracketed: the provider reads the clock
  // somewhere between this moment and the check, and 120 s are added to that reading.
  const uint64_t before = now_unix_ms();
  auto limited = error_of();
  EXPECT_EQ(limited.kind, FetchErrorKind::RateLimited);
  EXPECT_GE(limited.until_ms, before + 120'000);
  EXPECT_LE(limited.until_ms, now_unix_ms() + 120'000);
  const size_t asked = server.requests().size();
  // The input carries only the flag and no end time, so the provider has to supply one itself; it
  // must lie at least 60 s after the earlier reading.
  const auto held = error_of(true);
  EXPECT_EQ(held.kind, FetchErrorKind::RateLimited) << "held back without rollout data";
  EXPECT_GE(held.until_ms, before + 60'000);
  EXPECT_EQ(server.requests().size(), asked);

  // Nothing listens: a network failure; no curl at all: curl missing.
  auto refused = codex_fetch_usage(input("http://127.0.0.1:1"));
  ASSERT_TRUE(std::holds_alternative<UsageFetchError>(refused));
  EXPECT_EQ(std::get<UsageFetchError>(refused).kind, FetchErrorKind::Network);
  const fs::path empty_bin = env.home() / "empty-bin";
  fs::create_directories(empty_bin);
  // Stays in force until the end of the test, so nothing that needs the real curl may follow.
  ScopedEnv path("PATH", empty_bin.string());
  EXPECT_EQ(error_of().kind, FetchErrorKind::CurlMissing);
}

// What the user sees for each Codex fault, through the collector: a backoff
// is "stale", a missing curl and a network failure say so.
TEST_F(CodexProvider, FaultsKeepTheirStatus) {
  write_auth();
  UsageStore store;
  CollectorOptions options;
  const UsageTarget target = input("").target;
  // All calls share one store, so a backoff recorded by one call governs the next. The status is
  // returned as a copy and is not affected by later calls.
  auto collect = [&](const std::string& base) {
    options.endpoints.chatgpt_base = base;
    EXPECT_TRUE(usage_collect_snapshots(store, {target}, env.home(), env.data(), options).ok());
    return store.state.archive.at("codex").status;
  };
  // A network failure leaves no backoff behind: the next call does reach the server, as the
  // request count below confirms.
  EXPECT_EQ(collect("http://127.0.0.1:1").message, "network");
  LoopbackHttp server([](const std::string&) { return std::string("HTTP/1.1 429 Slow\r\nConnection: close\r\n\r\n"); });
  EXPECT_EQ(collect(server.base()).kind, StatusKind::Stale);
  // The answer had no Retry-After, yet a backoff must have been recorded, or at() would throw.
  const uint64_t end = store.state.backoff.at("codex");
  EXPECT_EQ(collect(server.base()).kind, StatusKind::Stale) << "held back by the backoff";
  EXPECT_EQ(store.state.backoff.at("codex"), end) << "the backoff is not renewed by being held back";
  EXPECT_EQ(server.requests().size(), 1u);
  // Without this the next call would be held back as stale and never get as far as looking for
  // curl.
  store.state.backoff.clear();
  const fs::path empty_bin = env.home() / "empty-bin";
  fs::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  EXPECT_EQ(collect(server.base()), ProviderStatus::error("curlMissing"));
}

TEST_F(CodexProvider, ThroughTheCollector) {
  write_auth();
  write_rollout();
  // Gives the home a second profile, which is why two targets are expected below.
  TempHome::write(env.home() / ".claude" / "settings.json", "{}");
  LoopbackHttp server([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
           json{{"plan_type", "pro"}, {"rate_limit", {{"primary_window", {{"used_percent", 20}}}}}}.dump();
  });
  const auto targets = usage_targets(env.home());
  ASSERT_EQ(targets.size(), 2u);
  UsageStore store;
  CollectorOptions options;
  options.endpoints.chatgpt_base = server.base();
  ASSERT_TRUE(usage_collect_snapshots(store, targets, env.home(), env.data(), options).ok());
  {
    // The reference is confined to this block, ahead of the second collection, which updates the
    // same entry.
    const auto& s = store.state.archive.at("codex");
    EXPECT_EQ(s.status, ProviderStatus::ok());
    EXPECT_EQ(s.source, "chatgptApi");
    // The answer's plan wins over both "team" in the identity token and "plus" in the rollout.
    EXPECT_EQ(s.plan, "pro");
    EXPECT_EQ(s.headlineId, "primary");
    // The account shown is the e-mail from the identity token, not the account id sent in the
    // request header.
    EXPECT_EQ(s.account, "a@b.io");
    // The token reaches neither the snapshot nor the archive.
    const std::string token = json::parse(velmor::support::read_file(dir / "auth.json"))["tokens"]["access_token"];
    const std::string archive = velmor::support::read_file(usage_archive_path(env.data()));
    // Proves the archive was written with this result, which gives the absence checks after it
    // their meaning.
    EXPECT_NE(archive.find("chatgptApi"), std::string::npos);
    EXPECT_EQ(archive.find(token), std::string::npos);
    EXPECT_EQ(archive.find("acct-7"), std::string::npos);
    EXPECT_EQ(serialize_provider_snapshots({s}).find(token), std::string::npos);
  }
  // The Claude profile has no usage file, cache entry, program or login.
  EXPECT_EQ(store.state.archive.at("claude").status, ProviderStatus::simple(StatusKind::NeedsAuth));

  options.endpoints.chatgpt_base = "http://127.0.0.1:1";
  ASSERT_TRUE(usage_collect_snapshots(store, targets, env.home(), env.data(), options).ok());
  // The fresh rollout data replaces the endpoint's result that the same store held from the first
  // pass.
  EXPECT_EQ(store.state.archive.at("codex").source, "rollout");
  EXPECT_EQ(store.state.archive.at("codex").fidelity, Fidelity::Derived);
}

TEST_F(CodexProvider, ExitEndsTheWorkersCurlAtOnce) {
  write_auth();
  LoopbackHttp server([](const std::string&) { return std::string(); });  // never answers
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CollectorOptions options;
  options.endpoints.chatgpt_base = server.base();
  options.stop = stop;
  std::jthread exit_request([&] {
    // Waits for the request so that the stop hits a worker whose curl is in the middle of a
    // transfer.
    wait_until([&] { return !server.requests().empty(); });
    stop->store(true);
  });
  UsageStore store;
  const auto started = std::chrono::steady_clock::now();
  // Stopping is not a failure of the collection itself: it still returns ok and records the
  // outcome per provider.
  ASSERT_TRUE(usage_collect_snapshots(store, usage_targets(env.home()), env.home(), env.data(), options).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not curl's 15 s nor the 60 s deadline";
  EXPECT_TRUE(wait_until([] { return curl_children().empty(); }));
  // A fetch that was stopped is archived with the same status as one that timed out.
  EXPECT_EQ(store.state.archive.at("codex").status, ProviderStatus::error("timeout"));
}
