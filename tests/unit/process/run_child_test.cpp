/*
 * Runs real shell commands through run_child and checks what comes back: collected output, exit
 * code or signal, and the flags that tell why a run was ended. A test fills a RunRequest, usually
 * through sh(), adjusts its limits or hooks and makes one blocking call. Ending a child by
 * deadline, cap or cancel still yields an ok result with a flag set, whereas a program that cannot
 * be started yields an error.
 */
#include "platform/process/run_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace velmor::process {
namespace {

RunRequest sh(const std::string& script) {
  RunRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  return r;
}

TEST(RunChild, FeedsInputAndKeepsBothStreams) {
  // cat ends only at end of input, so this also needs run_child to close the child's stdin once
  // the data is written.
  auto r = sh("cat; echo oops >&2; exit 3");
  r.stdin_data = std::string("hello\n");
  auto got = run_child(r);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  EXPECT_EQ(got->out, "hello\n");
  EXPECT_EQ(got->err, "oops\n");
  EXPECT_EQ(got->exit_code, 3);
  EXPECT_EQ(got->signal, 0);
  EXPECT_FALSE(got->exited_ok());
}

TEST(RunChild, LargeOutputOnBothStreamsDoesNotStall) {
  // 2 MiB on each stream: a reader that drained one after the other would deadlock.
  auto r = sh("head -c 2097152 /dev/zero >&2 & head -c 2097152 /dev/zero; wait");
  r.limits.timeout = std::chrono::seconds(20);
  // Reaching the stderr cap must not end the run: the rest is read and dropped, so stdout still
  // arrives whole and the shell exits with 0.
  r.limits.stderr_cap = 1000;
  auto got = run_child(r);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->timed_out);
  EXPECT_EQ(got->out.size(), 2097152u);
  EXPECT_EQ(got->err.size(), 1000u);
  EXPECT_TRUE(got->stderr_capped);
  EXPECT_TRUE(got->exited_ok());
}

TEST(RunChild, LargeInputToAChildThatReadsLate) {
  auto r = sh("sleep 0.1; wc -c");
  // 1 << 20 is 1048576 bytes, more than a pipe normally holds, so the write cannot finish before
  // the child wakes and reads.
  r.stdin_data = std::string(1 << 20, 'x');
  auto got = run_child(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->out.find("1048576"), 0u);
}

TEST(RunChild, DeadlineKillsTheWholeSession) {
  // The background sleep keeps the output pipe open; both must die.
  auto r = sh("sleep 30 & echo $!; sleep 30");
  r.limits.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto got = run_child(r);
  ASSERT_TRUE(got.ok());
  // The bound lies far above the 300 ms deadline and far below the 30 s sleeps, so waiting for
  // either sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->signal, SIGKILL);
  pid_t bg = std::stoi(got->out);
  // The background child is killed (it may linger a moment as a zombie of init).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and merely checks that the process exists; ESRCH means it is gone.
    // The loop allows about 200 x 10 ms = 2 s.
    gone = ::kill(bg, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A run kept to its process group ends whatever the child left in the group,
// both at the deadline and when the child ends first.
TEST(RunChild, GroupOnlyRunEndsItsGroup) {
  struct Case {
    const char* script;
    bool timed_out;
  };
  // In the second script the background sleep gives up the output pipe, so the run ends with the
  // shell, well before the deadline, and the leftover sleep must still be killed.
  const Case cases[] = {
      {"sleep 30 & echo $!; sleep 30", true},
      {"sleep 30 >/dev/null 2>&1 & echo $!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    r.group_only = true;
    r.limits.timeout = std::chrono::milliseconds(500);
    auto got = run_child(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->timed_out, c.timed_out);
    if (!c.timed_out) {
      EXPECT_TRUE(got->exited_ok());
    }
    pid_t bg = std::stoi(got->out);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(bg, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
  }
}

TEST(RunChild, OutputCapStopsTheChild) {
  // yes never stops by itself, so the cap has to end it, and the kept output is cut to exactly
  // 4096 bytes.
  auto r = sh("yes");
  r.limits.stdout_cap = 4096;
  auto got = run_child(r);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->stdout_capped);
  EXPECT_EQ(got->out.size(), 4096u);
  EXPECT_FALSE(got->timed_out);
}

TEST(RunChild, CancelStopsTheChild) {
  std::atomic<bool> cancel{false};
  auto r = sh("sleep 30");
  r.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto got = run_child(r);
  // Joined before the assertions: an ASSERT that returned early would otherwise destroy a joinable
  // thread, which terminates the program.
  t.join();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->cancelled);
}

TEST(RunChild, MissingProgramIsAnError) {
  RunRequest r;
  r.program = "velmor-no-such-program";
  auto got = run_child(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(error_text(got.error()), std::strerror(ENOENT));
}

TEST(RunChild, StreamsOutputAsItArrives) {
  std::string seen;
  auto r = sh("printf 'a\\n'; printf 'b\\n'");
  // Chunk borders are not fixed, so the test joins the chunks and compares the whole. The callback
  // does not replace the collected output.
  r.on_stdout = [&](std::string_view chunk) { seen.append(chunk); };
  auto got = run_child(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(seen, "a\nb\n");
  EXPECT_EQ(got->out, "a\nb\n");
}

}  // namespace
}  // namespace velmor::process
