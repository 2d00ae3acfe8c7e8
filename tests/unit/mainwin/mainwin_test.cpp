// Tests of the main window: start-up with and without the bridge, the layout
// on resize, the double click that switches to full screen, Escape, the
// start of a channel and its stream address, the bridge's status events and
// the player's refresh results, and the loop itself, all against doubles of
// the bridge and the player, a channel-list server on loopback, a scripted
// clock and scripted events.
#include <stdio.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CQemplayerApp.h"
#include "CUpdateChannel.h"
#include "PlayerEvents.h"
#include "Qem_LoadImage.h"
#include "doubles.h"
#include "list_server.h"
#include "settings.h"

namespace {

const char kList[] =
    "HTTP/1.0 200 OK\r\n\r\n"
    "<X_GET_CHANNEL_LIST_RESPONSE>"
    "<CH FCHID=\"20480\" AF=\"0\"><N>Tee %s%n</N><NUM>5</NUM><B>1</B><D>d %d</D></CH>"
    "<CH FCHID=\"24576\" AF=\"0\"><N>\xE5\xB1\xB1\xE5\x9F\x8E</N><NUM>1201</NUM><B>300</B><D>e</D></CH>"
    "<G N=\"Sport\" ID=\"1\"><GC>6</GC></G>"
    "</X_GET_CHANNEL_LIST_RESPONSE>";

// The loop's clock and events: a scripted queue, a clock that only sleeps move.
class ScriptSource : public CQemLoopSource {
 public:
  Uint32 GetTicks() override { return now; }
  int PollEvent(SDL_Event* ev) override {
    if (events.empty()) return 0;
    *ev = events.front();
    events.pop_front();
    return 1;
  }
  void Delay(Uint32 ms) override {
    delays.push_back(ms);
    now += ms;
  }
  bool Running() override { return now < until; }
  Uint32 now = 100000;
  Uint32 until = 0;
  std::deque<SDL_Event> events;
  std::vector<Uint32> delays;
};

SDL_Event User(int type, int code = 0) {
  SDL_Event e{};
  e.type = static_cast<Uint8>(type);
  e.user.code = code;
  return e;
}

SDL_Event Button(int type, int x, int y, int button = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = static_cast<Uint8>(type);
  e.button.button = static_cast<Uint8>(button);
  e.button.x = static_cast<Uint16>(x);
  e.button.y = static_cast<Uint16>(y);
  return e;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override { Start(kList, 1); }
  void Start(const std::string& reply, int initResult) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    resetDoubles();
    doubles().initResult = initResult;
    server.reset(new ListServer(reply));
    ASSERT_NE(0, server->port);
    qem_settings* s = qem_settings_get();
    s->chlistPort = server->port;
    snprintf(s->brokerHost, sizeof s->brokerHost, "%s", "broker.test");
    CQemplayerApp::sVideoDepth = 32;  // the dummy driver's depth 0 is 8 bits
    Qem_SetAppPath(nullptr);          // as main does: the skin beside the program
    app.reset(new CQemplayerApp());
    app->SetLoopSource(&src);
    ASSERT_TRUE(app->Initelize());
    ui::SetExitHandler([this] { ++exits; });
  }
  void TearDown() override {
    app.reset();
    ui::SetExitHandler(nullptr);
    ui::Quit();
    server.reset();
  }
  // The list was fetched from this test's server (not by an earlier test
  // of the same process, the client keeping one list per process).
  bool OwnList() { return server->served.load() > 0; }
  void Dispatch(SDL_Event e) { app->DispatchEvent(&e); }
  void Release(int x, int y, int button = SDL_BUTTON_LEFT) {
    Dispatch(Button(SDL_MOUSEBUTTONDOWN, x, y, button));
    Dispatch(Button(SDL_MOUSEBUTTONUP, x, y, button));
  }
  void Key(SDLKey sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    Dispatch(e);
  }
  // A double click on row `row` of the channel list (its presses 80 ms apart).
  void DoubleClickRow(int row) {
    src.now += 1000;
    Release(150, 43 + 2 + row * 31 + 15);
    src.now += 80;
    Release(150, 43 + 2 + row * 31 + 15);
  }
  // The calls since the last look, without the player's handleEvent calls
  // unless asked for (every mouse event passes through the player first).
  std::vector<std::string> Log(bool handles = true) {
    std::vector<std::string> l;
    for (const std::string& one : doubles().log)
      if (handles || one.compare(0, 7, "handle ") != 0) l.push_back(one);
    doubles().log.clear();
    return l;
  }

