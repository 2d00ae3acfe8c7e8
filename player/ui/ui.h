// The player's small widget layer over SDL 1.2, SDL_ttf and SDL_image: the
// display with its windows in creation order and a redraw by dirty
// rectangles, event dispatch to the topmost window and its deepest widget,
// global key bindings, and the few widgets the main window uses (fixed
// containers, the channel list, labels, a progress bar, image buttons,
// pixmaps, text rendering and the error message box). Everything runs on the
// main thread. Events between widgets are plain callbacks, called at once.
//
// Ownership: the display owns its windows; a window owns the widgets attached
// to it; a container owns the widgets made with Create or handed to Own, and
// only places the widgets given to Put (their owner frees them; a widget that
// is freed leaves its container first). Surfaces handed to a pixmap or a
// button are theirs to free; list icons are shared by reference count.
#ifndef QEM_UI_H
#define QEM_UI_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SDL/SDL.h>
#include <SDL/SDL_ttf.h>

struct GROUP_ITEM;

namespace ui {

class CDisplay;
class CWindow;
class CFixed;

// An RGB colour, mapped to the display's pixel format when drawn.
struct CColor {
  Uint8 r, g, b;
};

// The colours the widgets draw with.
struct CTheme {
  CColor windowBackground{0x00, 0x00, 0x00};  // window fills and the display's own background
  CColor fixedBackground{0x18, 0x18, 0x18};   // containers that fill their background
  CColor fixedBox{0x1E, 0x88, 0xE0};          // containers that draw a filled box
  CColor frame{0x50, 0x50, 0x50};             // frames and borders
  CColor text{0xFF, 0xFF, 0xFF};              // text colour of labels, lists and the bar
  CColor listBackground{0x10, 0x10, 0x10};    // the channel list behind its rows
  CColor listSelected{0x2A, 0x52, 0x8A};      // the selected row
  CColor barFill{0x1E, 0x88, 0xE0};           // the progress bar's filled part
  CColor barBackground{0x30, 0x30, 0x30};     // the rest of the bar
  CColor scrollBar{0x60, 0x60, 0x60};         // the list's scroll bar thumb
};
CTheme& Theme();
Uint32 MapColor(SDL_Surface* s, const CColor& c);

// Starts SDL (without subsystems) and SDL_ttf and keeps the program name for
// the window caption. False with the reason in GetError().
bool InitCore(const char* progname);
// Opens the video surface and the display. False with the reason in GetError().
bool InitVideo(int w, int h, int depth, Uint32 flags);
// After the video subsystem started: false when SDL fell back to a driver
// that draws into the terminal (aalib, caca) because no graphical one works
// and nobody chose it with SDL_VIDEODRIVER; the reason is in GetError().
bool GraphicalVideo();
// Starts the video subsystem: with the driver SDL_VIDEODRIVER names when it
// names one, else with the first graphical driver that starts, in SDL's own
// order; a text-mode driver (which would take over the terminal and its
// title) is never tried unless chosen. False with the reason in GetError().
bool StartGraphicalVideo();
const char* GetError();
// The display; null before InitVideo.
CDisplay* View();
// How the display sets a video mode: SDL_SetVideoMode, unless a test makes
// modes fail.
extern SDL_Surface* (*qem_set_video_mode)(int w, int h, int bpp, Uint32 flags);
// Ends the toolkit: frees the display, fonts and SDL. Quit returns to the
// caller (tests); Destroy flushes the output and ends the process with
// status 0 through _exit, so no static destructor runs under other threads
// still working. SetExitHandler replaces that end (tests).
void Quit();
void Destroy();
void SetExitHandler(std::function<void()> handler);

// Text rendering: UTF-8 in the default face (WenQuanYi Micro Hei, else DejaVu
// Sans) at a given size in the current text colour; fonts are cached by size.
class CText {
 public:
  static TTF_Font* FetchFont(int size);
  // A new surface (the caller frees it), or null for empty text or no font.
  static SDL_Surface* Render(const char* utf8, int size);
  static void PushState();
  static void PopState();
  static void SetColor(const CColor& c);
  static const CColor& Color();
  static void CloseFonts();
};

class CWidget {
 public:
  CWidget() = default;
  virtual ~CWidget();
  CWidget(const CWidget&) = delete;
  CWidget& operator=(const CWidget&) = delete;

