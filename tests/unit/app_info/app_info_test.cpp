/*
 * Checks what the app reports about its surroundings: data folders, likely project folders,
 * self-test paths, platform, shell and printable paths. Most tests go through a dispatcher to the
 * registered command and compare the whole JSON answer, while selftest_paths and display_path are
 * also called directly with fixed input. The fixture points HOME at a temporary folder, so
 * expected paths are built from home_. Test order matters, because the desktop's folder settings
 * are cached for the life of the process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_info.h"
#include "setup/app_commands.h"
#include "app/dispatcher.h"
#include "fakes/fake_app.h"
#include "fakes/temp_home.h"
#include "platform/file_manager.h"
#include "prefs/prefs_state.h"

using namespace velmor;
using namespace velmor::app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A fresh HOME with no XDG overrides, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  // An inherited XDG_DATA_HOME would move the data folder away from home_/.local/share, where the
  // tests expect it.
  void SetUp() override {
    temp_.env().unset("XDG_DATA_HOME");
    temp_.env().unset("XDG_CONFIG_HOME");
  }
  // Builds a new dispatcher for each call, so state carries over between calls only through the
  // registry passed in. The default is a new, empty registry. The result of find_command is
  // dereferenced unchecked, so the name must be a registered command.
  Answer run(const char* name, std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>()) {
    Dispatcher d(std::make_shared<fakes::FakeApp>(), states, &Runtime::shared());
    register_app_commands(d);
    return d.run_now(*find_command(name), json::object());
  }
  // Declared before home_, which is initialised from it.
  fakes::TempHome temp_;
  std::string home_ = temp_.home().string();
};

TEST_F(TempHome, FileManagerIsTheDesktopsDefaultForFolders) {
  // GIO reads the desktop's folders once per process: ask in children of a process
  // that has not asked yet (this test comes first).
  fs::create_directories(home_ + "/.local/share/applications");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child reads it.
  std::ofstream(home_ + "/.local/share/applications/velmor-test-fm.desktop")
      << "[Desktop Entry]\nType=Application\nName=Gerenciador de Teste\nExec=/bin/true %U\n"
         "MimeType=inode/directory;\n";
  fs::create_directories(home_ + "/.config");
  std::ofstream(home_ + "/.config/mimeapps.list") << "[Default Applications]\ninode/directory=velmor-test-fm.desktop\n";
  // Forks a child that looks up the name and sends it back through a pipe. The child inherits the
  // environment as it is at the fork, so changes made between two calls take effect. It leaves
  // with _exit so that it does not run the test program's own exit handlers.
  auto ask = [] {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string name = platform::desktop_file_manager_name();
      (void)!::write(fds[1], name.data(), name.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Reads until end of file, which comes only once both write ends are closed; that is why the
    // parent closes its copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  };
  EXPECT_EQ(ask(), "Gerenciador de Teste");
  // No default application for folders anywhere: "Files".
  ::setenv("XDG_DATA_DIRS", (home_ + "/none").c_str(), 1);
  // The user's entry and default go, and XDG_DATA_DIRS names a folder that does not exist, so the
  // machine's own applications cannot answer either.
  fs::remove(home_ + "/.local/share/applications/velmor-test-fm.desktop");
  fs::remove(home_ + "/.config/mimeapps.list");
  EXPECT_EQ(ask(), "Files");
  ::unsetenv("XDG_DATA_DIRS");
}

TEST_F(TempHome, AppPathsNameTheDataFolderAndCreateNothing) {
  auto r = run("app_paths");
  ASSERT_TRUE(r.ok()) << error_text(r.error);
  std::string data = home_ + "/.local/share/com.halventlab.velmor";
  EXPECT_EQ(r.value, (json{{"preferences", data + "/preferences.json"}, {"data", data}, {"logs", data + "/logs"}}));
  EXPECT_FALSE(fs::exists(home_ + "/.local"));

  ::setenv("XDG_DATA_HOME", (home_ + "/xdg").c_str(), 1);
  // XDG_DATA_HOME takes the place of ~/.local/share, not of the home folder.
  EXPECT_EQ(run("app_paths").value["data"], home_ + "/xdg/com.halventlab.velmor");
}

TEST_F(TempHome, ProjectRootsListAllSixCandidatesInOrder) {
  fs::create_directories(home_ + "/Github Projects");
  // The candidates cover each kind of entry: a plain file and a dangling link count as absent, a
  // link to a folder counts as present and is reported under the link's own path.
  std::ofstream(home_ + "/src") << "a file, not a folder";
  fs::create_directories(home_ + "/elsewhere/code");
  fs::create_directory_symlink(home_ + "/elsewhere/code", home_ + "/code");
  fs::create_directory_symlink(home_ + "/missing", home_ + "/dev");
  auto r = run("detect_project_roots");
  ASSERT_TRUE(r.ok());
  json expected = json::array();
  // Only the first entry spells out std::pair; that gives the list its element type and the others
  // convert to it.
  for (auto [label, exists] : {std::pair{"Projects", false},
                               {"Developer", false},
                               {"src", false},
                               {"dev", false},
                               {"code", true},
                               {"Github Projects", true}})
    expected.push_back({{"label", label}, {"path", home_ + "/" + label}, {"exists", exists}});
  EXPECT_EQ(r.value, expected);
}

TEST_F(TempHome, SelftestPathsMakeAFreshPrivateRunFolder) {
  auto a = selftest_paths(42, 1700000000123);
  ASSERT_TRUE(a.ok()) << error_text(a.error());
  std::string data = home_ + "/.local/share/com.halventlab.velmor";
  EXPECT_EQ((*a)["root"], data + "/selftest/run-42-1700000000123");
  EXPECT_EQ((*a)["output"], data + "/logs/selftest.json");
  EXPECT_TRUE(fs::is_directory(data + "/selftest/run-42-1700000000123"));
  EXPECT_TRUE(fs::is_directory(data + "/logs"));
  // The logs folder is made in advance, but the report file is only named.
  EXPECT_FALSE(fs::exists(data + "/logs/selftest.json"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same millisecond gives the same root, and both calls succeed.
  EXPECT_TRUE(selftest_paths(42, 1700000000123).ok());
  EXPECT_NE((*selftest_paths(42, 1700000000124))["root"], (*a)["root"]);

  // The command itself uses this process and the clock.
  auto r = run("app_selftest_paths");
  ASSERT_TRUE(r.ok());
  // rfind with position 0 tests for a prefix; the rest of the name comes from the clock and cannot
  // be predicted.
  EXPECT_EQ(r.value["root"].get<std::string>().rfind(data + "/selftest/run-" + std::to_string(::getpid()) + "-", 0),
            0u);

  // A folder that cannot be made: the I/O error's text.
  fs::remove_all(data);
  fs::create_directories(home_ + "/.local/share");
  // A file in the folder's place makes creation fail even for root, which a permission bit would
  // not.
  std::ofstream(data) << "a file where the folder should be";
  auto bad = selftest_paths(1, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(error_text(bad.error()).empty());
}

TEST_F(TempHome, PlatformAndShellFollowTheShellPreference) {
  auto states = std::make_shared<StateRegistry>();
  prefs::Preferences p;
  p.terminal.shell = "/bin/bash";
  auto prefs = std::make_shared<prefs::PrefsState>(p);
  states->manage(prefs);

  auto platform = run("app_platform", states);
  ASSERT_TRUE(platform.ok()) << error_text(platform.error);
  // The file manager's name depends on the machine, so it is asked for here. This fills the cache
  // in the test process itself, so this test has to run after the file manager one.
  EXPECT_EQ(platform.value, (json{{"os", "linux"},
                                  {"isMac", false},
                                  {"home", home_},
                                  {"fileManager", platform::desktop_file_manager_name()},
                                  {"defaultShellFlavor", "posix"},
                                  {"sep", "/"}}));
  auto shell = run("app_shell", states);
  EXPECT_EQ(shell.value, (json{{"path", "/bin/bash"}, {"args", {"-l"}}, {"flavor", "posix"}}));

  // Editing p is not enough; replace puts it into the state the registry already holds. The flavor
  // follows the shell's path, so cmd.exe gives "cmd" even on Linux.
  p.terminal.shell = "C:/Windows/System32/cmd.exe";
  prefs->replace(p);
  EXPECT_EQ(run("app_platform", states).value["defaultShellFlavor"], "cmd");

  // Without the preferences state: the dispatcher's binding error.
  EXPECT_FALSE(run("app_shell").ok());
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementAndBackslashesStay) {
  EXPECT_EQ(display_path("/home/a\\b/ção"), "/home/a\\b/ção");
  // Each bad byte becomes its own U+FFFD (EF BF BD): two for \xff\xfe, one for a lead byte with
  // nothing after it.
  EXPECT_EQ(display_path(std::string("/x/\xff\xfe.txt")), "/x/\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(display_path(std::string("/x/\xC3")), "/x/\xEF\xBF\xBD");
}

}  // namespace