  std::unique_ptr<ListServer> server;
  std::unique_ptr<CQemplayerApp> app;
  ScriptSource src;
  int exits = 0;
};

TEST_F(MainWindow, StartUpBuildsTheWindowAndFillsTheFirstGroup) {
  EXPECT_TRUE(app->UiBuilt());
  EXPECT_FALSE(app->FullScreen());
  // The dummy driver reports a 0 x 0 desktop: full screen stays 640 x 480.
  EXPECT_EQ(640, app->DesktopWidth());
  EXPECT_EQ(480, app->DesktopHeight());
  EXPECT_EQ(std::vector<std::string>{"InitStream"}, Log());
  // The player's refresh timer needs SDL's timer, started with video and audio.
  EXPECT_TRUE(SDL_WasInit(SDL_INIT_TIMER));
  EXPECT_TRUE(app->TopWindow()->Visible() && app->ListWindow()->Visible() && app->InfoWindow()->Visible());
  EXPECT_EQ("Please double click channel list item to play", app->InfoLabel()->Text());
  if (!OwnList()) GTEST_SKIP() << "the channel list came from an earlier test of this process";
  ASSERT_EQ(2, app->GroupBar().Count());
  EXPECT_EQ(0, app->GroupBar().GetSelect());
  EXPECT_EQ(0, app->CurrentGroup());
  ASSERT_EQ(2, app->ChannelList()->Count());
  EXPECT_EQ("    5  Tee %s%n", app->ChannelList()->At(0).text);
  EXPECT_EQ(" 1201  \xE5\xB1\xB1\xE5\x9F\x8E", app->ChannelList()->At(1).text);
  EXPECT_EQ(5u, app->ChannelList()->At(0).value);
  EXPECT_FALSE(app->ChannelList()->At(0).selected);
  EXPECT_NE(nullptr, app->ChannelList()->At(0).icon);

  // A press selects the channel and shows its text as data, never as a format.
  src.now += 1000;
  Release(150, 60);
  EXPECT_EQ("Name:Tee %s%n\nBand:1\nd %d", app->InfoLabel()->Text());
  app->doChannelListChanged(12345);  // not in the map: unchanged
  EXPECT_EQ("Name:Tee %s%n\nBand:1\nd %d", app->InfoLabel()->Text());

  // A press on the second group's item shows that group's channels.
  Release(46 + 130 + 10, 20);
  EXPECT_EQ(1, app->CurrentGroup());
  ASSERT_EQ(1, app->ChannelList()->Count());
  EXPECT_EQ(6u, app->ChannelList()->At(0).value);
  EXPECT_EQ("Name:Tee %s%n\nBand:1\nd %d", app->InfoLabel()->Text());  // the label keeps its text
  app->SelectGroup(1);   // the shown group: nothing
  app->SelectGroup(2);   // out of range: nothing
  app->SelectGroup(-1);
  EXPECT_EQ(1, app->CurrentGroup());
  ui::View()->Redraw();
}

