/*
 * Starts the program on a fixture home and checks, through page commands, that a prepared usage
 * file comes back as one report and that installing the status-line hook twice gives the same
 * answer. configure lays out the folders and sets HOME; the test then compares the answers and the
 * files on disk with paths under that same home.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Set in configure and read by the test to build the paths it expects.
fs::path g_home;

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before write returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// A fixture home with one named Claude profile and its status-line usage file,
// in place before the program starts.
void velmor::e2e::configure(host::RunOptions&) {
  // XDG_DATA_HOME must be set: a path cannot be built from a null pointer.
  const fs::path root = fs::path(std::getenv("XDG_DATA_HOME"));
  g_home = root / "home";
  // The hook install is expected to find this folder and report it as its one profile.
  fs::create_directories(g_home / ".claude-work");
  ::setenv("HOME", g_home.c_str(), 1);
  // The file carries the current time because the test expects a report that is not stale; a fixed
  // time would grow older with each run.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  write(root / "com.halventlab.velmor" / "ai-usage" / "claude" / "claude-work.json", json{{"profile", "claude-work"},
                                                                                          {"profileName", "work"},
                                                                                          {"plan", "max"},
                                                                                          {"windows",
                                                                                           {{{"id", "five_hour"},
                                                                                             {"label", "Sessão"},
                                                                                             {"usedPercent", 37.4},
                                                                                             {"windowMinutes", nullptr},
                                                                                             {"resetsAtMs", nullptr}}}},
                                                                                          {"sessions", json::array()},
                                                                                          {"updatedAtMs", now}}
                                                                                         .dump());
}

TEST(UsagePage, ReportsAndHookInstallThroughThePage) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const reports = await V.invoke("ai_usage");
    const hook = await V.invoke("ai_install_claude_hook");
    const again = await V.invoke("ai_install_claude_hook");
    return {reports, hook, again};
  )",
                         60000);
  ASSERT_TRUE(r.ok) << r.error;
  const json& reports = r.value["reports"];
  // Stops here on a wrong count, since indexing a const json array past its end is undefined.
  ASSERT_EQ(reports.size(), 1u) << reports;
  EXPECT_EQ(reports[0]["agent"], "Claude Code");
  EXPECT_EQ(reports[0]["profile"], "claude-work");
  EXPECT_EQ(reports[0]["profileName"], "work");
  EXPECT_EQ(reports[0]["source"], "statusline");
  EXPECT_EQ(reports[0]["stale"], false);
  // Exact comparison works because the number is written with enough digits to read back as the
  // same double.
  EXPECT_EQ(reports[0]["windows"][0]["usedPercent"], 37.4);

  const json& hook = r.value["hook"];
  EXPECT_EQ(hook["hookPath"], (g_home / ".velmor" / "claude-statusline.py").native());
  EXPECT_EQ(hook["installed"], 1);
  EXPECT_EQ(hook["profiles"], json({".claude-work"}));
  // The comparison covers the installed count too, so a repeated install must still report 1 and
  // not 0.
  EXPECT_EQ(r.value["again"], hook);
  EXPECT_TRUE(fs::exists(g_home / ".claude-work" / "settings.json"));
}
