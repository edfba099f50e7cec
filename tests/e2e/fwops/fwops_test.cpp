// Menus, the tray and notifications through the page of the real program,
// on a private session bus with fakes of the notification service and of a
// tray host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "fake_bus.h"
#include "page_call.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmor;
using e2e::eventually;
using e2e::g_host;
using e2e::on_main;
using e2e::page;
using nlohmann::json;

namespace {

// Both are set once by configure(), which main calls before it starts the host and so before the
// thread that runs the tests exists; the tests then read them without a lock. bus is non-null even
// when the daemon failed to start, so a test must check bus_started before it uses bus.
e2e::FakeBus* bus = nullptr;
bool bus_started = false;

// The default of -1 stands for "not found": popup_item returns it untouched when no shown menu has
// the label, and a caller tells the two apart with x >= 0.
struct Point {
  int x = -1, y = -1;
};

// The screen position of the middle of the shown popup menu's item labelled `label`.
Point popup_item(const std::string& label) {
  // The tests run on a thread of their own while GTK belongs to the main thread, so the whole walk
  // over the widgets runs there and just the plain coordinates come back.
  return on_main([label] {
    Point p;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
      // GTK puts a popup menu inside a toplevel window of its own, as that window's child. Such a
      // window can stay in the list while the menu is closed, so without the mapped check a hidden
      // menu would yield a position that nobody can click.
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
      GList* items = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* i = items; i; i = i->next) {
        // The label widget is found through data attached to the item; entries without that data
        // are skipped. The comparison is with the displayed text, from which GTK has already taken
        // the mnemonic underscores.
        auto* label_widget = g_object_get_data(G_OBJECT(i->data), "velmor-label");
        if (!label_widget || gtk_label_get_text(GTK_LABEL(label_widget)) != label) continue;
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(i->data), &a);
        int wx = 0, wy = 0, ox = 0, oy = 0;
        // The middle of the item is first expressed relative to its popup window, then moved by
        // that window's place on the screen. A 200 by 30 item whose top left corner is at (0, 60)
        // in a window at (40, 50) gives wx = 100 and wy = 75, hence the point (140, 125).
        gtk_widget_translate_coordinates(GTK_WIDGET(i->data), top, a.width / 2, a.height / 2, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        p = {ox + wx, oy + wy};
      }
      // This frees the list cells alone; the menu still owns the items in it.
      g_list_free(items);
    }
    g_list_free(all);
    return p;
  });
}

// Uses the same test for an open menu as popup_item but ignores labels, so an open submenu or a
// menu dropped from the menu bar counts too.
bool popup_shown() {
  return on_main([] {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
      if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown = true;
    }
    g_list_free(all);
    return shown;
  });
}

// Sends a real pointer click through the X server over a connection of its own, so it can run on
// the test thread without touching GTK's connection. A failed ASSERT here leaves this function but
// not the calling test.
void click_at(Point p) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // The screen number -1 means the screen the pointer is on. The last argument is a delay in
  // milliseconds, and CurrentTime is 0, so the event is sent without one.
  XTestFakeMotionEvent(x, -1, p.x, p.y, CurrentTime);
  XFlush(x);
  // A second move by one pixel guarantees that the pointer really moves even if it already rested
  // on p; otherwise the menu might get no motion and not select the item below the pointer.
  XTestFakeMotionEvent(x, -1, p.x + 1, p.y, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  XCloseDisplay(x);
}

