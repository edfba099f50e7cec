// The window "main" keeps the program's page: files dragged onto it with the
// real pointer reach the page as drag-and-drop events, and the page cannot be
// navigated away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/folders.h"
#include "e2e/harness.h"
#include "host/page_guard.h"

// Last: the X headers define macros (Status, Bool) that the program's headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmor;
using e2e::g_host;
using e2e::on_main;
using nlohmann::json;

namespace {

host::JsResult js(const std::string& body, int timeout_ms = 10000) { return host::call_js(*g_host, body, timeout_ms); }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Every policy decision the web view is asked for, seen before the guard answers.
std::mutex g_seen_mu;
std::vector<std::pair<int, std::string>> g_seen;

gboolean record_decision(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 3) return TRUE;
  auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
  int type = g_value_get_enum(&values[2]);
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    uri = webkit_uri_request_get_uri(
        webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
  else
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
  std::lock_guard lk(g_seen_mu);
  g_seen.emplace_back(type, uri ? uri : "");
  return TRUE;
}

bool decided(int type, const std::string& uri) {
  std::lock_guard lk(g_seen_mu);
  for (auto& [t, u] : g_seen)
    if (t == type && u == uri) return true;
  return false;
}

TEST(PageGuard, TopLevelDocumentStaysOnThePage) {
  static gulong hook = 0;
  on_main([] {
    if (!hook)
      hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, record_decision,
                                        nullptr, nullptr);
  });
  struct Case {
    std::string uri;
    int refused_at;  // the decision that refuses it
  };
  const std::vector<Case> cases = {
      {"https://example.invalid/", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION},
      {"file:///etc/hostname", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION},
      // A preview may load in a frame, never as the window's document.
      {"preview://pnokey/x.html", WEBKIT_POLICY_DECISION_TYPE_RESPONSE},
  };
  const std::string page = on_main([] { return std::string(webkit_web_view_get_uri(g_host->view())); });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The navigation runs from the page's own top-level document.
    auto set = js("window.__mark = " + std::to_string(i) +
                  "; setTimeout(() => { location.href = " + json(c.uri).dump() + "; }, 0); return true;");
    ASSERT_TRUE(set.ok) << set.error;
    // The web view itself may stop a page's step to a local file before asking.
    if (c.uri.rfind("file:", 0) != 0) {
      ASSERT_TRUE(eventually([&] { return decided(c.refused_at, c.uri); })) << c.uri;
    }
    auto after = js("await new Promise(r => setTimeout(r, 300)); return {mark: window.__mark, href: location.href};");
    ASSERT_TRUE(after.ok) << c.uri << ": " << after.error;
    EXPECT_EQ(after.value, (json{{"mark", i}, {"href", page}})) << c.uri;
  }
  auto opened = js(R"(
    const w = window.open("https://example.invalid/", "_blank");
    return w === null;
  )");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_TRUE(opened.value.get<bool>());
  EXPECT_EQ(on_main([] { return std::string(webkit_web_view_get_uri(g_host->view())); }), page);
}

// The source of a real drag: a small window of its own offering files.
struct DragSource {
  GtkWidget* window = nullptr;
  std::string uris;
  bool began = false;
};

TEST(PageGuard, FilesDroppedWithThePointerReachThePageAsDropEvents) {
  char tmpl[] = "/tmp/velmor-drop-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string a = dir + "/notes one.txt", b = dir + "/b.md";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";

  auto listening = js(R"(
    window.__drops = {enter: [], over: 0, drop: [], leave: 0};
    const V = window.__VELMOR__;
    window.__mark = "before-drop";
    await V.listen("window://drag-enter", e => window.__drops.enter.push(e.payload));
    await V.listen("window://drag-over", e => { window.__drops.over++; });
    await V.listen("window://drag-drop", e => window.__drops.drop.push(e.payload));
    await V.listen("window://drag-leave", e => { window.__drops.leave++; });
    return true;
  )");
  ASSERT_TRUE(listening.ok) << listening.error;

  auto source = std::make_shared<DragSource>();
  for (const auto& p : {a, b}) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    source->uris += std::string(uri) + "\n";
    g_free(uri);
  }
  // Where the pointer starts (inside the source) and ends (the web view's middle).
  struct Points {
    int sx, sy, tx, ty;
  };
  Points pts = on_main([source] {
    source->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(source->window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(source->window), 120, 120);
    gtk_window_move(GTK_WINDOW(source->window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source->window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer d) {
                       auto* s = static_cast<DragSource*>(d);
                       gtk_selection_data_set(sel, gdk_atom_intern_static_string("text/uri-list"), 8,
                                              reinterpret_cast<const guchar*>(s->uris.data()),
                                              static_cast<gint>(s->uris.size()));
                     }),
                     source.get());
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer d) {
                       static_cast<DragSource*>(d)->began = true;
                     }),
                     source.get());
    gtk_widget_show_all(source->window);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_host->view())), &ox, &oy);
    GtkAllocation al;
    gtk_widget_get_allocation(GTK_WIDGET(g_host->view()), &al);
    return Points{40, 40, ox + al.width / 2, oy + al.height / 2};
  });
  ASSERT_TRUE(eventually([&] { return on_main([source] { return gtk_widget_get_mapped(source->window) != FALSE; }); }));

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  auto move = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
  };
  move(pts.sx, pts.sy);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  // Past the drag threshold, step by step until the drag has begun.
  int step = 0;
  ASSERT_TRUE(eventually([&] {
    ++step;
    move(pts.sx + 2 * step, pts.sy + 2 * step);
    return on_main([source] { return source->began; });
  })) << "the drag did not begin";
  // Over the web view until the page hears of the files.
  ASSERT_TRUE(eventually([&] {
    move(pts.tx + (step++ % 2), pts.ty);
    auto r = js("return window.__drops.enter.length > 0;");
    return r.ok && r.value == true;
  })) << "no drag-enter";
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  ASSERT_TRUE(eventually([&] {
    auto r = js("return window.__drops.drop.length > 0;");
    return r.ok && r.value == true;
  })) << "no drag-drop";
  XCloseDisplay(x);

  auto seen = js("return {drops: window.__drops, mark: window.__mark, href: location.href};");
  ASSERT_TRUE(seen.ok) << seen.error;
  const json& d = seen.value["drops"];
  EXPECT_EQ(seen.value["mark"], "before-drop");
  EXPECT_EQ(seen.value["href"], host::kPageUrl);
  ASSERT_EQ(d["drop"].size(), 1u);
  EXPECT_EQ(d["drop"][0]["paths"], json::array({a, b}));
  EXPECT_EQ(d["enter"][0]["paths"], json::array({a, b}));
  const json& pos = d["drop"][0]["position"];
  EXPECT_TRUE(pos["x"].is_number() && pos["y"].is_number()) << pos;
  EXPECT_EQ(d["leave"], 0);  // a drop is not a leave

  on_main([source] { gtk_widget_destroy(source->window); });
  std::filesystem::remove_all(dir);
}

// The data folder and the web view's folders are the user's alone.
TEST(PageGuard, DataFoldersArePrivate) {
  auto folder = app_data_folder();
  ASSERT_TRUE(folder.ok());
  for (const auto& dir : {*folder, *folder / "webview"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

}  // namespace
