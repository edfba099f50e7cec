/*
 * Checks how a series of usage snapshots turns into alerts, first with evaluate_usage_alerts alone
 * and then through a whole notch refresh. Evaluation is a fold: each step takes the memory the
 * step before returned, so what one step announces depends on the steps ahead of it, and the first
 * sight of a profile only fills the memory. The refresh test replaces the fetch with a function
 * that reports a chosen fraction, and reads the results from the events of a fake app and the
 * messages of a recording notifier.
 */
#include "notch/alerts/usage_alerts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "app/i18n.h"
#include "fakes/fake_app.h"
#include "fakes/temp_home.h"
#include "notch/alerts/usage_refresh.h"
#include "platform/notifications.h"
#include "prefs/prefs_state.h"

using namespace velmor;
using namespace velmor::notch;
using velmor::fakes::TempHome;

namespace {

usage::ProviderSnapshot snapshot(std::optional<double> fraction, std::optional<uint64_t> resets_at = std::nullopt,
                                 const std::string& id = "claude") {
  usage::ProviderSnapshot s;
  s.id = id;
  s.provider = "claude";
  s.label = "Home";
  s.headlineId = "session";
  // The weekly window at 0.99 is a decoy: the headline id names "session", so a test that suddenly
  // sees the wrong level has judged the wrong window. The order counts too, because later tests
  // reach the session window as windows[1].
  s.windows = {usage::LimitWindow{"weekly_all", std::nullopt, "weeklyAll", 0.99, std::nullopt, std::nullopt},
               usage::LimitWindow{"session", std::nullopt, "session", fraction, resets_at, 18'000'000}};
  return s;
}

prefs::NotchPreferences all_switches_on() {
  prefs::NotchPreferences p;
  // Every switch is off by default, so a test that expects an alert has to start from here.
  p.alerts = {true, true, true};
  return p;
}

// Joins the kinds in the order they were raised, so a comparison with "threshold,limit" checks the
// order as well as the kinds. No alerts gives an empty string.
std::string kinds(const std::vector<UsageAlert>& alerts) {
  std::string out;
  for (const auto& a : alerts) {
    if (!out.empty()) out += ",";
    out += a.kind == AlertKind::Threshold ? "threshold" : a.kind == AlertKind::Limit ? "limit" : "reset";
  }
  return out;
}

// Feeds the fractions in order; returns the alerts of each refresh and the memory.
struct Run {
  // One entry for each step, an empty string where the step was silent, so its length matches the
  // number of snapshots fed in.
  std::vector<std::string> alerts;
  AlertMemoryMap memory;
};
Run run(const std::vector<usage::ProviderSnapshot>& steps, const prefs::NotchPreferences& prefs = all_switches_on()) {
  Run r;
  for (const auto& s : steps) {
    // The memory moves in and the returned one moves back, which makes it the only link between
    // two steps.
    auto e = evaluate_usage_alerts(std::move(r.memory), {s}, prefs);
    r.alerts.push_back(kinds(e.alerts));
    r.memory = std::move(e.memory);
  }
  return r;
}

using Steps = std::vector<std::string>;

// A reset time as the endpoint gives it, and the length of the session window.
constexpr uint64_t kR = 1'798'372'800'000;  // 2026-12-27T12:00:00Z
constexpr uint64_t kFiveHours = 18'000'000;

}  // namespace