// The first script builds the menu and opens it, the click comes from the X server, and a second
// script reads what arrived. Each page() call is a function with its own scope, so the rids and
// the event list are kept on window to survive between the two.
TEST(FrameworkMenus, PopupItemChosenWithAClickReachesThePageAndTogglesItsCheck) {
  json made = page(R"(
    window.__menuEvents = [];
    const seen = id => window.__menuEvents.push(id);
    const [openRid, openId] = await V.invoke("plugin:menu|new", {kind: "MenuItem", options: {id: "open", text: "Open"}, handler: new V.Channel(seen)});
    const [wrapRid] = await V.invoke("plugin:menu|new", {kind: "Check", options: {id: "wrap", text: "Word wrap", checked: false}, handler: new V.Channel(seen)});
    const [menuRid] = await V.invoke("plugin:menu|new", {kind: "Menu", options: {items: [[openRid, "MenuItem"], {item: "Separator"}, [wrapRid, "Check"]]}, handler: new V.Channel(seen)});
    window.__menu = {openRid, wrapRid, menuRid};
    const before = await V.invoke("plugin:menu|is_checked", {rid: wrapRid});
    const popup = await V.invoke("plugin:menu|popup", {rid: menuRid, kind: "Menu", window: null, at: {Logical: {x: 40, y: 50}}}).catch(fail);
    return {openId, before, popup};
  )");
  EXPECT_EQ(made["openId"], "open");
  EXPECT_EQ(made["before"], false);
  EXPECT_TRUE(made["popup"].is_null()) << made;

  // The reply to popup does not show that the menu is already on the screen, so the test polls
  // until the item has a position. The position is then read once more because eventually() hands
  // back just a bool.
  ASSERT_TRUE(eventually([] { return popup_item("Word wrap").x >= 0; })) << "the popup menu did not open";
  Point wrap = popup_item("Word wrap");
  // The menu takes a click only once it has settled under the pointer.
  ASSERT_TRUE(eventually([&] {
    // Each round clicks and then looks whether the menu has gone. The loop ends with the click
    // that closed it, which matters because exactly one event is expected below.
    click_at(wrap);
    return !popup_shown();
  })) << "the click did not choose the item";

  // The event travels to the page on its own, so the script waits for it for up to 5 seconds.
  // until() does not reject when time runs out; the list would then be empty and the comparison
  // below would fail.
  json after = page(R"(
    await until(() => window.__menuEvents.length > 0, 5000);
    const checked = await V.invoke("plugin:menu|is_checked", {rid: window.__menu.wrapRid});
    return {events: window.__menuEvents, checked};
  )");
  // The handlers of both items and of the menu push into the same list, so an event from a wrong
  // item or a doubled one would show up here as an extra entry. The check mark went from false to
  // true through the click alone, as the page never calls set_checked.
  EXPECT_EQ(after["events"], json::array({"wrap"}));
  EXPECT_EQ(after["checked"], true);
}

