#include <gtest/gtest.h>

#include "saved_fixture.h"
#include "workspace/terminal/terminal_loops.h"
#include "workspace/terminal/view_lease.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;

namespace {

struct Views : velmor::testing::SavedTerminals {
  uint32_t id = 0;
  // The base has registered the commands by now, so the terminal can be spawned here, at 80 by 24
  // and without a tag.
  Views() { id = spawn()["id"]; }

  json call(const std::string& name, json args) {
    args["id"] = id;
    auto a = run(name, args);
    EXPECT_TRUE(a.ok()) << name << ": " << error_of(a);
    return a.value;
  }
  std::string fails(const std::string& name, json args) {
    args["id"] = id;
    return error_of(run(name, args));
  }
  std::vector<json> view_events() { return app->events_named("pty://view"); }
  // Replaying to a remote subscriber is what subscribes the phone. Its channel is 100 plus its
  // number, which keeps it apart from the desktop's channel 1. The ASSERT macros return from the
  // function, so it has to be void.
  void attach_phone(uint64_t phone) {
    auto handle = m->terminal_handle(id);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->first->replay(SubscriberKey::remote(phone), app->recording_channel(100 + phone)));
  }
  void advance(std::chrono::milliseconds step) { clock.advance(step); }
};

TEST_F(Views, DesktopClaimRenewReleaseAndEveryChangeIsAnnounced) {
  auto claim = call("pty_view_claim", {{"cols", 80}, {"rows", 24}});
  EXPECT_EQ(claim, json({{"id", id}, {"cols", 80}, {"rows", 24}, {"owner", "local"}, {"leaseId", 2}, {"revision", 2}}));
  // A renewal keeps the lease id and raises only the revision; a claim or a release hands out a
  // new id, which makes the older ones worthless.
  auto renew = call("pty_view_renew", {{"leaseId", 2}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(renew["leaseId"], 2);
  EXPECT_EQ(renew["revision"], 3);
  EXPECT_EQ(fails("pty_view_renew", {{"leaseId", 1}, {"cols", 100}, {"rows", 30}}),
            app::tr("native.error.controlExpired"));
  auto release = call("pty_view_release", {{"leaseId", 2}});
  EXPECT_EQ(release["leaseId"], 3);
  // The renewal asked for 100 columns, and that replaced the 80 of the claim.
  EXPECT_EQ(release["cols"], 100) << "the desktop's remembered size";

  // Every payload is exactly the lease the command returned.
  auto events = view_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], claim);
  EXPECT_EQ(events[1], renew);
  EXPECT_EQ(events[2], release);
  EXPECT_EQ(run("pty_list", json::object()).value[0]["view"], release);

  // In each pair one value is out of range and the other is a size accepted above, so either
  // dimension alone must be enough to refuse.
  for (auto [cols, rows] : {std::pair{1, 24}, {501, 24}, {80, 0}, {80, 301}})
    EXPECT_EQ(fails("pty_view_claim", {{"cols", cols}, {"rows", rows}}), app::tr("native.error.terminalSize"));
  EXPECT_EQ(view_events().size(), 3u) << "a refused claim changes and announces nothing";
  // The size is valid here, so the error can only come from the unknown terminal.
  EXPECT_EQ(error_of(run("pty_view_claim", {{"id", 99}, {"cols", 80}, {"rows", 24}})),
            app::tr("native.error.sessionEnded"));
}

