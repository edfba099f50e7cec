/*
 * Runs usage_collect_snapshots against scripted providers and checks what it leaves in the store
 * and in the archive file. A test fills script.steps, may seed store.state with archived snapshots
 * or backoffs, then calls collect, which hands the collector the script's function and a clock
 * that reads the fixture's now. Results are read back through snap and store.state, and what the
 * provider was given through script.seen. State carries over between collections within one test,
 * so the order of the calls matters. Time stands still unless a test moves now; one test instead
 * leaves provider and clock unset and uses the collector's own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/temp_home.h"
#include "notch/usage/usage_collector.h"
#include "support/eventually.h"

using namespace velmor::usage;
using velmor::fakes::TempHome;
using velmor::prefs::AgentKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The plan and label are recognisable values, so an assertion can tell whether a snapshot took
// them from the target, from the provider's answer or from an archived entry.
UsageTarget target(const std::string& id, AgentKind provider = AgentKind::Codex) {
  UsageTarget t;
  t.id = id;
  t.provider = provider;
  t.configDir = "/h/." + id;
  t.label = "label-" + id;
  t.plan = "target-plan";
  return t;
}

LimitWindow window(const std::string& id, double used = 0.25) {
  return LimitWindow{id, std::nullopt, "session", used, 5'000'000ull, std::nullopt};
}

// Only the source "rollout" yields Derived; any other string, "cli" and "statusline" included,
// counts as Official.
FetchedUsage usage_from(const std::string& source, std::vector<LimitWindow> windows = {window("primary")}) {
  FetchedUsage u;
  u.windows = std::move(windows);
  u.source = source;
  u.fidelity = source == "rollout" ? Fidelity::Derived : Fidelity::Official;
  return u;
}

// Differs on purpose from what target() and window() give: usage 0.9 instead of 0.25 and "old
// label" instead of "label-<id>". That shows which parts of an old entry survive a collection.
ProviderSnapshot archived(const UsageTarget& t, uint64_t fetched_at) {
  ProviderSnapshot s = placeholder_snapshot(t, ProviderStatus::ok());
  s.windows = {window("primary", 0.9)};
  s.headlineId = "primary";
  s.fetchedAtMs = fetched_at;
  s.source = "chatgptApi";
  s.label = "old label";
  return s;
}

// A scripted provider set: per target id a result (or a throw), an optional
// delay, and what the worker was given.
struct Script {
  struct Step {
    std::optional<UsageFetchResult> result;  // none: the provider throws
    std::chrono::milliseconds delay{0};
  };
  // Guards steps and seen while provider calls for several targets overlap.
  std::mutex mu;
  std::map<std::string, Step> steps;
  std::map<std::string, UsageFetchInput> seen;
  // Counts calls that got past their delay, including those that go on to throw, so a test can
  // wait for workers that outlast the collection.
  std::atomic<int> finished{0};

  // The returned function keeps a pointer to this Script, so the Script must outlive every call,
  // even one that ends after the deadline.
  ProviderFn fn() {
    return [this](const UsageFetchInput& in) -> UsageFetchResult {
      Step step;
      {
        std::lock_guard lk(mu);
        // at() throws for an id without a step, so each target needs its step set before the
        // collection starts.
        step = steps.at(in.target.id);
        // Just these three input fields are recorded; a test that needs another one has to add it
        // here. A later call for the same id overwrites the record.
        UsageFetchInput copy;
        copy.target = in.target;
        copy.backoff_active = in.backoff_active;
        copy.probe_memory = in.probe_memory;
        seen[in.target.id] = std::move(copy);
      }
      // Sleeps after the lock is released. Otherwise one slow target would hold up the others and
      // make them miss the deadline too.
      std::this_thread::sleep_for(step.delay);
      ++finished;
      if (!step.result) throw std::runtime_error("provider failed");
      return *step.result;
    };
  }
};

class Collector : public ::testing::Test {
 protected:
  TempHome env;
  UsageStore store;
  Script script;
  // The start value is large enough that subtracting the ages used in these tests, up to 1'500'000
  // ms, doesn't wrap below zero.
  std::atomic<uint64_t> now{10'000'000};

  CollectorOptions options(std::chrono::milliseconds deadline = 5s) {
    CollectorOptions o;
    o.provider = script.fn();
    o.deadline = deadline;
    // Reads now at each call, so moving it between two collections is enough to let time pass.
    o.clock = [this] { return now.load(); };
    return o;
  }
  void collect(const std::vector<UsageTarget>& targets, std::chrono::milliseconds deadline = 5s) {
    // Failing providers still give ok() here, since their failures show up per target in the
    // snapshots. A failed ASSERT ends only this helper, not the test that called it.
    ASSERT_TRUE(usage_collect_snapshots(store, targets, env.home(), env.data(), options(deadline)).ok());
  }
  // Reads the archive without taking store.mu and throws if the id has no entry.
  const ProviderSnapshot& snap(const std::string& id) { return store.state.archive.at(id); }
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  return velmor::support::eventually(pred, limit);
}

}  // namespace

TEST_F(Collector, SuccessBuildsTheSnapshotAndWritesTheArchive) {
  auto claude = target("claude", AgentKind::Claude);
  auto codex = target("codex");
  FetchedUsage claude_usage = usage_from("statusline", {window("weekly_all"), window("weekly_opus")});
  // A plan told by the source wins over the target's "target-plan"; the codex answer sets none and
  // shows the other case.
  claude_usage.plan = "max";
  script.steps["claude"] = {claude_usage};
  script.steps["codex"] = {usage_from("cli", {window("primary"), window("secondary")})};
  collect({claude, codex});

  const auto& c = snap("claude");
  EXPECT_EQ(c.status, ProviderStatus::ok());
  EXPECT_EQ(c.provider, "claude");
  EXPECT_EQ(c.plan, "max");
  EXPECT_FALSE(c.headlineId.has_value()) << "no window \"session\"";
  EXPECT_EQ(c.weeklyId, "weekly_all");
  EXPECT_EQ(c.fetchedAtMs, now.load());
  EXPECT_EQ(c.source, "statusline");
  const auto& x = snap("codex");
  EXPECT_EQ(x.headlineId, "primary");
  EXPECT_EQ(x.weeklyId, "secondary");
  EXPECT_EQ(x.plan, "target-plan") << "without a plan of its own the target's is shown";
  EXPECT_EQ(x.label, "label-codex");
  ASSERT_TRUE(store.state.probe_memory.count("codex")) << "a \"cli\" success is remembered";
  EXPECT_EQ(store.state.probe_memory.at("codex").fetched_at_ms, now.load());
  EXPECT_FALSE(store.state.probe_memory.count("claude"));
  EXPECT_TRUE(store.state.last_collection_start.has_value());
  // The file must hold exactly the text produced from the state in memory, backoffs included.
  EXPECT_EQ(TempHome::read(usage_archive_path(env.data())),
            usage_archive_text(store.state.archive, store.state.backoff));
}

TEST_F(Collector, DeadlineAndLateMessages) {
  script.steps["fast"] = {usage_from("chatgptApi")};
  // With the 400 ms deadline below, this answer comes about 1.1 seconds too late.
  script.steps["slow"] = {usage_from("chatgptApi"), 1500ms};
  script.steps["broken"] = {std::nullopt};
  // One second old, so the failure shows as an error rather than as stale.
  store.state.archive["slow"] = archived(target("slow"), now - 1000);
  collect({target("fast"), target("slow"), target("broken")}, 400ms);

  EXPECT_EQ(snap("fast").status, ProviderStatus::ok());
  EXPECT_EQ(snap("broken").status, ProviderStatus::error("timeout")) << "a worker that sends nothing";
  EXPECT_TRUE(snap("broken").windows.empty());
  const auto& slow = snap("slow");
  EXPECT_EQ(slow.status, ProviderStatus::error("timeout")) << "no answer before the deadline";
  EXPECT_EQ(slow.windows, archived(target("slow"), 0).windows) << "archived windows outlive the failure";
  EXPECT_EQ(slow.label, "label-slow") << "the target's current label";
  EXPECT_EQ(slow.fetchedAtMs, now - 1000);

  // The late answer arrives after the collection ended and changes nothing.
  ASSERT_TRUE(wait_until([&] { return script.finished.load() == 3; }));
  // The counter rises before the provider returns, so this pause gives the late answer time to
  // reach the collector.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(store.mu);
  EXPECT_EQ(snap("slow").status, ProviderStatus::error("timeout"));
}

// Each error runs against two targets: "t<i>" has an archived snapshot and "bare<i>" has none. The
// status must be the same for both; the archive decides only whether there are windows to keep.
TEST_F(Collector, EveryFailureStatus) {
  struct Case {
    UsageFetchError error;
    ProviderStatus status;
    // False for the two failures after which old figures no longer apply, NeedsAuth and
    // NothingMetered; the others leave archived windows in place.
    bool keeps_windows;
  } cases[] = {
      {UsageFetchError::of(FetchErrorKind::NeedsAuth), ProviderStatus::simple(StatusKind::NeedsAuth), false},
      {UsageFetchError::of(FetchErrorKind::SignedOutByOwner), ProviderStatus::simple(StatusKind::SignedOutByOwner),
       true},
      {UsageFetchError::of(FetchErrorKind::AccessDenied), ProviderStatus::simple(StatusKind::AccessDenied), true},
      {UsageFetchError::of(FetchErrorKind::TokenExpired), ProviderStatus::stale(10'000'000), true},
      {UsageFetchError::rate_limited(20'000'000), ProviderStatus::stale(10'000'000), true},
      {UsageFetchError::bad_status(500), ProviderStatus::error("http", "500"), true},
      {UsageFetchError::of(FetchErrorKind::NothingMetered), ProviderStatus::unsupported("nothingMetered"), false},
      {UsageFetchError::of(FetchErrorKind::Timeout), ProviderStatus::error("timeout"), true},
      {UsageFetchError::of(FetchErrorKind::CurlMissing), ProviderStatus::error("curlMissing"), true},
      {UsageFetchError::network("Could not resolve host"), ProviderStatus::error("network", "Could not resolve host"),
       true},
  };
  std::vector<UsageTarget> targets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto t = target("t" + std::to_string(i));
    auto bare = target("bare" + std::to_string(i));
    script.steps[t.id] = {cases[i].error};
    script.steps[bare.id] = {cases[i].error};
    // 600'000 ms is under the fifteen-minute limit, so error statuses aren't turned into stale
    // ones. The stale rows expect 10'000'000, which is now, not the archive's 9'400'000.
    store.state.archive[t.id] = archived(t, now - 600'000);  // ten minutes old
    targets.push_back(t);
    targets.push_back(bare);
  }
  collect(targets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& with = snap("t" + std::to_string(i));
    const auto& bare = snap("bare" + std::to_string(i));
    EXPECT_EQ(with.status, cases[i].status) << i;
    EXPECT_EQ(bare.status, cases[i].status) << i;
    EXPECT_EQ(!with.windows.empty(), cases[i].keeps_windows) << i;
    EXPECT_TRUE(bare.windows.empty()) << i;
    EXPECT_EQ(bare.fetchedAtMs, 0u) << "a placeholder";
  }
  // Index 4 is the rate-limited row; its end time is stored as the target's backoff.
  EXPECT_EQ(store.state.backoff.at("t4"), 20'000'000u);
  // Placeholders never reach the file; the kept windows do.
  auto back = load_usage_archive(env.data(), 0);
  // "bare1" and "t1" failed in the same way, so having windows is what decides whether an entry is
  // written.
  EXPECT_FALSE(back.snapshots.count("bare1"));
  EXPECT_TRUE(back.snapshots.count("t1"));
  EXPECT_FALSE(back.snapshots.count("t0")) << "needsAuth discards the archived windows";
}

// The limit is inclusive: at 900'000 ms the status is still the plain error, one millisecond more
// makes it stale. A negative age stands for an archive time after now and counts as fresh.
TEST_F(Collector, ArchivedWindowsFreshForFifteenMinutes) {
  struct Case {
    int64_t age;
    bool fresh;
  } cases[] = {{900'000, true}, {900'001, false}, {-5'000, true}, {0, true}};
  std::vector<UsageTarget> targets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto t = target("a" + std::to_string(i));
    script.steps[t.id] = {UsageFetchError::of(FetchErrorKind::Timeout)};
    // Computed signed because an age can be negative: -5'000 gives 10'005'000, five seconds after
    // now.
    store.state.archive[t.id] = archived(t, static_cast<uint64_t>(static_cast<int64_t>(now.load()) - cases[i].age));
    targets.push_back(t);
  }
  collect(targets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& s = snap("a" + std::to_string(i));
    EXPECT_FALSE(s.windows.empty());
    // The windows stay in both cases; age changes only the status. The stale status carries the
    // archive's own time, for example 9'099'999 for the age 900'001.
    if (cases[i].fresh)
      EXPECT_EQ(s.status, ProviderStatus::error("timeout")) << cases[i].age;
    else
      EXPECT_EQ(s.status, ProviderStatus::stale(s.fetchedAtMs)) << cases[i].age;
  }
}

TEST_F(Collector, BackoffIsLiftedOnlyByTheEndpointOrItsEnd) {
  const auto t = target("codex");
  // Ends at 13'600'000, well past the first two collections at 10'000'000 and 10'060'000.
  store.state.backoff["codex"] = now + 3'600'000;

  // A rollout success never asked the endpoint: the hour-long backoff stays.
  script.steps["codex"] = {usage_from("rollout")};
  collect({t});
  EXPECT_TRUE(script.seen.at("codex").backoff_active);
  EXPECT_EQ(store.state.backoff.at("codex"), now + 3'600'000);
  now += 60'000;
  collect({t});
  EXPECT_TRUE(script.seen.at("codex").backoff_active) << "still held back one collection later";

  // Once its time has passed, a local success clears it too; an end equal to now is over.
  now = store.state.backoff.at("codex");
  collect({t});
  EXPECT_FALSE(script.seen.at("codex").backoff_active);
  EXPECT_FALSE(store.state.backoff.count("codex"));

  // A one-profile refresh forgets the backoff before it collects.
  store.state.backoff["codex"] = now + 3'600'000;
  // A second profile shows that forgetting one leaves the other's backoff alone.
  store.state.backoff["other"] = now + 3'600'000;
  forget_profile_usage(store, "codex");
  EXPECT_FALSE(store.state.backoff.count("codex"));
  EXPECT_TRUE(store.state.backoff.count("other"));
  // The start time of the last collection is cleared as well, although it belongs to the store and
  // not to one profile.
  EXPECT_FALSE(store.state.last_collection_start.has_value());
  collect({t});
  EXPECT_FALSE(script.seen.at("codex").backoff_active);

  // A success of the endpoint itself lifts a running backoff.
  store.state.backoff["codex"] = now + 3'600'000;
  // Same running backoff as in the first step, but the source is now "chatgptApi" instead of
  // "rollout", and that alone decides that it is lifted.
  script.steps["codex"] = {usage_from("chatgptApi")};
  collect({t});
  EXPECT_FALSE(store.state.backoff.count("codex"));
}

TEST_F(Collector, RateLimitedDuringABackoffKeepsTheStoredEnd) {
  const auto t = target("claude", AgentKind::Claude);
  script.steps["claude"] = {UsageFetchError::rate_limited(now + 60'000)};
  collect({t});
  const uint64_t end = store.state.backoff.at("claude");
  EXPECT_EQ(end, now + 60'000) << "a fresh 429 stores its end";

  // While that backoff holds, the provider reports "rate limited" again with a
  // new "now + minimum": the stored end must not move.
  now += 30'000;
  // Asks for 10'090'000 while the stored end is 10'060'000. If the later value were taken,
  // repeated collections would keep pushing the end away and the backoff would never run out.
  script.steps["claude"] = {UsageFetchError::rate_limited(now + 60'000)};
  collect({t});
  EXPECT_TRUE(script.seen.at("claude").backoff_active);
  EXPECT_EQ(store.state.backoff.at("claude"), end);
  // The status does move on to the current time, 10'030'000; only the stored end is fixed.
  EXPECT_EQ(snap("claude").status, ProviderStatus::stale(now));

  // After it ended, a new 429 stores a new end.
  now = end + 1;
  script.steps["claude"] = {UsageFetchError::rate_limited(now + 120'000)};
  collect({t});
  EXPECT_FALSE(script.seen.at("claude").backoff_active);
  EXPECT_EQ(store.state.backoff.at("claude"), now + 120'000);
}

TEST_F(Collector, UnwritableDataFolderStillUpdatesTheState) {
  const fs::path blocked = env.data() / "blocked";
  TempHome::write(blocked, "a file where the data folder should be");
  script.steps["codex"] = {usage_from("chatgptApi")};
  // Calls the collector directly because collect() always passes env.data(), and here the data
  // folder has to be a path occupied by a file.
  CollectorOptions o = options();
  ASSERT_TRUE(usage_collect_snapshots(store, {target("codex")}, env.home(), blocked, o).ok());
  EXPECT_EQ(snap("codex").status, ProviderStatus::ok());
  EXPECT_EQ(TempHome::read(blocked), "a file where the data folder should be");

  // A target no longer listed keeps its entry.
  script.steps["other"] = {UsageFetchError::of(FetchErrorKind::Timeout)};
  // This collection writes to the usable folder. The whole archive is written, so the codex entry
  // that couldn't be saved before now reaches the disk, though codex isn't among the targets.
  collect({target("other")});
  EXPECT_EQ(snap("codex").status, ProviderStatus::ok());
  EXPECT_TRUE(load_usage_archive(env.data(), 0).snapshots.count("codex"));
}

// Figures a source took earlier (an old usage file, a cache entry, a kept probe
// result) are shown with their own time, never as fetched now.
TEST_F(Collector, SnapshotCarriesTheSourcesOwnTime) {
  const auto t = target("claude", AgentKind::Claude);
  struct Case {
    const char* what;
    std::optional<uint64_t> observed;
    uint64_t expected;
  };
  const uint64_t n = now;
  const Case cases[] = {
      {"25 minutes old", n - 1'500'000, n - 1'500'000},
      {"no time of its own", std::nullopt, n},
      {"a time after now (clock set back)", n + 5'000, n},
  };
  for (const auto& c : cases) {
    FetchedUsage u = usage_from("statusline", {window("session")});
    u.observedAtMs = c.observed;
    script.steps["claude"] = {u};
    collect({t});
    EXPECT_EQ(snap("claude").fetchedAtMs, c.expected) << c.what;
    // Even figures 25 minutes old are ok after a success; the fifteen-minute limit applies when a
    // fetch fails.
    EXPECT_EQ(snap("claude").status, ProviderStatus::ok()) << c.what;
  }

  // A later failure counts the archived windows' age from that time.
  FetchedUsage old = usage_from("statusline", {window("session")});
  // 1'000'000 ms exceeds the 900'000 limit. Had the snapshot been stamped with the collection
  // time, the timeout below would show as an error instead of stale.
  old.observedAtMs = n - 1'000'000;
  script.steps["claude"] = {old};
  collect({t});
  script.steps["claude"] = {UsageFetchResult(UsageFetchError::of(FetchErrorKind::Timeout))};
  collect({t});
  EXPECT_EQ(snap("claude").status, ProviderStatus::stale(n - 1'000'000));
}

// The real Claude provider through the collector: a status-line file written
// 25 minutes ago is shown 25 minutes old.
TEST_F(Collector, OldStatuslineFileShowsItsAge) {
  const auto t = target("claude", AgentKind::Claude);
  // Taken from the system clock, not the fixture's now, because the options below set no clock.
  const uint64_t written = now_unix_ms() - 25 * 60'000;
  TempHome::write(
      env.data() / "ai-usage" / "claude" / "claude.json",
      R"({"updatedAtMs": )" + std::to_string(written) + R"(, "windows": [{"id": "five_hour", "usedPercent": 40}]})");
  // With no provider set, the collector uses its real one, which finds the file written above
  // under env.data().
  CollectorOptions o;
  o.deadline = 5s;
  ASSERT_TRUE(usage_collect_snapshots(store, {t}, env.home(), env.data(), o).ok());
  EXPECT_EQ(snap("claude").source, "statusline");
  EXPECT_EQ(snap("claude").fetchedAtMs, written);
}

TEST_F(Collector, HandedBackProbeResultKeepsItsTime) {
  const auto t = target("claude", AgentKind::Claude);
  const FetchedUsage probe = usage_from("cli", {window("session", 0.3)});
  script.steps["claude"] = {probe};
  collect({t});
  const uint64_t first = now;
  EXPECT_EQ(store.state.probe_memory.at("claude").fetched_at_ms, first);

  // The provider hands the remembered result back: its time stays.
  now += 100'000;
  // The step is unchanged, so the answer equals the remembered figures and is taken as handed
  // back, not as a new probe.
  collect({t});
  ASSERT_TRUE(script.seen.at("claude").probe_memory.has_value());
  EXPECT_EQ(store.state.probe_memory.at("claude").fetched_at_ms, first);
  // The answer has no observed time of its own, so the snapshot shows 10'100'000 while the memory
  // stays at 10'000'000.
  EXPECT_EQ(snap("claude").fetchedAtMs, now.load());

  // A new probe with other figures is remembered with this collection's time.
  now += 100'000;
  // Usage goes from 0.3 to 0.4; that difference marks the result as a new probe.
  script.steps["claude"] = {usage_from("cli", {window("session", 0.4)})};
  collect({t});
  EXPECT_EQ(store.state.probe_memory.at("claude").fetched_at_ms, now.load());

  // Other sources leave the memory alone.
  now += 100'000;
  script.steps["claude"] = {usage_from("statusline")};
  collect({t});
  // Still the time of the previous collection, 10'200'000, with now at 10'300'000.
  EXPECT_EQ(store.state.probe_memory.at("claude").fetched_at_ms, now - 100'000);
}

TEST_F(Collector, ASourceWithoutPlanKeepsTheKnownPlan) {
  auto claude = target("claude", AgentKind::Claude);
  // Left in place, "target-plan" would already show after the first step, where no plan is
  // expected.
  claude.plan.reset();  // Claude targets carry no plan of their own
  auto with_plan = [](const char* source, std::optional<std::string> plan) {
    FetchedUsage u = usage_from(source, {window("session")});
    u.plan = std::move(plan);
    return u;
  };
  struct Step {
    FetchedUsage answer;
    std::optional<std::string> plan;  // on the snapshot afterwards
  } steps[] = {
      {with_plan("statusline", std::nullopt), std::nullopt},  // nothing known yet
      {with_plan("cli", "max 20x"), "max 20x"},
      {with_plan("statusline", std::nullopt), "max 20x"},
      {with_plan("statusline", std::nullopt), "max 20x"},
      {with_plan("anthropicApi", "pro"), "pro"},  // a source that tells it replaces it
  };
  // The steps build on each other through the stored snapshot: "max 20x" from the second one is
  // carried through two answers without a plan until "pro" replaces it.
  for (const auto& step : steps) {
    script.steps["claude"] = {step.answer};
    collect({claude});
    EXPECT_EQ(snap("claude").plan, step.plan) << step.answer.source;
    EXPECT_EQ(snap("claude").source, step.answer.source);
  }
  // The kept plan also survives a restart: it is in the archive.
  script.steps["claude"] = {with_plan("statusline", std::nullopt)};
  collect({claude});
  auto reread = load_usage_archive(env.data(), now.load());
  EXPECT_EQ(reread.snapshots.at("claude").plan, "pro");
}
