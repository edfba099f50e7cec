// The updater against a loopback HTTP server: manifests from the endpoints in
// order, and downloads with progress, limits and the signature check.
#include <gtest/gtest.h>

#include "update_support.h"
#include "updater/updater.h"

using namespace velmor;
using namespace velmor::updater;
using namespace velmor::updater::testing;

namespace {

std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return R"({"version": ")" + version + R"(", "notes": "n", "platforms": {"linux-x86_64": {"url": ")" + url +
         R"(", "signature": ")" + sig + R"("}}})";
}

struct Network : ::testing::Test {
  HttpServer server;
  TempDir dir;
  SigningKey key = SigningKey::make();
  Settings settings;
  void SetUp() override {
    settings.current_version = "0.2.5";
    settings.public_key = key.setting();
    settings.download_folder = dir.path() / "data" / "updates";
    settings.check_timeout = std::chrono::seconds(10);
    settings.download_timeout = std::chrono::seconds(60);
  }
  // Downloads and records the events in order.
  struct Seen {
    std::vector<std::string> order;
    std::optional<uint64_t> length;
    uint64_t bytes = 0;
  };
  Result<std::filesystem::path> fetch(const Release& r, Seen& seen) {
    DownloadEvents ev;
    ev.started = [&](std::optional<uint64_t> len) {
      seen.order.push_back("Started");
      seen.length = len;
    };
    ev.progress = [&](uint64_t n) {
      if (seen.order.back() != "Progress") seen.order.push_back("Progress");
      seen.bytes += n;
    };
    ev.finished = [&] { seen.order.push_back("Finished"); };
    return download(settings, r, ev);
  }
  size_t files_left() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it(settings.download_folder, ec), end; !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
};

TEST_F(Network, TheFirstEndpointThatAnswersWellDecides) {
  server.set("/a.json", {200, manifest("0.3.0", "https://example.com/v.AppImage", "sig")});
  server.set("/same.json", {200, manifest("0.2.5", "https://example.com/v.AppImage", "sig")});
  server.set("/broken.json", {200, "{not json"});
  server.set("/down.json", {503, "busy"});

  settings.endpoints = {server.url("/a.json"), server.url("/same.json")};
  auto found = check(settings);
  ASSERT_TRUE(found) << error_text(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version_text, "0.3.0");
  EXPECT_EQ(server.hits("/same.json"), 0);

  // Equal version: no update, and the second endpoint is not asked.
  settings.endpoints = {server.url("/same.json"), server.url("/a.json")};
  found = check(settings);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(server.hits("/a.json"), 1);

  // Failing first endpoints (missing, server error, refused connection, bad body) fall through.
  for (const std::string& bad : {server.url("/missing.json"), server.url("/down.json"),
                                 std::string("http://127.0.0.1:1/latest.json"), server.url("/broken.json")}) {
    settings.endpoints = {bad, server.url("/a.json")};
    found = check(settings);
    ASSERT_TRUE(found) << bad << ": " << error_text(found.error());
    ASSERT_TRUE(*found) << bad;
  }

  // All failing: the error names each endpoint.
  settings.endpoints = {server.url("/missing.json"), server.url("/broken.json")};
  found = check(settings);
  ASSERT_FALSE(found);
  const std::string why = error_text(found.error());
  EXPECT_NE(why.find("/missing.json: "), std::string::npos) << why;
  EXPECT_NE(why.find("404"), std::string::npos) << why;
  EXPECT_NE(why.find("/broken.json: the release manifest is not a JSON object"), std::string::npos) << why;

  // A build without a key asks no endpoint.
  settings.endpoints = {server.url("/a.json")};
  settings.public_key = "";
  const int asked = server.hits("/a.json");
  found = check(settings);
  ASSERT_FALSE(found);
  EXPECT_EQ(error_text(found.error()), "this build has no update public key");
  EXPECT_EQ(server.hits("/a.json"), asked);
  settings.public_key = key.setting();

  // An endpoint that is plain HTTP to another host is never asked.
  settings.endpoints = {"http://example.com/latest.json"};
  found = check(settings);
  ASSERT_FALSE(found);
  EXPECT_NE(error_text(found.error()).find("not HTTPS"), std::string::npos);
}

