/*
 * Checks what a terminal is given before its shell runs: the merged PATH and variables, the shell
 * with its arguments and flavor, the starting folder, and a probe that starts a shell and reports
 * what it printed. Many tests are tables of inputs and wanted results fed to one function, so a
 * new rule usually means one more row. The environment tests write throwaway folders and pass them
 * in through EnvSources along with a made-up inherited environment. The probe test runs against a
 * fake PTY system whose failures are switched on and off between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/i18n.h"
#include "fakes/fake_pty.h"
#include "support/temp_dir.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_environment.h"
#include "workspace/terminal/terminal_input.h"

using namespace velmor;
using namespace velmor::terminal;
namespace fs = std::filesystem;

namespace {

// Splits at the first '=', so "A=b=c" becomes A with "b=c". A repeated name keeps its last value,
// so this map cannot show duplicates in the list.
std::map<std::string, std::string> as_map(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (auto& e : env) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return m;
}

TEST(Environment, MergePath) {
  struct Case {
    std::vector<std::string> prefix;
    std::optional<std::string> own;
    std::string want;
  };
  // With home /home/ana, "~/bin" becomes /home/ana/bin and a lone "~" becomes the home itself,
  // while "~x" and "~\y" stay as typed. An inherited "/usr/bin::/bin" keeps its double colon: the
  // merge does not tidy what it was handed.
  std::vector<Case> cases = {
      {{"~/bin", "/opt/tools"}, "/usr/bin:/bin", "/home/ana/bin:/opt/tools:/usr/bin:/bin"},
      {{}, "/usr/bin::/bin", "/usr/bin::/bin"},
      {{"~", "~x", "~\\y", ""}, std::nullopt, "/home/ana:~x:~\\y:"},
      {{"/a:b"}, "/usr/bin", ""},
  };
  for (auto& c : cases) EXPECT_EQ(merge_path(c.prefix, "/home/ana", c.own), c.want);
}

TEST(Environment, TerminalVariablesAgentCleanupAndFiles) {
  support::TempDir dir{"velmor-term"};
  // USER and PATH are also in the inherited list below, which makes them the two conflicts this
  // test settles: the inherited value wins for both.
  std::ofstream(dir.path() / "environment") << "# machine\nEDITOR=\"vim\"\nUSER=root\nPATH=/machine/bin\n";
  fs::create_directories(dir.path() / "environment.d");
  // Written before 10-early.conf although it needs HELLO from it, so the wanted result depends on
  // files being read in name order, not in order of creation.
  std::ofstream(dir.path() / "environment.d" / "20-late.conf") << "GREETING=${HELLO}-late\n";
  // $USER expands to the final value "ana", not the machine file's "root", which gives "hi ana"
  // and then "hi ana-late". The line without '=' must not upset the reading of the rest.
  std::ofstream(dir.path() / "environment.d" / "10-early.conf") << "HELLO=hi $USER\nIGNORED\n";
  std::ofstream(dir.path() / "environment.d" / "notes.txt") << "NOT=read\n";

  EnvSources src;
  src.own = {"PATH=/usr/bin",
             "USER=ana",
             "LANG=pt_BR.UTF-8",
             "CLAUDECODE=1",
             "CLAUDE_CODE_ENTRYPOINT=cli",
             "CODEX_PROFILE=x",
             "CODEX_HOME=/h/.codex",
             "CLAUDE_CONFIG_DIR=/h/.claude-w",
             "claudecode=1",
             "CLAUDE_PID=3",
             "TERM=dumb"};
  src.machine_file = dir.path() / "environment";
  src.user_dir = dir.path() / "environment.d";
  TerminalPrefs prefs;
  prefs.path_prefix = {"~/bin"};

  // The true asks for the agent clean-up; the probe call further down passes false with the same
  // sources, so the two results differ by that flag alone.
  auto env = as_map(build_terminal_environment(prefs, "/h", true, src));
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["TERM_PROGRAM"], "Velmor");
  EXPECT_EQ(env["TERM_PROGRAM_VERSION"], "0.2.5");
  EXPECT_EQ(env["PATH"], "/h/bin:/usr/bin");  // never the files' PATH
  EXPECT_EQ(env["EDITOR"], "vim");
  EXPECT_EQ(env["USER"], "ana");
  EXPECT_EQ(env["HELLO"], "hi ana");
  EXPECT_EQ(env["GREETING"], "hi ana-late");
  EXPECT_EQ(env["LANG"], "pt_BR.UTF-8");
  EXPECT_FALSE(env.count("NOT"));
  // The clean-up goes by exact, case-sensitive names: CLAUDECODE goes and claudecode stays.
  // Variables that point at an agent's own folder, such as CODEX_HOME, also survive.
  for (auto gone : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_PROFILE", "CLAUDE_PID"})
    EXPECT_FALSE(env.count(gone)) << gone;
  for (auto kept : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "claudecode"}) EXPECT_TRUE(env.count(kept)) << kept;

  // The shell probe keeps inherited agent variables.
  auto probe = as_map(build_terminal_environment(prefs, "/h", false, src));
  EXPECT_EQ(probe["CODEX_PROFILE"], "x");
  EXPECT_EQ(probe["CLAUDECODE"], "1");
}

// A profile named in the preferences takes effect when its folder under home holds agent files.
// "claude-work" leads to .claude-work and sets CLAUDE_PROFILE to "work"; "codex-idle" has an empty
// folder, so the inherited CODEX_HOME stays.
TEST(Environment, ActiveAgentProfiles) {
  support::TempDir home{"velmor-term"};
  fs::create_directories(home.path() / ".claude-work" / "projects");
  fs::create_directories(home.path() / ".claude");
  std::ofstream(home.path() / ".claude" / "settings.json") << "{}";
  fs::create_directories(home.path() / ".codex-idle");  // holds no agent files
  EnvSources src;
  src.own = {"PATH=/usr/bin", "CLAUDE_CONFIG_DIR=/elsewhere", "CLAUDE_PROFILE=old", "CODEX_HOME=/c"};

  TerminalPrefs named;
  named.claude_profile = "claude-work";
  named.codex_profile = "codex-idle";
  auto env = as_map(build_terminal_environment(named, home.path(), true, src));
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (home.path() / ".claude-work").string());
  EXPECT_EQ(env["CLAUDE_PROFILE"], "work");
  EXPECT_EQ(env["CODEX_HOME"], "/c");

  // The plain "claude" profile is expressed by the absence of both variables, so the inherited
  // /elsewhere and "old" must be removed, not merely left unset.
  TerminalPrefs by_default;
  by_default.claude_profile = "claude";
  env = as_map(build_terminal_environment(by_default, home.path(), true, src));
  EXPECT_FALSE(env.count("CLAUDE_CONFIG_DIR"));
  EXPECT_FALSE(env.count("CLAUDE_PROFILE"));
  // No profile variables for the probe.
  env = as_map(build_terminal_environment(named, home.path(), false, src));
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], "/elsewhere");
}

TEST(Shell, Resolution) {
  ShellCandidates none;
  // The first fallback does not exist, so reaching /bin/sh shows that missing candidates are
  // skipped.
  none.fallbacks = {"/definitely/missing/bash", "/bin/sh"};
  struct Case {
    std::optional<std::string> pref;
    std::vector<std::string> args;
    ShellCandidates where;
    std::string path;
    std::vector<std::string> want_args;
    ShellFlavor flavor;
  };
  ShellCandidates env_shell = none;
  env_shell.shell_env = "/bin/sh";
  env_shell.login_shell = "/bin/bash";
  // A SHELL that points nowhere is passed over in favour of the login shell.
  ShellCandidates missing_env = none;
  missing_env.shell_env = "/no/such/zsh";
  missing_env.login_shell = "/bin/sh";
  // The flavor comes from the file name, ignoring case and an .exe ending, and the whole name must
  // match: "cmd" is Cmd but "xcmd.exe" is Posix. A Posix shell gets "-l" unless it ends in .exe.
  // Saved arguments replace the defaults and pass through untouched, even an empty one. A blank
  // preference counts as none.
  std::vector<Case> cases = {
      {"  bash  ", {}, none, "bash", {"-l"}, ShellFlavor::Posix},
      {"/usr/bin/Zsh", {}, none, "/usr/bin/Zsh", {"-l"}, ShellFlavor::Posix},
      {"/x/bash.exe", {}, none, "/x/bash.exe", {}, ShellFlavor::Posix},
      {"/opt/PWSH", {}, none, "/opt/PWSH", {"-NoLogo"}, ShellFlavor::PowerShell},
      {"powershell.exe", {}, none, "powershell.exe", {"-NoLogo"}, ShellFlavor::PowerShell},
      {"cmd", {}, none, "cmd", {}, ShellFlavor::Cmd},
      {"xcmd.exe", {}, none, "xcmd.exe", {}, ShellFlavor::Posix},
      {"/bin/fish", {"-i", ""}, none, "/bin/fish", {"-i", ""}, ShellFlavor::Posix},
      {"   ", {}, env_shell, "/bin/sh", {"-l"}, ShellFlavor::Posix},
      {std::nullopt, {}, missing_env, "/bin/sh", {"-l"}, ShellFlavor::Posix},
      {std::nullopt, {}, none, "/bin/sh", {"-l"}, ShellFlavor::Posix},
  };
  for (auto& c : cases) {
    TerminalPrefs p;
    p.shell = c.pref;
    p.args = c.args;
    auto s = resolve_default_shell(p, c.where);
    EXPECT_EQ(s.path, c.path) << c.pref.value_or("(none)");
    EXPECT_EQ(s.args, c.want_args) << c.path;
    EXPECT_EQ(s.flavor, c.flavor) << c.path;
  }
}

TEST(Shell, WorkingFolder) {
  support::TempDir d{"velmor-term"};
  auto file = d.path() / "f";
  std::ofstream(file) << "x";
  struct Case {
    std::string requested;
    std::optional<fs::path> home, fallback, want;
  };
  // Home and then the fallback are tried for a blank request, each having to be an absolute,
  // existing folder. A request that names something unusable gives nothing, even with a good home,
  // and a leading space is not trimmed away.
  std::vector<Case> cases = {
      {d.path().string(), std::nullopt, std::nullopt, d.path()},
      {"  ", d.path(), std::nullopt, d.path()},
      {"", file, d.path(), d.path()},
      {"", fs::path("rel"), std::nullopt, std::nullopt},
      {"rel", d.path(), d.path(), std::nullopt},
      {file.string(), d.path(), d.path(), std::nullopt},
      {" " + d.path().string(), d.path(), d.path(), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(resolve_terminal_cwd(c.requested, c.home, c.fallback), c.want) << c.requested;
}

TEST(Shell, LossyUtf8) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short costs one replacement for its whole valid start, so E2 82 gives one.
  // Bytes that cannot start or continue a sequence cost one each: A0 may not follow ED, so the
  // surrogate gives three.
  std::vector<Case> cases = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"cut \xE2\x82", "cut " + r},
      {"\xFF\xFEx", r + r + "x"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(Shell, ProbeFailuresAndOutput) {
  fakes::FakePtySystem ptys;
  TerminalPrefs prefs;
  prefs.args = {"--saved"};
  auto r = probe_shell("/bin/sh", "/no/such/folder", prefs, ptys.opener(), 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error()), app::tr("native.error.folderNotFoundPath", {{"path", "/no/such/folder"}}));

  // Each failure is cleared before the next is set, because an open that still failed would hide
  // the spawn error.
  ptys.fail_open = "busy";
  r = probe_shell("/bin/sh", "/tmp", prefs, ptys.opener(), 50);
  EXPECT_EQ(error_text(r.error()), app::tr("native.error.ptyOpen", {{"error", "busy"}}));
  ptys.fail_open.reset();
  ptys.fail_spawn = "No such file or directory";
  r = probe_shell("/bin/nope", "/tmp", prefs, ptys.opener(), 50);
  EXPECT_EQ(error_text(r.error()), app::tr("native.error.shellStart", {{"error", "No such file or directory"}}));
  ptys.fail_spawn.reset();

  // A shell that says nothing in time: empty output, killed; saved args unused.
  r = probe_shell("  /bin/bash ", " /tmp ", prefs, ptys.opener(), 50);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->shell.path, "/bin/bash");
  EXPECT_EQ(r->shell.args, std::vector<std::string>{"-l"});
  // Both are needed: a killed child that is not reaped would linger as a zombie.
  EXPECT_TRUE(ptys.last()->killed() && ptys.last()->reaped());
  // The probe trims its folder, unlike resolve_terminal_cwd.
  EXPECT_EQ(ptys.last()->command().cwd, "/tmp");
  // The JSON library sorts object keys, so comparing the dumped text is stable.
  EXPECT_EQ(nlohmann::json(serialize_shell_probe_result(*r)).dump(),
            R"({"output":"","shell":{"args":["-l"],"flavor":"posix","path":"/bin/bash"}})");
}

}  // namespace
