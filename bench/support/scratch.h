// Files a benchmark program sets up: one scratch folder for the whole run,
// removed when the program ends.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velmor::bench {

// The run's scratch folder, made on first use under the name `prefix`-XXXXXX
// (the first call's prefix names it).
inline const std::filesystem::path& scratch_dir(const std::string& prefix) {
  static const support::TempDir dir(prefix);
  return dir.path();
}

// Writes `text` to `p`, making its folders.
using support::write_file;

}  // namespace velmor::bench
