/*
 * Feeds the bridge's upgrade check with hand-built requests and compares the refusal text or the
 * kind of admission. Req holds the request as data, and check() turns it into the view with two
 * header callbacks that the real check reads. The origin, path and host tables send a matching
 * token along, so a refusal there comes from the rule under test and not from the credential.
 * Several cases run again in developer mode, which admits a client without credential but leaves
 * the origin, path and host rules in force.
 */
#include <gtest/gtest.h>
#include "common/secret_compare.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bridge/upgrade_check.h"

namespace velmor::bridge {
namespace {

// 43 characters long; the credential cases below alter it by one character at the end or by its
// length.
const std::string kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
constexpr uint16_t kPort = 3720;

// The headers are a multimap because a request may carry the same header twice, which the check
// has to notice.
struct Req {
  std::string target = "/pty";
  std::multimap<std::string, std::string> headers;  // lower-case names
  // The Host a local client sends, unless `headers` has one of its own.
  bool default_host = true;
};

// Header names are looked up in any letter case, while Req stores them in lower case. The cast to
// unsigned char matters because std::tolower is undefined for negative char values.
std::string lowered(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower;
}

// Takes the request by value, as it may add a Host header to it. The view points into this copy,
// through the target and the string views returned by the callbacks, so the copy has to live until
// the check has returned.
UpgradeOutcome check(Req r, bool open = false) {
  if (r.default_host && !r.headers.contains("host")) r.headers.emplace("host", "127.0.0.1:" + std::to_string(kPort));
  UpgradeRequest view{r.target,
                      [&r](std::string_view name) -> std::optional<std::string_view> {
                        // For a name that occurs twice this yields one of the values; the second
                        // callback is what tells the check that there are more.
                        auto it = r.headers.find(lowered(name));
                        if (it == r.headers.end()) return std::nullopt;
                        return std::string_view(it->second);
                      },
                      [&r](std::string_view name) { return r.headers.count(lowered(name)) > 1; }};
  return bridge_upgrade_check(view, BridgeConfig{kSecret, open, kPort});
}

Req bearer(std::string target = "/pty") {
  Req r;
  r.target = std::move(target);
  r.headers.emplace("authorization", "Bearer " + kSecret);
  return r;
}

TEST(UpgradeCheck, OriginTable) {
  struct Case {
    const char* origin;
    bool passes;
  };
  const Case cases[] = {
      {"http://localhost:1420", true},
      {"https://localhost", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:3000", true},
      {"http://localhost:1420/", true},
      {"http://127.1", true},
      {"http://2130706433", true},
      {"http://0x7f.1", true},
      {"http://loc%61lhost", true},
      {"http://192.168.1.10:1420", false},
      {"http://sub.localhost", false},
      {"http://localhost.", false},
      {"http://user@localhost", false},
      {"http://user:pw@localhost", false},
      {"http://localhost?x=1", false},
      {"http://localhost/#", false},
      {"http://localhost/app", false},
      {"http://localhost//", false},
      {"ws://localhost", false},
      {"null", false},
      {"", false},
      {"http://", false},
      {"http://localhost:99999", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://localhost.evil.com", false},
  };
  for (const auto& c : cases) {
    // Each origin is tried twice, on the bare predicate and through the whole check, so the two
    // cannot drift apart.
    EXPECT_EQ(loopback_origin(c.origin), c.passes) << c.origin;
    Req r = bearer();
    r.headers.emplace("origin", c.origin);
    auto out = check(r);
    if (c.passes) {
      EXPECT_FALSE(out.refusal) << c.origin;
      EXPECT_EQ(out.auth, "token");
    } else {
      EXPECT_EQ(out.refusal.value_or(""), kRefusedOriginOrPath) << c.origin;
    }
  }
  // A header that is not usable text counts as "null".
  Req r = bearer();
  // The byte 0x80 cannot stand alone in UTF-8, so the value is not text although it starts like an
  // accepted origin.
  r.headers.emplace("origin", "http://localhost\x80");
  EXPECT_EQ(check(r).refusal.value_or(""), kRefusedOriginOrPath);
  // With the developer switch the origin rule still holds.
  Req open;
  // There is no credential here, which developer mode would forgive; what remains to refuse the
  // request is the origin.
  open.headers.emplace("origin", "http://192.168.1.10:1420");
  EXPECT_EQ(check(open, true).refusal.value_or(""), kRefusedOriginOrPath);
}

TEST(UpgradeCheck, PathTable) {
  struct Case {
    const char* target;
    bool passes;
  };
  // "/" passes, and so do "/pty" and what lies below it, with the query left aside. The match is
  // by whole segment and letter case, so "/ptyx" and "/PTY" fail. A target in absolute form
  // without a path counts as "/", while "*" and the empty target are refused.
  const Case cases[] = {
      {"/", true},        {"/pty", true},
      {"/pty?x=1", true}, {"/pty/a", true},
      {"/pty/", true},    {"http://127.0.0.1:3720", true},
      {"/ptyx", false},   {"/PTY", false},
      {"//pty", false},   {"/index.html", false},
      {"", false},        {"*", false},
  };
  for (const auto& c : cases) {
    auto out = check(bearer(c.target));
    EXPECT_EQ(!out.refusal, c.passes) << c.target;
    if (!c.passes) {
      EXPECT_EQ(out.refusal.value_or(""), kRefusedOriginOrPath);
    }
    // The same path without a token in developer mode must come out the same way.
    auto opened = check(Req{c.target, {}}, true);
    EXPECT_EQ(!opened.refusal, c.passes) << c.target << " (open)";
  }
}

TEST(UpgradeCheck, CredentialTable) {
  // Builds a request from header pairs alone; check() still adds the usual Host, so these cases
  // differ in their credentials.
  auto with = [](std::initializer_list<std::pair<const char*, std::string>> headers) {
    Req r;
    for (auto& [k, v] : headers) r.headers.emplace(k, v);
    return r;
  };
  // Bearer token forms.
  EXPECT_EQ(check(with({{"authorization", "Bearer " + kSecret}})).auth, "token");
  // The header has to be "Bearer", one space and the secret, byte for byte: a lower-case scheme, a
  // trailing space and a second space are each refused.
  EXPECT_EQ(check(with({{"authorization", "bearer " + kSecret}})).refusal.value_or(""), kRefusedCredential);
  EXPECT_EQ(check(with({{"authorization", "Bearer " + kSecret + " "}})).refusal.value_or(""), kRefusedCredential);
  EXPECT_EQ(check(with({{"authorization", "Bearer  " + kSecret}})).refusal.value_or(""), kRefusedCredential);
  // Same length as the secret, with the last of its 43 characters changed, so a comparison that
  // stops early would be caught.
  EXPECT_EQ(check(with({{"authorization", "Bearer " + kSecret.substr(0, 42) + "R"}})).refusal.value_or(""),
            kRefusedCredential);
  EXPECT_EQ(check(with({{"authorization", "Bearer " + kSecret + "x"}})).refusal.value_or(""), kRefusedCredential);
  EXPECT_EQ(check(with({})).refusal.value_or(""), kRefusedCredential);

  // The sidecar's proxy secret with a device identity.
  auto device = check(
      with({{"x-velmor-proxy-secret", kSecret}, {"x-velmor-device-id", " phone-1 "}, {"x-velmor-device-key", "k"}}));
  EXPECT_FALSE(device.refusal);
  EXPECT_EQ(device.auth, "device");
  EXPECT_EQ(device.device_id.value_or(""), " phone-1 ");  // unchanged, untrimmed
  EXPECT_EQ(device.device_key.value_or(""), "k");

  // A matching proxy secret wins over the bearer token, also for its refusal.
  EXPECT_EQ(check(with({{"x-velmor-proxy-secret", kSecret},
                        {"x-velmor-device-id", "p"},
                        {"authorization", "Bearer " + kSecret}}))
                .refusal.value_or(""),
            kRefusedIdentity);
  // An empty device key counts as a missing one.
  EXPECT_EQ(check(with({{"x-velmor-proxy-secret", kSecret}, {"x-velmor-device-id", "p"}, {"x-velmor-device-key", ""}}))
                .refusal.value_or(""),
            kRefusedIdentity);
  // Developer mode does not help here: whoever presents the proxy secret must also name a device.
  EXPECT_EQ(check(with({{"x-velmor-proxy-secret", kSecret}}), true).refusal.value_or(""), kRefusedIdentity);
  // A wrong proxy secret with a matching token: the token counts, no device.
  auto token = check(with({{"x-velmor-proxy-secret", "wrong"},
                           {"x-velmor-device-id", "p"},
                           {"x-velmor-device-key", "k"},
                           {"authorization", "Bearer " + kSecret}}));
  EXPECT_EQ(token.auth, "token");
  // Without a matching proxy secret the device headers prove nothing, so the identity they claim
  // is not passed on.
  EXPECT_FALSE(token.device_id);
  // Developer mode lets a client without credential in as "open".
  auto open = check(with({}), true);
  EXPECT_FALSE(open.refusal);
  EXPECT_EQ(open.auth, "open");
}

// The Host must name this bridge (a rebound DNS name must not reach it), and
// neither Host nor Origin may come twice; the refusal is the origin's.
TEST(UpgradeCheck, HostTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  const std::string port = std::to_string(kPort);
  const Case cases[] = {
      {{{"host", "127.0.0.1:" + port}}, true},
      {{{"host", "localhost:" + port}}, true},
      {{{"host", "LocalHost:" + port}}, true},
      {{{"host", "127.0.0.1"}}, true},  // a client that is no browser (the tests' raw requests)
      {{{"host", "127.0.0.1:" + port}, {"origin", "http://localhost:1420"}}, true},
      {{{"host", "evil.example:" + port}}, false},
      {{{"host", "evil.example"}}, false},
      {{{"host", "127.0.0.1:3721"}}, false},
      {{{"host", "127.0.0.1:0" + port}}, false},
      {{{"host", "127.0.0.1:"}}, false},
      {{{"host", "127.0.0.2:" + port}}, false},
      {{{"host", "[::1]:" + port}}, false},
      {{{"host", "127.0.0.1:" + port + " "}}, false},
      {{{"host", ""}}, false},
      {{}, false},  // no Host at all
      {{{"host", "127.0.0.1:" + port}, {"host", "127.0.0.1:" + port}}, false},
      {{{"host", "127.0.0.1:" + port}, {"host", "evil.example:" + port}}, false},
      {{{"host", "127.0.0.1:" + port}, {"origin", "http://localhost"}, {"origin", "http://localhost"}}, false},
  };
  for (const auto& c : cases) {
    for (bool open : {false, true}) {
      Req r = bearer();
      // Otherwise check() would supply a Host itself and the row without one would pass.
      r.default_host = false;
      for (const auto& [k, v] : c.headers) r.headers.emplace(k, v);
      auto out = check(r, open);
      std::string label;
      for (const auto& [k, v] : c.headers) label += k + ": " + v + "; ";
      EXPECT_EQ(!out.refusal, c.passes) << label << (open ? "(open)" : "");
      if (!c.passes) {
        EXPECT_EQ(out.refusal.value_or(""), kRefusedOriginOrPath) << label;
      }
    }
  }
}

TEST(UpgradeCheck, RefusalBytesAndEquality) {
  // The answer is the status line, the empty line and the text, with no header between them.
  EXPECT_EQ(refusal_answer(kRefusedCredential), "HTTP/1.1 403 Forbidden\r\n\r\nCredencial da ponte recusada.");
  // The lengths are in bytes and fix the exact texts: "Credencial da ponte recusada." is 29 bytes
  // long.
  EXPECT_EQ(kRefusedOriginOrPath.size(), 27u);
  EXPECT_EQ(kRefusedCredential.size(), 29u);
  EXPECT_EQ(kRefusedIdentity.size(), 31u);
  EXPECT_TRUE(velmor::constant_time_equal(kSecret, kSecret));
  EXPECT_FALSE(velmor::constant_time_equal(kSecret, kSecret + "x"));
  // 44 bytes against 43: a comparison that read the missing byte as zero would find no difference,
  // so the lengths have to count as well.
  EXPECT_FALSE(velmor::constant_time_equal(kSecret + std::string(1, '\0'), kSecret));  // padding is no match
  EXPECT_FALSE(velmor::constant_time_equal("", "a"));
  EXPECT_TRUE(velmor::constant_time_equal("", ""));
}

}  // namespace
}  // namespace velmor::bridge