TEST_F(MainWindow, DoubleClickInTheVideoAreaSwitchesScreenMode) {
  struct Case {
    const char* what;
    int x1, y1, x2, y2;
    Uint32 gap;
    int button;
    bool toggles;
  } cases[] = {
      {"249 ms apart", 400, 300, 400, 300, 249, SDL_BUTTON_LEFT, true},
      {"250 ms apart", 400, 300, 400, 300, 250, SDL_BUTTON_LEFT, false},
      {"x = 301 is outside", 301, 300, 301, 300, 100, SDL_BUTTON_LEFT, false},
      {"x = 302 is inside", 302, 300, 302, 300, 100, SDL_BUTTON_LEFT, true},
      {"y = 143 is outside", 400, 143, 400, 143, 100, SDL_BUTTON_LEFT, false},
      {"y = 144 is inside", 400, 144, 400, 144, 100, SDL_BUTTON_LEFT, true},
      {"the first release anywhere", 10, 10, 400, 300, 100, SDL_BUTTON_LEFT, true},
      {"the right button", 400, 300, 400, 300, 100, SDL_BUTTON_RIGHT, true},
      {"the wheel over the video", 400, 300, 400, 300, 50, SDL_BUTTON_WHEELDOWN, false},
      {"the wheel up", 400, 300, 400, 300, 50, SDL_BUTTON_WHEELUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    src.now += 10000;
    Dispatch(Button(SDL_MOUSEBUTTONUP, c.x1, c.y1, c.button));
    src.now += c.gap;
    Dispatch(Button(SDL_MOUSEBUTTONUP, c.x2, c.y2, c.button));
    EXPECT_EQ(c.toggles, app->FullScreen());
    // The cursor is hidden over the full-screen picture only.
    EXPECT_EQ(c.toggles ? SDL_DISABLE : SDL_ENABLE, SDL_ShowCursor(SDL_QUERY));
    if (app->FullScreen()) {
      EXPECT_FALSE(app->TopWindow()->Visible());
      // In full screen the whole screen is the video area, and a release
      // right after the switch starts a new pair.
      src.now += 100;
      Dispatch(Button(SDL_MOUSEBUTTONUP, 5, 5));
      EXPECT_TRUE(app->FullScreen());
      src.now += 100;
      Dispatch(Button(SDL_MOUSEBUTTONUP, 5, 5));
      EXPECT_FALSE(app->FullScreen());
      EXPECT_EQ(SDL_ENABLE, SDL_ShowCursor(SDL_QUERY));
      EXPECT_TRUE(app->TopWindow()->Visible());
    }
  }
  // A wheel notch between two clicks does not break the pair.
  src.now += 10000;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  src.now += 50;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300, SDL_BUTTON_WHEELDOWN));
  src.now += 50;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  EXPECT_TRUE(app->FullScreen());
}

TEST_F(MainWindow, EscapeLeavesFullScreenForA640By480Window) {
  Key(SDLK_ESCAPE);  // windowed: nothing
  EXPECT_FALSE(app->FullScreen());
  SDL_Event r{};
  r.type = SDL_VIDEORESIZE;
  r.resize.w = 800;
  r.resize.h = 600;
  Dispatch(r);
  EXPECT_EQ(800, ui::View()->Screen()->w);
  EXPECT_EQ(1, CQemplayerApp::toggle_fullscreen());
  EXPECT_TRUE(app->FullScreen());
  SDL_Rect area = app->PlayArea();
  EXPECT_EQ(0, area.x);
  EXPECT_EQ(640, area.w);  // the desktop size
  Key(SDLK_ESCAPE);
  EXPECT_FALSE(app->FullScreen());
  EXPECT_EQ(640, ui::View()->Screen()->w);
  EXPECT_EQ(480, ui::View()->Screen()->h);
  EXPECT_EQ(640, app->WindowWidth());
  EXPECT_EQ(480, app->WindowHeight());
  EXPECT_EQ(640, app->TopWindow()->rect.w);
  EXPECT_TRUE(app->TopWindow()->Visible());
}

SDL_Surface* NoFullScreen(int w, int h, int bpp, Uint32 flags) {
  return (flags & SDL_FULLSCREEN) ? nullptr : SDL_SetVideoMode(w, h, bpp, flags);
}

TEST_F(MainWindow, AFullScreenModeThatFailsLeavesTheWindow) {
  ui::qem_set_video_mode = NoFullScreen;
  src.now += 1000;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  src.now += 100;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  ui::qem_set_video_mode = SDL_SetVideoMode;
  EXPECT_FALSE(app->FullScreen());
  ASSERT_NE(nullptr, ui::View()->Screen());
  EXPECT_EQ(640, ui::View()->Screen()->w);
  EXPECT_EQ(ui::View()->Screen(), SDL_GetVideoSurface());
  EXPECT_TRUE(app->TopWindow()->Visible() && app->ListWindow()->Visible() && app->InfoWindow()->Visible());
  EXPECT_EQ(640, app->TopWindow()->rect.w);
  EXPECT_GT(ui::View()->Redraw(), 0);
}

