#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/i18n.h"
#include "fakes/scoped_env.h"
#include "temp_tree.h"
#include "workspace/files/file_items.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;

namespace {

NativeError exists_error(const std::string& name) {
  return NativeError{"exists", app::tr("native.error.exists", {{"name", name}})};
}

}  // namespace

TEST(CreateItems, MakesParentsAndRefusesTakenPlaces) {
  TempTree t;
  auto dir = create_dir(t.path("new/deeper"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->kind, FileKind::Dir);
  EXPECT_TRUE(std::filesystem::is_directory(t.path("new")));
  EXPECT_EQ(native_error_of(create_dir(t.path("new/deeper"))), exists_error("deeper"));

  auto file = create_file(t.path("a/b/x.txt"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, FileKind::File);
  EXPECT_EQ(file->size, 0u);

  t.file("keep.txt", "data");
  EXPECT_EQ(native_error_of(create_file(t.path("keep.txt"))), exists_error("keep.txt"));
  EXPECT_EQ(TempTree::read(t.path("keep.txt")), "data");
  // A dangling link occupies its place too.
  t.link("dangling", t.path("nowhere"));
  EXPECT_EQ(native_error_of(create_file(t.path("dangling"))), exists_error("dangling"));
  EXPECT_FALSE(std::filesystem::exists(t.path("nowhere")));
  // A parent that is a file cannot be made.
  auto under_file = native_error_of(create_file(t.path("keep.txt/sub/y")));
  EXPECT_EQ(under_file.code, "io");
  EXPECT_EQ(under_file.message.rfind(app::tr("native.error.createFolder") + ": ", 0), 0u);
}

TEST(CopyItems, ChecksInOrder) {
  TempTree t;
  t.file("p/a/f.txt", "f");
  t.file("p/b.txt", "b");
  struct Case {
    std::string from, to;
    NativeError error;
  };
  const Case cases[] = {
      {t.path("p/a"), t.path("p/a/"), {"invalid", app::tr("native.error.sameSourceTarget")}},
      {t.path("p/a"), t.path("p/a/sub"), {"invalid", app::tr("native.error.copyInsideItself", {{"name", "a"}})}},
      {t.path("p/b.txt"), t.path("p/a/f.txt"), exists_error("f.txt")},
      {"rel", t.path("x"), {"invalid", app::tr("native.error.pathNotAbsolute", {{"path", "rel"}})}},
  };
  for (const auto& c : cases) EXPECT_EQ(native_error_of(copy_item(c.from, c.to)), c.error) << c.from << " " << c.to;
  auto missing = native_error_of(copy_item(t.path("p/none"), t.path("p/none2")));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message.rfind(app::tr("native.error.readSource"), 0), 0u);

  // Beside the folder, not inside it.
  auto ab = copy_item(t.path("p/a"), t.path("p/ab"));
  ASSERT_TRUE(ab.ok());
  EXPECT_EQ(TempTree::read(t.path("p/ab/f.txt")), "f");
  // A destination whose parent is missing fails with the system's error.
  EXPECT_EQ(native_error_of(copy_item(t.path("p/b.txt"), t.path("q/b.txt")))
                .message.rfind(app::tr("native.error.copyFile"), 0),
            0u);
}

TEST(CopyItems, FileKeepsModeAndContent) {
  TempTree t;
  std::string src = t.file("run.sh", "#!/bin/sh\n");
  ::chmod(src.c_str(), 0750);
  auto r = copy_item(src, t.path("copy.sh"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size, 10u);
  struct stat st {};
  ::stat(t.path("copy.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(TempTree::read(t.path("copy.sh")), "#!/bin/sh\n");
}

TEST(CopyItems, LinksAreRefusedAndWhatWasCopiedStays) {
  TempTree t;
  t.file("src/a.txt", "a");
  t.link("src/z-link", t.path("src/a.txt"));
  auto err = native_error_of(copy_item(t.path("src"), t.path("dst")));
  EXPECT_EQ(err, (NativeError{"unsupported", app::tr("native.error.symlinkCopyUnsupported")}));
  EXPECT_TRUE(std::filesystem::is_directory(t.path("dst")));
  EXPECT_FALSE(std::filesystem::exists(t.path("dst/z-link")));

  // A link given as the item itself, even a dangling one.
  t.link("dangling", t.path("gone"));
  EXPECT_EQ(native_error_of(copy_item(t.path("dangling"), t.path("d2"))).code, "unsupported");
  // A FIFO inside a folder is not read (that would never end).
  t.dir("withfifo");
  ASSERT_EQ(::mkfifo(t.path("withfifo/pipe").c_str(), 0600), 0);
  EXPECT_EQ(native_error_of(copy_item(t.path("withfifo"), t.path("wf2"))).code, "unsupported");
}

TEST(CopyItems, DepthLimit) {
  struct Case {
    int levels;  // nested folders below the copied one; the file lies one deeper
    bool ok;
  };
  for (auto c : {Case{63, true}, Case{64, false}}) {
    TempTree t;
    std::string rel = "top";
    for (int i = 0; i < c.levels; ++i) rel += "/d";
    t.file(rel + "/leaf.txt", "x");  // the leaf is at level levels + 1
    auto r = copy_item(t.path("top"), t.path("copy"));
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << c.levels;
      EXPECT_TRUE(std::filesystem::exists(t.path("copy" + rel.substr(3) + "/leaf.txt")));
    } else {
      EXPECT_EQ(native_error_of(r), (NativeError{"io", app::tr("native.error.copyTooDeep")})) << c.levels;
      EXPECT_TRUE(std::filesystem::is_directory(t.path("copy/d"))) << "the partial copy stays";
    }
  }
}

TEST(RenameItems, CaseOnlyRenameBesideAnotherFileIsRefused) {
  TempTree t;
  t.file("p/readme.md", "lower");
  t.file("p/README.md", "upper");
  EXPECT_EQ(native_error_of(rename_item(t.path("p/readme.md"), t.path("p/README.md"))), exists_error("README.md"));
  EXPECT_EQ(TempTree::read(t.path("p/README.md")), "upper");
  EXPECT_EQ(TempTree::read(t.path("p/readme.md")), "lower");

  // Alone, the change of case goes through.
  std::filesystem::remove(t.path("p/README.md"));
  auto r = rename_item(t.path("p/readme.md"), t.path("p/README.md"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(TempTree::read(t.path("p/README.md")), "lower");
  EXPECT_FALSE(std::filesystem::exists(t.path("p/readme.md")));
}

TEST(RenameItems, ChecksAndMoves) {
  TempTree t;
  t.file("p/a/f.txt", "f");
  t.file("p/b.txt", "b");
  t.file("p/c.txt", "c");
  EXPECT_EQ(native_error_of(rename_item(t.path("p/a"), t.path("p/a/sub"))),
            (NativeError{"invalid", app::tr("native.error.moveInsideItself", {{"name", "a"}})}));
  EXPECT_EQ(native_error_of(rename_item(t.path("p/b.txt"), t.path("p/c.txt"))), exists_error("c.txt"));
  EXPECT_EQ(TempTree::read(t.path("p/c.txt")), "c");

  auto missing = native_error_of(rename_item(t.path("p/none"), t.path("p/none2")));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message.rfind(app::tr("native.error.move") + ": ", 0), 0u);

  auto same = rename_item(t.path("p/gone"), t.path("p//gone/"));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->exists);

  auto moved = rename_item(t.path("p/a"), t.path("p/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->kind, FileKind::Dir);
  EXPECT_EQ(TempTree::read(t.path("p/moved/f.txt")), "f");
  // "\" is part of the name, not a separator.
  auto bs = rename_item(t.path("p/b.txt"), t.path("p/x\\y.txt"));
  ASSERT_TRUE(bs.ok());
  EXPECT_EQ(bs->path, t.path("p/x\\y.txt"));
  EXPECT_TRUE(std::filesystem::exists(t.path("p/x\\y.txt")));
}

// GIO honours XDG_DATA_HOME (and HOME) for the home trash. GLib reads both once per
// process, so one folder serves every run of the suite and lives until exit;
// HOME is given back afterwards for the other tests.
class TrashTest : public ::testing::Test {
 protected:
  static TempTree& env() {
    static TempTree tree;
    return tree;
  }
  static void SetUpTestSuite() {
    static const bool once = [] {
      ::setenv("XDG_DATA_HOME", env().dir("data").c_str(), 1);
      return true;
    }();
    (void)once;
    home_.emplace("HOME", env().dir("home"));
  }
  static void TearDownTestSuite() { home_.reset(); }
  static std::string trash(const std::string& rel) { return env().path("data/Trash/" + rel); }
  static inline std::optional<fakes::ScopedEnv> home_;
};

TEST_F(TrashTest, MovesItemsToTheHomeTrashWithInfo) {
  TempTree t;
  // Names unique per run: the trash keeps what earlier runs put there.
  const std::string tag = std::filesystem::path(t.root()).filename().string();
  const std::string name = "doomed-" + tag + ".txt";
  std::string item = t.file(name, "bye");
  ASSERT_TRUE(trash_item(item).ok());
  EXPECT_FALSE(std::filesystem::exists(item));
  EXPECT_EQ(TempTree::read(trash("files/" + name)), "bye");
  std::string info = TempTree::read(trash("info/" + name + ".trashinfo"));
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path=" + item), std::string::npos) << info;

  // A dangling link is trashed itself.
  std::string link = t.link("broken-" + tag, t.path("nothing"));
  ASSERT_TRUE(trash_item(link).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(trash("files/broken-" + tag)));

  EXPECT_EQ(native_error_of(trash_item(t.path("missing"))),
            (NativeError{"not_found", app::tr("native.error.itemMissing")}));
}

// A link on the way to the destination leads back into the source folder: the texts
// differ, the real places do not.
TEST(CopyItems, IntoItselfThroughALinkedDestinationIsRefused) {
  TempTree t;
  t.file("src/f.txt", "f");
  t.link("way", t.path("src"));
  const NativeError copy_refused{"invalid", app::tr("native.error.copyInsideItself", {{"name", "src"}})};
  EXPECT_EQ(native_error_of(copy_item(t.path("src"), t.path("way/copy"))), copy_refused);
  // The destination's parent need not exist yet: its nearest real folder counts.
  EXPECT_EQ(native_error_of(copy_item(t.path("src"), t.path("way/new/copy"))), copy_refused);
  EXPECT_EQ(native_error_of(rename_item(t.path("src"), t.path("way/moved"))),
            (NativeError{"invalid", app::tr("native.error.moveInsideItself", {{"name", "src"}})}));
  EXPECT_FALSE(std::filesystem::exists(t.path("src/copy")));
  EXPECT_FALSE(std::filesystem::exists(t.path("src/moved")));
  // Beside the source through no link at all still copies.
  t.dir("elsewhere");
  ASSERT_TRUE(copy_item(t.path("src"), t.path("elsewhere/copy")).ok());
  EXPECT_EQ(TempTree::read(t.path("elsewhere/copy/f.txt")), "f");
}

// Paths are taken exactly as given: a trailing space names another file.
TEST_F(TrashTest, TrailingSpaceNamesAnotherItem) {
  TempTree t;
  std::string plain = t.file("notes", "keep");
  std::string spaced = t.file("notes ", "other");
  ASSERT_TRUE(trash_item(spaced).ok());
  EXPECT_EQ(TempTree::read(plain), "keep");
  EXPECT_FALSE(std::filesystem::exists(spaced));
  auto copied = copy_item(plain, t.path("copy "));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->path, t.path("copy "));
  EXPECT_TRUE(std::filesystem::exists(t.path("copy ")));
}
