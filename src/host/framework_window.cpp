// The framework's window area ("plugin:window|..."), the window-state store's
// operations and the web view's: every window reading and change goes through
// the one set of window operations (GtkWindowOps) and its one state store.
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "host/framework_args.h"
#include "host/framework_ops.h"
#include "host/gtk_host.h"
#include "host/gtk_window_ops.h"
#include "host/window_state.h"

namespace velmor::host {

namespace {

using app::Answer;
using nlohmann::json;

// The casts drop the fraction toward zero, so 1280.9 is sent as 1280, and the page receives whole
// numbers rather than decimals.
json size_json(double w, double h) { return {{"width", static_cast<int64_t>(w)}, {"height", static_cast<int64_t>(h)}}; }
json pos_json(double x, double y) { return {{"x", static_cast<int64_t>(x)}, {"y", static_cast<int64_t>(y)}}; }

// GTK's factor is a whole number; it is returned as a double so that dividing by it in
// monitor_from_point keeps the fraction until to_int drops it.
double scale(GtkHost& h) { return gtk_widget_get_scale_factor(GTK_WIDGET(h.window())); }

// GDK gives geometry in application pixels, and each value is multiplied by this monitor's own
// factor: 1920 wide at factor 2 is answered as 3840. A null monitor becomes JSON null, so callers
// may pass on whatever GDK returned.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK may know no model name; the null pointer must not reach the JSON string constructor, which
  // would read through it.
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", pos_json(geo.x * s, geo.y * s)},
          {"workArea",
           {{"size", size_json(work.width * s, work.height * s)}, {"position", pos_json(work.x * s, work.y * s)}}},
          {"scaleFactor", s}};
}

// A screen coordinate in GDK's int range.
int to_int(double v) { return static_cast<int>(std::clamp(v, double{INT_MIN}, double{INT_MAX})); }

GdkDisplay* display(GtkHost& h) { return gtk_widget_get_display(GTK_WIDGET(h.window())); }

// Throws instead of returning a null pointer, so the handlers below can chain calls on the result
// without a check of their own.
GtkWindowOps& ops(GtkHost& h) {
  if (!h.window_ops()) throw std::runtime_error("the window \"main\" is not ready");
  return *h.window_ops();
}

// A reading the window operations could not make is answered as null, not as a size of zero.
json size_answer(const std::optional<app::PhysSize>& s) { return s ? size_json(s->width, s->height) : json(nullptr); }
json pos_answer(const std::optional<app::PhysPoint>& p) {
  return p ? pos_json(static_cast<double>(p->x), static_cast<double>(p->y)) : json(nullptr);
}

// A reading answered as a JSON value. Every window operation names its window
// by `label`; the program has only "main".
void add_query(FrameworkTable& t, const std::string& op, std::function<json(GtkHost&)> query) {
  // The handler is kept in the table after this function returns, so it owns copies of `op` and
  // `query`. The label is checked first, and a refused one means `query` never runs.
  t.add("window", op, [op, query = std::move(query)](GtkHost& h, const json& args) {
    OpArgs in(op, args);
    in.main_window();
    if (!in) return in.failure();
    return Answer::json(query(h));
  });
}

// A change answered with null; `change` reads its own arguments from `in`.
void add_change(FrameworkTable& t, const std::string& op, std::function<void(GtkHost&, OpArgs&)> change) {
  // `in` is tested twice: before `change` for the label, and after it for arguments that `change`
  // read itself. The second test only picks the answer and undoes nothing, so a change that reads
  // arguments must test `in` before it acts.
  t.add("window", op, [op, change = std::move(change)](GtkHost& h, const json& args) {
    OpArgs in(op, args);
    in.main_window();
    if (!in) return in.failure();
    change(h, in);
    if (!in) return in.failure();
    return Answer::json();
  });
}

// The web view operations name theirs by `label`: only "main" exists.
std::optional<Answer> other_webview(const std::string& op, const json& args) {
  OpArgs in(op, args);
  in.main_window();
  if (!in) return in.failure();
  return std::nullopt;
}

}  // namespace

// Returns an empty string on success, otherwise the error text. It tests window_ops() itself
// rather than calling ops(), which throws: GtkHost::exit_now calls this after marking the exit as
// begun, and an exception there would skip the rest of the shutdown.
std::string save_window_state(GtkHost& host) {
  if (!host.window_ops()) return "the window \"main\" is not ready";
  return host.window_ops()->save_state();
}

