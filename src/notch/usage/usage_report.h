// One usage report per agent profile, with its usage windows and sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::usage {

struct ClaudeWindow {
  std::string id;
  std::string label;
  double usedPercent = 0;
  std::optional<uint64_t> windowMinutes;
  std::optional<uint64_t> resetsAtMs;
  bool operator==(const ClaudeWindow&) const = default;
};

struct UsageSession {
  std::optional<std::string> sessionId;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<double> contextUsedPercent;
  std::optional<uint64_t> contextWindowSize;
  std::optional<double> costUsd;
  uint64_t updatedAtMs = 0;
};

struct AgentUsageReport {
  std::string agent;  // "Claude Code" or "Codex"
  std::string profile;
  std::optional<std::string> configDir;
  std::optional<std::string> profileName;
  std::optional<std::string> model;
  std::vector<UsageSession> sessions;
  std::optional<std::string> plan;
  std::vector<ClaudeWindow> windows;
  uint64_t updatedAtMs = 0;
  bool stale = false;
  std::string source;
};

// Older than this (or never stamped) a report is stale.
inline constexpr uint64_t kStaleAfterMs = 21'600'000;

nlohmann::ordered_json usage_window_json(const ClaudeWindow& w);
nlohmann::ordered_json usage_windows_json(const std::vector<ClaudeWindow>& windows);
nlohmann::ordered_json usage_report_json(const AgentUsageReport& r);

}  // namespace velmor::usage