TEST_F(MainWindow, ResizeLaysEverythingOut) {
  // Sizes below the least one are held at it, so the video area stays.
  struct Case {
    int askW, askH, w, h;
  } cases[] = {{800, 600, 800, 600}, {1024, 700, 1024, 700}, {320, 200, 540, 360}, {200, 150, 540, 360},
               {200, 40, 540, 360},  {1000, 100, 1000, 360}, {640, 480, 640, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.askW) + " x " + std::to_string(c.askH));
    SDL_Event r{};
    r.type = SDL_VIDEORESIZE;
    r.resize.w = static_cast<Uint16>(c.askW);
    r.resize.h = static_cast<Uint16>(c.askH);
    Dispatch(r);
    EXPECT_EQ(c.w, ui::View()->Screen()->w);
    EXPECT_EQ(c.h, ui::View()->Screen()->h);
    EXPECT_EQ(c.w, app->WindowWidth());
    EXPECT_EQ(c.h, app->WindowHeight());
    auto rect = [](ui::CWindow* w) {
      return std::vector<int>{w->rect.x, w->rect.y, w->rect.w, w->rect.h};
    };
    EXPECT_EQ((std::vector<int>{0, 0, c.w, 43}), rect(app->TopWindow()));
    EXPECT_EQ((std::vector<int>{0, 43, 300, c.h - 43}), rect(app->ListWindow()));
    EXPECT_EQ((std::vector<int>{300, 43, c.w - 300, 100}), rect(app->InfoWindow()));
    EXPECT_EQ((std::vector<int>{305, c.h - 20, 120, 22}), rect(app->StatusPanel().BarWindow()));
    EXPECT_EQ((std::vector<int>{425, c.h - 20, 100, 22}), rect(app->StatusPanel().LabelWindow()));
    ui::CList* list = app->ChannelList();
    EXPECT_EQ((std::vector<int>{2, 2, 296, c.h - 47}), (std::vector<int>{list->x, list->y, list->w, list->h}));
    ui::CLabel* label = app->InfoLabel();
    EXPECT_EQ((std::vector<int>{2, 2, c.w - 304, 96}), (std::vector<int>{label->x, label->y, label->w, label->h}));
    EXPECT_EQ(c.w - 46, app->GroupBar().RightButton()->x);
    EXPECT_EQ(c.w - 92 + 46, app->GroupBar().ItemsLeft() + c.w - 92);
    SDL_Rect area = app->PlayArea();
    EXPECT_EQ((std::vector<int>{300, 143, c.w - 300, c.h - 143}), (std::vector<int>{area.x, area.y, area.w, area.h}));
    ui::View()->Redraw();
  }
}

std::vector<std::string> g_modes;  // the video modes set, "WxH" each
SDL_Surface* RecordMode(int w, int h, int bpp, Uint32 flags) {
  g_modes.push_back(std::to_string(w) + "x" + std::to_string(h));
  return SDL_SetVideoMode(w, h, bpp, flags);
}

TEST_F(MainWindow, EveryResizeBelowTheLeastSizeGivesTheWindowThatSizeAgain) {
  // The window manager has already made the window smaller when the resize
  // comes: each one below the least size sets the mode, the second too (the
  // screen has 540 x 360 from the first), so the window comes back to it.
  // A resize to the screen's own size sets nothing.
  ui::qem_set_video_mode = RecordMode;
  g_modes.clear();
  for (auto size : {std::make_pair(200, 150), std::make_pair(300, 200), std::make_pair(540, 360),
                    std::make_pair(100, 400), std::make_pair(100, 400)}) {
    SDL_Event r{};
    r.type = SDL_VIDEORESIZE;
    r.resize.w = size.first;
    r.resize.h = size.second;
    Dispatch(r);
  }
  ui::qem_set_video_mode = SDL_SetVideoMode;
  EXPECT_EQ((std::vector<std::string>{"540x360", "540x360", "540x400", "540x400"}), g_modes);
  EXPECT_EQ(540, app->WindowWidth());
  EXPECT_EQ(400, app->WindowHeight());
}