TEST_F(Views, PhoneLeaseLapsesOnTheTick) {
  ViewOwner phone = ViewOwner::remote(7);
  auto refused = claim_view(*m, id, phone, 40, 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error()), app::tr("native.error.subscribeBeforeControl"));

  attach_phone(7);
  // The desktop holds the view at this point, so this size is applied; the one sent after the
  // phone's claim is not.
  ASSERT_TRUE(run("pty_resize", {{"id", id}, {"cols", 90}, {"rows", 25}}).ok());
  auto lease = claim_view(*m, id, phone, 40, 20);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->owner, "remote");
  const auto before = view_events().size();
  // The desktop's resize while the phone holds the view is only remembered.
  ASSERT_TRUE(run("pty_resize", {{"id", id}, {"cols", 120}, {"rows", 40}}).ok());
  EXPECT_EQ(view_events().size(), before);
  EXPECT_EQ(ptys.last()->sizes().back().cols, 40);

  // The tick runs every 10 ms of real time, and the second period of an hour keeps the other loop
  // out of the test. During the 60 ms sleep several ticks pass while the lease clock stands still.
  TerminalLoops loops(*m, LoopPeriods{std::chrono::milliseconds(10), std::chrono::hours(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(view_events().size(), before) << "a lease within its 45 s stays";
  advance(std::chrono::seconds(44));
  // The renewal at 44 s starts a new 45 s, and the next step uses up exactly that. Reaching the
  // deadline already counts as expired, and renewing checks the clock itself without waiting for
  // the tick.
  EXPECT_TRUE(renew_view(*m, id, phone, lease->lease_id, 40, 20).ok()) << "renewed in time";
  advance(std::chrono::seconds(45));
  EXPECT_FALSE(renew_view(*m, id, phone, lease->lease_id, 40, 20).ok()) << "expired even before the tick";
  // One event comes from the renewal and one from the lapse; the refused renewal adds none.
  ASSERT_TRUE(wait_until([&] { return view_events().size() == before + 2; }));
  auto back = view_events().back();
  // The size is the one the desktop asked for while the phone had control. The revision rose
  // twice, for renewal and lapse, but the lease id only once, for the lapse.
  EXPECT_EQ(back, json({{"id", id},
                        {"cols", 120},
                        {"rows", 40},
                        {"owner", "local"},
                        {"leaseId", lease->lease_id + 1},
                        {"revision", lease->revision + 2}}));
  EXPECT_EQ(ptys.last()->sizes().back().cols, 120);
  loops.stop();
}

TEST_F(Views, TickAsleepWithoutPhoneViewsWakesForAClaim) {
  // Stored in the manager, because the claim is given only the manager and has to reach the
  // sleeping tick through it.
  m->loops = std::make_shared<TerminalLoops>(*m, LoopPeriods{std::chrono::milliseconds(10), std::chrono::hours(1)});
  // A pass has found no phone view by now, and the tick sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  attach_phone(7);
  auto lease = claim_view(*m, id, ViewOwner::remote(7), 40, 20);
  ASSERT_TRUE(lease.ok());
  // Counted after the claim, so that the one further event can only be the lapse.
  const auto before = view_events().size();
  advance(std::chrono::seconds(45));
  ASSERT_TRUE(wait_until([&] { return view_events().size() == before + 1; })) << "the claim woke the tick";
  EXPECT_EQ(view_events().back()["owner"], "local");
  m->loops->stop();
}

TEST_F(Views, PhoneThatLeavesLosesTheView) {
  attach_phone(7);
  auto lease = claim_view(*m, id, ViewOwner::remote(7), 40, 20);
  ASSERT_TRUE(lease.ok());
  // A desktop renew or release is refused; a desktop claim takes the view back.
  EXPECT_EQ(fails("pty_view_release", {{"leaseId", lease->lease_id}}), app::tr("native.error.controlExpired"));
  // Claiming again replaces the phone's own lease, so its current id is now one higher, which the
  // last check of this test relies on.
  ASSERT_TRUE(claim_view(*m, id, ViewOwner::remote(7), 40, 20).ok());

  detach_subscriber_everywhere(*m, 7);
  auto back = view_events().back();
  EXPECT_EQ(back["owner"], "local");
  EXPECT_EQ(back["cols"], 80) << "the spawn size stays the desktop's";
  // This is the id of the phone's latest lease; it is refused because the phone has left, not
  // because the number is old.
  EXPECT_FALSE(renew_view(*m, id, ViewOwner::remote(7), lease->lease_id + 1, 40, 20).ok());
}

TEST_F(Views, Presentation) {
  auto set = [&](json p) { return run("pty_presentation", {{"id", id}, {"presentation", p}}); };
  // The revision sent along is accepted but not used: the terminal counts its own, from 1 up, and
  // the list shows 2 and not 99.
  json p = {{"name", "api"},  {"subtitle", "server"}, {"color", "#a0b1c2"},
            {"pinned", true}, {"order", 3},           {"revision", 99}};
  EXPECT_EQ(set(p).value, 1);
  p["color"] = nullptr;
  EXPECT_EQ(set(p).value, 2);
  auto listed = run("pty_list", json::object()).value[0]["presentation"];
  EXPECT_EQ(listed, json({{"name", "api"},
                          {"subtitle", "server"},
                          {"color", nullptr},
                          {"pinned", true},
                          {"order", 3},
                          {"revision", 2}}));
  // The positional form gives name, subtitle, color, pinned and order, and leaves out the
  // revision.
  EXPECT_EQ(set(json::array({"n", "s", "red", false, 0})).value, 3);

  std::string accented;
  // Each of these letters takes two bytes. The limit of 120 counts characters, so 240 bytes pass
  // and one letter more does not.
  for (int i = 0; i < 120; ++i) accented += "\xC3\xA9";
  struct Case {
    json changes;
    bool ok;
  };
  // Control characters are refused in all their ranges, including DEL and U+0085, while the
  // no-break space U+00A0 passes. A color may be empty but not 33 characters long or hold brackets
  // and commas, and 100000 is the highest order.
  const std::vector<Case> cases = {
      {{{"name", accented}}, true},
      {{{"name", accented + "e"}}, false},
      {{{"subtitle", "a\tb"}}, false},
      {{{"subtitle", "a\xC2\x85"}}, false},
      {{{"subtitle", "a\x7f"}}, false},
      {{{"subtitle", "a\xC2\xA0"}}, true},
      {{{"color", "rgb(1,2,3)"}}, false},
      {{{"color", std::string(33, 'a')}}, false},
      {{{"color", ""}}, true},
      {{{"order", 100000}}, true},
      {{{"order", 100001}}, false},
  };
  for (const auto& c : cases) {
    // A valid presentation without a color, over which the case lays its one change, so a refusal
    // can come only from that member.
    json q = {{"name", "n"}, {"subtitle", "s"}, {"pinned", false}, {"order", 0}};
    q.update(c.changes);
    auto a = set(q);
    EXPECT_EQ(a.ok(), c.ok) << c.changes.dump();
    if (!c.ok) {
      EXPECT_EQ(error_of(a), app::tr("native.error.presentationInvalid"));
    }
  }
  // Binding errors: an extra key or a missing member.
  for (json bad : {json{{"name", "n"}, {"subtitle", "s"}, {"pinned", false}, {"order", 0}, {"x", 1}},
                   json{{"name", "n"}, {"subtitle", "s"}, {"order", 0}}}) {
    // Only the start is compared, since the rest of the message differs between the two cases.
    auto msg = error_of(set(bad));
    EXPECT_EQ(msg.rfind("invalid args `presentation` for command `pty_presentation`", 0), 0u) << msg;
  }
  EXPECT_EQ(error_of(run(
                "pty_presentation",
                {{"id", 99}, {"presentation", {{"name", "n"}, {"subtitle", "s"}, {"pinned", false}, {"order", 0}}}})),
            app::tr("native.error.sessionEnded"));
  // The terminal is unknown here as well, but the bad name is reported: the content is checked
  // before the terminal is looked up.
  EXPECT_EQ(error_of(run(
                "pty_presentation",
                {{"id", 99}, {"presentation", {{"name", "a\n"}, {"subtitle", "s"}, {"pinned", false}, {"order", 0}}}})),
            app::tr("native.error.presentationInvalid"));
}

}  // namespace
