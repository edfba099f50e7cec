// Window geometry of the main window: the growth from the opening splash to the
// working size, where the splash stands, the animation frames, and the sums
// between physical and logical pixels. Pure functions; scale factors are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velmor::app {

// A client area in logical pixels.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct PhysPoint {
  int64_t x = 0, y = 0;
};
struct PhysSize {
  uint32_t width = 0, height = 0;
};
struct PhysRect {
  int64_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

inline constexpr double kOpeningWidth = 440, kOpeningHeight = 320;
// A client area within this limit still counts as at its opening size.
inline constexpr double kOpeningLimitWidth = 442, kOpeningLimitHeight = 322;
inline constexpr double kMaxWorkingWidth = 1380, kMaxWorkingHeight = 880;
inline constexpr double kMinSizeCapWidth = 1040, kMinSizeCapHeight = 680;

// Rounds to the nearest whole number, halves away from zero.
double round_half_away(double v);
// min(v, hi), then max with lo: lo wins when hi < lo.
double clamp_lo_wins(double v, double lo, double hi);

// The log forms: Rect { x: 240.0, y: 180.0, width: 440.0, height: 320.0 },
// "None" / Some(Rect { ... }).
std::string number_text(double v);
std::string rect_text(const Rect& r);
std::string rect_text(const std::optional<Rect>& r);

// A scale factor that was not read, or is not above 0, counts as 1.
double effective_scale(std::optional<double> scale);
Rect to_logical(const PhysRect& r, std::optional<double> scale);

// Still at the opening size (a size that is not a number is not).
bool within_opening_size(const Rect& frame);

// The working size for a work area: 1380x880 without one, else the area clamped
// to 440..1380 by 320..880.
std::pair<double, double> working_size(const std::optional<Rect>& area);

// The growth target: the working size centred on the frame, kept inside the
// work area (or at its left/top edge when the area is too small), rounded.
Rect growth_target(const Rect& frame, const std::optional<Rect>& area);

// Where the 440x320 splash goes when a hidden window is opened: centred where the
// working-size window would stand when a saved position moved it (`now` differs
// from `before` by more than one pixel in x or y), else on its own centre; kept
// inside the area. Rounded.
Rect splash_rect(const Rect& before, const Rect& now, const std::optional<Rect>& area);

// Ease-out cubic.
double ease_out_cubic(double p);
// The animation frame at progress p (0..1), each field rounded.
Rect animation_frame(const Rect& from, const Rect& to, double p);

// The minimum size set after growth: the grown size capped at 1040x680, or
// 1040x680 when the size or the scale was not read.
std::pair<double, double> min_size_after_growth(std::optional<PhysSize> client, std::optional<double> scale);

// Frame margins of a window in physical pixels (all 0 when any reading is
// missing or a size does not fit a signed 32-bit integer).
struct Margins {
  int64_t left = 0, top = 0, extra_width = 0, extra_height = 0;
};
Margins frame_margins(std::optional<PhysPoint> outer_pos, std::optional<PhysSize> outer_size,
                      std::optional<PhysPoint> client_pos, std::optional<PhysSize> client_size);

// The outer window rectangle in physical pixels that puts the client area on
// `client` (logical): scaled, rounded, limited to 32 bits, NaN as 0, then
// widened by the margins.
struct WindowPos {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowPos&) const = default;
};
WindowPos window_pos_for_client(const Rect& client, std::optional<double> scale, const Margins& m);

}  // namespace velmor::app