TEST_F(MainWindow, ChannelStartsOnceUntilAnotherIsStarted) {
  if (!OwnList()) GTEST_SKIP() << "the channel list came from an earlier test of this process";
  Log();
  testing::internal::CaptureStderr();
  DoubleClickRow(0);
  EXPECT_EQ((std::vector<std::string>{"StopStreaming", "StartStreaming dora://broker.test:3940/5.0.0.0"}), Log());
  DoubleClickRow(0);  // the same channel: nothing
  EXPECT_TRUE(Log().empty());
  // A player is playing: it is closed between the stop and the start.
  Dispatch(User(EVENT_START_PLAYER));
  EXPECT_EQ((std::vector<std::string>{"new 1", "open 1 http://127.0.0.1:8901"}), Log());
  DoubleClickRow(1);
  EXPECT_EQ((std::vector<std::string>{"StopStreaming", "close 1", "StartStreaming dora://broker.test:3940/1201.0.0.0"}),
            Log(false));
  doubles().startResult = 0;
  DoubleClickRow(0);  // again after another channel
  EXPECT_EQ((std::vector<std::string>{"StopStreaming", "close 1", "StartStreaming dora://broker.test:3940/5.0.0.0"}),
            Log(false));
  EXPECT_EQ("StartStreaming OK\nStartStreaming OK\nStartStreaming NG\n", testing::internal::GetCapturedStderr());
  app->doChannelListDbClick(777);  // not in the map: no start
  EXPECT_TRUE(Log().empty());
}

TEST_F(MainWindow, StartPlayerReplacesThePlayer) {
  Dispatch(User(EVENT_START_PLAYER));
  doubles().playerPort = 8903;
  Dispatch(User(EVENT_START_PLAYER));
  EXPECT_EQ((std::vector<std::string>{"InitStream", "new 1", "open 1 http://127.0.0.1:8901", "close 1", "delete 1",
                                      "new 2", "open 2 http://127.0.0.1:8903"}),
            Log());
  EXPECT_EQ(1, doubles().alive);
  // Quit closes the player's stream and ends the toolkit.
  SDL_Event q{};
  q.type = SDL_QUIT;
  Dispatch(q);
  EXPECT_EQ(std::vector<std::string>{"close 2"}, Log());
  EXPECT_EQ(1, exits);
}

