/*
 * Checks how project roots are resolved, how folders are browsed from them and how repositories
 * are collected below them. Written roots are first turned into absolute paths; browsing then
 * accepts a path only inside the home folder or those roots, and the repository scan lists the
 * direct subfolders of each root. The tests build real folders, files and links in a temporary
 * tree and pass its "home" folder in, so the user's own home plays no part. Refusals share one
 * error text, whatever the cause.
 */
#include <gtest/gtest.h>

#include "app/i18n.h"
#include "temp_tree.h"
#include "workspace/files/folder_browser.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::TempTree;

namespace {

std::vector<std::string> names(const std::vector<DirListingEntry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.name);
  return out;
}

std::string denied() { return app::tr("native.error.mobileFileDenied"); }

// A success gives an empty text, so comparing with denied() also fails when a path was wrongly
// accepted.
std::string error_of(const Result<DirListing>& r) { return r.ok() ? "" : error_text(r.error()); }

}  // namespace

TEST(ProjectRoots, Resolution) {
  // Spaces are trimmed, including U+3000, and "~" becomes the home folder. "~/Projects/" repeats
  // the first entry once its slash is gone. Relative paths, paths with ".." and "~\x" drop out.
  // "/srv/./code" and "/srv/code" count as the same folder, and the first spelling is kept.
  const std::vector<std::string> texts = {" ~/Projects ", "~/Projects/", "~",         "rel/dir",     "/a/../b",
                                          "~\\x",         "/srv/./code", "/srv/code", "\t/opt\u3000"};
  EXPECT_EQ(resolve_project_roots("/home/me", texts),
            (std::vector<std::string>{"/home/me/Projects", "/home/me", "/srv/./code", "/opt"}));
}

TEST(ProjectRoots, HiddenFolderNames) {
  // Matching ignores case and looks inside the name, so "Secretary" is hidden because it contains
  // "secret". The word "keys" alone, in the list below, is not enough.
  for (auto n : {".git", ".vscode", "Credentials", "my-secret-stuff", "api_tokens", "Private_Key_Backup", "private-key",
                 "$Recycle.Bin", "System Volume Information", "Secretary"})
    EXPECT_TRUE(is_hidden_folder_name(n)) << n;
  for (auto n : {"Documents", "", "keys", "src"}) EXPECT_FALSE(is_hidden_folder_name(n)) << n;
}