  // The containing window, through the parents; null while unplaced.
  CWindow* Window() const;
  // Absolute position on the display.
  void Origin(int* ax, int* ay) const;
  // Asks for the window to be drawn again.
  void Redraw();

  // Draws at the absolute position (ax, ay); the surface is clipped to the
  // widget's rectangle within its parents'.
  virtual void Draw(SDL_Surface* s, int ax, int ay) {}
  // The deepest widget at (lx, ly) in local coordinates, or null.
  virtual CWidget* HitTest(int lx, int ly);
  virtual void MouseDown(int lx, int ly, int button) {}
  virtual void MouseUp(int lx, int ly, int button) {}
  virtual void MouseMotion(int lx, int ly, Uint8 buttons) {}
  // True when the widget shows something that changed since it was drawn.
  virtual bool Stale() const { return false; }
  virtual void Resized() {}

  int x = 0, y = 0;   // position in the parent
  int w = 0, h = 0;   // placed size
  CWidget* parent = nullptr;
  CWindow* window = nullptr;  // set on the widget attached to a window
};

// A borderless named window with its content widgets filling it.
class CWindow {
 public:
  enum {
    NOTITLE = 1,       // kept for the callers' wording: windows have no title bar
    NOBORDERS = 2,     // nor borders
    NOBACKGROUND = 4,  // the window does not fill its background
    NOUPDATERECT = 8,  // the redraw does not queue the window's rectangle
  };
  CWindow(CDisplay* d, const char* name, int flags);
  ~CWindow();
  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;

  void SetPadding(int l, int r, int t, int b);
  void SetGeometry(int x, int y, int w, int h);
  void Show();
  void Hide();
  bool Visible() const { return m_visible; }
  // Takes the widget and makes it fill the window inside its padding.
  void Attach(CWidget* w);
  void Draw(SDL_Surface* s);
  bool Stale() const;
  CWidget* HitTest(int ax, int ay);

  const std::string name;
  const int flags;
  SDL_Rect rect{0, 0, 0, 0};
  bool dirty = true;
  int showCalls = 0;  // how often Show made the window visible
  CDisplay* display;

 private:
  void layout();
  bool m_visible = false;
  int m_pad[4] = {0, 0, 0, 0};
  std::vector<std::unique_ptr<CWidget>> m_children;
};

class CDisplay {
 public:
  explicit CDisplay(SDL_Surface* screen);
  ~CDisplay();
  CDisplay(const CDisplay&) = delete;
  CDisplay& operator=(const CDisplay&) = delete;

  // A new window on top of the others, owned by the display.
  CWindow* NewWindow(const char* name, int flags);
  void DestroyWindow(CWindow* w);  // freed after the current event
  CWindow* FindWindow(const char* name) const;
  const std::vector<std::unique_ptr<CWindow>>& Windows() const { return m_windows; }

  // The size the toolkit lays out for, without touching the video mode.
  void SetSize(int w, int h);
  // A window resize: sets the video mode to w x h with the current flags;
  // on failure the old size comes back. False when the mode did not change.
  // When the screen already has w x h only the layout is redone, unless
  // windowDiffers says that the window itself was given another size (a
  // resize held at a least size): then the mode is set, which gives the
  // window w x h again.
  bool ResizeDisplay(int w, int h, bool windowDiffers = false);
  // Sets a video mode; on failure windowed mode at the previous size is set
  // again, so the screen stays valid. False on failure.
  bool SetVideoMode(int w, int h, int depth, Uint32 flags);
  SDL_Surface* Screen() const { return m_screen; }
  int Width() const { return m_w; }
  int Height() const { return m_h; }

