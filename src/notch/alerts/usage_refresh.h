// The notch's usage refresh: collect fresh limits, publish one snapshot per
// notch target ("notch://usage"), then evaluate and show the usage alerts.
#pragma once

#include <optional>
#include <string>

#include "notch/state/notch_state.h"
#include "notch/usage/usage_collector.h"

namespace velmor::notch {

inline constexpr const char* kUsageEvent = "notch://usage";

// Runs on the caller's thread and returns when the collection, the event and
// the notifications are done. With a profile id only that target is fetched
// (afresh: its backoff and remembered sources are forgotten first), but the
// event and the alerts cover every target; an id that is no notch target does
// nothing at all. Never fails.
void notch_refresh_usage(NotchState& notch, const std::optional<std::string>& profile_id);

// The same with the collector's options given (tests use a stand-in provider).
void notch_refresh_usage(NotchState& notch, const std::optional<std::string>& profile_id,
                         const usage::CollectorOptions& options);

}  // namespace velmor::notch
