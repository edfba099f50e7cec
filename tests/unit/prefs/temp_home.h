// A private HOME and XDG data folder for one test, restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::testing_support {

// The environment belongs to the whole process, so objects whose lifetimes overlap must be
// destroyed in reverse order, or the wrong values come back.
class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the final name over the X characters, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-prefs-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // Both values must be saved before setenv replaces them.
    save("HOME");
    save("XDG_DATA_HOME");
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  // The error_code form of remove_all keeps a failed clean-up from throwing out of the destructor.
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_data_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would restore the variables and delete the folder a second time.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path home() const { return root_ / "home"; }
  // Only names the folder; the constructor creates home() but not this one.
  std::filesystem::path data() const { return root_ / "data" / "com.halventlab.velmor"; }
  std::filesystem::path prefs_file() const { return data() / "preferences.json"; }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as an empty string.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    (std::string(name) == "HOME" ? old_home_ : old_data_) = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // A variable that was unset before is unset again, not left empty.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_data_;
};

}  // namespace velmor::testing_support
