// The shared test helpers: results print their error, temporary folders go away,
// and waiting for a condition ends as soon as it holds.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/result_assertions.h"
#include "support/temp_dir.h"

using namespace velmor;
using namespace std::chrono_literals;

TEST(TestSupport, FailedResultsPrintTheirError) {
  Result<int> failed = Result<int>::fail_text("disk on fire");
  EXPECT_NE(::testing::PrintToString(failed).find("disk on fire"), std::string::npos);
  EXPECT_NE(::testing::PrintToString(Result<int>(42)).find("42"), std::string::npos);
  EXPECT_EQ(::testing::PrintToString(ok_status()), "ok");
  Result<int> native = NativeError{"io", "no space"};
  EXPECT_NE(::testing::PrintToString(native).find("no space"), std::string::npos);
  // Passes only if the inner EXPECT_OK fails exactly once, without aborting, and its message
  // contains the given text.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failed), "disk on fire");
}

TEST(TestSupport, TempDirIsRemovedWithItsFiles) {
  std::filesystem::path kept;
  {
    support::TempDir dir;
    kept = dir.path();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is looked for.
    std::ofstream(dir / "a.txt") << "x";
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.txt")));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, EventuallyWaitsOnlyAsLongAsNeeded) {
  std::atomic<bool> flag{false};
  // The flag may be set before or after the first check; both must succeed.
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(support::eventually([&] { return flag.load(); }));
  setter.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(support::eventually([] { return false; }, 50ms));
  // Only the lower bound is checked: giving up early would be wrong, while a busy machine may well
  // take longer than 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}
