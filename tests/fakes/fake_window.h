// A simulated window for the window work: physical geometry with a scale
// factor and frame margins, and a record of every change.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "app/window_ops.h"

namespace velmor::fakes {

// Stands in for a real window by keeping its state in public fields that a test sets beforehand
// and reads afterwards. The client rectangle is the one stored geometry: outer position and size
// are worked out from it by adding the margins, and set_window_pos() takes them off again. Other
// calls set a flag, bump a counter or store a value, without moving the window or calling the
// handler; a test delivers events by calling the stored handler itself. Apart from the atomic
// webview counter nothing is synchronized, so the rest must not be used from two threads at once.
class FakeWindow : public app::WindowOps {
 public:
  // Client area and work area in physical pixels.
  app::PhysRect client{0, 0, 440, 320};
  // Empty plays a failed query, here and for the scale.
  std::optional<app::PhysRect> work_area = app::PhysRect{0, 0, 1920, 1040};
  std::optional<double> scale = 1.0;
  app::Margins margins;  // what a system frame adds
  // Affects only the client queries; the outer position and size are still answered.
  bool readable = true;  // client position/size queries succeed
  bool visible = true;
  bool decorated = false;
  bool resizable = false;
  std::optional<std::pair<double, double>> min_size;
  std::vector<app::WindowPos> placements;
  int shows = 0, focuses = 0, unminimizes = 0, position_restores = 0, fullscreen_restores = 0;
  std::atomic<int> webview_focuses{0};  // also posted without a wait
  std::string title;
  std::function<void(app::WindowEvent)> handler;

  std::optional<app::PhysPoint> client_position() override {
    if (!readable) return std::nullopt;
    return app::PhysPoint{client.x, client.y};
  }
  std::optional<app::PhysSize> client_size() override {
    if (!readable) return std::nullopt;
    return app::PhysSize{client.width, client.height};
  }
  std::optional<app::PhysPoint> outer_position() override {
    return app::PhysPoint{client.x - margins.left, client.y - margins.top};
  }
  std::optional<app::PhysSize> outer_size() override {
    // The extra width comes on top of the left margin rather than including it. With left 8, top
    // 31, extra width 8 and extra height 8, a 440x320 client gives an outer size of 456x359.
    return app::PhysSize{static_cast<uint32_t>(client.width + margins.left + margins.extra_width),
                         static_cast<uint32_t>(client.height + margins.top + margins.extra_height)};
  }
  std::optional<double> scale_factor() override { return scale; }
  std::optional<app::PhysRect> monitor_work_area() override { return work_area; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<bool> has_system_frame() override { return decorated; }
  // The inverse of the outer queries: with those same margins, an outer rectangle at 100,100 of
  // 456x359 puts a 440x320 client at 108,131. The minimum size and work area are not applied, so a
  // test sees exactly what was asked for.
  bool set_window_pos(const app::WindowPos& outer) override {
    placements.push_back(outer);
    client.x = outer.x + margins.left;
    client.y = outer.y + margins.top;
    client.width = static_cast<uint32_t>(outer.width - margins.left - margins.extra_width);
    client.height = static_cast<uint32_t>(outer.height - margins.top - margins.extra_height);
    return true;
  }
  void show() override {
    ++shows;
    visible = true;
  }
  void focus() override { ++focuses; }
  void unminimize() override { ++unminimizes; }
  void set_resizable(bool on) override { resizable = on; }
  void set_min_size_logical(double w, double h) override { min_size = std::make_pair(w, h); }
  // Flips only the flag. The margins stay as they are, so a test that wants a frame to take up
  // space sets them itself.
  void set_system_frame(bool on) override { decorated = on; }
  void set_title(const std::string& t) override { title = t; }
  void restore_saved_position() override { ++position_restores; }
  void restore_saved_fullscreen() override { ++fullscreen_restores; }
  void focus_webview() override { ++webview_focuses; }
  void set_event_handler(std::function<void(app::WindowEvent)> h) override { handler = std::move(h); }

  // The client area in logical pixels, as the window shows it now.
  app::Rect logical() const {
    // A missing, zero or negative scale counts as 1, which avoids dividing by zero. At scale 2, a
    // 440x320 client is 220x160 logical.
    double s = scale && *scale > 0 ? *scale : 1;
    return app::Rect{client.x / s, client.y / s, client.width / s, client.height / s};
  }
};

}  // namespace velmor::fakes
