/*
 * Pins down the small rules that the file operations share: which paths are accepted and how they
 * compare, how system errors become native ones, what a stat reports, and which names a scan
 * treats specially. Most checks are plain text in and text out; only the stat test needs a
 * temporary tree. Paths are compared by whole components and with case kept, whereas the junk-file
 * and Markdown name checks ignore case. Both rules matter to callers, since "/proj" and "/Proj"
 * are two places on Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "app/command_table.h"
#include "app/i18n.h"
#include "temp_tree.h"
#include "workspace/files/file_stat.h"
#include "workspace/files/native_error.h"
#include "workspace/files/path_rules.h"
#include "workspace/files/scan_support.h"
#include "workspace/files/unicode_text.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;

TEST(PathRules, RequireAbsolutePath) {
  struct Case {
    std::string in;
    std::string out;      // accepted path, or empty
    std::string message;  // expected failure text otherwise
  };
  // Blank input, Unicode spaces included, counts as empty, but a leading space before a slash
  // makes the path relative and the message quotes it untrimmed. The NUL case passes its length,
  // 16, because a plain literal would end at the NUL and leave the valid path "/tdir".
  const Case cases[] = {
      // Paths are used exactly as given: on Linux "notes " and "notes" are two files.
      {"/home/notes ", "/home/notes ", ""},
      {"/x\u3000", "/x\u3000", ""},
      {"/a\\b", "/a\\b", ""},
      {"   ", "", app::tr("native.error.pathEmpty")},
      {"\u00a0\t\u3000", "", app::tr("native.error.pathEmpty")},
      {"", "", app::tr("native.error.pathEmpty")},
      {" /home/a.txt", "", app::tr("native.error.pathNotAbsolute", {{"path", " /home/a.txt"}})},
      {" src/a.txt ", "", app::tr("native.error.pathNotAbsolute", {{"path", " src/a.txt "}})},
      {std::string("/tdir\0/inner.txt", 16), "", std::string(app::kPathNulText)},
      {"\\Work", "", app::tr("native.error.pathNotAbsolute", {{"path", "\\Work"}})},
      {"C:/Work", "", app::tr("native.error.pathNotAbsolute", {{"path", "C:/Work"}})},
      {"~/x", "", app::tr("native.error.pathNotAbsolute", {{"path", "~/x"}})},
  };
  for (const auto& c : cases) {
    auto r = require_absolute_path(c.in);
    // An empty expected path marks a failure case, which works because an accepted path has at
    // least its leading slash.
    if (!c.out.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_EQ(native_error_of(r), (NativeError{"invalid", c.message})) << c.in;
    }
  }
}

TEST(PathRules, DisplayFormKeepsBackslashesAndReplacesBadBytes) {
  EXPECT_EQ(path_to_display("/p/a\\b\\c.txt"), "/p/a\\b\\c.txt");
  // Neither 0xFF nor 0xFE can begin a UTF-8 sequence, so each becomes its own U+FFFD, written here
  // as EF BF BD.
  EXPECT_EQ(path_to_display("/p/\xff\xfe.txt"), "/p/\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  // A truncated multi-byte sequence is one replacement, not one per byte.
  EXPECT_EQ(path_to_display("/p/\xE2\x82.txt"), "/p/\xEF\xBF\xBD.txt");
  EXPECT_EQ(path_to_display("/p/caf\xC3\xA9"), "/p/caf\xC3\xA9");
}

// Repeated slashes, "." parts and a trailing slash do not change a path's identity, but a
// backslash is an ordinary character. The prefix test works on components, so "/a/bc" is not below
// "/a/b" although its text begins that way, and a path counts as starting with itself.
TEST(PathRules, ComponentComparison) {
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_FALSE(same_path("/a\\b", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_EQ(path_key("/proj/"), path_key("/proj"));
  EXPECT_EQ(path_key("//proj/./x"), "/proj/x");
  EXPECT_NE(path_key("/Proj"), path_key("/proj"));
  EXPECT_EQ(item_display_name("/p/new/"), "new");
  EXPECT_EQ(item_display_name("/"), "/");
  EXPECT_EQ(parent_path("/p/a"), "/p");
  EXPECT_EQ(parent_path("/p"), "/");
  // The root has no parent, and the empty result lets a loop that climbs towards it end.
  EXPECT_EQ(parent_path("/"), "");
}

TEST(PathRules, UnicodeLower) {
  EXPECT_EQ(unicode_lower("ReadMe.TXT"), "readme.txt");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  // Full mapping: U+0130 lowers to "i" + combining dot above.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
}

TEST(NativeErrors, FromSystemErrors) {
  struct Case {
    int err;
    std::string code;
  };
  for (auto c : {Case{ENOENT, "not_found"}, Case{EACCES, "denied"}, Case{EPERM, "denied"}, Case{EEXIST, "exists"},
                 Case{ENOSPC, "io"}, Case{ENOTDIR, "io"}}) {
    EXPECT_EQ(io_error_to_native_error(c.err, "ctx").code, c.code) << c.err;
  }
  EXPECT_EQ(io_error_to_native_error(ENOENT, "Open").message, "Open: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_issue_code(EACCES), "denied");
  // Issue codes are coarser than error codes: ENOENT is "not_found" for an operation but plain
  // "io" in a scan's issue list.
  EXPECT_EQ(io_error_issue_code(ENOENT), "io");
  EXPECT_EQ(scan_cancelled_error(), (NativeError{"cancelled", app::tr("native.error.scanCancelled")}));
}

TEST(FileStatTest, StatPath) {
  TempTree t;
  t.file("a.txt", "hello");
  t.dir("d");
  t.link("good", t.path("a.txt"));
  t.link("dangling", t.path("gone"));

  auto file = stat_path(t.path("a.txt"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->path, t.path("a.txt"));
  EXPECT_TRUE(file->exists);
  EXPECT_EQ(file->kind, FileKind::File);
  EXPECT_EQ(file->size, 5u);
  ASSERT_TRUE(file->modifiedMs.has_value());

  EXPECT_EQ(stat_path(t.path("d"))->kind, FileKind::Dir);
  // Links are followed, so the kind and size are those of the target and never say that a link was
  // there.
  auto via_link = stat_path(t.path("good"));
  EXPECT_EQ(via_link->kind, FileKind::File);
  EXPECT_EQ(via_link->size, 5u);

  // A missing item is a successful answer with exists set to false, and a dangling link gives the
  // same one. The whole JSON object is compared so that the null fields stay present instead of
  // being dropped.
  for (auto missing : {t.path("nothing"), t.path("dangling")}) {
    auto r = stat_path(missing);
    ASSERT_TRUE(r.ok());
    nlohmann::json j = *r;
    EXPECT_EQ(j, (nlohmann::json{
                     {"path", missing}, {"exists", false}, {"kind", nullptr}, {"size", 0}, {"modifiedMs", nullptr}}));
  }
  // Below a file is not "missing": the failure is reported.
  EXPECT_EQ(native_error_of(stat_path(t.path("a.txt/x"))).code, "io");
  EXPECT_EQ(native_error_of(stat_path("rel")).code, "invalid");
}

TEST(FileStatTest, TimesBefore1970AreNull) {
  EXPECT_EQ(unix_ms_from_timespec({0, 0}), 0u);
  EXPECT_EQ(unix_ms_from_timespec({0, 999'999}), 0u);
  EXPECT_EQ(unix_ms_from_timespec({0, 1'000'000}), 1u);
  EXPECT_EQ(unix_ms_from_timespec({1'700'000'000, 123'456'789}), 1'700'000'000'123u);
  // One nanosecond before 1970 is stored as second -1 plus 999'999'999 ns. Looking at the
  // nanoseconds alone would miss that it is negative, and an unsigned result cannot hold it, hence
  // null.
  EXPECT_EQ(unix_ms_from_timespec({-1, 999'999'999}), std::nullopt);
}

TEST(ScanSupport, Names) {
  for (auto n : {"Thumbs.db", "THUMBS.DB", "Desktop.ini", "$Recycle.Bin", "system volume information"})
    EXPECT_TRUE(is_os_junk_file(n)) << n;
  for (auto n : {"Thumbs.db.bak", "thumbs", "desktop", ""}) EXPECT_FALSE(is_os_junk_file(n)) << n;
  for (auto n : {"x.md", "X.MD", "docs/a.Md"}) EXPECT_TRUE(is_markdown_name(n)) << n;
  // The extension needs a name before it and must end the last component, so ".md" and "docs.md/x"
  // both fail.
  for (auto n : {".md", "md", "x.markdown", "x.md.txt", "..", "docs.md/x"}) EXPECT_FALSE(is_markdown_name(n)) << n;
  EXPECT_EQ(relative_child_path("", "a.md"), "a.md");
  EXPECT_EQ(relative_child_path("docs/guide", "b.md"), "docs/guide/b.md");
  // The count guards the table against accidental edits; adding or removing a name means changing
  // it here too.
  EXPECT_EQ(std::size(SKIP_DIR_NAMES), 28u);
  EXPECT_TRUE(is_skip_dir_name("node_modules"));
  // Unlike junk files, skipped folders match by exact case.
  EXPECT_FALSE(is_skip_dir_name("Node_Modules"));
}

TEST(ScanSupport, IssueLogKeepsFirstIssuesAndCountsAll) {
  // The log holds at most 200 issues but goes on counting, so 250 records keep p0 to p199 and a
  // total of 250. Later issues are dropped and do not push out earlier ones.
  ScanIssueLog log(200);
  for (int i = 0; i < 250; ++i) record_scan_issue(log, "p" + std::to_string(i), "io");
  EXPECT_EQ(log.total, 250u);
  ASSERT_EQ(log.issues.size(), 200u);
  EXPECT_EQ(log.issues.front().path, "p0");
  EXPECT_EQ(log.issues.back().path, "p199");
}