TEST_F(MainWindow, StatusEventsAndRefreshResults) {
  CP2PInfoCtrl& panel = app->StatusPanel();
  Dispatch(User(EVENT_REFRESH));  // no player: to the toolkit, which ignores it
  Dispatch(User(EVENT_CONNECTING));
  EXPECT_TRUE(panel.IsShown());
  EXPECT_EQ("Connecting...", panel.Label()->Text());
  EXPECT_EQ(0, panel.Bar()->Percent());
  Dispatch(User(EVENT_BUFFERING, 37));
  EXPECT_EQ("Buffering...", panel.Label()->Text());
  EXPECT_EQ(37, panel.Bar()->Percent());
  Dispatch(User(EVENT_START_PLAYER));
  Log();
  struct Case {
    int result;
    bool shownAfter;
  } cases[] = {{3, true}, {0, true}, {2, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    doubles().handleResult = c.result;
    Dispatch(User(EVENT_REFRESH));
    EXPECT_EQ(c.shownAfter, panel.IsShown());
    EXPECT_EQ(std::vector<std::string>{"handle 1 " + std::to_string(EVENT_REFRESH)}, Log());
  }
  // The sound playing with no picture to show hides it as well.
  Dispatch(User(EVENT_BUFFERING, 100));
  EXPECT_TRUE(panel.IsShown());
  doubles().handleResult = 4;
  Dispatch(User(EVENT_REFRESH));
  EXPECT_FALSE(panel.IsShown());
  Log();
  // "Connect Error" stays through refreshes until the next channel starts.
  Dispatch(User(EVENT_CONNECT_ERROR, -39));
  EXPECT_TRUE(panel.IsShown());
  EXPECT_EQ("Connect Error", panel.Label()->Text());
  Dispatch(User(EVENT_REFRESH));
  EXPECT_TRUE(panel.IsShown());
  Dispatch(User(EVENT_CONNECTING));
  Dispatch(User(EVENT_REFRESH));
  EXPECT_FALSE(panel.IsShown());
  // The video area handed to the player.
  SDL_Rect area = app->PlayArea();
  EXPECT_EQ((std::vector<int>{300, 143, 340, 337}), (std::vector<int>{area.x, area.y, area.w, area.h}));
}

// The panel lies in the video area, where the player paints outside the
// toolkit. "Connect Error" over a picture that still plays out, then the
// next channel ("Connecting...", the end of the old playback blacking the
// whole area, "Connect Error" again): after every redraw the whole panel is
// on the screen, bar and text, in either order of the last two events.
TEST_F(MainWindow, PanelIsDrawnWholeAfterPicturesOrTheEndOfPlaybackPaintedUnderIt) {
  ui::CDisplay* view = ui::View();
  SDL_Surface* s = view->Screen();
  ASSERT_EQ(32, s->format->BitsPerPixel);
  auto pixel = [&](int x, int y) { return static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x]; };
  const Uint32 picture = SDL_MapRGB(s->format, 0x60, 0x70, 0x80);
  const Uint32 barBack = SDL_MapRGB(s->format, ui::Theme().barBackground.r, ui::Theme().barBackground.g,
                                    ui::Theme().barBackground.b);
  const Uint32 black = SDL_MapRGB(s->format, 0, 0, 0);
  // The panel's two windows at 305, 460 (the bar window 120 wide, the bar 2
  // down; the label window 100 wide beside it), cut by the screen's bottom.
  auto panelWhole = [&] {
    int stray = 0, text = 0;
    for (int x = 305; x < 525; ++x)
      for (int y = 460; y < 480; ++y) {
        stray += pixel(x, y) == picture;
        if (x >= 425) text += pixel(x, y) != black;
      }
    if (stray == 0 && text > 10 && pixel(305 + 110, 465) == barBack) return true;
    ADD_FAILURE() << "picture pixels " << stray << ", text pixels " << text << ", bar " << std::hex
                  << pixel(305 + 110, 465);
    return false;
  };
  CP2PInfoCtrl& panel = app->StatusPanel();
  doubles().paint = true;
  for (bool doneFirst : {false, true}) {
    SCOPED_TRACE(doneFirst ? "playback ends before Connecting..." : "Connecting... first");
    Dispatch(User(EVENT_CONNECTING));
    Dispatch(User(EVENT_BUFFERING, 100));
    Dispatch(User(EVENT_START_PLAYER));
    doubles().handleResult = 1;
    Dispatch(User(EVENT_REFRESH));
    view->Redraw();
    EXPECT_FALSE(panel.IsShown());
    Dispatch(User(EVENT_REFRESH));
    view->Redraw();
    EXPECT_EQ(picture, pixel(305 + 110, 465));

    Dispatch(User(EVENT_CONNECT_ERROR, -39));
    view->Redraw();
    EXPECT_TRUE(panelWhole());
    Dispatch(User(EVENT_REFRESH));  // a picture still plays out, over the panel
    EXPECT_EQ(picture, pixel(305 + 110, 465));
    view->Redraw();
    EXPECT_TRUE(panelWhole());

    // A double click on another channel: "Connecting...", and the player
    // closed at its end blacks the whole video area.
    doubles().handleResult = 2;
    if (doneFirst) Dispatch(User(EVENT_PLAYER_DONE));
    Dispatch(User(EVENT_CONNECTING));
    if (!doneFirst) Dispatch(User(EVENT_PLAYER_DONE));
    view->Redraw();
    EXPECT_EQ("Connecting...", panel.Label()->Text());
    EXPECT_TRUE(panelWhole());
    Dispatch(User(EVENT_CONNECT_ERROR, -39));
    view->Redraw();
    EXPECT_EQ("Connect Error", panel.Label()->Text());
    EXPECT_TRUE(panelWhole());
    doubles().handleResult = 0;
  }
}

