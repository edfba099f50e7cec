/*
 * Joins the stored usage archive to the current targets and words the result for display. Each
 * target is looked up by id and yields exactly one snapshot, so the output lines up index for
 * index with the targets passed in. The wording functions work on values alone and need neither
 * the store nor its lock.
 */
#include "notch/usage/usage_snapshots.h"

#include <mutex>

#include "app/i18n.h"

namespace velmor::usage {

std::vector<ProviderSnapshot> snapshots_for_targets(UsageStore& store, const std::vector<UsageTarget>& targets) {
  std::vector<ProviderSnapshot> out;
  out.reserve(targets.size());
  // Held until return, because `archive` is a reference into the store and every snapshot must be
  // copied out before another thread may change it.
  std::lock_guard lock(store.mu);
  const SnapshotMap& archive = store.state.archive;
  for (const auto& target : targets) {
    auto found = archive.find(target.id);
    if (found == archive.end()) {
      out.push_back(placeholder_snapshot(target, ProviderStatus::stale(0)));
      continue;
    }
    ProviderSnapshot copy = found->second;
    // The target's values win over the archived ones, so a new alias shows without waiting for
    // fresh usage data.
    copy.label = target.label;
    copy.account = target.account;
    copy.configDir = target.configDir;
    out.push_back(std::move(copy));
  }
  return out;
}

std::string usage_window_label(const LimitWindow& window) {
  const std::string& label = window.label;
  if (label == "session") return app::tr("native.notch.windowSession");
  if (label == "weeklyAll") return app::tr("native.notch.windowWeeklyAll");
  if (label == "perModel") return app::tr("native.notch.windowPerModel");
  if (label == "longWindow") return app::tr("native.notch.windowLong");
  if (label != "duration") return label;
  const uint64_t d = window.durationMs.value_or(0);
  if (!window.durationMs || d < 1000) return app::tr("native.notch.windowSession");
  // Units are cut, not rounded: 18'000'000 ms gives 5 hours, and so does 19'000'000.
  if (d < 3'600'000) return app::tr("native.notch.windowMinutes", {{"count", std::to_string(d / 60'000)}});
  if (d < 86'400'000) return app::tr("native.notch.windowHours", {{"count", std::to_string(d / 3'600'000)}});
  const uint64_t days = d / 86'400'000;
  if (days == 7) return app::tr("native.notch.windowWeekly");
  if (days == 30) return app::tr("native.notch.windowMonthly");
  return app::tr("native.notch.windowDays", {{"count", std::to_string(days)}});
}

std::string provider_display_name(const ProviderSnapshot& snapshot) {
  return std::string(snapshot.provider == "claude" ? "Claude" : "Codex") + " \u00B7 " + snapshot.label;
}

}  // namespace velmor::usage
