// The layer picture, checked on the source tree: GLib, GIO, GTK and WebKit only
// in src/platform and src/host; the composition root (src/app/setup) included
// only by itself and by the host that runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    if (inc.target.rfind("\"app/setup/", 0) != 0) continue;
    EXPECT_TRUE(under(inc.file, "app/setup") || under(inc.file, "host"))
        << "src/" << inc.file << " includes " << inc.target << ": lower folders must not depend on setup";
  }
}

TEST(Layers, TheCheckSeesAViolation) {
  EXPECT_TRUE(is_desktop_toolkit("<gio/gio.h>"));
  EXPECT_TRUE(is_desktop_toolkit("<webkit2/webkit2.h>"));
  EXPECT_TRUE(is_desktop_toolkit("<glib.h>"));
  EXPECT_FALSE(is_desktop_toolkit("<gtest/gtest.h>"));
}

}  // namespace
}  // namespace velmor
