// Path texts: the display form, the profile id of a configuration folder, and
// the path order.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace velmor {

// The path as text, unchanged but for invalid UTF-8, which becomes U+FFFD.
std::string display_path(const std::filesystem::path& p);

// The folder name without leading ".", ASCII lower-cased, only a-z 0-9 - . _
// kept; "perfil" when nothing is left (".claude-Work" gives "claude-work").
std::string profile_slug(const std::filesystem::path& p);

// Component by component, each by its bytes; a leading part sorts first. Stable.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace velmor
