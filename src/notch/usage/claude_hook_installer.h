// Connects every Claude profile folder in the home folder to the status-line
// script: the script is written once, and each profile's settings.json gets a
// "statusLine" entry that runs it (after a backup) unless it has one already.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::usage {

struct HookInstallResult {
  std::string hookPath;
  uint64_t installed = 0;
  std::vector<std::string> kept;
  std::vector<std::string> profiles;
};

nlohmann::ordered_json hook_install_result_json(const HookInstallResult& result);

// <home>/.velmor/claude-statusline.py
std::filesystem::path statusline_script_path(const std::filesystem::path& home);

// The text quoted for a POSIX shell: '...' with each ' written as '\''.
std::string posix_single_quote(std::string_view text);

// The "statusLine" setting that runs the script through the shell Claude Code uses.
nlohmann::json statusline_setting(const std::filesystem::path& script);

// The whole command. Overlapping calls run one after the other. A failure is
// the file-system error's text ("... (os error N)"); profiles already done keep
// their changes.
Result<HookInstallResult> install_claude_hook(const std::filesystem::path& home, const std::filesystem::path& data_dir);

}  // namespace velmor::usage