TEST(BrowseFolders, StartingPoints) {
  TempTree t;
  std::string home = t.dir("home");
  t.dir("work");
  // "~" and "~/" both mean home and give one entry, the missing folder is dropped, and the result
  // is sorted by name, not kept in the given order. An empty path and no parent mark this top
  // level.
  auto r = browse_folders_in(home, {t.path("work"), "~", t.path("missing"), "~/"}, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(r->entries), (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(r->entries[1].path, t.path("work"));
  EXPECT_EQ(r->path, "");
  EXPECT_FALSE(r->parent.has_value());
  // An empty path behaves like no path, and home is offered even without configured roots.
  auto empty = browse_folders_in(home, {}, std::string());
  EXPECT_EQ(names(empty->entries), (std::vector<std::string>{"home"}));
  auto j = dir_listing_to_json(*empty);
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(j->contains("parent"));
}

TEST(BrowseFolders, ListsSortsFiltersAndFindsParent) {
  TempTree t;
  std::string home = t.dir("home");
  for (auto n : {"beta", "Alpha", "alpha2", ".git", "Credentials", "Documents", "a\\b"})
    t.dir("home/src/" + std::string(n));
  t.file("home/src/file.txt");
  t.link("home/src/link-to-docs", t.path("home/src/Documents"));

  auto r = browse_folders_in(home, {}, t.path("home/src/"));
  ASSERT_TRUE(r.ok()) << error_of(r);
  // Sorting ignores case, and the backslash sorts before "l", which puts "a\b" first. The hidden
  // names, the file and the link are left out.
  EXPECT_EQ(names(r->entries), (std::vector<std::string>{"a\\b", "Alpha", "alpha2", "beta", "Documents"}));
  EXPECT_EQ(r->path, t.path("home/src"));
  EXPECT_EQ(r->parent, home);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->entries[0].path, t.path("home/src/a\\b"));

  // Home is itself a starting point, so no parent is given and the page is not led above it.
  auto at_root = browse_folders_in(home, {}, home);
  ASSERT_TRUE(at_root.ok());
  EXPECT_FALSE(at_root->parent.has_value());
}

TEST(BrowseFolders, Refusals) {
  TempTree t;
  std::string home = t.dir("home");
  t.dir("home/in");
  t.dir("outside");
  t.file("home/f.txt");
  t.link("home/link", t.path("home/in"));
  t.link("home/escape", t.path("outside"));
  // The last case gives its length explicitly, because a plain C string would stop at the zero
  // byte and leave the valid path home/in. The links are refused even when their target lies
  // inside home.
  const std::string cases[] = {
      t.path("outside"),
      t.path("home/in/../in"),
      "home/in",
      " " + t.path("home/in"),
      t.path("home/f.txt"),
      t.path("home/missing"),
      t.path("home/link"),
      t.path("home/link/"),
      t.path("home/escape"),
      std::string(4097, '/'),
      t.path("home/in") + std::string("\0x", 2),
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(browse_folders_in(home, {}, c)), denied()) << c;
  // The real folder behind a refused link is listed.
  EXPECT_TRUE(browse_folders_in(home, {}, t.path("home/in")).ok());
}

TEST(BrowseFolders, TruncatesAt200VisibleFolders) {
  TempTree t;
  std::string home = t.dir("home");
  // Together with the 30 hidden folders made next, the tree has more of both kinds than are shown;
  // the result must hold 200 visible ones.
  for (int i = 0; i < 250; ++i) t.dir("home/many/d" + std::to_string(i));
  for (int i = 0; i < 30; ++i) t.dir("home/many/.h" + std::to_string(i));
  auto r = browse_folders_in(home, {}, t.path("home/many"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries.size(), 200u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(std::is_sorted(r->entries.begin(), r->entries.end(), [](auto& a, auto& b) { return a.name < b.name; }));
}

TEST(RepoDirs, RootsAndRepositories) {
  TempTree t;
  std::string home = t.dir("home");
  for (auto n : {"app", ".config", "Lib"}) t.dir("home/Projects/" + std::string(n));
  t.file("home/Projects/notes.txt");
  t.dir("elsewhere/tools");
  t.link("home/Projects/tools", t.path("elsewhere/tools"));
  t.link("home/Projects/dead", t.path("nothing"));

  // The repeated root is merged, and the relative one and the one with ".." are dropped. The
  // missing root stays in the list with exists set to false.
  auto r = scan_repo_dirs_in(home, {"~/Projects", "~/Projects", "rel", "/a/../b", t.path("missing")});
  ASSERT_EQ(r.roots.size(), 2u);
  EXPECT_EQ(r.roots[0].label, "Projects");
  EXPECT_EQ(r.roots[0].path, t.path("home/Projects"));
  EXPECT_TRUE(r.roots[0].exists);
  EXPECT_EQ(r.roots[1].label, "missing");
  EXPECT_FALSE(r.roots[1].exists);
  std::vector<std::string> repos;
  for (auto& d : r.repos) {
    repos.push_back(d.name);
    EXPECT_EQ(d.root, "Projects");
    // A linked repository keeps the path of the link under the root, not that of the folder it
    // leads to.
    EXPECT_EQ(d.path, t.path("home/Projects/" + d.name));
  }
  EXPECT_EQ(repos, (std::vector<std::string>{"app", "Lib", "tools"}));

  auto j = repo_listing_to_json(r);
  ASSERT_TRUE(j.ok());
  // Converting to plain json leaves member order out of the comparison.
  EXPECT_EQ(nlohmann::json((*j)["roots"][1]),
            (nlohmann::json{{"label", "missing"}, {"path", t.path("missing")}, {"exists", false}}));
}
