// The usage cache (managed state "cache") and the usage report builder: one
// report per Claude profile from the status-line usage files, one per Codex
// configuration folder from its newest rollout file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/usage/usage_report.h"

namespace velmor::usage {

class UsageCache {
 public:
  static constexpr const char* kStateType = "UsageCache";
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit UsageCache(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  struct ReportEntry {
    std::vector<AgentUsageReport> reports;
    std::chrono::steady_clock::time_point stored_at;
  };
  struct ScanEntry {
    std::vector<std::filesystem::path> folders;  // the terminal Codex folders it was made for
    std::chrono::steady_clock::time_point scanned_at;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> rollouts;  // (folder, newest file)
  };

 private:
  friend std::vector<AgentUsageReport> build_usage_reports(UsageCache&, const std::filesystem::path&,
                                                           const std::filesystem::path&,
                                                           const std::vector<std::filesystem::path>&);
  Clock clock_;
  std::mutex report_mu_;  // held only to test/copy or to store
  std::optional<ReportEntry> report_entry_;
  std::mutex scan_mu_;  // held through a whole Codex folder scan
  std::optional<ScanEntry> scan_entry_;
};

// Claude reports (byte order of profile), then Codex reports (path order of
// their folders). A list is reused for less than 2 s, a Codex folder scan for
// less than 15 s while the terminal Codex folders stay the same. Never fails.
std::vector<AgentUsageReport> build_usage_reports(UsageCache& cache, const std::filesystem::path& home,
                                                  const std::filesystem::path& app_data,
                                                  const std::vector<std::filesystem::path>& terminal_codex_folders);

// One window of Codex's rate limits ("used_percent", "window_minutes",
// "resets_at" in seconds), or nothing without a numeric "used_percent".
std::optional<ClaudeWindow> parse_rate_limit_window(const nlohmann::json& value, const std::string& id);

// The report of one Codex rollout file, or nothing.
std::optional<AgentUsageReport> codex_report_from_rollout(const std::filesystem::path& folder,
                                                          const std::filesystem::path& file, uint64_t now_unix_ms);

}  // namespace velmor::usage

namespace velmor::usage {

// The body of "ai_usage", which the mobile bridge calls too: the reports of the
// user's home and data folders; an empty list (no cache touched) when either
// cannot be found.
std::vector<AgentUsageReport> ai_usage_reports(UsageCache& cache,
                                               const std::vector<std::filesystem::path>& terminal_codex_folders);

// The compact JSON array of the reports.
nlohmann::ordered_json usage_reports_json(const std::vector<AgentUsageReport>& reports);

}  // namespace velmor::usage
