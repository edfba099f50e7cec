// Reads one usage file that Claude Code's status line left for a profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "notch/usage/usage_report.h"

namespace velmor::usage {

// One Claude report from the file, or nothing (unreadable, not UTF-8, not the
// expected shape, a member given twice, or no windows).
std::optional<AgentUsageReport> build_usage_sessions(const std::filesystem::path& file,
                                                     const std::string& fallback_profile,
                                                     const std::optional<std::filesystem::path>& fallback_dir,
                                                     const std::string& source, uint64_t now_unix_ms);

}  // namespace velmor::usage
