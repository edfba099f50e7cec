/*
 * Reduces an agent's command line to the options known for that agent, so that different spellings
 * of the same options come out in one form. agent_arguments first cuts the program, and a script
 * run by an interpreter, off the front; split_agent_args then walks the rest against an option
 * table and rebuilds it as canonical names and separate values. The tables are constants built on
 * first use, and the functions keep no other state between calls.
 */
#include "agents/agent_args.h"

#include <algorithm>
#include <optional>

#include "agents/agent_recognition.h"

namespace velmor::agents {

bool is_plain_text_value(std::string_view t) {
  if (t.empty() || t.size() > 1024) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fail
    // the test below as control characters.
    auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < t.size()) {
      // The second byte decides: C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes.
      auto n = static_cast<unsigned char>(t[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

bool is_uuid(std::string_view t) {
  // Checked first, so the loop can index all 36 positions.
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Aliases don't count: with the Codex table "--model" is canonical and "-m" is not.
bool AgentOptionTable::is_canonical(std::string_view text) const {
  for (const Pairs* list : {&flags, &valued, &repeatable})
    for (const auto& [alias, canonical] : *list)
      if (canonical == text) return true;
  return false;
}

const AgentOptionTable& claude_option_table() {
  static const AgentOptionTable t{
      {{"--dangerously-skip-permissions", "--dangerously-skip-permissions"},
       {"--allow-dangerously-skip-permissions", "--allow-dangerously-skip-permissions"},
       {"--chrome", "--chrome"},
       {"--no-chrome", "--no-chrome"},
       {"--ide", "--ide"},
       {"--verbose", "--verbose"},
       {"--strict-mcp-config", "--strict-mcp-config"}},
      {{"--permission-mode", "--permission-mode"},
       {"--model", "--model"},
       {"--effort", "--effort"},
       {"--agent", "--agent"},
       {"--fallback-model", "--fallback-model"},
       {"--settings", "--settings"}},
      {{"--add-dir", "--add-dir"}, {"--mcp-config", "--mcp-config"}},
  };
  return t;
}

const AgentOptionTable& codex_option_table() {
  // The repeatable list is empty, so "--add-dir a b" keeps a and drops b here, while the Claude
  // table keeps both.
  static const AgentOptionTable t{
      {{"--yolo", "--dangerously-bypass-approvals-and-sandbox"},
       {"--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-approvals-and-sandbox"},
       {"--approve-for-me", "--approve-for-me"},
       {"--search", "--search"},
       {"--no-alt-screen", "--no-alt-screen"},
       {"--oss", "--oss"}},
      {{"-m", "--model"},
       {"--model", "--model"},
       {"-p", "--profile"},
       {"--profile", "--profile"},
       {"-s", "--sandbox"},
       {"--sandbox", "--sandbox"},
       {"-a", "--ask-for-approval"},
       {"--ask-for-approval", "--ask-for-approval"},
       {"-C", "--cd"},
       {"--cd", "--cd"},
       {"-c", "--config"},
       {"--config", "--config"},
       {"--add-dir", "--add-dir"},
       {"--enable", "--enable"},
       {"--disable", "--disable"},
       {"--local-provider", "--local-provider"}},
      {},
  };
  return t;
}

namespace {

std::optional<std::string_view> lookup(const AgentOptionTable::Pairs& list, std::string_view name) {
  for (const auto& [alias, canonical] : list)
    if (alias == name) return canonical;
  return std::nullopt;
}

// A lone "-" counts as an option too, so it ends a list of values.
bool starts_option(const std::string& a) { return !a.empty() && a[0] == '-'; }

}  // namespace

std::vector<std::string> split_agent_args(const std::vector<std::string>& args, const AgentOptionTable& table) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    // Bare words are skipped, which also drops the separate value of an unknown option.
    if (!starts_option(arg)) continue;
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      // Splits at the first "=", so "--model=a=b" gives the value "a=b". Short options are not
      // split: "-m=x" is looked up whole and dropped.
      auto eq = arg.find('=', 2);
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    if (auto c = lookup(table.flags, name)) {
      // Compares canonical names, so "--yolo" followed by its long form yields one flag. A flag
      // written with "=value" is dropped.
      if (!inline_value && std::find(out.begin(), out.end(), *c) == out.end()) out.emplace_back(*c);
      continue;
    }
    if (auto c = lookup(table.valued, name)) {
      std::string value;
      if (inline_value) {
        // An empty argument is taken as the value, then fails the text check, so the option goes
        // with it.
        value = *inline_value;
      } else if (i < args.size() && (args[i].empty() || args[i][0] != '-')) {
        value = args[i++];
      } else {
        // The value is missing; the next argument stays unread and is handled as an option of its
        // own.
        continue;
      }
      if (is_plain_text_value(value)) {
        out.emplace_back(*c);
        out.push_back(std::move(value));
      }
      continue;
    }
    if (auto c = lookup(table.repeatable, name)) {
      std::vector<std::string> values;
      if (inline_value) {
        values.push_back(*inline_value);
      } else {
        while (i < args.size() && !(starts_option(args[i]))) values.push_back(args[i++]);
      }
      // The name is repeated per value: "--add-dir a b" becomes "--add-dir a --add-dir b". A
      // refused value doesn't affect the others.
      for (auto& v : values)
        if (is_plain_text_value(v)) {
          out.emplace_back(*c);
          out.push_back(std::move(v));
        }
      continue;
    }
  }
  return out;
}

std::vector<std::string> agent_arguments(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return {};
  std::string program = path_file_name(cmd.front());
  // Lower-cased so that "Node.EXE" becomes "node.exe", then "node" below, and matches the
  // interpreter list.
  for (auto& c : program)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* ext : {".exe", ".cmd"}) {
    if (program.size() >= 4 && program.compare(program.size() - 4, 4, ext) == 0) {
      program.resize(program.size() - 4);
      break;
    }
  }
  size_t skip = 1;
  static const char* const kScripted[] = {"bun", "node", "deno", "python", "python3"};
  for (const char* r : kScripted)
    if (program == r) skip = 2;
  // Also keeps the start iterator in range: a bare "node" has size 1 with skip 2.
  if (cmd.size() <= skip) return {};
  return std::vector<std::string>(cmd.begin() + static_cast<std::ptrdiff_t>(skip), cmd.end());
}

}  // namespace velmor::agents
