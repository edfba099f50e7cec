/*
 * Crashes run in a forked child whose standard error has become app.log, and the parent then
 * checks two results: the wait status and the text left in the log. crash_log ties this together,
 * so each crash test supplies only the crash and its expectations. The thread name test runs in
 * the test process itself, because nothing in it ends the process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/crash_report.h"
#include "app/log.h"
#include "common/thread_name.h"
#include "forked_child_support.h"

using namespace velmor::app;
using namespace velmor;
using velmor::testing::read_all;
using velmor::testing::run_in_child;
using velmor::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs `crash` in a child whose standard error is the log, as after setup, and
// returns the log's text; `status` receives how the child ended.
std::string crash_log(const std::function<void()>& crash, int& status) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  status = run_in_child([&] {
    // Standard error must not be a terminal here: open_app_log_at would return Terminal without
    // creating a file, and the child would exit with 3.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    if (open_app_log_at(logs) != LogOpenOutcome::Opened) ::_exit(3);
    install_panic_hook();
    crash();
  });
  // run_in_child has already waited for the child, so the log is complete when it is read.
  return read_all(logs / "app.log");
}

const char* kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";

// An exception leaving a noexcept function calls std::terminate at once. Without this frame it
// would reach the catch in run_in_child, and the child would exit with 99 instead of crashing.
void escape_noexcept(void (*f)()) noexcept { f(); }

// Recurses until the stack runs out (the limit is read at run time, so the
// compiler cannot prove the recursion endless).
int recurse(int depth, int limit) {
  // Each call takes at least 4 KiB, so an 8 MiB stack is gone within 2048 calls, far below the
  // limit passed in. Reading pad after the inner call keeps the frame alive and rules out a tail
  // call.
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == limit) return pad[0];
  return recurse(depth + 1, limit) + pad[0];
}

}  // namespace

TEST(CrashReport, ExceptionEscapingAnUnnamedThread) {
  int status = 0;
  const std::string log = crash_log(
      [] {
        std::thread t([] { throw std::runtime_error("boom"); });
        t.join();
      },
      status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  // A search anchored at the start, not a full match, because more text follows the report.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(std::string("^") + kStamp +
                                        "panic na thread sem nome: uncaught exception std::runtime_error:\nboom\n")))
      << log;
  // The standard library's own report follows, and nothing reports the abort twice.
  EXPECT_NE(log.find("terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGABRT"), std::string::npos) << log;
}

TEST(CrashReport, NonTextPayloadEndsAfterTheType) {
  int status = 0;
  // Escapes a noexcept frame on the main thread, as from a thread's body.
  const std::string log = crash_log([] { escape_noexcept(+[] { throw 42; }); }, status);
  // On the main thread the program ends with status 101.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  // The newline directly after "int" shows that the value 42 is not printed.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(std::string("^") + kStamp + "panic na thread main: uncaught exception int\n")))
      << log;
}

TEST(CrashReport, FatalSignalOnMain) {
  int status = 0;
  const std::string log = crash_log(
      [] {
        // An address the compiler cannot see through.
        auto* p = reinterpret_cast<volatile int*>(std::strtoul("8", nullptr, 10));
        *p = 1;
      },
      status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  // The full match also proves that this one line is all the log holds.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(std::string(kStamp) + "panic na thread main: fatal signal SIGSEGV at address 0x8\n")))
      << log;
}

TEST(CrashReport, PanicOnThreadWithLongLogicalName) {
  int status = 0;
  int line = 0;
  const std::string log = crash_log(
      [&] {
        std::thread t([&] {
          set_thread_name("terminais-estado");  // 16 bytes: one more than the system keeps
          line = __LINE__ + 1;
          panic("thread do observador de arquivos");
        });
        t.join();
      },
      status);
  // Off the main thread a panic ends in SIGABRT, not in exit status 101.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  std::smatch m;
  // The report must carry the full 16-byte name, not the 15 bytes the system stores.
  ASSERT_TRUE(std::regex_match(
      log, m,
      std::regex(std::string(kStamp) + R"(panic na thread terminais-estado: panicked at (.*):(\d+):(\d+):\n)"
                                       "thread do observador de arquivos\n")))
      << log;
  EXPECT_NE(m[1].str().find("crash_report_test.cpp"), std::string::npos);
}

TEST(CrashReport, StackOverflowOnNamedThreadIsReported) {
  int status = 0;
  const std::string log = crash_log(
      [] {
        std::thread t([] {
          set_thread_name("fundo");
          std::exit(recurse(0, std::atoi("2000000000")));
        });
        t.join();
      },
      status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  // The status alone would be the same without any report. The text proves that the handler ran
  // although the thread's own stack was used up.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(std::string("^") + kStamp + "panic na thread fundo: fatal signal SIGSEGV")))
      << log;
}

TEST(ThreadName, SystemNameIsCutToFifteenBytes) {
  struct Case {
    std::string logical, system;
  };
  // The cut counts bytes but keeps characters whole: 14 letters plus the two bytes of "í" make 16,
  // and stopping at 15 would split the "í", so 14 remain.
  for (const Case& c : {Case{"terminais-estado", "terminais-estad"}, Case{"fs-watch", "fs-watch"},
                        Case{"velmor-watchdog", "velmor-watchdog"},
                        Case{std::string(14, 'a') + "í", std::string(14, 'a')},  // no half character
                        Case{"", ""}}) {
    EXPECT_EQ(system_thread_name(c.logical), c.system) << c.logical;
  }
  std::string seen_logical;
  char seen_system[32] = {};
  // The name is set on a separate thread so that the main thread still answers "main" at the end.
  std::thread([&] {
    set_thread_name("terminais-estado");
    seen_logical = current_thread_name();
    pthread_getname_np(pthread_self(), seen_system, sizeof seen_system);
  }).join();
  EXPECT_EQ(seen_logical, "terminais-estado");
  EXPECT_STREQ(seen_system, "terminais-estad");
  std::string unnamed;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(unnamed, "sem nome");
  EXPECT_EQ(current_thread_name(), "main");
}
