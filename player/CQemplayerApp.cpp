// The application object: start-up, the main window and its layout, group
// and channel selection, the start of a channel, the main loop with its
// dispatch table, and full-screen switching. All of it runs on the main
// thread; other threads reach it only through SDL's event queue.
#include "CQemplayerApp.h"

#include <stdio.h>

#include "CAVPlay.h"
#include "CStreamBuffer.h"
#include "CUpdateChannel.h"
#include "PlayerEvents.h"
#include "Qem_LoadImage.h"
#include "settings.h"
#include "spchannel.h"
#include "splog.h"

CQemplayerApp* CQemplayerApp::m_pTheApp = nullptr;
int CQemplayerApp::sVideoDepth = 0;

namespace {
// Time (ms) of the last mouse-button release that did not switch the screen mode.
Uint32 last_button_up = 0;

CQemLoopSource& sdlSource() {
  static CQemLoopSource* s = new CQemLoopSource();  // lives as long as the process
  return *s;
}

const ui::CColor kBlack{0x00, 0x00, 0x00};
const ui::CColor kBoxBlue{0x1E, 0x88, 0xE0};

// The broker's port in the stream addresses of the channels.
const uint16_t kBrokerPort = 3940;
}  // namespace

CQemplayerApp::CQemplayerApp()
    : m_pChannelList(nullptr),
      m_pInfoLabel(nullptr),
      m_iWindowWidth(640),
      m_iWindowHeight(480),
      m_iDesktopWidth(640),
      m_iDesktopHeight(480),
      m_iFullScreen(1),
      m_pCurPlayer(nullptr),
      m_iCurGroup(-1),
      m_pGroupFixed(nullptr),
      m_pListFixed(nullptr),
      m_pInfoFixed(nullptr),
      m_pTopWindow(nullptr),
      m_pListWindow(nullptr),
      m_pInfoWindow(nullptr),
      m_bCreateUI(false),
      m_bConnectError(false),
      m_pSource(&sdlSource()) {
  m_pTheApp = this;
  last_button_up = 0;
}

CQemplayerApp::~CQemplayerApp() {
  // Reached only by tests: the program ends inside the toolkit.
  m_groupList.Destroy();
  delete m_pCurPlayer;
  m_pCurPlayer = nullptr;
  if (m_pTheApp == this) m_pTheApp = nullptr;
}

void CQemplayerApp::SetLoopSource(CQemLoopSource* source) {
  m_pSource = source ? source : &sdlSource();
  if (ui::View()) {
    CQemLoopSource* s = m_pSource;
    ui::View()->clock = [s] { return s->GetTicks(); };
  }
}

bool CQemplayerApp::Initelize() {
  // FFmpeg 5 registers its codecs and formats itself.
  if (!ui::InitCore("QemPlayer for MacOS X")) {
    fprintf(stderr, "%s\n", ui::GetError());
    return false;
  }
  // The timer starts with video and audio: the player's refresh timer needs it.
  if (!ui::StartGraphicalVideo()) {
    fprintf(stderr, "qemplayer: %s\n", ui::GetError());
    return false;
  }
  SDL_InitSubSystem(SDL_INIT_AUDIO);
  SDL_InitSubSystem(SDL_INIT_TIMER);
  if (const SDL_VideoInfo* info = SDL_GetVideoInfo()) {
    // A driver without a desktop (the dummy one) reports 0 x 0.
    if (info->current_w > 0 && info->current_h > 0) {
      m_iDesktopWidth = info->current_w;
      m_iDesktopHeight = info->current_h;
    }
  }
  if (!ui::InitVideo(m_iWindowWidth, m_iWindowHeight, sVideoDepth, SDL_ANYFORMAT | SDL_RESIZABLE)) {
    fprintf(stderr, "%s\n", ui::GetError());
    return false;
  }
  SetLoopSource(m_pSource);
  m_iFullScreen = 0;
  if (InitStream()) {
    ui::View()->BindGlobalKey(SDLK_ESCAPE, KMOD_NONE, Exit);
    CreateMainUI();
    m_bCreateUI = true;
  } else {
    ui::TextMsg("Initialize network failed. \nPlease check your network setting.");
  }
  return true;
}

