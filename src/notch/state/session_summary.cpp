/*
 * Turns a round's session map into the page's payload and keeps the latest map in the store.
 * publish_sessions compares whole lists, order included, so lists should go through sort_sessions
 * first; otherwise the same sessions in another order count as a change. The JSON is built from
 * ordered records, and converting these to plain json re-keys them by name.
 */
#include "notch/state/session_summary.h"

#include <algorithm>

namespace velmor::notch {

// A lower rank is more urgent and sorts first; a value outside the enum ranks with idle.
int session_rank(SessionState state) {
  switch (state) {
    case SessionState::Waiting:
      return 0;
    case SessionState::Busy:
      return 1;
    case SessionState::Success:
      return 2;
    case SessionState::Idle:
      return 3;
  }
  return 3;
}

// A session waiting since 100 comes before one busy since 900, as state outweighs time. Of two
// busy ones, the one since 900 comes before the one since 100.
bool session_before(const NotchSession& a, const NotchSession& b) {
  int ra = session_rank(a.state), rb = session_rank(b.state);
  if (ra != rb) return ra < rb;
  if (a.sinceMs != b.sinceMs) return a.sinceMs > b.sinceMs;
  return a.id < b.id;  // std::string compares bytes; a proper prefix comes first
}

void sort_sessions(std::vector<NotchSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), session_before);
}

// Busy, busy and waiting give state Waiting with count 3, waiting 1 and busy 2. Success and idle
// sessions show only in the count and the state.
std::optional<std::pair<std::string, ProfileActivity>> profile_activity(const std::string& key,
                                                                        const std::vector<NotchSession>& sessions) {
  if (sessions.empty()) return std::nullopt;
  ProfileActivity a;
  a.count = sessions.size();
  bool success = false;
  for (const auto& s : sessions) {
    if (s.state == SessionState::Waiting) ++a.waiting;
    if (s.state == SessionState::Busy) ++a.busy;
    if (s.state == SessionState::Success) success = true;
  }
  // The same precedence as session_rank; change both together, or the summary will disagree with
  // the first session of a sorted list.
  a.state = a.waiting > 0 ? SessionState::Waiting
            : a.busy > 0  ? SessionState::Busy
            : success     ? SessionState::Success
                          : SessionState::Idle;
  return std::make_pair(key, a);
}

// An empty list gets no activity entry, although notch_sessions_payload still writes an empty
// array for it under "byProfile".
std::map<std::string, ProfileActivity> activity_map(const SessionMap& sessions) {
  std::map<std::string, ProfileActivity> out;
  for (const auto& [key, list] : sessions)
    if (auto a = profile_activity(key, list)) out[a->first] = a->second;
  return out;
}

bool any_session_busy(const SessionMap& sessions) {
  for (const auto& [key, list] : sessions)
    for (const auto& s : list)
      if (s.state == SessionState::Busy) return true;
  return false;
}

// The order of these assignments is the order written out. notch_session_json is built from this
// record, so a member added here appears in both forms.
nlohmann::ordered_json notch_session_record(const NotchSession& session) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = session.id;
  o["profileId"] = session.profileId;
  o["name"] = session.name;
  o["detail"] = session.detail;
  o["state"] = session_state_text(session.state);
  if (session.waitingFor) o["waitingFor"] = *session.waitingFor;
  o["sinceMs"] = session.sinceMs;
  if (session.pid) o["pid"] = *session.pid;
  if (session.cwd) o["cwd"] = *session.cwd;
  if (session.ptyTag) o["ptyTag"] = *session.ptyTag;
  return o;
}

nlohmann::ordered_json profile_activity_record(const ProfileActivity& activity) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["state"] = session_state_text(activity.state);
  o["count"] = activity.count;
  o["waiting"] = activity.waiting;
  o["busy"] = activity.busy;
  return o;
}

nlohmann::json profile_activity_json(const ProfileActivity& activity) {
  return nlohmann::json(profile_activity_record(activity));
}

// Works on the caller's map alone and needs no lock. Arrays keep the list order, so the page sees
// the sessions as the caller sorted them.
nlohmann::json notch_sessions_payload(const SessionMap& sessions) {
  nlohmann::json by_profile = nlohmann::json::object();
  for (const auto& [key, list] : sessions) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& s : list) arr.push_back(notch_session_json(s));
    by_profile[key] = std::move(arr);
  }
  nlohmann::json activity = nlohmann::json::object();
  for (const auto& [key, a] : activity_map(sessions)) activity[key] = profile_activity_json(a);
  nlohmann::json payload = nlohmann::json::object();
  payload["byProfile"] = std::move(by_profile);
  payload["activity"] = std::move(activity);
  return payload;
}

std::optional<nlohmann::json> publish_sessions(SessionStore& store, const SessionMap& sessions) {
  // Computed before the lock is taken, to keep the hold short.
  const bool busy = any_session_busy(sessions);
  bool changed;
  {
    // Comparing and storing under one lock means each update is measured against the one just
    // before it, even with several publishers.
    std::lock_guard lk(store.mu);
    changed = store.data.published != sessions;
    store.data.published = sessions;
    store.data.anyBusy = busy;
  }
  // An empty first round equals the empty initial store, so it emits nothing.
  if (!changed) return std::nullopt;
  return notch_sessions_payload(sessions);
}

// Returns a copy, because the next publish may replace the list as soon as the lock is released.
std::optional<NotchSession> find_published_session(SessionStore& store, const std::string& id) {
  std::lock_guard lk(store.mu);
  for (const auto& [key, list] : store.data.published)
    for (const auto& s : list)
      if (s.id == id) return s;
  return std::nullopt;
}

}  // namespace velmor::notch