  // Draws every visible window that changed and puts the changed rectangles
  // on the screen; a hidden window's place gets the background colour.
  // The number of rectangles updated.
  int Redraw();
  void InvalidateAll();
  // Something outside the toolkit (the video) painted r: every visible
  // window over it is drawn whole at the next redraw.
  void Painted(const SDL_Rect& r);

  // Dispatch of one SDL event: quit ends the toolkit (Destroy), mouse events
  // go to the topmost visible window under the point and its deepest
  // widget (or to the widget that took the press), keys to the bindings.
  void ProcessEvent(const SDL_Event& ev);
  void BindGlobalKey(SDLKey key, SDLMod mod, std::function<void()> fn);

  // Milliseconds for double clicks; SDL_GetTicks unless a test sets it.
  std::function<Uint32()> clock;
  Uint32 Ticks() const { return clock ? clock() : SDL_GetTicks(); }

  int nominalPeriod = 25;  // ms between redraws (40 frames a second)
  int currentPeriod = 25;  // ms: the nominal period less the last redraw's time
  int idleThresh = 20;     // ms: the loop sleeps only for the period beyond this

  void ReleaseGrab(CWidget* w);
  void WindowHidden(CWindow* w);

 private:
  void purge();
  SDL_Surface* m_screen;
  int m_w, m_h;
  std::vector<std::unique_ptr<CWindow>> m_windows;
  std::vector<CWindow*> m_doomed;
  std::vector<SDL_Rect> m_clear;  // places of hidden windows to fill with the background
  std::vector<SDL_Rect> m_rects;  // queued for SDL_UpdateRects
  struct Binding {
    SDLKey key;
    SDLMod mod;
    std::function<void()> fn;
  };
  std::vector<Binding> m_keys;
  CWidget* m_grab = nullptr;
};

// Absolute placement of widgets; fills its window.
class CFixed : public CWidget {
 public:
  enum { FRAME = 1, FILLBG = 2, BOX = 4 };
  explicit CFixed(int flags) : m_flags(flags) {}
  ~CFixed() override;
  // Places a widget at x, y at its current size; it stays its owner's.
  void Put(CWidget* w, int x, int y);
  void Move(CWidget* w, int x, int y);
  void Size(CWidget* w, int width, int height);
  // Removes a placed widget (not freed).
  void Del(CWidget* w);
  bool Placed(const CWidget* w) const;
  // Takes a widget to free with the container.
  void Own(CWidget* w);
  template <class T, class... A>
  T* Create(A&&... args) {
    T* t = new T(std::forward<A>(args)...);
    Own(t);
    Put(t, 0, 0);
    return t;
  }
  const std::vector<CWidget*>& Children() const { return m_children; }

  void Draw(SDL_Surface* s, int ax, int ay) override;
  CWidget* HitTest(int lx, int ly) override;
  bool Stale() const override;

 private:
  int m_flags;
  std::vector<CWidget*> m_children;
  std::vector<CWidget*> m_owned;
};

// A multi-line text (lines split at '\n'), clipped to its size.
class CLabel : public CWidget {
 public:
  explicit CLabel(const char* text, int fontSize = 14);
  ~CLabel() override;
  void SetText(const char* text);
  const std::string& Text() const { return m_text; }
  void Draw(SDL_Surface* s, int ax, int ay) override;
  CWidget* HitTest(int, int) override { return nullptr; }

 private:
  void freeLines();
  std::string m_text;
  int m_size;
  std::vector<SDL_Surface*> m_lines;  // rendered once per change
  bool m_rendered = false;
};

// A horizontal bar bound to three integers, with its percentage centred:
// (value - min) * 100 / (max - min), the value held between min and max.
class CProgressBar : public CWidget {
 public:
  CProgressBar(int* value, int* min, int* max);
  ~CProgressBar() override;
  void SetWidth(int thickness) { h = thickness; }
  int Percent() const;
  void Draw(SDL_Surface* s, int ax, int ay) override;
  bool Stale() const override { return Percent() != m_drawn; }

