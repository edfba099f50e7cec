#include "notch/usage/usage_collector.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

namespace velmor::usage {

namespace {

bool is_web_source(const std::string& source) { return source == "chatgptApi" || source == "anthropicApi"; }

ProviderSnapshot snapshot_from_success(const UsageTarget& target, const FetchedUsage& u, const SnapshotMap& archive,
                                       uint64_t now) {
  const bool claude = target.provider == prefs::AgentKind::Claude;
  auto has_window = [&](const char* id) {
    for (const auto& w : u.windows)
      if (w.id == id) return true;
    return false;
  };
  ProviderSnapshot s = placeholder_snapshot(target, ProviderStatus::ok());
  if (u.plan) {
    s.plan = u.plan;
  } else if (!s.plan) {
    // A source that does not tell the plan (the status line) leaves the one
    // known from an earlier answer.
    if (auto it = archive.find(target.id); it != archive.end()) s.plan = it->second.plan;
  }
  s.fidelity = u.fidelity;
  s.windows = u.windows;
  const char* headline = claude ? "session" : "primary";
  const char* weekly = claude ? "weekly_all" : "secondary";
  if (has_window(headline)) s.headlineId = headline;
  if (has_window(weekly)) s.weeklyId = weekly;
  // Old figures carry their own age, so the page never shows them as fresh.
  s.fetchedAtMs = u.observedAtMs ? std::min(*u.observedAtMs, now) : now;
  s.source = u.source;
  return s;
}

// A failure keeps the archived windows under the new status while they are
// at most 15 minutes old, then shows them as stale since their fetch.
ProviderSnapshot snapshot_keeping_windows(const UsageTarget& target, const SnapshotMap& archive, ProviderStatus s,
                                          uint64_t now) {
  auto it = archive.find(target.id);
  if (it == archive.end() || it->second.windows.empty()) return placeholder_snapshot(target, std::move(s));
  ProviderSnapshot kept = it->second;
  kept.label = target.label;
  const uint64_t age = now > kept.fetchedAtMs ? now - kept.fetchedAtMs : 0;
  kept.status = age <= kArchivedWindowsFreshMs ? std::move(s) : ProviderStatus::stale(kept.fetchedAtMs);
  return kept;
}

}  // namespace

UsageState usage_state_from_archive(Archive archive) {
  UsageState state;
  state.archive = std::move(archive.snapshots);
  state.backoff = std::move(archive.backoff);
  return state;
}

void forget_profile_usage(UsageStore& store, const std::string& profile_id) {
  std::lock_guard lk(store.mu);
  store.state.backoff.erase(profile_id);
  store.state.probe_memory.erase(profile_id);
  store.state.desktop_cache_at_ms.erase(profile_id);
  store.state.last_collection_start.reset();
}

ProviderStatus status_for_failure(const UsageFetchError& error, uint64_t now_ms) {
  switch (error.kind) {
    case FetchErrorKind::NeedsAuth:
      return ProviderStatus::simple(StatusKind::NeedsAuth);
    case FetchErrorKind::SignedOutByOwner:
      return ProviderStatus::simple(StatusKind::SignedOutByOwner);
    case FetchErrorKind::AccessDenied:
      return ProviderStatus::simple(StatusKind::AccessDenied);
    case FetchErrorKind::TokenExpired:
      return ProviderStatus::stale(now_ms);
    case FetchErrorKind::RateLimited:
      return ProviderStatus::stale(now_ms);
    case FetchErrorKind::BadStatus:
      return ProviderStatus::error("http", std::to_string(error.status));
    case FetchErrorKind::NothingMetered:
      return ProviderStatus::unsupported("nothingMetered");
    case FetchErrorKind::Timeout:
      return ProviderStatus::error("timeout");
    case FetchErrorKind::CurlMissing:
      return ProviderStatus::error("curlMissing");
    case FetchErrorKind::Network:
      return ProviderStatus::error("network", error.message);
  }
  return ProviderStatus::error("timeout");
}

Status usage_collect_snapshots(UsageStore& store, const std::vector<UsageTarget>& targets,
                               const std::filesystem::path& home_dir, const std::filesystem::path& app_data_dir,
                               const CollectorOptions& options) {
  {
    std::lock_guard lk(store.mu);
    store.state.last_collection_start = std::chrono::steady_clock::now();
  }
  auto channel = UsageResultChannel::create();
  UsageResultChannel::Sender sender(channel);
  // Targets whose report was made while their backoff was in force.
  std::set<std::string> held_back;
  // The remembered probe result each worker was given.
  std::map<std::string, ProbeMemory> probe_given;
  // Where each worker reports a fruitless desktop-cache scan.
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> cache_scans;
  size_t started = 0;
  for (const auto& target : targets) {
    UsageFetchInput input;
    {
      std::lock_guard lk(store.mu);
      const uint64_t now = options.clock();
      const auto& st = store.state;
      if (auto b = st.backoff.find(target.id); b != st.backoff.end() && now < b->second) input.backoff_active = true;
      if (auto p = st.probe_memory.find(target.id); p != st.probe_memory.end()) input.probe_memory = p->second;
      if (auto d = st.desktop_cache_at_ms.find(target.id); d != st.desktop_cache_at_ms.end())
        input.desktop_cache_at_ms = d->second;
    }
    if (input.backoff_active) held_back.insert(target.id);
    if (input.probe_memory) probe_given.insert_or_assign(target.id, *input.probe_memory);
    input.desktop_cache_scanned = std::make_shared<std::atomic<uint64_t>>(0);
    cache_scans.insert_or_assign(target.id, input.desktop_cache_scanned);
    input.target = target;
    input.home_dir = home_dir;
    input.app_data_dir = app_data_dir;
    input.endpoints = options.endpoints;
    input.stop = options.stop;
    input.results = sender;
    try {
      std::thread([provider = options.provider](UsageFetchInput in) { usage_fetch_thread(std::move(in), provider); },
                  std::move(input))
          .detach();
    } catch (const std::system_error&) {
      channel->close_receiver();
      return text_error("failed to spawn thread");
    }
    ++started;
  }
  sender.reset();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  std::map<std::string, UsageFetchResult> results;
  while (results.size() < started) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    UsageFetchMessage message;
    if (channel->receive(deadline - now, message) != UsageResultChannel::Wait::Message) break;
    results.insert_or_assign(std::move(message.first), std::move(message.second));
  }
  // Later messages are dropped by the channel itself.
  channel->close_receiver();