// Works through one menu from creation to release. Its entries come back as [rid, id, kind], which
// is why the script uses slice(1) and i[1], i[2] to drop the rid, a number the test cannot
// predict. Calls expected to be refused end in catch(fail), so they return {error} instead of
// failing the whole script.
TEST(FrameworkMenus, ItemsTheirStateAndRelease) {
  json r = page(R"(
    const [menuRid] = await V.invoke("plugin:menu|new", {kind: "Menu", options: {items: [
      {id: "a", text: "&Alpha"}, {id: "b", text: "Beta", checked: true, accelerator: "CmdOrCtrl+Shift+B"}]}});
    const items = await V.invoke("plugin:menu|items", {rid: menuRid, kind: "Menu"});
    const [checkRid] = items[1].slice(0, 1);
    const checked = await V.invoke("plugin:menu|is_checked", {rid: checkRid});
    await V.invoke("plugin:menu|set_checked", {rid: checkRid, checked: false});
    const unchecked = await V.invoke("plugin:menu|is_checked", {rid: checkRid});
    await V.invoke("plugin:menu|set_text", {rid: checkRid, kind: "Check", text: "Bravo"});
    await V.invoke("plugin:menu|set_enabled", {rid: checkRid, kind: "Check", enabled: false});
    const text = await V.invoke("plugin:menu|text", {rid: checkRid, kind: "Check"});
    const enabled = await V.invoke("plugin:menu|is_enabled", {rid: checkRid, kind: "Check"});
    const [subRid] = await V.invoke("plugin:menu|new", {kind: "Submenu", options: {id: "more", text: "More", items: [{id: "deep", text: "Deep"}]}});
    await V.invoke("plugin:menu|insert", {rid: menuRid, kind: "Menu", items: [[subRid, "Submenu"]], position: 1});
    await V.invoke("plugin:menu|prepend", {rid: menuRid, kind: "Menu", items: [{item: "Copy"}]});
    const order = (await V.invoke("plugin:menu|items", {rid: menuRid, kind: "Menu"})).map(i => [i[1], i[2]]);
    const deep = await V.invoke("plugin:menu|get", {rid: menuRid, kind: "Menu", id: "deep"});
    const missing = await V.invoke("plugin:menu|get", {rid: menuRid, kind: "Menu", id: "nope"});
    const removed = await V.invoke("plugin:menu|remove_at", {rid: menuRid, kind: "Menu", position: 0});
    const past = await V.invoke("plugin:menu|remove_at", {rid: menuRid, kind: "Menu", position: 9}).catch(fail);
    await V.invoke("plugin:menu|remove", {rid: menuRid, kind: "Menu", item: [subRid, "Submenu"]});
    const left = (await V.invoke("plugin:menu|items", {rid: menuRid, kind: "Menu"})).map(i => i[1]);
    const errors = {
      accelerator: await V.invoke("plugin:menu|set_accelerator", {rid: checkRid, kind: "Check", accelerator: "Ctrl+Nothing"}).catch(fail),
      wrongKind: await V.invoke("plugin:menu|is_checked", {rid: menuRid}).catch(fail),
      notAMenu: await V.invoke("plugin:menu|append", {rid: checkRid, kind: "Check", items: []}).catch(fail),
      badItem: await V.invoke("plugin:menu|append", {rid: menuRid, kind: "Menu", items: [{id: "x"}]}).catch(fail),
      itself: await V.invoke("plugin:menu|append", {rid: subRid, kind: "Submenu", items: [[subRid, "Submenu"]]}).catch(fail),
      cycle: await (async () => {
        const [innerRid] = await V.invoke("plugin:menu|new", {kind: "Submenu", options: {text: "Inner", items: [[subRid, "Submenu"]]}});
        return V.invoke("plugin:menu|append", {rid: subRid, kind: "Submenu", items: [[innerRid, "Submenu"]]}).catch(fail);
      })(),
      noPosition: await V.invoke("plugin:menu|remove_at", {rid: menuRid, kind: "Menu"}).catch(fail),
    };
    const macOnly = [
      await V.invoke("plugin:menu|set_as_app_menu", {rid: menuRid}),
      await V.invoke("plugin:menu|set_as_help_menu_for_nsapp", {rid: subRid}),
      await V.invoke("plugin:menu|set_as_windows_menu_for_nsapp", {rid: subRid}),
    ];
    await V.invoke("plugin:resources|close", {rid: checkRid});
    const closed = await V.invoke("plugin:menu|text", {rid: checkRid, kind: "Check"}).catch(fail);
    return {checked, unchecked, text, enabled, order, deep: deep && deep.slice(1), missing, removed: removed.slice(1),
            past, left, errors, macOnly, closed};
  )");
  EXPECT_EQ(r["checked"], true);
  EXPECT_EQ(r["unchecked"], false);
  EXPECT_EQ(r["text"], "Bravo");
  EXPECT_EQ(r["enabled"], false);
  // The menu starts as [a, b]. Inserting the submenu at position 1 gives [a, more, b], and
  // prepending Copy gives [Copy, a, more, b], so the four entries below also prove that positions
  // count from zero.
  ASSERT_EQ(r["order"].size(), 4u) << r;
  EXPECT_EQ(r["order"][0][1], "Predefined");
  EXPECT_EQ(r["order"][1], json::array({"a", "MenuItem"}));
  EXPECT_EQ(r["order"][2], json::array({"more", "Submenu"}));
  EXPECT_EQ(r["order"][3], json::array({"b", "Check"}));
  // "deep" sits inside the submenu "more", so get must search below the top level too. An unknown
  // id gives null and not a rejection.
  EXPECT_EQ(r["deep"], json::array({"deep", "MenuItem"}));
  EXPECT_TRUE(r["missing"].is_null());
  EXPECT_EQ(r["removed"][1], "Predefined");
  // Removing position 0 took Copy away and left three entries, so 9 is out of range and the
  // message names 3 as the bound. The failed call must leave the menu as it was: removing "more"
  // afterwards leaves [a, b].
  EXPECT_EQ(r["past"]["error"],
            "invalid args `position` for command `remove_at`: invalid value: integer `9`, expected a position below 3");
  EXPECT_EQ(r["left"], json::array({"a", "b"}));
  // A call that wrongly succeeded would have returned a value without an "error" key, and the name
  // printed tells which one it was.
  for (auto& [name, e] : r["errors"].items()) EXPECT_TRUE(e.contains("error")) << name << ": " << e;
  EXPECT_NE(r["errors"]["accelerator"]["error"].get<std::string>().find("Ctrl+Nothing"), std::string::npos);
  // "itself" puts the submenu directly into itself. "cycle" takes one step more: Inner already
  // holds the submenu, and adding Inner to the submenu would close the ring. Both must be caught
  // before GTK sees the nesting, since a widget tree cannot contain a loop.
  EXPECT_EQ(r["errors"]["itself"]["error"], "a menu cannot contain itself");
  EXPECT_EQ(r["errors"]["cycle"]["error"], "a menu cannot contain itself");
  // These three calls have no catch, so a rejection would fail the script: on this platform they
  // must succeed and do nothing but return null.
  EXPECT_EQ(r["macOnly"], json::array({nullptr, nullptr, nullptr}));
  // Closing the resource makes its rid invalid, so a later use of it must be refused.
  EXPECT_TRUE(r["closed"].contains("error")) << r["closed"];
}

