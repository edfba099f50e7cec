/*
 * Checks how the environment for child processes is built: variables of an AppImage runtime are
 * removed, and path lists lose the entries that lie in its folder. The tests go from the path
 * helpers to strip_appimage_env, which turns a map of variables into a list of changes, and then
 * to the functions that clean a Launch or the program's own environment. The last two tests change
 * real process variables and unset them again, so no other thread may use the environment
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/process/child_env.h"
#include "platform/process/run_child.h"

using namespace velmor::process;

namespace {

using Changes = std::vector<EnvChange>;
// No value means that the variable is removed, which differs from setting it to an empty text.
EnvChange del(const char* n) { return {n, std::nullopt}; }
EnvChange set(const char* n, const char* v) { return {n, std::string(v)}; }

}  // namespace

TEST(ChildEnv, PathListsSplitOnColonOnly) {
  struct Case {
    const char* value;
    std::vector<std::string> entries;
  };
  // There is one entry more than there are colons, so "/a:" gives "/a" and an empty entry, and an
  // empty value gives one empty entry. Quotes do not protect a colon.
  for (const Case& c : {Case{"", {""}}, Case{"/a", {"/a"}}, Case{"/a:", {"/a", ""}},
                        Case{":/a::/b", {"", "/a", "", "/b"}}, Case{R"(/x/"a:b"/y)", {R"(/x/"a)", R"(b"/y)"}}}) {
    EXPECT_EQ(split_path_list(c.value), c.entries) << c.value;
  }
  EXPECT_EQ(join_path_list({"/a", "", R"(/"q")"}), R"(/a::/"q")");
  // Joined, this entry would read back as the two entries "/a" and "b", so there is no result.
  EXPECT_EQ(join_path_list({"/a:b"}), std::nullopt);
}

TEST(ChildEnv, LiesUnderComparesComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  // Whole components count, so /opt/Apple is not under /opt/App although the text begins alike.
  // Doubled slashes, "." and a trailing slash are ignored, but ".." is not resolved: /opt/App/../x
  // still lies under /opt/App.
  for (const Case& c :
       {Case{"/opt/App/bin", "/opt/App", true}, Case{"/opt/App", "/opt/App", true}, Case{"/opt/App/", "/opt/App", true},
        Case{"/opt//App/./bin", "/opt/App/", true}, Case{"/opt/Apple/bin", "/opt/App", false},
        Case{"/opt/app/bin", "/opt/App", false}, Case{"opt/App/bin", "/opt/App", false},
        Case{"/opt", "/opt/App", false}, Case{"/opt/App/../x", "/opt/App", true}}) {
    EXPECT_EQ(path_lies_under(c.path, c.folder), c.under) << c.path << " under " << c.folder;
  }
}

TEST(ChildEnv, StripAppImageEnvironment) {
  struct Case {
    const char* name;
    EnvMap env;
    // Lists only what differs, so an untouched variable such as HOME does not appear. The
    // comparison is ordered: changes come sorted by name.
    Changes changes;
  };
  // One case has a NOTE with this path short of its last character; it is no match and stays.
  const char* dir = "/tmp/.mount_ToolAb12";
  // A non-empty APPDIR or APPIMAGE triggers the cleaning. Without a usable folder, as with
  // APPIMAGE alone or APPDIR "/", only runtime variables and empty entries of known path lists go;
  // "a::b" in SOMETHING stays. Every absolute path lies under "/", so filtering by it would empty
  // the lists.
  for (const Case& c : std::vector<Case>{
           {"no trigger", {{"PATH", "/usr/bin::"}, {"GTK_PATH", "/x"}}, {}},
           {"empty triggers", {{"APPDIR", ""}, {"APPIMAGE", ""}, {"PATH", "::"}}, {}},
           {"APPIMAGE alone: runtime variables go, path lists lose empty entries",
            {{"APPIMAGE", "/home/u/Tool.AppImage"},
             {"ARGV0", "Tool"},
             {"GTK_PATH", "/x"},
             {"HOME", "/home/u"},
             {"LD_LIBRARY_PATH", ""},
             {"OWD", "/home/u"},
             {"PATH", "/usr/bin::/bin:"},
             {"PYTHONHOME", "/p"},
             {"SOMETHING", "a::b"},
             {"XDG_DATA_DIRS", "/usr/share"}},
            {del("APPIMAGE"), del("ARGV0"), del("GTK_PATH"), del("LD_LIBRARY_PATH"), del("OWD"),
             set("PATH", "/usr/bin:/bin"), del("PYTHONHOME")}},
           {"AppDir entries leave PATH",
            {{"APPDIR", dir}, {"APPIMAGE", "/home/u/T.AppImage"}, {"PATH", "/tmp/.mount_ToolAb12/usr/bin:/usr/bin"}},
            {del("APPDIR"), del("APPIMAGE"), set("PATH", "/usr/bin")}},
           {"any variable listing the AppDir is filtered",
            {{"APPDIR", dir}, {"MY_PLUGINS", "/tmp/.mount_ToolAb12/lib:/opt/tools"}, {"NOTE", "/tmp/.mount_ToolAb1"}},
            {del("APPDIR"), set("MY_PLUGINS", "/opt/tools")}},
           {"a list entirely under the AppDir is removed",
            {{"APPDIR", dir}, {"QT_PLUGIN_PATH", "/tmp/.mount_ToolAb12/plugins:/tmp/.mount_ToolAb12//qt"}},
            {del("APPDIR"), del("QT_PLUGIN_PATH")}},
           {"quotes are ordinary characters",
            {{"APPDIR", dir}, {"PATH", R"(/tmp/.mount_ToolAb12/bin:/opt/"odd dir"/bin)"}},
            {del("APPDIR"), set("PATH", R"(/opt/"odd dir"/bin)")}},
           {"a bare root is no application folder",
            {{"APPDIR", "/"}, {"GIO_EXTRA_MODULES", "/g"}, {"PATH", "/usr/bin:"}, {"XDG_DATA_DIRS", "/usr/share"}},
            {del("APPDIR"), del("GIO_EXTRA_MODULES"), set("PATH", "/usr/bin")}},
           {"names compare exactly: Path is no path list",
            {{"APPDIR", dir}, {"Path", "/usr/bin::"}, {"path", "/tmp/.mount_ToolAb12/x:/y"}},
            {del("APPDIR"), set("path", "/y")}},
       }) {
    EXPECT_EQ(strip_appimage_env(c.env), c.changes) << c.name;
  }
}

TEST(ChildEnv, ApplyToSpecAndSettings) {
  // Untriggered: the prepared environment stays exactly as it was.
  Launch plain;
  // The repeated PATH, the empty entries and the unsorted names would all show if the list were
  // rebuilt.
  plain.env = {"Z=1", "PATH=/usr/bin::", "A=2", "PATH=/bin"};
  const auto before = plain.env;
  ::unsetenv("APPDIR");
  ::unsetenv("APPIMAGE");
  apply_child_env(plain);
  EXPECT_EQ(plain.env, before);

  // Triggered: one entry per name, the caller's later entry wins and is cleaned.
  Launch launch;
  // The second PATH replaces the first, then loses /app/usr/bin because it lies under APPDIR,
  // which leaves /usr/local/bin.
  launch.env = {"APPDIR=/app", "PATH=/usr/bin", "GIT_TERMINAL_PROMPT=0", "PATH=/app/usr/bin:/usr/local/bin",
                "LC_ALL=C"};
  // The trigger comes from the launch's own list, since both variables were unset in the process
  // above.
  apply_child_env(launch);
  EXPECT_EQ(launch.env, (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "PATH=/usr/local/bin"}));

  // The program's own environment with settings laid over it.
  ::setenv("APPIMAGE", "/home/u/T.AppImage", 1);
  ::setenv("APPDIR", "/tmp/.mount_X", 1);
  ::setenv("VELMOR_TEST_LIST", "/tmp/.mount_X/lib:/usr/lib", 1);
  ::setenv("VELMOR_TEST_GONE", "1", 1);
  // Settings are laid over the environment before the cleaning, so a value given here is filtered
  // too: /tmp/.mount_X/bin goes and /opt/bin stays. The result is a list of its own, so the
  // variables can be unset before the checks.
  auto env = child_environment({{"VELMOR_TEST_SET", std::string("/tmp/.mount_X/bin:/opt/bin")},
                                {"VELMOR_TEST_GONE", std::nullopt},
                                {"CLAUDE_CONFIG_DIR", std::string("/home/u/.claude-work")}});
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ::unsetenv("VELMOR_TEST_LIST");
  ::unsetenv("VELMOR_TEST_GONE");
  const auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("VELMOR_TEST_SET=/opt/bin"));
  EXPECT_TRUE(has("VELMOR_TEST_LIST=/usr/lib"));
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/home/u/.claude-work"));
  for (const auto& e : env) {
    // Searching backwards from position 0 can match only at the start, so the same text inside
    // another variable's value does not count.
    EXPECT_NE(e.rfind("VELMOR_TEST_GONE=", 0), 0u);
    EXPECT_NE(e.rfind("APPDIR=", 0), 0u);
    EXPECT_NE(e.rfind("APPIMAGE=", 0), 0u);
  }
}

// A library tuning the program sets for itself reaches no child; the same name
// set by the user beforehand is the user's and is passed on.
TEST(ChildEnv, SettingsForThisProgramOnlyReachNoChild) {
  // Callers include the "=" in the prefix, so a longer name with the same beginning does not
  // match.
  const auto has_prefix = [](const std::vector<std::string>& env, const std::string& prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  ::unsetenv("VELMOR_TEST_OWN_TUNING");
  // The name has to be unset at this point; otherwise its value would count as the user's.
  set_for_this_program_only("VELMOR_TEST_OWN_TUNING", "0");
  EXPECT_STREQ(std::getenv("VELMOR_TEST_OWN_TUNING"), "0");
  EXPECT_FALSE(has_prefix(child_environment(), "VELMOR_TEST_OWN_TUNING="));
  EXPECT_FALSE(has_prefix(current_environment(), "VELMOR_TEST_OWN_TUNING="));
  // A program run through the process layer does not see it either.
  auto run = run_child({"/bin/sh", {"-c", "echo ${VELMOR_TEST_OWN_TUNING-unset}"}});
  ASSERT_TRUE(run.ok());
  // The shell prints "unset" only if the variable does not exist. An empty value would give an
  // empty line, so this tells removed from emptied.
  EXPECT_EQ(run->out, "unset\n");
  ::unsetenv("VELMOR_TEST_OWN_TUNING");

  ::setenv("VELMOR_TEST_USER_TUNING", "4", 1);
  set_for_this_program_only("VELMOR_TEST_USER_TUNING", "0");
  // The user's 4 also stays in force within the program; the 0 is not applied.
  EXPECT_STREQ(std::getenv("VELMOR_TEST_USER_TUNING"), "4");
  EXPECT_TRUE(has_prefix(child_environment(), "VELMOR_TEST_USER_TUNING=4"));
  ::unsetenv("VELMOR_TEST_USER_TUNING");
}
