/*
 * Picks the shell, arguments and working folder for a terminal, and can try a shell out.
 * resolve_default_shell chooses a path first, derives the flavour from its file name, and then
 * picks default arguments by flavour. resolve_terminal_cwd treats a blank request as a free choice
 * and a wrong one as a failure. probe_shell uses both, runs the result in a temporary pty and ends
 * the child before it returns.
 */
#include "workspace/terminal/shell.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "app/i18n.h"
#include "platform/process/spawn.h"
#include "common/folders.h"

namespace velmor::terminal {

namespace {

// Trims at both ends; a string of nothing but whitespace gives an empty one, which callers treat
// as not set.
std::string trim_ws(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Only ASCII letters are lowered and only "/" separates, so "/usr/bin/Bash" gives "bash".
std::string last_component_lower(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool usable_program(const std::optional<std::string>& p) {
  return p && !trim_ws(*p).empty() && process::find_program(trim_ws(*p)).has_value();
}

}  // namespace

nlohmann::ordered_json serialize_shell_probe(const ShellProbe& s) {
  nlohmann::ordered_json j;
  j["path"] = s.path;
  j["args"] = s.args;
  j["flavor"] = serialize_shell_flavor(s.flavor);
  return j;
}

nlohmann::ordered_json serialize_shell_probe_result(const ShellProbeResult& r) {
  nlohmann::ordered_json j;
  j["shell"] = serialize_shell_probe(r.shell);
  j["output"] = r.output;
  return j;
}

ShellCandidates ShellCandidates::system() {
  ShellCandidates c;
  if (const char* s = std::getenv("SHELL")) c.shell_env = s;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) c.login_shell = pw->pw_shell;
  return c;
}

// Posix is the catch-all, so an unknown program lands there too; resolve_default_shell therefore
// checks the name again before it adds "-l".
ShellFlavor shell_flavor_of(const std::string& path) {
  auto name = last_component_lower(path);
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe")
    return ShellFlavor::PowerShell;
  if (name == "cmd" || name == "cmd.exe") return ShellFlavor::Cmd;
  return ShellFlavor::Posix;
}

ShellProbe resolve_default_shell(const TerminalPrefs& prefs, const ShellCandidates& where) {
  ShellProbe out;
  // A preferred shell is taken without checking that it exists, so a mistyped one fails visibly at
  // start and is not silently swapped for another. $SHELL and the login shell must be found as
  // programs to be chosen.
  if (prefs.shell && !trim_ws(*prefs.shell).empty()) {
    out.path = trim_ws(*prefs.shell);
  } else if (usable_program(where.shell_env)) {
    out.path = trim_ws(*where.shell_env);
  } else if (usable_program(where.login_shell)) {
    out.path = trim_ws(*where.login_shell);
  } else {
    for (const auto& f : where.fallbacks)
      if (::access(f.c_str(), X_OK) == 0) {
        out.path = f;
        break;
      }
    if (out.path.empty() && !where.fallbacks.empty()) out.path = where.fallbacks.back();
  }
  out.flavor = shell_flavor_of(out.path);
  // Arguments from the preferences replace the defaults and are not added to them.
  if (!prefs.args.empty()) {
    out.args = prefs.args;
  } else if (out.flavor == ShellFlavor::PowerShell) {
    out.args = {"-NoLogo"};
  } else if (out.flavor == ShellFlavor::Posix) {
    // Only shells listed here get "-l"; another program of Posix flavour starts without arguments,
    // as it may not know the option.
    static const std::vector<std::string> login = {"sh", "nu", "zsh", "ksh", "bash", "fish", "dash", "tcsh"};
    if (std::find(login.begin(), login.end(), last_component_lower(out.path)) != login.end()) out.args = {"-l"};
  }
  return out;
}

std::optional<std::filesystem::path> resolve_terminal_cwd(const std::string& requested,
                                                          const std::optional<std::filesystem::path>& home,
                                                          const std::optional<std::filesystem::path>& fallback) {
  auto is_dir = [](const std::filesystem::path& p) {
    std::error_code ec;
    return p.is_absolute() && std::filesystem::is_directory(p, ec);
  };
  if (!trim_ws(requested).empty()) {
    // A NUL would cut the folder short at the system call.
    if (requested.find('\0') != std::string::npos) return std::nullopt;
    // Used untrimmed: " /tmp" is not absolute and gives none. A wrong request never falls back to
    // home, so the caller can report it.
    std::filesystem::path p(requested);
    if (is_dir(p)) return p;
    return std::nullopt;
  }
  for (const auto& c : {home, fallback})
    if (c && is_dir(*c)) return *c;
  return std::nullopt;
}

// The value is returned unchecked; resolve_terminal_cwd decides whether it is an existing
// directory.
std::optional<std::filesystem::path> inherited_working_folder() {
  const char* owd = std::getenv("OWD");
  if (!owd || !*owd) return std::nullopt;
  return std::filesystem::path(owd);
}

Result<ShellProbeResult> probe_shell(const std::string& shell, const std::string& cwd, const TerminalPrefs& prefs,
                                     const platform::PtyOpener& open, int wait_ms) {
  using R = Result<ShellProbeResult>;
  auto home = home_folder();
  if (!home) return R::fail(home.error());
  const std::string wanted = trim_ws(cwd);
  auto folder = resolve_terminal_cwd(wanted, *home, inherited_working_folder());
  if (!folder) return R::fail_text(app::tr("native.error.folderNotFoundPath", {{"path", wanted}}));

  TerminalPrefs probe_prefs = prefs;
  // A blank shell makes the resolver choose automatically. The saved arguments are cleared because
  // they may belong to a different shell, so the probed one gets its flavour's defaults.
  probe_prefs.shell = trim_ws(shell);
  probe_prefs.args.clear();
  ShellProbe resolved = resolve_default_shell(probe_prefs);
  if (trim_ws(resolved.path).empty()) return R::fail_text(app::tr("native.error.shellPathRequired"));

  auto pty = open(platform::PtySize{80, 12});
  if (!pty) return R::fail_text(app::tr("native.error.ptyOpen", {{"error", error_text(pty.error())}}));
  platform::PtyCommand cmd{resolved.path, resolved.args, folder->string(),
                           build_terminal_environment(prefs, *home, false)};
  auto child = (*pty)->spawn(cmd);
  if (!child) return R::fail_text(app::tr("native.error.shellStart", {{"error", error_text(child.error())}}));
  (*pty)->release_slave();
  // Once the child runs, each way out has to call this: kill ends the shell and wait collects it,
  // so no zombie process remains.
  auto end_child = [&] {
    (void)(*child)->kill();
    (void)(*child)->wait();
  };
  auto reader = (*pty)->reader();
  if (!reader) {
    end_child();
    return R::fail(reader.error());
  }
  // One read of what the shell wrote first, if it wrote within the wait.
  std::string output;
  // Silence or a failed read is not an error: the probe still succeeds, with empty output.
  if ((*reader)->wait_readable(wait_ms)) {
    char buf[4096];
    auto n = (*reader)->read(buf, sizeof buf);
    if (n) output.assign(buf, *n);
  }
  end_child();
  // The read can stop in the middle of a multi-byte character, so the bytes are decoded lossily to
  // keep the result valid UTF-8.
  return ShellProbeResult{std::move(resolved), lossy_utf8(output)};
}

}  // namespace velmor::terminal
