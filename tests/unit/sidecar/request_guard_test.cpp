/*
 * Checks the decisions made around a request: which Host and Origin a listener takes, which device
 * credential a request carries, which page file a path may reach, which bridge address is
 * accepted, and how a reply becomes one output line. Most tests are tables or lists of inputs with
 * expected results and keep no state. The static file test builds a real folder tree, and the
 * output test collects the written lines through a callback.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sidecar/line_output.h"
#include "sidecar/relay_server.h"
#include "sidecar/request_guard.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

using nlohmann::json;

TEST(RequestGuard, HostMustBeOneServedWithTheRightPort) {
  // The fields are the names served, the port, the port implied when none is written, and whether
  // the scheme is https. Here 8123 differs from 80, so Host must spell the port out; the onion
  // listener has 80 for both and may leave it out.
  ServedNames loop{{"127.0.0.1", "localhost"}, 8123, 80, false};
  ServedNames onion{{"abc.onion"}, 80, 80, false};
  struct Case {
    const ServedNames* names;
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {&loop, "127.0.0.1:8123", true},    {&loop, "LOCALHOST:8123", true},
      {&loop, "127.0.0.1", false},                                              // port left out but not the default
      {&loop, "127.0.0.1:8124", false},   {&loop, "evil.example:8123", false},  // DNS rebinding names another host
      {&loop, "127.0.0.1:8123:1", false}, {&loop, "", false},
      {&loop, "127.0.0.1:", false},       {&onion, "abc.onion", true},
      {&onion, "abc.onion:80", true},     {&onion, "abc.onion:8080", false},
      {&onion, "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, *c.names), c.allowed) << c.host;
}

TEST(RequestGuard, OriginMustBeThisVeryListener) {
  ServedNames loop{{"127.0.0.1", "localhost"}, 8123, 80, false};
  ServedNames lan{{"192.168.1.5"}, 443, 443, true};
  EXPECT_TRUE(origin_allowed(std::nullopt, "127.0.0.1:8123", loop));
  EXPECT_TRUE(origin_allowed(std::string_view("http://127.0.0.1:8123"), "127.0.0.1:8123", loop));
  // localhost is a served name too, but the Origin must agree with the Host of this same request,
  // not just with some served name.
  EXPECT_FALSE(origin_allowed(std::string_view("http://localhost:8123"), "127.0.0.1:8123", loop));
  EXPECT_FALSE(origin_allowed(std::string_view("https://127.0.0.1:8123"), "127.0.0.1:8123", loop));
  EXPECT_FALSE(origin_allowed(std::string_view("http://evil.example"), "127.0.0.1:8123", loop));
  EXPECT_FALSE(origin_allowed(std::string_view("null"), "127.0.0.1:8123", loop));
  EXPECT_TRUE(origin_allowed(std::string_view("https://192.168.1.5"), "192.168.1.5", lan));
  // 443 is implied by https, so an Origin without a port equals a Host that spells it out.
  EXPECT_TRUE(origin_allowed(std::string_view("https://192.168.1.5"), "192.168.1.5:443", lan));
  EXPECT_FALSE(origin_allowed(std::string_view("http://192.168.1.5"), "192.168.1.5", lan));
}

TEST(RequestGuard, DeviceCredentialFromHeadersOrQuery) {
  auto h = device_credential("/pty", std::string_view("dev_1"), std::string_view("k"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, "dev_1");
  // Query values are percent-decoded: a%2Db must come back as a-b.
  auto q = device_credential("/pty?deviceId=dev_2&deviceKey=a%2Db", std::nullopt, std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "dev_2");
  EXPECT_EQ(q->key, "a-b");
  // Half a credential counts as none, and so does an id that is empty or holds a blank.
  EXPECT_FALSE(device_credential("/pty?deviceId=dev_2", std::nullopt, std::nullopt));
  EXPECT_FALSE(device_credential("/pty", std::string_view("dev_1"), std::nullopt));
  EXPECT_FALSE(device_credential("/pty", std::string_view("dev 1"), std::string_view("k")));
  EXPECT_FALSE(device_credential("/pty", std::string_view(""), std::string_view("k")));
}

TEST(RequestGuard, StaticFilesStayInsideThePageFolder) {
  support::TempDir dir;
  auto root = dir.path() / "page";
  std::filesystem::create_directories(root / "assets");
  std::ofstream(root / "mobile.html") << "page";
  std::ofstream(root / "assets" / "app.js") << "js";
  std::ofstream(root / ".secret") << "no";
  std::ofstream(dir.path() / "outside.txt") << "no";
  // The link lies inside the page folder but its target does not, so a check of the path's text
  // alone would let /link.txt through.
  std::filesystem::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  const auto canon = std::filesystem::canonical(root);
  struct Case {
    std::string target;
    std::string file;  // empty: refused
  };
  // Some targets are refused for their form even though they would end at a real page:
  // /assets%2Fapp.js and /assets/../mobile.html both do. A query is cut off before the lookup, a
  // bare / means mobile.html, and a folder is never served as a file.
  const Case cases[] = {
      {"/", "mobile.html"},
      {"/mobile.html?x=1", "mobile.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets%2Fapp.js", ""},
      {"/../outside.txt", ""},
      {"/assets/../mobile.html", ""},
      {"/%2e%2e/outside.txt", ""},
      {"/.secret", ""},
      {"/link.txt", ""},
      {"/assets", ""},
      {"/assets/", ""},
      {"/missing.html", ""},
      {"mobile.html", ""},
      {"/mobile.html%00.js", ""},
  };
  for (const auto& c : cases) {
    auto got = static_file(canon, c.target);
    if (c.file.empty())
      EXPECT_FALSE(got) << c.target;
    else
      EXPECT_EQ(got.value_or(""), canon / c.file) << c.target;
  }
  // The extension compares without case, and an unknown one falls back to the type for raw bytes.
  EXPECT_EQ(content_type("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("a/b.bin"), "application/octet-stream");
}

TEST(BridgeUrl, OnlyLoopbackHttpTargetsWithASecret) {
  auto ok = parse_bridge_url("http://127.0.0.1:3720", "s");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "127.0.0.1");
  EXPECT_EQ(ok->port, 3720);
  EXPECT_TRUE(parse_bridge_url("ws://[::1]:9/", "s"));
  // The name is replaced by the literal address, so the parsed host no longer depends on a name
  // lookup.
  EXPECT_EQ(parse_bridge_url("http://localhost:5", "s")->host, "127.0.0.1");
  // A missing port is not filled in from the scheme, 0 and 70000 lie outside 1 to 65535, and an
  // address without a scheme is refused as well.
  for (const char* bad : {"https://127.0.0.1:3720", "http://192.168.1.2:3720", "http://127.0.0.1", "http://127.0.0.1:0",
                          "http://127.0.0.1:70000", "http://example.com:80", "127.0.0.1:3720"})
    EXPECT_FALSE(parse_bridge_url(bad, "s")) << bad;
  EXPECT_FALSE(parse_bridge_url("http://127.0.0.1:3720", ""));
}

TEST(LineOutput, FramesAreOneValidLineEach) {
  std::vector<std::string> lines;
  LineOutput out([&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  out.ok(7, nullptr);
  out.event("net.state", nullptr);
  // The payload alone is kMaxLineBytes long, so the frame around it must pass the limit. The reply
  // keeps to one line by becoming an error, result_too_large, instead of being cut short.
  out.ok(8, std::string(kMaxLineBytes, 'x'));
  out.error(9, "c", "m", true);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) {
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), '\n');
    // The first newline found must also be the last byte, which lets a reader split the stream by
    // lines.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_LE(l.size(), kMaxLineBytes);
  }
  // A null result goes out as an empty object, whereas the null data of an event stays null.
  EXPECT_EQ(json::parse(lines[0]), (json{{"id", 7}, {"ok", true}, {"result", json::object()}}));
  auto ev = json::parse(lines[1]);
  EXPECT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev["data"].is_null());
  EXPECT_FALSE(ev["ts"].get<std::string>().empty());
  EXPECT_EQ(json::parse(lines[2])["error"]["code"], "result_too_large");
  EXPECT_EQ(json::parse(lines[3]),
            (json{{"id", 9}, {"ok", false}, {"error", {{"code", "c"}, {"message", "m"}, {"retryable", true}}}}));
}

}  // namespace
}  // namespace velmor::sidecar