TEST(UsageAlerts, CrossingsAndResets) {
  struct Case {
    const char* what;
    std::vector<usage::ProviderSnapshot> steps;
    Steps expected;
  };
  // The marks are 0.8 and 1.0, and a step announces each mark it newly passes, so 0.5 to 1.0 gives
  // two alerts. A reset puts the level back to 0 before the marks are checked, which is why 0.9
  // with a later reset time gives "reset,threshold" in one step. A falling fraction is compared
  // with the peak: in 0.35, 0.2, 0.08 the first fall of 0.15 is silent, and the next is a reset
  // because 0.08 is held against 0.35 and not against 0.2.
  const Case cases[] = {
      {"first sight at 0.85 is silent, then the limit", {snapshot(0.85), snapshot(1.0)}, {"", "limit"}},
      {"0.5 then 1.0: threshold then limit in one refresh", {snapshot(0.5), snapshot(1.0)}, {"", "threshold,limit"}},
      {"0.95 then 0.9: no alert, no reset", {snapshot(0.95), snapshot(0.9)}, {"", ""}},
      {"0.9 then 0.65: a reset", {snapshot(0.9), snapshot(0.65)}, {"", "reset"}},
      {"peak 0.35 then 0.05: a reset", {snapshot(0.35), snapshot(0.05)}, {"", "reset"}},
      {"0.35, 0.2, 0.08: only the last step resets (peak/floor rule)",
       {snapshot(0.35), snapshot(0.2), snapshot(0.08)},
       {"", "", "reset"}},
      {"a later reset time with a small peak: detected, not announced",
       {snapshot(0.12, kR), snapshot(0.1, kR + kFiveHours), snapshot(0.9, kR + kFiveHours)},
       {"", "", "threshold"}},
      {"a later reset time at 0.9: reset and a new threshold",
       {snapshot(0.5, kR), snapshot(0.9, kR), snapshot(0.9, kR + kFiveHours)},
       {"", "threshold", "reset,threshold"}},
      {"a reset time that moves earlier is no reset", {snapshot(0.9, kR + kFiveHours), snapshot(0.9, kR)}, {"", ""}},
      {"a fall below 80 re-arms the threshold",
       {snapshot(0.5), snapshot(0.85), snapshot(0.75), snapshot(0.85)},
       {"", "threshold", "", "threshold"}},
      {"a fraction that is not a number counts as level 0",
       {snapshot(0.5), snapshot(std::nan("")), snapshot(0.85)},
       {"", "", "threshold"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps).alerts, c.expected) << c.what;

  // The peak restarts at the new fraction, 0.65. Had it stayed at 0.9, another refresh at 0.65
  // would look like the same fall and announce the reset a second time.
  auto after_reset = run({snapshot(0.9), snapshot(0.65)}).memory.at("claude");
  EXPECT_EQ(after_reset.level, 0);
  EXPECT_DOUBLE_EQ(after_reset.peak, 0.65);
  EXPECT_EQ(after_reset.lastFraction, 0.65);
}

// A reset time worked out from "seconds until the reset" and the local clock
// lands a few hundred milliseconds apart from one answer to the next: none of
// that is a renewed window, at any fraction; a move by a whole window is one.
TEST(UsageAlerts, ResetTimeJitterIsNoReset) {
  // 0.3 lies below the first mark and 0.85 above it. Above the mark a false reset would do double
  // harm, since it would also announce the threshold again.
  for (const double u : {0.3, 0.85}) {
    // The answers go back and forth across a whole second: kR - 300 and kR + 700 fall into
    // different seconds, so cutting off the milliseconds would not be enough to make them equal. A
    // margin is needed.
    const std::vector<usage::ProviderSnapshot> jitter = {snapshot(u, kR),       snapshot(u, kR + 400),
                                                         snapshot(u, kR - 300), snapshot(u, kR + 700),
                                                         snapshot(u, kR + 400), snapshot(u, kR + 999)};
    EXPECT_EQ(run(jitter).alerts, Steps(jitter.size(), "")) << "at " << u;

    auto renewed = jitter;
    renewed.push_back(snapshot(u, kR + kFiveHours + 300));
    const auto r = run(renewed);
    // The reset clears the level, so an unchanged 0.85 counts as a new crossing, while 0.3 has no
    // mark to pass and leaves the reset alone.
    EXPECT_EQ(r.alerts.back(), u >= 0.8 ? "reset,threshold" : "reset") << "at " << u;
    // The last answer was 300 ms past the full second, and those 300 ms are not kept in the
    // memory.
    EXPECT_EQ(r.memory.at("claude").resetsAtMs, kR + kFiveHours) << "kept to the second";
  }

  // The margin is half the window's length where that is known, one minute at least.
  auto weekly = [](uint64_t resets_at) {
    auto s = snapshot(0.5, resets_at);
    s.windows[1].durationMs = 604'800'000;
    return s;
  };
  // Half of 604,800,000 ms is 3.5 days: a move of 3 days stays inside the margin, a move of 7 days
  // goes beyond it.
  EXPECT_EQ(run({weekly(kR), weekly(kR + 3 * 86'400'000ULL)}).alerts, (Steps{"", ""}));
  EXPECT_EQ(run({weekly(kR), weekly(kR + 7 * 86'400'000ULL)}).alerts, (Steps{"", "reset"}));
  auto unknown_length = [](uint64_t resets_at) {
    auto s = snapshot(0.5, resets_at);
    s.windows[1].durationMs.reset();
    return s;
  };
  // Without a length only the minute is left, so 59,000 ms is still jitter and 61,000 ms is a
  // renewed window.
  EXPECT_EQ(run({unknown_length(kR), unknown_length(kR + 59'000)}).alerts, (Steps{"", ""}));
  EXPECT_EQ(run({unknown_length(kR), unknown_length(kR + 61'000)}).alerts, (Steps{"", "reset"}));
}

// A snapshot whose headline window is missing (or has no fraction) is judged
// by its fullest window, whatever its kind.
TEST(UsageAlerts, WithoutAHeadlineTheFullestWindowAlerts) {
  // The session window has no fraction unless one is passed, so even the headline "session" falls
  // back to the fullest window. That is the Opus one, as "extra" stays at 0.2.
  auto only = [](std::optional<std::string> headline, double opus, std::optional<double> session = std::nullopt) {
    usage::ProviderSnapshot s;
    s.id = "claude";
    s.provider = "claude";
    s.label = "Home";
    s.headlineId = std::move(headline);
    s.windows = {usage::LimitWindow{"session", std::nullopt, "session", session, std::nullopt, 18'000'000},
                 usage::LimitWindow{"weekly_opus", std::nullopt, "Opus", opus, std::nullopt, 604'800'000},
                 usage::LimitWindow{"extra", std::nullopt, "Extra", 0.2, std::nullopt, std::nullopt}};
    return s;
  };
  const struct {
    const char* what;
    std::optional<std::string> headline;
  } cases[] = {
      {"no headline", std::nullopt}, {"an unknown headline", "nope"}, {"a headline without fraction", "session"}};
  for (const auto& c : cases) {
    const auto r = run({only(c.headline, 0.5), only(c.headline, 0.9), only(c.headline, 1.0)});
    EXPECT_EQ(r.alerts, (Steps{"", "threshold", "limit"})) << c.what;
    // The same 1.0 once more, with the memory of the run: a limit that was announced is not
    // repeated at the next refresh.
    const auto e = evaluate_usage_alerts(r.memory, {only(c.headline, 1.0)}, all_switches_on());
    EXPECT_TRUE(e.alerts.empty()) << c.what;
  }
  // Both snapshots have the same id and come in one call, with no memory at the start. The second
  // is judged by what the first has just stored, hence a crossing from 0.5 to 0.9.
  const auto first = evaluate_usage_alerts({}, {only(std::nullopt, 0.5), only(std::nullopt, 0.9)}, all_switches_on());
  ASSERT_EQ(kinds(first.alerts), "threshold");
  EXPECT_EQ(first.alerts[0].window.id, "weekly_opus");
  // A headline with a fraction still stands for the profile.
  EXPECT_EQ(run({only("session", 0.5, 0.1), only("session", 0.95, 0.2)}).alerts, (Steps{"", ""}));
}

TEST(UsageAlerts, SwitchesMutesAndSkippedSnapshots) {
  auto prefs = all_switches_on();
  prefs.profiles["claude"].muted = true;
  // Muting holds back the alert but not the memory. If the memory stood still as well, unmuting
  // would bring up an old crossing as if it were new.
  auto muted = run({snapshot(0.5), snapshot(0.85)}, prefs);
  EXPECT_EQ(muted.alerts, (Steps{"", ""}));
  EXPECT_EQ(muted.memory.at("claude").level, 80) << "the muted crossing is remembered";
  // Unmuted later: that crossing is never announced; the next one is.
  auto unmuted = all_switches_on();
  // The memory already stands at 80, so 0.9 passes nothing new; 1.0 is the next mark above it.
  auto later = evaluate_usage_alerts(muted.memory, {snapshot(0.9)}, unmuted);
  EXPECT_EQ(kinds(later.alerts), "");
  later = evaluate_usage_alerts(later.memory, {snapshot(1.0)}, unmuted);
  EXPECT_EQ(kinds(later.alerts), "limit");

  // A switch that is off drops only its own kind.
  prefs::NotchPreferences threshold_off = all_switches_on();
  threshold_off.alerts.threshold = false;
  // This step raises a threshold and a limit together; with the first switched off, the limit must
  // still come through.
  EXPECT_EQ(run({snapshot(0.5), snapshot(1.0)}, threshold_off).alerts, (Steps{"", "limit"}));
  EXPECT_EQ(run({snapshot(0.5), snapshot(1.0)}, prefs::NotchPreferences{}).alerts, (Steps{"", ""}))
      << "the defaults have every switch off";

  // Without a window that has a fraction: no memory.
  auto bare = snapshot(std::nullopt);
  // The weekly window has to lose its fraction too, or its 0.99 would be used as the fullest
  // window and leave an entry in the memory.
  bare.windows[0].usedFraction.reset();
  auto e = evaluate_usage_alerts({}, {bare}, all_switches_on());
  EXPECT_TRUE(e.memory.empty());
  EXPECT_TRUE(e.alerts.empty());

  // Several snapshots: each keeps its own memory, alerts in snapshot order.
  AlertMemoryMap memory;
  memory = evaluate_usage_alerts(memory, {snapshot(0.1, {}, "a"), snapshot(0.5, {}, "b")}, all_switches_on()).memory;
  // "a" goes from 0.1 to 1.0 and gives two alerts, "b" goes from 0.5 to 0.85 and gives one. The
  // joined list is in the order of the snapshots, so alerts[0] belongs to "a".
  e = evaluate_usage_alerts(memory, {snapshot(1.0, {}, "a"), snapshot(0.85, {}, "b")}, all_switches_on());
  ASSERT_EQ(kinds(e.alerts), "threshold,limit,threshold");
  EXPECT_EQ(e.alerts[0].title, "Claude \u00B7 Home");
  EXPECT_EQ(e.alerts[0].window.id, "session");
}

TEST(UsageAlerts, NotificationTextsInEveryLanguage) {
  auto w = snapshot(0.8).windows[1];
  UsageAlert threshold{AlertKind::Threshold, 80, "Codex \u00B7 Work", w};
  UsageAlert limit{AlertKind::Limit, 100, "Codex \u00B7 Work", w};
  UsageAlert reset{AlertKind::Reset, 0, "Codex \u00B7 Work", w};
  struct Case {
    const char* locale;
    NotificationText threshold, limit, reset;
  };
  const Case cases[] = {
      {"pt-BR",
       {"Codex \u00B7 Work está em 80%", "80% do limite de 5 h já foi usado."},
       {"Codex \u00B7 Work chegou ao limite", "O limite de 5 h acabou. Ele volta na renovação."},
       {"Codex \u00B7 Work renovou", "O limite de 5 h está disponível de novo."}},
      {"en",
       {"Codex \u00B7 Work is at 80%", "80% of the 5 h limit is already used."},
       {"Codex \u00B7 Work reached the limit", "The 5 h limit ran out. It comes back at the reset."},
       {"Codex \u00B7 Work was renewed", "The 5 h limit is available again."}},
      {"es",
       {"Codex \u00B7 Work está en 80%", "80% del límite de 5 h ya se usó."},
       {"Codex \u00B7 Work llegó al límite", "El límite de 5 h se agotó. Vuelve en la renovación."},
       {"Codex \u00B7 Work se renovó", "El límite de 5 h está disponible de nuevo."}},
  };
  // With this label the texts name the window by its length, 18,000,000 ms as "5 h". The alerts
  // above were built with the earlier label, so each gets the changed window assigned again.
  w.label = "duration";
  threshold.window = limit.window = reset.window = w;
  for (const auto& c : cases) {
    app::set_current_locale(c.locale);
    EXPECT_EQ(alert_notification_text(threshold), c.threshold) << c.locale;
    EXPECT_EQ(alert_notification_text(limit), c.limit) << c.locale;
    EXPECT_EQ(alert_notification_text(reset), c.reset) << c.locale;
  }
  // The locale is shared by the whole process. The refresh test further down expects Portuguese
  // texts without setting a locale itself.
  app::set_current_locale("pt-BR");
}

namespace {

class RecordingNotifier : public platform::Notifier {
 public:
  std::string show(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    // Recorded before the failure is returned, so a test can see the attempt although the notifier
    // reports an error.
    shown.emplace_back(title, body);
    return "the server said no";  // a failure is ignored by the refresh
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
};

// Two Codex profiles whose "primary" window reports the fraction set here.
struct RefreshFixture {
  RefreshFixture() {
    // The two profile folders are written before the notch state is set up, and the notifier is
    // replaced before the first refresh can use it.
    TempHome::write(env.home() / ".codex" / "config.toml", "");
    TempHome::write(env.home() / ".codex-work" / "config.toml", "");
    registry = std::make_shared<app::StateRegistry>();
    app = std::make_shared<fakes::FakeApp>();
    notch = setup_notch_state(app, registry);
    notifier = std::make_shared<RecordingNotifier>();
    notch->notifier = notifier;
    prefs::Preferences p = prefs::default_preferences();
    p.notch.alerts = {true, true, true};
    registry->manage(std::make_shared<prefs::PrefsState>(p));
    // Takes the place of the real fetch and notes which profile was asked for. The lock and the
    // atomic fraction allow calls from several threads at once. It captures `this`, so the fixture
    // must stay where it was built.
    options.provider = [this](const usage::UsageFetchInput& in) -> usage::UsageFetchResult {
      {
        std::lock_guard lk(mu);
        fetched.push_back(in.target.id);
      }
      usage::FetchedUsage u;
      u.source = "chatgptApi";
      u.windows = {usage::LimitWindow{"primary", std::nullopt, "session", fraction.load(), std::nullopt, std::nullopt}};
      return u;
    };
  }
  void refresh(std::optional<std::string> id = std::nullopt) { notch_refresh_usage(*notch, id, options); }
  // Hands out the ids and empties the list, so each check sees only what was fetched since the one
  // before.
  std::vector<std::string> take_fetched() {
    std::lock_guard lk(mu);
    auto out = fetched;
    fetched.clear();
    return out;
  }

  // Members are destroyed in reverse order, so the temporary home, declared first, outlasts the
  // notch state that works on it.
  TempHome env;
  std::shared_ptr<app::StateRegistry> registry;
  std::shared_ptr<fakes::FakeApp> app;
  std::shared_ptr<NotchState> notch;
  std::shared_ptr<RecordingNotifier> notifier;
  usage::CollectorOptions options;
  std::atomic<double> fraction{0.5};
  std::mutex mu;
  std::vector<std::string> fetched;
};

}  // namespace

TEST(UsageRefresh, CollectsPublishesAndNotifies) {
  RefreshFixture f;
  f.refresh();
  auto fetched = f.take_fetched();
  // The order in which profiles are fetched is not part of the expectation; the order in the
  // published event is, as the checks below read it by index.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"codex", "codex-work"}));
  auto usage_events = f.app->events_named(kUsageEvent);
  ASSERT_EQ(usage_events.size(), 1u);
  ASSERT_EQ(usage_events[0].size(), 2u);
  EXPECT_EQ(usage_events[0][0]["id"], "codex");
  EXPECT_EQ(usage_events[0][0]["windows"][0]["usedFraction"], 0.5);
  EXPECT_TRUE(f.notifier->shown.empty()) << "the first sight is silent";

  // One profile: only it is fetched, but every profile is published and evaluated.
  f.fraction = 0.9;
  // The provider would now answer 0.9 for either profile, but "codex" is not asked and keeps its
  // stored 0.5. That is why only one of the two crosses the mark.
  f.refresh("codex-work");
  EXPECT_EQ(f.take_fetched(), (std::vector<std::string>{"codex-work"}));
  usage_events = f.app->events_named(kUsageEvent);
  ASSERT_EQ(usage_events.size(), 2u);
  EXPECT_EQ(usage_events[1].size(), 2u);
  ASSERT_EQ(f.notifier->shown.size(), 1u) << "only the profile that crossed 80";
  EXPECT_EQ(f.notifier->shown[0], std::make_pair(std::string("Codex \u00B7 work est\u00E1 em 80%"),
                                                 std::string("80% do limite da sess\u00E3o atual j\u00E1 foi usado.")));

  // An id that is no notch target: nothing at all.
  f.refresh("nobody");
  EXPECT_TRUE(f.take_fetched().empty());
  EXPECT_EQ(f.app->events_named(kUsageEvent).size(), 2u);
  EXPECT_EQ(f.notifier->shown.size(), 1u);
}
