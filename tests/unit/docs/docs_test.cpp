/*
 * Checks the scan that lists the Markdown documents below a folder, the registry that lets a
 * running scan be cancelled, and the commands that expose both. The scan tests build a small tree
 * in a temporary folder, run the scan in the calling thread and compare the report's documents,
 * counters, issues and fingerprint. The registry tests follow the shared flag that begin returns:
 * raising it cancels a scan, and finish uses it to recognise its own entry. The last test sends
 * the same work through the dispatcher and checks the JSON the page receives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "support/temp_dir.h"
#include "workspace/docs/docgraph_scan.h"
#include "workspace/docs/docgraph_scans.h"
#include "workspace/docs/docs_commands.h"
#include "workspace/docs/siphash.h"

using namespace velmor;
using namespace velmor::workspace;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The temporary folder is declared first because root is read from it. File names are relative to
// the root, and the default text is a single byte, which the size checks rely on.
struct Tree {
  support::TempDir dir{"velmor-docs"};
  fs::path root = dir.path();
  void file(const std::string& rel, const std::string& text = "x") { dir.write(rel, text); }
  std::string str() const { return root.string(); }
};

// A helper that returns a value cannot use ASSERT, so a failed scan is recorded as a test failure
// and the caller goes on with an empty report.
DocgraphReport scan(const Tree& t, const DocgraphLimits& limits = DocgraphLimits()) {
  auto r = docgraph_scan_blocking(t.str(), std::make_shared<std::atomic<bool>>(false), limits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : error_text(r.error()));
  return r.ok() ? *r : DocgraphReport{};
}

std::vector<std::string> relatives(const DocgraphReport& r) {
  std::vector<std::string> out;
  for (auto& d : r.docs) out.push_back(d.relative);
  return out;
}

// The counterpart of scan for calls that must fail. The flag can be raised before the scan starts,
// which shows whether validation or cancellation is answered first.
NativeError scan_error(const std::string& root, bool cancelled = false) {
  auto r = docgraph_scan_blocking(root, std::make_shared<std::atomic<bool>>(cancelled));
  EXPECT_FALSE(r.ok());
  return r.ok() ? NativeError{} : std::get<NativeError>(r.error());
}

}  // namespace

TEST(SipHash, MatchesTheReferenceVectorWithTwoFourRounds) {
  // The key is the bytes 00 to 0f read as two little-endian words. The 15 message bytes make one
  // full 8-byte word and a tail of seven, so writing them one at a time tests both the buffering
  // and the final padding.
  SipHasher h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
  for (int i = 0; i < 15; ++i) h.write_u8(static_cast<uint8_t>(i));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

TEST(DocgraphScan, ValidationErrors) {
  Tree t;
  t.file("f.txt");
  // White space alone counts as an empty path.
  EXPECT_EQ(scan_error(" \t "), (NativeError{"invalid", app::tr("native.error.pathEmpty")}));
  EXPECT_EQ(scan_error("docs"), (NativeError{"invalid", app::tr("native.error.pathNotAbsolute", {{"path", "docs"}})}));
  // A root that exists but is a file gets the plain folder message, while a missing root, tested
  // next, also carries the system's text.
  EXPECT_EQ(scan_error(t.str() + "/f.txt"), (NativeError{"not_found", app::tr("native.error.folderNotFound")}));
  auto missing = scan_error(t.str() + "/nope");
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, app::tr("native.error.openFolder") + ": No such file or directory (os error 2)");
  // A set cancel flag does not hide validation errors; a valid root is cancelled at once.
  EXPECT_EQ(scan_error("docs", true).code, "invalid");
  EXPECT_EQ(scan_error(t.str(), true), (NativeError{"cancelled", app::tr("native.error.scanCancelled")}));
}

TEST(DocgraphScan, EmptyFolder) {
  Tree a, b;
  auto r = scan(a);
  ordered_json j = r;
  EXPECT_EQ(j["docs"], ordered_json::array());
  // The root is counted once it holds a document: this empty folder gives 0, and a lone README.md
  // in a later test gives 1.
  EXPECT_EQ(j["dirs"], 0);
  EXPECT_EQ(j["visited"], 0);
  EXPECT_EQ(j["partial"], false);
  // An absent value is written as null and not left out, so the member is there to read.
  EXPECT_EQ(j["stopped"], nullptr);
  EXPECT_EQ(j["root"], a.str());
  EXPECT_EQ(j["canonicalRoot"], fs::canonical(a.root).string());
  EXPECT_EQ(r.fingerprint.size(), 16u);
  // Two different empty folders share a fingerprint, so the root's own path is not part of it.
  EXPECT_EQ(r.fingerprint, scan(b).fingerprint);
}

TEST(DocgraphScan, DocumentsOrderDirsAndSkips) {
  Tree t;
  // The names come in near pairs that pin the rules. The extension ignores case, as README.MD
  // shows, but the skip list does not, so Node_Modules is walked and node_modules is not. A
  // worktrees folder is skipped under .claude and kept elsewhere, and a folder called notes.md is
  // still walked as a folder.
  for (auto rel : {"B.md", "a.md", "a/x.md", "README.MD", "docs/api/c.md", "notes.md/inside.md", "x.txt",
                   "node_modules/x.md", ".venv-py3/x.md", ".claude/worktrees/x.md", ".git/x.md", "worktrees/x.md",
                   "src/worktrees/x.md", "Node_Modules/x.md", ".trash/x.md", ".Trash/x.md", "Thumbs.db"})
    t.file(rel);
  auto r = scan(t);
  // The order is by byte, so capitals come before small letters, and "a.md" comes before "a/x.md"
  // because '.' is 0x2E and '/' is 0x2F.
  EXPECT_EQ(relatives(r),
            (std::vector<std::string>{"B.md", "Node_Modules/x.md", "README.MD", "a.md", "a/x.md", "docs/api/c.md",
                                      "notes.md/inside.md", "src/worktrees/x.md", "worktrees/x.md"}));
  // Prefixes: Node_Modules, a, docs, docs/api, notes.md, src, src/worktrees, worktrees; plus the root.
  EXPECT_EQ(r.dirs, 9u);
  // Folders left out by name do not make the report partial.
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(r.docs[0].size, 1u);
  EXPECT_TRUE(r.docs[0].modifiedMs.has_value());
  EXPECT_FALSE(r.docs[0].symlink);

  Tree one;
  one.file("README.md");
  EXPECT_EQ(scan(one).dirs, 1u);
}

TEST(DocgraphScan, CacheFolders) {
  Tree t;
  // A tag in the root does not exclude the root, so top.md is still listed. In a folder below, it
  // drops everything there, including sub/, and counts as one cache folder. The tag holds only "x"
  // here, so its name is enough.
  t.file("CACHEDIR.TAG");
  t.file("top.md");
  t.file("cache/CACHEDIR.TAG");
  t.file("cache/a.md");
  t.file("cache/zz.md");
  t.file("cache/sub/b.md");
  auto r = scan(t);
  EXPECT_EQ(relatives(r), std::vector<std::string>{"top.md"});
  EXPECT_EQ(r.excluded.cacheDirs, 1u);
}

TEST(DocgraphScan, DepthLimitIsAnIssue) {
  Tree t;
  std::string rel;
  // Puts one document at each depth from 0 to 70, which goes past the limit by several levels.
  for (int d = 0; d <= 70; ++d) {
    t.file(rel + "doc.md");
    rel += "d/";
  }
  auto r = scan(t);
  EXPECT_EQ(r.docs.size(), 65u);  // depths 0 to 64
  // The scan does not enter the first folder that is too deep, so the folders inside it are never
  // met and there is one issue, not six.
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].code, "depth");
  EXPECT_EQ(r.issues[0].relative.size(), 65u * 2 - 1);  // "d/d/.../d", 65 folders
  EXPECT_TRUE(r.partial);
}

TEST(DocgraphScan, IssueListIsCappedButTheTotalCounts) {
  // With no depth allowed below the root, every folder there is an issue.
  DocgraphLimits limits;
  limits.max_depth = 0;
  Tree t;
  // The names run from f1000 to f1249 with equal width, so text order and number order agree and
  // the 200th is f1199.
  for (int i = 0; i < 250; ++i) fs::create_directories(t.root / ("f" + std::to_string(1000 + i)));
  auto r = scan(t, limits);
  EXPECT_EQ(r.issues.size(), 200u);
  EXPECT_EQ(r.issuesTotal, 250u);
  EXPECT_EQ(r.issues.front().relative, "f1000");  // in the order met
  EXPECT_EQ(r.issues.back().relative, "f1199");
  EXPECT_TRUE(r.partial);
  // One more unlisted issue still changes the fingerprint.
  const auto before = r.fingerprint;
  // This folder sorts after f1249 and so falls outside the 200 listed issues. Only the total can
  // carry the change into the fingerprint.
  fs::create_directories(t.root / "f2000");
  EXPECT_NE(scan(t, limits).fingerprint, before);
}

TEST(DocgraphScan, Links) {
  // Each link shows one outcome. guide.md leads to a file inside the root and is listed, out.md
  // leaves the root, and broken.md has no target. The link called notes is broken too but lacks a
  // document's extension, so brokenLinks stays at 1. Both links to the docs folder count as linked
  // folders, even the one named folder.md.
  Tree t, outside;
  t.file("docs/real.md", "hello");
  outside.file("far.md");
  fs::create_symlink(t.root / "docs/real.md", t.root / "guide.md");
  fs::create_symlink(outside.root / "far.md", t.root / "out.md");
  fs::create_symlink(t.root / "missing.md", t.root / "broken.md");
  fs::create_symlink(t.root / "missing.txt", t.root / "notes");
  fs::create_symlink(t.root / "docs", t.root / "docs-link");
  fs::create_symlink(t.root / "docs", t.root / "folder.md");
  auto r = scan(t);
  ASSERT_EQ(relatives(r), (std::vector<std::string>{"docs/real.md", "guide.md"}));
  ordered_json guide = ordered_json(r)["docs"][1];
  EXPECT_EQ(guide["symlink"], true);
  EXPECT_EQ(guide["target"], "docs/real.md");
  // The size is that of the target's five bytes, "hello", and not that of the link itself.
  EXPECT_EQ(guide["size"], 5);
  EXPECT_EQ(ordered_json(r)["docs"][0]["target"], nullptr);
  EXPECT_EQ(r.excluded.outsideRoot, 1u);
  EXPECT_EQ(r.excluded.brokenLinks, 1u);
  EXPECT_EQ(r.excluded.symlinkDirs, 2u);
}

TEST(DocgraphScan, EntryLimitStopsWithWhatWasFound) {
  Tree t;
  for (int i = 0; i < 20; ++i) t.file("f" + std::to_string(i) + ".md");
  DocgraphLimits limits;
  limits.max_entries = 10;
  auto r = scan(t, limits);
  EXPECT_EQ(r.stopped, "limit");
  // The entry that goes over the limit is counted before the scan stops, hence 11 visited and 10
  // kept.
  EXPECT_EQ(r.visited, 11u);
  EXPECT_EQ(r.docs.size(), 10u);
  EXPECT_TRUE(std::is_sorted(r.docs.begin(), r.docs.end(), [](auto& a, auto& b) { return a.relative < b.relative; }));
  EXPECT_TRUE(r.partial);
  // A scan that stopped early must not look the same as a complete one of the same tree.
  EXPECT_NE(r.fingerprint, scan(t).fingerprint);
}

TEST(DocgraphScan, InvalidNamesAreCountedNotListed) {
  Tree t;
  t.file("ok.md");
  // The byte 0xff cannot occur in UTF-8, so this name has no valid text form to put in the report.
  t.file("bad\xff.md");
  auto r = scan(t);
  EXPECT_EQ(relatives(r), std::vector<std::string>{"ok.md"});
  EXPECT_EQ(r.excluded.invalidNames, 1u);
  EXPECT_FALSE(r.partial);
}

TEST(DocgraphScan, UnreadableFoldersAreIssues) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Tree t;
  t.file("locked/x.md");
  t.file("ok.md");
  fs::permissions(t.root / "locked", fs::perms::none);
  auto r = scan(t);
  // Access comes back before the first ASSERT, which may leave the test, so that the temporary
  // folder can still be removed.
  fs::permissions(t.root / "locked", fs::perms::owner_all);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].relative, "locked");
  EXPECT_EQ(r.issues[0].code, "denied");
  EXPECT_TRUE(r.partial);
}

TEST(DocgraphScan, FingerprintFollowsNamesNotContents) {
  Tree t;
  t.file("a.md", "one");
  t.file("docs/b.md");
  auto first = scan(t).fingerprint;
  EXPECT_EQ(scan(t).fingerprint, first);
  // The file grows from 3 to 16 bytes and the fingerprint stays; renaming it below changes the
  // fingerprint.
  t.file("a.md", "a longer content");
  EXPECT_EQ(scan(t).fingerprint, first);
  fs::rename(t.root / "a.md", t.root / "c.md");
  EXPECT_NE(scan(t).fingerprint, first);
}

TEST(DocgraphScans, OnlyTheOwnEntryIsRemoved) {
  DocgraphScans scans;
  // Same key, different tokens: the first is flagged, the second stays cancellable.
  auto first = scans.begin("k", "t1");
  auto second = scans.begin("k", "t2");
  EXPECT_TRUE(first->load());
  // The first scan ends late, after the second has taken over the key. The entry now belongs to
  // the second flag, so this call must leave it alone.
  scans.finish("k", first);
  EXPECT_FALSE(scans.cancel("k", "t1"));
  EXPECT_TRUE(scans.cancel("k", "t2"));
  EXPECT_TRUE(second->load());
  scans.finish("k", second);
  EXPECT_FALSE(scans.cancel("k", std::nullopt));

  // Same key and token: the first scan's end must not take the second's entry.
  auto a = scans.begin("k", "same");
  auto b = scans.begin("k", "same");
  // With equal tokens, only the flag itself can tell the two scans apart.
  scans.finish("k", a);
  EXPECT_TRUE(scans.contains("k"));
  EXPECT_TRUE(scans.cancel("k", "same"));
  EXPECT_TRUE(b->load());
  // A guard releases on its way out.
  {
    auto reg = std::make_shared<DocgraphScans>();
    auto flag = reg->begin("g", "t");
    { DocgraphScanGuard guard(reg, "g", flag); }
    EXPECT_FALSE(reg->contains("g"));
  }
}

TEST(DocgraphCommands, ScanAnswersReportAndCancelAfterwardsIsFalse) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto states = std::make_shared<app::StateRegistry>();
  auto scans = std::make_shared<DocgraphScans>();
  states->manage(scans);
  // The dispatcher holds a pointer to the runtime, so the runtime is declared first and destroyed
  // last.
  app::Runtime rt(2, 2);
  app::Dispatcher d(app, states, &rt);
  register_docs_commands(d);
  Tree t;
  t.file("a.md");
  auto a = d.run_now(*app::find_command("docgraph_scan"), json{{"key", "k"}, {"token", "t"}, {"root", t.str()}});
  ASSERT_TRUE(a.ok()) << error_to_json(a.error).dump();
  // The page reads the report with its members in their declared order.
  auto names = [](const ordered_json& o) {
    std::vector<std::string> out;
    for (auto& [k, v] : o.items()) out.push_back(k);
    return out;
  };
  // Plain json sorts members by name, so the order is checked on the answer's text, parsed into
  // the type that keeps it.
  const auto report = ordered_json::parse(a.text);
  EXPECT_EQ(names(report),
            (std::vector<std::string>{"key", "token", "root", "canonicalRoot", "docs", "dirs", "visited", "elapsedMs",
                                      "partial", "stopped", "issues", "issuesTotal", "excluded", "fingerprint"}));
  EXPECT_EQ(names(report["docs"][0]),
            (std::vector<std::string>{"relative", "size", "modifiedMs", "symlink", "target"}));
  EXPECT_EQ(names(report["excluded"]), (std::vector<std::string>{"symlinkDirs", "outsideRoot", "brokenLinks",
                                                                 "invalidNames", "vanished", "cacheDirs"}));
  EXPECT_EQ(a.value["key"], "k");
  EXPECT_EQ(a.value["token"], "t");
  EXPECT_EQ(a.value["stopped"], nullptr);
  EXPECT_EQ(a.value["docs"][0]["target"], nullptr);
  // The command has removed its own entry by the time it answers, so the cancel below finds
  // nothing to stop.
  EXPECT_FALSE(scans->contains("k"));
  auto c = d.run_now(*app::find_command("docgraph_cancel"), json{{"key", "k"}});
  EXPECT_EQ(c.value, false);

  auto bad = d.run_now(*app::find_command("docgraph_scan"), json{{"key", "k"}, {"token", "t"}, {"root", "rel"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(std::get<NativeError>(bad.error).code, "invalid");
}
