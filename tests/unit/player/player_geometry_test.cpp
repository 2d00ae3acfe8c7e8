// Tables of the two pure steps of playback: where a picture goes in the
// video area, and how the refresh handler paces pictures.
#include <gtest/gtest.h>

#include <math.h>

#include "CAVPlay.h"
#include "CVideoPictureQueue.h"

namespace {

// Each row gives a picture size, an area and the target rectangle expected for them.
struct RectCase {
  const char* what;
  int pw, ph;          // picture
  int ax, ay, aw, ah;  // area
  int x, y, w, h;      // expected target
};

TEST(PictureTargetRect, Table) {
  // In the zero-size rows the empty target sits at the centre of the area: with width 0 it is x
  // 300 and y = 143 + 337 / 2 = 311, and with height 0 it is x = 300 + 340 / 2 = 470 and y 143. In
  // "too thin", a 5x2 picture in a 100x1 area gives width 0 at x 50.
  const RectCase cases[] = {
      {"worked example", 320, 240, 300, 143, 340, 337, 300, 185, 340, 253},
      {"fits the height, width loses the bit of value 2", 320, 240, 10, 20, 600, 302, 109, 20, 401, 302},
      {"odd sizes", 321, 241, 0, 0, 341, 211, 30, 0, 281, 211},
      {"wide picture, odd area", 720, 480, 5, 7, 301, 401, 5, 107, 301, 201},
      {"rounding ties to even", 3, 2, 0, 0, 100, 3, 48, 0, 4, 3},
      {"too thin: width 0", 5, 2, 0, 0, 100, 1, 50, 0, 0, 1},
      {"zero width area", 320, 240, 300, 143, 0, 337, 300, 311, 0, 0},
      {"zero height area", 320, 240, 300, 143, 340, 0, 470, 143, 0, 0},
      {"16:9 picture", 640, 360, 300, 143, 340, 337, 300, 217, 340, 189},
      {"full screen", 320, 240, 0, 0, 1024, 768, 0, 0, 1024, 768},
  };
  for (const RectCase& c : cases) {
    CPictureRect r = picture_target_rect(c.pw, c.ph, c.ax, c.ay, c.aw, c.ah);
    EXPECT_EQ(c.x, r.x) << c.what;
    EXPECT_EQ(c.y, r.y) << c.what;
    EXPECT_EQ(c.w, r.w) << c.what;
    EXPECT_EQ(c.h, r.h) << c.what;
  }
  // Only the area (w times h) is checked, because with a zero-size picture or a negative area the
  // position is not defined by this test.
  CPictureRect r = picture_target_rect(0, 240, 0, 0, 100, 100);
  EXPECT_EQ(0, r.w * r.h) << "a picture without size draws nothing";
  r = picture_target_rect(320, 240, 0, 0, -5, 100);
  EXPECT_EQ(0, r.w * r.h) << "a negative area draws nothing";
}

struct PaceCase {
  const char* what;
  // The braces in the table set the three values of the state in order. In "steady", the new delay
  // is pts minus the second value, 1.0 - 0.9375 = 0.0625; it becomes frame_last_delay and is added
  // to the first value, so 100 becomes 100.0625.
  CRefreshPacing before;
  double pts, now;
  bool sync;
  double master;
  double actual;        // expected time until due
  double last_delay;    // expected frame_last_delay afterwards
  double frame_timer;   // expected frame_timer afterwards
};

// Short names keep the NaN and infinity rows on one line.
const double N = NAN;
const double I = INFINITY;

TEST(RefreshPacing, Table) {
  // When the step in pts is zero, negative, 1.0 s or more, or not finite, the stored delay of 0.04
  // is reused. A video 0.0625 ahead of the master doubles the delay to 0.125. A video 0.0625
  // behind returns 0.01 and leaves the timer unchanged.
  const PaceCase cases[] = {
      {"steady", {100.0, 0.9375, 0.04}, 1.0, 100.0, true, 1.0, 0.0625, 0.0625, 100.0625},
      {"equal pts: previous delay", {100.0, 2.0, 0.04}, 2.0, 100.0, true, 2.0, 0.04, 0.04, 100.04},
      {"pts going back: previous delay", {100.0, 2.0, 0.04}, 1.5, 100.0, true, 1.5, 0.04, 0.04, 100.04},
      {"step of 1.0 s: previous delay", {100.0, 2.0, 0.04}, 3.0, 100.0, true, 3.0, 0.04, 0.04, 100.04},
      {"first picture 1 s after 0: initial delay", {100.0, 0.0, 0.04}, 1.0, 100.0, true, 1.0, 0.04, 0.04, 100.04},
      {"late by the threshold: at once", {100.0, 0.9375, 0.04}, 1.0, 100.0, true, 1.0625, 0.01, 0.0625, 100.0},
      {"late by less: unchanged", {100.0, 0.9375, 0.04}, 1.0, 100.0, true, 1.03125, 0.0625, 0.0625, 100.0625},
      {"early by the threshold: doubled", {100.0, 0.9375, 0.04}, 1.0, 100.0, true, 0.9375, 0.125, 0.0625, 100.125},
      {"10 s from the master: no correction", {100.0, 0.9375, 0.04}, 11.0, 100.0, true, 1.0, 0.04, 0.04, 100.04},
      {"just under 10 s: corrected", {100.0, 10.9375, 0.04}, 11.0, 100.0, true, 1.5, 0.125, 0.0625, 100.125},
      {"no audio: no correction", {100.0, 0.9375, 0.04}, 1.0, 100.0, false, 50.0, 0.0625, 0.0625, 100.0625},
      {"NaN pts", {100.0, 0.9375, 0.04}, N, 100.0, true, 1.0, 0.04, 0.04, 100.04},
      {"inf pts", {100.0, 0.9375, 0.04}, I, 100.0, true, 1.0, 0.04, 0.04, 100.04},
      {"NaN master", {100.0, 0.9375, 0.04}, 1.0, 100.0, true, N, 0.0625, 0.0625, 100.0625},
      {"timer slightly behind: floor 0.01", {99.95, 0.96, 0.04}, 1.0, 100.0, true, 1.0, 0.01, 0.04, 99.99},
      {"late and behind: dropped (0.01), not re-based", {97.5, 0.96, 0.04}, 1.0, 100.0, true, 1.5, 0.01, 0.04, 97.5},
      {"stall, then real time: re-based", {97.5, 0.96, 0.04}, 1.0, 100.0, true, 1.0, 0.04, 0.04, 100.04},
  };
  for (const PaceCase& c : cases) {
    CRefreshPacing st = c.before;
    // refresh_pacing updates st in place and returns the time until the picture is due.
    double actual = refresh_pacing(st, c.pts, c.now, c.sync, c.master);
    EXPECT_NEAR(c.actual, actual, 1e-9) << c.what;
    EXPECT_NEAR(c.last_delay, st.frame_last_delay, 1e-9) << c.what;
    EXPECT_NEAR(c.frame_timer, st.frame_timer, 1e-9) << c.what;
    // Every case, including NaN and infinity inputs, returns at least 0.01.
    EXPECT_GE(actual, 0.01) << c.what;
  }
}

TEST(RefreshPacing, StallThenRealTimeShowsEveryPicture) {
  // 25 pictures a second; a 2 s stall of both clocks; then real time again.
  CRefreshPacing st = {100.0, 0.0, 0.04};
  double now = 100.0, pts = 0.0;
  int dropped = 0;
  for (int i = 0; i < 100; i++) {
    if (i == 50) now += 2.0;
    pts += 0.04;
    // Passing pts as the master clock means the sync correction never changes the delay, so only
    // the stall is tested.
    double actual = refresh_pacing(st, pts, now, true, pts);
    if (actual < 0.011) dropped++;
    now += 0.04;
  }
  EXPECT_LE(dropped, 1);
}

TEST(RefreshPacing, TimerMilliseconds) {
  // The result is in milliseconds with a floor of 10: 0.0105 s gives 11, while NaN and negative
  // inputs give 10.
  EXPECT_EQ(40, refresh_timer_ms(0.04));
  EXPECT_EQ(10, refresh_timer_ms(0.01));
  EXPECT_EQ(11, refresh_timer_ms(0.0105));
  EXPECT_EQ(10, refresh_timer_ms(NAN));
  EXPECT_EQ(10, refresh_timer_ms(-1.0));
}

}  // namespace
