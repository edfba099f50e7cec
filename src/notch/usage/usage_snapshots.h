// What the notch shows of the usage archive: one snapshot per target, the
// wording of a limit window, the title of an alert.
#pragma once

#include <string>
#include <vector>

#include "notch/usage/usage_collector.h"
#include "notch/usage/usage_records.h"
#include "notch/usage/usage_targets.h"

namespace velmor::usage {

// One snapshot per target, in target order: the archived one with the target's
// label, account and folder, or the target's stale placeholder.
std::vector<ProviderSnapshot> snapshots_for_targets(UsageStore& store, const std::vector<UsageTarget>& targets);

// The window's name in the current locale ("current session", "5 h", ...);
// labels that are not kind words are shown as they are.
std::string usage_window_label(const LimitWindow& window);

// "Claude · <label>" or "Codex · <label>".
std::string provider_display_name(const ProviderSnapshot& snapshot);

}  // namespace velmor::usage
