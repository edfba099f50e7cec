/*
 * Checks the arithmetic that places and grows a window from a 440x320 splash to a working size of
 * at most 1380x880. The tables follow the window's life: is it still the splash, where does the
 * splash stand, what is the growth target, which frames lie between, and what minimum size applies
 * afterwards. That part is in logical units; the conversion tests then cover the step to and from
 * physical pixels and the system frame. All functions are called with plain values, so no window
 * is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/window_geometry.h"

using namespace velmor::app;

namespace {

// Every ordered comparison with NaN is false, so it slips past limits that aren't written with it
// in mind.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The limits are 442 and 322, both inclusive. There is no lower limit, and NaN in either dimension
// counts as no longer opening.
TEST(WindowGeometry, OpeningSizeLimitHasTwoPixelsOfSlack) {
  struct Case {
    double w, h;
    bool still_opening;
  } cases[] = {
      {440, 320, true},  {441, 321, true},   {442, 322, true},   {443, 320, false},
      {440, 323, false}, {kNaN, 320, false}, {440, kNaN, false}, {100, 100, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(within_opening_size(Rect{0, 0, c.w, c.h}), c.still_opening) << c.w << "x" << c.h;
}

// The size is limited to the area and to 1380x880 but never goes below 440x320; then the corner is
// set to keep the splash's centre and pulled into the area. In the offset case the centre is
// (1680, 860), which gives the corner (990, 420); the area allows at most x = 1920 - 1380 = 540
// and y = 40 + 1040 - 880 = 200.
TEST(WindowGeometry, GrowthTargetFitsTheWorkArea) {
  struct Case {
    const char* what;
    Rect frame;
    std::optional<Rect> area;
    Rect target;
  } cases[] = {
      {"full HD work area, splash centred: largest size on the splash's centre",
       {740, 360, 440, 320},
       Rect{0, 0, 1920, 1040},
       {270, 80, 1380, 880}},
      {"1280x720 work area: the whole area from its corner",
       {420, 200, 440, 320},
       Rect{0, 0, 1280, 720},
       {0, 0, 1280, 720}},
      {"work area narrower than the splash: smallest size at the area's left edge",
       {10, 10, 440, 320},
       Rect{0, 0, 400, 300},
       {0, 0, 440, 320}},
      {"splash near the bottom right of an offset area: pulled back inside",
       {1460, 700, 440, 320},
       Rect{0, 40, 1920, 1040},
       {540, 200, 1380, 880}},
      {"no work area: largest size on the splash's centre, unbounded",
       {10, 20, 440, 320},
       std::nullopt,
       {-460, -260, 1380, 880}},
      {"halves round away from zero", {0, 0, 441, 321}, std::nullopt, {-470, -280, 1380, 880}},
      {"area size that is not a number takes the largest size",
       {740, 360, 440, 320},
       Rect{0, 0, kNaN, 1040},
       {270, 80, 1380, 880}},
  };
  for (const auto& c : cases) EXPECT_EQ(growth_target(c.frame, c.area), c.target) << c.what;
}

// `before` and `now` are compared to tell whether the window was moved; a shift of 0.8 doesn't
// count. After a move, `now` is taken as the corner of the large window and the splash goes on
// that window's centre: (50, 60) plus half of 1380x880 is (740, 500), minus half of 440x320 is
// (520, 340).
TEST(WindowGeometry, SplashIsPlacedWhereTheWorkingWindowWillStand) {
  struct Case {
    const char* what;
    Rect before, now;
    std::optional<Rect> area;
    Rect splash;
  } cases[] = {
      {"not moved: keeps its own centre",
       {100, 100, 440, 320},
       {100.8, 99.5, 440, 320},
       Rect{0, 0, 1920, 1040},
       {101, 100, 440, 320}},
      {"saved position is the working window's corner",
       {740, 380, 440, 320},
       {50, 60, 440, 320},
       Rect{0, 0, 1920, 1040},
       {520, 340, 440, 320}},
      {"saved corner too far right for a working window: clamped first",
       {740, 380, 440, 320},
       {1000, 600, 440, 320},
       Rect{0, 0, 1280, 720},
       {420, 200, 440, 320}},
      {"moved without a work area", {740, 380, 440, 320}, {50, 60, 440, 320}, std::nullopt, {520, 340, 440, 320}},
      {"centre off the area: corner kept inside",
       {-300, -100, 440, 320},
       {-300, -100, 440, 320},
       Rect{0, 0, 1920, 1040},
       {0, 0, 440, 320}},
  };
  for (const auto& c : cases) EXPECT_EQ(splash_rect(c.before, c.now, c.area), c.splash) << c.what;
}

TEST(WindowGeometry, AnimationStartsAtTheFrameAndEndsAtTheTarget) {
  Rect from{740.4, 360, 440, 320}, to{270, 80, 1380, 880};
  EXPECT_EQ(animation_frame(from, to, 0), (Rect{740, 360, 440, 320}));
  EXPECT_EQ(animation_frame(from, to, 1), to);
  // Ease-out cubic: seven eighths of the way at half time.
  EXPECT_DOUBLE_EQ(ease_out_cubic(0.5), 0.875);
  // Each side grows by 800, and 0.875 * 800 = 700 is added to 440 and 320.
  EXPECT_EQ(animation_frame(Rect{0, 0, 440, 320}, Rect{0, 0, 1240, 1120}, 0.5), (Rect{0, 0, 1140, 1020}));
}

// The physical size is divided by the scale and capped at 1040x680: 2000 / 2 = 1000 stays, 2760 /
// 2 = 1380 is capped. If either input is missing the cap itself is used; a missing scale is not
// taken as 1 here, unlike in `to_logical`.
TEST(WindowGeometry, MinimumSizeAfterGrowthIsTheGrownSizeCapped) {
  struct Case {
    std::optional<PhysSize> client;
    std::optional<double> scale;
    std::pair<double, double> min;
  } cases[] = {
      {PhysSize{1380, 880}, 1.0, {1040, 680}},  {PhysSize{1000, 600}, 1.0, {1000, 600}},
      {PhysSize{2000, 1200}, 2.0, {1000, 600}}, {PhysSize{2760, 1760}, 2.0, {1040, 680}},
      {std::nullopt, 1.0, {1040, 680}},         {PhysSize{1000, 600}, std::nullopt, {1040, 680}},
  };
  for (const auto& c : cases) EXPECT_EQ(min_size_after_growth(c.client, c.scale), c.min);
}

TEST(WindowGeometry, ScaleFactorConvertsBothWays) {
  // 660x480 physical at 1.5 is the 440x320 splash.
  EXPECT_EQ(to_logical(PhysRect{300, 150, 660, 480}, 1.5), (Rect{200, 100, 440, 320}));
  // An unreadable or non-positive factor counts as 1.
  EXPECT_EQ(to_logical(PhysRect{10, 10, 20, 20}, std::nullopt), (Rect{10, 10, 20, 20}));
  EXPECT_EQ(to_logical(PhysRect{10, 10, 20, 20}, 0.0), (Rect{10, 10, 20, 20}));

  // Scale 2 without a frame; scale 1.5 with a system frame around the client area.
  EXPECT_EQ(window_pos_for_client(Rect{270, 80, 1380, 880}, 2.0, Margins{}), (WindowPos{540, 160, 2760, 1760}));
  // Arguments are the outer corner and size, then the client corner and size. The extras are what
  // remains after left and top: 2086 - 2070 - 8 = 8 and 1358 - 1320 - 30 = 8.
  Margins frame = frame_margins(PhysPoint{92, 50}, PhysSize{2086, 1358}, PhysPoint{100, 80}, PhysSize{2070, 1320});
  EXPECT_EQ(frame.left, 8);
  EXPECT_EQ(frame.top, 30);
  EXPECT_EQ(frame.extra_width, 8);
  EXPECT_EQ(frame.extra_height, 8);
  // Scaling comes first, then the frame in physical pixels: x is 100 * 1.5 - 8 = 142, the width
  // 1380 * 1.5 + 8 + 8 = 2086.
  EXPECT_EQ(window_pos_for_client(Rect{100, 100, 1380, 880}, 1.5, frame), (WindowPos{142, 120, 2086, 1358}));
}

TEST(WindowGeometry, UnreadableMarginsAndWildValuesAreContained) {
  // One missing value zeroes all margins, even those that could be computed.
  Margins none = frame_margins(std::nullopt, PhysSize{1, 1}, PhysPoint{0, 0}, PhysSize{1, 1});
  EXPECT_EQ(none.left + none.top + none.extra_width + none.extra_height, 0);
  // A size beyond the signed 32-bit range makes every margin 0.
  Margins huge = frame_margins(PhysPoint{0, 0}, PhysSize{0x80000000u, 10}, PhysPoint{5, 5}, PhysSize{10, 5});
  EXPECT_EQ(huge.left + huge.top + huge.extra_width + huge.extra_height, 0);
  // NaN becomes 0, values too large for a signed 32-bit number stop at its ends, and 0.5 rounds up
  // to 1.
  EXPECT_EQ(window_pos_for_client(Rect{kNaN, 1e12, -1e12, 0.5}, 1.0, Margins{}),
            (WindowPos{0, 2147483647, -2147483648LL, 1}));
}

TEST(WindowGeometry, LogTextsOfRectangles) {
  EXPECT_EQ(rect_text(Rect{240, 180, 440, 320}), "Rect { x: 240.0, y: 180.0, width: 440.0, height: 320.0 }");
  // Numbers use the fewest digits that identify them, always with a decimal part and never an
  // exponent, even for 1e21.
  EXPECT_EQ(rect_text(std::optional<Rect>{Rect{-0.5, 1.25, 0.1, 1e21}}),
            "Some(Rect { x: -0.5, y: 1.25, width: 0.1, height: 1000000000000000000000.0 })");
  // Round numbers stay in plain digits, however many zeros they end in.
  EXPECT_EQ(rect_text(Rect{100000, -200000, 0.0001, 1380.5}),
            "Rect { x: 100000.0, y: -200000.0, width: 0.0001, height: 1380.5 }");
  EXPECT_EQ(rect_text(std::optional<Rect>{}), "None");
}

}  // namespace
