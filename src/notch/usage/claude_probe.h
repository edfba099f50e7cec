// Claude usage from the Claude command-line program's own report: one run of
// "claude --print ... /usage" read line by line, or a recent remembered result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notch/usage/usage_fetch.h"

namespace velmor::usage {

// A remembered probe result is handed back while younger than this.
inline constexpr uint64_t kProbeReuseMs = 300'000;

struct ProbeOptions {
  // The private scratch folder the program runs in.
  std::filesystem::path work_dir;
  std::chrono::milliseconds timeout{20'000};
  // Set at exit: the program is ended at once.
  const std::atomic<bool>* stop = nullptr;
};

// <app data>/claude-probe
std::filesystem::path probe_work_dir(const std::filesystem::path& app_data_dir);

// The step: the remembered result while recent, else one run of the program.
std::optional<FetchedUsage> run_claude_usage_probe(const std::optional<ProbeMemory>& memory, const UsageTarget& target,
                                                   const std::filesystem::path& home_dir, uint64_t now,
                                                   const ProbeOptions& options);

// The first existing candidate under the home folder (the nvm versions newest
// first), else the bare name "claude" for a PATH look-up.
std::string find_claude_program(const std::filesystem::path& home_dir);

// The version numbers of an nvm entry name ("v22.1.0" -> 22, 1, 0).
std::vector<uint64_t> node_version_key(const std::filesystem::path& entry);

struct ClaudeReport {
  std::vector<LimitWindow> windows;
  std::optional<std::string> plan;
};

// The windows (with a "session" one) and the plan word, or nothing.
std::optional<ClaudeReport> parse_claude_usage_report(std::string_view output, uint64_t now_ms);

// A printed reset time may lie this much behind the moment it is read and
// still be the one meant (the report rounds it).
inline constexpr uint64_t kResetRoundingMs = 3'600'000;

// "Jan 5 at 7pm" or "7pm", with an optional note "(Europe/Lisbon)" naming the
// zone (else the system's local zone): the first such instant not before
// `now_ms` less the rounding margin, in the previous, current or next year
// (a time of day alone: today, tomorrow or the day after). A wall time
// skipped by a clock change gives the first instant after the gap; one that
// occurs twice the earlier one.
std::optional<uint64_t> parse_report_reset_time(std::string_view text, uint64_t now_ms);

// Makes (or checks) the private 0700 folder of ours, not a link. False when it
// cannot be made safe.
bool ensure_private_work_dir(const std::filesystem::path& dir);

}  // namespace velmor::usage
