/*
 * Turns window readings into the rectangles to show, and those back into positions for the window
 * system. Physical readings enter through to_logical, the planning functions work in logical
 * pixels, and window_pos_for_client leads back to physical pixels with the margins from
 * frame_margins. Nothing is kept between calls, so each result depends on the arguments alone.
 * Readings that are missing get a fallback value instead of an error.
 */
#include "app/window_geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmor::app {

double round_half_away(double v) { return std::round(v); }

// Unlike std::clamp, this is defined for hi < lo: clamping 50 to lo 10 and hi 5 gives 10. NaN
// passes through both comparisons unchanged, which is why clamp_size tests for it first.
double clamp_lo_wins(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

namespace {

// A target size: a value that is not a number takes the upper bound.
double clamp_size(double v, double lo, double hi) { return std::isnan(v) ? hi : clamp_lo_wins(v, lo, hi); }

// NaN is sorted out first because std::clamp would let it through and converting it to an integer
// is undefined. The 64-bit result leaves room to add margins at the 32-bit limits.
int64_t to_i32_range(double v) {
  if (std::isnan(v)) return 0;
  v = round_half_away(v);
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Plain decimal digits, never an exponent (the shortest general form would
  // write 100000 as "1e+05"); the shortest that reads back as the same number.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string rect_text(const Rect& r) {
  return "Rect { x: " + number_text(r.x) + ", y: " + number_text(r.y) + ", width: " + number_text(r.width) +
         ", height: " + number_text(r.height) + " }";
}

std::string rect_text(const std::optional<Rect>& r) { return r ? "Some(" + rect_text(*r) + ")" : "None"; }

double effective_scale(std::optional<double> scale) { return scale && *scale > 0 ? *scale : 1.0; }

Rect to_logical(const PhysRect& r, std::optional<double> scale) {
  double s = effective_scale(scale);
  return Rect{static_cast<double>(r.x) / s, static_cast<double>(r.y) / s, r.width / s, r.height / s};
}

bool within_opening_size(const Rect& f) {
  // Written so that NaN fails both comparisons and counts as too large.
  return f.width <= kOpeningLimitWidth && f.height <= kOpeningLimitHeight;
}

// A 1920x1040 area gives 1380x880, a 1280x720 area is used whole, and a 400x300 area gives
// 440x320, larger than the area itself.
std::pair<double, double> working_size(const std::optional<Rect>& area) {
  if (!area) return {kMaxWorkingWidth, kMaxWorkingHeight};
  return {clamp_size(area->width, kOpeningWidth, kMaxWorkingWidth),
          clamp_size(area->height, kOpeningHeight, kMaxWorkingHeight)};
}

Rect growth_target(const Rect& frame, const std::optional<Rect>& area) {
  auto [w, h] = working_size(area);
  double x = frame.x + frame.width / 2 - w / 2;
  double y = frame.y + frame.height / 2 - h / 2;
  if (area) {
    // The inner max keeps the upper limit from falling below the area's left edge: a 440 wide
    // window in a 400 wide area at 0 would be limited to -40, and gets 0.
    x = clamp_lo_wins(x, area->x, std::max(area->x + area->width - w, area->x));
    y = clamp_lo_wins(y, area->y, std::max(area->y + area->height - h, area->y));
  }
  return Rect{round_half_away(x), round_half_away(y), round_half_away(w), round_half_away(h)};
}

Rect splash_rect(const Rect& before, const Rect& now, const std::optional<Rect>& area) {
  bool moved = std::abs(now.x - before.x) > 1 || std::abs(now.y - before.y) > 1;
  double cx = 0, cy = 0;
  if (moved) {
    // The saved position is the corner of a working-size window; the splash
    // sits at that window's centre.
    if (area) {
      auto [w, h] = working_size(area);
      // With a 1920x1040 area at 0,0 and a saved corner at 100,50 the centre becomes 790,490 and
      // the splash goes to 570,330. growth_target, centring 1380x880 on that splash, then lands on
      // 100,50 again.
      double gx = round_half_away(clamp_lo_wins(now.x, area->x, std::max(area->x + area->width - w, area->x)));
      double gy = round_half_away(clamp_lo_wins(now.y, area->y, std::max(area->y + area->height - h, area->y)));
      cx = gx + round_half_away(w / 2);
      cy = gy + round_half_away(h / 2);
    } else {
      cx = round_half_away(now.x) + kMaxWorkingWidth / 2;
      cy = round_half_away(now.y) + kMaxWorkingHeight / 2;
    }
  } else {
    cx = now.x + now.width / 2;
    cy = now.y + now.height / 2;
  }
  double x = cx - kOpeningWidth / 2, y = cy - kOpeningHeight / 2;
  if (area) {
    x = clamp_lo_wins(x, area->x, std::max(area->x + area->width - kOpeningWidth, area->x));
    y = clamp_lo_wins(y, area->y, std::max(area->y + area->height - kOpeningHeight, area->y));
  }
  return Rect{round_half_away(x), round_half_away(y), kOpeningWidth, kOpeningHeight};
}

double ease_out_cubic(double p) {
  double q = 1 - p;
  return 1 - q * q * q;
}

Rect animation_frame(const Rect& from, const Rect& to, double p) {
  double e = ease_out_cubic(p);
  // Halfway, p = 0.5 gives e = 0.875, so a width going from 440 to 1380 stands at 1263. At p = 1,
  // e is exactly 1 and a whole-number target is hit exactly.
  auto step = [e](double a, double b) { return round_half_away(a + (b - a) * e); };
  return Rect{step(from.x, to.x), step(from.y, to.y), step(from.width, to.width), step(from.height, to.height)};
}

std::pair<double, double> min_size_after_growth(std::optional<PhysSize> client, std::optional<double> scale) {
  if (!client || !scale || !(*scale > 0)) return {kMinSizeCapWidth, kMinSizeCapHeight};
  return {std::min(client->width / *scale, kMinSizeCapWidth), std::min(client->height / *scale, kMinSizeCapHeight)};
}

Margins frame_margins(std::optional<PhysPoint> outer_pos, std::optional<PhysSize> outer_size,
                      std::optional<PhysPoint> client_pos, std::optional<PhysSize> client_size) {
  if (!outer_pos || !outer_size || !client_pos || !client_size) return {};
  constexpr uint32_t i32max = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  for (uint32_t v : {outer_size->width, outer_size->height, client_size->width, client_size->height})
    if (v > i32max) return {};
  Margins m;
  m.left = client_pos->x - outer_pos->x;
  m.top = client_pos->y - outer_pos->y;
  // Left and top are counted in, so the extras are the right and bottom borders: outer 816x639 at
  // 100,100 around client 800x600 at 108,131 gives margins 8, 31, 8 and 8. The casts keep a
  // negative difference from wrapping as unsigned.
  m.extra_width = static_cast<int64_t>(outer_size->width) - (static_cast<int64_t>(client_size->width) + m.left);
  m.extra_height = static_cast<int64_t>(outer_size->height) - (static_cast<int64_t>(client_size->height) + m.top);
  return m;
}

WindowPos window_pos_for_client(const Rect& client, std::optional<double> scale, const Margins& m) {
  double s = effective_scale(scale);
  int64_t x = to_i32_range(client.x * s), y = to_i32_range(client.y * s);
  int64_t w = to_i32_range(client.width * s), h = to_i32_range(client.height * s);
  return WindowPos{x - m.left, y - m.top, w + m.left + m.extra_width, h + m.top + m.extra_height};
}

}  // namespace velmor::app
