/*
 * Checks how Chromium is installed through npx: first the parsing of the installer's output, then
 * whole runs against a fake npx. InstallProgress is fed line by line and remembers the current
 * download name and the last useful lines, from which the progress messages and the failure text
 * are built. The full runs put the fake alone on PATH and a temporary home behind a
 * BrowserManager, then compare the returned path or error with the events the fake app recorded.
 * Environment and locale belong to the whole process, so the fixtures set them up before each run.
 */
#include <gtest/gtest.h>

#include "app/i18n.h"
#include "browser_test_support.h"
#include "fakes/fake_app.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/chromium_install.h"

namespace velmor::browser {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The expected texts are English, so the locale is switched for each test and set to pt-BR
// afterwards.
class InstallTexts : public ::testing::Test {
 protected:
  void SetUp() override { app::set_current_locale("en"); }
  void TearDown() override { app::set_current_locale("pt-BR"); }
};

TEST_F(InstallTexts, SampleLinesGiveNamesMessagesAndPercents) {
  // One object goes through all the steps, so their order matters: a percentage line takes the
  // name left by an earlier line, and falls back to "Chromium" while there is none. The name ends
  // before the first word that starts with a digit, unless nothing would be left, as with "1.2.3".
  // 12.6% is rounded to 13%, and a bar without its closing "|" gives no message.
  InstallProgress p;
  struct Step {
    std::string line;
    std::optional<std::string> message;
    std::string name;
  } steps[] = {
      {"|■■| 5% of 1 MiB", "Downloading Chromium, 5% of 1 MiB", ""},  // before any name line
      {"Downloading Chromium 131.0.6778.33 (build 1148) from ADDRESS", "Downloading Chromium", "Chromium"},
      {"|■■■■■■■■        |  10% of 150.1 MiB", "Downloading Chromium, 10% of 150.1 MiB", "Chromium"},
      {"|■■| 12.6% of 150.1 MiB", "Downloading Chromium, 13% of 150.1 MiB", "Chromium"},
      {"|■■| abc% of 150.1 MiB", std::nullopt, "Chromium"},
      {"|■■ 10% of 150.1 MiB", std::nullopt, "Chromium"},
      {"Downloading FFMPEG build 1010 from ADDRESS", "Downloading FFMPEG build", "FFMPEG build"},
      {"Downloading 1.2.3", "Downloading 1.2.3", "1.2.3"},
      {"  Downloading Chromium Headless Shell 131.0 (playwright build v1148) from X ",
       "Downloading Chromium Headless Shell", "Chromium Headless Shell"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(p.line(s.line), s.message) << s.line;
    EXPECT_EQ(p.name(), s.name) << s.line;
  }
}

TEST_F(InstallTexts, TailSkipsDecorationAndKeepsFourLines) {
  InstallProgress p;
  // Five of the ten lines are dropped: three of box-drawing characters, the empty one and the
  // progress bar. Of the five left, "one" is pushed out by the limit of four.
  for (const char* l : {"\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "\xE2\x95\x91 x \xE2\x95\x91", "\xE2\x95\x9A", "",
                        "|■■| 10% of 1 MiB", "one", "two", "three", "Error: x.", "Failed."})
    p.line(l);
  EXPECT_EQ(std::vector<std::string>(p.tail().begin(), p.tail().end()),
            (std::vector<std::string>{"two", "three", "Error: x.", "Failed."}));
  // The last full stop is cut because the sentence built around this detail adds its own.
  EXPECT_EQ(p.failure_detail(), "two three Error: x. Failed");
}

TEST(ChildPath, RejoinsOrIsEmptyWhenUnset) {
  {
    // The empty entry between the two colons has to survive the splitting and joining.
    ScopedEnv path("PATH", "/a::/b");
    EXPECT_EQ(child_path_env(), "/a::/b");
  }
  // The value is copied because the pointer from getenv may no longer hold after unsetenv.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::unsetenv("PATH");
  EXPECT_EQ(child_path_env(), "");
  ::setenv("PATH", saved.c_str(), 1);
}

// Installations through the fake npx (tests/fakes/npx).
class Install : public InstallTexts {
 protected:
  void SetUp() override {
    InstallTexts::SetUp();
    ::unsetenv("XDG_CACHE_HOME");
    // Only npx on PATH: an installed Chromium there would end every search.
    fs::create_directories(root / "bin");
    fs::create_symlink(testing::fakes_dir() / "npx", root / "bin" / "npx");
    // The optional keeps the narrowed PATH in force beyond SetUp, for the whole test.
    path.emplace("PATH", (root / "bin").string());
    app = std::make_shared<fakes::FakeApp>();
    manager = std::make_shared<BrowserManager>(app, root / "sessions", root / "home", std::nullopt);
  }
  std::vector<nlohmann::json> install_events() const { return app->events_named("browser://install"); }

  // Members are destroyed in reverse order, so the folder goes last, after the manager that was
  // given paths inside it.
  TempDir root;
  std::optional<ScopedEnv> path;
  std::shared_ptr<fakes::FakeApp> app;
  std::shared_ptr<BrowserManager> manager;
};

TEST_F(Install, SuccessInstallsIntoTheCacheWithProgressEvents) {
  // The fake npx writes its arguments to this file, one a line, which lets the test check the
  // exact command.
  ScopedEnv args("FAKE_NPX_ARGS", (root / "npx-args").string());
  auto got = install_chromium(*manager, std::nullopt);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  EXPECT_EQ(*got, root / "home/.cache/ms-playwright/chromium_headless_shell-1148/chrome-linux/headless_shell");
  EXPECT_EQ(testing::read_text(root / "npx-args"),
            "--yes\nplaywright@" + std::string(kPlaywrightVersion) + "\ninstall\nchromium\n");
  auto events = install_events();
  std::vector<std::string> texts;
  for (const auto& e : events) texts.push_back(e.dump());
  // The order counts too: the last event has running false and an empty message. The JSON library
  // sorts object keys, so "message" comes before "running" in each text.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"message":"Preparing the Chromium download","running":true})",
                       R"({"message":"Downloading Chromium Headless Shell","running":true})",
                       R"({"message":"Downloading Chromium Headless Shell, 10% of 150.1 MiB","running":true})",
                       R"({"message":"Downloading Chromium Headless Shell, 100% of 150.1 MiB","running":true})",
                       R"({"message":"","running":false})",
                   }));
  // A second call finds it and sends nothing.
  ASSERT_TRUE(install_chromium(*manager, std::nullopt).ok());
  EXPECT_EQ(install_events().size(), events.size());
}

