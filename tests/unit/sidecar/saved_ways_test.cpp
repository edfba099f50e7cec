/*
 * Checks the settings kept between runs, the start time that tells one process from another, and
 * the desk where requests wait for an answer. Settings go to ways.json in a temporary folder and
 * are read back, and odd input must fall back to defaults. The desk tests open requests with a
 * deadline and a callback, then settle them by an answer, by time or by destroying the desk.
 * Callbacks may run on the desk's own thread, so what they record is locked or atomic.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sidecar/approval_desk.h"
#include "sidecar/saved_ways.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velmor::sidecar {
namespace {

using nlohmann::json;

TEST(SavedWays, WhatIsWrittenIsReadBackAndKeptPrivate) {
  support::TempDir dir;
  EXPECT_FALSE(read_saved_ways(dir.path()));
  SavedWays w;
  w.on = true;
  w.lan = true;
  w.port = 41234;
  w.lan_port = 41235;
  w.tor_port = 41236;
  w.lan_address = "192.168.1.5";
  w.desktop_name = "Mesa da sala";
  w.require_approval = true;
  w.static_dir = "/opt/velmor/mobile";
  w.bridge_url = "http://127.0.0.1:3720";
  w.proxy_secret = "s3cret";
  w.parent_pid = 4321;
  w.parent_started = 987654321;
  w.tailnet = true;
  w.tailnet_port = 41237;
  w.tailscale_bin = "/opt/tailscale/tailscale";
  w.tailnet_entry = ServeEntry{"mesa.tail1234.ts.net", 443, true, "http://127.0.0.1:41237"};
  w.tailnet_program = "/opt/tailscale/tailscale";
  ASSERT_TRUE(write_saved_ways(dir.path(), w));
  auto back = read_saved_ways(dir.path());
  ASSERT_TRUE(back);
  // Compares through JSON, so only the fields that saved_ways_to_json writes take part; the
  // tailnet entry is compared directly as well.
  EXPECT_EQ(saved_ways_to_json(*back), saved_ways_to_json(w));
  EXPECT_EQ(back->tailnet_entry, w.tailnet_entry);  // what a start after a crash removes
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ways.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the bridge secret
}

TEST(SavedWays, DamagedOrOddFilesGiveDefaultsNotNonsense) {
  support::TempDir dir;
  support::write_file(dir.path() / "ways.json", "{not json");
  // Text that cannot be parsed gives no settings at all, while valid JSON with odd values, below,
  // loses only the odd ones: port 70000 becomes 0 but on stays true.
  EXPECT_FALSE(read_saved_ways(dir.path()));
  struct Case {
    json doc;
    uint16_t port;
    bool on;
  };
  const Case cases[] = {
      {{{"on", true}, {"port", 70000}}, 0, true},  // no such port
      {{{"on", "yes"}, {"port", -5}}, 0, false},   // wrong types
      {{{"on", true}, {"port", 8080}}, 8080, true},
      {json::array(), 0, false},
  };
  for (const auto& c : cases) {
    SavedWays w = saved_ways_from_json(c.doc);
    EXPECT_EQ(w.port, c.port) << c.doc;
    EXPECT_EQ(w.on, c.on) << c.doc;
  }
}

TEST(SavedWays, AProcessIsKnownByItsStartTimeNotOnlyItsNumber) {
  const uint64_t mine = process_start_ticks(::getpid());
  EXPECT_GT(mine, 0u);
  EXPECT_EQ(process_start_ticks(::getpid()), mine);
  EXPECT_LT(process_start_ticks(1), mine);  // the first process started long before this one
  // Zero is the answer when there is no start time to read, so callers must not take it for a real
  // one.
  EXPECT_EQ(process_start_ticks(0), 0u);
  EXPECT_EQ(process_start_ticks(0x7ffffff0), 0u);  // no such process
}

TEST(ApprovalDesk, EachRequestIsSettledOnceByAnswerTimeOutOrTheEnd) {
  // The lock and the map stand outside the desk's scope because the desk's end still runs the
  // callback of the request that waits.
  std::mutex mu;
  std::map<std::string, std::vector<Verdict>> got;
  auto note = [&](const std::string& id) {
    return [&, id](Verdict v) {
      std::lock_guard lock(mu);
      got[id].push_back(v);
    };
  };
  auto seen = [&](const std::string& id) {
    // An id without a verdict yields an empty list, which the wait for the late request takes as
    // not settled yet.
    std::lock_guard lock(mu);
    return got[id];
  };
  {
    ApprovalDesk desk;
    desk.open("yes", std::chrono::seconds(30), note("yes"));
    desk.open("no", std::chrono::seconds(30), note("no"));
    desk.open("late", std::chrono::milliseconds(50), note("late"));
    desk.open("left", std::chrono::seconds(30), note("left"));
    EXPECT_TRUE(desk.decide("yes", true));
    EXPECT_TRUE(desk.decide("no", false));
    EXPECT_FALSE(desk.decide("yes", false));  // answered already
    EXPECT_FALSE(desk.decide("never", true));
    ASSERT_TRUE(support::eventually([&] { return !seen("late").empty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(desk.decide("late", true));
    EXPECT_EQ(desk.waiting(), 1u);
  }  // the desk goes: what waits is refused
  // Comparing the whole list shows that the callback ran exactly once, not merely that it ran.
  EXPECT_EQ(seen("yes"), std::vector{Verdict::approved});
  EXPECT_EQ(seen("no"), std::vector{Verdict::refused});
  EXPECT_EQ(seen("late"), std::vector{Verdict::timed_out});
  EXPECT_EQ(seen("left"), std::vector{Verdict::refused});
}

TEST(ApprovalDesk, AShortRequestOpenedWhileAnotherIsAnsweredStillTimesOut) {
  // The desk's clock thread sleeps towards the earliest deadline; a new short
  // request and an answer that land together must still wake it.
  for (int round = 0; round < 5; ++round) {
    // Declared before the desk and so destroyed after it, which keeps the counter alive for
    // callbacks that run while the desk ends.
    std::atomic<int> timed_out{0};
    ApprovalDesk desk;
    desk.open("long", std::chrono::seconds(30), [](Verdict) {});
    // Gives the clock thread time to fall asleep towards the 30 second deadline before the shorter
    // one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    desk.open("short", std::chrono::milliseconds(20), [&](Verdict v) {
      if (v == Verdict::timed_out) ++timed_out;
    });
    EXPECT_TRUE(desk.decide("long", true));
    // Three seconds is ample for a 20 ms deadline yet far short of 30 seconds, so a thread that
    // slept on would fail here.
    EXPECT_TRUE(support::eventually([&] { return timed_out.load() == 1; }, std::chrono::seconds(3)))
        << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::sidecar