// Setting a window menu returns the one it replaces. The first call must return null, so no
// earlier test in this program run may have left a window menu behind; the second must return the
// menu set by the first.
TEST(FrameworkMenus, WindowMenuShowsAboveThePage) {
  json r = page(R"(
    const [menuRid] = await V.invoke("plugin:menu|new", {kind: "Menu", options: {items: [{id: "file", text: "File", items: [{id: "q", text: "Quit soon"}]}]}});
    const first = await V.invoke("plugin:menu|set_as_window_menu", {rid: menuRid, window: null});
    const [otherRid] = await V.invoke("plugin:menu|create_default", {});
    const previous = await V.invoke("plugin:menu|set_as_window_menu", {rid: otherRid, window: null});
    const topLevel = (await V.invoke("plugin:menu|items", {rid: otherRid, kind: "Menu"})).map(i => i[2]);
    return {first, previous: previous && previous[1], topLevel, still: document.body !== null};
  )");
  EXPECT_TRUE(r["first"].is_null());
  EXPECT_TRUE(r["previous"].is_string()) << r;
  EXPECT_EQ(r["topLevel"], json::array({"Submenu", "Submenu", "Submenu", "Submenu"}));
  // The menu bar is expected as a sibling of the web view in the same container. Each visible bar
  // adds 1, so a first bar left standing after the replacement would make the count 2.
  int bars = on_main([] {
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(g_host->view()));
    int n = 0;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* k = kids; k; k = k->next) n += GTK_IS_MENU_BAR(k->data) && gtk_widget_get_visible(GTK_WIDGET(k->data));
    g_list_free(kids);
    return n;
  });
  EXPECT_EQ(bars, 1);
}

// The full error text is compared because it separates a command that does not exist from one that
// exists but failed.
TEST(FrameworkWindow, MobileQueriesAreNotCommandsOnTheDesktop) {
  json r = page(R"(
    return {
      activity: await V.invoke("plugin:window|activity_name", {label: "main"}).catch(fail),
      scene: await V.invoke("plugin:window|scene_identifier", {label: "main"}).catch(fail),
      channels: await V.invoke("plugin:notification|list_channels", {}).catch(fail),
    };
  )");
  EXPECT_EQ(r["activity"]["error"], "Command activity_name not found");
  EXPECT_EQ(r["scene"]["error"], "Command scene_identifier not found");
  EXPECT_EQ(r["channels"]["error"], "Command list_channels not found");
}

