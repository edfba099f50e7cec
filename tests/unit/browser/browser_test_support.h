// Helpers shared by the browser tests: private temporary folders, files, waits,
// the environment, under the names these tests use.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "fakes/scoped_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmor::browser::testing {

namespace fs = std::filesystem;

using fakes::ScopedEnv;
using support::TempDir;

inline void write_text(const fs::path& p, const std::string& text) { support::write_file(p, text); }

inline std::string read_text(const fs::path& p) { return support::read_file(p); }

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return support::eventually(cond, limit, std::chrono::milliseconds(10));
}

inline fs::path fakes_dir() { return fs::path(VELMOR_SOURCE_DIR) / "tests" / "fakes"; }

}  // namespace velmor::browser::testing