TEST_F(Install, FailuresGiveTheirTexts) {
  struct Case {
    const char* mode;
    bool hide_npx;
    // "fail" quotes the installer's last lines, "silent" printed nothing and so gives the exit
    // code, and "nothing" ends well but leaves no browser in the cache.
    std::string error;
  } cases[] = {
      {"fail", false,
       "The Chromium installation failed: Error: x. Failed. Run npx playwright install chromium in the "
       "terminal, or choose the executable in Preferences"},
      {"silent", false,
       "The Chromium installation failed: code 1. Run npx playwright install chromium in the terminal, "
       "or choose the executable in Preferences"},
      {"nothing", false,
       "The installation finished, but no Chromium appeared in " + (root / "home/.cache/ms-playwright").string()},
      {"ok", true,
       "npx was not found to install Chromium. Install Node, or choose the executable in "
       "Preferences"},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("FAKE_NPX_MODE", c.mode);
    // PATH is replaced for the one case without npx and goes back to the fixture's value at the
    // end of the round.
    std::optional<ScopedEnv> no_npx;
    if (c.hide_npx) no_npx.emplace("PATH", (root / "empty").string());
    // The cases share one manager and its recorded events, so each round counts from here. At
    // least two must follow, a start and an end, even when npx is missing.
    const size_t before = install_events().size();
    auto got = install_chromium(*manager, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.mode;
    EXPECT_EQ(error_text(got.error()), c.error) << c.mode;
    auto events = install_events();
    ASSERT_GE(events.size(), before + 2) << c.mode;
    EXPECT_EQ(events.back().dump(), R"({"message":"","running":false})") << c.mode;
  }
}

TEST_F(Install, TimeLimitStopsTheInstaller) {
  ScopedEnv mode("FAKE_NPX_MODE", "hang");
  // The message gives whole minutes, so 800 ms appears as "0 min" below. The 10 second bound
  // leaves room for stopping the process.
  manager->install_limit = std::chrono::milliseconds(800);
  auto started = std::chrono::steady_clock::now();
  auto got = install_chromium(*manager, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(error_text(got.error()), "The Chromium installation took longer than 0 min and was stopped");
  EXPECT_EQ(install_events().back().dump(), R"({"message":"","running":false})");
}

TEST_F(Install, TwoStartsRunOneInstallation) {
  std::vector<Result<fs::path>> results;
  // Guards `results`, which both threads append to; it is read without the lock after the joins.
  std::mutex mu;
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i)
    starts.emplace_back([&] {
      auto r = install_chromium(*manager, std::nullopt);
      std::lock_guard lk(mu);
      results.push_back(std::move(r));
    });
  for (auto& t : starts) t.join();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok() && results[1].ok());
  EXPECT_EQ(*results[0], *results[1]);
  // One "Preparing" event for two successful calls shows that the second took over the first one's
  // result.
  size_t preparing = 0;
  for (const auto& e : install_events())
    if (e["message"] == "Preparing the Chromium download") ++preparing;
  EXPECT_EQ(preparing, 1u);
}

}  // namespace
}  // namespace velmor::browser
