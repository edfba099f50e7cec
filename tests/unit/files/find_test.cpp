/*
 * Checks the file search from its parts up to its cached form. Scoring is tested on single paths,
 * then the walk that turns a folder into an index, and then FindCache, which walks a root once,
 * answers queries from that index and walks again when it is more than 20 seconds old. A manual
 * clock moves time only when a test says so, and walks() shows whether an answer came from the
 * cache. The last test compares long typing sequences with a slow, direct computation of the same
 * ranking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/i18n.h"
#include "fakes/manual_clock.h"
#include "temp_tree.h"
#include "workspace/files/find_cache.h"
#include "workspace/files/unicode_text.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;
using namespace std::chrono_literals;

namespace {

// Scores one path through a real index, so its lower-case form and the start of its name are
// worked out as they are for a search. The query is passed on unchanged and so has to be in lower
// case already.
std::optional<uint32_t> score(const std::string& query, const std::string& relative) {
  FindIndex index;
  index.add(relative, FileKind::File);
  return match_score(query, index.lowered(index.entries[0]), index.entries[0].name_offset);
}

std::vector<std::string> relatives(const FindResult& r) {
  std::vector<std::string> out;
  for (auto& i : r.items) out.push_back(i.relative);
  return out;
}

}  // namespace

TEST(FindScore, Table) {
  struct Case {
    std::string query, relative;
    std::optional<uint32_t> score;
  };
  // The expected values fall into bands, each reduced by a length. An exact name gives 1000. A
  // name that starts with the query gives 800 minus its length: "main.rs" has 7 bytes, so 793. A
  // match later in the name starts from 600, so "domain.rs" gives 591. A match in the folders
  // starts from 400, so the 15 bytes of "src/main/app.rs" give 385. Scattered letters start from
  // 100, and "m/a/i/n.txt" gives 89.
  const Case cases[] = {
      {"main", "main", 1000},
      {"main", "main.rs", 793},
      {"main", "domain.rs", 591},
      {"main", "src/main/app.rs", 385},
      {"main", "m/a/i/n.txt", 89},
      {"main", "src/lib.rs", std::nullopt},
      {"readme", "readme.md", 791},
      {"readme", "ReadMe.txt", 790},
      {"x.ts", "a/x.ts", 1000},
      // Long names and paths bottom out at the range floor.
      {"a", "a" + std::string(300, 'b'), 600},
      {"q", std::string(400, 'z') + "/q", 1000},
      {"zq", std::string(150, 'z') + "/q", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(score(c.query, c.relative), c.score) << c.relative;
}

// The search's per-folder shortcut must score exactly as the plain rule does,
// including matches that run across the folder part into the name.
TEST(FindScore, FolderMemoAgreesWithThePlainRule) {
  FindIndex index;
  // The empty folder adds names with no leading slash, so entries directly in the root are covered
  // too.
  for (auto folder : {"", "src", "src/main", "src/main/app", "m/a/i", "docs", "component_1", "a\\b"})
    for (auto name : {"main", "main.rs", "domain.rs", "n.txt", "app.rs", "readme.md", "x", "1/x", "\xC3\x89t\xC3\xA9"})
      index.add(folder[0] ? std::string(folder) + "/" + name : std::string(name), FileKind::File);
  // Some queries begin in the folder and end in the name: "ain/ma" matches "src/main/main.rs"
  // across the slash. The one with the accent is in lower case and has to find the capital letter
  // as well.
  for (auto q : {"main", "m", "n", "ain/ma", "in/a", "src/main/app.rs", "nt", "x", "t/x", "1/x", "b/m", "zz",
                 "\xC3\xA9t", "mair", "s/m/a"}) {
    // One scorer serves all entries of a query, so what it remembers about a folder is used again
    // for the other names in it.
    FindScorer scorer(q);
    for (auto& e : index.entries)
      EXPECT_EQ(scorer.score(index.lowered(e), e.name_offset, e.folder),
                match_score(q, index.lowered(e), e.name_offset))
          << q << " on " << e.relative;
  }
}

TEST(FindWalk, SkipListsJunkAndLinks) {
  TempTree t;
  // Dot folders are skipped except for .github and .vscode, spelled exactly so: .GitHub is left
  // out. Dot files such as .env stay. node_modules is matched by case, so Node_Modules is walked,
  // while the junk files are recognised in any case.
  for (auto rel : {"src/main.rs", ".github/workflows/ci.yml", ".vscode/settings.json", ".env", "a/.hidden.txt",
                   "node_modules/pkg/index.js", "deep/x/node_modules/y.js", ".git/HEAD", ".hg/store", ".envdir/secret",
                   "Thumbs.db", "src/DESKTOP.INI", "Node_Modules/kept.js", ".GitHub/kept-not.yml", "a\\b.txt"})
    t.file(rel, "x");
  // Links are listed but not followed, even when their own name or target is on the skip list, so
  // nothing below node_modules_link is expected.
  t.link("node_modules_link", t.path("node_modules"));
  t.link(".git-link", t.path(".git"));
  t.link("src/.git", t.path(".git"));

  FindIndex index = build_find_index(t.root(), std::chrono::steady_clock::now());
  std::set<std::string> got;
  // Joining path and kind lets one set comparison check both, without depending on the walk order.
  for (auto& e : index.entries) got.insert(e.relative + ":" + std::string(file_kind_word(e.kind)));
  const std::set<std::string> want = {"src:dir",
                                      "src/main.rs:file",
                                      ".github:dir",
                                      ".github/workflows:dir",
                                      ".github/workflows/ci.yml:file",
                                      ".vscode:dir",
                                      ".vscode/settings.json:file",
                                      ".env:file",
                                      "a:dir",
                                      "a/.hidden.txt:file",
                                      "deep:dir",
                                      "deep/x:dir",
                                      "Node_Modules:dir",
                                      "Node_Modules/kept.js:file",
                                      "a\\b.txt:file",
                                      "node_modules_link:symlink",
                                      ".git-link:symlink",
                                      "src/.git:symlink"};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(index.truncated);

  // A folder's own entry comes before the entries inside it.
  std::map<std::string, size_t> at;
  // Maps each path to its position in the index, because the set above has lost the order.
  for (size_t i = 0; i < index.entries.size(); ++i) at[index.entries[i].relative] = i;
  EXPECT_LT(at["deep"], at["deep/x"]);
  EXPECT_LT(at[".github/workflows"], at[".github/workflows/ci.yml"]);
}

TEST(FindWalk, StopsAtTheEntryLimitCountingSkippedEntries) {
  TempTree t;
  // Skipped folders and junk files count: they are read before they are filtered.
  t.dir("node_modules");
  t.file("Thumbs.db");
  // With the folder and the junk file, these files bring the number of entries read to exactly the
  // limit, which is not yet truncated. The file added below goes one over.
  for (size_t i = 0; i < kFindEntryLimit - 2; ++i) t.file("f" + std::to_string(i));
  FindIndex at_limit = build_find_index(t.root(), {});
  EXPECT_FALSE(at_limit.truncated);
  EXPECT_EQ(at_limit.entries.size(), kFindEntryLimit - 2);
  t.file("one-more");
  FindIndex over = build_find_index(t.root(), {});
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.entries.size(), kFindEntryLimit - 2);
}

TEST(FindCommand, RankingLimitsAndNoQuery) {
  TempTree t;
  t.file("b/c/x.ts");
  t.file("a/x.ts");
  t.file("zz/readme.md");
  t.file("ReadMe.txt");
  fakes::ManualClock clock{1h};
  FindCache cache(clock.steady());

  // The query is trimmed and lowered. Both names match exactly and score 1000, so the shorter path
  // comes first.
  auto r = cache.find(t.root(), "  X.TS ", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(relatives(*r), (std::vector<std::string>{"a/x.ts", "b/c/x.ts"}));
  EXPECT_EQ(r->items[0].path, t.path("a/x.ts"));
  EXPECT_EQ(r->items[0].kind, FileKind::File);
  EXPECT_EQ(r->root, t.root());

  auto readme = cache.find(t.root(), "README", std::nullopt);
  // The score goes before the path length: "readme.md" gives 791 and "ReadMe.txt" 790, although
  // the first has the longer path.
  EXPECT_EQ(relatives(*readme), (std::vector<std::string>{"zz/readme.md", "ReadMe.txt"}));

  // No query: the first `limit` entries in walk order, then shortest first.
  auto none = cache.find(t.root(), " \t", 0);
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->items.size(), 1u);
  auto all = cache.find(t.root(), "", std::nullopt);
  // Four files and the folders a, b, b/c and zz make eight entries.
  ASSERT_EQ(all->items.size(), 8u);
  for (size_t i = 1; i < all->items.size(); ++i)
    EXPECT_LE(all->items[i - 1].relative.size(), all->items[i].relative.size());
  // All four searches, with different queries, were served by one walk.
  EXPECT_EQ(cache.walks(), 1u);
}

TEST(FindCommand, LimitBounds) {
  TempTree t;
  for (int i = 0; i < 600; ++i) t.file("f" + std::to_string(i) + ".txt");
  FindCache cache;
  struct Case {
    std::optional<uint64_t> limit;
    size_t items;
  };
  // No limit means 60; given limits are held between 1 and 500, so 0 becomes 1 and 501 becomes
  // 500.
  for (auto c : {Case{std::nullopt, 60}, Case{0, 1}, Case{7, 7}, Case{501, 500}, Case{100000, 500}})
    EXPECT_EQ(cache.find(t.root(), "txt", c.limit)->items.size(), c.items) << c.limit.value_or(-1);
}

TEST(FindCommand, CacheLifetimeAndSharedKeys) {
  TempTree t;
  t.file("one.txt");
  fakes::ManualClock clock{1h};
  FindCache cache(clock.steady());
  ASSERT_EQ(cache.find(t.root(), "txt", std::nullopt)->items.size(), 1u);

  t.file("two.txt");
  clock.advance(5s);
  // Another spelling of the same root shares the index; items follow the spelling.
  auto again = cache.find(t.root() + "//", "txt", std::nullopt);
  ASSERT_EQ(again->items.size(), 1u) << "a file made within 20 s is not seen";
  EXPECT_EQ(again->root, t.root() + "//");
  // The paths are built from the root as this caller wrote it, though the index was made under the
  // other spelling.
  EXPECT_EQ(again->items[0].path, t.root() + "//one.txt");

  clock.advance(15s);  // exactly 20 s old: still fresh
  EXPECT_EQ(cache.find(t.root(), "txt", std::nullopt)->items.size(), 1u);
  EXPECT_EQ(cache.walks(), 1u);
  // The age is now 20 s and 1 ns, just past the lifetime, so the next search walks again and sees
  // the second file.
  clock.advance(1ns);
  EXPECT_EQ(cache.find(t.root(), "txt", std::nullopt)->items.size(), 2u);
  EXPECT_EQ(cache.walks(), 2u);
}

// The search at once only answers from a fresh index; it never walks.
TEST(FindCommand, AtOnceOnlyOnAFreshIndex) {
  TempTree t;
  t.file("one.txt");
  fakes::ManualClock clock{1h};
  FindCache cache(clock.steady());
  // An empty result means that no fresh index is at hand and the caller has to use find.
  EXPECT_FALSE(cache.find_if_ready(t.root(), "txt", std::nullopt));
  EXPECT_EQ(cache.walks(), 0u);
  // A search for something else is enough to make the index ready, since readiness depends on the
  // root and not on the query.
  ASSERT_TRUE(cache.find(t.root(), "o", std::nullopt).ok());
  auto now = cache.find_if_ready(t.root(), "txt", std::nullopt);
  // Two layers are checked: whether there was an answer at once, and whether that answer is a
  // success.
  ASSERT_TRUE(now && now->ok());
  ASSERT_EQ((*now)->items.size(), 1u);
  EXPECT_EQ((*now)->items[0].relative, "one.txt");
  // A bad root is answered at once with its error, as that needs no index.
  EXPECT_EQ(native_error_of(*cache.find_if_ready("proj", "x", std::nullopt)).code, "invalid");
  clock.advance(21s);
  EXPECT_FALSE(cache.find_if_ready(t.root(), "txt", std::nullopt));
  EXPECT_EQ(cache.walks(), 1u);
}

TEST(FindCommand, Errors) {
  TempTree t;
  FindCache cache;
  const NativeError not_found{"not_found", app::tr("native.error.projectFolderNotFound")};
  EXPECT_EQ(native_error_of(cache.find(t.file("f.txt"), "x", std::nullopt)), not_found);
  EXPECT_EQ(native_error_of(cache.find(t.path("missing"), "x", std::nullopt)), not_found);
  EXPECT_EQ(native_error_of(cache.find("proj", "x", std::nullopt)),
            (NativeError{"invalid", app::tr("native.error.pathNotAbsolute", {{"path", "proj"}})}));
  // None of the refused roots counted as a walk.
  EXPECT_EQ(cache.walks(), 0u);
  // A link to a folder is a folder.
  t.file("real/a.txt");
  EXPECT_EQ(cache.find(t.link("alias", t.path("real")), "a.txt", std::nullopt)->items.size(), 1u);
}

// What a search must answer, worked out the slow way: every entry scored on its
// own, then score, shorter path, walk order; at most `limit`.
static std::vector<std::string> expected_find(const std::string& root, const std::string& query, size_t limit) {
  // Builds an index of its own, so the cache and its shortcuts have no influence on the expected
  // answer.
  FindIndex index = build_find_index(root, {});
  struct Hit {
    uint32_t score;
    size_t length, at;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    if (auto s = match_score(query, index.lowered(e), e.name_offset)) hits.push_back({*s, e.relative.size(), i});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // The position is different for every hit, so no two compare as equal and the sorted order is
    // fully determined.
    return a.score != b.score ? a.score > b.score : a.length != b.length ? a.length < b.length : a.at < b.at;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(limit, hits.size()); ++i) out.push_back(index.entries[hits[i].at].relative);
  return out;
}

TEST(FindCommand, TypingOnAndBackOnALargeTreeAnswersAsAFreshSearchWould) {
  // Enough entries to be scored in slices on several threads; each query typed
  // on from the last looks only among what the last one matched.
  TempTree t;
  const char* words[] = {"button", "store", "modal", "table", "util"};
  // Spreads the files over seven packages and five words, with every third one ending in .tsx. For
  // example, 19999 gives pkg0/src/util_19999.ts, the path the last typed query looks for.
  for (int i = 0; i < 20000; ++i)
    t.file("pkg" + std::to_string(i % 7) + "/src/" + words[i % 5] + "_" + std::to_string(i) + (i % 3 ? ".ts" : ".tsx"));
  fakes::ManualClock clock{1h};
  FindCache cache(clock.steady());
  // The steps go both ways. "butt" to "button_1" can narrow the last matches, while going back
  // from "button_12" to "button_1" must bring back paths that had dropped out. Jumps such as
  // "pkg3/src/mo" to "x" start afresh, and "TS" to "tsx" narrows across a change of case.
  const std::vector<std::string> typed = {"b",  "bu",  "but",   "butt",   "button_1",     "button_12", "button_1",
                                          "pk", "pkg", "pkg3/", "pkg3/s", "pkg3/src/mo",  "x",         "xy",
                                          "TS", "tsx", "u",     "ut",     "util_19999.ts"};
  for (const auto& q : typed) {
    auto r = cache.find(t.root(), q, 500);
    ASSERT_TRUE(r.ok()) << q;
    // The cache lowers the query itself, but the slow computation does not, so it is lowered here.
    EXPECT_EQ(relatives(*r), expected_find(t.root(), unicode_lower(q), 500)) << q;
  }
  // A new index (the old one expired) is searched whole, whatever came before.
  ASSERT_TRUE(cache.find(t.root(), "button_1", 500).ok());
  t.file("zz/button_1_new.ts");
  clock.advance(21s);
  // This query extends the previous one and would normally look only among its matches. The new
  // file was not among them, so it would be missed if they outlived the old index.
  auto r = cache.find(t.root(), "button_1_", 500);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(relatives(*r), expected_find(t.root(), "button_1_", 500));
  bool found = false;
  for (const auto& i : r->items) found = found || i.relative == "zz/button_1_new.ts";
  EXPECT_TRUE(found);
  // One walk served all the typed queries, and the second came with the expiry.
  EXPECT_EQ(cache.walks(), 2u);
}
