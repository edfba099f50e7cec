/*
 * Checks folder listing against real temporary trees: which entries come back, in what order, with
 * which link details, and where the list is cut off. The tests build a tree, list it, then compare
 * the entries or, for a failure, the error taken out by native_error_of. The expected limits are a
 * default of 2500, a floor of 50 and a ceiling of 20000.
 */
#include <gtest/gtest.h>

#include "app/i18n.h"
#include "temp_tree.h"
#include "workspace/files/folder_listing.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;

namespace {

std::vector<std::string> names(const FolderListing& l) {
  std::vector<std::string> out;
  for (auto& e : l.entries) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(ListFolder, OrderKindsAndLinks) {
  TempTree t;
  for (auto n : {"b.txt", "A.txt", "a.txt", "\xC3\x89t\xC3\xA9.md",
                 "\xC3\xA9"
                 "a.md",
                 ".env"})
    t.file(n, "12345");
  t.dir("src");
  t.dir("Docs");
  t.dir(".git");
  t.link("zz", t.path("src"));
  t.link("broken", t.path("gone"));
  t.file("Thumbs.db");
  t.file("desktop.ini");

  auto r = list_folder(t.root() + "/", std::nullopt);
  ASSERT_TRUE(r.ok());
  // Folders and links to folders come first, then the rest, each group sorted without regard to
  // case. A.txt before a.txt is only a tie-break, and the two accented names share their first
  // letter once lowered, so "a" before "t" decides.
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{".git", "Docs", "src", "zz", ".env", "A.txt", "a.txt", "b.txt", "broken",
                                      "\xC3\xA9"
                                      "a.md",
                                      "\xC3\x89t\xC3\xA9.md"}));
  // Of the 13 items created, Thumbs.db and desktop.ini are missing from the total as well as from
  // the entries.
  EXPECT_EQ(r->total, 11u);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->path, t.root() + "/");

  for (const auto& e : r->entries) {
    EXPECT_EQ(e.path, t.path(e.name));
    EXPECT_EQ(e.hidden, e.name[0] == '.') << e.name;
    if (e.name == "zz") {
      EXPECT_EQ(e.kind, FileKind::Symlink);
      EXPECT_EQ(e.targetKind, FileKind::Dir);
      EXPECT_TRUE(e.modifiedMs.has_value());
    } else if (e.name == "broken") {
      EXPECT_EQ(e.kind, FileKind::Symlink);
      // A link with no reachable target sorts among the files, and its unknown facts are null
      // rather than guessed.
      EXPECT_EQ(e.targetKind, std::nullopt);
      EXPECT_EQ(e.size, 0u);
      EXPECT_EQ(e.modifiedMs, std::nullopt);
    } else if (e.name == "b.txt") {
      EXPECT_EQ(e.kind, FileKind::File);
      EXPECT_EQ(e.targetKind, std::nullopt);
      EXPECT_EQ(e.size, 5u);
      EXPECT_TRUE(e.modifiedMs.has_value());
    }
  }
  nlohmann::json j = r->entries.front();
  EXPECT_EQ(j["kind"], "dir");
  EXPECT_TRUE(j["targetKind"].is_null());
}

TEST(ListFolder, LimitsAndTruncation) {
  struct Case {
    int entries;
    std::optional<uint64_t> limit;
    size_t listed;
    bool truncated;
  };
  // A limit of 10 is raised to 50, so 60 entries are cut there, while 100 of 100 is not truncated
  // because nothing was left out.
  const Case cases[] = {
      {3000, std::nullopt, 2500, true},
      {60, 10, 50, true},
      {100, 100, 100, false},
      {60, 0, 50, true},
      {52, 51, 51, true},
      {0, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    TempTree t;
    for (int i = 0; i < c.entries; ++i) t.file("f" + std::to_string(i));
    auto r = list_folder(t.root(), c.limit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->entries.size(), c.listed) << c.entries;
    // The total counts past the cut: 3000 entries report 3000 although 2500 are listed.
    EXPECT_EQ(r->total, static_cast<uint64_t>(c.entries));
    EXPECT_EQ(r->truncated, c.truncated);
  }
  EXPECT_EQ(effective_list_limit(100000), 20000u);
}

TEST(ListFolder, Errors) {
  TempTree t;
  auto missing = native_error_of(list_folder(t.path("nothing"), std::nullopt));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message.rfind(app::tr("native.error.listFolder") + ": ", 0), 0u);
  EXPECT_EQ(native_error_of(list_folder("rel/dir", std::nullopt)).code, "invalid");
  EXPECT_EQ(native_error_of(list_folder(t.file("f.txt"), std::nullopt)).code, "io");
}
