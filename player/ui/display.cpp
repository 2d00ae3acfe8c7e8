// The widget layer's start and end, the display (video mode, windows in
// creation order, the redraw by dirty rectangles, event dispatch and global
// keys) and the windows.
#include "ui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace ui {

namespace {
// Holds the text of the last failure in the start functions, read through GetError; a success does
// not clear it.
std::string g_error;
std::string g_progname;
// The one display; InitVideo replaces it and Quit deletes it.
CDisplay* g_view = nullptr;
// When set, Destroy calls it instead of ending the process.
std::function<void()> g_exitHandler;
bool g_coreUp = false;

// Intersects r with the area (0,0,w,h) and gives an all-zero rectangle when nothing is left. For r
// = {-10,5,30,20}, w = 15 and h = 100 the result is {0,5,15,20}.
SDL_Rect clipTo(const SDL_Rect& r, int w, int h) {
  int x0 = std::max<int>(r.x, 0), y0 = std::max<int>(r.y, 0);
  int x1 = std::min<int>(r.x + r.w, w), y1 = std::min<int>(r.y + r.h, h);
  SDL_Rect c{0, 0, 0, 0};
  if (x1 > x0 && y1 > y0) {
    c.x = static_cast<Sint16>(x0);
    c.y = static_cast<Sint16>(y0);
    c.w = static_cast<Uint16>(x1 - x0);
    c.h = static_cast<Uint16>(y1 - y0);
  }
  return c;
}
}  // namespace

// CDisplay::SetVideoMode sets its modes through this pointer, so another function with the same
// signature can be put in place of SDL's. InitVideo calls SDL directly.
SDL_Surface* (*qem_set_video_mode)(int w, int h, int bpp, Uint32 flags) = SDL_SetVideoMode;

CTheme& Theme() {
  static CTheme* theme = new CTheme();  // never freed: read until the process ends
  return *theme;
}

Uint32 MapColor(SDL_Surface* s, const CColor& c) { return SDL_MapRGB(s->format, c.r, c.g, c.b); }

bool InitCore(const char* progname) {
  if (SDL_Init(0) != 0) {
    g_error = SDL_GetError();
    return false;
  }
  // TTF is started only when it is not running yet, so a second InitCore does not start it twice.
  if (!TTF_WasInit() && TTF_Init() != 0) {
    g_error = TTF_GetError();
    return false;
  }
  g_progname = progname ? progname : "";
  g_coreUp = true;
  return true;
}

bool InitVideo(int w, int h, int depth, Uint32 flags) {
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    g_error = SDL_GetError();
    return false;
  }
  SDL_Surface* screen = SDL_SetVideoMode(w, h, depth, flags);
  if (!screen) {
    g_error = SDL_GetError();
    return false;
  }
  SDL_WM_SetCaption(g_progname.c_str(), g_progname.c_str());
  // Deleting the old display deletes its windows with it, so pointers to them must not be kept
  // across a second InitVideo.
  delete g_view;
  g_view = new CDisplay(screen);
  return true;
}

bool GraphicalVideo() {
  char name[64] = "";
  // SDL_VideoDriverName gives null when video is not started.
  if (!SDL_VideoDriverName(name, sizeof name)) return true;  // not started: InitVideo says why
  const char* chosen = getenv("SDL_VIDEODRIVER");
  if (chosen && *chosen) return true;  // an explicit choice (dummy in tests) is kept
  // Only the text-mode drivers "aalib" and "caca" are refused.
  if (strcmp(name, "aalib") != 0 && strcmp(name, "caca") != 0) return true;
  g_error = std::string("no graphical display: SDL found only the text-mode video driver \"") + name +
            "\" (set DISPLAY to a running X server, or SDL_VIDEODRIVER to choose a driver)";
  SDL_QuitSubSystem(SDL_INIT_VIDEO);  // hands the terminal back as it was
  return false;
}

bool StartGraphicalVideo() {
  // When video is already running, only the check for a text-mode driver is made.
  if (SDL_WasInit(SDL_INIT_VIDEO)) return GraphicalVideo();
  const char* chosen = getenv("SDL_VIDEODRIVER");
  if (chosen && *chosen) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      g_error = SDL_GetError();
      return false;
    }
    return true;
  }
  // SDL's order of its drivers, less the text-mode ones and the dummy.
  static const char* const kGraphical[] = {"x11", "dga", "nanox", "fbcon", "directfb", "ps2gs", "ps3",
                                           "ggi", "vgl", "svgalib", "wscons", "Quartz", "windib", "directx"};
  for (const char* name : kGraphical) {
    // Each driver is forced in turn through the environment and the variable is removed again, so
    // that a later GraphicalVideo does not take it for an explicit choice. The first driver that
    // starts is kept.
    setenv("SDL_VIDEODRIVER", name, 1);
    int r = SDL_InitSubSystem(SDL_INIT_VIDEO);
    unsetenv("SDL_VIDEODRIVER");
    if (r == 0) return true;
  }
  g_error =
      "no graphical display: SDL found no graphical video driver that starts (set DISPLAY to a running X "
      "server, or SDL_VIDEODRIVER to choose a driver)";
  return false;
}

