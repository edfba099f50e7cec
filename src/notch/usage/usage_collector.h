// The usage collector: fetches every target at once (one worker thread each),
// waits up to a deadline, turns results into snapshots, keeps them with the
// backoffs and the remembered probe result, and rewrites the usage archive.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "notch/usage/usage_fetch.h"
#include "notch/usage/usage_records.h"

namespace velmor::usage {

// The collector's memory, one per program, behind UsageStore's lock.
struct UsageState {
  BackoffMap backoff;                                   // target id -> end, Unix ms
  std::map<std::string, ProbeMemory> probe_memory;      // target id -> last "cli" result
  std::map<std::string, uint64_t> desktop_cache_at_ms;  // target id -> Unix ms
  SnapshotMap archive;                                  // target id -> snapshot
  std::optional<std::chrono::steady_clock::time_point> last_collection_start;
};

// The usage store of the notch state. The lock is held only to copy or swap,
// except through a collection's merge and archive write.
struct UsageStore {
  std::mutex mu;
  UsageState state;
};

// A new state from the start-up read of the archive.
UsageState usage_state_from_archive(Archive archive);

struct CollectorOptions {
  ProviderFn provider = provider_fetch_usage;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);  // after the last worker start
  MsClock clock = [] { return now_unix_ms(); };
  UsageEndpoints endpoints;
  // Set at exit: workers stop their outside programs at once.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Archived windows count as current for this long after their fetch.
inline constexpr uint64_t kArchivedWindowsFreshMs = 900'000;

// One collection of `targets` (at least one). Fails only with "failed to spawn
// thread", before anything is merged. Workers are never joined: a late one's
// result is dropped.
Status usage_collect_snapshots(UsageStore& store, const std::vector<UsageTarget>& targets,
                               const std::filesystem::path& home_dir, const std::filesystem::path& app_data_dir,
                               const CollectorOptions& options = {});

// Before a one-profile refresh: the profile's backoff, remembered probe result
// and desktop-cache time are forgotten, and the last collection start cleared.
void forget_profile_usage(UsageStore& store, const std::string& profile_id);

// The status a failure turns into at `now_ms`.
ProviderStatus status_for_failure(const UsageFetchError& error, uint64_t now_ms);

}  // namespace velmor::usage
