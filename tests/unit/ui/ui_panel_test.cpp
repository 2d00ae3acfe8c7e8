// Tests of the status panel, the group bar (layout table, scrolling,
// selection events) and the skin image loader's paths.
#include <string.h>

#include <chrono>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CP2PInfoCtrl.h"
#include "CUiGroupList.h"
#include "Qem_LoadImage.h"
#include "ui_screen.h"

namespace {

// ---- skin loader

TEST(SkinPath, Table) {
  struct Case {
    const char* app;
    const char* name;
    const char* path;
  } cases[] = {
      {"/a/b/prog", "qem.png", "/a/b/skin/qem.png"},
      {"prog", "qem.png", "skin/qem.png"},
      {"", "qem.png", "skin/qem.png"},
      {"/a/b/prog", "/abs/x.png", "/abs/x.png"},
      {"C:\\games\\prog.exe", "qem.png", "C:\\games\\skin/qem.png"},
      {"./prog", "qem.png", "./skin/qem.png"},
  };
  for (const Case& c : cases) {
    char out[1024];
    Qem_SkinPath(out, sizeof out, c.app, c.name);
    EXPECT_STREQ(c.path, out) << c.app << " + " << c.name;
  }
  std::string longApp = "/" + std::string(1500, 'd') + "/prog";
  char out[1024];
  Qem_SkinPath(out, sizeof out, longApp.c_str(), "qem.png");
  EXPECT_EQ(1023u, strlen(out));  // cut, never overrun
}

TEST(SkinPath, StartThroughPathStillFindsTheSkinBesideTheProgram) {
  // Started through PATH, argv[0] names no folder; the running executable does.
  Qem_SetAppPath("ui_tests");
  EXPECT_EQ('/', sAppPath[0]);
  SDL_Surface* s = Qem_LoadImage("qem.png");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(28, s->w);
  Qem_FreeImage(s);
  EXPECT_EQ(nullptr, Qem_LoadImage(nullptr));
  EXPECT_EQ(nullptr, Qem_LoadImage("no-such-image.png"));
  Qem_FreeImage(nullptr);
}

// ---- status panel

using StatusPanel = UiScreen;

TEST_F(StatusPanel, NothingHappensBeforeCreate) {
  CP2PInfoCtrl panel;
  panel.UpdateInfo(37, "Buffering...", true);
  panel.Show(true);
  panel.Resize(1, 1);
  EXPECT_FALSE(panel.IsShown());
  EXPECT_EQ(nullptr, ui::View()->FindWindow("InfoSurface1"));
}

TEST_F(StatusPanel, UpdateInfoShowsOnceAndShowFalseHides) {
  CP2PInfoCtrl panel;
  ASSERT_TRUE(panel.Create(305, 460));
  ui::CWindow* w1 = ui::View()->FindWindow("InfoSurface1");
  ui::CWindow* w2 = ui::View()->FindWindow("InfoSurface2");
  ASSERT_TRUE(w1 && w2);
  EXPECT_FALSE(w1->Visible() || w2->Visible());
  EXPECT_EQ(305, w1->rect.x);
  EXPECT_EQ(460, w1->rect.y);
  EXPECT_EQ(120, w1->rect.w);
  EXPECT_EQ(22, w1->rect.h);
  EXPECT_EQ(425, w2->rect.x);
  EXPECT_EQ(100, w2->rect.w);
  EXPECT_EQ(22, w2->rect.h);
  EXPECT_EQ(0, panel.Bar()->x);
  EXPECT_EQ(2, panel.Bar()->y);
  EXPECT_EQ(120, panel.Bar()->w);
  EXPECT_EQ(20, panel.Bar()->h);
  EXPECT_EQ(2, panel.Label()->x);
  EXPECT_EQ(9, panel.Label()->y);

  panel.UpdateInfo(37, "Buffering...", true);
  EXPECT_TRUE(w1->Visible() && w2->Visible());
  EXPECT_EQ(37, panel.Bar()->Percent());
  EXPECT_EQ("Buffering...", panel.Label()->Text());
  ui::View()->Redraw();
  // 37 % of 120 pixels filled: the bar colour at the start, its background
  // past 44; the percentage drawn in the middle.
  EXPECT_EQ(Rgb(ui::Theme().barFill), Pixel(305 + 2, 460 + 2 + 1));
  EXPECT_EQ(Rgb(ui::Theme().barBackground), Pixel(305 + 110, 460 + 2 + 1));
  int text = 0;
  for (int x = 305 + 45; x < 305 + 75; ++x)
    for (int y = 462; y < 480; ++y) text += Pixel(x, y) != Rgb(ui::Theme().barBackground);
  EXPECT_GT(text, 10);

  panel.UpdateInfo(0, "Connect Error", true);
  EXPECT_EQ(1, w1->showCalls);  // kept shown, not shown again
  EXPECT_EQ(1, w2->showCalls);
  EXPECT_EQ("Connect Error", panel.Label()->Text());
  EXPECT_EQ(0, panel.Bar()->Percent());
  panel.UpdateInfo(5, nullptr, true);  // no text: the text stays
  EXPECT_EQ("Connect Error", panel.Label()->Text());
  panel.Show(false);
  EXPECT_FALSE(w1->Visible() || w2->Visible());
  EXPECT_FALSE(panel.IsShown());

  panel.Resize(305, 300);
  EXPECT_EQ(300, w1->rect.y);
  EXPECT_EQ(425, w2->rect.x);
  EXPECT_EQ(9, panel.Label()->y);
}

TEST_F(StatusPanel, StatusTextFitsUnderTheLabelTop) {
  // The label sits 9 pixels down a 22-pixel window: every line the panel
  // shows, descenders included, must fit in the 13 pixels below.
  CP2PInfoCtrl panel;
  ASSERT_TRUE(panel.Create(0, 0));
  int size = CP2PInfoCtrl::LabelFontSize(22 - 9);
  EXPECT_GE(size, 8);  // still readable
  for (const char* text : {"Connecting...", "Buffering...", "Connect Error", "Buffering... 100%"}) {
    SDL_Surface* line = ui::CText::Render(text, size);
    ASSERT_NE(nullptr, line) << text;
    EXPECT_LE(line->h, 22 - 9) << text;
    EXPECT_LE(line->w, 100 - 2) << text;
    SDL_FreeSurface(line);
  }
}

// ---- group bar

class GroupBar : public UiScreen {
 protected:
  void SetUp() override {
    UiScreen::SetUp();
    if (HasFatalFailure()) return;
    Qem_SetAppPath(nullptr);
    win = ui::View()->NewWindow("top", 0);
    win->SetGeometry(0, 0, 640, 43);
    fixed = new ui::CFixed(ui::CFixed::FRAME);
    win->Attach(fixed);
    win->Show();
    ASSERT_TRUE(bar.Create(fixed, 0, 0, 640, 43));
    bar.onSelChanged = [this] { ++events; };
  }
  void TearDown() override {
    bar.Clear();
    UiScreen::TearDown();
  }
  void Add(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(bar.AddItem(("G" + std::to_string(i)).c_str(), 10 + i));
  }
  GROUP_ITEM* Item(int i) { return bar.Item(i); }
  ui::CPixmap* Shown(int i) { return Item(i)->selected ? Item(i)->pSelected : Item(i)->pNormal; }
  // The offsets from items left of the items placed, and the placed widths.
  void Placed(std::vector<int>* offsets, std::vector<int>* widths) {
    for (int i = bar.FirstShown(); i < bar.FirstShown() + bar.ShownCount(); ++i) {
      ui::CPixmap* p = Shown(i);
      EXPECT_TRUE(fixed->Placed(p)) << i;
      offsets->push_back(p->x - bar.ItemsLeft());
      widths->push_back(p->w);
    }
  }

