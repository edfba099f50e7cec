/*
 * Pins the exact text of the shell lines that start or resume an agent, and the JSON form of a
 * terminal's metrics. The quoting rules come first because folders, profile names and argument
 * values in the agent lines depend on them, shell by shell. Where a shell cannot carry a value, or
 * the input is unusable, the expected result is an empty optional and not a partial line.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/terminal/agent_command_line.h"
#include "workspace/terminal/terminal_metrics.h"

using namespace velmor::terminal;
using velmor::agents::AgentSession;

namespace {

constexpr auto P = QuoteStyle::Posix, F = QuoteStyle::Fish, W = QuoteStyle::PowerShell, C = QuoteStyle::Cmd;

TEST(ShellQuoting, OneWordPerShellAsThatShellReadsIt) {
  struct Case {
    std::string text;
    QuoteStyle style;
    std::optional<std::string> want;
  };
  const std::string lq = "\xE2\x80\x98", rq = "\xE2\x80\x99", low = "\xE2\x80\x9A", rev = "\xE2\x80\x9B";
  // Plain words stay bare, but a leading -, = or ~ brings quotes even with nothing else special,
  // and an empty word needs them or it would vanish. For it's, POSIX closes the string, adds an
  // escaped quote and reopens it, PowerShell doubles the quote, and fish puts a backslash before
  // it.
  const std::vector<Case> cases = {
      {"C:/work/app.txt", P, "C:/work/app.txt"},
      {"C:\\work", P, "'C:\\work'"},
      {"C:\\work", W, "'C:\\work'"},
      {"C:\\work", C, "C:\\work"},
      {"", P, "''"},
      {"", C, "\"\""},
      {"-rf", P, "'-rf'"},
      {"=x", F, "'=x'"},
      {"~/x", P, "'~/x'"},
      {"it's", P, "'it'\\''s'"},
      {"it's", W, "'it''s'"},
      {"it's", F, "'it\\'s'"},
      {"a\\b c", F, "'a\\\\b c'"},  // fish reads "\\" inside single quotes
      {"a\\'", F, "'a\\\\\\''"},
      {"$(rm -rf ~)", P, "'$(rm -rf ~)'"},
      {"$(rm -rf ~)", F, "'$(rm -rf ~)'"},
      {"; calc", W, "'; calc'"},
      // PowerShell ends a single-quoted string at any of U+2018..U+201B.
      {"a" + lq + "b", W, "'a" + lq + lq + "b'"},
      {rq + "; calc; " + rq, W, "'" + rq + rq + "; calc; " + rq + rq + "'"},
      {low + rev, W, "'" + low + low + rev + rev + "'"},
      {"a" + rq + "b", P, "'a" + rq + "b'"},  // only a quote for PowerShell
      {"a,b", W, "'a,b'"},
      {"a,b", P, "a,b"},
      {"@args", W, "'@args'"},
      {"/x:~y", P, "'/x:~y'"},
      {"say \"hi\"", C, "\"say \"\"hi\"\"\""},
      {"100%", C, std::nullopt},  // cmd expands "%" even inside quotes
      {"wow!", C, std::nullopt},
      {"caf\xC3\xA9", P, "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_shell_arg(c.text, c.style), c.want) << c.text << " style " << int(c.style);
}

TEST(ShellQuoting, StyleOfTheShell) {
  // fish comes in with the Posix flavor, so it is the program's name that tells it from bash.
  EXPECT_EQ(quote_style_of("/usr/bin/fish", ShellFlavor::Posix), F);
  EXPECT_EQ(quote_style_of("/bin/bash", ShellFlavor::Posix), P);
  EXPECT_EQ(quote_style_of("/opt/pwsh", ShellFlavor::PowerShell), W);
  EXPECT_EQ(quote_style_of("cmd.exe", ShellFlavor::Cmd), C);
}

TEST(AgentLines, LaunchLinePerShell) {
  const std::optional<std::string> folder = std::string("/home/ana/.claude-work"), name = std::string("work");
  EXPECT_EQ(agent_profile_environment("Claude Code", folder, name, P),
            "CLAUDE_CONFIG_DIR=/home/ana/.claude-work CLAUDE_PROFILE=work claude");
  // PowerShell has no VAR=value prefix for a single command, so the variables are set by
  // statements of their own and stay set in that shell.
  EXPECT_EQ(agent_profile_environment("Claude Code", std::string("/home/ana/my claude"), name, W),
            "$env:CLAUDE_CONFIG_DIR='/home/ana/my claude'; $env:CLAUDE_PROFILE='work'; claude");
  EXPECT_EQ(agent_profile_environment("Codex", std::string("/c/x\"y"), std::nullopt, C),
            "set \"CODEX_HOME=/c/x\"\"y\" && codex");
  EXPECT_EQ(agent_profile_environment("Codex", std::nullopt, std::nullopt, P), "codex");
  // A relative folder or an unknown agent gives no line at all, whereas the profile name with a
  // tab below is just left out and the launch goes on.
  EXPECT_FALSE(agent_profile_environment("Codex", std::string("relative/dir"), std::nullopt, P));
  EXPECT_FALSE(agent_profile_environment("Gemini CLI", std::nullopt, std::nullopt, P));
  EXPECT_EQ(agent_profile_environment("Claude Code", std::nullopt, std::string("bad\tname"), P), "claude");
}

TEST(AgentLines, ResumeLineFromASavedSession) {
  auto dir = std::filesystem::temp_directory_path() / "velmor resume 'dir'";
  // The folder has to exist, because the line changes folder only to a directory that is there.
  // Its name holds spaces and quotes, so the cd needs quoting as well.
  std::filesystem::create_directories(dir);
  AgentSession s{"Codex",      "0199A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A5B",
                 dir.string(), "/h/.codex-x",
                 "x",          {"-m", "o3", "--yolo", "--add-dir", "/a", "--bogus"}};
  // The session id comes out in lower case, -m becomes --model, --yolo becomes its long form and
  // the unknown --bogus is dropped. The expected text cuts the path at its first quote, which
  // assumes that the temporary folder's own path has none.
  EXPECT_EQ(build_agent_command_line(s, "/elsewhere", P),
            "cd '" + dir.string().substr(0, dir.string().find('\'')) +
                "'\\''dir'\\''' && CODEX_HOME=/h/.codex-x CODEX_PROFILE=x "
                "codex resume 0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b --model o3 "
                "--dangerously-bypass-approvals-and-sandbox --add-dir /a");
  EXPECT_EQ(build_agent_command_line(s, "/elsewhere", W),
            "Set-Location -LiteralPath '" + dir.string().substr(0, dir.string().find('\'')) +
                "''dir'''; $env:CODEX_HOME='/h/.codex-x'; "
                "$env:CODEX_PROFILE='x'; codex resume 0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b --model o3 "
                "--dangerously-bypass-approvals-and-sandbox --add-dir /a");
  // No change of folder when it is the terminal's folder or is gone.
  auto line = build_agent_command_line(s, dir.string(), P);
  ASSERT_TRUE(line);
  // rfind with position 0 tests for a prefix: the line starts at the variables, with no cd before
  // them.
  EXPECT_EQ(line->rfind("CODEX_HOME=", 0), 0u);
  s.cwd = "/no/such/folder";
  EXPECT_EQ(build_agent_command_line(s, "/x", P)->rfind("CODEX_HOME=", 0), 0u);
  // A value quoted for fish as fish reads it.
  s.args = {"--model", "a\\'b"};
  EXPECT_EQ(
      build_agent_command_line(s, "/x", F),
      "CODEX_HOME=/h/.codex-x CODEX_PROFILE=x codex resume 0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b --model 'a\\\\\\'b'");
  // Refusals: a relative configuration folder, a session id that is no UUID,
  // another agent, a value cmd cannot quote.
  AgentSession bad = s;
  // Each refusal starts again from a copy of s, so an earlier change cannot be its cause.
  bad.config_dir = "relative";
  EXPECT_FALSE(build_agent_command_line(bad, "/x", P));
  bad = s;
  bad.session_id = "abc";
  EXPECT_FALSE(build_agent_command_line(bad, "/x", P));
  bad = s;
  bad.agent = "Aider";
  EXPECT_FALSE(build_agent_command_line(bad, "/x", P));
  bad = s;
  bad.args = {"--model", "%PATH%"};
  EXPECT_FALSE(build_agent_command_line(bad, "/x", C));
  std::filesystem::remove_all(dir);
}

TEST(Metrics, RecordForm) {
  TerminalMetrics t;
  t.id = 3;
  t.tag = "x";
  t.output_age_ms = 12;
  // Comparing the dump fixes the key order as well. Unset values are written as null, but
  // agentTurn has no key at all until a turn is set.
  EXPECT_EQ(serialize_terminal_metrics(t).dump(),
            R"({"id":3,"tag":"x","pid":null,"available":false,"cpuPercent":null,"memoryBytes":null,"processes":0,)"
            R"("foreground":null,"agent":null,"agentProfile":null,"agentConfigDir":null,"agentProfileName":null,)"
            R"("shellCwd":null,"outputAgeMs":12})");
  // The decimals are the shortest that give back the float. Widened to double first, 0.1f would
  // print as 0.10000000149011612.
  for (auto [value, text] : {std::pair{0.0f, "0.0"}, {0.1f, "0.1"}, {200.0f, "200.0"}, {12.345678f, "12.345678"}}) {
    t.cpu_percent = value;
    EXPECT_EQ(serialize_terminal_metrics(t)["cpuPercent"].dump(), text);
  }
  // JSON has no infinity, so the serializer stores a real null; is_null would be false for a float
  // that merely prints as null.
  t.cpu_percent = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(serialize_terminal_metrics(t)["cpuPercent"].is_null());
  t.agent_turn = AgentTurn{"waiting", 5, std::string("permission")};
  t.foreground = ForegroundProcess{9, "sleep", "sleep", std::nullopt, true};
  auto j = serialize_terminal_metrics(t);
  EXPECT_EQ(j["agentTurn"].dump(), R"({"state":"waiting","sinceMs":5,"waitingFor":"permission"})");
  EXPECT_EQ(
      j["foreground"].dump(),
      R"({"pid":9,"name":"sleep","command":"sleep","agent":null,"stopped":true,"cwd":null,"configDir":null,"profile":null,"profileName":null})");
}

}  // namespace