void add_window_operations(FrameworkTable& t) {
  // Makes the same choice as the window's delete-event handler, so closing from the page and
  // closing from the frame end the same way.
  add_change(t, "close", [](GtkHost& h, OpArgs&) {
    if (h.on_close_requested)
      h.on_close_requested();
    else
      h.exit_now(0);
  });
  add_change(t, "minimize", [](GtkHost& h, OpArgs&) { ops(h).minimize(); });
  for (const char* op : {"toggle_maximize", "internal_toggle_maximize"})
    add_change(t, op, [](GtkHost& h, OpArgs&) { ops(h).toggle_maximize(); });
  add_change(t, "start_dragging", [](GtkHost& h, OpArgs&) { ops(h).start_dragging(); });
  // "light" or "dark"; null follows the desktop, which GTK draws light unless told.
  add_change(t, "set_theme", [](GtkHost& h, OpArgs& in) {
    auto theme = in.opt_choice("value", {"light", "dark"});
    // With no value `theme` is empty and compares unequal to "dark", so null and "light" both turn
    // the dark theme off. After a bad value nothing is changed, and add_change answers the
    // failure.
    if (in) ops(h).set_dark_theme(theme == "dark");
  });

  add_query(t, "is_maximized", [](GtkHost& h) { return json(ops(h).is_maximized()); });
  add_query(t, "is_minimized", [](GtkHost& h) { return json(ops(h).is_minimized()); });
  add_query(t, "is_fullscreen", [](GtkHost& h) { return json(ops(h).is_fullscreen()); });
  add_query(t, "is_focused", [](GtkHost& h) { return json(ops(h).is_focused()); });
  // The reading may be missing; the page then gets false rather than null, here and for
  // is_decorated.
  add_query(t, "is_visible", [](GtkHost& h) { return json(ops(h).is_visible().value_or(false)); });
  add_query(t, "is_decorated", [](GtkHost& h) { return json(ops(h).has_system_frame().value_or(false)); });
  add_query(t, "is_resizable", [](GtkHost& h) { return json(ops(h).is_resizable()); });
  add_query(t, "is_always_on_top", [](GtkHost& h) { return json(ops(h).is_always_on_top()); });
  for (const char* op : {"is_closable", "is_maximizable", "is_minimizable", "is_enabled"})
    add_query(t, op, [](GtkHost&) { return json(true); });
  // Inner: the client area; outer: the whole window, frame included.
  add_query(t, "inner_size", [](GtkHost& h) { return size_answer(ops(h).client_size()); });
  add_query(t, "outer_size", [](GtkHost& h) { return size_answer(ops(h).outer_size()); });
  add_query(t, "inner_position", [](GtkHost& h) { return pos_answer(ops(h).client_position()); });
  add_query(t, "outer_position", [](GtkHost& h) { return pos_answer(ops(h).outer_position()); });
  add_query(t, "scale_factor", [](GtkHost& h) { return json(ops(h).scale_factor().value_or(1.0)); });
  add_query(t, "title", [](GtkHost& h) { return json(ops(h).title()); });
  add_query(t, "theme", [](GtkHost& h) { return json(ops(h).dark_theme() ? "dark" : "light"); });
  add_query(t, "current_monitor", [](GtkHost& h) {
    // A widget has no GdkWindow until it is realized; before that no monitor can be looked up and
    // the answer is null.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.window()));
    return gw ? monitor_json(gdk_display_get_monitor_at_window(display(h), gw)) : json(nullptr);
  });
  // GDK returns no monitor when the desktop names none as primary, and the answer is then null.
  add_query(t, "primary_monitor", [](GtkHost& h) { return monitor_json(gdk_display_get_primary_monitor(display(h))); });
  add_query(t, "available_monitors", [](GtkHost& h) {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display(h)); ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display(h), i)));
    return all;
  });
  // Added directly because the functions given to add_query do not see the arguments, and this one
  // needs `x` and `y`.
  t.add("window", "monitor_from_point", [](GtkHost& h, const json& args) {
    OpArgs in("monitor_from_point", args);
    in.main_window();
    const double x = in.number("x"), y = in.number("y");
    if (!in) return in.failure();
    // The point comes in device pixels while GDK looks it up in application pixels, so it is
    // divided by the window's factor: at factor 2, x = 2561 gives 1280.5, passed as 1280.
    double s = scale(h);
    return Answer::json(monitor_json(gdk_display_get_monitor_at_point(display(h), to_int(x / s), to_int(y / s))));
  });
  add_query(t, "cursor_position", [](GtkHost& h) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display(h)));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    double s = scale(h);
    // GDK reports application pixels; multiplying by the window's factor gives the units
    // monitor_from_point divides back.
    return pos_json(x * s, y * s);
  });
  t.add("window", "get_all_windows", [](GtkHost&, const json&) { return Answer::json(json::array({"main"})); });
  // Queries of mobile systems' windows: on a desktop the framework has no such command.
  for (const char* op : {"activity_name", "scene_identifier"})
    t.add("window", op,
          [op = std::string(op)](GtkHost&, const json&) { return Answer::fail_text("Command " + op + " not found"); });

  t.add("window-state", "filename", [](GtkHost&, const json&) { return Answer::json(kWindowStateFileName); });
  t.add("window-state", "save_window_state", [](GtkHost& h, const json&) {
    if (auto err = save_window_state(h); !err.empty()) return Answer::fail_text(err);
    return Answer::json();
  });
  t.add("window-state", "restore_state", [](GtkHost& h, const json&) {
    // Position is restored before full screen, so the move is requested before this call asks for
    // full screen.
    ops(h).restore_saved_position();
    ops(h).restore_saved_fullscreen();
    return Answer::json();
  });

  t.add("webview", "get_all_webviews", [](GtkHost&, const json&) {
    return Answer::json(json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  });
  t.add("webview", "webview_position", [](GtkHost&, const json& args) {
    if (auto bad = other_webview("webview_position", args)) return *bad;
    // The view is the window's only child and fills it, so its position inside the window is the
    // origin.
    return Answer::json(pos_json(0, 0));
  });
  t.add("webview", "webview_size", [](GtkHost& h, const json& args) {
    if (auto bad = other_webview("webview_size", args)) return *bad;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(h.view()), &a);
    // The allocation is in application pixels: 800 by 600 at factor 2 is answered as 1600 by 1200.
    return Answer::json(size_json(a.width * scale(h), a.height * scale(h)));
  });
  t.add("webview", "internal_toggle_devtools", [](GtkHost& h, const json& args) {
    if (auto bad = other_webview("internal_toggle_devtools", args)) return *bad;
    // GtkHost::create_window turns developer extras off, and WebKit's inspector needs them, so
    // they are enabled before it is shown. The setting stays on afterwards.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(h.view()), TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(h.view()));
    return Answer::json();
  });
}

}  // namespace velmor::host
