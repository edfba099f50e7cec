// What is known of one profile's subscription limits (a snapshot with its limit
// windows and the status of the last read), their JSON forms, and the usage
// archive "notch/usage.json" that keeps them across restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notch/usage/usage_targets.h"

namespace velmor::usage {

struct LimitWindow {
  std::string id;
  std::optional<std::string> group;
  std::string label;
  std::optional<double> usedFraction;  // carried as computed, never clamped
  std::optional<uint64_t> resetsAtMs;
  std::optional<uint64_t> durationMs;
  bool operator==(const LimitWindow&) const = default;
};

enum class StatusKind { Ok, Stale, NeedsAuth, SignedOutByOwner, AccessDenied, Unsupported, Error };

// The outcome of the last attempt to read a profile's limits. `sinceMs` belongs
// to Stale, `message` to Unsupported and Error, `detail` to Error.
struct ProviderStatus {
  StatusKind kind = StatusKind::Ok;
  uint64_t sinceMs = 0;
  std::string message;
  std::optional<std::string> detail;

  static ProviderStatus ok() { return {}; }
  static ProviderStatus stale(uint64_t since) { return {StatusKind::Stale, since, {}, {}}; }
  static ProviderStatus simple(StatusKind k) { return {k, 0, {}, {}}; }
  static ProviderStatus unsupported(std::string m) { return {StatusKind::Unsupported, 0, std::move(m), {}}; }
  static ProviderStatus error(std::string m, std::optional<std::string> d = std::nullopt) {
    return {StatusKind::Error, 0, std::move(m), std::move(d)};
  }
  bool operator==(const ProviderStatus&) const = default;
};

enum class Fidelity { Official, Derived, Manual };

struct ProviderSnapshot {
  std::string id;
  std::string provider;  // "claude" or "codex"
  std::string label;
  std::optional<std::string> account;
  std::string configDir;
  std::optional<std::string> plan;
  Fidelity fidelity = Fidelity::Official;
  ProviderStatus status;
  std::vector<LimitWindow> windows;
  std::optional<std::string> headlineId;
  std::optional<std::string> weeklyId;
  uint64_t fetchedAtMs = 0;
  std::optional<std::string> source;
  bool operator==(const ProviderSnapshot&) const = default;
};

// Snapshots and backoff ends keyed by target id, in byte order of the id.
using SnapshotMap = std::map<std::string, ProviderSnapshot>;
using BackoffMap = std::map<std::string, uint64_t>;

struct Archive {
  SnapshotMap snapshots;
  BackoffMap backoff;
};

const char* fidelity_text(Fidelity f);
const char* status_kind_text(StatusKind k);

// The compact form: "[...]" with no whitespace between tokens.
std::string serialize_provider_snapshots(const std::vector<ProviderSnapshot>& snapshots);

// The pretty text of the archive file: the snapshots that hold windows, then
// the whole backoff table, both in ascending id order.
std::string usage_archive_text(const SnapshotMap& snapshots, const BackoffMap& backoff);

// <app data>/notch/usage.json
std::filesystem::path usage_archive_path(const std::filesystem::path& app_data_dir);

// Writes the archive through "usage.tmp" and a rename (0600 in a 0700 folder).
// A failure leaves the old archive as it was and is not reported.
void write_usage_archive(const std::filesystem::path& app_data_dir, const SnapshotMap& snapshots,
                         const BackoffMap& backoff);

// The start-up read: every status turned stale since its fetchedAtMs, backoff
// ends at or before `now_ms` dropped. A snapshot record that breaks the rules
// is skipped; any other fault in the file gives an empty archive.
Archive load_usage_archive(const std::filesystem::path& app_data_dir, uint64_t now_ms);
Archive load_usage_archive(const std::filesystem::path& app_data_dir);

// The strict reader of the archive text (before the start-up adjustments):
// nothing when the file breaks a rule, without the snapshot records that do.
std::optional<Archive> parse_usage_archive(std::string_view text);

// A snapshot for a target with no usable data.
ProviderSnapshot placeholder_snapshot(const UsageTarget& target, ProviderStatus status);

// The millisecond clock of the usage records.
uint64_t now_unix_ms();

// `usedFraction` as written: the shortest text that reads back as the same
// double, integral values with ".0"; "null" for a value that is not finite.
std::string format_fraction(double value);

}  // namespace velmor::usage