  ui::CWindow* win = nullptr;
  ui::CFixed* fixed = nullptr;
  CUiGroupList bar;
  int events = 0;
};

TEST_F(GroupBar, LayoutTable) {
  struct Case {
    const char* what;
    int barWidth, items;
    std::vector<int> offsets, widths;
    bool end;
  } cases[] = {
      {"a 640 bar cuts the fifth item", 640, 8, {5, 130, 255, 380, 505}, {120, 120, 120, 120, 43}, false},
      {"an exact fit ends the strip", 717, 5, {5, 130, 255, 380, 505}, {120, 120, 120, 120, 120}, true},
      {"a gap on the edge leaves items to reach", 597, 6, {5, 130, 255, 380}, {120, 120, 120, 120}, false},
      {"a bar narrower than both buttons places nothing", 80, 3, {}, {}, false},
      {"no items", 640, 0, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bar.Clear();
    Add(c.items);
    ASSERT_TRUE(bar.ResizeUiGroupList(0, 0, c.barWidth, 43));
    std::vector<int> offsets, widths;
    Placed(&offsets, &widths);
    EXPECT_EQ(c.offsets, offsets);
    EXPECT_EQ(c.widths, widths);
    EXPECT_EQ(static_cast<int>(c.offsets.size()), bar.ShownCount());
    EXPECT_EQ(c.end, bar.EndReached());
    EXPECT_EQ(46, bar.ItemsLeft());
    for (int i = 0; i < bar.ShownCount(); ++i) EXPECT_EQ((43 - 36) / 2, Shown(i)->y);
    // Buttons at the two ends, centred on the row y + (h - 42) / 2.
    EXPECT_EQ(0, bar.LeftButton()->x);
    EXPECT_EQ(c.barWidth - 46, bar.RightButton()->x);
    EXPECT_EQ(0, bar.LeftButton()->y);
  }
}

TEST_F(GroupBar, ScrollingByTheButtons) {
  Add(8);
  bar.ResizeUiGroupList(0, 0, 640, 43);
  bar.DoButtonDown();  // at the start: nothing
  EXPECT_EQ(0, bar.FirstShown());
  // A press on the right button's image scrolls one item: items 2 to 6.
  ui::View()->Redraw();
  Click(640 - 20, 20);
  EXPECT_EQ(1, bar.FirstShown());
  std::vector<int> offsets, widths;
  Placed(&offsets, &widths);
  EXPECT_EQ((std::vector<int>{5, 130, 255, 380, 505}), offsets);
  EXPECT_FALSE(fixed->Placed(Item(0)->pNormal));
  Click(20, 20);  // the left button
  EXPECT_EQ(0, bar.FirstShown());
  for (int i = 0; i < 10; ++i) bar.DoButtonUp();
  EXPECT_EQ(4, bar.FirstShown());  // items 5..8 fit whole: the end
  EXPECT_TRUE(bar.EndReached());
  EXPECT_EQ(0, events);  // scrolling posts nothing

  // With a gap on the edge the right button still reaches the last item,
  // and stops there.
  bar.Clear();
  Add(6);
  bar.ResizeUiGroupList(0, 0, 597, 43);
  for (int i = 0; i < 10; ++i) bar.DoButtonUp();
  EXPECT_EQ(2, bar.FirstShown());
  EXPECT_TRUE(bar.EndReached());
  bar.Clear();
  Add(2);
  bar.ResizeUiGroupList(0, 0, 80, 43);
  for (int i = 0; i < 10; ++i) bar.DoButtonUp();
  EXPECT_EQ(1, bar.FirstShown());  // never past the last item
}

TEST_F(GroupBar, SelectionEvents) {
  EXPECT_FALSE(bar.Select(0));  // no items
  EXPECT_EQ(-1, bar.GetSelect());
  Add(4);
  bar.ResizeUiGroupList(0, 0, 640, 43);
  EXPECT_FALSE(bar.Select(-1));
  EXPECT_FALSE(bar.Select(4));
  EXPECT_EQ(0, events);
  EXPECT_TRUE(bar.Select(0));
  EXPECT_TRUE(bar.Select(0));  // posted also when selected already
  EXPECT_EQ(2, events);
  EXPECT_EQ(0, bar.GetSelect());
  EXPECT_TRUE(fixed->Placed(Item(0)->pSelected));
  EXPECT_FALSE(fixed->Placed(Item(0)->pNormal));

  bar.DoItemClick(Item(0));  // the selected item: no event
  EXPECT_EQ(2, events);
  // A press of any button on another item's image selects it, one event.
  ui::View()->Redraw();
  Click(46 + 130 + 10, 20, SDL_BUTTON_RIGHT);
  EXPECT_EQ(3, events);
  EXPECT_EQ(1, bar.GetSelect());
  EXPECT_TRUE(fixed->Placed(Item(1)->pSelected));
  EXPECT_TRUE(fixed->Placed(Item(0)->pNormal));
  bar.DoItemClick(nullptr);  // not an item: the selection goes, one event
  EXPECT_EQ(-1, bar.GetSelect());
  EXPECT_EQ(4, events);
  CUiGroupList::OnItemClick(&bar, nullptr);
  EXPECT_EQ(4, events);
}

TEST_F(GroupBar, ItemDataAndNamesDrawnOnBothImages) {
  EXPECT_TRUE(bar.IsCreate());
  Add(2);
  EXPECT_EQ(10u, bar.GetItemData(0));
  EXPECT_EQ(0xFFFFFFFFu, bar.GetItemData(2));
  EXPECT_TRUE(bar.SetItemData(1, 99));
  EXPECT_FALSE(bar.SetItemData(-1, 1));
  EXPECT_EQ(99u, bar.GetItemData(1));
  EXPECT_EQ(120, Item(0)->width);
  EXPECT_EQ(36, Item(0)->height);
  EXPECT_EQ(Item(0), Item(0)->pNormal->item);
  EXPECT_EQ(Item(0), Item(0)->pSelected->item);
  // White text at 10, 4 on both looks.
  for (ui::CPixmap* p : {Item(0)->pNormal, Item(0)->pSelected}) {
    SDL_Surface* s = p->Image();
    int white = 0;
    for (int y = 4; y < 28; ++y)
      for (int x = 10; x < 40; ++x) {
        Uint8 r, g, b, a;
        SDL_GetRGBA(static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x], s->format, &r, &g, &b, &a);
        white += r > 0xE0 && g > 0xE0 && b > 0xE0;
      }
    EXPECT_GT(white, 5);
  }
  CUiGroupList unmade;
  EXPECT_FALSE(unmade.IsCreate());
  EXPECT_FALSE(unmade.ResizeUiGroupList(0, 0, 640, 43));
  EXPECT_FALSE(unmade.Create(nullptr, 0, 0, 640, 43));
  bar.Destroy();
  EXPECT_EQ(0, bar.Count());
}

TEST_F(GroupBar, LongNamesEndInAnEllipsisNotACutGlyph) {
  const int room = 120 - 10 - 6;
  auto width = [](const std::string& t) {
    int w = 0, h = 0;
    TTF_SizeUTF8(ui::CText::FetchFont(18), t.c_str(), &w, &h);
    return w;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    bool cut;
  } cases[] = {{"News", false}, {"Entertainment", true}, {"\xE4\xBD\x93\xE8\x82\xB2", false},
               {"\xE4\xBD\x93\xE8\x82\xB2\xE4\xBD\x93\xE8\x82\xB2\xE4\xBD\x93\xE8\x82\xB2\xE4\xBD\x93", true},
               {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = CUiGroupList::FitName(c.name, 18, room);
    EXPECT_LE(width(shown), room);
    if (!c.cut) {
      EXPECT_EQ(c.name, shown);
      continue;
    }
    ASSERT_GT(shown.size(), ellipsis.size());
    EXPECT_EQ(ellipsis, shown.substr(shown.size() - ellipsis.size()));
    std::string kept = shown.substr(0, shown.size() - ellipsis.size());
    EXPECT_EQ(0u, std::string(c.name).find(kept));  // the start of the name, whole characters
    EXPECT_NE(0x80, static_cast<unsigned char>(c.name[kept.size()]) & 0xC0);
  }
  // Drawn on the item: no text pixel in the last 6 columns of either look.
  ASSERT_TRUE(bar.AddItem("Entertainment", 3));
  for (ui::CPixmap* p : {Item(0)->pNormal, Item(0)->pSelected}) {
    SDL_Surface* s = p->Image();
    int white = 0;
    for (int y = 4; y < 28; ++y)
      for (int x = s->w - 6; x < s->w; ++x) {
        Uint8 r, g, b, a;
        SDL_GetRGBA(static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x], s->format, &r, &g, &b, &a);
        white += r > 0xE0 && g > 0xE0 && b > 0xE0;
      }
    EXPECT_EQ(0, white);
  }
}

// A group name comes from the channel-list server and may be as long as
// its reply: it is cut to the item (by halving over its characters, not one
// measure per character dropped, which stalled the window before its first
// frame for seconds; the time is printed).
TEST_F(GroupBar, ServerLongNameIsCut) {
  const int room = 120 - 10 - 6;
  const std::string name(40000, 'W');
  auto t0 = std::chrono::steady_clock::now();
  std::string shown = CUiGroupList::FitName(name.c_str(), 18, room);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int w = 0, h = 0;
  TTF_SizeUTF8(ui::CText::FetchFont(18), shown.c_str(), &w, &h);
  EXPECT_LE(w, room);
  EXPECT_EQ(0u, shown.rfind("WW", 0)) << shown;
  printf("FitName: %.3f s for a name of %zu bytes\n", s, name.size());  // a figure, not a bound
}

TEST_F(GroupBar, NoItemWithoutTheSkin) {
  snprintf(sAppPath, sizeof sAppPath, "%s", "/nonexistent/prog");
  EXPECT_FALSE(bar.AddItem("All", 1));
  EXPECT_EQ(0, bar.Count());
}

}  // namespace