int CQemplayerApp::Run() {
  if (m_pTheApp) m_pTheApp->Event_Loop();
  return 0;
}

bool CQemplayerApp::UnInitlize() {
  UninitStream();
  ui::Destroy();
  return true;
}

void CQemplayerApp::SetUIStyle() {
  ui::Theme().windowBackground = kBlack;
  ui::Theme().fixedBox = kBoxBlue;
}

void CQemplayerApp::CreateMainUI() {
  // Colours are RGB, mapped to the display's pixel format when drawn.
  SetUIStyle();
  ReDrawSureface(m_iWindowWidth, m_iWindowHeight);
  m_pTopWindow->Show();
  m_pListWindow->Show();
  m_pInfoWindow->Show();
}

void CQemplayerApp::ReDrawSureface(int w, int h) {
  ui::CDisplay* d = ui::View();
  if (!d) return;
  const int plain = ui::CWindow::NOTITLE | ui::CWindow::NOBORDERS;
  m_pTopWindow = d->NewWindow("QemMainSureface", plain);
  m_pTopWindow->SetPadding(0, 0, 0, 0);
  m_pTopWindow->SetGeometry(0, 0, w, 43);
  m_pListWindow = d->NewWindow("QemMainSureface2", plain | ui::CWindow::NOBACKGROUND);
  m_pInfoWindow = d->NewWindow("QemMainSureface3", plain | ui::CWindow::NOBACKGROUND);
  m_pListWindow->SetPadding(0, 0, 0, 0);
  m_pInfoWindow->SetPadding(0, 0, 0, 0);
  m_pListWindow->SetGeometry(0, 43, 300, h - 43);
  m_pInfoWindow->SetGeometry(300, 43, w - 300, 100);

  m_pGroupFixed = new ui::CFixed(ui::CFixed::FRAME);
  m_pTopWindow->Attach(m_pGroupFixed);
  m_groupList.onSelChanged = OnGroupSelectChanged;
  m_groupList.Create(m_pGroupFixed, 0, 0, w, 43);

  m_infoCtrl.Create(305, h - 20);

  m_pListFixed = new ui::CFixed(ui::CFixed::FILLBG);
  m_pListWindow->Attach(m_pListFixed);
  m_pChannelList = m_pListFixed->Create<ui::CList>(40, 31);
  m_pChannelList->SetItemHeight(31);
  m_pListFixed->Move(m_pChannelList, 2, 2);
  m_pListFixed->Size(m_pChannelList, 296, h - 47);
  m_pChannelList->onDblClick = OnChannelListDbClick;
  m_pChannelList->onSelected = OnChannelListChanged;

  m_pInfoFixed = new ui::CFixed(ui::CFixed::BOX);
  m_pInfoWindow->Attach(m_pInfoFixed);
  m_pInfoLabel = m_pInfoFixed->Create<ui::CLabel>("Please double click channel list item to play");
  m_pInfoFixed->Move(m_pInfoLabel, 2, 2);
  m_pInfoFixed->Size(m_pInfoLabel, w - 304, 96);

  SetupGroupList(0, 0, w, 43);
}

void CQemplayerApp::ResizeMainUIComponents() {
  int w = m_iWindowWidth, h = m_iWindowHeight;
  if (!m_pTopWindow) return;
  m_pTopWindow->SetGeometry(0, 0, w, 43);
  m_pListWindow->SetGeometry(0, 43, 300, h - 43);
  m_pInfoWindow->SetGeometry(300, 43, w - 300, 100);
  m_pListFixed->Move(m_pChannelList, 2, 2);
  m_pListFixed->Size(m_pChannelList, 296, h - 47);
  m_pInfoFixed->Move(m_pInfoLabel, 2, 2);
  m_pInfoFixed->Size(m_pInfoLabel, w - 304, 96);
  m_groupList.ResizeUiGroupList(0, 0, w, 43);
  m_infoCtrl.Resize(305, h - 20);
}

