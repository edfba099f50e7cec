// The call intake: limits per connection and bridge-wide, duplicate ids, the
// refusals that keep the connection, and the order of the terminal calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "app/i18n.h"
#include "bridge/phone_call_intake.h"
#include "bridge_calls_util.h"

using namespace velmor;
using namespace velmor::bridge;
using nlohmann::json;

namespace {

// A gate the fake calls wait behind until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    // The condition is checked before waiting, so a release that came earlier is not missed. The
    // limit of 20 seconds keeps a failed test from hanging.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct Intake : ::testing::Test {
  std::shared_ptr<BridgeConnection> conn = std::make_shared<BridgeConnection>(std::nullopt, 1);
  // Held by the test as well, so it can see when the calls have given their permits back.
  std::shared_ptr<CallPermits> bridge_permits = std::make_shared<CallPermits>(kCallsPerBridge);
  Gate gate;
  std::mutex seen_mu;
  std::vector<std::string> seen;  // "cmd:data" in the order the calls ran
  std::mutex threads_mu;
  std::vector<std::thread> pool;
  std::unique_ptr<CallIntake> intake;

  Intake() {
    app::set_current_locale("en");
    CallDispatcher dispatcher = [this](const std::shared_ptr<BridgeConnection>&, const std::string& cmd, json args) {
      // The wait comes before the lock on seen_mu; a slow call holding that lock would stop the
      // others from recording themselves. A slow call therefore shows up in seen after the gate
      // has opened.
      if (args.value("slow", false)) gate.wait();
      std::lock_guard lk(seen_mu);
      seen.push_back(cmd + ":" + args.value("data", ""));
      return BridgeCallResult(json(cmd));
    };
    PhoneCallOptions options;
    // Each blocking job gets a thread of its own, kept in pool for the destructor to join.
    options.run_blocking = [this](std::function<void()> fn) {
      std::lock_guard lk(threads_mu);
      pool.emplace_back(std::move(fn));
    };
    intake = std::move(phone_call_intake(dispatcher, bridge_permits, options)(conn).value());
  }
  ~Intake() override {
    // The gate opens first, or the calls waiting behind it would hold up the join. The threads use
    // members of this fixture and must have ended before those are destroyed.
    gate.release();
    intake->close();
    intake.reset();
    std::lock_guard lk(threads_mu);
    for (auto& t : pool) t.join();
  }

  // Returns the reason for closing the connection, or nothing when it stays open. A refused call
  // also returns nothing; its error arrives as a result in the queue.
  std::optional<std::string> send(uint64_t id, const std::string& cmd, json args = json::object()) {
    json msg = {{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}};
    return intake->handle_phone_text(msg.dump());
  }
  // The results queued so far, by id.
  std::map<uint64_t, json> results() {
    // Empties the queue, so tests that poll merge what each call returns. Of two results with the
    // same id in one round the later one remains.
    std::map<uint64_t, json> out;
    while (auto m = conn->outgoing.try_pop()) {
      auto r = json::parse(m->data);
      out[r["id"].get<uint64_t>()] = r;
    }
    return out;
  }
};

TEST_F(Intake, TheSeventeenthCallIsRefusedAndItsIdStaysFree) {
  // Sixteen calls wait at the gate and keep their places, so the next one is over the connection's
  // limit although the bridge still has permits.
  for (uint64_t id = 1; id <= 16; ++id) ASSERT_FALSE(send(id, "list_dirs", {{"slow", true}}));
  ASSERT_FALSE(send(17, "list_dirs"));
  auto got = results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[17].dump(),
            R"({"error":"Too many simultaneous calls. Try again.","id":17,"ok":false,"type":"result"})");
  // The refused call has taken no permit: sixteen are missing, not seventeen.
  EXPECT_EQ(bridge_permits->available(), kCallsPerBridge - 16);
  // The refused id may come again at once; once a result has arrived a call fits.
  ASSERT_FALSE(send(17, "list_dirs"));
  EXPECT_EQ(results()[17]["ok"], false);
  gate.release();
  // Waits until all sixteen have returned their permits, so that the next call cannot be refused
  // by chance.
  ASSERT_TRUE(bridge_wait([&] { return bridge_permits->available() == kCallsPerBridge; }));
  ASSERT_FALSE(send(17, "pty_list"));
  std::map<uint64_t, json> all;
  ASSERT_TRUE(bridge_wait([&] {
    // The results of the sixteen listings may arrive in the same rounds; the loop goes on until id
    // 17 is among them.
    all.merge(results());
    return all.count(17) > 0;
  }));
  EXPECT_EQ(all[17].dump(), R"({"id":17,"ok":true,"type":"result","value":"pty_list"})");
}