 private:
  int *m_value, *m_min, *m_max;
  int m_drawn = -1;
  SDL_Surface* m_text = nullptr;
};

// A button showing an image (or a framed box without one); "pushed" on a press.
class CButton : public CWidget {
 public:
  explicit CButton(const char* text = nullptr);
  ~CButton() override;
  // Takes the surface (may be null).
  void SetSurface(SDL_Surface* s);
  void Draw(SDL_Surface* s, int ax, int ay) override;
  void MouseDown(int lx, int ly, int button) override;
  std::function<void()> onPushed;

 private:
  SDL_Surface* m_image = nullptr;
  std::string m_label;
  SDL_Surface* m_labelImage = nullptr;
};

// An image with a mouse-down callback and a pointer to its group-bar item.
class CPixmap : public CWidget {
 public:
  // Takes the surface; the placed size starts as the image's.
  explicit CPixmap(SDL_Surface* image);
  ~CPixmap() override;
  SDL_Surface* Image() const { return m_image; }
  void Draw(SDL_Surface* s, int ax, int ay) override;
  void MouseDown(int lx, int ly, int button) override;
  std::function<void(CPixmap*)> onMouseDown;
  GROUP_ITEM* item = nullptr;

 private:
  SDL_Surface* m_image;
};

// The channel list: rows of an icon column and a text, one selected at most.
// A press selects its row ("selected" callback); a second press on the same
// row within 250 ms is a double click (called with the row's user value).
// The wheel and the scroll bar at the right scroll; only the visible rows
// are drawn and their texts rendered.
class CList : public CWidget {
 public:
  struct Item {
    SDL_Surface* icon;  // shared by reference count, may be null
    std::string text;
    uint32_t value;      // the caller's value
    bool selected;
    SDL_Surface* image;  // rendered text, made on first draw
  };
  static const Uint32 kDoubleClickMs = 250;
  static const int kScrollBarWidth = 12;

  CList(int iconWidth, int itemHeight);
  ~CList() override;
  void SetItemHeight(int h) { m_itemH = h; }
  int ItemHeight() const { return m_itemH; }
  // Appends an item; the icon's reference count is raised (null: none).
  Item* Add(SDL_Surface* icon, const char* text, uint32_t value);
  void Clear();
  void DeselectAll();
  // Puts the previous selection back onto items of the same text.
  void Restore();
  int Count() const { return static_cast<int>(m_items.size()); }
  const Item& At(int i) const { return *m_items[i]; }
  int Scroll() const { return m_scroll; }
  void SetScroll(int first);
  int VisibleRows() const;
  // Row index at local y, -1 when there is none.
  int RowAt(int ly) const;
  int RenderedCount() const;

  void Draw(SDL_Surface* s, int ax, int ay) override;
  void MouseDown(int lx, int ly, int button) override;
  void MouseUp(int lx, int ly, int button) override;
  void MouseMotion(int lx, int ly, Uint8 buttons) override;

  std::function<void(Item*)> onSelected;     // "tlist-selected"
  std::function<void(uint32_t)> onDblClick;  // the double-click function

 private:
  bool hasBar() const { return Count() > VisibleRows(); }
  void scrollFromBar(int ly);
  int m_iconW, m_itemH;
  std::vector<std::unique_ptr<Item>> m_items;
  std::vector<std::string> m_saved;  // texts selected before the last Clear
  int m_scroll = 0;                  // first visible row
  int m_drawnFirst = 0, m_drawnEnd = 0;  // rows whose text images the last Draw kept
  bool m_dragBar = false;
  int m_lastRow = -1;
  Uint32 m_lastPress = 0;
};

// The error message box: the text and an OK button that closes it.
CWindow* TextMsg(const char* text);

}  // namespace ui

#endif
