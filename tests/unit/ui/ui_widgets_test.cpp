// Tests of the widget layer: the redraw of changed windows only, dispatch to
// the topmost window and global keys, the channel list's selection, double
// click, scrolling and drawing of visible rows, the progress bar's
// percentage and the error message box.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ui.h"
#include "ui_screen.h"

namespace {

using UiDisplay = UiScreen;

TEST_F(UiDisplay, RedrawsOnlyChangedWindowsAndClearsHiddenOnes) {
  ui::CDisplay* d = ui::View();
  ui::CWindow* a = d->NewWindow("a", ui::CWindow::NOTITLE);
  a->SetGeometry(10, 10, 100, 50);
  auto* fa = new ui::CFixed(ui::CFixed::BOX);
  a->Attach(fa);
  ui::CLabel* label = fa->Create<ui::CLabel>("one");
  fa->Size(label, 90, 40);
  ui::CWindow* b = d->NewWindow("b", 0);
  b->SetGeometry(200, 10, 50, 50);
  a->Show();
  b->Show();
  EXPECT_EQ(2, d->Redraw());
  EXPECT_EQ(Rgb(ui::Theme().fixedBox), Pixel(105, 55));
  EXPECT_EQ(0, d->Redraw());  // nothing changed
  label->SetText("two");
  EXPECT_EQ(1, d->Redraw());
  label->SetText("two");      // the same text is no change
  EXPECT_EQ(0, d->Redraw());
  a->Hide();
  EXPECT_EQ(1, d->Redraw());  // the cleared place
  EXPECT_EQ(Rgb(ui::Theme().windowBackground), Pixel(105, 55));
  EXPECT_EQ(1, a->showCalls);
  a->Show();
  a->Show();
  EXPECT_EQ(2, a->showCalls);
}

TEST_F(UiDisplay, MouseGoesToTopmostVisibleWindowAndKeysToBindings) {
  ui::CDisplay* d = ui::View();
  int pushedLow = 0, pushedHigh = 0;
  auto button = [d](const char* name, int* count) {
    ui::CWindow* w = d->NewWindow(name, 0);
    w->SetGeometry(0, 0, 100, 100);
    auto* f = new ui::CFixed(0);
    w->Attach(f);
    ui::CButton* b = f->Create<ui::CButton>();
    f->Size(b, 50, 50);
    f->Move(b, 10, 10);
    b->onPushed = [count] { ++*count; };
    w->Show();
    return w;
  };
  button("low", &pushedLow);
  ui::CWindow* high = button("high", &pushedHigh);
  Click(20, 20);
  EXPECT_EQ(0, pushedLow);
  EXPECT_EQ(1, pushedHigh);
  Click(20, 20, SDL_BUTTON_WHEELDOWN);  // the wheel pushes no button
  EXPECT_EQ(1, pushedHigh);
  high->Hide();
  Click(20, 20);
  EXPECT_EQ(1, pushedLow);
  Click(5, 5);                          // the window's container, not the button
  Click(300, 300);                      // no window there
  EXPECT_EQ(1, pushedLow);

  int escapes = 0;
  d->BindGlobalKey(SDLK_ESCAPE, KMOD_NONE, [&escapes] { ++escapes; });
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_ESCAPE;
  key.key.keysym.mod = KMOD_NUM;  // num lock is no modifier
  d->ProcessEvent(key);
  key.key.keysym.mod = KMOD_LCTRL;
  d->ProcessEvent(key);
  EXPECT_EQ(1, escapes);

  SDL_Event quit{};
  quit.type = SDL_QUIT;
  d->ProcessEvent(quit);
  EXPECT_EQ(1, exits);
}

TEST(UiColours, AreMappedToTheScreensFormat) {
  // An 8-bit screen: a raw 0x1E88E0 would be some palette entry, the mapped
  // colour is the nearest one to it.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_TRUE(ui::InitCore("ui test"));
  ASSERT_TRUE(ui::InitVideo(64, 64, 8, 0)) << ui::GetError();
  SDL_Surface* s = ui::View()->Screen();
  ASSERT_EQ(8, s->format->BitsPerPixel);
  ui::CWindow* w = ui::View()->NewWindow("box", ui::CWindow::NOBACKGROUND);
  w->SetGeometry(0, 0, 64, 64);
  w->Attach(new ui::CFixed(ui::CFixed::BOX));
  w->Show();
  ui::View()->Redraw();
  Uint8 r, g, b;
  SDL_GetRGB(static_cast<Uint8*>(s->pixels)[10 * s->pitch + 10], s->format, &r, &g, &b);
  EXPECT_NEAR(0x1E, r, 0x24);
  EXPECT_NEAR(0x88, g, 0x24);
  EXPECT_NEAR(0xE0, b, 0x24);
  ui::Quit();
}

TEST_F(UiDisplay, ProgressBarPercentage) {
  struct Case {
    int value, min, max, percent;
  } cases[] = {
      {0, 0, 100, 0}, {37, 0, 100, 37}, {100, 0, 100, 100}, {150, 0, 100, 100},
      {-5, 0, 100, 0}, {15, 10, 20, 50}, {5, 5, 5, 0},      {3, 9, 1, 0},
  };
  for (const Case& c : cases) {
    int v = c.value, lo = c.min, hi = c.max;
    ui::CProgressBar bar(&v, &lo, &hi);
    EXPECT_EQ(c.percent, bar.Percent()) << c.value << " in " << c.min << ".." << c.max;
  }
}

TEST_F(UiDisplay, MessageBoxClosesOnOk) {
  ui::CWindow* box = ui::TextMsg("Line one\nLine two");
  ASSERT_NE(nullptr, box);
  EXPECT_TRUE(box->Visible());
  EXPECT_EQ(box, ui::View()->FindWindow("msgbox"));
  ui::View()->Redraw();
  // The OK button sits centred near the bottom of the box.
  Click(box->rect.x + box->rect.w / 2, box->rect.y + box->rect.h - 30);
  EXPECT_EQ(nullptr, ui::View()->FindWindow("msgbox"));
}

// A list of `n` rows in a window at 0, 0, 296 x 433, like the channel list.
class UiList : public UiScreen {
 protected:
  void SetUp() override {
    UiScreen::SetUp();
    if (HasFatalFailure()) return;
    win = ui::View()->NewWindow("list", 0);
    win->SetGeometry(0, 0, 300, 437);
    auto* f = new ui::CFixed(ui::CFixed::FILLBG);
    win->Attach(f);
    list = f->Create<ui::CList>(40, 31);
    f->Move(list, 2, 2);
    f->Size(list, 296, 433);
    win->Show();
    icon = SDL_CreateRGBSurface(SDL_SWSURFACE, 28, 28, 32, 0, 0, 0, 0);
    list->onSelected = [this](ui::CList::Item* it) { selected.push_back(it->value); };
    list->onDblClick = [this](uint32_t v) { dbl.push_back(v); };
  }
  void TearDown() override {
    if (icon) SDL_FreeSurface(icon);
    UiScreen::TearDown();
  }
  void Fill(int n) {
    for (int i = 0; i < n; ++i) list->Add(icon, ("row " + std::to_string(i)).c_str(), 100 + i);
  }
  // Local row r of the visible part, in screen coordinates.
  void PressRow(int r, int button = 1) { Click(100, 2 + r * 31 + 15, button); }

