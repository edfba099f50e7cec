/*
 * Decides which known agent a process runs by reducing names to a plain form and comparing them
 * with a table of aliases. The executable and the first command word are tried first; for a script
 * runtime the next few arguments are searched too, piece by piece. Process details come through a
 * cache owned by the caller, so that repeated rounds need not fetch them again from the probe.
 */
#include "agents/agent_recognition.h"

#include <algorithm>

namespace velmor::agents {

// Aliases are compared exactly with normalised names, so a new one has to be lower case and
// without an extension that normalize_program_name removes. The first entry that matches wins.
const std::vector<KnownAgent>& known_agents() {
  static const std::vector<KnownAgent> table = {
      {"Claude Code", {"claude", "claude-code"}},
      {"Codex", {"codex", "codex-cli"}},
      {"Gemini CLI", {"gemini", "gemini-cli"}},
      {"Aider", {"aider", "aider-chat"}},
      {"OpenCode", {"opencode", "opencode-ai"}},
      {"Cursor Agent", {"cursor-agent"}},
      {"Copilot CLI", {"copilot", "github-copilot-cli"}},
      {"Goose", {"goose"}},
      {"Amp", {"amp", "amp-cli"}},
      {"Crush", {"crush"}},
      {"Kiro", {"kiro", "kiro-cli"}},
      {"Droid", {"droid"}},
      {"Cline", {"cline"}},
      {"Qwen Code", {"qwen", "qwen-code"}},
      {"Ollama", {"ollama"}},
  };
  return table;
}

const std::array<std::string_view, 10>& script_runtimes() {
  static const std::array<std::string_view, 10> r = {"node", "bun", "deno", "python", "python3",
                                                     "npx",  "uv",  "uvx",  "tsx",    "ts-node"};
  return r;
}

// Lower case comes first because the extension list is lower case: "Claude.EXE" becomes
// "claude.exe", then "claude". An unlisted extension stays part of the name.
std::string normalize_program_name(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto dot = s.rfind('.');
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(s).substr(dot + 1);
    static const std::string_view kExt[] = {"mjs", "cjs", "exe", "cmd", "bat", "js", "py", "ts", "sh"};
    if (std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt)) s.resize(dot);
  }
  return s;
}

std::string path_file_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  auto last = path.substr(cut + 1);
  // For "/opt/codex/" the last piece is empty and the whole path is returned, which matches no
  // alias because of its slashes.
  return last.empty() ? std::string(path) : std::string(last);
}

std::optional<std::string> match_agent_name(std::string_view name) {
  const std::string n = normalize_program_name(name);
  for (const auto& a : known_agents())
    for (auto alias : a.aliases)
      if (n == alias) return std::string(a.display_name);
  return std::nullopt;
}

std::optional<std::string> match_agent_process(const ProcessDetails& d) {
  if (auto m = match_agent_name(path_file_name(d.exe))) return m;
  return match_agent_name(path_file_name(d.cmd.empty() ? std::string() : d.cmd.front()));
}

std::optional<std::string> detect_agent_process(const ProcessDetails& d) {
  if (auto m = match_agent_process(d)) return m;
  auto is_runtime = [](const std::string& text) {
    const auto n = normalize_program_name(path_file_name(text));
    const auto& r = script_runtimes();
    return std::find(r.begin(), r.end(), n) != r.end();
  };
  // Without this gate an ordinary program given an agent's name as an argument, such as "vim
  // claude", would be taken for the agent.
  if (!is_runtime(d.cmd.empty() ? std::string() : d.cmd.front()) && !is_runtime(d.exe)) return std::nullopt;
  // Only arguments 1 to 4 are searched, which keeps words far down a script's own command line
  // from counting.
  for (size_t i = 1; i < d.cmd.size() && i <= 4; ++i) {
    const std::string& arg = d.cmd[i];
    // Short options such as "-m" are passed over but still use up one of the four places;
    // arguments starting with "--" are searched.
    if (!arg.empty() && arg[0] == '-' && arg.rfind("--", 0) != 0) continue;
    size_t start = 0;
    for (;;) {
      size_t end = arg.find_first_of("/\\", start);
      std::string_view segment =
          std::string_view(arg).substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Folder names count as well as the file name: in "/opt/node_modules/claude-code/cli.js" the
      // file says nothing, but the piece "claude-code" gives Claude Code.
      if (auto m = match_agent_name(segment)) return m;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<ProcessDetails> cached_process_details(ProcessDetailsCache& cache, const ProcessProbe& probe,
                                                     const ProcessInfo& info) {
  auto it = cache.find(info.pid);
  // A reused process id has another start time, so it misses here and its old entry is overwritten
  // below.
  if (it != cache.end() && it->second.start_time == info.start_time && it->second.name == info.name)
    return it->second.details;
  auto details = probe.agent_env(info.pid);
  cache[info.pid] = CachedDetails{info.start_time, info.name, details};
  return details;
}

ProcessDetails find_agent_in_children(const ProcessProbe& probe, uint32_t pid, const ProcessDetails& details,
                                      std::string_view wanted, ProcessDetailsCache& cache) {
  // Any agent's name ends the search here, not just `wanted`. Agents started through a script
  // runtime are not recognised by this test, so their descendants are looked at.
  if (match_agent_process(details)) return details;
  for (uint32_t child : probe.descendants(pid)) {
    auto info = probe.info(child);
    if (!info) continue;
    auto d = cached_process_details(cache, probe, *info);
    if (!d) continue;
    auto name = match_agent_process(*d);
    if (name && *name == wanted) return *d;
  }
  return details;
}

}  // namespace velmor::agents
