// The waiting room shared by the relay and the bridge: who is pushed out
// when a newcomer finds it full, and when memory is given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_gate.h"

namespace velmor {
namespace {

struct Case {
  const char* name;
  size_t total, per_source;
  std::vector<std::string> arrivals;  // in order; each holds its ticket
  std::vector<size_t> pushed_out;     // indices into arrivals, in the order they went
};

TEST(PeerGate, PushesOutTheOldestOfTheFullestSource) {
  const Case cases[] = {
      {"room not full: nobody goes", 4, 4, {"a", "a", "b"}, {}},
      {"one source at its share pushes out its own oldest", 8, 2, {"a", "b", "a", "a", "a"}, {0, 2}},
      {"a full room pushes out the fullest source's oldest", 4, 4, {"x", "x", "x", "p", "q"}, {0}},
      {"a fresh source is never the one pushed out", 3, 3, {"x", "x", "p", "x", "x"}, {0, 1}},
      {"one place in all: each newcomer replaces the last", 1, 1, {"a", "b", "c"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<PeerGate>(c.total, c.per_source);
    std::vector<size_t> gone;
    std::vector<std::shared_ptr<PeerGate::Ticket>> held;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      held.push_back(gate->enter(c.arrivals[i]));
      held.back()->on_evict([&gone, i] { gone.push_back(i); });
    }
    EXPECT_EQ(gone, c.pushed_out);
    EXPECT_EQ(gate->size(), c.arrivals.size() - c.pushed_out.size());
  }
}

// Many sources of one ticket each (a flood from many addresses): the oldest
// goes first, whichever address sorts first; and a connection past its TLS
// handshake goes only once no bare one is left.
TEST(PeerGate, AFloodFromManySourcesPushesOutItsOldestAndSparesWhatGotFurther) {
  struct Arrival {
    std::string source;
    bool advanced;  // past its handshake right after it came
  };
  struct AdvancedCase {
    const char* name;
    size_t total, per_source;
    std::vector<Arrival> arrivals;
    std::vector<size_t> pushed_out;
  };
  const AdvancedCase cases[] = {
      {"sources tied: the oldest ticket goes, not the first address",
       3,
       3,
       {{"m", false}, {"z", false}, {"a", false}, {"b", false}, {"c", false}},
       {0, 1}},
      {"a phone past its handshake outlives a flood of bare sockets",
       3,
       3,
       {{"1.1.1.1", true},
        {"9.0.0.1", false},
        {"9.0.0.2", false},
        {"9.0.0.3", false},
        {"9.0.0.4", false},
        {"9.0.0.5", false}},
       {1, 2, 3}},
      {"at its share a source gives up its bare sockets first",
       8,
       2,
       {{"a", true}, {"a", false}, {"a", false}, {"a", false}},
       {1, 2}},
      {"with nothing bare left the oldest of the fullest goes",
       3,
       3,
       {{"a", true}, {"b", true}, {"b", true}, {"c", false}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<PeerGate>(c.total, c.per_source);
    std::vector<size_t> gone;
    std::vector<std::shared_ptr<PeerGate::Ticket>> held;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      held.push_back(gate->enter(c.arrivals[i].source));
      held.back()->on_evict([&gone, i] { gone.push_back(i); });
      if (c.arrivals[i].advanced) held.back()->advance();
    }
    EXPECT_EQ(gone, c.pushed_out);
  }
}

TEST(PeerGate, LeavingFreesThePlaceAndAPushedOutTicketLeavesNoTrace) {
  auto gate = std::make_shared<PeerGate>(2, 2);
  int evicted = 0;
  auto first = gate->enter("a");
  first->on_evict([&] { ++evicted; });
  auto second = gate->enter("a");
  second.reset();  // left on its own: its place is free again
  auto third = gate->enter("a");
  EXPECT_EQ(evicted, 0);
  auto fourth = gate->enter("a");  // full: the first goes
  EXPECT_EQ(evicted, 1);
  first.reset();  // its owner lets go later: the count is already right
  EXPECT_EQ(gate->size(), 2u);
  // The callback was taken: a ticket is pushed out once.
  third.reset();
  fourth.reset();
  EXPECT_EQ(gate->size(), 0u);
}

TEST(PeerGate, QuietAfterABurstRunsOnceAndNotAfterASmallCrowd) {
  int quiet = 0;
  auto gate = std::make_shared<PeerGate>(
      64, 64, [&] { ++quiet; }, 4);
  { std::vector<std::shared_ptr<PeerGate::Ticket>> few{gate->enter("a"), gate->enter("a")}; }
  EXPECT_EQ(quiet, 0);
  {
    std::vector<std::shared_ptr<PeerGate::Ticket>> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(gate->enter("a"));
    burst.pop_back();
    EXPECT_EQ(quiet, 0);  // not empty yet
  }
  EXPECT_EQ(quiet, 1);
  { auto one = gate->enter("a"); }
  EXPECT_EQ(quiet, 1);  // the peak went with the last quiet
}

}  // namespace
}  // namespace velmor