  ui::CWindow* win = nullptr;
  ui::CList* list = nullptr;
  SDL_Surface* icon = nullptr;
  std::vector<uint32_t> selected, dbl;
};

TEST_F(UiList, PressSelectsAndSecondPressWithin250msIsADoubleClick) {
  Fill(5);
  PressRow(1);
  EXPECT_EQ(std::vector<uint32_t>{101}, selected);
  EXPECT_TRUE(list->At(1).selected);
  now += 249;
  PressRow(1);
  EXPECT_EQ(std::vector<uint32_t>{101}, dbl);
  now += 100;
  PressRow(1);  // a third press starts a new pair
  EXPECT_EQ(1u, dbl.size());
  now += 250;
  PressRow(1);  // 250 ms after the last is too late
  EXPECT_EQ(1u, dbl.size());
  now += 10;
  PressRow(2);  // another row
  EXPECT_EQ(1u, dbl.size());
  EXPECT_FALSE(list->At(1).selected);
  EXPECT_TRUE(list->At(2).selected);
  PressRow(4 + 5);  // below the last row: nothing
  EXPECT_EQ(5u, selected.size());
}

TEST_F(UiList, ScrollsByWheelAndBarAndDrawsOnlyVisibleRows) {
  Fill(100);
  EXPECT_EQ(13, list->VisibleRows());  // 433 / 31
  ui::View()->Redraw();
  EXPECT_LE(list->RenderedCount(), 14);
  PressRow(0, SDL_BUTTON_WHEELDOWN);
  EXPECT_EQ(3, list->Scroll());
  PressRow(0, SDL_BUTTON_WHEELUP);
  PressRow(0, SDL_BUTTON_WHEELUP);
  EXPECT_EQ(0, list->Scroll());
  EXPECT_TRUE(selected.empty());  // the wheel selects nothing
  // The bar at the right edge: its bottom is the end of the list.
  Click(2 + 296 - 3, 2 + 432);
  EXPECT_EQ(100 - 13, list->Scroll());
  ui::View()->Redraw();
  EXPECT_LE(list->RenderedCount(), 28);
  PressRow(0);
  EXPECT_EQ(std::vector<uint32_t>{100 + 87}, selected);
}

// Row texts come from the channel-list server (up to 1023 bytes a row as
// the window builds them, and one channel may be listed many times in the
// group "All"). Scrolling through the list must not keep the picture of
// every row that was once on screen.
TEST_F(UiList, ScrollingThroughLongRowsKeepsOnlyAboutTheVisibleImages) {
  auto rssMb = [] {
    long pages = 0, rss = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
      if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
      fclose(f);
    }
    return rss * sysconf(_SC_PAGESIZE) / (1024 * 1024);
  };
  const std::string text = "    5  " + std::string(1016, 'W');
  const int rows = 600;
  for (int i = 0; i < rows; ++i) list->Add(icon, text.c_str(), 100 + i);
  long before = rssMb();
  for (int first = 0; first < rows; first += list->VisibleRows()) {
    list->SetScroll(first);
    ui::View()->Redraw();
  }
  long grown = rssMb() - before;
  EXPECT_LE(list->RenderedCount(), 2 * (list->VisibleRows() + 1)) << "grew " << grown << " MB";
}

