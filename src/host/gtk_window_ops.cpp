/*
 * Carries out the core's window operations on the GTK window and turns GTK signals back into core
 * events. The host is held weakly and the window looked up again in each call that needs it, so a
 * call after the host is gone gives an empty, false or zero result or does nothing. Geometry read
 * from GTK is multiplied by the scale factor on its way out, and a requested outer rectangle is
 * divided by it on its way in. Events flow from the signal callbacks through deliver to one
 * replaceable handler. install_main_window ties it together and needs a host whose window already
 * exists.
 */
#include "host/gtk_window_ops.h"

#include <cmath>

#include "app/main_window.h"
#include "host/quit_dialog.h"
#include "host/window_state.h"

namespace velmor::host {

namespace {

// Keeps the sign, since a window on a monitor left of the origin has negative coordinates: -10 at
// scale 2 gives -20.
int64_t phys(double logical, double s) { return static_cast<int64_t>(std::llround(logical * s)); }
// A negative size becomes 0, because the cast to unsigned would otherwise turn it into a huge
// number.
uint32_t phys_size(int logical, double s) { return logical < 0 ? 0 : static_cast<uint32_t>(std::llround(logical * s)); }

}  // namespace

// The C callbacks behind the window's signals. Each connection owns a Link with a weak pointer, so
// a signal that fires after the operations object is gone finds nothing to call.
struct WindowSignals {
  struct Link {
    std::weak_ptr<GtkWindowOps> ops;
  };
  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto ops = static_cast<Link*>(data)->ops.lock()) ops->deliver(app::WindowEvent::FocusGained);
    return FALSE;
  }
  static gboolean configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    if (auto ops = static_cast<Link*>(data)->ops.lock()) {
      // GTK sends this event for moves too, so only a changed size counts. From the initial -1, a
      // first 800x600 is just recorded, a move at 800x600 is ignored, and 900x600 delivers
      // Resized.
      if (ev->width != ops->last_width_ || ev->height != ops->last_height_) {
        bool first = ops->last_width_ < 0;
        ops->last_width_ = ev->width;
        ops->last_height_ = ev->height;
        if (!first) ops->deliver(app::WindowEvent::Resized);
      }
    }
    // FALSE lets the event go on to GTK's own handling.
    return FALSE;
  }
  // GLib calls this when the connection goes away, by disconnecting or with the widget.
  static void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }
};

// The strong reference to the host ends on return, so the pointer is only borrowed: ask again in
// each operation instead of storing it.
GtkWindow* GtkWindowOps::window() const {
  auto h = host_.lock();
  return h ? h->window() : nullptr;
}

// Null until the widget is realized, so the queries built on it stay empty for a window that has
// not been realized yet.
GdkWindow* GtkWindowOps::gdk_window() const {
  GtkWindow* w = window();
  return w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
}

double GtkWindowOps::scale() const {
  GtkWindow* w = window();
  int s = w ? gtk_widget_get_scale_factor(GTK_WIDGET(w)) : 1;
  // Never below 1, so set_window_pos can divide by it.
  return s > 0 ? s : 1;
}

std::optional<double> GtkWindowOps::scale_factor() {
  // Tells a missing window apart from a real scale of 1, which scale() alone cannot.
  if (!window()) return std::nullopt;
  return scale();
}

std::optional<app::PhysPoint> GtkWindowOps::client_position() {
  GdkWindow* g = gdk_window();
  if (!g) return std::nullopt;
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  double s = scale();
  return app::PhysPoint{phys(x, s), phys(y, s)};
}

std::optional<app::PhysSize> GtkWindowOps::client_size() {
  GtkWindow* w = window();
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  double s = scale();
  return app::PhysSize{phys_size(width, s), phys_size(height, s)};
}

std::optional<app::PhysPoint> GtkWindowOps::outer_position() {
  GdkWindow* g = gdk_window();
  if (!g) return std::nullopt;
  GdkRectangle r;
  // The extents include the window manager's frame, unlike the size that client_size reads.
  gdk_window_get_frame_extents(g, &r);
  double s = scale();
  return app::PhysPoint{phys(r.x, s), phys(r.y, s)};
}

std::optional<app::PhysSize> GtkWindowOps::outer_size() {
  GdkWindow* g = gdk_window();
  if (!g) return std::nullopt;
  GdkRectangle r;
  gdk_window_get_frame_extents(g, &r);
  double s = scale();
  return app::PhysSize{phys_size(r.width, s), phys_size(r.height, s)};
}

