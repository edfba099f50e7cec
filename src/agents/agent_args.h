// The small rules shared by agent recognition and agent command lines: plain
// text values, session ids, and the normalisation of an agent's arguments
// through its table of known options.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::agents {

// 1 to 1024 bytes without a character in U+0000..U+001F or U+007F..U+009F.
bool is_plain_text_value(std::string_view text);
// 36 characters: "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid(std::string_view text);

struct AgentOptionTable {
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;  // alias, canonical
  Pairs flags;
  Pairs valued;
  Pairs repeatable;
  // True when `text` is one of the canonical names.
  bool is_canonical(std::string_view text) const;
};

const AgentOptionTable& claude_option_table();
const AgentOptionTable& codex_option_table();

// Keeps only the options the table knows, in their canonical form, each with
// its checked value(s); everything else is dropped.
std::vector<std::string> split_agent_args(const std::vector<std::string>& args, const AgentOptionTable& table);

// The agent's own arguments of a command line: without the program, and
// without the script after bun, node, deno, python or python3.
std::vector<std::string> agent_arguments(const std::vector<std::string>& cmd);

}  // namespace velmor::agents
