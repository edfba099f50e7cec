// Session order, the activity line, the busy flag and the published payload.
#include <gtest/gtest.h>

#include "notch/state/session_summary.h"

using namespace velmor::notch;

namespace {

// Checks how sessions are ordered, summed up per profile and published, using hand-made sessions
// without files or processes. This helper fills the required fields and leaves the optional ones
// unset, so a test adds only what it is about. The payload tests work on a SessionStore, which
// remembers the last published map; each publish is compared with it, so the order of the calls in
// a test matters.
NotchSession session(const std::string& id, SessionState state, uint64_t since) {
  NotchSession s;
  s.id = id;
  s.profileId = "p";
  s.name = "n";
  s.detail = "terminal";
  s.state = state;
  s.sinceMs = since;
  return s;
}

std::vector<std::string> ids(const std::vector<NotchSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

}  // namespace

TEST(SessionOrder, RanksThenRecencyThenId) {
  struct Case {
    std::vector<NotchSession> in;
    std::vector<std::string> sorted;
  };
  // One case per rule: state first, then the later time, then the id. In the second case idle with
  // 900 still comes last, and waiting with 5 comes first. The ids compare as text, so "p.1"
  // precedes "p.10".
  const std::vector<Case> cases = {
      {{session("i", SessionState::Idle, 1), session("s", SessionState::Success, 1),
        session("b", SessionState::Busy, 1), session("w", SessionState::Waiting, 1)},
       {"w", "b", "s", "i"}},
      {{session("i", SessionState::Idle, 900), session("b1", SessionState::Busy, 100),
        session("w", SessionState::Waiting, 5), session("b2", SessionState::Busy, 200)},
       {"w", "b2", "b1", "i"}},
      {{session("p.20", SessionState::Busy, 7), session("p.10", SessionState::Busy, 7),
        session("p.1", SessionState::Busy, 7)},
       {"p.1", "p.10", "p.20"}},
  };
  // Taken by value because the sort changes the list in place.
  for (auto c : cases) {
    sort_sessions(c.in);
    EXPECT_EQ(ids(c.in), c.sorted);
  }
  // Equal sessions (the same id, as two registry files of one process give) keep their order.
  auto a = session("p.1", SessionState::Idle, 3), b = a;
  a.name = "first";
  b.name = "second";
  std::vector<NotchSession> same{a, b};
  sort_sessions(same);
  EXPECT_EQ(same[0].name, "first");
}

TEST(SessionOrder, ActivityAndBusyFlag) {
  struct Case {
    std::vector<SessionState> states;
    ProfileActivity activity;
    bool busy;
  };
  using S = SessionState;
  // The activity values are state, count, waiting and busy. The state is the highest ranked one in
  // the list; success and idle sessions appear only in the count. The busy flag needs a busy
  // session: waiting alone leaves it false.
  const std::vector<Case> cases = {
      {{S::Idle, S::Success, S::Busy, S::Waiting}, {S::Waiting, 4, 1, 1}, true},
      {{S::Idle, S::Success}, {S::Success, 2, 0, 0}, false},
      {{S::Idle, S::Idle}, {S::Idle, 2, 0, 0}, false},
      {{S::Waiting}, {S::Waiting, 1, 1, 0}, false},
      {{S::Idle, S::Busy}, {S::Busy, 2, 0, 1}, true},
  };
  for (const auto& c : cases) {
    std::vector<NotchSession> list;
    for (auto st : c.states) list.push_back(session("x", st, 0));
    auto a = profile_activity("k", list);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "k");
    EXPECT_EQ(a->second, c.activity);
    EXPECT_EQ(any_session_busy({{"k", list}}), c.busy);
  }
  // An empty list gives no activity at all instead of one with zero counts.
  EXPECT_FALSE(profile_activity("k", {}));
}

TEST(SessionPayload, KeysInAscendingOrderAndOnlyChangesPublished) {
  auto full = session("b.7", SessionState::Waiting, 42);
  full.profileId = "b";
  full.waitingFor = "permission";
  full.pid = 7;
  full.cwd = "/w";
  full.ptyTag = "t1";
  // Given out of order to show that the payload sorts its keys, with "a" before "ab" before "b".
  // The keys come from this map and not from profileId, which is "p" in two of the sessions.
  SessionMap map{
      {"b", {full}}, {"ab", {session("ab.1", SessionState::Idle, 1)}}, {"a", {session("a.2", SessionState::Busy, 2)}}};
  EXPECT_EQ(
      notch_sessions_payload(map).dump(),
      R"({"activity":{"a":{"busy":1,"count":1,"state":"busy","waiting":0},)"
      R"("ab":{"busy":0,"count":1,"state":"idle","waiting":0},)"
      R"("b":{"busy":0,"count":1,"state":"waiting","waiting":1}},)"
      R"("byProfile":{"a":[{"detail":"terminal","id":"a.2","name":"n","profileId":"p","sinceMs":2,"state":"busy"}],)"
      R"("ab":[{"detail":"terminal","id":"ab.1","name":"n","profileId":"p","sinceMs":1,"state":"idle"}],)"
      R"("b":[{"cwd":"/w","detail":"terminal","id":"b.7","name":"n","pid":7,"profileId":"b","ptyTag":"t1",)"
      R"("sinceMs":42,"state":"waiting","waitingFor":"permission"}]}})");

  // The command records keep the declared order; the event lists members by name.
  EXPECT_EQ(notch_session_record(full).dump(),
            R"({"id":"b.7","profileId":"b","name":"n","detail":"terminal","state":"waiting","waitingFor":"permission",)"
            R"("sinceMs":42,"pid":7,"cwd":"/w","ptyTag":"t1"})");
  EXPECT_EQ(notch_session_record(session("a.2", SessionState::Busy, 2)).dump(),
            R"({"id":"a.2","profileId":"p","name":"n","detail":"terminal","state":"busy","sinceMs":2})");
  EXPECT_EQ(profile_activity_record(ProfileActivity{SessionState::Waiting, 3, 1, 2}).dump(),
            R"({"state":"waiting","count":3,"waiting":1,"busy":2})");

  SessionStore store;
  EXPECT_FALSE(publish_sessions(store, {})) << "nothing found, nothing ever published";
  EXPECT_TRUE(publish_sessions(store, map));
  EXPECT_TRUE(store.data.anyBusy);
  // The same map again gives no payload, since the store still holds it from the call above.
  EXPECT_FALSE(publish_sessions(store, map));
  auto moved = map;
  // A new time alone counts as a change, and so does the lost terminal tag further down.
  moved["b"][0].sinceMs = 43;
  EXPECT_TRUE(publish_sessions(store, moved));
  moved["b"][0].ptyTag.reset();
  EXPECT_TRUE(publish_sessions(store, moved));
  // Unlike the first call with an empty map, this one returns a payload, because sessions had been
  // published before and must be cleared.
  auto payload = publish_sessions(store, {});
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dump(), R"({"activity":{},"byProfile":{}})");
  EXPECT_FALSE(store.data.anyBusy);
}

TEST(SessionPayload, FocusLookupPicksTheFirstOfEqualIds) {
  SessionStore store;
  auto a = session("c.9", SessionState::Idle, 1), b = a;
  a.cwd = "/first";
  b.cwd = "/second";
  // Fills the published map directly, as the lookup reads only what was last published.
  store.data.published = {{"c", {a, b}}, {"d", {session("d.1", SessionState::Idle, 1)}}};
  // Asked three times to show that a lookup changes nothing and keeps giving the first match.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_published_session(store, "c.9")->cwd, "/first");
  EXPECT_FALSE(find_published_session(store, "c.10"));
}