// Follows two notifications through the page and the fake service side by side: after each command
// the page's view of what is active is compared with what the service received or closed.
TEST(FrameworkNotifications, BatchCancelAndActionsThroughTheService) {
  ASSERT_TRUE(bus_started);
  json r = page(R"(
    window.__actions = [];
    await V.invoke("plugin:notification|register_action_types", {types: [{id: "build", actions: [{id: "open-log", title: "Open log"}]}]});
    await V.invoke("plugin:notification|register_listener", {event: "actionPerformed", handler: new V.Channel(m => window.__actions.push(m))});
    const batch = await V.invoke("plugin:notification|batch", {notifications: [
      {id: 11, title: "Limit near", body: "80% used"},
      {id: 12, title: "Build done", body: "all green", actionTypeId: "build"}]}).catch(fail);
    const active = (await V.invoke("plugin:notification|get_active")).map(n => [n.id, n.title]);
    const pending = await V.invoke("plugin:notification|get_pending");
    return {batch, active, pending};
  )");
  EXPECT_TRUE(r["batch"].is_null()) << r;
  EXPECT_EQ(r["active"], json::parse(R"([[11, "Limit near"], [12, "Build done"]])"));
  EXPECT_EQ(r["pending"], json::array());
  // The exact size and the fixed indexes 0 and 1 count from the start of the bus, so no test that
  // shows a notification may run before this one. Later tests remember the count at their start
  // instead.
  auto shown = bus->notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Limit near");
  EXPECT_EQ(shown[0].body, "80% used");
  EXPECT_TRUE(shown[0].actions.empty());
  EXPECT_EQ(shown[1].summary, "Build done");
  // Only the second notification names the action type "build", so it alone carries actions: the
  // action's id as the key, followed by its title as the label.
  EXPECT_EQ(shown[1].actions, (std::vector<std::string>{"open-log", "Open log"}));

  json cancelled = page(R"(
    await V.invoke("plugin:notification|cancel", {notifications: [11]});
    return (await V.invoke("plugin:notification|get_active")).map(n => n.id);
  )");
  EXPECT_EQ(cancelled, json::array({12}));
  shown = bus->notifications();
  // The fake keeps a closed notification in its list and marks it, so index 1 still means "Build
  // done" after the first one was cancelled.
  EXPECT_TRUE(shown[0].closed);
  EXPECT_FALSE(shown[1].closed);

  // The service knows the notification by the number it gave out itself, not by the page's 12. The
  // program has to translate it back, which the id in the event checks below.
  bus->invoke_action(shown[1].server_id, "open-log");
  json acted = page(R"(
    await until(() => window.__actions.length > 0, 5000);
    return window.__actions;
  )");
  ASSERT_EQ(acted.size(), 1u) << acted;
  EXPECT_EQ(acted[0]["actionId"], "open-log");
  EXPECT_EQ(acted[0]["notification"]["id"], 12);
  EXPECT_EQ(acted[0]["notification"]["title"], "Build done");

  // No ids are given, so whatever is still active goes. The service must have been told as well,
  // hence the look at its closed mark.
  json removed = page(R"(
    await V.invoke("plugin:notification|remove_active", {});
    return await V.invoke("plugin:notification|get_active");
  )");
  EXPECT_EQ(removed, json::array());
  EXPECT_TRUE(bus->notifications()[1].closed);
}

