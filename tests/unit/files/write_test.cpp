#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/i18n.h"
#include "temp_tree.h"
#include "workspace/files/file_read.h"
#include "workspace/files/file_write.h"

using namespace velmor;
using namespace velmor::files;
using velmor::files::testing::native_error_of;
using velmor::files::testing::TempTree;

namespace {

size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(WriteText, ConflictDetection) {
  TempTree t;
  std::string p = t.file("a.txt", "one");
  auto read = read_text_file(p);
  ASSERT_TRUE(read.ok());
  const uint64_t seen = *read->modifiedMs;

  auto other = native_error_of(write_text_file(p, "lost", seen + 1));
  EXPECT_EQ(other, (NativeError{"conflict", app::tr("native.error.changedOnDisk")}));
  EXPECT_EQ(TempTree::read(p), "one");

  auto saved = write_text_file(p, "two\r\n", seen);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(TempTree::read(p), "two\r\n");
  EXPECT_EQ(saved->size, 5u);
  EXPECT_EQ(saved->path, p);
  // The answer's time is what a following save passes back.
  EXPECT_TRUE(write_text_file(p, "three", saved->modifiedMs).ok());
  EXPECT_EQ(TempTree::read(p), "three");

  // Deleted meanwhile: the check passes and the file comes back.
  std::filesystem::remove(p);
  EXPECT_TRUE(write_text_file(p, "again", seen).ok());
  EXPECT_EQ(TempTree::read(p), "again");
  // Without a time anything is overwritten; empty content leaves an empty file.
  auto empty = write_text_file(p, "", std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(entries_in(t.root()), 1u) << "a temporary file was left behind";
}

TEST(WriteText, KeepsModeAndWritesThroughLinks) {
  TempTree t;
  std::string p = t.file("run.sh", "#!/bin/sh\n");
  ::chmod(p.c_str(), 0751);
  std::string link = t.link("alias.sh", p);
  ASSERT_TRUE(write_text_file(link, "echo hi\n", std::nullopt).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
  EXPECT_EQ(TempTree::read(p), "echo hi\n");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(WriteText, FailuresLeaveTheOriginal) {
  TempTree t;
  t.dir("folder");
  auto onto_dir = native_error_of(write_text_file(t.path("folder"), "x", std::nullopt));
  EXPECT_EQ(onto_dir.code, "io");
  EXPECT_EQ(onto_dir.message.rfind(app::tr("native.error.save") + ": ", 0), 0u);
  EXPECT_EQ(native_error_of(write_text_file(t.path("no/such/dir/a.txt"), "x", std::nullopt)).code, "not_found");
  EXPECT_EQ(native_error_of(write_text_file("rel.txt", "x", std::nullopt)).code, "invalid");
}

// Only the folder's permission is needed to replace a file; a read-only file must
// refuse the save all the same. Checked as an ordinary user (root writes anything).
TEST(WriteText, ReadOnlyFileIsRefused) {
  TempTree t;
  std::string p = t.file("locked.txt", "keep");
  ::chmod(p.c_str(), 0444);
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(t.root().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    auto err = native_error_of(write_text_file(p, "lost", std::nullopt));
    bool as_expected = err.code == "denied" && err.message.rfind(app::tr("native.error.save") + ": ", 0) == 0;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save was not refused with \"denied\"";
  EXPECT_EQ(TempTree::read(p), "keep");
  EXPECT_EQ(entries_in(t.root()), 1u);
}

// A save that runs out of room (here: the file size limit) must not leave a
// shortened file behind.
TEST(WriteText, SizeLimitFailureKeepsOriginalIntact) {
  TempTree t;
  const std::string original(64 * 1024, 'o');
  std::string p = t.file("big.txt", original);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16 * 1024, 16 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_text_file(p, std::string(128 * 1024, 'n'), std::nullopt);
    auto err = native_error_of(r);
    bool as_expected = err.code == "io" && err.message.rfind(app::tr("native.error.save"), 0) == 0 &&
                       err.message.find("(os error 27)") != std::string::npos;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with EFBIG under \"save\"";
  EXPECT_EQ(TempTree::read(p), original);
  EXPECT_EQ(entries_in(t.root()), 1u) << "a temporary file was left behind";
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs `save` in a child as the unprivileged user "nobody" (the suite may run as root,
// which writes anything) and tells whether it returned true.
bool as_nobody(const std::function<bool()>& save) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(2);
    ::_exit(save() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct stat stat_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

}  // namespace

// Files other people share: a rename would refuse the save (folder not writable, a
// sticky folder) or give the file to us. The save goes in place and the file keeps
// its inode, owner, group and mode; a shorter text leaves no old tail behind.
TEST(WriteText, SharedFilesAreSavedInPlaceKeepingTheirIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files of another owner";
  struct Case {
    const char* what;
    mode_t folder_mode;
  };
  const Case cases[] = {
      {"folder we cannot write", 0755},
      {"sticky folder for everyone", 01777},
      {"folder we can write", 0777},
  };
  for (const auto& c : cases) {
    TempTree t;
    ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
    std::string folder = t.dir("shared");
    std::string p = t.file("shared/notes.txt", "the old and longer text");
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const struct stat before = stat_of(p);
    EXPECT_TRUE(as_nobody([&] { return write_text_file(p, "new", std::nullopt).ok(); })) << c.what;
    EXPECT_EQ(TempTree::read(p), "new") << c.what;
    const struct stat after = stat_of(p);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_uid, 0u) << c.what;
    EXPECT_EQ(after.st_gid, 0u) << c.what;
    EXPECT_EQ(after.st_mode & 07777, 0666u) << c.what;
    EXPECT_EQ(entries_in(folder), 1u) << c.what << ": a temporary file was left behind";
  }
}

TEST(WriteText, HardLinkedFileStaysOneFile) {
  TempTree t;
  std::string a = t.file("a.txt", "one");
  std::string b = t.path("b.txt");
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  ASSERT_TRUE(write_text_file(a, "two", std::nullopt).ok());
  EXPECT_EQ(TempTree::read(b), "two");
  EXPECT_EQ(stat_of(a).st_ino, stat_of(b).st_ino);
  EXPECT_EQ(stat_of(a).st_nlink, 2u);
}

// Our own file in our folder goes through the temporary file and keeps its group
// and mode, set-group-id bit included.
TEST(WriteText, RenamedSaveKeepsGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
  TempTree t;
  std::string p = t.file("team.txt", "one");
  ASSERT_EQ(::chown(p.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(p.c_str(), 02640), 0);
  const struct stat before = stat_of(p);
  ASSERT_TRUE(write_text_file(p, "two", std::nullopt).ok());
  const struct stat after = stat_of(p);
  EXPECT_NE(after.st_ino, before.st_ino) << "expected the temporary-file save here";
  EXPECT_EQ(after.st_gid, kNobody);
  EXPECT_EQ(after.st_mode & 07777, 02640u);
  EXPECT_EQ(TempTree::read(p), "two");
}

// A link that leads nowhere is an error; the link stays as it is and nothing is made
// where it points.
TEST(WriteText, LoopingAndDanglingLinksAreRefusedAndKept) {
  TempTree t;
  std::string loop_a = t.path("loop-a");
  std::string loop_b = t.link("loop-b", loop_a);
  t.link("loop-a", loop_b);
  std::string dangling = t.link("dangling", t.path("gone.txt"));
  for (const auto& link : {loop_a, loop_b, dangling}) {
    auto err = native_error_of(write_text_file(link, "x", std::nullopt));
    EXPECT_FALSE(err.code.empty()) << link;
    EXPECT_EQ(err.message.rfind(app::tr("native.error.save") + ": ", 0), 0u) << err.message;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
  }
  EXPECT_EQ(std::filesystem::read_symlink(loop_a), loop_b);
  EXPECT_EQ(std::filesystem::read_symlink(dangling), t.path("gone.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(t.path("gone.txt"))));
  EXPECT_EQ(entries_in(t.root()), 3u);
}
