// The notch's usage alerts: each refresh compares every profile's headline
// limit window (its fullest window when it has none) with what earlier
// refreshes saw, and announces a crossing of 80 %, of 100 %, or a reset as a
// desktop notification.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notch/state/notch_state.h"
#include "notch/usage/usage_records.h"
#include "prefs/preferences.h"

namespace velmor::notch {

enum class AlertKind { Threshold, Limit, Reset };

// One notification waiting to be shown.
struct UsageAlert {
  AlertKind kind = AlertKind::Threshold;
  uint8_t level = 0;  // the crossed mark of a threshold alert (always 80)
  std::string title;  // "Claude · <label>" / "Codex · <label>"
  usage::LimitWindow window;
  bool operator==(const UsageAlert&) const = default;
};

using AlertMemoryMap = std::map<std::string, AlertMemory>;

struct AlertEvaluation {
  std::vector<UsageAlert> alerts;  // in the order they arose
  AlertMemoryMap memory;
};

// Evaluates every snapshot in order against `memory` (snapshot id -> what was
// seen before) and the notch preferences' alert switches and mutes. Pure: the
// returned memory replaces the one passed in.
AlertEvaluation evaluate_usage_alerts(AlertMemoryMap memory, const std::vector<usage::ProviderSnapshot>& snapshots,
                                      const prefs::NotchPreferences& prefs);

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

// The catalog's title and body of an alert in the current language.
NotificationText alert_notification_text(const UsageAlert& alert);

}  // namespace velmor::notch