TEST_F(MainWindow, TheLoopRedrawsEveryPeriodAndSleepsBeyondTheIdleThreshold) {
  src.events.push_back(User(EVENT_CONNECTING));
  src.events.push_back(User(EVENT_BUFFERING, 50));
  src.until = src.now + 200;
  app->Event_Loop();
  EXPECT_EQ("Buffering...", app->StatusPanel().Label()->Text());
  EXPECT_TRUE(src.events.empty());
  ASSERT_FALSE(src.delays.empty());
  // Nothing to do: the period (25 ms) less the idle threshold (20 ms).
  for (Uint32 d : src.delays) EXPECT_EQ(5u, d);
  // The panel was drawn by the loop.
  EXPECT_FALSE(app->StatusPanel().Bar()->Stale());

  // In full screen the loop draws no window.
  CQemplayerApp::toggle_fullscreen();
  app->StatusPanel().UpdateInfo(80, "Buffering...", true);
  src.until = src.now + 200;
  app->Event_Loop();
  EXPECT_TRUE(app->StatusPanel().Bar()->Stale());
}

TEST_F(MainWindow, OperationsNothingCalls) {
  EXPECT_EQ(app.get(), CQemplayerApp::GetApp());
  app->SetUIStyle();
  EXPECT_EQ(0x1E, ui::Theme().fixedBox.r);
  EXPECT_EQ(0xE0, ui::Theme().fixedBox.b);
  app->Event_Loop_Funtion();
  CQemplayerApp::OnButtonEventClose();
  app->InitHotKey();  // a second binding of Escape: still one switch back
  CQemplayerApp::OnButtonEventMinilize();
  EXPECT_TRUE(app->FullScreen());
  Key(SDLK_ESCAPE);
  EXPECT_FALSE(app->FullScreen());
  // Run drives the loop of the one application object; here until the
  // scripted clock runs out.
  src.until = src.now + 100;
  EXPECT_EQ(0, CQemplayerApp::Run());
  // UnInitlize stops the bridge, then the toolkit ends the process.
  Log();
  EXPECT_TRUE(app->UnInitlize());
  EXPECT_EQ(std::vector<std::string>{"UninitStream"}, Log());
  EXPECT_EQ(1, exits);
}

TEST(MainWindowStart, NoVideoMeansNoStartAndTheToolkitsError) {
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  resetDoubles();
  {
    CQemplayerApp app;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app.Initelize());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ('\n', err.back());
    EXPECT_TRUE(doubles().log.empty());  // the bridge is never started
  }
  ui::Quit();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
}

// A reply of many small groups (well inside the list server's 1 MB reply):
// the window shows a bounded number of them; start-up no longer holds two
// skin images for every one (the time and memory are printed).
std::string ManyGroupsList(int groups) {
  std::string r = "HTTP/1.0 200 OK\r\n\r\n<X_GET_CHANNEL_LIST_RESPONSE>";
  for (int i = 0; i < groups; ++i) r += "<G N=\"g\" ID=\"" + std::to_string(i) + "\"/>";
  return r + "</X_GET_CHANNEL_LIST_RESPONSE>";
}

long ResidentKb() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

class MainWindowManyGroups : public MainWindow {
 protected:
  void SetUp() override {
    before = ResidentKb();
    t0 = std::chrono::steady_clock::now();
    Start(ManyGroupsList(kGroups), 1);
  }
  static constexpr int kGroups = 20000;
  long before = 0;
  std::chrono::steady_clock::time_point t0;
};

TEST_F(MainWindowManyGroups, OnlyABoundedNumberOfGroupsBecomeItems) {
  if (!OwnList()) GTEST_SKIP() << "the channel list came from an earlier test of this process";
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long grownMb = (ResidentKb() - before) / 1024;
  ASSERT_LT(ManyGroupsList(kGroups).size(), static_cast<size_t>(CUpdateChannel::kReceiveBufferSize));
  EXPECT_TRUE(app->UiBuilt());
  EXPECT_EQ(static_cast<int>(CUpdateChannel::kMaxGroups) + 1, app->GroupBar().Count());  // and "All"
  printf("start-up with %d groups in the reply: %.2f s, %ld MB more resident\n", kGroups, secs, grownMb);
}

