#include "notch/alerts/usage_refresh.h"

#include <algorithm>
#include <mutex>

#include "notch/alerts/usage_alerts.h"
#include "notch/usage/usage_snapshots.h"
#include "platform/notifications.h"

namespace velmor::notch {

void notch_refresh_usage(NotchState& notch, const std::optional<std::string>& profile_id) {
  notch_refresh_usage(notch, profile_id, usage_collector_options(notch));
}

void notch_refresh_usage(NotchState& notch, const std::optional<std::string>& profile_id,
                         const usage::CollectorOptions& options) {
  auto targets = notch_targets(notch);
  if (profile_id) {
    std::erase_if(targets, [&](const usage::UsageTarget& t) { return t.id != *profile_id; });
    if (targets.empty()) return;
    // The next collection tries every source of this profile afresh.
    usage::forget_profile_usage(*notch.usageStore, *profile_id);
  }
  if (targets.empty()) return;

  if (!usage::usage_collect_snapshots(*notch.usageStore, targets, notch.homeDir, notch.dataDir, options).ok()) return;

  // Every target is published, also after a one-profile fetch.
  const auto published = usage::snapshots_for_targets(*notch.usageStore, notch_targets(notch));
  if (notch.app) {
    try {
      notch.app->emit_ordered(kUsageEvent,
                              nlohmann::ordered_json::parse(usage::serialize_provider_snapshots(published)));
    } catch (...) {
      // A payload that cannot be sent is passed over like a failed emit.
    }
  }

  const auto prefs = notch_prefs_snapshot(notch);
  std::vector<UsageAlert> alerts;
  {
    // All memories change in one piece, so concurrent refreshes never
    // interleave their updates of one profile.
    std::lock_guard lk(notch.sessionStore->mu);
    auto evaluation = evaluate_usage_alerts(std::move(notch.sessionStore->data.alertMemory), published, prefs);
    notch.sessionStore->data.alertMemory = std::move(evaluation.memory);
    alerts = std::move(evaluation.alerts);
  }

  if (!notch.notifier) return;
  for (const auto& alert : alerts) {
    const auto text = alert_notification_text(alert);
    (void)notch.notifier->show(text.title, text.body);  // a notification that fails is ignored
  }
}

}  // namespace velmor::notch
