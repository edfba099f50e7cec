// The layer picture, checked on the source tree: GLib, GIO, GTK and WebKit only
// in src/platform and src/host; every folder includes only the folders below it
// that the table names, and the table itself has no loop, so every arrow runs
// down; the composition root (src/setup) is included only by the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace velmor {
namespace {

struct Include {
  std::string file;  // relative to src/
  std::string target;
};

std::vector<Include> source_includes() {
  const fs::path src = fs::path(VELMOR_SOURCE_DIR) / "src";
  static const std::regex include_line(R"(^\s*#\s*include\s*([<"][^>"]+[>"]))");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include_line))
        out.push_back({fs::relative(entry.path(), src).generic_string(), m[1].str()});
  }
  return out;
}

bool under(const std::string& file, const std::string& folder) { return file.rfind(folder + "/", 0) == 0; }

bool is_desktop_toolkit(const std::string& target) {
  static const std::regex toolkit(R"(^<(glib\.h|glib/|gio/|gtk/|gdk/|webkit|libnotify/))");
  return std::regex_search(target, toolkit);
}

TEST(Layers, DesktopToolkitsOnlyInPlatformAndHost) {
  const auto includes = source_includes();
  ASSERT_FALSE(includes.empty()) << "no sources found under " << VELMOR_SOURCE_DIR;
  for (const auto& inc : includes) {
    if (!is_desktop_toolkit(inc.target)) continue;
    EXPECT_TRUE(under(inc.file, "platform") || under(inc.file, "host"))
        << "src/" << inc.file << " includes " << inc.target << ": move the call behind a header in src/platform";
  }
}

TEST(Layers, OnlyTheHostIncludesTheCompositionRoot) {
  for (const auto& inc : source_includes()) {
    if (inc.target.rfind("\"setup/", 0) != 0) continue;
    EXPECT_TRUE(under(inc.file, "setup") || under(inc.file, "host"))
        << "src/" << inc.file << " includes " << inc.target << ": lower folders must not depend on setup";
  }
}

// Each folder of src/ and the folders it may include, lowest floor first. A new
// folder or a new arrow is added here on purpose; one that runs back up fails.
using LayerTable = std::map<std::string, std::set<std::string>>;

