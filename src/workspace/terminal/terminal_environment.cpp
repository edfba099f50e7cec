/*
 * Builds the "NAME=value" list for a terminal's process by laying sources over one another in a
 * single map, where a later layer replaces an earlier one. The program's own variables come first,
 * then the machine file, the user's .conf files, the terminal's identity, PATH and, on request,
 * the agent variables. File values pass through trimming, unquoting and, for the user's files,
 * expansion against what the map holds so far, so the order of files and lines matters. The
 * finished map goes through the shared child environment as settings, and what comes back is cut
 * down to the names the map holds.
 */
#include "workspace/terminal/terminal_environment.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "platform/process/child_env.h"
#include "platform/process/spawn.h"
#include "common/folders.h"
#include "config/app_config.h"

namespace velmor::terminal {

namespace {

// The carriage return is in the set so that a file with CRLF line ends leaves none in a value. A
// blank line gives an empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The empty test must come first because n[0] is read next. "A1" passes, "1A" and "A-B" do not.
bool valid_name(const std::string& n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string unquote(std::string v) {
  // The size test keeps a lone quote from counting as both its own opening and closing mark. Only
  // one matching pair is removed, and mixed marks such as "a' stay.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// $NAME, ${NAME}, ${NAME:-default} and ${NAME:+alternative}, as the user
// environment files allow.
std::string expand(const std::string& v, const std::map<std::string, std::string>& env) {
  auto lookup = [&](const std::string& n) -> std::string {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A backslash makes the next character literal, so \$HOME yields $HOME without a lookup. One
    // at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    if (c != '$' || i + 1 >= v.size()) {
      out.push_back(c);
      continue;
    }
    if (v[i + 1] == '{') {
      auto close = v.find('}', i + 2);
      // Without a closing brace the rest of the value is copied unchanged, which ends the
      // expansion.
      if (close == std::string::npos) {
        out.append(v, i, std::string::npos);
        break;
      }
      std::string inner = v.substr(i + 2, close - i - 2);
      // For "${X:-a}b" the brace closes at 6, inner is "X:-a", op is 1 and word is "a"; the loop
      // then resumes at 7 with "b". A colon followed by anything but - or + is no operator, and
      // the whole of inner is looked up as a name.
      auto op = inner.find(':');
      if (op != std::string::npos && op + 1 < inner.size() && (inner[op + 1] == '-' || inner[op + 1] == '+')) {
        std::string name = inner.substr(0, op), word = inner.substr(op + 2);
        std::string val = lookup(name);
        // A variable that is set but empty counts as unset for both operators. The word itself is
        // added without being expanded.
        if (inner[op + 1] == '-')
          out += val.empty() ? word : val;
        else
          out += val.empty() ? std::string() : word;
      } else {
        out += lookup(inner);
      }
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < v.size() && (std::isalnum(static_cast<unsigned char>(v[j])) || v[j] == '_')) ++j;
    // A dollar sign with no name after it, as in "$-", stands for itself.
    if (j == i + 1) {
      out.push_back(c);
      continue;
    }
    out += lookup(v.substr(i + 1, j - i - 1));
    // j is one past the name and the loop adds one: in "$AB/c" j is 3, i becomes 2 and the next
    // round reads "/".
    i = j - 1;
  }
  return out;
}

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without a name or without
// "=" are skipped, and the last of several duplicates wins.
std::map<std::string, std::string> to_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Agent variables of the program's own environment that a terminal must not
// inherit (it may run inside an agent's terminal itself).
bool is_inherited_agent_variable(const std::string& name) {
  static const std::set<std::string> keep = {"CLAUDE_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", "CODEX_HOME"};
  // This test has to precede the prefix rules, or "CODEX_" would catch CODEX_HOME.
  if (keep.count(name)) return false;
  return name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT" || starts_with(name, "CLAUDE_CODE_") ||
         starts_with(name, "CODEX_");
}

}  // namespace

EnvSources EnvSources::system() {
  EnvSources s;
  s.own = process::current_environment();
  s.machine_file = std::filesystem::path("/etc/environment");
  // Without a configuration folder user_dir stays unset and the user files are skipped.
  if (auto cfg = config_folder()) s.user_dir = *cfg / "environment.d";
  return s;
}

void read_environment_file(const std::filesystem::path& file, bool expand_values,
                           std::map<std::string, std::string>& env) {
  // A file that cannot be opened yields no lines and leaves env as it was.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // "export " is seven characters long; the second trim removes further blanks before the name.
    if (starts_with(line, "export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq));
    if (!valid_name(name)) continue;
    // Trimming comes before unquoting, so blanks inside the quotes survive. With expansion on,
    // earlier lines are already in env: after A=1, B=$A/x becomes "1/x".
    std::string value = unquote(trim(line.substr(eq + 1)));
    env[name] = expand_values ? expand(value, env) : value;
  }
}

std::string merge_path(const std::vector<std::string>& prefix, const std::filesystem::path& home,
                       const std::optional<std::string>& own_path) {
  std::vector<std::string> entries;
  const std::string h = home.string();
  for (const auto& p : prefix) {
    if (p == "~")
      entries.push_back(h);
    else if (starts_with(p, "~/"))
      entries.push_back((home / p.substr(2)).string());
    else
      entries.push_back(p);
  }
  // An absent PATH adds no entry, while empty parts of a present one are kept. With prefix "/x"
  // and own PATH "/a:/b", the loop cuts at 2, restarts at 3, and the result is "/x:/a:/b".
  if (own_path) {
    size_t start = 0;
    for (;;) {
      auto colon = own_path->find(':', start);
      entries.push_back(own_path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return {};
    if (i) out.push_back(':');
    out += entries[i];
  }
  return out;
}

std::vector<std::string> build_terminal_environment(const TerminalPrefs& prefs, const std::filesystem::path& home,
                                                    bool with_agent_variables, const EnvSources& sources) {
  // Kept unchanged beside env, because the steps below still need the original PATH and names.
  const auto own = to_map(sources.own);
  // 1. The program's environment, refreshed from the machine and user files
  //    (a program started long ago still sees what the user set since).
  auto env = own;
  if (sources.machine_file) {
    // Read into a map of its own so that the account names can be filtered out before anything
    // reaches env.
    std::map<std::string, std::string> machine;
    read_environment_file(*sources.machine_file, false, machine);
    for (auto& [k, v] : machine)
      if (k != "USER" && k != "USERNAME" && k != "LOGNAME") env[k] = v;
  }
  if (sources.user_dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(*sources.user_dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".conf") files.push_back(it->path());
    // Directory order is unspecified. Sorting makes "20-b.conf" come after "10-a.conf", so it can
    // override the earlier file and refer to its values.
    std::sort(files.begin(), files.end());
    for (auto& f : files) read_environment_file(f, true, env);
  }
  auto set = [&](const std::string& k, const std::string& v) { env[k] = v; };
  // 2. This terminal's identity.
  static const config::AppConfig cfg;
  set("TERM", "xterm-256color");
  set("COLORTERM", "truecolor");
  set("TERM_PROGRAM", cfg.product_name);
  set("TERM_PROGRAM_VERSION", cfg.version);
  // 3. PATH from the user's prefix and the program's own PATH (never the
  //    files' PATH, which may not hold the program's own folders).
  auto own_path = own.find("PATH");
  set("PATH", merge_path(prefs.path_prefix, home,
                         own_path == own.end() ? std::nullopt : std::optional<std::string>(own_path->second)));
  // The inherited variables go before the profiles are applied, so a profile can set a name just
  // erased. The erasing walks own, so an agent variable found only in the environment files stays.
  if (with_agent_variables) {
    // 4. Agent variables inherited from the program's own environment.
    for (auto& [k, v] : own)
      if (is_inherited_agent_variable(k)) env.erase(k);
    // 5. The active agent profiles.
    for (auto& [k, v] : agent_profile_settings(prefs, home)) {
      if (v)
        set(k, *v);
      else
        env.erase(k);
    }
  }
  // 6. The packaging clean-up, which the shared child environment applies:
  //    hand it the whole result as settings over the program's environment.
  std::vector<process::EnvSetting> settings;
  // Names dropped along the way are passed on explicitly with no value.
  for (auto& [k, v] : own)
    if (!env.count(k)) settings.emplace_back(k, std::nullopt);
  for (auto& [k, v] : env) settings.emplace_back(k, v);
  auto out = process::child_environment(settings);
  // child_environment starts from the current environment; drop what it
  // added that this build never had (the sources may not be the live ones).
  std::vector<std::string> result;
  for (auto& e : out) {
    auto eq = e.find('=');
    std::string k = e.substr(0, eq);
    if (env.count(k)) result.push_back(std::move(e));
  }
  return result;
}

}  // namespace velmor::terminal