// The core's player port listens on 127.0.0.1 only. With the stock Debian
// /etc/hosts ("127.0.0.1 localhost", then "::1 localhost ..."), the resolver
// gives ::1 first for "localhost", and the player's stream library connects
// to the first address that answers: any local process (of any user)
// listening on [::1]:PORT would serve the player's stream in the core's
// place. Every address of the player's URL must be the core's.
class MainWindowHosts : public MainWindow {
 protected:
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(MainWindowHosts, PlayerUrlNamesOnlyTheAddressTheCoreListensOn) {
  char dir[] = "/tmp/mainwin-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string hosts = std::string(dir) + "/hosts";
  FILE* h = fopen(hosts.c_str(), "w");
  ASSERT_NE(nullptr, h);
  fputs("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n", h);
  fclose(h);
  fflush(nullptr);
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    Start(kList, 1);
    if (HasFatalFailure()) _exit(2);
    Log();
    Dispatch(User(EVENT_START_PLAYER));
    std::string url;
    for (const std::string& l : Log())
      if (l.compare(0, 7, "open 1 ") == 0) url = l.substr(7);
    // http://HOST:PORT
    size_t at = url.find("://");
    size_t colon = at == std::string::npos ? std::string::npos : url.find(':', at + 3);
    if (colon == std::string::npos) _exit(3);
    std::string host = url.substr(at + 3, colon - at - 3);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) _exit(4);
    std::string bad;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char t[INET6_ADDRSTRLEN] = "";
      void* src = a->ai_family == AF_INET ? (void*)&((sockaddr_in*)a->ai_addr)->sin_addr
                                          : (void*)&((sockaddr_in6*)a->ai_addr)->sin6_addr;
      inet_ntop(a->ai_family, src, t, sizeof t);
      if (strcmp(t, "127.0.0.1") != 0) bad += std::string(t) + " ";
    }
    freeaddrinfo(res);
    std::string msg = url + " also names " + bad;
    if (write(pipefd[1], msg.data(), msg.size()) < 0) {
    }
    _exit(bad.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unlink(hosts.c_str());
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(0, WEXITSTATUS(status)) << msg;
}

class MainWindowEmpty : public MainWindow {
 protected:
  void SetUp() override { Start("", 1); }
};

TEST_F(MainWindowEmpty, AnEmptyReplyLeavesTheBarAndTheListEmpty) {
  if (!OwnList()) GTEST_SKIP() << "the channel list came from an earlier test of this process";
  EXPECT_TRUE(app->UiBuilt());
  EXPECT_EQ(0, app->GroupBar().Count());
  EXPECT_EQ(-1, app->GroupBar().GetSelect());
  EXPECT_EQ(0, app->ChannelList()->Count());
  EXPECT_EQ(-1, app->CurrentGroup());
  EXPECT_TRUE(app->TopWindow()->Visible());
  ui::View()->Redraw();
}

class MainWindowNoNetwork : public MainWindow {
 protected:
  void SetUp() override { Start(kList, 0); }
};

TEST_F(MainWindowNoNetwork, OnlyTheMessageBoxAndNoDoubleClick) {
  EXPECT_FALSE(app->UiBuilt());
  EXPECT_EQ(0, server->served.load());  // no list fetched
  ui::CWindow* box = ui::View()->FindWindow("msgbox");
  ASSERT_NE(nullptr, box);
  EXPECT_TRUE(box->Visible());
  EXPECT_EQ(nullptr, ui::View()->FindWindow("QemMainSureface"));
  EXPECT_EQ(nullptr, ui::View()->FindWindow("InfoSurface1"));
  EXPECT_EQ(1u, ui::View()->Windows().size());
  src.now += 1000;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  src.now += 100;
  Dispatch(Button(SDL_MOUSEBUTTONUP, 400, 300));
  EXPECT_FALSE(app->FullScreen());
  Dispatch(User(EVENT_CONNECTING));  // no panel: nothing
  EXPECT_FALSE(app->StatusPanel().IsShown());
  SDL_Event r{};
  r.type = SDL_VIDEORESIZE;
  r.resize.w = 700;
  r.resize.h = 500;
  Dispatch(r);
  EXPECT_EQ(700, ui::View()->Screen()->w);
  ui::View()->Redraw();
  EXPECT_EQ(std::vector<std::string>{"InitStream"}, Log());
}

}  // namespace
