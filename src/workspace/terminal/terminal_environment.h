// The environment of every process started in a pseudo-terminal: the
// program's own environment refreshed from the machine and user environment
// files, this terminal's identity, the user's PATH prefix, and the agent
// variables cleaned up and pointed at the active profiles.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace/terminal/terminal_prefs.h"

namespace velmor::terminal {

// Where the environment comes from; the defaults read the system.
struct EnvSources {
  std::vector<std::string> own;                       // "NAME=value"
  std::optional<std::filesystem::path> machine_file;  // /etc/environment
  std::optional<std::filesystem::path> user_dir;      // ~/.config/environment.d
  static EnvSources system();
};

// The child's whole environment, "NAME=value", sorted by name.
// `with_agent_variables` is false for the shell probe.
std::vector<std::string> build_terminal_environment(const TerminalPrefs& prefs, const std::filesystem::path& home,
                                                    bool with_agent_variables,
                                                    const EnvSources& sources = EnvSources::system());

// PATH for the child: the prefix entries ("~" and "~/..." expanded) followed by
// the program's own PATH entries, joined with ":". Empty when an entry holds
// a ":" (it cannot be written into a path list).
std::string merge_path(const std::vector<std::string>& prefix, const std::filesystem::path& home,
                       const std::optional<std::string>& own_path);

// Reads KEY=VALUE lines of an environment file. `expand` resolves $NAME and
// ${NAME} against `env` (the user's environment.d files); the machine file is
// taken literally.
void read_environment_file(const std::filesystem::path& file, bool expand, std::map<std::string, std::string>& env);

}  // namespace velmor::terminal
