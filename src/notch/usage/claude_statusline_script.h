// The status-line script that Claude Code runs for each profile: it publishes
// the session's usage into <data folder>/ai-usage/claude/<slug>.json and prints
// a one-line status.
#pragma once

#include <filesystem>
#include <string>

namespace velmor::usage {

// The script's whole text, with the application identifier and the program's
// data folder (where the usage files are read) written into it.
std::string claude_statusline_script(const std::filesystem::path& data_dir);

}  // namespace velmor::usage
