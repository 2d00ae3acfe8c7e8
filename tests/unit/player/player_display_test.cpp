// Drawing on SDL's dummy screen at 32 bits per pixel: pictures due too soon
// are dropped, others are scaled into the area with black around them, a
// change of size re-allocates the slot and the RGB surface, and the player's
// event handler answers refresh and done events.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "CAVPlay.h"
#include "CPacketQueue.h"
#include "CVideoPictureQueue.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Each test gets a fresh SDL video setup on the dummy driver: a 640x480 software surface at 32
// bits per pixel, cleared to black. The helpers read one pixel and classify it with loose
// thresholds, so rounding in the YUV to RGB conversion does not fail a check.
class DummyScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before SDL_Init, so no real display is needed; the final 1 overwrites
    // any value already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER)) << SDL_GetError();
    screen = SDL_SetVideoMode(640, 480, 32, SDL_SWSURFACE);
    ASSERT_NE(nullptr, screen);
    ASSERT_EQ(32, screen->format->BitsPerPixel);
    // Starting from black means every non-black pixel a test finds was drawn by the code under
    // test.
    SDL_FillRect(screen, nullptr, 0);
  }
  void TearDown() override { SDL_Quit(); }

  void rgbAt(int x, int y, Uint8* r, Uint8* g, Uint8* b) {
    // The pitch is in bytes, so dividing it by 4 gives Uint32 pixels per row; this indexing is
    // only valid because SetUp asserted 32 bits per pixel.
    Uint32 px = ((Uint32*)screen->pixels)[y * (screen->pitch / 4) + x];
    SDL_GetRGB(px, screen->format, r, g, b);
  }
  bool isBlack(int x, int y) {
    Uint8 r, g, b;
    rgbAt(x, y, &r, &g, &b);
    return r < 8 && g < 8 && b < 8;
  }
  bool isRed(int x, int y) {
    Uint8 r, g, b;
    rgbAt(x, y, &r, &g, &b);
    return r > 200 && g < 50 && b < 50;
  }
  bool isGreen(int x, int y) {
    Uint8 r, g, b;
    rgbAt(x, y, &r, &g, &b);
    return g > 200 && r < 50 && b < 50;
  }

  SDL_Surface* screen = nullptr;
};

// A solid YUV 4:2:0 frame (red: Y 81, U 90, V 240).
AVFrame* yuvFrame(int w, int h, uint8_t y = 81, uint8_t u = 90, uint8_t v = 240) {
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  // With align 0 the library chooses the padding, so linesize can exceed the width; each memset
  // covers linesize times rows. The chroma planes have (h + 1) / 2 rows, e.g. 120 for h = 240 and
  // 121 for h = 241.
  EXPECT_EQ(0, av_frame_get_buffer(f, 0));
  memset(f->data[0], y, (size_t)f->linesize[0] * h);
  memset(f->data[1], u, (size_t)f->linesize[1] * ((h + 1) / 2));
  memset(f->data[2], v, (size_t)f->linesize[2] * ((h + 1) / 2));
  return f;
}

// The area runs from x 300 to 639 and from y 143 to 479 (300 + 340 = 640, 143 + 337 = 480), so it
// touches the right and bottom edges of the screen.
SDL_Rect mainArea() {
  SDL_Rect a = {300, 143, 340, 337};
  return a;
}

TEST_F(DummyScreen, DueTooSoonIsDroppedOtherwiseShownCentred) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  AVFrame* f = yuvFrame(320, 240);
  ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, f, 1.0));
  ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, f, 1.04));
  SDL_Rect area = mainArea();

  int shown = 0;
  // In these tests a first argument of 0.01 counts as too soon and 0.011 does not; the dropped
  // picture is not drawn, and only one of the two queued pictures remains.
  EXPECT_FALSE(pq.display_image(0.01, &area, [&](const CVideoPicture&, const SDL_Rect&) { shown++; }));
  EXPECT_EQ(1, pq.get_size()) << "a dropped picture frees its slot";
  // The centre of the area is still black, so the dropped picture left no trace on the screen.
  EXPECT_TRUE(isBlack(470, 311));

  SDL_Rect drawn = {0, 0, 0, 0};
  // The picture at 1.04 is the one shown, because the picture at 1.0 was dropped.
  EXPECT_TRUE(pq.display_image(0.011, &area, [&](const CVideoPicture& p, const SDL_Rect& r) {
    shown++;
    drawn = r;
    EXPECT_DOUBLE_EQ(1.04, p.pts);
  }));
  EXPECT_EQ(0, pq.get_size());
  EXPECT_EQ(1, shown);
  EXPECT_EQ(300, drawn.x);
  // The picture fills the width and is centred vertically: (337 - 253) / 2 = 42, so y = 143 + 42 =
  // 185.
  EXPECT_EQ(185, drawn.y);
  EXPECT_EQ(340, drawn.w);
  EXPECT_EQ(253, drawn.h);
  // These samples lie just inside the corners and at the centre of the drawn rows 185 to 437.
  for (int x : {301, 470, 638}) {
    for (int y : {186, 311, 436}) EXPECT_TRUE(isRed(x, y)) << x << "," << y;
  }
  // Rows 150 and 183 are above the picture and rows 439 and 470 are below it, but all are inside
  // the area, so the letterbox bands must be black.
  for (int y : {150, 183, 439, 470}) EXPECT_TRUE(isBlack(470, y)) << y;
  EXPECT_TRUE(isBlack(299, 311));
  av_frame_free(&f);
}

