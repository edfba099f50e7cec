// The start-up sweep of saves an earlier run left unfinished: only the save's
// own temporary names, only in the program's folders, never a save in progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "saved_fixture.h"
#include "setup/app_setup.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(LeftoverSaves, TheNamesOfTheProgramsOwnTemporaryFiles) {
  for (const char* ours : {".preferences.json.tmp-a1B2c3", ".t.json.tmp-ZZZZZZ", ".x.log.tmp-000000"})
    EXPECT_TRUE(velmor::is_atomic_temp_name(ours)) << ours;
  for (const char* other : {"preferences.json.tmp-a1B2c3", ".preferences.json.tmp-a1B2c", ".p.tmp-a1B2c3x",
                            ".p.tmp-a1-2c3", ".tmp-a1B2c3", ".p.json.tmp-", "notes.txt"})
    EXPECT_FALSE(velmor::is_atomic_temp_name(other)) << other;
}

TEST(LeftoverSaves, StartRemovesOnlyUnfinishedSavesInItsOwnFolders) {
  velmor::support::TempDir dir("velmor-leftovers");
  const fs::path root = dir.path();
  const fs::path data = root / "data";
  const std::vector<fs::path> left = {
      data / ".preferences.json.tmp-Ab12Cd", data / ".language.tmp-000111", data / "terminals" / ".t1.json.tmp-q9W8e7",
      data / "terminals" / ".t1.log.tmp-XyZ123", data / "tunnel" / ".devices.json.tmp-kLm456"};
  for (const auto& p : left) put(p);
  const std::vector<fs::path> kept = {
      data / "preferences.json",
      data / "preferences.json.tmp-Ab12Cd",          // not the hidden name of a save
      data / ".preferences.json.tmp-Ab12",           // not its random part
      data / "terminals" / "t1.json",                // the records themselves
      data / "logs" / ".app.log.tmp-Ab12Cd",         // not a folder the program saves to
      data / "terminals" / "sub" / ".a.tmp-Ab12Cd",  // not below its folders
      root / "project" / ".main.c.tmp-Ab12Cd",       // a user's folder
  };
  for (const auto& p : kept) put(p);
  // A symbolic link with a save's name leaves its target alone; so does a folder.
  put(root / "project" / "target.txt", "user data");
  fs::create_symlink(root / "project" / "target.txt", data / ".link.json.tmp-Ab12Cd");
  fs::create_directories(data / ".folder.json.tmp-Ab12Cd");
  // Another instance of the program in the middle of a save holds its file.
  const fs::path live = data / "terminals" / ".t2.json.tmp-LiVe00";
  put(live);
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  velmor::app::remove_leftover_saves_in(velmor::Result<fs::path>(data));

  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(data / ".link.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(root / "project" / "target.txt"));
  EXPECT_TRUE(fs::is_directory(data / ".folder.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(live)) << "a save in progress is not taken";
  ::close(held);

  // Saves go on as before, and leave no temporary file of their own.
  EXPECT_EQ(velmor::write_file_atomic(data / "preferences.json", "{}"), "");
  size_t temporary = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (velmor::is_atomic_temp_name(e.path().filename().string()) && fs::is_regular_file(e.symlink_status()))
      ++temporary;
  EXPECT_EQ(temporary, 0u);
}

}  // namespace
