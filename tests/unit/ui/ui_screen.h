// A 32-bpp dummy screen for the widget tests, and reading its pixels.
#ifndef QEM_TEST_UI_SCREEN_H
#define QEM_TEST_UI_SCREEN_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include "ui.h"

// Base fixture for the widget tests: each test opens a fresh 640x480 32-bit display in SetUp and
// shuts it down in TearDown.
class UiScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dummy drivers let SDL open a screen without a real display or sound device.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(ui::InitCore("ui test")) << ui::GetError();
    // The dummy driver gives 8 bits at depth 0: ask for 32.
    ASSERT_TRUE(ui::InitVideo(640, 480, 32, 0)) << ui::GetError();
    // Pixel reads the screen as 32-bit words, so any other depth would misread every pixel.
    ASSERT_EQ(32, ui::View()->Screen()->format->BitsPerPixel);
    ui::SetExitHandler([this] { ++exits; });
    // The display's clock now returns `now`, so a test moves time by adding to it (for example
    // `now += 249` for a double click).
    ui::View()->clock = [this] { return now; };
  }
  void TearDown() override {
    // The handler captures this fixture, so it is cleared before the fixture goes away.
    ui::SetExitHandler(nullptr);
    ui::Quit();
  }
  static Uint32 Pixel(int x, int y) {
    SDL_Surface* s = ui::View()->Screen();
    // pitch counts bytes, so dividing by 4 gives a row's length in 32-bit pixels: a pitch of 2560
    // gives 640.
    return static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x];
  }
  static Uint32 Rgb(Uint8 r, Uint8 g, Uint8 b) { return SDL_MapRGB(ui::View()->Screen()->format, r, g, b); }
  static Uint32 Rgb(const ui::CColor& c) { return Rgb(c.r, c.g, c.b); }
  static void Press(int x, int y, int button = 1, bool down = true) {
    SDL_Event ev{};
    ev.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    ev.button.button = static_cast<Uint8>(button);
    ev.button.x = static_cast<Uint16>(x);
    ev.button.y = static_cast<Uint16>(y);
    ui::View()->ProcessEvent(ev);
  }
  static void Click(int x, int y, int button = 1) {
    Press(x, y, button, true);
    Press(x, y, button, false);
  }
  Uint32 now = 1000;
  int exits = 0;
};

#endif