bool CQemplayerApp::SetupGroupList(int x, int y, int width, int height) {
  CUpdateChannel* list = CUpdateChannel::instance();  // the first call fetches the list
  // An empty list is all the window shows of a failed fetch: its reason goes
  // to the terminal too, unless the log is already there.
  if (!list->failureLine().empty() && sp_log_where() != SP_LOG_TO_STDERR)
    fprintf(stderr, "qemplayer: %s", list->failureLine().c_str());
  for (auto& g : list->groupList) m_groupList.AddItem(g->name.c_str(), g->id);
  m_groupList.ResizeUiGroupList(x, y, width, height);
  m_groupList.Select(0);
  return true;
}

void CQemplayerApp::SelectGroup(int index) {
  CUpdateChannel* list = CUpdateChannel::instance();
  if (index == m_iCurGroup || index < 0 || index >= static_cast<int>(list->groupList.size())) return;
  if (!m_pChannelList) return;
  m_pChannelList->Clear();
  SDL_Surface* icon = Qem_LoadImage("qem.png");
  for (uint32_t id : list->groupList[index]->channelIds) {
    auto it = list->channelMap.find(id);
    if (it == list->channelMap.end()) continue;
    const ChannelNode& ch = *it->second;
    char text[1024];
    snprintf(text, sizeof text, "%5d  %s", static_cast<int>(ch.number), ch.name.c_str());
    m_pChannelList->Add(icon, text, ch.id);
  }
  Qem_FreeImage(icon);
  m_pChannelList->Restore();
  m_pChannelList->DeselectAll();
  m_iCurGroup = index;
}

void CQemplayerApp::doChannelListChanged(uint32_t id) {
  CUpdateChannel* list = CUpdateChannel::instance();
  auto it = list->channelMap.find(id);
  if (it == list->channelMap.end() || !m_pInfoLabel) return;
  const ChannelNode& ch = *it->second;
  char text[4096];
  snprintf(text, sizeof text, "Name:%s\nBand:%d\n%s", ch.name.c_str(), static_cast<int>(ch.band),
           ch.description.c_str());
  m_pInfoLabel->SetText(text);
}

void CQemplayerApp::doChannelListDbClick(uint32_t id) {
  static uint32_t iOldChannelID = 0xFFFFFFFF;
  if (id == iOldChannelID) return;
  iOldChannelID = id;
  CUpdateChannel* list = CUpdateChannel::instance();
  auto it = list->channelMap.find(id);
  if (it == list->channelMap.end()) return;
  // The channel's stream address, as a record: the broker, its port and the
  // one id NUMBER.0.0.0 (a broker host no address can carry runs nothing).
  stream_address address;
  stream_address_channel(qem_settings_get()->brokerHost, kBrokerPort, it->second->number, &address);
  StopStreaming();
  if (m_pCurPlayer) m_pCurPlayer->stream_close();
  if (StartStreaming(&address))
    fprintf(stderr, "StartStreaming OK\n");
  else
    fprintf(stderr, "StartStreaming NG\n");
  stream_address_release(&address);
}

SDL_Rect CQemplayerApp::PlayArea() const {
  SDL_Rect r{0, 0, 0, 0};
  if (m_iFullScreen) {
    r.w = static_cast<Uint16>(m_iDesktopWidth);
    r.h = static_cast<Uint16>(m_iDesktopHeight);
  } else {
    r.x = 300;
    r.y = 143;
    int w = m_iWindowWidth - 300, h = m_iWindowHeight - 143;
    r.w = static_cast<Uint16>(w > 0 ? w : 0);
    r.h = static_cast<Uint16>(h > 0 ? h : 0);
  }
  return r;
}