const LayerTable& layer_table() {
  static const LayerTable table = {
      {"common", {}},
      {"platform/process", {"common"}},
      {"platform", {"common", "platform/process"}},
      {"config", {"common"}},
      {"app", {"common"}},
      {"prefs", {"app", "common"}},
      {"agents", {"common", "platform/process"}},
      {"notch/usage", {"app", "common", "platform/process", "prefs"}},
      {"notch/state", {"app", "common", "notch/usage", "prefs"}},
      {"notch/alerts", {"app", "notch/state", "notch/usage", "platform", "prefs"}},
      {"notch/poll", {"notch/alerts", "notch/state", "notch/usage"}},
      {"workspace/files", {"app", "common", "platform", "prefs"}},
      {"workspace/preview", {"app", "common"}},
      {"workspace/watch", {"app", "common"}},
      {"workspace/git", {"app", "common", "platform/process"}},
      {"workspace/docs", {"app", "common", "workspace/files"}},
      {"workspace/office", {"app", "common", "platform/process", "workspace/files", "workspace/preview"}},
      {"workspace/desktop",
       {"app", "common", "platform", "workspace/docs", "workspace/git", "workspace/office", "workspace/preview",
        "workspace/watch"}},
      {"workspace/browser", {"agents", "app", "common", "platform/process", "prefs"}},
      {"workspace/terminal", {"agents", "app", "common", "config", "platform", "platform/process", "prefs"}},
      {"notch/sessions", {"agents", "common", "notch/poll", "notch/state", "notch/usage", "workspace/terminal"}},
      {"notch/commands", {"app", "notch/alerts", "notch/state", "notch/usage", "prefs"}},
      {"notch/usage/commands", {"app", "common", "notch/usage", "prefs", "workspace/terminal"}},
      {"prefs/commands", {"app", "prefs"}},
      {"bridge",
       {"app", "common", "notch/usage", "notch/usage/commands", "platform", "prefs", "workspace/files",
        "workspace/terminal"}},
      {"updater", {"common", "platform/process"}},
      {"tunnel", {"app", "bridge", "common", "platform", "platform/process"}},
      {"sidecar", {"common", "platform/process"}},
      {"sidecar/program", {"common", "sidecar"}},
      {"setup",
       {"app", "bridge", "common", "config", "notch/commands", "notch/sessions", "notch/state", "notch/usage",
        "notch/usage/commands", "platform", "prefs", "prefs/commands", "tunnel", "updater", "workspace/browser",
        "workspace/desktop", "workspace/files", "workspace/terminal", "workspace/watch"}},
      {"host",
       {"app", "common", "config", "platform", "platform/process", "setup", "updater", "workspace/desktop",
        "workspace/preview"}},
  };
  return table;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The project header an include names ("a/b/c.h" gives "a/b"), or empty for a
// system header or one in the same folder.
std::string included_folder(const std::string& target) {
  if (target.size() < 2 || target.front() != '"') return {};
  return folder_of(target.substr(1, target.size() - 2));
}

// "file includes target" for every include the table does not allow.
std::vector<std::string> layer_violations(const std::vector<Include>& includes, const LayerTable& table) {
  std::vector<std::string> out;
  for (const auto& inc : includes) {
    const std::string from = folder_of(inc.file);
    const std::string to = included_folder(inc.target);
    if (to.empty() || to == from) continue;
    const auto row = table.find(from);
    if (row == table.end()) {
      out.push_back("src/" + inc.file + ": its folder is not in the layer table");
    } else if (!row->second.contains(to)) {
      out.push_back("src/" + inc.file + " includes " + inc.target + ": " + from + " may not include " + to);
    }
  }
  return out;
}

// A folder reachable from itself through the table's arrows, or empty.
std::string layer_loop(const LayerTable& table) {
  std::map<std::string, int> mark;  // 1 on the current path, 2 done
  std::string found;
  std::function<void(const std::string&)> visit = [&](const std::string& f) {
    if (!found.empty() || mark[f] == 2) return;
    if (mark[f] == 1) {
      found = f;
      return;
    }
    mark[f] = 1;
    if (const auto row = table.find(f); row != table.end())
      for (const auto& next : row->second) visit(next);
    mark[f] = 2;
  };
  for (const auto& [f, _] : table) visit(f);
  return found;
}

TEST(Layers, EveryIncludeRunsDownTheTable) {
  for (const auto& v : layer_violations(source_includes(), layer_table())) ADD_FAILURE() << v;
  EXPECT_EQ(layer_loop(layer_table()), "") << "the layer table has a loop";
}

TEST(Layers, TheTableCatchesAnArrowBackUp) {
  // A terminal file that reached for the composition root, an agents file that
  // reached for the terminals, a file in a folder nobody listed.
  const std::vector<Include> planted = {
      {"workspace/terminal/pty_pump.cpp", "\"setup/setup.h\""},
      {"agents/process_table.cpp", "\"workspace/terminal/terminal_manager.h\""},
      {"notch/new_folder/x.cpp", "\"common/text.h\""},
      {"workspace/terminal/pty_pump.cpp", "\"workspace/terminal/pty_pump.h\""},
      {"workspace/terminal/pty_pump.cpp", "<vector>"},
  };
  EXPECT_EQ(layer_violations(planted, layer_table()).size(), 3u);
  LayerTable looped = layer_table();
  looped["common"].insert("setup");
  EXPECT_NE(layer_loop(looped), "");
}

TEST(Layers, TheCheckSeesAViolation) {
  EXPECT_TRUE(is_desktop_toolkit("<gio/gio.h>"));
  EXPECT_TRUE(is_desktop_toolkit("<webkit2/webkit2.h>"));
  EXPECT_TRUE(is_desktop_toolkit("<glib.h>"));
  EXPECT_FALSE(is_desktop_toolkit("<gtest/gtest.h>"));
}

}  // namespace
}  // namespace velmor
