/*
 * Checks how a running process is matched to an agent's display name and how an agent's command
 * line is reduced to the options it knows. The recognition tests feed executable paths and
 * argument lists to the detector, then test the name and path helpers separately. The argument
 * tests cover value and UUID checks, the split into canonical options, and the removal of program
 * and script. The tests share no state, and the larger ones run from tables of input and expected
 * output.
 */
#include <gtest/gtest.h>

#include "agents/agent_args.h"
#include "agents/agent_recognition.h"

using namespace velmor::agents;

namespace {

// The third member stays empty, so a match can only come from the executable path or the argument
// list.
ProcessDetails details(std::string exe, std::vector<std::string> cmd) {
  return ProcessDetails{std::move(exe), std::move(cmd), {}};
}

TEST(AgentRecognition, NamesFromExecutableArgumentsAndRuntimes) {
  struct Case {
    std::string exe;
    std::vector<std::string> cmd;
    std::optional<std::string> want;
  };
  // Case is ignored and one known suffix may follow the name, but "claude.exe.bak" does not match.
  // A matching executable is enough even when the first argument is "whatever".
  const std::vector<Case> cases = {
      {"", {"Claude.EXE"}, "Claude Code"},
      {"", {"CLAUDE"}, "Claude Code"},
      {"", {"claude.cmd"}, "Claude Code"},
      {"", {"claude-code.js"}, "Claude Code"},
      {"", {"claude.exe.bak"}, std::nullopt},
      {"", {"Claude Code.exe"}, std::nullopt},
      {"C:\\Tools\\codex.exe", {"whatever", "--x"}, "Codex"},
      {"/usr/bin/node", {"node", "C:\\Users\\me\\tools\\claude-code\\cli.js"}, "Claude Code"},
      // The script as the sixth item: past the four arguments looked at.
      {"/usr/bin/node", {"node", "--a", "--b", "--c", "--d", "/opt/claude-code/cli.js"}, std::nullopt},
      {"/usr/bin/node", {"node", "--inspect", "C:\\tools\\codex\\bin.js"}, "Codex"},
      {"", {"npx", "-y", "gemini-cli"}, "Gemini CLI"},
      {"", {"python", "-m", "aider"}, "Aider"},
      {"/usr/bin/node", {"node", "server.js"}, std::nullopt},
      {"/usr/bin/python3.11", {"python3", "/repo/tests/fakes/claude", "--model", "x"}, "Claude Code"},
      {"/usr/bin/python3.11", {"/usr/bin/python3", "/repo/tests/fakes/codex"}, "Codex"},
      {"/usr/bin/bash", {"bash", "claude"}, std::nullopt},  // not a script runtime
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_agent_process(details(c.exe, c.cmd)), c.want) << c.exe << " " << (c.cmd.empty() ? "" : c.cmd[0]);
}

TEST(AgentRecognition, ProgramNamesAndPathPieces) {
  EXPECT_EQ(normalize_program_name("claude.cmd.exe"), "claude.cmd");
  // A name that is nothing but a suffix becomes empty instead of being kept as it is.
  EXPECT_EQ(normalize_program_name(".exe"), "");
  EXPECT_EQ(normalize_program_name("Tool.PY"), "tool");
  EXPECT_EQ(path_file_name("a/b\\c"), "c");
  // With nothing after the last separator the input comes back whole, not as an empty name.
  EXPECT_EQ(path_file_name("a/b/"), "a/b/");
  EXPECT_EQ(path_file_name(""), "");
}

TEST(AgentArgs, PlainTextAndUuid) {
  EXPECT_FALSE(is_plain_text_value(""));
  // The limit is inclusive: 1024 passes and 1025 fails.
  EXPECT_TRUE(is_plain_text_value(std::string(1024, 'a')));
  EXPECT_FALSE(is_plain_text_value(std::string(1025, 'a')));
  EXPECT_FALSE(is_plain_text_value("a\tb"));
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \x85 escape.
  EXPECT_FALSE(
      is_plain_text_value("a\xC2\x85"
                          "b"));  // U+0085
  EXPECT_FALSE(is_plain_text_value("a\x7f"));
  EXPECT_TRUE(is_plain_text_value("caf\xC3\xA9 \xC2\xA0"));  // é and U+00A0
  EXPECT_TRUE(is_uuid("0199A1B2-c3d4-4e5f-8a9b-0c1d2e3f4a5b"));
  // Still 36 characters, but the first hyphen has moved to the end, so length alone does not pass.
  EXPECT_FALSE(is_uuid("0199a1b2c3d4-4e5f-8a9b-0c1d2e3f4a5b-"));
  EXPECT_FALSE(is_uuid("0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5g"));
  EXPECT_FALSE(is_uuid("0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5"));
}

TEST(AgentArgs, SplitKeepsKnownOptionsInCanonicalForm) {
  using V = std::vector<std::string>;
  struct Case {
    const AgentOptionTable& table;
    V in, want;
  };
  // Short names and aliases become long ones. A repeated flag is kept once, while a repeated
  // option with a value is kept each time. "--model --verbose" loses the model, as an option is
  // not taken as its value. A list option is written out once per value, but its "=" form takes
  // just the one.
  const std::vector<Case> cases = {
      {codex_option_table(),
       {"-m", "gpt", "--yolo", "--yolo", "--other", "x", "--model=o3"},
       {"--model", "gpt", "--dangerously-bypass-approvals-and-sandbox", "--model", "o3"}},
      {claude_option_table(), {"--model", "--verbose"}, {"--verbose"}},
      {claude_option_table(), {"--verbose=true", "--chrome"}, {"--chrome"}},
      {claude_option_table(), {"--add-dir", "a", "b", "--chrome"}, {"--add-dir", "a", "--add-dir", "b", "--chrome"}},
      {claude_option_table(), {"--add-dir=x", "y"}, {"--add-dir", "x"}},
      {claude_option_table(), {"--model", "bad\tvalue", "--ide"}, {"--ide"}},
      {claude_option_table(), {"--model"}, {}},
      {codex_option_table(), {"resume", "abc", "-C", "/w"}, {"--cd", "/w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_agent_args(c.in, c.table), c.want);
}

TEST(AgentArgs, AgentArgumentsDropProgramAndScript) {
  using V = std::vector<std::string>;
  EXPECT_EQ(agent_arguments({"python3.exe", "agent.py", "--model", "x"}), (V{"--model", "x"}));
  // Unlike a script path, the package name after npx stays in the result.
  EXPECT_EQ(agent_arguments({"npx", "codex", "--yolo"}), (V{"codex", "--yolo"}));
  EXPECT_EQ(agent_arguments({"/usr/bin/claude", "--verbose"}), (V{"--verbose"}));
  EXPECT_EQ(agent_arguments({"node"}), V{});
}

}  // namespace
