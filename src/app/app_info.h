// What the page learns about the machine and the program's own places: the
// program's folders, the platform, which of the usual project folders exist in
// the home folder, and a fresh folder for a self-test run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "common/result.h"

namespace velmor::app {

// The folder names looked for in the home folder, in this order.
inline constexpr std::array<std::string_view, 6> kProjectRootCandidates = {"Projects", "Developer", "src",
                                                                           "dev",      "code",      "Github Projects"};

// {"preferences", "data", "logs"}; creates nothing.
Result<nlohmann::ordered_json> app_paths_info();

// {"os", "isMac", "home", "fileManager", "defaultShellFlavor", "sep"}.
Result<nlohmann::ordered_json> app_platform_info(const std::string& shell_flavor, const std::string& file_manager);

// The six candidates [{"label", "path", "exists"}], existing or not; "exists"
// only for a directory (links followed).
Result<nlohmann::ordered_json> project_root_candidates();

// {"root", "output"}: root = <local data>/selftest/run-<pid>-<ms>, created with
// its parents, and output = <logs>/selftest.json (the logs folder is created,
// the file is not).
Result<nlohmann::ordered_json> selftest_paths(uint64_t pid, uint64_t now_ms);

}  // namespace velmor::app