const char* GetError() { return g_error.c_str(); }
CDisplay* View() { return g_view; }

void Quit() {
  // The display goes first, then the fonts, and only then TTF and SDL.
  delete g_view;
  g_view = nullptr;
  CText::CloseFonts();
  if (TTF_WasInit()) TTF_Quit();
  SDL_Quit();
  g_coreUp = false;
}

void SetExitHandler(std::function<void()> handler) { g_exitHandler = std::move(handler); }

void Destroy() {
  // With a handler, Destroy returns to its caller, and the handler decides what ends.
  if (g_exitHandler) {
    g_exitHandler();
    return;
  }
  SDL_Quit();
  fflush(stdout);
  fflush(stderr);
  // _exit runs no atexit handlers or static destructors, hence the flushes before it.
  _exit(0);
}

// ---- windows

CWindow::CWindow(CDisplay* d, const char* name, int flags) : name(name ? name : ""), flags(flags), display(d) {}

CWindow::~CWindow() {
  // The children are destroyed with m_children after this body; clearing their window pointer
  // first makes Window() and Redraw() in a dying child reach no window.
  for (auto& c : m_children) c->window = nullptr;
}

void CWindow::SetPadding(int l, int r, int t, int b) {
  // The order is left, right, top, bottom.
  m_pad[0] = l;
  m_pad[1] = r;
  m_pad[2] = t;
  m_pad[3] = b;
  layout();
}

void CWindow::SetGeometry(int nx, int ny, int nw, int nh) {
  // The old rectangle is queued for clearing before it changes.
  if (m_visible) display->WindowHidden(this);  // the old place shows the background
  rect.x = static_cast<Sint16>(nx);
  rect.y = static_cast<Sint16>(ny);
  // A negative size is clamped to 0.
  rect.w = static_cast<Uint16>(std::max(nw, 0));
  rect.h = static_cast<Uint16>(std::max(nh, 0));
  layout();
  dirty = true;
}

// Every child fills the same box inside the padding, so children lie on top of each other. With
// rect.w 200 and padding 10 left and 5 right, each child is 185 wide at x = 10.
void CWindow::layout() {
  for (auto& c : m_children) {
    c->x = m_pad[0];
    c->y = m_pad[2];
    c->w = std::max(rect.w - m_pad[0] - m_pad[1], 0);
    c->h = std::max(rect.h - m_pad[2] - m_pad[3], 0);
    c->Resized();
  }
}

void CWindow::Show() {
  if (m_visible) return;
  m_visible = true;
  dirty = true;
  ++showCalls;
}

void CWindow::Hide() {
  if (!m_visible) return;
  m_visible = false;
  // The window's area is queued so that the next Redraw fills it with the background and draws any
  // window below again.
  display->WindowHidden(this);
}

void CWindow::Attach(CWidget* w) {
  w->window = this;
  w->parent = nullptr;
  m_children.emplace_back(w);
  layout();
  dirty = true;
}

bool CWindow::Stale() const {
  for (auto& c : m_children)
    if (c->Stale()) return true;
  return false;
}

void CWindow::Draw(SDL_Surface* s) {
  SDL_Rect clip = clipTo(rect, s->w, s->h);
  SDL_SetClipRect(s, &clip);
  if (!(flags & NOBACKGROUND)) SDL_FillRect(s, &clip, MapColor(s, Theme().windowBackground));
  for (auto& c : m_children) {
    SDL_Rect r{static_cast<Sint16>(rect.x + c->x), static_cast<Sint16>(rect.y + c->y), static_cast<Uint16>(c->w),
               static_cast<Uint16>(c->h)};
    SDL_Rect cc = clipTo(r, s->w, s->h);
    SDL_Rect both = clipTo(cc, clip.x + clip.w, clip.y + clip.h);
    // A child whose clipped box is empty, or starts above or left of the window's clipped area, is
    // not drawn at all.
    if (both.w == 0 || both.x < clip.x || both.y < clip.y) continue;
    SDL_SetClipRect(s, &both);
    // The child is drawn at its screen position, with the clip rectangle already set to its
    // visible part.
    c->Draw(s, rect.x + c->x, rect.y + c->y);
  }
  SDL_SetClipRect(s, nullptr);
  dirty = false;
}

