/*
 * Checks the git status and diff support from two sides. Parser tests feed hand-written porcelain
 * v2 records straight to the parser, while the rest run the real git in throwaway folders and
 * compare the answers with git's own or with fixed expectations. Tests about programs a repository
 * could start share one pattern: a script appends to a marker file, the calls under test run, and
 * the marker must still be absent. Setup order matters there, because git commands used for the
 * setup could start those scripts too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/git/git_commands.h"
#include "workspace/git/git_status.h"

using namespace velmor;
using namespace velmor::workspace;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Starts from a fresh GitStatus each time, so a field that no record sets shows its default.
GitStatus parse(const std::string& out) {
  GitStatus st;
  parse_porcelain_v2(out, st);
  return st;
}

// Eight fields stand before the path, so the path is the ninth and may hold blanks. The NUL is
// added as a single character; adding "\0" as a C string would append nothing and leave the record
// open.
std::string rec1(const std::string& xy, const std::string& path) {
  return "1 " + xy + " N... 100644 100644 100644 abc def " + path + '\0';
}

// A temporary folder that is no repository until a test runs "init" in it; some tests depend on
// that bare state.
struct Repo {
  fs::path dir;
  Repo() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-git-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable buffer. The canonical path has its
    // symlinks resolved, so it can be compared with the top folder git reports.
    dir = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~Repo() {
    // With an error code the removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The arguments become part of a shell line, so one call can chain commands with "&&". The
  // options given here reach only the first git, which is why chained commits repeat the user name
  // and mail. The fixed default branch keeps "main" independent of the machine's settings.
  void git(const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && git -c user.name=t -c user.email=t@e -c init.defaultBranch=main " +
                      args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the whole text is written
    // before the next git command looks at it.
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
};

}  // namespace

TEST(PorcelainV2, HeadersAndBranch) {
  // The s suffix keeps the embedded NULs; as a plain C string the input would end after the first
  // header.
  auto st = parse("# branch.oid abc\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -0\0"s);
  EXPECT_EQ(st.branch, "main");
  EXPECT_EQ(st.upstream, "origin/main");
  EXPECT_EQ(st.ahead, 3u);
  EXPECT_EQ(st.behind, 0u);
  EXPECT_FALSE(st.detached);

  // "+x" is no number and 99999999999 does not fit in 32 bits; both counts must come out as 0 and
  // not as a partial or wrapped value.
  st = parse("# branch.head (detached)\0# branch.ab +x -99999999999\0"s);
  EXPECT_TRUE(st.detached);
  EXPECT_EQ(st.branch, std::nullopt);
  EXPECT_EQ(st.ahead, 0u);
  EXPECT_EQ(st.behind, 0u);
}

TEST(PorcelainV2, EntryCodes) {
  // The first letter of a code is the index side, the second the work tree, and a dot means
  // unchanged. With both set, one status must be chosen: "AM" is reported as modified, not added,
  // with both flags true.
  struct Case {
    std::string record;
    const char* status;
    bool staged, worktree;
  } cases[] = {
      {rec1("M.", "a"), "modified", true, false},   {rec1(".M", "a"), "modified", false, true},
      {rec1("MM", "a"), "modified", true, true},    {rec1("A.", "a"), "added", true, false},
      {rec1("AM", "a"), "modified", true, true},    {rec1(".D", "a"), "deleted", false, true},
      {rec1(".T", "a"), "typechange", false, true}, {"u AA N... 1 2 3 4 h1 h2 h3 a\0"s, "conflict", true, true},
      {"? a\0"s, "untracked", false, true},
  };
  for (auto& c : cases) {
    auto st = parse(c.record);
    ASSERT_EQ(st.changes.size(), 1u) << c.record;
    EXPECT_EQ(st.changes[0].status, c.status) << c.record;
    EXPECT_EQ(st.changes[0].staged, c.staged) << c.record;
    EXPECT_EQ(st.changes[0].worktree, c.worktree) << c.record;
    EXPECT_EQ(st.changes[0].path, "a");
  }
}

TEST(PorcelainV2, RenamesBlanksAndSkippedRecords) {
  // A rename takes two NUL-ended strings, the new path and then the old one. Of the five records
  // here only two count: the ignored file, the record with too few fields and the unknown type
  // "12" are dropped without disturbing their neighbours.
  auto st = parse("2 R. N... 100644 100644 100644 abc abc R100 new name.txt\0old  name.txt\0"s +
                  rec1(".M", "two  blanks") + "! ignored\0"s + "1 M. short\0"s + "12 M. x\0"s);
  ASSERT_EQ(st.changes.size(), 2u);
  // Comparing ordered_json values checks the order of the members as well as their values.
  EXPECT_EQ(ordered_json(st.changes[0]), (ordered_json{{"path", "new name.txt"},
                                                       {"status", "renamed"},
                                                       {"staged", true},
                                                       {"worktree", false},
                                                       {"original", "old  name.txt"}}));
  EXPECT_EQ(st.changes[1].path, "two  blanks");
  EXPECT_EQ(st.changes[1].original, std::nullopt);
}

TEST(PorcelainV2, ChangeListCap) {
  // Both sides of the limit: 3000 entries fit exactly and are not marked, while the 3001st is
  // dropped and sets the flag.
  for (size_t n : {size_t{3000}, size_t{3001}}) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "? f" + std::to_string(i) + '\0';
    auto st = parse(out);
    EXPECT_EQ(st.changes.size(), 3000u);
    EXPECT_EQ(st.truncated, n == 3001);
  }
}

TEST(GitRelativePath, InsideAndOutside) {
  // A path outside the root comes back unchanged. "/rx/a.txt" begins with the letters of "/r" but
  // is not inside it, so a bare prefix comparison would fail here; doubled slashes and "." parts
  // are cleaned away for paths inside.
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/r", "/r/a.txt", "a.txt"},      {"/r/", "/r//sub/./b.txt", "sub/b.txt"}, {"/r", "/rx/a.txt", "/rx/a.txt"},
      {"/r", "rel/a.txt", "rel/a.txt"}, {"/r", "/other/a.txt", "/other/a.txt"},  {"/r", "/R/a.txt", "/R/a.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(git_relative_path(c.root, c.path), c.expected) << c.path;
}

TEST(GitStatusReal, NotARepositoryAndMissingFolder) {
  Repo r;
  // No "init" has run, and that is a successful answer with isRepo false, unlike the missing
  // folder below, which is an error.
  auto st = git_status(r.dir.string());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(ordered_json(*st), (ordered_json{{"isRepo", false},
                                             {"root", nullptr},
                                             {"branch", nullptr},
                                             {"detached", false},
                                             {"upstream", nullptr},
                                             {"ahead", 0},
                                             {"behind", 0},
                                             {"changes", ordered_json::array()},
                                             {"truncated", false}}));
  auto missing = git_status(r.p("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::get<std::string>(missing.error()), app::tr("native.error.folderNotFound"));
  EXPECT_FALSE(git_diff(r.p("nope"), "a").ok());
}

TEST(GitStatusReal, GitNotInstalled) {
  Repo r;
  // Copied into a string because the pointer from getenv may no longer hold once setenv changes
  // the variable.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", r.dir.c_str(), 1);  // no git here
  // Both results are collected before PATH is put back, and the assertions wait until after that:
  // a failing ASSERT returns at once and would leave later tests in this process without git.
  auto st = git_status(r.dir.string());
  auto d = git_diff(r.dir.string(), "a.txt");
  ::setenv("PATH", saved.c_str(), 1);
  // The status takes a git that cannot start for "no repository"; the diff says why.
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->isRepo);
  ASSERT_FALSE(d.ok());
  // Filling in an empty error gives the fixed part of the message. The real text must start with
  // it and be longer, which shows that a cause was added.
  const std::string prefix = app::tr("native.error.gitUnavailable", {{"error", ""}});
  const std::string text = std::get<std::string>(d.error());
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_GT(text.size(), prefix.size());
}

TEST(GitCommands, AnswersKeepTheirMemberOrder) {
  auto app = std::make_shared<fakes::FakeApp>();
  // Declared before the dispatcher that holds its address, so it is destroyed after it.
  app::Runtime rt(1, 1);
  app::Dispatcher d(app, std::make_shared<app::StateRegistry>(), &rt);
  register_git_commands(d);
  Repo r;
  auto st = d.run_now(*app::find_command("git_status"), json{{"dir", r.dir.string()}});
  ASSERT_TRUE(st.ok());
  // Compared as raw text, since parsing into plain json would sort the members by name and hide a
  // changed order.
  EXPECT_EQ(st.text,
            R"({"isRepo":false,"root":null,"branch":null,"detached":false,"upstream":null,"ahead":0,"behind":0,)"
            R"("changes":[],"truncated":false})");
  r.git("init -q");
  r.write("n.txt", "x\n");
  auto diff = d.run_now(*app::find_command("git_diff"), json{{"root", r.dir.string()}, {"path", "n.txt"}});
  ASSERT_TRUE(diff.ok());
  auto parsed = ordered_json::parse(diff.text);
  std::vector<std::string> names;
  for (auto& [k, v] : parsed.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"path", "diff", "truncated", "untracked"}));
  EXPECT_EQ(parsed["untracked"], true);
}

TEST(GitStatusReal, SubfolderReportsTopFolderAndChanges) {
  Repo r;
  r.git("init -q");
  r.write("src/a.txt", "one\n");
  r.write("b.txt", "b\n");
  r.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
  r.write("src/a.txt", "two\n");
  r.write("new file.txt", "n\n");
  r.git("mv b.txt c.txt");
  // Asked from a subfolder, yet the root and all paths below are those of the top folder.
  auto st = git_status(r.p("src"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->isRepo);
  EXPECT_EQ(st->root, r.dir.string());
  EXPECT_EQ(st->branch, "main");
  std::map<std::string, GitChange> by_path;
  for (auto& c : st->changes) by_path[c.path] = c;
  ASSERT_EQ(by_path.size(), 3u);
  EXPECT_EQ(by_path["src/a.txt"].status, "modified");
  EXPECT_TRUE(by_path["src/a.txt"].worktree);
  EXPECT_EQ(by_path["c.txt"].status, "renamed");
  EXPECT_EQ(by_path["c.txt"].original, "b.txt");
  EXPECT_EQ(by_path["new file.txt"].status, "untracked");

  r.git("checkout -q --detach");
  st = git_status(r.dir.string());
  EXPECT_TRUE(st->detached);
  EXPECT_EQ(st->branch, std::nullopt);
}

namespace {

// What git itself answers for the whole tree, parsed as git_status parses it.
std::string raw_status_json(const std::string& root) {
  std::string out;
  // Turning optional locks off keeps this reference run from writing the refreshed index itself,
  // which would spoil the later check of who wrote it.
  std::string cmd = "cd '" + root + "' && GIT_OPTIONAL_LOCKS=0 git status --porcelain=v2 --branch -z";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "";
  char buf[4096];
  // Appends by byte count because the output is full of NULs.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  GitStatus st;
  // The porcelain output carries neither of these two, so they are set by hand before the
  // comparison with git_status.
  st.isRepo = true;
  st.root = root;
  parse_porcelain_v2(out, st);
  return ordered_json(st).dump();
}

// The modification time the index records for `rel` ("sec:nsec").
std::string index_mtime(const Repo& r, const std::string& rel) {
  std::string cmd = "cd '" + r.dir.string() + "' && GIT_OPTIONAL_LOCKS=0 git ls-files --debug -- '" + rel + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  auto at = out.find("mtime: ");
  // Skips the 7 characters of "mtime: " and takes the rest of the line: "  mtime: 1700000000:0"
  // gives "1700000000:0". Without a match the result is empty, which the caller asserts against.
  return at == std::string::npos ? "" : out.substr(at + 7, out.find('\n', at) - at - 7);
}

// Sets whole seconds with zero nanoseconds, so the index text to expect is exactly the seconds
// followed by ":0".
void set_mtime(const std::string& path, time_t sec) {
  const timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

}  // namespace

// The status lets git write back the index it refreshed, so stale stat data is
// read once: never while another git holds the index lock (the lock stays as it
// was), never when filters are configured, and the answers are git's own in
// every case.
TEST(GitStatusReal, IndexWrittenBackOnlyWhenUnlocked) {
  struct Case {
    const char* name;
    bool lock_held;
    bool filter_configured;
    bool written;
  };
  const std::vector<Case> cases = {
      {"free", false, false, true},
      {"locked", true, false, false},
      {"filter configured", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.git("init -q");
    r.write("src/a.txt", "one\n");
    r.write("src/b.txt", "bee\n");
    r.write("c d.txt", "sea\n");
    r.write("old.txt", "old\n");
    r.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
    // No attribute assigns this filter to a file; its mere presence in the configuration must be
    // enough to stop the write-back.
    if (c.filter_configured) r.git("config filter.none.clean cat");
    // Changes of every kind beside the stale one.
    r.write("src/b.txt", "changed\n");
    r.write("c d.txt", "staged\n");
    r.git("add 'c d.txt'");
    r.git("mv old.txt new.txt");
    r.write("src/new file.txt", "n\n");
    // Same content, a time the index does not record.
    const time_t past = std::time(nullptr) - 3600;
    set_mtime(r.p("src/a.txt"), past);
    const std::string recorded = index_mtime(r, "src/a.txt");
    ASSERT_FALSE(recorded.empty());
    // Makes sure the index really is stale; otherwise the final check could not tell a write-back
    // from none.
    ASSERT_NE(recorded, std::to_string(past) + ":0");
    const std::string lock = r.p(".git/index.lock");
    // Placed only after the last git command of the setup, since a held lock would make "add" and
    // "mv" fail.
    if (c.lock_held) r.write(".git/index.lock", "held by another git");

    const std::string expected = raw_status_json(r.dir.string());
    for (const std::string& from : {r.p("src"), r.dir.string()}) {
      auto st = git_status(from);
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(ordered_json(*st).dump(), expected) << from;
    }
    // A written index now records the touched file's new time; in the other cases it must still
    // hold the old one.
    EXPECT_EQ(index_mtime(r, "src/a.txt"), c.written ? std::to_string(past) + ":0" : recorded);
    if (c.lock_held) {
      EXPECT_EQ(support::read_file(lock), "held by another git");
    } else {
      EXPECT_FALSE(fs::exists(lock));
    }
  }
}

TEST(GitDiffReal, TrackedUntrackedAndTruncated) {
  Repo r;
  r.git("init -q");
  r.write("a.txt", "one\n");
  r.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
  r.write("a.txt", "two\n");
  auto d = git_diff(r.dir.string(), r.p("a.txt"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->path, "a.txt");
  EXPECT_FALSE(d->untracked);
  EXPECT_NE(d->diff.find("-one\n+two\n"), std::string::npos) << d->diff;

  // Untracked, given as an absolute path inside the root, with a pattern-like name.
  r.write("new*.txt", "fresh\n");
  // This name matches "new*.txt" as a pattern, so its text would show up in the diff if the path
  // were not taken literally.
  r.write("newer.txt", "other\n");
  d = git_diff(r.dir.string(), r.p("new*.txt"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->path, "new*.txt");
  EXPECT_TRUE(d->untracked);
  EXPECT_NE(d->diff.find("+fresh"), std::string::npos) << d->diff;
  EXPECT_EQ(d->diff.find("other"), std::string::npos);

  r.write("big.txt", std::string(1100000, 'x') + "\n");
  d = git_diff(r.dir.string(), "big.txt");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->truncated);
  // The cut is exact: the diff is as long as the limit allows, not merely shorter than the full
  // text.
  EXPECT_EQ(d->diff.size(), kGitMaxDiffBytes);
}

TEST(GitDiffReal, RepositoryConfigRunsNoPrograms) {
  Repo r;
  r.git("init -q");
  const std::string marker = r.p("ran");
  // Logs each start, then prints the file it was given, so it also works as a text converter and a
  // run would not show up as a failure.
  r.write("hook.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\ncat \"$1\" 2>/dev/null\n");
  fs::permissions(r.p("hook.sh"), fs::perms::owner_all);
  // Ties the text files to the "conv" driver; without this the textconv setting below would apply
  // to nothing.
  r.write(".gitattributes", "*.txt diff=conv\n");
  r.write("a.txt", "one\n");
  r.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
  r.git("config core.fsmonitor '" + r.p("hook.sh") + "'");
  r.git("config diff.external '" + r.p("hook.sh") + "'");
  r.git("config diff.conv.textconv '" + r.p("hook.sh") + "'");
  fs::remove(marker);
  r.write("a.txt", "two\n");
  ASSERT_TRUE(git_status(r.dir.string()).ok());
  auto d = git_diff(r.dir.string(), "a.txt");
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->diff.find("+two"), std::string::npos) << d->diff;
  r.write("u.txt", "untracked\n");
  ASSERT_TRUE(git_diff(r.dir.string(), "u.txt").ok());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GitFilters, NamesFromConfigOutput) {
  // Each entry is a key, a newline, a value and a NUL, or just a key when it has no value. The
  // name lies between the first and the last dot, so "filter.a.b.process" gives "a.b", while
  // "filter.x=y" and "filter.novalue" have no variable part and are skipped. The two lfs entries
  // give one name.
  const std::string out =
      "filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\ngit-lfs smudge\0"
      "filter.a.b.process\nx\0filter.x=y\ny\0filter.novalue\0filter.sp ace.required\0"s;
  EXPECT_EQ(git_filter_names(out), (std::vector<std::string>{"lfs", "a.b", "sp ace"}));
  EXPECT_TRUE(git_filter_names("").empty());
  // Git splits a --config-env argument at its last "=", so a filter name holding "=" survives,
  // whereas "-c" splits at the first.
  EXPECT_EQ(
      git_filter_neutralisers({"a=b"}),
      (std::vector<std::string>{
          "--config-env=filter.a=b.clean=VELMOR_GIT_EMPTY", "--config-env=filter.a=b.smudge=VELMOR_GIT_EMPTY",
          "--config-env=filter.a=b.process=VELMOR_GIT_EMPTY", "--config-env=filter.a=b.required=VELMOR_GIT_FALSE"}));
}

// Clean, smudge and process filters named by the repository's own configuration
// and .gitattributes never run: not for a status after a plain touch of a tracked
// file, not for the diff of a tracked or an untracked file. Names that "-c" would
// cut ("x=y") or that hold dots are switched off as well.
TEST(GitFilters, RepositoryFiltersNeverRun) {
  struct Case {
    std::string name;
    std::string variable;
  };
  const std::vector<Case> cases = {
      {"evil", "clean"}, {"evil", "process"}, {"a.b", "clean"}, {"x=y", "clean"}, {"req", "smudge"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.variable);
    Repo r;
    r.git("init -q");
    const std::string marker = r.p("ran");
    r.write("filter.sh", "#!/bin/sh\necho ran >> '" + marker + "'\ncat\n");
    fs::permissions(r.p("filter.sh"), fs::perms::owner_all);
    r.write(".gitattributes", "*.txt filter=" + c.name + "\n");
    r.write("a.txt", "one\n");
    r.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
    // Configured only after the commit, so that "git add" does not run the script during the
    // setup.
    r.git("config 'filter." + c.name + "." + c.variable + "' '" + r.p("filter.sh") + "'");
    // A required filter that cannot do its work makes git fail, so switching off the commands
    // alone would break the diffs below; this flag has to be overridden too.
    r.git("config 'filter." + c.name + ".required' true");
    fs::remove(marker);
    // A plain touch: git must look at the content again.
    fs::last_write_time(r.p("a.txt"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
    auto st = git_status(r.dir.string());
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->isRepo);
    r.write("a.txt", "two\n");
    auto d = git_diff(r.dir.string(), r.p("a.txt"));
    ASSERT_TRUE(d.ok());
    EXPECT_NE(d->diff.find("+two"), std::string::npos) << d->diff;
    r.write("u.txt", "untracked\n");
    auto u = git_diff(r.dir.string(), r.p("u.txt"));
    ASSERT_TRUE(u.ok());
    EXPECT_NE(u->diff.find("+untracked"), std::string::npos) << u->diff;
    // One check at the end covers the status and both diffs, as nothing removes the marker between
    // them.
    EXPECT_FALSE(fs::exists(marker)) << "a filter ran";
  }
}

// A partial clone missing a blob never reaches for the network: no transport
// runs, so the repository's ssh command is never started.
TEST(GitFilters, PartialCloneFetchesNothing) {
  Repo src;
  src.git("init -q");
  src.write("a.txt", "one\n");
  src.git("add . && git -c user.name=t -c user.email=t@e commit -qm init");
  // Lets the source serve a clone without blobs; otherwise the filter would be ignored and nothing
  // would be missing.
  src.git("config uploadpack.allowFilter true");
  Repo r;
  const std::string clone = r.p("clone");
  r.git("clone -q --no-checkout --filter=blob:none 'file://" + src.dir.string() + "' clone");
  const std::string marker = r.p("ran");
  r.write("ssh.sh", "#!/bin/sh\necho \"$*\" >> '" + marker + "'\nexit 1\n");
  fs::permissions(r.p("ssh.sh"), fs::perms::owner_all);
  const std::string in_clone = "-C clone ";
  // Fills the index from the commit's trees, making a.txt a tracked file while its blob is still
  // absent.
  r.git(in_clone + "read-tree HEAD");
  // From here on a fetch from origin would have to start the configured ssh command, which leaves
  // the marker.
  r.git(in_clone + "remote set-url origin ssh://git.invalid/repo");
  r.git(in_clone + "config core.sshCommand '" + r.p("ssh.sh") + "'");
  // The diff now needs the old content, the very blob the clone lacks.
  r.write("clone/a.txt", "two\n");
  ASSERT_TRUE(git_status(clone).ok());
  auto d = git_diff(clone, clone + "/a.txt");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(fs::exists(marker)) << "the ssh command ran";
}

TEST(GitRunner, TimeoutKillsGitAndWhatItStarted) {
  Repo r;
  const std::string pidfile = r.p("pid");
  auto start = std::chrono::steady_clock::now();
  // The "!" makes git run the alias in a shell. $$ is that shell's pid and exec keeps it, so the
  // pid file names the sleeping process itself, a descendant of git rather than git.
  auto run = run_git({"-c", "alias.slow=!echo $$ > '" + pidfile + "'; exec sleep 30", "slow"}, r.dir.string(),
                     GitRunLimits{std::chrono::milliseconds(500)});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(std::get<std::string>(run.error()), git_timeout_text(std::chrono::milliseconds(500)));
  // Far below the 30 seconds of the sleep, so the call cannot have waited for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // A pid here proves that the command had started before the limit struck.
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for its new parent.
  EXPECT_TRUE(velmor::support::eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // An empty line means the process is gone. The state letter stands two characters after the
    // last ")", searched from the end because the command name may hold one itself: in "1234
    // (sleep) Z" the bracket is at 11 and the letter at 13.
    return line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z";
  }));
}
