/*
 * Checks how the notch state is assembled and what it hands out. Usage targets are found in the
 * home folder, then filtered, relabelled and ordered by the preferences. Setup loads the usage
 * archive from the data folder and puts the state into the registry, so the archive has to be
 * written before setup runs. Preferences can join the registry later, and the same state then
 * answers differently. The JSON tests pin the exact text of targets and sessions, including how
 * unset values appear.
 */
#include "notch/state/notch_state.h"

#include <gtest/gtest.h>

#include "fakes/fake_app.h"
#include "fakes/temp_home.h"
#include "notch/usage/usage_records.h"
#include "prefs/prefs_state.h"

using namespace velmor;
using namespace velmor::notch;
using velmor::fakes::TempHome;
using velmor::prefs::AgentKind;
namespace fs = std::filesystem;

namespace {

// Sets just the id, label and duplicate flag. The other members keep their defaults, which is why
// the serialized "codex" target below reports the provider "claude".
usage::UsageTarget target(const std::string& id, bool duplicate = false) {
  usage::UsageTarget t;
  t.id = id;
  t.label = "label-" + id;
  t.duplicate = duplicate;
  return t;
}

std::vector<std::string> ids_and_labels(const std::vector<usage::UsageTarget>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.id + "=" + t.label);
  return out;
}

}  // namespace