std::optional<app::PhysRect> GtkWindowOps::monitor_work_area() {
  GdkWindow* g = gdk_window();
  if (!g) return std::nullopt;
  GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(g), g);
  if (!mon) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(mon, &r);
  // The work area is converted with the window's scale, the same one used for its position and
  // size, so the results can be compared.
  double s = scale();
  return app::PhysRect{phys(r.x, s), phys(r.y, s), phys_size(r.width, s), phys_size(r.height, s)};
}

std::optional<bool> GtkWindowOps::is_visible() {
  GtkWindow* w = window();
  if (!w) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
}

std::optional<bool> GtkWindowOps::has_system_frame() {
  GtkWindow* w = window();
  if (!w) return std::nullopt;
  return gtk_window_get_decorated(w) != FALSE;
}

// Takes the outer rectangle in physical pixels, while GTK resizes the client area in logical ones.
// At scale 2 with a frame adding 10x40, an outer 1600x1200 becomes 800x600 and then a client size
// of 790x560. Returns false, changing nothing, until the window is realized.
bool GtkWindowOps::set_window_pos(const app::WindowPos& outer) {
  GtkWindow* w = window();
  GdkWindow* g = gdk_window();
  if (!w || !g) return false;
  double s = scale();
  // What the frame adds around the client area, in logical pixels.
  GdkRectangle frame;
  gdk_window_get_frame_extents(g, &frame);
  int cw = 0, ch = 0;
  gtk_window_get_size(w, &cw, &ch);
  // Clamped at 0 so that extents smaller than the client size cannot enlarge the request.
  int extra_w = std::max(0, frame.width - cw), extra_h = std::max(0, frame.height - ch);
  int x = static_cast<int>(std::lround(static_cast<double>(outer.x) / s));
  int y = static_cast<int>(std::lround(static_cast<double>(outer.y) / s));
  // GTK accepts only positive sizes, so a rectangle smaller than its own frame still asks for 1.
  int width = std::max(1, static_cast<int>(std::lround(static_cast<double>(outer.width) / s)) - extra_w);
  int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(outer.height) / s)) - extra_h);
  // The move places the frame's top-left corner (north-west gravity).
  gtk_window_move(w, x, y);
  // A window the user may not resize keeps the size it requests, so the
  // growth sets the request as well.
  if (!gtk_window_get_resizable(w)) gtk_widget_set_size_request(GTK_WIDGET(w), width, height);
  gtk_window_resize(w, width, height);
  return true;
}

void GtkWindowOps::unminimize() {
  if (GtkWindow* w = window()) gtk_window_deiconify(w);
}

void GtkWindowOps::show() {
  if (GtkWindow* w = window()) gtk_widget_show(GTK_WIDGET(w));
}

void GtkWindowOps::focus() {
  if (GtkWindow* w = window()) gtk_window_present(w);
}

void GtkWindowOps::set_resizable(bool on) {
  GtkWindow* w = window();
  // When nothing would change, the size request that set_window_pos may have left stays as it is.
  if (!w || (gtk_window_get_resizable(w) != FALSE) == on) return;
  int width = 0, height = 0;
  // Read before the request is cleared and the mode switched, as either may let GTK pick another
  // size; the last call asks for this one again.
  gtk_window_get_size(w, &width, &height);
  // The request that held the size during the growth would also be a minimum.
  gtk_widget_set_size_request(GTK_WIDGET(w), -1, -1);
  gtk_window_set_resizable(w, on ? TRUE : FALSE);
  gtk_window_resize(w, std::max(1, width), std::max(1, height));
}

// Takes logical pixels, unlike set_window_pos, so no scale is applied.
void GtkWindowOps::set_min_size_logical(double width, double height) {
  GtkWindow* w = window();
  if (!w) return;
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(std::lround(width));
  geo.min_height = static_cast<int>(std::lround(height));
  // The mask makes GTK read the minimum fields alone; the zeros in the rest of the structure are
  // ignored.
  gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
}

void GtkWindowOps::set_system_frame(bool on) {
  if (GtkWindow* w = window()) gtk_window_set_decorated(w, on ? TRUE : FALSE);
}

void GtkWindowOps::set_title(const std::string& title) {
  if (GtkWindow* w = window()) gtk_window_set_title(w, title.c_str());
}

void GtkWindowOps::restore_saved_position() {
  GtkWindow* w = window();
  auto saved = read_window_state();
  // The stored position is in GTK's own logical pixels, just as save_state reads it, so it goes
  // back without scaling.
  if (w && saved && saved->position) gtk_window_move(w, saved->position->first, saved->position->second);
}