// "Later" is due in 600000 ms, ten minutes, far beyond the test, and is cancelled; "Soon" is due
// in 300 ms. With 21 gone, an empty pending list means that 22 has been shown, so the script waits
// for that instead of sleeping for a fixed time.
TEST(FrameworkNotifications, ScheduledOnesWaitUntilTheirDateOrACancel) {
  ASSERT_TRUE(bus_started);
  const size_t before = bus->notifications().size();
  json r = page(R"(
    const at = ms => ({at: {date: new Date(Date.now() + ms).toISOString(), repeating: false, allowWhileIdle: false}});
    await V.invoke("plugin:notification|batch", {notifications: [
      {id: 21, title: "Later", schedule: at(600000)},
      {id: 22, title: "Soon", schedule: at(300)}]});
    const waiting = (await V.invoke("plugin:notification|get_pending")).map(n => [n.id, n.title]);
    await V.invoke("plugin:notification|cancel", {notifications: [21]});
    await until(async () => (await V.invoke("plugin:notification|get_pending")).length === 0, 5000);
    const left = await V.invoke("plugin:notification|get_pending");
    const active = (await V.invoke("plugin:notification|get_active")).map(n => n.id);
    const refused = {
      unknownUnit: await V.invoke("plugin:notification|notify", {options: {title: "x", schedule: {every: {interval: "fortnight", count: 1}}}}).catch(fail),
      badDate: await V.invoke("plugin:notification|notify", {options: {title: "x", schedule: {at: {date: "tomorrow"}}}}).catch(fail),
      badId: await V.invoke("plugin:notification|notify", {options: {id: 2 ** 40, title: "x"}}).catch(fail),
    };
    await V.invoke("plugin:notification|cancel", {});
    return {waiting, left, active, refused};
  )");
  EXPECT_EQ(r["waiting"], json::parse(R"([[21, "Later"], [22, "Soon"]])"));
  EXPECT_EQ(r["left"], json::array());
  EXPECT_EQ(r["active"], json::array({22}));
  // Refused are an unknown unit, a date that does not parse, and the id 2 ** 40 = 1099511627776,
  // which does not fit in 32 bits.
  for (auto& [name, e] : r["refused"].items()) EXPECT_TRUE(e.contains("error")) << name << ": " << e;
  auto shown = bus->notifications();
  // Exactly one more than at the start: the cancelled notification did not appear, and neither did
  // any of the refused ones.
  ASSERT_EQ(shown.size(), before + 1);
  EXPECT_EQ(shown.back().summary, "Soon");
}

// The number of showings of notifications titled `title` since the first `from`.
size_t showings_of(const std::string& title, size_t from) {
  auto shown = bus->notifications();
  size_t n = 0;
  // A match adds 1 and a mismatch 0. If `from` is at or past the end of the list, the loop does
  // not run and the result is 0.
  for (size_t i = from; i < shown.size(); ++i) n += shown[i].summary == title;
  return n;
}

// Sets up three forms of repetition: a fixed interval, a date marked as repeating, and a calendar
// pattern that matches second 0 of a minute. Unlike a single scheduled notification, these must
// stay pending after they have been shown.
TEST(FrameworkNotifications, RepeatingSchedulesShowAgainAndAgainUntilCancelled) {
  ASSERT_TRUE(bus_started);
  const size_t before = bus->notifications().size();
  json r = page(R"(
    const every = await V.invoke("plugin:notification|notify", {options: {id: 31, title: "Each second", schedule: {every: {interval: "second", count: 1}}}}).catch(fail);
    const repeating = await V.invoke("plugin:notification|notify", {options: {id: 32, title: "Each 400 ms", schedule: {at: {date: new Date(Date.now() + 400).toISOString(), repeating: true}}}}).catch(fail);
    const calendar = await V.invoke("plugin:notification|notify", {options: {id: 33, title: "Each minute", schedule: {interval: {interval: {second: 0}}}}}).catch(fail);
    const pending = (await V.invoke("plugin:notification|get_pending")).map(n => n.id);
    return {every, repeating, calendar, pending};
  )");
  EXPECT_TRUE(r["every"].is_null()) << r;
  EXPECT_TRUE(r["repeating"].is_null()) << r;
  EXPECT_TRUE(r["calendar"].is_null()) << r;
  EXPECT_EQ(r["pending"], json::array({31, 32, 33}));

  // Three showings a second apart need about 3 seconds, so 8 leave room for a slow machine. The
  // next wait counts from the same `before`, so showings that came during this one count there
  // too.
  EXPECT_TRUE(eventually([&] { return showings_of("Each second", before) >= 3; }, 8000))
      << showings_of("Each second", before) << " showings each second";
  EXPECT_TRUE(eventually([&] { return showings_of("Each 400 ms", before) >= 4; }, 8000))
      << showings_of("Each 400 ms", before) << " showings each 400 ms";
  json after = page(R"(
    const still = (await V.invoke("plugin:notification|get_pending")).map(n => n.id);
    // 33 shows only when a minute begins during the test: leave it out.
    const active = (await V.invoke("plugin:notification|get_active")).map(n => n.id).filter(id => id === 31 || id === 32);
    await V.invoke("plugin:notification|cancel", {notifications: [31, 32, 33]});
    return {still, active, left: await V.invoke("plugin:notification|get_pending")};
  )");
  EXPECT_EQ(after["still"], json::array({31, 32, 33}));
  // By now each of the two has been shown at least three times; a single entry per id shows that
  // the repeats did not pile up.
  EXPECT_EQ(after["active"], json::array({31, 32})) << "a repeated showing replaces the earlier one";
  EXPECT_EQ(after["left"], json::array());
  // The count is taken after the cancel has returned. The 1500 ms pause then covers one whole
  // period of the second-long schedule and three of the 400 ms one (1200 ms). The total is
  // compared, not the count per title, so a late showing of 33 would be noticed too.
  const size_t cancelled_at = bus->notifications().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(bus->notifications().size(), cancelled_at) << "a cancelled schedule showed again";
}

