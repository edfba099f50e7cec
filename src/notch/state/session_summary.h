// How the notch's sessions are ordered, summarised per profile and published:
// the per-profile order, the activity line, the busy flag, the
// "notch://sessions" payload and the store update of each round.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/state/notch_state.h"

namespace velmor::notch {

// Target id -> its non-empty session list.
using SessionMap = std::map<std::string, std::vector<NotchSession>>;

struct ProfileActivity {
  SessionState state = SessionState::Idle;
  uint64_t count = 0;
  uint64_t waiting = 0;
  uint64_t busy = 0;
  bool operator==(const ProfileActivity&) const = default;
};

// Waiting 0, busy 1, success 2, idle 3.
int session_rank(SessionState state);

// True when `a` comes first: the more urgent state, then the later sinceMs,
// then the smaller id.
bool session_before(const NotchSession& a, const NotchSession& b);

// Stable sort by session_before: equal sessions keep the order they came in.
void sort_sessions(std::vector<NotchSession>& sessions);

// None for an empty list.
std::optional<std::pair<std::string, ProfileActivity>> profile_activity(const std::string& key,
                                                                        const std::vector<NotchSession>& sessions);

// profile_activity of every entry, in key order.
std::map<std::string, ProfileActivity> activity_map(const SessionMap& sessions);

// True when any session of any profile is busy (waiting does not count).
bool any_session_busy(const SessionMap& sessions);

// {"busy","count","state","waiting"}.
nlohmann::json profile_activity_json(const ProfileActivity& activity);

// The record forms that a command answer writes directly, members in their
// declared order: a session as "id", "profileId", "name", "detail", "state",
// "waitingFor", "sinceMs", "pid", "cwd", "ptyTag" (absent ones left out), an
// activity as "state", "count", "waiting", "busy". The event payload below is
// the other writer: it lists members by name.
nlohmann::ordered_json notch_session_record(const NotchSession& session);
nlohmann::ordered_json profile_activity_record(const ProfileActivity& activity);

// The "notch://sessions" payload {"activity", "byProfile"}; every object
// lists its members in ascending name order.
nlohmann::json notch_sessions_payload(const SessionMap& sessions);

// One round's update of the store: stores the map and the busy flag, and
// returns the payload to emit when the map differs from the stored one.
std::optional<nlohmann::json> publish_sessions(SessionStore& store, const SessionMap& sessions);

// The published session with this id: the first in target-id order, then in
// list order. Two registry files that name one process give two sessions with
// the same id; this always picks the same one of them.
std::optional<NotchSession> find_published_session(SessionStore& store, const std::string& id);

}  // namespace velmor::notch
