// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

#include "app/i18n.h"
#include "common/result.h"
#include "support/temp_dir.h"

namespace velmor::files::testing {

class TempTree {
 public:
  TempTree() : dir_("velmor-files"), root_(dir_.path().string()) {}

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Writes a file (making its folders) and returns its path.
  std::string file(const std::string& rel, const std::string& data = {}) const {
    std::string p = path(rel);
    support::write_file(p, data);
    return p;
  }
  std::string dir(const std::string& rel) const {
    std::string p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::string link(const std::string& rel, const std::string& target) const {
    std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  static std::string read(const std::string& p) { return support::read_file(p); }

 private:
  support::TempDir dir_;  // gives back permissions a test removed, so the tree can go
  std::string root_;
};

// The error of a failed result (an empty one when it succeeded).
template <class T>
NativeError native_error_of(const Result<T>& r) {
  if (r.ok()) return {};
  const auto* e = std::get_if<NativeError>(&r.error());
  return e ? *e : NativeError{"<not native>", error_text(r.error())};
}

}  // namespace velmor::files::testing
