// Which shell a terminal runs, with its arguments and flavour; the working
// folder of a new terminal; and the shell probe, which starts a shell for a
// moment to show the page its first output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/text.h"
#include "platform/pty.h"
#include "workspace/terminal/terminal_environment.h"
#include "workspace/terminal/terminal_records.h"

namespace velmor::terminal {

struct ShellProbe {
  std::string path;
  std::vector<std::string> args;
  ShellFlavor flavor = ShellFlavor::Posix;
};

struct ShellProbeResult {
  ShellProbe shell;
  std::string output;  // valid UTF-8
};

nlohmann::ordered_json serialize_shell_probe(const ShellProbe& s);
nlohmann::ordered_json serialize_shell_probe_result(const ShellProbeResult& r);

// Where the automatic choice looks, in order; the defaults read the system.
struct ShellCandidates {
  std::optional<std::string> shell_env;    // $SHELL
  std::optional<std::string> login_shell;  // the password database
  std::vector<std::string> fallbacks{"/bin/bash", "/bin/sh"};
  static ShellCandidates system();
};

// The preferred shell, else $SHELL, else the login shell, else the first
// fallback that exists (the last one regardless). Never fails.
ShellProbe resolve_default_shell(const TerminalPrefs& prefs, const ShellCandidates& where = ShellCandidates::system());
ShellFlavor shell_flavor_of(const std::string& path);

// A requested folder that is not blank must be absolute and an existing
// directory, as given; a blank one selects home, then the fallback.
std::optional<std::filesystem::path> resolve_terminal_cwd(const std::string& requested,
                                                          const std::optional<std::filesystem::path>& home,
                                                          const std::optional<std::filesystem::path>& fallback);
// $OWD when set and not empty.
std::optional<std::filesystem::path> inherited_working_folder();

// The shared lossy decoder, under the name this folder's callers use.
using text::lossy_utf8;

// The shell probe: starts the shell in an unseen 80x12 terminal, returns its
// first output (one read of at most 4096 bytes within 1.6 s) and kills it.
Result<ShellProbeResult> probe_shell(const std::string& shell, const std::string& cwd, const TerminalPrefs& prefs,
                                     const platform::PtyOpener& open = platform::open_system_pty, int wait_ms = 1600);

}  // namespace velmor::terminal