TEST_F(Network, ASignedPackageIsKeptWithProgressAndABadOneIsDeleted) {
  const std::string package =
      "\x7f"
      "ELF" +
      std::string(3 << 20, 'p');
  server.set("/v.AppImage", {200, package});
  Release r;
  r.version_text = "0.3.0";
  r.url = server.url("/v.AppImage");
  r.signature = key.sign(package);

  Seen seen;
  auto file = fetch(r, seen);
  ASSERT_TRUE(file) << error_text(file.error());
  EXPECT_EQ(read_all(*file), package);
  EXPECT_EQ(std::filesystem::status(settings.download_folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(seen.length, package.size());
  EXPECT_EQ(seen.bytes, package.size());
  std::filesystem::remove(*file);

  // A body without a length still reports its progress.
  server.set("/v.AppImage", {200, package, "", false});
  seen = {};
  file = fetch(r, seen);
  ASSERT_TRUE(file) << error_text(file.error());
  EXPECT_EQ(seen.length, std::nullopt);
  EXPECT_EQ(seen.bytes, package.size());
  std::filesystem::remove(*file);

  // Refused: another key, a changed byte, no signature; each leaves no file behind.
  const std::pair<std::string, std::string> refusals[] = {
      {SigningKey::make().sign(package), "signed with another key"},
      {key.sign(package.substr(0, package.size() - 1) + "q"), "does not verify"},
      {"", "no signature"},
  };
  for (const auto& [sig, why] : refusals) {
    r.signature = sig;
    seen = {};
    file = fetch(r, seen);
    ASSERT_FALSE(file) << why;
    EXPECT_NE(error_text(file.error()).find(why), std::string::npos) << error_text(file.error());
    EXPECT_EQ(files_left(), 0u) << why;
  }
}

TEST_F(Network, DownloadLimitsAndFailures) {
  const std::string package(2 << 20, 'z');
  server.set("/big.AppImage", {200, package});
  server.set("/big-unsized.AppImage", {200, package, "", false});
  server.set("/moved.AppImage", {302, "", server.url("/big.AppImage")});
  Release r;
  r.signature = key.sign(package);
  settings.max_package_bytes = 1 << 20;

  const std::pair<std::string, std::string> cases[] = {
      {server.url("/big.AppImage"), "larger than the limit"},
      {server.url("/big-unsized.AppImage"), "larger than the limit"},
      {server.url("/nothing.AppImage"), "404"},
      // A redirect may lead only to HTTPS.
      {server.url("/moved.AppImage"), "the download failed"},
      {"http://example.com/x.AppImage", "not HTTPS"},
  };
  for (const auto& [url, why] : cases) {
    r.url = url;
    Seen seen;
    auto file = fetch(r, seen);
    ASSERT_FALSE(file) << url;
    EXPECT_NE(error_text(file.error()).find(why), std::string::npos) << url << ": " << error_text(file.error());
    EXPECT_EQ(files_left(), 0u) << url;
  }
}

TEST_F(Network, ACancelStopsAStalledDownload) {
  // An exit while a download waits for data ends it at once. First: no byte of
  // the body ever comes; then: part of it came and nothing more.
  for (size_t sent : {size_t{0}, size_t{1000}}) {
    const std::string path = "/stalled-" + std::to_string(sent) + ".AppImage";
    server.set(path, {200, std::string(sent, 's'), "", true, 1 << 20});
    Release r;
    r.url = server.url(path);
    r.signature = key.sign("whatever");
    std::atomic<bool> cancel{false};
    std::optional<uint64_t> announced;
    std::atomic<bool> began{false};
    DownloadEvents ev;
    ev.started = [&](std::optional<uint64_t> len) {
      announced = len;
      began = true;
    };
    std::jthread exit_soon([&](std::stop_token st) {
      // Cancels once the server has the request and, when it sends some, the download has begun.
      for (int i = 0; i < 2000 && !st.stop_requested(); ++i) {
        if (server.hits(path) > 0 && (sent == 0 || began)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel = true;
    });
    auto file = download(settings, r, ev, &cancel);
    ASSERT_FALSE(file);
    EXPECT_EQ(error_text(file.error()), "the download was cancelled");
    EXPECT_EQ(files_left(), 0u);
    if (sent) {
      EXPECT_EQ(announced, 1u << 20);
    }
    // curl was stopped while the transfer hung, not let run until the server gave up.
    for (int i = 0; i < 1000 && server.left_early(path) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.left_early(path), 1) << path;
  }
}

}  // namespace
