// The window "main" for the core: its operations on GTK, registered as the
// MainWindow state before setup runs.
#pragma once

#include <memory>

#include "app/window_ops.h"
#include "host/gtk_host.h"

namespace velmor::host {

// GTK works in logical pixels; these operations answer in physical pixels (the
// logical values times the window's scale factor) and take them back the same way.
class GtkWindowOps : public app::WindowOps, public std::enable_shared_from_this<GtkWindowOps> {
 public:
  explicit GtkWindowOps(std::weak_ptr<GtkHost> host) : host_(std::move(host)) {}

  std::optional<app::PhysPoint> client_position() override;
  std::optional<app::PhysSize> client_size() override;
  std::optional<app::PhysPoint> outer_position() override;
  std::optional<app::PhysSize> outer_size() override;
  std::optional<double> scale_factor() override;
  std::optional<app::PhysRect> monitor_work_area() override;
  std::optional<bool> is_visible() override;
  std::optional<bool> has_system_frame() override;
  bool set_window_pos(const app::WindowPos& outer) override;
  void unminimize() override;
  void show() override;
  void focus() override;
  void set_resizable(bool on) override;
  void set_min_size_logical(double width, double height) override;
  void set_system_frame(bool on) override;
  void set_title(const std::string& title) override;
  void restore_saved_position() override;
  void restore_saved_fullscreen() override;
  void focus_webview() override;
  void set_event_handler(std::function<void(app::WindowEvent)> handler) override;

  // The rest of the framework's window operations ("plugin:window|...").
  void minimize();
  void toggle_maximize();
  void start_dragging();
  void set_dark_theme(bool dark);
  bool dark_theme() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_focused() const;
  bool is_resizable() const;
  bool is_always_on_top() const;
  std::string title() const;
  // Saves the position and the full-screen state to the window-state store.
  // Empty on success, otherwise the error text.
  std::string save_state();

 private:
  GdkWindowState gdk_state() const;
  GtkWindow* window() const;
  GdkWindow* gdk_window() const;
  double scale() const;
  void deliver(app::WindowEvent e);
  friend struct WindowSignals;

  std::weak_ptr<GtkHost> host_;
  std::function<void(app::WindowEvent)> handler_;
  int last_width_ = -1, last_height_ = -1;
};

// Registers the MainWindow state (window operations, quit dialog, exit request)
// for the host's window. Call after create_window and before setup.
void install_main_window(const std::shared_ptr<GtkHost>& host, app::WindowTimings timings = {});

}  // namespace velmor::host