void CQemplayerApp::DispatchEvent(SDL_Event* ev) {
  ui::CDisplay* view = ui::View();
  bool toToolkit = true;
  switch (ev->type) {
    case SDL_MOUSEBUTTONUP: {
      // The wheel (buttons 4 and 5) is no click.
      if (ev->button.button < SDL_BUTTON_LEFT || ev->button.button > SDL_BUTTON_RIGHT) break;
      Uint32 now = m_pSource->GetTicks();
      if (pt_in_play_area(ev->button.x, ev->button.y) && now - last_button_up <= 249) {
        last_button_up = 0;
        if (m_bCreateUI) toggle_fullscreen();
      } else {
        last_button_up = now;
      }
      break;
    }
    case SDL_QUIT:
      if (m_pCurPlayer) m_pCurPlayer->stream_close();
      break;
    case SDL_VIDEORESIZE: {
      // Below the least size the video area would vanish: the window is
      // held at it, each time (the screen may already have that size while
      // the window was made smaller again).
      int w = ev->resize.w < kMinWindowWidth ? kMinWindowWidth : ev->resize.w;
      int h = ev->resize.h < kMinWindowHeight ? kMinWindowHeight : ev->resize.h;
      bool held = w != ev->resize.w || h != ev->resize.h;
      if (view && !view->ResizeDisplay(w, h, held) && view->Screen()) {
        m_iWindowWidth = view->Screen()->w;
        m_iWindowHeight = view->Screen()->h;
      } else {
        m_iWindowWidth = w;
        m_iWindowHeight = h;
      }
      if (m_bCreateUI) ResizeMainUIComponents();
      break;
    }
    case EVENT_CONNECTING:
      m_bConnectError = false;
      m_infoCtrl.UpdateInfo(0, "Connecting...", true);
      toToolkit = false;
      break;
    case EVENT_BUFFERING:
      m_infoCtrl.UpdateInfo(ev->user.code, "Buffering...", true);
      toToolkit = false;
      break;
    case EVENT_CONNECT_ERROR:
      m_bConnectError = true;
      m_infoCtrl.UpdateInfo(0, "Connect Error", true);
      toToolkit = false;
      break;
    case EVENT_START_PLAYER: {
      if (m_pCurPlayer) {
        m_pCurPlayer->stream_close();
        delete m_pCurPlayer;
        m_pCurPlayer = nullptr;
      }
      m_pCurPlayer = new CAVPlay();
      // The core's player port listens on 127.0.0.1 only: "localhost" may
      // name ::1 first, where any local process could answer instead.
      char url[64];
      snprintf(url, sizeof url, "http://127.0.0.1:%d", getPlayerPort());
      m_pCurPlayer->stream_open(url);
      toToolkit = false;
      break;
    }
    default: {
      if (!m_pCurPlayer) break;
      SDL_Rect area = PlayArea();
      int r = m_pCurPlayer->handleEvent(ev, &area);
      // Playback hides the panel: a refresh that put a picture on the
      // screen, or the sound playing when there is no picture to show (an
      // audio-only channel, a video the player cannot decode). "Connect
      // Error" stays until the next channel starts.
      if ((r == 1 || r == 4) && !m_bConnectError) m_infoCtrl.Show(false);
      // A picture, or the black of the area when playback ended, went over
      // whatever the toolkit shows there (the panel): it is drawn again.
      if ((r == 1 || r == 2) && view) view->Painted(area);
      toToolkit = r == 0;
      break;
    }
  }
  if (toToolkit && view) view->ProcessEvent(*ev);
}