TEST_F(Intake, TheBridgeWideLimitIsShared) {
  // With no permits at all the first call is refused, though this intake has none running, so the
  // refusal comes from the shared limit.
  bridge_permits = std::make_shared<CallPermits>(0);
  CallDispatcher never = [](const std::shared_ptr<BridgeConnection>&, const std::string&, json) {
    return BridgeCallResult(json(nullptr));
  };
  PhoneCallOptions options;
  options.run_blocking = [](std::function<void()> fn) { fn(); };
  auto other = std::move(phone_call_intake(never, bridge_permits, options)(conn).value());
  ASSERT_FALSE(other->handle_phone_text(R"({"type":"call","id":1,"cmd":"pty_list"})"));
  EXPECT_EQ(results()[1]["error"], "Too many simultaneous calls. Try again.");
  other->close();
}

TEST_F(Intake, ADuplicateIdInFlightClosesTheConnection) {
  ASSERT_FALSE(send(5, "list_dirs", {{"slow", true}}));
  // Refusals that never take the id come first and keep the connection.
  ASSERT_FALSE(send(5, "fs_read_text"));
  ASSERT_FALSE(intake->handle_phone_text(R"({"type":"call","id":5,"cmd":"pty_list","args":[1]})"));
  auto got = results();
  // Both refusals were answered under id 5 and the map keeps the later one, which is the complaint
  // about the array in args.
  EXPECT_EQ(got[5]["error"], "Invalid arguments.");
  // This call is allowed and well formed, so it gets as far as claiming the id, which the slow
  // listing still holds.
  EXPECT_EQ(send(5, "pty_list"), "id de chamada repetido");
}

TEST_F(Intake, ProtocolViolationsCloseTheConnection) {
  // A message of another type, text that is no JSON and a negative id each yield a reason for
  // closing, not an error result.
  EXPECT_EQ(intake->handle_phone_text(R"({"type":"hello","version":1})"), "mensagem fora do protocolo");
  EXPECT_EQ(intake->handle_phone_text("not json"), "mensagem fora do protocolo");
  EXPECT_EQ(intake->handle_phone_text(R"({"type":"call","id":-1,"cmd":"pty_list"})"), "mensagem fora do protocolo");
  // A call without args reaches the command with an empty object.
  ASSERT_FALSE(intake->handle_phone_text(R"({"type":"call","id":3,"cmd":"pty_list"})"));
  std::map<uint64_t, json> all;
  ASSERT_TRUE(bridge_wait([&] {
    all.merge(results());
    return all.count(3) > 0;
  }));
  EXPECT_EQ(all[3]["value"], "pty_list");
}

TEST_F(Intake, TerminalInputKeepsItsOrderWhileASlowListingRuns) {
  // The listing stays behind the gate during the writes. If they shared its queue, none of them
  // would run before the release.
  ASSERT_FALSE(send(1, "list_dirs", {{"slow", true}}));
  for (uint64_t i = 0; i < 10; ++i) ASSERT_FALSE(send(10 + i, "pty_write", {{"data", std::to_string(i)}}));
  ASSERT_TRUE(bridge_wait([&] {
    std::lock_guard lk(seen_mu);
    // Ten entries mean the writes alone, because the listing records itself after the gate.
    return seen.size() == 10;
  }));
  {
    std::lock_guard lk(seen_mu);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(seen[i], "pty_write:" + std::to_string(i));
  }
  gate.release();
  ASSERT_TRUE(bridge_wait([&] {
    std::lock_guard lk(seen_mu);
    return seen.size() == 11;
  }));
}

TEST_F(Intake, CallsOfAClosingConnectionAreNotAnswered) {
  conn->closing.store(true);
  ASSERT_FALSE(send(1, "pty_write", {{"data", "x"}}));
  // The call leaves active_calls even though it is dropped, so its id does not stay taken. The
  // empty lists below show that the command never ran and no result was queued.
  ASSERT_TRUE(bridge_wait([&] {
    std::lock_guard lk(conn->calls_mu);
    return conn->active_calls.empty();
  }));
  std::lock_guard lk(seen_mu);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(conn->outgoing.empty());
}

}  // namespace