// With a width of 0 in the area, the picture is consumed without being drawn, and no column of the
// screen changes.
TEST_F(DummyScreen, ZeroAreaDrawsNothingAndFreesTheSlot) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  AVFrame* f = yuvFrame(320, 240);
  ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, f, 0));
  SDL_Rect area = {300, 143, 0, 337};
  EXPECT_FALSE(pq.display_image(1.0, &area));
  EXPECT_EQ(0, pq.get_size());
  for (int y = 0; y < 480; y += 20) EXPECT_TRUE(isBlack(320, y));
  av_frame_free(&f);
}

TEST_F(DummyScreen, SizeChangeReallocatesSlotAndSurface) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  SDL_Rect area = mainArea();
  AVFrame* small = yuvFrame(320, 240);
  // Three pictures of the same size are queued and shown one at a time, each with 0.5, so the
  // queue never holds more than one picture.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, small, i));
    EXPECT_TRUE(pq.display_image(0.5, &area));
  }
  EXPECT_EQ(320, pq.slot(0).width);
  // display_surface is static and is sized to the target rectangle, not to the picture.
  ASSERT_NE(nullptr, CVideoPictureQueue::display_surface());
  EXPECT_EQ(340, CVideoPictureQueue::display_surface()->w);
  EXPECT_EQ(253, CVideoPictureQueue::display_surface()->h);

  AVFrame* wide = yuvFrame(640, 360, 145, 54, 34);  // green
  ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, wide, 3));
  // Slot 0 takes the new size when the picture is queued, before it is displayed.
  EXPECT_EQ(640, pq.slot(0).width);
  EXPECT_EQ(360, pq.slot(0).height);
  // Clearing the screen matters here: the earlier 253-row picture covered row 215, and that row
  // must now show black above the shorter picture.
  SDL_FillRect(screen, nullptr, 0);
  EXPECT_TRUE(pq.display_image(0.5, &area));
  EXPECT_EQ(340, CVideoPictureQueue::display_surface()->w);
  // A 640x360 picture in this area gives 340x189, with y = 217, matching the 16:9 row of the
  // geometry table; that is why row 218 is green and row 215 is black.
  EXPECT_EQ(189, CVideoPictureQueue::display_surface()->h);
  EXPECT_TRUE(isGreen(470, 218));
  EXPECT_TRUE(isBlack(470, 215));
  av_frame_free(&small);
  av_frame_free(&wide);
}

TEST_F(DummyScreen, PictureThatCannotBeAllocatedIsDropped) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  // The frame gets only a size and a format and no buffer. Queuing it still returns 0, but no
  // picture is added and slot 0 stays unallocated.
  AVFrame* f = av_frame_alloc();  // far too large for any picture buffer
  f->width = 70000;
  f->height = 70000;
  f->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(0, pq.queue_picture(nullptr, &videoq, f, 0));
  EXPECT_EQ(0, pq.get_size());
  EXPECT_EQ(0, pq.slot(0).allocated);
  av_frame_free(&f);
  AVFrame* ok = yuvFrame(32, 24);
  EXPECT_EQ(0, pq.queue_picture(nullptr, &videoq, ok, 0));
  EXPECT_EQ(1, pq.get_size()) << "the slot is used again for the next frame";
  av_frame_free(&ok);
}

TEST_F(DummyScreen, OtherPixelFormatsAreConverted) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  AVFrame* f = av_frame_alloc();
  f->width = 64;
  f->height = 48;
  f->format = AV_PIX_FMT_RGB24;
  ASSERT_EQ(0, av_frame_get_buffer(f, 0));
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) {
      // Rows are stepped by linesize and each pixel is 3 bytes in R, G, B order; the green that
      // appears on screen shows the frame was converted.
      uint8_t* p = f->data[0] + y * f->linesize[0] + 3 * x;
      p[0] = 0, p[1] = 255, p[2] = 0;
    }
  ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, f, 0));
  SDL_Rect area = mainArea();
  EXPECT_TRUE(pq.display_image(0.5, &area));
  EXPECT_TRUE(isGreen(470, 311));
  av_frame_free(&f);
}

TEST_F(DummyScreen, PlayerEventResults) {
  CAVPlay player;
  SDL_Rect area = mainArea();
  SDL_Event ev;
  // The event is zeroed so that only its type differs between the calls.
  memset(&ev, 0, sizeof ev);
  ev.type = SDL_USEREVENT;
  EXPECT_EQ(0, player.handleEvent(&ev, &area));
  ev.type = EVENT_REFRESH;
  EXPECT_EQ(3, player.handleEvent(&ev, &area)) << "no video stream: nothing drawn";
  // The screen is painted white first, so the black checks below prove the done event cleared the
  // area; pixel (299,143), just left of the area, stays white.
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 255, 255, 255));
  ev.type = EVENT_PLAYER_DONE;
  EXPECT_EQ(2, player.handleEvent(&ev, &area));
  EXPECT_TRUE(isBlack(300, 143));
  EXPECT_TRUE(isBlack(639, 479));
  EXPECT_FALSE(isBlack(299, 143));
  // The event numbers are fixed at 25 and 26.
  EXPECT_EQ(25, (int)EVENT_REFRESH);
  EXPECT_EQ(26, (int)EVENT_PLAYER_DONE);
}

}  // namespace
