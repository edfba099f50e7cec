// The program's folders on this platform (XDG).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmor {

inline constexpr const char* kAppIdentifier = "com.halventlab.velmor";

// The user's home folder ($HOME, else the password database).
Result<std::filesystem::path> home_folder();
// ${XDG_DATA_HOME:-$HOME/.local/share}/com.halventlab.velmor (need not exist).
// Both the roaming and the local application-data folders are this folder.
Result<std::filesystem::path> app_data_folder();
Result<std::filesystem::path> app_local_data_folder();
// <app data folder>/logs
Result<std::filesystem::path> app_log_folder();
// ${XDG_CONFIG_HOME:-$HOME/.config}
Result<std::filesystem::path> config_folder();
// $TMPDIR or /tmp.
std::filesystem::path temp_folder();

}  // namespace velmor