CWidget* CWindow::HitTest(int ax, int ay) {
  // Children are tried last-attached first, the order in which they lie on top. A child that
  // returns null lets the point pass to the ones below.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
    CWidget* c = it->get();
    int lx = ax - rect.x - c->x, ly = ay - rect.y - c->y;
    if (lx >= 0 && ly >= 0 && lx < c->w && ly < c->h) {
      if (CWidget* hit = c->HitTest(lx, ly)) return hit;
    }
  }
  return nullptr;
}

// ---- widgets: the common part

CWidget::~CWidget() {
  // The widget is removed from a CFixed parent and the grab is released, so the display sends no
  // more events to it.
  if (auto* f = dynamic_cast<CFixed*>(parent)) f->Del(this);
  if (g_view) g_view->ReleaseGrab(this);
}

CWindow* CWidget::Window() const {
  const CWidget* w = this;
  while (w->parent) w = w->parent;
  return w->window;
}

void CWidget::Origin(int* ax, int* ay) const {
  int px = 0, py = 0;
  const CWidget* w = this;
  // The offsets are added up the parent chain, plus the window's origin at the top. A widget at
  // (5,4) in a child at (10,20) of a window at (100,50) has its origin at (115,74).
  for (; w; w = w->parent) {
    px += w->x;
    py += w->y;
    if (!w->parent && w->window) {
      px += w->window->rect.x;
      py += w->window->rect.y;
    }
  }
  *ax = px;
  *ay = py;
}

void CWidget::Redraw() {
  if (CWindow* win = Window()) win->dirty = true;
}

CWidget* CWidget::HitTest(int lx, int ly) { return this; }

// ---- the display

CDisplay::CDisplay(SDL_Surface* screen) : m_screen(screen), m_w(screen ? screen->w : 0), m_h(screen ? screen->h : 0) {}

CDisplay::~CDisplay() {
  // The grab is cleared before the windows are freed, since it may point to a widget inside one of
  // them.
  m_grab = nullptr;
  m_windows.clear();
}

CWindow* CDisplay::NewWindow(const char* name, int flags) {
  m_windows.emplace_back(new CWindow(this, name, flags));
  return m_windows.back().get();
}

void CDisplay::DestroyWindow(CWindow* w) {
  // The window stays in m_windows until purge, so it can be destroyed from inside one of its own
  // event handlers; a window named twice is listed once.
  if (std::find(m_doomed.begin(), m_doomed.end(), w) == m_doomed.end()) m_doomed.push_back(w);
  w->Hide();
}

void CDisplay::purge() {
  for (CWindow* w : m_doomed) {
    // Each purged window may hold the grabbing widget, so the grab is dropped.
    m_grab = nullptr;
    m_windows.erase(std::remove_if(m_windows.begin(), m_windows.end(),
                                   [w](const std::unique_ptr<CWindow>& p) { return p.get() == w; }),
                    m_windows.end());
  }
  m_doomed.clear();
}

CWindow* CDisplay::FindWindow(const char* name) const {
  for (auto& w : m_windows)
    if (w->name == name) return w.get();
  return nullptr;
}

void CDisplay::SetSize(int w, int h) {
  m_w = w;
  m_h = h;
  InvalidateAll();
}

bool CDisplay::ResizeDisplay(int w, int h, bool windowDiffers) {
  if (!m_screen) return false;
  // With an unchanged size only the size is recorded and everything is redrawn.
  if (w == m_screen->w && h == m_screen->h && !windowDiffers) {
    SetSize(w, h);
    return true;
  }
  // The resizable, any-format and full-screen flags are kept, and depth 0 takes the current one.
  return SetVideoMode(w, h, 0, m_screen->flags & (SDL_RESIZABLE | SDL_ANYFORMAT | SDL_FULLSCREEN));
}

bool CDisplay::SetVideoMode(int w, int h, int depth, Uint32 flags) {
  // Without a screen, the fallback below uses 640 by 480.
  int oldW = m_screen ? m_screen->w : 640, oldH = m_screen ? m_screen->h : 480;
  SDL_Surface* s = qem_set_video_mode(w, h, depth, flags);
  bool ok = s != nullptr;
  // SDL drops its surface when a mode fails: go back to the window.
  if (!s) s = qem_set_video_mode(oldW, oldH, depth, SDL_RESIZABLE | SDL_ANYFORMAT);
  m_screen = s;
  // Pending clears belong to the old surface; SetSize marks every window dirty.
  m_clear.clear();
  if (s) SetSize(s->w, s->h);
  return ok;
}

void CDisplay::InvalidateAll() {
  for (auto& w : m_windows) w->dirty = true;
}

void CDisplay::Painted(const SDL_Rect& r) {
  for (auto& wp : m_windows) {
    CWindow* w = wp.get();
    // The overlap test treats both rectangles as half-open on their far edges.
    if (w->Visible() && r.x < w->rect.x + w->rect.w && w->rect.x < r.x + r.w && r.y < w->rect.y + w->rect.h &&
        w->rect.y < r.y + r.h)
      w->dirty = true;
  }
}

