// The player application's top: the one application object, its main window
// (group bar, channel list, information label, status panel, video area), the
// start of a channel on a double click, the main thread's event loop with the
// dispatch of SDL events and the bridge's status events, and the switch
// between the window and full screen.
#ifndef QEM_CQEMPLAYERAPP_H
#define QEM_CQEMPLAYERAPP_H

#include <stdint.h>

#include <SDL/SDL.h>

#include "CP2PInfoCtrl.h"
#include "CUiGroupList.h"
#include "ui.h"

class CAVPlay;

// Where the main loop takes its clock and its events from, and whether it
// goes on: SDL itself in the program; tests script them.
class CQemLoopSource {
 public:
  virtual ~CQemLoopSource() {}
  virtual Uint32 GetTicks() { return SDL_GetTicks(); }
  virtual int PollEvent(SDL_Event* ev) { return SDL_PollEvent(ev); }
  virtual void Delay(Uint32 ms) { SDL_Delay(ms); }
  // The program's loop never ends.
  virtual bool Running() { return true; }
};

class CQemplayerApp {
 public:
  // The least window size: the channel list, the status panel and a video
  // area of 240 x 217 (a resize below it is held at it).
  static const int kMinWindowWidth = 540;
  static const int kMinWindowHeight = 360;

  CQemplayerApp();
  ~CQemplayerApp();
  CQemplayerApp(const CQemplayerApp&) = delete;
  CQemplayerApp& operator=(const CQemplayerApp&) = delete;

  bool Initelize();
  static int Run();
  void Event_Loop();
  bool UnInitlize();
  void CreateMainUI();
  void ReDrawSureface(int width, int height);
  void ResizeMainUIComponents();
  bool SetupGroupList(int x, int y, int width, int height);
  void SelectGroup(int index);
  void doChannelListChanged(uint32_t id);
  void doChannelListDbClick(uint32_t id);
  static int toggle_fullscreen();
  bool pt_in_play_area(int x, int y);
  static void Exit();

  // The handlers of the main window's widgets.
  static void OnGroupSelectChanged();
  static void OnChannelListChanged(ui::CList::Item* item);
  static void OnChannelListDbClick(uint32_t value);

  // Nothing in the player calls these.
  static CQemplayerApp* GetApp();
  void InitHotKey();
  void SetUIStyle();
  void Event_Loop_Funtion();
  static void OnButtonEventClose();
  static void OnButtonEventMinilize();

  // One SDL event by the dispatch table (the loop's step for an event).
  void DispatchEvent(SDL_Event* ev);
  // The video area for the current screen mode.
  SDL_Rect PlayArea() const;
  void SetLoopSource(CQemLoopSource* source);

  // Depth of the video mode; 0 (the display's) unless a test asks for one.
  static int sVideoDepth;
  static CQemplayerApp* m_pTheApp;

  // Read by tests and tools.
  ui::CList* ChannelList() const { return m_pChannelList; }
  ui::CLabel* InfoLabel() const { return m_pInfoLabel; }
  CUiGroupList& GroupBar() { return m_groupList; }
  CP2PInfoCtrl& StatusPanel() { return m_infoCtrl; }
  CAVPlay* Player() const { return m_pCurPlayer; }
  int WindowWidth() const { return m_iWindowWidth; }
  int WindowHeight() const { return m_iWindowHeight; }
  int DesktopWidth() const { return m_iDesktopWidth; }
  int DesktopHeight() const { return m_iDesktopHeight; }
  bool FullScreen() const { return m_iFullScreen != 0; }
  bool UiBuilt() const { return m_bCreateUI; }
  int CurrentGroup() const { return m_iCurGroup; }
  ui::CWindow* TopWindow() const { return m_pTopWindow; }
  ui::CWindow* ListWindow() const { return m_pListWindow; }
  ui::CWindow* InfoWindow() const { return m_pInfoWindow; }

 private:
  ui::CList* m_pChannelList;      // the channel list; set when the window is built
  ui::CLabel* m_pInfoLabel;       // the information label
  int m_iWindowWidth;             // windowed size of the video surface: 640 at first
  int m_iWindowHeight;            // 480 at first
  int m_iDesktopWidth;            // full-screen size: the display's, 640 when it reports none
  int m_iDesktopHeight;           // 480 when it reports none
  int m_iFullScreen;              // 1 while in full screen (and before the video mode is open)
  CAVPlay* m_pCurPlayer;          // owned: the player of the current channel, null before the first
  CUiGroupList m_groupList;       // the group bar
  int m_iCurGroup;                // index of the group the channel list shows; -1 at first
  ui::CFixed* m_pGroupFixed;      // container of the group bar, in the top window
  ui::CFixed* m_pListFixed;       // container of the channel list
  ui::CFixed* m_pInfoFixed;       // container of the information label
  ui::CWindow* m_pTopWindow;      // "QemMainSureface"
  ui::CWindow* m_pListWindow;     // "QemMainSureface2"
  ui::CWindow* m_pInfoWindow;     // "QemMainSureface3"
  CP2PInfoCtrl m_infoCtrl;        // the status panel
  bool m_bCreateUI;               // the main window is built: double click and resize re-layout work
  bool m_bConnectError;           // "Connect Error" is shown: a refresh does not hide the panel
  CQemLoopSource* m_pSource;      // the loop's clock and events; not owned
};

int SDL_main(int argc, char** argv);

#endif
