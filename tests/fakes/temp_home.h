// A private HOME and XDG data folder for one test, the environment given back
// afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "fakes/scoped_env.h"
#include "support/temp_dir.h"

namespace velmor::fakes {

class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "velmor-home") : dir_(prefix) {
    std::filesystem::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
  }

  // The folder that holds the home and the data folder.
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data() const { return dir_.path() / "data" / "com.halventlab.velmor"; }
  std::filesystem::path prefs_file() const { return data() / "preferences.json"; }
  // More variables changed through here are given back with HOME.
  ScopedEnv& env() { return env_; }

  static void write(const std::filesystem::path& p, const std::string& text) { support::write_file(p, text); }
  static std::string read(const std::filesystem::path& p) { return support::read_file(p); }

 private:
  support::TempDir dir_;
  ScopedEnv env_;  // after the folder: given back before the folder goes
};

}  // namespace velmor::fakes
