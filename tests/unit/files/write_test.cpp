#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    struct rlimit lim {16 * 1024, 16 * 1024};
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