void CQemplayerApp::Event_Loop() {
  ui::CDisplay* view = ui::View();
  if (!view) return;
  Uint32 t1 = m_pSource->GetTicks();
  while (m_pSource->Running()) {
    Uint32 t2 = m_pSource->GetTicks();
    SDL_Event ev;
    if (t2 - t1 >= static_cast<Uint32>(view->nominalPeriod) && !m_iFullScreen) {
      view->Redraw();
      t1 = m_pSource->GetTicks();
      int cur = view->nominalPeriod - static_cast<int>(t1 - t2);
      view->currentPeriod = cur < 1 ? 1 : cur;
    } else if (m_pSource->PollEvent(&ev)) {
      DispatchEvent(&ev);
    } else if (view->currentPeriod > view->idleThresh) {
      m_pSource->Delay(static_cast<Uint32>(view->currentPeriod - view->idleThresh));
    } else {
      m_pSource->Delay(10);
    }
  }
}

void CQemplayerApp::Event_Loop_Funtion() {}

int CQemplayerApp::toggle_fullscreen() {
  CQemplayerApp* app = m_pTheApp;
  ui::CDisplay* view = ui::View();
  if (!app || !view) return 0;
  if (!app->m_iFullScreen) {
    if (app->m_pTopWindow) {
      app->m_pTopWindow->Hide();
      app->m_pListWindow->Hide();
      app->m_pInfoWindow->Hide();
    }
    view->SetSize(100, 100);
    if (view->SetVideoMode(app->m_iDesktopWidth, app->m_iDesktopHeight, sVideoDepth, SDL_FULLSCREEN)) {
      app->m_iFullScreen = 1;
      SDL_ShowCursor(SDL_DISABLE);  // as desktop players do over the full-screen picture
      return 1;
    }
    // No full screen: the window is back at its old size.
  } else {
    app->m_iWindowWidth = 640;
    app->m_iWindowHeight = 480;
    view->SetSize(640, 480);
    if (!view->SetVideoMode(640, 480, sVideoDepth, SDL_ANYFORMAT | SDL_RESIZABLE) && view->Screen()) {
      app->m_iWindowWidth = view->Screen()->w;
      app->m_iWindowHeight = view->Screen()->h;
    }
  }
  if (view->Screen()) {
    app->m_iWindowWidth = view->Screen()->w;
    app->m_iWindowHeight = view->Screen()->h;
  }
  app->ResizeMainUIComponents();
  if (app->m_pTopWindow) {
    app->m_pTopWindow->Show();
    app->m_pListWindow->Show();
    app->m_pInfoWindow->Show();
  }
  app->m_iFullScreen = 0;
  SDL_ShowCursor(SDL_ENABLE);
  return 0;
}

bool CQemplayerApp::pt_in_play_area(int x, int y) {
  SDL_Surface* s = ui::View() ? ui::View()->Screen() : SDL_GetVideoSurface();
  if (!s) return false;
  if (m_iFullScreen) return x > 0 && x < s->w && y > 0 && y < s->h;
  return x > 301 && x < s->w && y > 143 && y < s->h;
}

void CQemplayerApp::Exit() {
  if (m_pTheApp && m_pTheApp->m_iFullScreen) toggle_fullscreen();
}

void CQemplayerApp::OnGroupSelectChanged() {
  if (m_pTheApp) m_pTheApp->SelectGroup(m_pTheApp->m_groupList.GetSelect());
}

void CQemplayerApp::OnChannelListChanged(ui::CList::Item* item) {
  if (m_pTheApp && item) m_pTheApp->doChannelListChanged(item->value);
}

void CQemplayerApp::OnChannelListDbClick(uint32_t value) {
  if (m_pTheApp) m_pTheApp->doChannelListDbClick(value);
}

CQemplayerApp* CQemplayerApp::GetApp() { return m_pTheApp; }

void CQemplayerApp::InitHotKey() {
  if (ui::View()) ui::View()->BindGlobalKey(SDLK_ESCAPE, KMOD_NONE, Exit);
}

void CQemplayerApp::OnButtonEventClose() {}

void CQemplayerApp::OnButtonEventMinilize() { toggle_fullscreen(); }
