// The Claude usage provider: the status-line usage file, the desktop cache,
// the command-line probe, then the OAuth usage endpoint, in that order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "notch/usage/usage_fetch.h"

namespace velmor::usage {

// A status-line usage file older than this is not used.
inline constexpr uint64_t kStatuslineFreshMs = 1'800'000;

// The Claude branch of the provider dispatch.
UsageFetchResult claude_fetch_usage(const UsageFetchInput& input);

// <app data>/ai-usage/claude/<target id>.json, when fresh and not yet reset.
std::optional<FetchedUsage> read_statusline_usage(const UsageTarget& target, const std::filesystem::path& app_data_dir,
                                                  uint64_t now);

// The OAuth usage endpoint with the token Claude Code stored in the folder.
UsageFetchResult fetch_claude_endpoint(const UsageTarget& target, bool backoff_active, const UsageEndpoints& endpoints,
                                       const std::atomic<bool>* stop);

}  // namespace velmor::usage