TEST(NotchTargets, PreferencesFilterRelabelAndOrder) {
  const std::vector<usage::UsageTarget> found = {target("claude", true), target("claude-work"), target("codex"),
                                                 target("codex-b")};
  struct Case {
    const char* what;
    prefs::NotchPreferences prefs;
    std::vector<std::string> expected;
  };
  prefs::NotchPreferences base;
  // Works on a copy of the defaults, so a change made for one case cannot leak into the next.
  auto with = [&](auto change) {
    prefs::NotchPreferences p = base;
    change(p);
    return p;
  };
  // In all cases but the one that turns hiding off, "claude" is missing unless its profile was
  // given an alias. An alias is trimmed before use: "  Home  " becomes "Home", and three blanks
  // leave the found label in place.
  const Case cases[] = {
      {"defaults hide the duplicate default folder",
       base,
       {"claude-work=label-claude-work", "codex=label-codex", "codex-b=label-codex-b"}},
      {"shown again under its alias",
       with([](auto& p) { p.profiles["claude"].alias = "  Home  "; }),
       {"claude=Home", "claude-work=label-claude-work", "codex=label-codex", "codex-b=label-codex-b"}},
      {"a blank alias still shows it, unrelabelled",
       with([](auto& p) { p.profiles["claude"].alias = "   "; }),
       {"claude=label-claude", "claude-work=label-claude-work", "codex=label-codex", "codex-b=label-codex-b"}},
      {"duplicates shown when not hidden; disabled dropped",
       with([](auto& p) {
         p.hideDefaultWhenDuplicate = false;
         p.profiles["codex"].enabled = false;
       }),
       {"claude=label-claude", "claude-work=label-claude-work", "codex-b=label-codex-b"}},
      {"order: last index counts, unknown ids ignored, the rest in discovery order",
       with([](auto& p) {
         // "codex" stands at 0 and 3 and the later index counts, so "codex-b" at 1 comes first.
         // "claude-work" is not in the list and follows the ordered ones.
         p.order = {"codex", "codex-b", "nobody", "codex"};
       }),
       {"codex-b=label-codex-b", "codex=label-codex", "claude-work=label-claude-work"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_and_labels(usage::apply_notch_prefs_to_targets(found, c.prefs)), c.expected) << c.what;

  auto all = usage::serialize_usage_targets({target("codex")});
  // Unset optionals are written as null instead of being left out, and the comparison of the whole
  // text also fixes the member order.
  EXPECT_EQ(all.dump(), R"([{"id":"codex","provider":"claude","slug":null,"configDir":"","account":null,)"
                        R"("accountKey":null,"plan":null,"label":"label-codex","duplicate":false}])");
}

TEST(NotchStateSetup, LoadsTheArchiveRegistersAndStops) {
  TempHome env;
  usage::ProviderSnapshot s;
  s.id = "codex";
  s.provider = "codex";
  s.label = "Codex";
  s.configDir = "/h/.codex";
  s.windows = {usage::LimitWindow{"primary", std::nullopt, "session", 0.5, std::nullopt, std::nullopt}};
  s.fetchedAtMs = 77;
  // One backoff ends an hour from now. The other ended one millisecond after the epoch, so loading
  // must drop it.
  usage::write_usage_archive(env.data(), {{"codex", s}}, {{"codex", usage::now_unix_ms() + 3'600'000}, {"old", 1}});

  // An empty config.toml is enough for the folder to be found as a Codex target.
  TempHome::write(env.home() / ".codex" / "config.toml", "");
  auto registry = std::make_shared<app::StateRegistry>();
  auto app = std::make_shared<fakes::FakeApp>();
  auto notch = setup_notch_state(app, registry);
  ASSERT_EQ(registry->get<NotchState>(), notch);
  EXPECT_FALSE(notch->running->load()) << "the threads' start sets it";
  EXPECT_EQ(notch->homeDir, env.home());
  EXPECT_EQ(notch->dataDir, env.data());
  {
    // The store's state is read under its mutex, and the block releases the lock before the calls
    // below.
    std::lock_guard lk(notch->usageStore->mu);
    const auto& st = notch->usageStore->state;
    ASSERT_EQ(st.archive.count("codex"), 1u);
    // A loaded snapshot is marked stale with its fetch time, 77, so old numbers are not taken for
    // current ones.
    EXPECT_EQ(st.archive.at("codex").status, usage::ProviderStatus::stale(77));
    EXPECT_EQ(st.backoff.count("codex"), 1u);
    EXPECT_EQ(st.backoff.count("old"), 0u);
    EXPECT_FALSE(st.last_collection_start.has_value());
  }

  // Without a preferences state the notch shows every enabled target; the list
  // is reused while at most 59 s old.
  EXPECT_EQ(ids_and_labels(notch_targets(*notch)), (std::vector<std::string>{"codex=Codex"}));
  TempHome::write(env.home() / ".codex-new" / "config.toml", "");
  // The notch_targets call above filled the cache, so the new folder stays unseen here, while the
  // direct search on the next line finds both.
  EXPECT_EQ(usage_targets_cached(*notch).size(), 1u);
  EXPECT_EQ(usage::usage_targets(env.home()).size(), 2u);

  // A preferences state is honoured.
  prefs::Preferences p = prefs::default_preferences();
  p.notch.profiles["codex"].alias = "Work";
  // Registered after setup and still honoured, so the preferences are looked up at the time of the
  // call.
  registry->manage(std::make_shared<prefs::PrefsState>(p));
  // The alias shows at once although the cached target list is reused: the preferences are applied
  // after the cache, not stored in it.
  EXPECT_EQ(ids_and_labels(notch_targets(*notch)), (std::vector<std::string>{"codex=Work"}));

  stop_notch(*notch);
  EXPECT_FALSE(notch->running->load());
  EXPECT_TRUE(notch->stopWork->load());
}

TEST(NotchSessions, JsonForm) {
  // The initializer is positional, so a member added to or moved within NotchSession shifts these
  // values.
  NotchSession s{"codex.rollout-1", "codex", "Codex",      "rollout",    SessionState::Success,
                 std::nullopt,      42,      std::nullopt, std::nullopt, std::nullopt};
  // Unset optionals are left out here, unlike in the target list where they become null. The keys
  // come in alphabetical order.
  EXPECT_EQ(notch_session_json(s).dump(),
            R"({"detail":"rollout","id":"codex.rollout-1","name":"Codex","profileId":"codex","sinceMs":42,)"
            R"("state":"success"})");
  s.waitingFor = "permission";
  s.pid = 7;
  s.cwd = "/p";
  s.ptyTag = "t1";
  s.state = SessionState::Waiting;
  EXPECT_EQ(notch_session_json(s).dump(),
            R"({"cwd":"/p","detail":"rollout","id":"codex.rollout-1","name":"Codex","pid":7,"profileId":"codex",)"
            R"("ptyTag":"t1","sinceMs":42,"state":"waiting","waitingFor":"permission"})");
}
