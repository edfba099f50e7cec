/*
 * Checks the assets built into the program, the security policy sent with its pages, the fixed
 * application settings and the list of permitted commands. The asset tests build a fresh table,
 * request paths through serve_asset and split the returned policy header into directives to
 * compare them. The settings and the command list are built once per test and compared with
 * literal values, so an intended change to either has to be repeated here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/app_config.h"

using namespace velmor::config;

namespace {

AssetTable table() { return AssetTable(embedded_assets()); }

// Splits a header into directive names and their sources: "a x y; b z" gives a with x and y, and b
// with z. Source order is kept because the tests compare by position.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
  std::map<std::string, std::vector<std::string>> out;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    std::string d = header.substr(start, end - start);
    std::vector<std::string> words;
    size_t s = 0;
    while (s < d.size()) {
      size_t e = d.find(' ', s);
      if (e == std::string::npos) e = d.size();
      words.push_back(d.substr(s, e - s));
      s = e + 1;
    }
    out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    // Skips the two characters of the separator. After the last directive this lands past the end
    // and stops the loop.
    start = end + 2;
  }
  return out;
}

TEST(Assets, RequestPathFallbacks) {
  struct Case {
    std::string request;
    std::string key;
  };
  // A page is found without its extension, with a trailing slash or with an escaped dot. Any other
  // path, including one in the wrong case or a missing script, gets the index page rather than an
  // error.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/mobile", "/mobile.html"},
      {"/mobile.html/", "/mobile.html"},
      {"/settings", "/index.html"},
      {"/assets/none.js", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"", "/index.html"},
      {"/mobile%2Ehtml", "/mobile.html"},
  };
  auto t = table();
  for (const auto& c : cases) {
    auto r = serve_asset(t, c.request);
    EXPECT_EQ(r.key, c.key) << c.request;
    EXPECT_EQ(r.content_type, "text/html") << c.request;
    ASSERT_TRUE(r.csp.has_value()) << c.request;
    EXPECT_NE(r.body.find("<html"), std::string::npos);
  }
}

TEST(Assets, PolicyHeaderCarriesSelfOnceThenEveryScriptHash) {
  auto t = table();
  auto hashes = t.csp_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  // A set drops duplicates, so equal sizes mean that no hash is listed twice.
  std::set<std::string> distinct(hashes.begin(), hashes.end());
  EXPECT_EQ(distinct.size(), hashes.size());
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=". With
  // "sha256-" and the two quotes that makes 7 + 44 + 2 = 53.
  std::regex form("'sha256-[A-Za-z0-9+/]{43}='");
  for (const auto& h : hashes) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(std::regex_match(h, form)) << h;
  }
  // The hashes do not depend on the path: another page and an unknown path give the same list.
  EXPECT_EQ(t.csp_hashes("/mobile.html"), hashes);
  EXPECT_EQ(t.csp_hashes("/elsewhere"), hashes);

  for (std::string page : {"/", "/mobile.html"}) {
    auto policy = parse_policy(*serve_asset(t, page).csp);
    std::vector<std::string> expected = {"'self'"};
    expected.insert(expected.end(), hashes.begin(), hashes.end());
    EXPECT_EQ(policy["script-src"], expected);
    // Only script-src gains sources when a page is served. The others must match the configured
    // text once their words are joined with spaces again.
    for (const auto& [name, sources] : production_csp()) {
      if (name == "script-src") continue;
      std::string joined;
      for (auto& s : policy[name]) joined += (joined.empty() ? "" : " ") + s;
      EXPECT_EQ(joined, sources) << name;
    }
  }
}

TEST(Assets, NonHtmlAssetsHaveNoPolicy) {
  auto t = table();
  int seen = 0;
  for (auto [path, compressed] : t.iter()) {
    std::string p(path);
    if (p.ends_with(".html")) continue;
    auto r = serve_asset(t, p);
    EXPECT_EQ(r.key, p);
    EXPECT_FALSE(r.csp.has_value()) << p;
    if (p.ends_with(".js")) {
      EXPECT_EQ(r.content_type, "text/javascript");
    }
    if (p.ends_with(".css")) {
      EXPECT_EQ(r.content_type, "text/css");
    }
    EXPECT_NE(r.body.size(), 0u);
    ++seen;
  }
  // Without this the test would pass even if the table held no such assets.
  EXPECT_GT(seen, 2);
}

TEST(Assets, IterYieldsCompressedData) {
  auto t = table();
  auto all = t.iter();
  EXPECT_EQ(all.size(), t.size());
  for (auto [path, data] : all) {
    auto decoded = t.get(path);
    ASSERT_TRUE(decoded.has_value());
    // The stored bytes must differ from the decoded ones, which shows that iter hands out the data
    // before decompression.
    EXPECT_NE(std::string(data), *decoded) << path;
  }
}

TEST(Assets, NoncePlaceholdersAreReplacedAndListed) {
  std::string html = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                     "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                     "\"></style><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  // Changes html in place and returns the header, so both have to be checked.
  auto header = apply_csp(html, {"'sha256-x'"});
  EXPECT_EQ(html.find("NONCE"), std::string::npos);
  auto policy = parse_policy(header);
  // One 'self', two nonces and the given hash. Each place in the page gets its own nonce, even
  // where the placeholder is the same.
  ASSERT_EQ(policy["script-src"].size(), 4u);
  EXPECT_EQ(policy["script-src"][0], "'self'");
  EXPECT_EQ(policy["script-src"][1].rfind("'nonce-", 0), 0u);
  EXPECT_EQ(policy["script-src"][2].rfind("'nonce-", 0), 0u);
  EXPECT_NE(policy["script-src"][1], policy["script-src"][2]);
  EXPECT_EQ(policy["script-src"][3], "'sha256-x'");
  ASSERT_EQ(policy["style-src"].size(), 3u);
  // The nonce comes after the two sources that style-src already has.
  EXPECT_EQ(policy["style-src"][2].rfind("'nonce-", 0), 0u);
}

TEST(Config, ContextValues) {
  auto ctx = build_app_context(table());
  const auto& c = ctx->config;
  EXPECT_EQ(c.identifier.size(), 21u);
  EXPECT_EQ(c.version, "0.2.5");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 2, 5}));
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.width, 440);
  EXPECT_EQ(w.height, 320);
  EXPECT_EQ(w.min_width, 440);
  EXPECT_EQ(w.min_height, 320);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  // At four bytes a pixel this is 1024 pixels.
  EXPECT_EQ(ctx->icon_rgba.size(), 4096u);
  EXPECT_EQ(c.updater.endpoints.size(), 2u);
}

TEST(Allowlist, Decisions) {
  auto acl = build_allowlist();
  size_t entries = 0;
  for (auto& [k, v] : acl.allowed) entries += v.size();
  // The clipboard area (read_text, write_text) is the terminals' copy and paste.
  EXPECT_EQ(acl.allowed.size(), 128u);
  // One more entry than there are commands, so a command can hold several entries.
  EXPECT_EQ(entries, 129u);
  struct Case {
    std::string name;
    bool local;
    std::string window;
    bool allowed;
  };
  // The minimize and read_text rows repeat an allowed command and change only the window or the
  // local flag, which shows that the name alone does not grant access.
  const std::vector<Case> cases = {
      {"plugin:window|minimize", true, "main", true},      {"plugin:window|is_maximized", true, "main", true},
      {"plugin:window|inner_size", true, "main", true},    {"plugin:window|set_size", true, "main", false},
      {"plugin:window|set_position", true, "main", false}, {"plugin:fs|read_file", true, "main", false},
      {"plugin:process|exit", true, "main", false},        {"plugin:process|restart", true, "main", true},
      {"plugin:dialog|message", true, "main", true},       {"plugin:window|minimize", true, "other", false},
      {"plugin:window|minimize", false, "main", false},    {"plugin:clipboard|read_text", true, "main", true},
      {"plugin:clipboard|write_text", true, "main", true}, {"plugin:clipboard|read_text", false, "main", false},
      {"plugin:clipboard|clear", true, "main", false},
  };
  for (const auto& c : cases) {
    auto r = acl_refusal(acl, c.name, c.local, c.window, c.window);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.name << " " << c.window;
    if (r) {
      EXPECT_EQ(*r, "Command " + c.name + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(opener_url_allowed(acl, "https://example.org/x"));
  EXPECT_TRUE(opener_url_allowed(acl, "mailto:a@b.c"));
  // The scheme decides here: web and mail links may be opened, local files may not.
  EXPECT_FALSE(opener_url_allowed(acl, "file:///etc/passwd"));
}

}  // namespace
