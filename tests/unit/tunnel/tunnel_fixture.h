// Shared pieces of the tunnel tests: a recording event sink, observer and
// keep-awake sender, an injected clock, and a supervisor on the fake sidecar.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scoped_env.h"
#include "support/proc.h"
#include "support/temp_dir.h"
#include "tunnel/supervisor.h"

namespace velmor::tunnel::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
using support::process_alive;

// Polls `pred` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  // The deadline uses real time, not FakeClock, because tests wait here for real threads and
  // processes to get somewhere.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts, and a limit of zero still tests the predicate once.
  return pred();
}

// Shared with the supervisor's sinks, so an emission that comes late (from a
// thread finishing after its test) still lands in live memory.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Guards the vectors below, which sinks may fill from other threads. It is not recursive and the
  // accessors lock it themselves, so calling one while holding it deadlocks.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  // Filled in step with observer_values: entry i of one belongs to entry i of the other.
  std::vector<std::string> observer_calls;
  std::vector<json> observer_values;
  std::vector<KeepAwakeNote> notes;

  TunnelEventSink sink() {
    // The captured shared_ptr keeps the recorder alive as long as the sink exists.
    // shared_from_this() throws unless a shared_ptr already owns the recorder, so one on the stack
    // cannot hand out sinks.
    return [self = shared_from_this()](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lk(self->mu);
      // Dumping and parsing again turns ordered_json into plain json; the original key order is
      // lost, so tests compare content and not order.
      self->events.emplace_back(name, json::parse(payload.dump()));
    };
  }
  KeepAwakeSender keep_awake() {
    return [self = shared_from_this()](const KeepAwakeNote& n) {
      std::lock_guard lk(self->mu);
      self->notes.push_back(n);
      return true;
    };
  }
  // The states emitted, in order.
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    // Events without an "event" key fall back to "" and are skipped. A matching event must carry a
    // string at data.state, otherwise the conversion throws and the test fails.
    for (auto& [name, p] : events)
      if (name == "tunnel://state" && p.value("event", "") == "tunnel.state") out.push_back(p["data"]["state"]);
    return out;
  }
  size_t count_state(const std::string& s) {
    // states() locks and returns a copy, so the counting runs without the lock.
    auto all = states();
    return static_cast<size_t>(std::count(all.begin(), all.end(), s));
  }
  std::vector<std::pair<std::string, json>> events_copy() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu);
    return observer_calls;
  }
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
    observer_calls.clear();
    observer_values.clear();
    notes.clear();
  }
  std::vector<KeepAwakeNote> notes_copy() {
    std::lock_guard lk(mu);
    return notes;
  }
};

class RecordingObserver : public TunnelObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void desktop_info(const json& v) override { add("desktop_info", v); }
  void upsert_device(const json& v) override { add("upsert_device", v); }
  void replace_devices(const json& v) override { add("replace_devices", v); }
  void rename_device(const std::string& id, const std::string& name) override {
    add("rename_device", json::array({id, name}));
  }
  void revoke_device(const std::string& id) override { add("revoke_device", id); }

 private:
  // One lock covers both pushes, so a reader cannot see a call without its value.
  void add(const std::string& call, const json& v) {
    std::lock_guard lk(r_->mu);
    r_->observer_calls.push_back(call);
    r_->observer_values.push_back(v);
  }
  std::shared_ptr<Recorder> r_;
};

// Time that moves only when the supervisor sleeps (or the test says so).
class FakeClock : public TunnelClock {
 public:
  // Starts at the real time of construction and then stands still, so the results are ordinary
  // steady_clock points: after advance(5s) this returns base_ plus five seconds.
  time_point now() override {
    std::lock_guard lk(mu_);
    return base_ + offset_;
  }
  // Returns at once: the full duration is added to the clock and recorded even when the sleeper
  // has already been woken. The result is false if woken() holds, true if the sleep ran its
  // course.
  bool sleep_for(std::chrono::milliseconds d, std::mutex&, std::condition_variable&,
                 const std::function<bool()>& woken) override {
    {
      std::lock_guard lk(mu_);
      offset_ += d;
      sleeps_.push_back(d);
    }
    // Called after mu_ is released, so a predicate that reads this clock does not deadlock.
    return !woken();
  }
  // Not recorded in sleeps_, so elapsed() can exceed the sum of sleeps().
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lk(mu_);
    return offset_;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  time_point base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Expects one JSON document per line. A log that does not exist yet gives an empty result, which
// lets tests poll before the sidecar has started.
inline std::vector<json> read_log(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Live (not zombie) fake sidecars that are children of this process.
inline int live_fake_sidecars() {
  int n = 0;
  // rfind at position 0 is a prefix test, adding 1 or 0. The prefix has 15 characters because
  // Linux cuts a process's comm name to that length.
  for (const auto& p : support::live_children()) n += p.comm.rfind("velmor_fake_sid", 0) == 0;
  return n;
}

// SetUp prepares the log path and environment, the test calls make() when it wants a supervisor,
// and TearDown shuts it down while the members it relies on still exist.
struct SupervisorFixture : ::testing::Test {
  support::TempDir dir{"velmor-tunnel"};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Bound once to the first recorder; pointing `recorder` at another object would leave this
  // reference behind.
  Recorder& rec = *recorder;
  fakes::ScopedEnv env;  // for the fake sidecar
  // Stays null unless make() is called with fake_clock set.
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<TunnelSupervisor> sup;
  std::filesystem::path log_path;

  // Fills in paths under the temporary folder without creating them. Tests change the returned
  // copy before passing it to make().
  TunnelConfig config(const std::string& sidecar = VELMOR_FAKE_SIDECAR) {
    TunnelConfig c;
    c.sidecar_path = sidecar;
    c.state_dir = dir.path() / "state" / "tunnel";
    c.static_dir = dir.path() / "mobile";
    c.proxy_secret = std::string(43, 's');
    c.bridge_port = 3720;
    c.tor_path = dir.path() / "tor";
    c.parent_pid = static_cast<uint32_t>(::getpid());
    // Built from state_dir, so it must come after that assignment; a test that changes state_dir
    // later has to change this too.
    c.api_key_file = c.state_dir / "headscale-api-key";
    return c;
  }

  void SetUp() override {
    log_path = dir.path() / "sidecar.log";
    env.set("FAKE_SIDECAR_LOG", log_path.string());
  }

  void make(TunnelConfig c, bool fake_clock = false, TunnelTimings t = {}) {
    std::shared_ptr<TunnelClock> use;
    if (fake_clock) {
      clock = std::make_shared<FakeClock>();
      use = clock;
    }
    sup = TunnelSupervisor::create(std::move(c), rec.sink(), std::make_shared<RecordingObserver>(recorder),
                                   rec.keep_awake(), use ? use : steady_tunnel_clock(), t);
  }
  void make() { make(config()); }

  void TearDown() override {
    // A test that never called make() has no supervisor, hence the check.
    if (sup) sup->shutdown();
    sup.reset();
  }

  // The requests the fake received (its first log line is its command line).
  std::vector<json> requests() {
    // Reads the whole log afresh, so the result grows as the sidecar writes and can be polled with
    // wait_until.
    std::vector<json> out;
    for (auto& l : read_log(log_path))
      if (l.contains("cmd")) out.push_back(l);
    return out;
  }
  std::vector<json> launches() {
    // Picks the command-line entries, so the size of the result tells how often the sidecar was
    // started.
    std::vector<json> out;
    for (auto& l : read_log(log_path))
      if (l.contains("argv")) out.push_back(l);
    return out;
  }
};

}  // namespace velmor::tunnel::testing