  std::lock_guard lk(store.mu);
  auto& st = store.state;
  for (const auto& [id, scanned] : cache_scans)
    if (const uint64_t at = scanned->load(); at != 0) st.desktop_cache_at_ms[id] = at;
  for (const auto& target : targets) {
    const uint64_t now = options.clock();
    auto found = results.find(target.id);
    if (found != results.end() && std::holds_alternative<FetchedUsage>(found->second)) {
      const auto& u = std::get<FetchedUsage>(found->second);
      // Only the endpoint itself lifts its backoff; a local source never asked it.
      if (auto b = st.backoff.find(target.id); b != st.backoff.end() && (is_web_source(u.source) || b->second <= now))
        st.backoff.erase(b);
      if (u.source == "cli") {
        // A remembered result handed back keeps its first time, so the probe
        // runs again once it is five minutes old instead of never.
        auto given = probe_given.find(target.id);
        const bool handed_back = given != probe_given.end() && given->second.usage == u;
        if (!handed_back) st.probe_memory[target.id] = ProbeMemory{now, u};
      }
      st.archive[target.id] = snapshot_from_success(target, u, st.archive, now);
      continue;
    }
    UsageFetchError error = UsageFetchError::of(FetchErrorKind::Timeout);
    if (found != results.end()) error = std::get<UsageFetchError>(found->second);
    if (error.kind == FetchErrorKind::RateLimited) {
      // A report made because the backoff was in force keeps the stored end: a
      // new "now + minimum" would renew the backoff at every collection.
      const bool keep = held_back.count(target.id) && st.backoff.count(target.id);
      if (!keep) st.backoff[target.id] = error.until_ms;
    }
    ProviderStatus status = status_for_failure(error, now);
    if (error.kind == FetchErrorKind::NeedsAuth || error.kind == FetchErrorKind::NothingMetered)
      st.archive[target.id] = placeholder_snapshot(target, std::move(status));
    else
      st.archive[target.id] = snapshot_keeping_windows(target, st.archive, std::move(status), now);
  }
  write_usage_archive(app_data_dir, st.archive, st.backoff);
  return ok_status();
}

}  // namespace velmor::usage