// The order matters: the refusal has to be checked before own_watcher(), because this test never
// gives the name up again. The same id is used for both attempts, so a refused tray must not keep
// the id occupied.
TEST(FrameworkTray, NeedsATrayHostThenRegistersWithTitleAndMenu) {
  ASSERT_TRUE(bus_started);
  json without = page(R"(
    return await V.invoke("plugin:tray|new", {options: {id: "main-tray", title: "Velmor"}, handler: new V.Channel(() => {})}).catch(fail);
  )");
  EXPECT_EQ(without["error"], "the system tray is not available on this desktop");

  bus->own_watcher();
  // The page's icon folder holds a link where the first icon file would go.
  char tmpl[] = "/tmp/velmor-fwops-icons-XXXXXX";
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array and not a string literal.
  const std::filesystem::path icons = ::mkdtemp(tmpl);
  const auto victim = icons / "victim";
  { std::ofstream(victim) << "keep"; }
  // Writing through this link would overwrite the file "victim". The checks further down therefore
  // expect the program to skip number 1 and leave the content "keep" alone.
  std::filesystem::create_symlink(victim, icons / "tray-icon-main-tray-1.png");
  // dump() turns the path into a quoted and escaped JavaScript string, which makes it a valid
  // constant at the head of the script. The icon is 16 * 16 pixels of 4 bytes, 1024 values in
  // total.
  json made = page("const iconDir = " + json(icons.string()).dump() + ";\n" + R"(
    const [menuRid] = await V.invoke("plugin:menu|new", {kind: "Menu", options: {items: [{id: "show", text: "Show Velmor"}, {id: "quit", text: "Quit"}]}});
    const icon = await V.invoke("plugin:image|new", {rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16});
    const tray = await V.invoke("plugin:tray|new", {options: {id: "main-tray", title: "Velmor", tooltip: "Velmor", icon, menu: [menuRid, "Menu"], tempDirPath: iconDir}, handler: new V.Channel(() => {})}).catch(fail);
    const again = await V.invoke("plugin:tray|get_by_id", {id: "main-tray"});
    const none = await V.invoke("plugin:tray|get_by_id", {id: "other"});
    return {tray, again, none};
  )");
  // A refusal would arrive as an {error} object, so this check comes before the reply is indexed
  // as [rid, id].
  ASSERT_TRUE(made["tray"].is_array()) << made;
  EXPECT_EQ(made["tray"][1], "main-tray");
  EXPECT_TRUE(made["again"].is_number());
  EXPECT_TRUE(made["none"].is_null());

  ASSERT_TRUE(eventually([] { return !bus->registered_items().empty(); })) << "the item did not register";
  auto item = bus->registered_items().front();
  // An item may register with an object path or with a bus name. A text starting with "/" is taken
  // as the path itself; for a bus name the item is looked up at the conventional path.
  std::string path = item.service.rfind("/", 0) == 0 ? item.service : "/StatusNotifierItem";
  // item_property hands over a reference that the caller releases, here and for the properties
  // below. The null check must stop the test first, because the value is read right after it.
  GVariant* title = bus->item_property(item.sender, path, "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Velmor");
  g_variant_unref(title);
  GVariant* icon_name = bus->item_property(item.sender, path, "IconName");
  ASSERT_NE(icon_name, nullptr);
  // The icon name has no extension, so "tray-icon-main-tray-2" becomes that name plus ".png" in
  // the icon folder. A name given as an absolute path works as well, since joining with an
  // absolute path drops the left side.
  const std::string icon_file = (icons / (std::string(g_variant_get_string(icon_name, nullptr)) + ".png")).string();
  g_variant_unref(icon_name);
  EXPECT_EQ(icon_file, (icons / "tray-icon-main-tray-2.png").string());
  // symlink_status looks at the entry itself without following it, so a link to a regular file
  // would fail here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(icon_file)));
  EXPECT_EQ((std::stringstream() << std::ifstream(victim).rdbuf()).str(), "keep");
  GVariant* menu = bus->item_property(item.sender, path, "Menu");
  ASSERT_NE(menu, nullptr);
  std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  // The menu is polled because its entries may reach the bus later than the item itself.
  EXPECT_TRUE(eventually([&] {
    return bus->menu_labels(item.sender, menu_path) == std::vector<std::string>{"Show Velmor", "Quit"};
  })) << "menu at "
      << menu_path;

  json hidden = page(R"(
    const rid = await V.invoke("plugin:tray|get_by_id", {id: "main-tray"});
    return await V.invoke("plugin:tray|set_visible", {rid, visible: false}).catch(fail);
  )");
  EXPECT_TRUE(hidden.is_null()) << hidden;
  // A hidden item stays on the bus and reports the status "Passive", so it can still be asked. A
  // missing answer counts as "not yet" and leads to another round.
  EXPECT_TRUE(eventually([&] {
    GVariant* status = bus->item_property(item.sender, path, "Status");
    bool passive = status && std::string(g_variant_get_string(status, nullptr)) == "Passive";
    if (status) g_variant_unref(status);
    return passive;
  }));

  // Closing the resource must remove the tray itself, not just the page's handle: the lookup by id
  // then gives null, and removing it by id is refused.
  json removed = page(R"(
    const rid = await V.invoke("plugin:tray|get_by_id", {id: "main-tray"});
    await V.invoke("plugin:resources|close", {rid});
    const afterClose = await V.invoke("plugin:tray|get_by_id", {id: "main-tray"});
    const second = await V.invoke("plugin:tray|remove_by_id", {id: "main-tray"}).catch(fail);
    return {afterClose, second};
  )");
  EXPECT_TRUE(removed["afterClose"].is_null()) << removed;
  EXPECT_EQ(removed["second"]["error"], "Can't find a tray associated with this id: main-tray");
  // With an error code remove_all does not throw, so a failed cleanup cannot fail the test. It
  // deletes links as links and does not follow them.
  std::error_code ec;
  std::filesystem::remove_all(icons, ec);
}

}  // namespace

namespace velmor::e2e {

// The private bus must be in place before the program first reaches the session bus.
void configure(host::RunOptions&) {
  // Static, because bus keeps pointing at it long after configure() has returned.
  static FakeBus fake;
  // The folder is made once. If that fails, the daemon's socket goes into /tmp itself.
  static std::string folder = [] {
    char tmpl[] = "/tmp/velmor-fwops-bus-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp");
  }();
  bus = &fake;
  // start() also sets DBUS_SESSION_BUS_ADDRESS, and main runs the host only after this returns, so
  // the program connects to the private bus and not to the user's.
  bus_started = fake.start(folder);
}

}  // namespace velmor::e2e