void GtkWindowOps::restore_saved_fullscreen() {
  GtkWindow* w = window();
  auto saved = read_window_state();
  if (w && saved && saved->fullscreen) gtk_window_fullscreen(w);
}

std::string GtkWindowOps::save_state() {
  GtkWindow* w = window();
  if (!w) return "the window is gone";
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  return write_window_state(x, y, is_fullscreen());
}

// No flags without a realized window, so the state checks built on this answer false.
GdkWindowState GtkWindowOps::gdk_state() const {
  GdkWindow* g = gdk_window();
  return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

void GtkWindowOps::minimize() {
  if (GtkWindow* w = window()) gtk_window_iconify(w);
}

void GtkWindowOps::toggle_maximize() {
  GtkWindow* w = window();
  if (!w) return;
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

void GtkWindowOps::start_dragging() {
  GtkWindow* w = window();
  if (!w) return;
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // No button event is at hand here, so the drag is started as if by button 1 at the pointer's
  // present position.
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowOps::set_dark_theme(bool dark) {
  // The setting belongs to the whole application, not to this window, so it works without a host.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool GtkWindowOps::dark_theme() const {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

bool GtkWindowOps::is_maximized() const {
  GtkWindow* w = window();
  return w && gtk_window_is_maximized(w);
}
bool GtkWindowOps::is_minimized() const { return (gdk_state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool GtkWindowOps::is_fullscreen() const { return (gdk_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool GtkWindowOps::is_always_on_top() const { return (gdk_state() & GDK_WINDOW_STATE_ABOVE) != 0; }
bool GtkWindowOps::is_focused() const {
  GtkWindow* w = window();
  return w && gtk_window_is_active(w);
}
bool GtkWindowOps::is_resizable() const {
  GtkWindow* w = window();
  return w && gtk_window_get_resizable(w);
}
std::string GtkWindowOps::title() const {
  GtkWindow* w = window();
  const char* t = w ? gtk_window_get_title(w) : nullptr;
  // GTK returns null for a window with no title, and a std::string must not be built from null.
  return t ? t : "";
}

void GtkWindowOps::focus_webview() {
  auto h = host_.lock();
  if (h && h->view()) gtk_widget_grab_focus(GTK_WIDGET(h->view()));
}

void GtkWindowOps::deliver(app::WindowEvent e) {
  if (handler_) handler_(e);
}

// Does nothing, and drops the handler, when the window does not exist yet.
void GtkWindowOps::set_event_handler(std::function<void(app::WindowEvent)> handler) {
  auto h = host_.lock();
  if (!h || !h->window()) return;
  // Replacing an existing handler keeps the signal connections, since deliver looks up handler_ at
  // each event; connecting again would report each event twice.
  bool first = !handler_;
  handler_ = std::move(handler);
  std::weak_ptr<GtkWindowOps> weak = weak_from_this();
  // Takes the place of the host's default, so closing the window now only reports CloseRequested
  // and the handler decides what follows.
  h->on_close_requested = [weak] {
    if (auto ops = weak.lock()) ops->deliver(app::WindowEvent::CloseRequested);
  };
  if (!first) return;
  GtkWidget* widget = GTK_WIDGET(h->window());
  // Each signal gets a Link of its own, because free_link deletes it once per connection.
  g_signal_connect_data(widget, "focus-in-event", G_CALLBACK(WindowSignals::focus_in),
                        new WindowSignals::Link{weak},  // NOLINT: freed with the handler
                        WindowSignals::free_link, static_cast<GConnectFlags>(0));
  g_signal_connect_data(widget, "configure-event", G_CALLBACK(WindowSignals::configure),
                        new WindowSignals::Link{weak},  // NOLINT: freed with the handler
                        WindowSignals::free_link, static_cast<GConnectFlags>(0));
}

void install_main_window(const std::shared_ptr<GtkHost>& host, app::WindowTimings timings) {
  // The state registered below belongs to the host, so a strong pointer kept in it would hold the
  // host alive in a cycle.
  std::weak_ptr<GtkHost> weak = host;
  auto request_exit = [weak](int code) {
    auto h = weak.lock();
    if (!h) return;
    // Always through the loop, so the exit never runs inside a signal handler.
    h->post_main([weak, code] {
      // Locked again, because the host may have gone between posting and running.
      if (auto hh = weak.lock()) hh->exit_now(code);
    });
  };
  auto ops = std::make_shared<GtkWindowOps>(weak);
  host->set_window_ops(ops);
  host->states()->manage(
      std::make_shared<app::MainWindow>(weak, ops, std::make_shared<GtkQuitDialog>(weak), request_exit, timings));
}

}  // namespace velmor::host