void CDisplay::WindowHidden(CWindow* w) {
  // A window of zero width or height queues nothing.
  if (w->rect.w && w->rect.h) m_clear.push_back(w->rect);
}

void CDisplay::ReleaseGrab(CWidget* w) {
  if (m_grab == w) m_grab = nullptr;
}

int CDisplay::Redraw() {
  // Windows destroyed since the last frame are removed first, so they are not drawn.
  purge();
  if (!m_screen) return 0;
  SDL_Surface* s = m_screen;
  // The surface is locked only when SDL requires it and the lock succeeded, and it is unlocked
  // below on the same condition.
  bool locked = SDL_MUSTLOCK(s) && SDL_LockSurface(s) == 0;
  for (const SDL_Rect& r : m_clear) {
    // Each rectangle is clipped to the smaller of the recorded size and the surface.
    SDL_Rect c = clipTo(r, std::min(m_w, s->w), std::min(m_h, s->h));
    if (!c.w) continue;
    SDL_FillRect(s, &c, MapColor(s, Theme().windowBackground));
    m_rects.push_back(c);
  }
  m_clear.clear();
  // A window drawn over a cleared place or a changed window below it is
  // drawn too, so that the order on the screen stays the creation order.
  for (auto& wp : m_windows) {
    CWindow* w = wp.get();
    if (!w->Visible()) continue;
    bool need = w->dirty || w->Stale();
    if (!need) {
      for (const SDL_Rect& r : m_rects) {
        if (r.x < w->rect.x + w->rect.w && w->rect.x < r.x + r.w && r.y < w->rect.y + w->rect.h &&
            w->rect.y < r.y + r.h) {
          need = true;
          break;
        }
      }
    }
    if (!need) continue;
    w->Draw(s);
    // A window with NOUPDATERECT is drawn, but its rectangle is not added to the update list.
    if (!(w->flags & CWindow::NOUPDATERECT)) {
      SDL_Rect c = clipTo(w->rect, std::min(m_w, s->w), std::min(m_h, s->h));
      if (c.w) m_rects.push_back(c);
    }
  }
  if (locked) SDL_UnlockSurface(s);
  int n = static_cast<int>(m_rects.size());
  if (n) {
    SDL_UpdateRects(s, n, m_rects.data());
    m_rects.clear();
  }
  // The result is the number of rectangles sent to the screen, 0 when nothing changed.
  return n;
}

void CDisplay::BindGlobalKey(SDLKey key, SDLMod mod, std::function<void()> fn) {
  // ProcessEvent runs only the first binding that matches, so a later binding of the same key and
  // modifiers never runs.
  m_keys.push_back(Binding{key, mod, std::move(fn)});
}

void CDisplay::ProcessEvent(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_QUIT:
      Destroy();
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEMOTION: {
      int ax = ev.type == SDL_MOUSEMOTION ? ev.motion.x : ev.button.x;
      int ay = ev.type == SDL_MOUSEMOTION ? ev.motion.y : ev.button.y;
      // A widget that took a press gets every mouse event, wherever the pointer is, until the next
      // release.
      CWidget* target = m_grab;
      if (!target) {
        for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it) {
          CWindow* w = it->get();
          if (!w->Visible() || ax < w->rect.x || ay < w->rect.y || ax >= w->rect.x + w->rect.w ||
              ay >= w->rect.y + w->rect.h)
            continue;
          target = w->HitTest(ax, ay);
          break;  // the topmost window under the point takes it, whatever it holds there
        }
      }
      if (!target) break;
      int ox, oy;
      target->Origin(&ox, &oy);
      if (ev.type == SDL_MOUSEBUTTONDOWN) {
        m_grab = target;
        // Coordinates are passed relative to the target's own origin.
        target->MouseDown(ax - ox, ay - oy, ev.button.button);
      } else if (ev.type == SDL_MOUSEBUTTONUP) {
        m_grab = nullptr;
        target->MouseUp(ax - ox, ay - oy, ev.button.button);
      } else {
        target->MouseMotion(ax - ox, ay - oy, ev.motion.state);
      }
      break;
    }
    case SDL_KEYDOWN: {
      // Num Lock, Caps Lock and Mode are removed, so Escape with Num Lock on matches a binding for
      // KMOD_NONE; every other modifier must match exactly.
      int mod = ev.key.keysym.mod & ~(KMOD_NUM | KMOD_CAPS | KMOD_MODE);
      for (auto& b : m_keys) {
        if (b.key == ev.key.keysym.sym && b.mod == mod) {
          b.fn();
          break;
        }
      }
      break;
    }
    default:
      break;  // event types the toolkit does not know
  }
  // Windows that the handlers destroyed are removed before the next event is dispatched.
  purge();
}

}  // namespace ui
