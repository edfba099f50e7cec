#include "notch/alerts/usage_alerts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/i18n.h"
#include "notch/usage/usage_snapshots.h"
#include "notch/usage/usage_text.h"

namespace velmor::notch {

namespace {

// Usage levels: 80 from a fraction of 0.8, 100 from the whole limit.
constexpr double kThresholdFraction = 0.8;
constexpr double kLimitFraction = 1.0;
// A reset: a fall of at least this much ...
constexpr double kResetFall = 0.2;
// ... or, after a peak of at least kResetPeak, a fraction of at most kResetFloor.
constexpr double kResetPeak = 0.3;
constexpr double kResetFloor = 0.1;
// A reset is worth announcing only after this much was used.
constexpr double kAnnouncedResetPeak = 0.15;
// A reset time computed from "seconds until the reset" and the local clock
// wanders from answer to answer; only a move later by more than this (or by
// half the window's length, when that is larger) is a renewed window.
constexpr uint64_t kResetMoveMarginMs = 60'000;

uint64_t reset_move_margin(const usage::LimitWindow& window) {
  return std::max(kResetMoveMarginMs, window.durationMs.value_or(0) / 2);
}

uint8_t usage_level(double fraction) {
  if (fraction >= kLimitFraction) return 100;
  if (fraction >= kThresholdFraction) return 80;
  return 0;  // also for a fraction that is not a number
}

bool reset_detected(const AlertMemory& memory, const usage::LimitWindow& window, double fraction) {
  if (window.resetsAtMs && memory.resetsAtMs) {
    const uint64_t now_at = usage::round_to_second(*window.resetsAtMs);
    const uint64_t was_at = usage::round_to_second(*memory.resetsAtMs);
    if (now_at > was_at && now_at - was_at > reset_move_margin(window)) return true;
  }
  if (!memory.lastFraction || !(*memory.lastFraction > fraction)) return false;
  return *memory.lastFraction - fraction >= kResetFall || (memory.peak >= kResetPeak && fraction <= kResetFloor);
}

// The marks above `remembered` and at most `level`, 80 before 100.
void add_crossings(std::vector<UsageAlert>& out, uint8_t remembered, uint8_t level,
                   const prefs::AlertPreference& switches, const std::string& title, const usage::LimitWindow& window) {
  if (80 <= level && 80 > remembered && switches.threshold)
    out.push_back(UsageAlert{AlertKind::Threshold, 80, title, window});
  if (100 <= level && 100 > remembered && switches.limitReached)
    out.push_back(UsageAlert{AlertKind::Limit, 100, title, window});
}

// The headline window; without one (or without its fraction) the fullest
// window, so that a limit near its end is announced whatever its kind.
const usage::LimitWindow* alerted_window(const usage::ProviderSnapshot& snapshot) {
  if (snapshot.headlineId) {
    for (const auto& w : snapshot.windows)
      if (w.id == *snapshot.headlineId) {
        if (w.usedFraction) return &w;
        break;
      }
  }
  const usage::LimitWindow* fullest = nullptr;
  for (const auto& w : snapshot.windows) {
    if (!w.usedFraction || std::isnan(*w.usedFraction)) continue;
    if (!fullest || *w.usedFraction > *fullest->usedFraction) fullest = &w;
  }
  return fullest;
}

void evaluate_snapshot(AlertMemoryMap& memory, const usage::ProviderSnapshot& snapshot,
                       const prefs::NotchPreferences& prefs, std::vector<UsageAlert>& out) {
  const usage::LimitWindow* w = alerted_window(snapshot);
  if (!w) return;
  const usage::LimitWindow& window = *w;
  const double u = *window.usedFraction;

  auto pref = prefs.profiles.find(snapshot.id);
  const bool muted = pref != prefs.profiles.end() && pref->second.muted;

  AlertMemory& mem = memory[snapshot.id];
  const bool seen_before = mem.seen;
  mem.seen = true;
  const uint8_t level = usage_level(u);
  const bool reset = reset_detected(mem, window, u);

  // The state at start-up is learned silently.
  if (seen_before) {
    const std::string title = usage::provider_display_name(snapshot);
    if (reset) {
      if (mem.peak >= kAnnouncedResetPeak && !muted && prefs.alerts.reset)
        out.push_back(UsageAlert{AlertKind::Reset, 0, title, window});
      mem.peak = 0.0;
      mem.level = 0;
      if (!muted && u >= kThresholdFraction) add_crossings(out, 0, level, prefs.alerts, title, window);
    } else if (!muted && level > mem.level) {
      add_crossings(out, mem.level, level, prefs.alerts, title, window);
    }
  }

  // Remembered also when muted or switched off: a crossing that was not
  // announced is never announced later.
  mem.level = level;
  if (!std::isnan(u)) mem.peak = std::max(mem.peak, u);
  mem.lastFraction = u;
  if (window.resetsAtMs) mem.resetsAtMs = usage::round_to_second(*window.resetsAtMs);
}

}  // namespace

AlertEvaluation evaluate_usage_alerts(AlertMemoryMap memory, const std::vector<usage::ProviderSnapshot>& snapshots,
                                      const prefs::NotchPreferences& prefs) {
  AlertEvaluation result;
  for (const auto& snapshot : snapshots) evaluate_snapshot(memory, snapshot, prefs, result.alerts);
  result.memory = std::move(memory);
  return result;
}

NotificationText alert_notification_text(const UsageAlert& alert) {
  const std::string window = usage::usage_window_label(alert.window);
  switch (alert.kind) {
    case AlertKind::Threshold: {
      const std::string percent = std::to_string(alert.level);
      return {app::tr("native.notch.alertThresholdTitle", {{"title", alert.title}, {"percent", percent}}),
              app::tr("native.notch.alertThresholdBody", {{"percent", percent}, {"window", window}})};
    }
    case AlertKind::Limit:
      return {app::tr("native.notch.alertLimitTitle", {{"title", alert.title}}),
              app::tr("native.notch.alertLimitBody", {{"window", window}})};
    case AlertKind::Reset:
      return {app::tr("native.notch.alertResetTitle", {{"title", alert.title}}),
              app::tr("native.notch.alertResetBody", {{"window", window}})};
  }
  return {};
}

}  // namespace velmor::notch
