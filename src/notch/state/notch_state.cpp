/*
 * Builds the notch's shared state at start-up, answers which targets it works on, and flips its
 * flags at exit. The scanned target list is cached in the session store under its lock, while the
 * preferences are read afresh on each call and applied to a copy. A preference change therefore
 * shows at once, without waiting for the cache to expire.
 */
#include "notch/state/notch_state.h"

#include "common/folders.h"
#include "notch/state/session_summary.h"
#include "notch/usage/usage_records.h"
#include "prefs/prefs_state.h"

namespace velmor::notch {

namespace fs = std::filesystem;

const char* session_state_text(SessionState state) {
  switch (state) {
    case SessionState::Busy:
      return "busy";
    case SessionState::Waiting:
      return "waiting";
    case SessionState::Success:
      return "success";
    case SessionState::Idle:
      return "idle";
  }
  // Reached only by a value outside the enum, which reads as idle.
  return "idle";
}

// One member list for both orders: the record's members, re-keyed in name order.
nlohmann::json notch_session_json(const NotchSession& session) { return nlohmann::json(notch_session_record(session)); }

NotchState::NotchState(std::shared_ptr<app::AppHandle> app_handle, std::weak_ptr<app::StateRegistry> registry,
                       fs::path home_dir, fs::path data_dir, usage::UsageState usage)
    : app(std::move(app_handle)),
      states(std::move(registry)),
      homeDir(std::move(home_dir)),
      dataDir(std::move(data_dir)),
      usageStore(std::make_shared<usage::UsageStore>()),
      sessionStore(std::make_shared<SessionStore>()),
      running(std::make_shared<std::atomic<bool>>(false)),
      stopWork(std::make_shared<std::atomic<bool>>(false)) {
  // Filled without a lock, since nothing else can hold the new store yet.
  usageStore->state = std::move(usage);
}

std::vector<usage::UsageTarget> usage_targets_cached(const NotchState& notch) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto& store = *notch.sessionStore;
  {
    std::lock_guard lk(store.mu);
    const auto& at = store.data.targetsCachedAt;
    // The cast drops the fraction: a list 59.9 seconds old is reused, one of 60 seconds is scanned
    // again. The steady clock keeps wall-clock changes out of the age.
    if (at && duration_cast<seconds>(std::chrono::steady_clock::now() - *at).count() <= 59)
      return store.data.targetsCache;
  }
  // The scan and the account reads run with no lock held; the list stored last wins.
  auto fresh = usage::usage_targets(notch.homeDir);
  std::lock_guard lk(store.mu);
  store.data.targetsCache = fresh;
  // Stamped after the scan, so a slow scan does not use up part of the list's lifetime.
  store.data.targetsCachedAt = std::chrono::steady_clock::now();
  return fresh;
}

prefs::NotchPreferences notch_prefs_snapshot(const NotchState& notch) {
  // Holding the locked pointer keeps the registry alive during the call.
  if (auto registry = notch.states.lock()) return prefs::notch_prefs_snapshot(*registry);
  return prefs::NotchPreferences{};
}

std::vector<usage::UsageTarget> notch_targets(const NotchState& notch) {
  return usage::apply_notch_prefs_to_targets(usage_targets_cached(notch), notch_prefs_snapshot(notch));
}

// Hands over the stop flag itself, not its present value, so a later stop_notch reaches options
// already given out.
usage::CollectorOptions usage_collector_options(const NotchState& notch) {
  usage::CollectorOptions options;
  options.endpoints = notch.endpoints;
  options.stop = notch.stopWork;
  return options;
}

std::shared_ptr<NotchState> setup_notch_state(std::shared_ptr<app::AppHandle> app,
                                              const std::shared_ptr<app::StateRegistry>& states) {
  auto data = app_data_folder();
  auto home = home_folder();
  // Each folder falls back to the temporary folder on its own, so set-up goes on when one or both
  // cannot be determined.
  const fs::path data_dir = data.ok() ? *data : temp_folder();
  const fs::path home_dir = home.ok() ? *home : temp_folder();
  auto usage_state = usage::usage_state_from_archive(usage::load_usage_archive(data_dir));
  auto notch = std::make_shared<NotchState>(std::move(app), states, home_dir, data_dir, std::move(usage_state));
  states->manage(notch);
  return notch;
}

// Only flips the two flags and joins no thread; NotchThreads::stop does the waiting. A second call
// changes nothing.
void stop_notch(NotchState& notch) {
  notch.running->exchange(false);
  notch.stopWork->exchange(true);
}

}  // namespace velmor::notch