TEST_F(UiList, IconsAreSharedAndRestoreThenDeselectLeavesNothingSelected) {
  Fill(3);
  EXPECT_EQ(4, icon->refcount);
  PressRow(2);
  list->Clear();
  EXPECT_EQ(1, icon->refcount);
  Fill(3);
  list->Restore();
  EXPECT_TRUE(list->At(2).selected);  // the same text as before
  list->DeselectAll();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(list->At(i).selected);
  list->Add(nullptr, "no icon", 7);   // drawn without one
  ui::View()->Redraw();
  EXPECT_EQ(4, list->Count());
}

TEST_F(UiDisplay, TextRendersUtf8InTheCurrentColour) {
  ASSERT_NE(nullptr, ui::CText::FetchFont(18));
  EXPECT_EQ(ui::CText::FetchFont(18), ui::CText::FetchFont(18));  // cached
  EXPECT_EQ(nullptr, ui::CText::Render("", 14));
  EXPECT_EQ(nullptr, ui::CText::Render(nullptr, 14));
  SDL_Surface* s = ui::CText::Render("山城体育 %s%n", 14);  // Chinese, and no format
  ASSERT_NE(nullptr, s);
  EXPECT_GT(s->w, 40);
  SDL_FreeSurface(s);
  ui::CText::PushState();
  ui::CText::SetColor({1, 2, 3});
  EXPECT_EQ(3, ui::CText::Color().b);
  ui::CText::PopState();
  EXPECT_EQ(0xFF, ui::CText::Color().b);
}

}  // namespace
