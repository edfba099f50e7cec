// Codex usage: the ChatGPT usage endpoint with the login Codex stored in the
// profile folder, falling back to the rate limits in the newest rollout file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "notch/usage/usage_fetch.h"

namespace velmor::usage {

// The Codex branch of the provider dispatch.
UsageFetchResult codex_fetch_usage(const UsageFetchInput& input);

// The endpoint's windows: rate_limit, the first Spark limit, every other
// additional limit under its own name, code review.
std::vector<LimitWindow> parse_codex_wham_usage(const nlohmann::json& response, uint64_t now_ms);

// How a window object names its length and reset: the endpoint's
// "limit_window_seconds"/"reset_at"/"reset_after_seconds", or, in a rollout
// line, also Codex's own "window_minutes"/"resets_at" (Unix seconds).
enum class CodexWindowNames { Endpoint, Rollout };

// Appends one window read from `object` unless its id is already listed or it
// has no numeric "used_percent".
void parse_codex_window(std::vector<LimitWindow>& windows, const nlohmann::json& object, const std::string& id,
                        const std::optional<std::string>& group, bool primary, uint64_t now_ms,
                        CodexWindowNames names = CodexWindowNames::Endpoint);

// The rollout fallback: source "rollout", fidelity derived; nothing without
// a rollout line that yields a window.
std::optional<FetchedUsage> parse_codex_rollout_rate_limits(const std::filesystem::path& config_dir, uint64_t now_ms);

}  // namespace velmor::usage
