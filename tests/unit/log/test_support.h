// Helpers for tests that run code in a forked child process (its own standard
// error, its own crash) and read what it left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velmor::testing {

// A private temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `fn` in a forked child and returns its wait status. The child ends with
// _exit(0) after `fn` returns (and 99 when it throws).
int run_in_child(const std::function<void()>& fn);

std::string read_all(const std::filesystem::path& p);

}  // namespace velmor::testing
