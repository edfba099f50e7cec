// Helpers for tests that run code in a forked child process (its own standard
// error, its own crash) and read what it left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace velmor::testing {

using support::TempDir;

// Runs `fn` in a forked child and returns its wait status. The child ends with
// _exit(0) after `fn` returns (and 99 when it throws).
int run_in_child(const std::function<void()>& fn);

inline std::string read_all(const std::filesystem::path& p) { return support::read_file(p); }

}  // namespace velmor::testing
