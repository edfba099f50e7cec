/*
 * Opens the application log over pipes, a pseudo-terminal and a closed descriptor, and checks when
 * app.log rotates, when the stream is left as it was, and which bytes each log call writes. Tests
 * that pass their own descriptor run in the test process. Those that replace descriptor 2 run in a
 * forked child, which reports a failed setup through its exit code, and the parent reads the file
 * afterwards. The timestamp test changes the process time zone and puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/log.h"
#include "forked_child_support.h"

using namespace velmor;
using namespace velmor::app;
using velmor::testing::read_all;
using velmor::testing::run_in_child;
using velmor::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The marker must not be longer than size, or ftruncate cuts it. A failed ASSERT here returns from
// this helper only, not from the test that called it.
void make_file(const fs::path& p, uintmax_t size, const std::string& marker) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  // Growing the file this way fills it with zero bytes, so files above the rotation limit need no
  // large write.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A descriptor standing in for standard error: the write end of a pipe.
struct Stream {
  int r = -1, w = -1;
  Stream() { EXPECT_EQ(::pipe2(&r, O_CLOEXEC), 0); }
  ~Stream() {
    ::close(r);
    ::close(w);
  }
  // Reading ends only when no write end is open, so w is closed first. Nothing can be written to
  // the stream after this call.
  std::string drain() {
    ::close(w);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // file.
    w = -1;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

void say(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

const std::regex kStamped(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

}  // namespace

TEST(LogFile, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    const char* name;
    bool existing;
    uintmax_t size;
    bool rotates;
  };
  // The limit itself does not rotate: 5242880 bytes stay in place, 5242881 move to app.log.1.
  for (const Case& c :
       {Case{"none", false, 0, false}, Case{"small", true, 10, false},
        Case{"exactly 5 MiB", true, kLogRotateBytes, false}, Case{"one byte more", true, kLogRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path logs = dir.path() / "data" / "logs";
    fs::create_directories(logs);
    // An older generation exists in every case, so the test can tell a replaced app.log.1 from an
    // untouched one.
    make_file(logs / "app.log.1", 3, "old");
    if (c.existing) make_file(logs / "app.log", c.size, "current");
    Stream s;
    ASSERT_EQ(open_app_log_at(logs, s.w), LogOpenOutcome::Opened);
    say(s.w, "line\n");
    EXPECT_EQ(s.drain(), "");  // the stream now is the file
    const std::string now = read_all(logs / "app.log");
    if (c.rotates) {
      EXPECT_EQ(now, "line\n");
      EXPECT_EQ(fs::file_size(logs / "app.log.1"), c.size);  // the older generation was replaced
      EXPECT_EQ(read_all(logs / "app.log.1").substr(0, 7), "current");
    } else {
      // Without rotation the log is appended to, never truncated: 10 existing bytes plus the 5 of
      // "line\n" give 15, and a new file holds just 5.
      EXPECT_EQ(now.size(), (c.existing ? c.size : 0) + 5);
      EXPECT_EQ(now.substr(now.size() - 5), "line\n");
      EXPECT_EQ(read_all(logs / "app.log.1"), "old");
    }
    // The mode must be exactly 0600, also for a file that opening the log has just created.
    EXPECT_EQ(fs::status(logs / "app.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(LogFile, FailuresLeaveTheStreamAlone) {
  TempDir dir;
  // A file where the logs folder should be.
  make_file(dir.path() / "blocked", 1, "x");
  // A folder where app.log should be.
  fs::create_directories(dir.path() / "odd" / "app.log");
  struct Case {
    const char* name;
    Result<fs::path> folder;
    LogOpenOutcome outcome;
  };
  for (const Case& c : {Case{"no folder", Result<fs::path>::fail_text("unknown path"), LogOpenOutcome::NoFolder},
                        Case{"folder blocked by a file", dir.path() / "blocked", LogOpenOutcome::FolderFailed},
                        Case{"parent blocked by a file", dir.path() / "blocked" / "logs", LogOpenOutcome::FolderFailed},
                        Case{"app.log is a folder", dir.path() / "odd", LogOpenOutcome::OpenFailed}}) {
    SCOPED_TRACE(c.name);
    Stream s;
    EXPECT_EQ(open_app_log_at(c.folder, s.w), c.outcome);
    // Reading this text back from the pipe proves that the failed open did not swap the
    // descriptor.
    say(s.w, "still here\n");
    EXPECT_EQ(s.drain(), "still here\n");
  }
}

TEST(LogFile, TerminalKeepsItsLines) {
  TempDir dir;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  EXPECT_EQ(open_app_log_at(dir.path() / "logs", slave), LogOpenOutcome::Terminal);
  // A terminal must be recognised before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  EXPECT_EQ(::isatty(slave), 1);
  ::close(slave);
  ::close(master);
}

// Standard error redirected by the parent (a pipe here) is replaced by the file;
// stamped and bare lines keep their exact shape.
TEST(LogFile, LinesLandInTheFileWhole) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  Stream parent;
  int status = run_in_child([&] {
    ::dup2(parent.w, 2);
    if (open_app_log_at(logs) != LogOpenOutcome::Opened) ::_exit(3);
    // One call gets one stamp, so the part after the newline lands as a line without one.
    log_line("[teste] primeira\nsegunda");
    log_line("");
    log_line("vigília");
    log_bare("[window] sem carimbo");
    // This reaches the file because descriptor 2 itself was replaced. stderr is unbuffered, so the
    // child's _exit loses nothing.
    std::fputs("stdio too\n", stderr);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(parent.drain(), "");
  const std::string text = read_all(logs / "app.log");
  std::vector<std::string> lines;
  // Only text that ends in a newline counts as a line, so an unfinished last line would make the
  // count below fail.
  for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
    lines.push_back(text.substr(a, b - a));
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[.{23}\] \[teste\] primeira)")));
  EXPECT_TRUE(std::regex_search(lines[0], kStamped));
  EXPECT_EQ(lines[1], "segunda");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[.{23}\] )")));
  // The text starts at 26: an opening bracket, 23 characters of stamp, a closing bracket and a
  // space.
  EXPECT_EQ(lines[3].substr(26), "vigília");
  EXPECT_EQ(lines[3].size(), 26u + 8u);  // "í" is two bytes of UTF-8
  EXPECT_EQ(lines[4], "[window] sem carimbo");
  EXPECT_EQ(lines[5], "stdio too");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A start without any standard error (descriptor 2 closed): the file takes its
// place and stays open.
TEST(LogFile, ClosedStandardErrorBecomesTheFile) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  int status = run_in_child([&] {
    ::close(2);
    if (open_app_log_at(logs) != LogOpenOutcome::Opened) ::_exit(3);
    // F_GETFD gives -1 for a closed descriptor and a nonzero value when close-on-exec is set. With
    // 2 free, opening a file can return 2 itself, and dup2 onto the same number would leave that
    // flag in place.
    if (::fcntl(2, F_GETFD) != 0) ::_exit(4);  // open, and inherited like a redirected stream
    log_bare("[window] ainda aqui");
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_all(logs / "app.log"), "[window] ainda aqui\n");
}

TEST(LogFile, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  constexpr int kThreads = 16, kLines = 300;
  int status = run_in_child([&] {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    if (open_app_log_at(logs) != LogOpenOutcome::Opened) ::_exit(3);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        // Length and letter both identify the thread: thread 0 writes 100 times "a", thread 15
        // writes 115 times "p". A piece of another thread's line breaks the match.
        const std::string body(100 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log_line("[t" + std::to_string(t) + "] " + body);
      });
    for (auto& t : ts) t.join();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = read_all(logs / "app.log");
  // The range a to p covers exactly 16 threads and must grow with kThreads.
  const std::regex line(R"(\[.{23}\] \[t(\d+)\] ([a-p]+))");
  int count = 0;
  for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1, ++count) {
    std::smatch m;
    const std::string l = text.substr(a, b - a);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(100 + t, static_cast<char>('a' + t)));
  }
  // 16 threads times 300 lines make 4800, so a lost line fails too.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Timestamp, LocalTimeWithTruncatedMilliseconds) {
  using namespace std::chrono;
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer; afterwards old only tells whether TZ was
  // set.
  const std::string saved = old ? old : "";
  // Central European time, with its spring change on the last Sunday of March.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  struct Case {
    sys_time<microseconds> t;
    const char* stamp;
  };
  const sys_days day = 2026y / March / 29;
  // The inputs are UTC. In winter the zone is one hour ahead, so 00:59:59 becomes 01:59:59; at
  // 01:00 UTC the offset grows to two hours and the stamp reads 03:00. January's 08:07:04 becomes
  // 09:07:04.
  for (const Case& c : {
           Case{day + 0h + 59min + 59s + 999'900us, "2026-03-29 01:59:59.999"},  // truncated, not rounded
           Case{day + 1h, "2026-03-29 03:00:00.000"},                            // the clock jumps with the change
           Case{sys_days{2026y / January / 5} + 8h + 7min + 4s + 12ms, "2026-01-05 09:07:04.012"},
       }) {
    EXPECT_EQ(format_timestamp(c.t), c.stamp);
  }
  const std::string now = local_timestamp_string();
  // Exactly the 23 characters of a stamp with no terminating zero, hence the explicit length when
  // the string is built.
  char buf[23];
  signal_safe_timestamp(buf);  // uses the offset the last stamp saw
  const std::string safe(buf, sizeof buf);
  // Compared down to the minute, since the two calls read the clock at different moments.
  EXPECT_EQ(safe.substr(0, 16), now.substr(0, 16)) << safe << " vs " << now;
  // An unset TZ must be unset again, because an empty value would select UTC instead of the
  // system's zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
