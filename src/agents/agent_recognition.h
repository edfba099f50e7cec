// Which AI coding agent a process runs, told from its executable and command
// line, also when a script runtime (node, python, npx, ...) runs it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process_probe.h"

namespace velmor::agents {

struct KnownAgent {
  std::string_view display_name;
  std::vector<std::string_view> aliases;
};

const std::vector<KnownAgent>& known_agents();
const std::array<std::string_view, 10>& script_runtimes();

inline constexpr std::string_view kClaudeCode = "Claude Code";
inline constexpr std::string_view kCodex = "Codex";

// ASCII lower case, one final .mjs/.cjs/.exe/.cmd/.bat/.js/.py/.ts/.sh removed.
std::string normalize_program_name(std::string_view name);
// The last piece of a path split at "/" and "\"; the whole text when that piece is empty.
std::string path_file_name(std::string_view path);
std::optional<std::string> match_agent_name(std::string_view name);
// By the executable's file name, else by the first argument's.
std::optional<std::string> match_agent_process(const ProcessDetails& d);
// The full recognition, script runtimes included.
std::optional<std::string> detect_agent_process(const ProcessDetails& d);

// Cached details per process id, start time and short name; a stored "none"
// stays none. An exec keeps the id and the start time but, from a shell to an
// agent, not the name: details read between a shell's fork and its exec are
// read again once the table shows the new name.
struct CachedDetails {
  uint64_t start_time = 0;
  std::string name;
  std::optional<ProcessDetails> details;
};
using ProcessDetailsCache = std::map<uint32_t, CachedDetails>;

// The details of the process `info` describes (its id, start time and name)
// from the cache, else fetched from `probe` and stored. The caller holds the
// cache's lock.
std::optional<ProcessDetails> cached_process_details(ProcessDetailsCache& cache, const ProcessProbe& probe,
                                                     const ProcessInfo& info);

// The details of the process that itself runs the agent: `details` when its
// own name is an agent's, else the first descendant named `wanted`, else `details`.
ProcessDetails find_agent_in_children(const ProcessProbe& probe, uint32_t pid, const ProcessDetails& details,
                                      std::string_view wanted, ProcessDetailsCache& cache);

}  // namespace velmor::agents
