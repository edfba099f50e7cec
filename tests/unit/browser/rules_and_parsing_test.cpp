/*
 * Checks the rules applied before Chromium starts and the parsing of what it reports afterwards.
 * Session ids, page origins and start URLs are tested against tables, then the argument list, then
 * the search for an executable in a temporary home. That search goes from the configured path to
 * the cached headless shell, the cached full browser and PATH. The last part covers the two ways
 * to learn the DevTools address, a port file and a line on stderr, and the bounded tail kept from
 * that output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "browser_test_support.h"
#include "common/text.h"
#include "workspace/browser/chromium_discovery.h"
#include "workspace/browser/session_rules.h"
#include "workspace/browser/stderr_reader.h"

namespace velmor::browser {
namespace {

using testing::TempDir;

TEST(SessionRules, SessionIds) {
  struct Case {
    const char* id;
    // Single dots inside an id pass, but not at either end or doubled, so an id can never be "."
    // or ".." or a hidden name. Separators, colons, blanks and letters outside ASCII are refused.
    bool ok;
  } cases[] = {
      {"main", true}, {"panel-2_B", true}, {"a.b", true},      {"v1.2.3", true},     {"", false},    {".", false},
      {"..", false},  {"a..b", false},     {".hidden", false}, {"trailing.", false}, {"a/b", false}, {"a\\b", false},
      {"c:", false},  {"sp ace", false},   {"tab\t", false},   {"ümlaut", false},    {"a*b", false}, {"-dash", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.ok) << c.id;
}

TEST(SessionRules, Origins) {
  struct Case {
    const char* origin;
    // The host is compared whole, so "localhost.evil.com" and "localhostx" fail although they
    // begin with the right text. A port is optional, but after a colon it must be a number from 0
    // to 65535. A path, even a lone "/", is refused.
    bool ok;
  } cases[] = {
      {"velmor://localhost", true},
      {"http://velmor.localhost", false},  // the page is served under its own scheme only
      {"https://velmor.localhost", false},
      {"velmor://localhost:1", false},
      {"http://localhost", true},
      {"http://127.0.0.1", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:0", true},
      {"https://localhost:5173", false},
      {"http://localhost.evil.com", false},
      {"http://localhostx:1", false},
      {"http://localhost/path", false},
      {"http://localhost:1/path", false},
      {"http://localhost:1,*", false},
      {"http://localhost:*", false},
      {"http://localhost:", false},
      {"http://localhost:65536", false},
      {"http://localhost:123456", false},
      {"http://[::1]:80", false},
      {"velmor://localhost/", false},
      {"*", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_page_origin(c.origin), c.ok) << c.origin;
}

TEST(SessionRules, StartUrlThatWouldBeASwitchIsRefused) {
  EXPECT_TRUE(acceptable_start_url(""));
  EXPECT_TRUE(acceptable_start_url("http://localhost:3000/"));
  EXPECT_FALSE(acceptable_start_url("--renderer-cmd-prefix=x"));
  // Chromium reads an argument with a leading dash as a switch, so one dash is enough for refusal.
  EXPECT_FALSE(acceptable_start_url("-x"));
}

TEST(LaunchArgs, ExactListForAFullBrowser) {
  auto args = chromium_launch_args("/usr/bin/chromium", "/p/s/profile", "http://localhost:1", 320, 240, "");
  // The exact list, one argument a line, for /usr/bin/chromium with the
  // profile /p/s/profile, origin http://localhost:1, 320x240 and no start URL.
  std::istringstream golden(testing::read_text(fs::path(VELMOR_FIXTURES) / "browser" / "launch_args_full_browser.txt"));
  std::vector<std::string> expected;
  // getline removes the line feed, so each line of the fixture is exactly one argument. The
  // comparison covers the order as well.
  for (std::string line; std::getline(golden, line);) expected.push_back(line);
  EXPECT_EQ(args, expected);
}

TEST(LaunchArgs, HeadlessShellAndStartUrl) {
  // Both file names of the headless shell must be recognised, since they decide whether
  // "--headless" is the right switch.
  for (const char* exe : {"/c/chromium_headless_shell-1148/chrome-linux/headless_shell",
                          "/c/x/chrome-headless-shell-linux64/chrome-headless-shell"}) {
    auto args = chromium_launch_args(exe, "/p", "velmor://localhost", 1200, 800, " http://x/ ");
    // 31 arguments come before the three checked here, and the start URL is last.
    ASSERT_EQ(args.size(), 34u);
    EXPECT_EQ(args[31], "--headless") << exe;
    EXPECT_EQ(args[32], "--window-size=1200,800");
    EXPECT_EQ(args[33], " http://x/ ");  // unchanged, not trimmed
  }
}

class Discovery : public ::testing::Test {
 protected:
  // With the variable unset the cache lies under the temporary home, not in a folder of the user
  // running the tests.
  void SetUp() override { ::unsetenv("XDG_CACHE_HOME"); }
  fs::path cache() const { return home.path() / ".cache" / "ms-playwright"; }
  fs::path exe(const std::string& rel) {
    fs::path p = cache() / rel;
    testing::write_text(p, "#!/bin/sh\n");
    return p;
  }
  TempDir home;
};

TEST_F(Discovery, NewestVersionFolder) {
  // Versions compare as numbers, so 1200 beats 1140. The folders without a number, with "-5" or
  // with a number too large must not win, and the headless shell folder has another prefix.
  // "+1199" is a number, as "+1300" shows below, but smaller than 1200.
  for (const char* d : {"chromium-1140", "chromium-1200", "chromium-latest", "chromium-", "chromium--5",
                        "chromium-+1199", "chromium-99999999999999999999999", "chromium_headless_shell-9999"})
    fs::create_directories(cache() / d);
  auto newest = newest_version_dir(cache(), "chromium-");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->filename(), "chromium-1200");
  fs::create_directories(cache() / "chromium-+1300");
  EXPECT_EQ(newest_version_dir(cache(), "chromium-")->filename(), "chromium-+1300");
  EXPECT_FALSE(newest_version_dir(home.path() / "missing", "chromium-"));
}

TEST_F(Discovery, PlatformFolderByPrefixInAscendingOrder) {
  auto a = exe("chromium-1/chrome-linux64/chrome");
  auto b = exe("chromium-1/chrome-linux/chrome");
  fs::create_directories(cache() / "chromium-1/chrome-linux-empty");
  // "chrome-linux" sorts before "chrome-linux64", so it is tried first although it was created
  // second.
  EXPECT_EQ(find_version_executable(cache() / "chromium-1", "chrome-linux", "chrome"), b);
  fs::remove(b);
  // The folder "chrome-linux" still exists without its file, and "chrome-linux-empty" sorts next.
  // The search has to pass both to reach "chrome-linux64".
  EXPECT_EQ(find_version_executable(cache() / "chromium-1", "chrome-linux", "chrome"), a);
}

TEST_F(Discovery, HeadlessShellFirstAndNewestOnly) {
  auto old_shell = exe("chromium_headless_shell-1100/chrome-linux/headless_shell");
  auto full = exe("chromium-1000/chrome-linux/chrome");
  auto shell = exe("chromium_headless_shell-1148/chrome-linux/headless_shell");
  EXPECT_EQ(find_playwright_chromium(home.path(), std::nullopt), shell);
  // The newest headless shell is incomplete: older ones are not tried.
  fs::remove(shell);
  // Folder 1148 is still there and still the newest, so the search leaves the shells and takes the
  // full browser, not shell 1100.
  EXPECT_EQ(find_playwright_chromium(home.path(), std::nullopt), full);
  (void)old_shell;
}

TEST_F(Discovery, ConfiguredPathFirstUnlessItIsNoFile) {
  auto shell = exe("chromium_headless_shell-1148/chrome-linux/headless_shell");
  auto mine = home.path() / "my chrome";
  testing::write_text(mine, "x");
  // Blanks and the tab around the configured path are trimmed, while the blank inside "my chrome"
  // stays.
  EXPECT_EQ(find_playwright_chromium(home.path(), "  " + mine.string() + "\t"), mine);
  // A blank setting, a folder and a missing file all fall through to the cache without an error.
  for (std::string passed : {std::string("   "), home.path().string(), (home.path() / "nothing").string()})
    EXPECT_EQ(find_playwright_chromium(home.path(), passed), shell) << passed;
}

TEST_F(Discovery, CacheFollowsXdgCacheHome) {
  testing::ScopedEnv xdg("XDG_CACHE_HOME", (home.path() / "xdg").string());
  // "ms-playwright" lies directly below XDG_CACHE_HOME, without the ".cache" step used under home.
  EXPECT_EQ(playwright_cache_dir(home.path()), home.path() / "xdg" / "ms-playwright");
  testing::write_text(home.path() / "xdg/ms-playwright/chromium-5/chrome-linux/chrome", "x");
  EXPECT_EQ(find_playwright_chromium(home.path(), std::nullopt),
            home.path() / "xdg/ms-playwright/chromium-5/chrome-linux/chrome");
}

TEST_F(Discovery, InstalledBrowserOnPath) {
  // The cache in this home is empty, so the search goes on to PATH, which holds this one folder.
  testing::write_text(home.path() / "bin/google-chrome", "#!/bin/sh\n");
  fs::permissions(home.path() / "bin/google-chrome", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", (home.path() / "bin").string());
  EXPECT_EQ(find_playwright_chromium(home.path(), std::nullopt), home.path() / "bin/google-chrome");
}

TEST(DevToolsActivePort, Forms) {
  struct Case {
    const char* text;
    // The first line is the port and the second the path, each trimmed, so CRLF endings and " +80
    // " pass. The path must begin with "/", and a missing path or a port outside 16 bits gives no
    // endpoint.
    std::optional<DevToolsEndpoint> want;
  } cases[] = {
      {"9222\r\n/devtools/browser/x\r\n", DevToolsEndpoint{9222, "ws://127.0.0.1:9222/devtools/browser/x"}},
      {"9222\n/devtools/browser/x", DevToolsEndpoint{9222, "ws://127.0.0.1:9222/devtools/browser/x"}},
      {" +80 \n  /p  \n", DevToolsEndpoint{80, "ws://127.0.0.1:80/p"}},
      {"70000\n/devtools/browser/x\n", std::nullopt},
      {"abc\n/devtools/browser/x\n", std::nullopt},
      {"9222\ndevtools/browser/x\n", std::nullopt},
      {"9222\n\n", std::nullopt},
      {"9222", std::nullopt},
      {"", std::nullopt},
      {"-1\n/x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devtools_active_port(c.text), c.want) << c.text;
}

TEST(StderrParsing, ListeningLine) {
  const std::string url = "ws://127.0.0.1:9222/devtools/browser/abc";
  struct Case {
    std::string line;
    std::optional<uint16_t> port;
  } cases[] = {
      {"DevTools listening on " + url, 9222},
      {"   DevTools listening on " + url + "\r", 9222},
      {"DevTools listening on ws://localhost:+81", 81},
      {"DevTools listening on http://127.0.0.1:9222/x", std::nullopt},
      {"DevTools listening on ws://127.0.0.1:70000/x", std::nullopt},
      {"DevTools listening on ws://127.0.0.1:abc/x", std::nullopt},
      {"devtools listening on " + url, std::nullopt},
      {"DevTools listening on ws:/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_devtools_listening_line(c.line);
    EXPECT_EQ(got ? std::optional<uint16_t>(got->port) : std::nullopt, c.port) << c.line;
  }
  EXPECT_EQ(parse_devtools_listening_line("DevTools listening on " + url)->wsUrl, url);
}

TEST(StderrTail, KeepsTheLast4096BytesOnCharacterBoundaries) {
  StderrTail tail;
  // 50 lines of 99 letters and a line feed make 5000 bytes, so the first 904 are dropped and the
  // text may begin in the middle of a line.
  for (int i = 0; i < 50; ++i) tail.append_line(std::string(99, 'a' + i % 26));  // 5000 bytes
  auto text = tail.text();
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.back(), '\n');

  StderrTail wide;
  wide.append_line(std::string(4094, 'x'));  // 4095 bytes with its line feed
  wide.append_line("\xC3\xA9");              // "é": the cut would fall inside it
  text = wide.text();
  // 4098 bytes; cutting 2 leaves "x…\né\n" from the first x's: whole characters only.
  EXPECT_LE(text.size(), 4096u);
  EXPECT_TRUE(velmor::text::valid_utf8(text));
  EXPECT_EQ(text.substr(text.size() - 3), "\xC3\xA9\n");

  StderrTail split;
  split.append_line("\xE2\x82\xAC" + std::string(4092, 'x'));  // "€" then x's: 4096 bytes
  split.append_line("");  // one more byte: the cut would fall inside "€", so all of it goes
  text = split.text();
  // 4094 bytes are left, two below the limit: a whole character is given up rather than one byte
  // of it.
  EXPECT_EQ(text, std::string(4092, 'x') + "\n\n");
}

// Runs the reader over `input` written to a pipe.
struct ReaderRun {
  std::string tail;
  std::optional<DevToolsEndpoint> endpoint;
};
ReaderRun read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing from a second thread lets the reader drain the pipe meanwhile, so input larger than
  // the pipe's buffer cannot block the test. Closing the write end gives the reader its end of
  // input; without it the read would wait forever.
  std::thread writer([&] {
    (void)!::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  StderrTail tail;
  EndpointChannel channel;
  read_chromium_stderr(fds[0], tail, channel);
  writer.join();
  ReaderRun run;
  run.tail = tail.text();
  DevToolsEndpoint got;
  // A wait of zero is enough because the reader has already returned, so an endpoint it found is
  // in the channel by now.
  if (channel.receive(std::chrono::milliseconds(0), got) == EndpointChannel::Wait::Received) run.endpoint = got;
  return run;
}

TEST(StderrReader, FirstValidAnnouncementWinsAndEveryLineIsKept) {
  auto run = read_all(
      "noise\r\nDevTools listening on ws://127.0.0.1:70000/x\n"
      "DevTools listening on ws://127.0.0.1:9222/devtools/browser/a\n"
      "DevTools listening on ws://127.0.0.1:9333/devtools/browser/b\nlast line without newline");
  ASSERT_TRUE(run.endpoint);
  // The line with port 70000 is passed over as invalid, and the later 9333 does not replace 9222.
  EXPECT_EQ(run.endpoint->port, 9222);
  // The carriage return after "noise" is gone, and the unfinished last line is kept and gains a
  // line feed.
  EXPECT_EQ(run.tail,
            "noise\nDevTools listening on ws://127.0.0.1:70000/x\n"
            "DevTools listening on ws://127.0.0.1:9222/devtools/browser/a\n"
            "DevTools listening on ws://127.0.0.1:9333/devtools/browser/b\nlast line without newline\n");
}

TEST(StderrReader, InvalidUtf8EndsTheReading) {
  auto run = read_all("first\nbad \xFF line\nDevTools listening on ws://127.0.0.1:9222/x\n");
  EXPECT_FALSE(run.endpoint);
  // The damaged line is dropped whole, and the valid announcement after it is never read, which is
  // why there is no endpoint.
  EXPECT_EQ(run.tail, "first\n");
}

TEST(StderrReader, NothingPrintedLeavesAnEmptyTail) {
  auto run = read_all("");
  EXPECT_FALSE(run.endpoint);
  EXPECT_EQ(run.tail, "");
}

}  // namespace
}  // namespace velmor::browser
