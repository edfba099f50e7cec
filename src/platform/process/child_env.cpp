/*
 * Works out what a child process should inherit when this program may be running from an AppImage.
 * An environment is turned from "NAME=value" entries into a map, strip_appimage_env() computes the
 * changes without touching the map, and apply_env_changes() carries them out. child_environment()
 * starts from the program's own environment, apply_child_env() from one already prepared. In both,
 * the caller's settings must be in place before the clean-up, since they decide whether it runs
 * and which AppDir it uses.
 */
#include "platform/process/child_env.h"

#include <algorithm>
#include <array>

namespace velmor::process {

namespace {

// Removed whole whatever they hold, even a value the caller set.
constexpr std::array<std::string_view, 15> kAppImageVariables = {"PYTHONHOME",
                                                                 "PYTHONDONTWRITEBYTECODE",
                                                                 "GDK_BACKEND",
                                                                 "GTK_THEME",
                                                                 "GTK_PATH",
                                                                 "GTK_EXE_PREFIX",
                                                                 "GTK_DATA_PREFIX",
                                                                 "GTK_IM_MODULE_FILE",
                                                                 "GDK_PIXBUF_MODULE_FILE",
                                                                 "GIO_EXTRA_MODULES",
                                                                 "GSETTINGS_SCHEMA_DIR",
                                                                 "APPDIR",
                                                                 "APPIMAGE",
                                                                 "ARGV0",
                                                                 "OWD"};

// These lose their empty entries even when none of their entries lies under the AppDir; other
// variables are touched only when one does.
constexpr std::array<std::string_view, 8> kAppImagePathLists = {
    "PATH",    "LD_LIBRARY_PATH", "XDG_DATA_DIRS",          "PYTHONPATH",
    "PERLLIB", "QT_PLUGIN_PATH",  "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// A path cut into components: "/" for a root, then the names; repeated "/" and
// "." after the first component do not count.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so its text must outlive the result. "/opt//app/./bin" gives "/",
  // "opt", "app", "bin".
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    // A leading "." is kept, so "./a" gives ".", "a" and does not lie under "a".
    if (name != "." || out.empty()) out.push_back(name);
    i = end;
  }
  return out;
}

// The AppDir, when it has a parent folder: a bare root ("/") has none.
std::optional<std::string> application_folder(const EnvMap& env) {
  auto it = env.find("APPDIR");
  if (it == env.end() || it->second.empty()) return std::nullopt;
  auto parts = components(it->second);
  // With "/" as the folder, every absolute path would count as lying under it and be stripped.
  bool has_name = std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p != "/" && p != "."; });
  if (!has_name) return std::nullopt;
  return it->second;
}

// APPIMAGE alone is enough: the fixed names and empty list entries then go, but with no AppDir no
// entry is matched by folder.
bool triggered(const EnvMap& env) {
  for (const char* name : {"APPDIR", "APPIMAGE"}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(':', start);
    // The last entry has no ":" after it, so "a::b" gives "a", "", "b", and an empty value gives
    // one empty entry.
    if (end == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Such an entry would read back as two.
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) out.push_back(':');
    out += entries[i];
  }
  return out;
}

bool path_lies_under(std::string_view path, std::string_view folder) {
  auto p = components(path);
  auto f = components(folder);
  // An empty folder would otherwise match every path, and the size check keeps std::equal from
  // reading past the end of p. Comparing whole components means "/tmp/app2" is not under
  // "/tmp/app".
  if (f.empty() || f.size() > p.size()) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

std::vector<EnvChange> strip_appimage_env(const EnvMap& env) {
  std::vector<EnvChange> changes;
  if (!triggered(env)) return changes;
  const auto appdir = application_folder(env);
  for (const auto& [name, value] : env) {
    if (contains(kAppImageVariables, name)) {
      changes.push_back({name, std::nullopt});
      continue;
    }
    auto entries = split_path_list(value);
    const auto under = [&](const std::string& e) { return appdir && path_lies_under(e, *appdir); };
    bool filtered = contains(kAppImagePathLists, name) || std::any_of(entries.begin(), entries.end(), under);
    if (!filtered) continue;
    // With APPDIR=/tmp/a, a PATH of "/tmp/a/bin::/usr/bin" splits into three entries and keeps
    // only "/usr/bin". A list that loses nothing records no change.
    std::vector<std::string> kept;
    for (auto& e : entries)
      if (!e.empty() && !under(e)) kept.push_back(e);
    if (kept.empty()) {
      changes.push_back({name, std::nullopt});
    } else if (kept.size() != entries.size()) {
      // Joining cannot fail here, because the entries came from splitting at ":".
      if (auto joined = join_path_list(kept)) changes.push_back({name, std::move(*joined)});
    }
  }
  return changes;
}

void apply_env_changes(EnvMap& env, const std::vector<EnvChange>& changes) {
  for (const auto& c : changes) {
    if (c.value)
      env[c.name] = *c.value;
    else
      env.erase(c.name);
  }
}

namespace {

EnvMap to_map(const std::vector<std::string>& entries) {
  EnvMap env;
  for (const auto& e : entries) {
    // Only the first "=" separates, so a value may contain more of them; an entry without one is
    // dropped.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> to_entries(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<EnvSetting>& settings) {
  EnvMap env = to_map(current_environment());
  for (const auto& [name, value] : settings) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  // The changes are complete, with their own copies of the names and values, before the map is
  // modified, so removing APPDIR cannot disturb the filtering that relies on it.
  apply_env_changes(env, strip_appimage_env(env));
  return to_entries(env);
}

void apply_child_env(Launch& launch) {
  EnvMap env = to_map(launch.env);
  auto changes = strip_appimage_env(env);
  // Returning here skips the trip through the map, which would reorder the entries, merge repeated
  // names and drop those without "=".
  if (changes.empty()) return;
  apply_env_changes(env, changes);
  launch.env = to_entries(env);
}

}  // namespace velmor::process
