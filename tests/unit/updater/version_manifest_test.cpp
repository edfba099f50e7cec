/*
 * Pins down how versions are parsed and ordered, which addresses are allowed, and how a release
 * manifest becomes a release, no update or an error. Everything runs on text in memory. The
 * manifest tests build on the other two parts, since a manifest is compared with the current
 * version and its package address has to pass the address rule.
 */
#include <gtest/gtest.h>

#include "updater/manifest.h"
#include "updater/version.h"

using namespace velmor::updater;

namespace {

// A text that does not parse is recorded as a failure, and the test goes on with a default Version
// instead of reading an empty result.
Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

// Numbers compare by value, so 0.2.9 is below 0.2.10 and beta.2 below beta.11. A pre-release is
// below its release, and a numeric part is below a word, as in alpha.1 and alpha.beta.
TEST(Version, OrdersByPrecedence) {
  // Each pair: the first is lower than the second.
  const std::pair<const char*, const char*> lower_higher[] = {
      {"0.2.5", "0.2.6"},
      {"0.2.5", "0.3.0"},
      {"0.9.9", "1.0.0"},
      {"0.2.9", "0.2.10"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"2.0.0", "10.0.0"},
  };
  for (auto [lo, hi] : lower_higher) {
    EXPECT_TRUE(compare(v(lo), v(hi)) < 0) << lo << " < " << hi;
    EXPECT_TRUE(compare(v(hi), v(lo)) > 0) << hi << " > " << lo;
  }
  // Build metadata and a tag's "v" do not count.
  EXPECT_TRUE(compare(v("1.2.3+build.7"), v("1.2.3")) == 0);
  EXPECT_TRUE(compare(v("v1.2.3"), v("1.2.3")) == 0);
}

// Leading zeros are refused in the core and in numeric pre-release parts. The last text has a
// major number too large for 64 bits, which must be refused and not wrap round.
TEST(Version, RefusesWhatIsNotSemantic) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "-1.2.3",
                          "1.2.3-a..b", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Address, HttpsOrLoopbackHttpOnly) {
  // address_refusal gives a reason when it refuses, so an empty result means the address is
  // allowed. The scheme may be in capitals.
  for (const char* ok : {"https://example.com/latest.json", "HTTPS://example.com/x",
                         "http://127.0.0.1:8080/latest.json", "http://127.1.2.3/x", "http://[::1]:9/x"})
    EXPECT_FALSE(address_refusal(ok)) << ok;
  for (const char* bad : {"http://example.com/latest.json", "http://localhost/x", "http://127.0.0.1@evil.example/x",
                          "http://127.0.0.1.evil.example/x", "http://1270.0.0.1/x", "ftp://127.0.0.1/x",
                          "file:///etc/passwd", "https://exa mple.com/x", "-o/tmp/x", "https://"})
    EXPECT_TRUE(address_refusal(bad)) << bad;
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes. The
// Windows entry shows that the platform is picked by name.
std::string manifest(const std::string& version, const std::string& url = "https://example.com/Velmor.AppImage") {
  return R"({"version": ")" + version + R"(", "notes": "Fixes", "pub_date": "2026-01-02T03:04:05Z",
             "platforms": {"windows-x86_64": {"url": "https://example.com/x.msi", "signature": "abc"},
                           "linux-x86_64": {"url": ")" +
         url + R"(", "signature": "c2ln"}}})";
}

TEST(Manifest, OnlyAHigherVersionIsAnUpdate) {
  const Version current = v("0.2.5");
  auto newer = read_manifest(manifest("0.3.0"), current);
  ASSERT_TRUE(newer) << velmor::error_text(newer.error());
  ASSERT_TRUE(*newer);
  // There are two layers: the outer result tells whether the manifest could be read, the inner one
  // whether it offers an update. The reference points into newer.
  const Release& r = **newer;
  EXPECT_EQ(r.version_text, "0.3.0");
  EXPECT_EQ(r.notes, "Fixes");
  EXPECT_EQ(r.date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.url, "https://example.com/Velmor.AppImage");
  EXPECT_EQ(r.signature, "c2ln");
  EXPECT_EQ(r.kind, PackageKind::AppImage);
  EXPECT_EQ(r.raw["version"], "0.3.0");

  // 0.2.5-rc.1 is below 0.2.5, and v0.2.5+other equals it. Both are a successful read without an
  // update, not an error.
  for (const char* same_or_older : {"0.2.5", "0.2.4", "0.1.9", "0.2.5-rc.1", "v0.2.5+other"}) {
    auto none = read_manifest(manifest(same_or_older), current);
    ASSERT_TRUE(none) << same_or_older;
    EXPECT_FALSE(*none) << same_or_older;
  }
  // The query "?x=1" must not hide the .tar.zst ending from which the kind is taken.
  auto archive = read_manifest(manifest("0.2.6", "https://example.com/velmor-0.2.6.tar.zst?x=1"), current);
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->kind, PackageKind::Archive);
}

TEST(Manifest, AnUnusableManifestSaysWhy) {
  const Version current = v("0.2.5");
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"notes": "x"})", "has no version"},
      {R"({"version": "soon"})", "not a semantic version"},
      {R"({"version": "0.3.0", "platforms": {}})", "no entry for linux-x86_64"},
      {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"signature": "x"}}})", "has no url"},
      {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "https://e.com/a.AppImage"}}})",
       "has no signature"},
      {manifest("0.3.0", "http://example.com/Velmor.AppImage"), "not HTTPS"},
      {manifest("0.3.0", "https://example.com/velmor.deb"), "neither an .AppImage nor a .tar.zst"},
  };
  // The cases with a readable version use 0.3.0, above the current 0.2.5, so "no update" would be
  // a wrong answer for them.
  for (const auto& [text, why] : cases) {
    auto r = read_manifest(text, current);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(velmor::error_text(r.error()).find(why), std::string::npos) << velmor::error_text(r.error());
  }
}

}  // namespace
