// The widget layer's text rendering (default face, font cache, text state)
// and its simple widgets: fixed containers, labels, the progress bar, image
// buttons, pixmaps and the error message box.
#include "ui.h"

#include <stdio.h>

#include <algorithm>

namespace ui {

// ---- text

namespace {
// Tried in order for each size not yet cached; the first face that TTF_OpenFont opens is kept for
// that size, and with neither file present every Render returns null.
const char* const kFaces[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",  // channel names may be Chinese
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};
std::map<int, TTF_Font*>& fonts() {
  // Allocated and never destroyed, so no static destructor touches SDL_ttf at exit; CloseFonts
  // closes the fonts and empties the map.
  static auto* m = new std::map<int, TTF_Font*>();  // emptied by CloseFonts
  return *m;
}
std::vector<CColor>& colorStack() {
  static auto* v = new std::vector<CColor>();
  return *v;
}
// Used only once g_colorSet is true; until the first SetColor, Color() follows the theme's text
// colour, so a change to the theme still applies.
CColor g_color{0xFF, 0xFF, 0xFF};
bool g_colorSet = false;

// SDL_BlitSurface clips to the destination's clip rectangle, which CFixed::Draw has narrowed to
// the widget's visible part; the zero width and height in d are not read.
void blitClipped(SDL_Surface* src, SDL_Surface* dst, int x, int y) {
  SDL_Rect d{static_cast<Sint16>(x), static_cast<Sint16>(y), 0, 0};
  SDL_BlitSurface(src, nullptr, dst, &d);
}
}  // namespace

// A failed size is not cached, so it is tried again on the next call; SDL_ttf is started here if
// nobody started it.
TTF_Font* CText::FetchFont(int size) {
  auto& m = fonts();
  auto it = m.find(size);
  if (it != m.end()) return it->second;
  if (!TTF_WasInit() && TTF_Init() != 0) return nullptr;
  TTF_Font* f = nullptr;
  for (const char* face : kFaces) {
    f = TTF_OpenFont(face, size);
    if (f) break;
  }
  if (f) m[size] = f;
  return f;
}

// Later FetchFont calls open fonts again on demand.
void CText::CloseFonts() {
  for (auto& kv : fonts()) TTF_CloseFont(kv.second);
  fonts().clear();
}

SDL_Surface* CText::Render(const char* utf8, int size) {
  // Callers must check for null before blitting or reading the size.
  if (!utf8 || !*utf8) return nullptr;
  TTF_Font* f = FetchFont(size);
  if (!f) return nullptr;
  const CColor& c = Color();
  SDL_Color col{c.r, c.g, c.b, 0};
  return TTF_RenderUTF8_Blended(f, utf8, col);
}

const CColor& CText::Color() { return g_colorSet ? g_color : Theme().text; }
void CText::SetColor(const CColor& c) {
  g_color = c;
  g_colorSet = true;
}
// PushState saves the effective colour, the theme's when none was set; PopState on an empty stack
// does nothing, and it always leaves an explicitly set colour.
void CText::PushState() { colorStack().push_back(Color()); }
void CText::PopState() {
  if (colorStack().empty()) return;
  SetColor(colorStack().back());
  colorStack().pop_back();
}

// ---- fixed containers

CFixed::~CFixed() {
  // Parent links are cleared first, so the owned children deleted below, and placed ones freed
  // later by their owners, do not try to leave this container.
  for (CWidget* c : m_children) c->parent = nullptr;
  m_children.clear();
  for (CWidget* c : m_owned) delete c;
}

void CFixed::Put(CWidget* w, int px, int py) {
  // A widget placed in another container leaves it first; put twice into the same one, it moves to
  // the end and so draws on top.
  if (auto* old = dynamic_cast<CFixed*>(w->parent)) old->Del(w);
  w->parent = this;
  w->x = px;
  w->y = py;
  m_children.push_back(w);
  Redraw();
}

void CFixed::Move(CWidget* w, int px, int py) {
  w->x = px;
  w->y = py;
  Redraw();
}

void CFixed::Size(CWidget* w, int width, int height) {
  // Negative sizes become zero; Resized lets the widget redo its own layout.
  w->w = std::max(width, 0);
  w->h = std::max(height, 0);
  w->Resized();
  Redraw();
}

void CFixed::Del(CWidget* w) {
  auto it = std::find(m_children.begin(), m_children.end(), w);
  if (it == m_children.end()) return;
  m_children.erase(it);
  w->parent = nullptr;
  Redraw();
}

bool CFixed::Placed(const CWidget* w) const {
  return std::find(m_children.begin(), m_children.end(), w) != m_children.end();
}

void CFixed::Own(CWidget* w) { m_owned.push_back(w); }

void CFixed::Draw(SDL_Surface* s, int ax, int ay) {
  SDL_Rect r{static_cast<Sint16>(ax), static_cast<Sint16>(ay), static_cast<Uint16>(w), static_cast<Uint16>(h)};
  if (m_flags & BOX)
    SDL_FillRect(s, &r, MapColor(s, Theme().fixedBox));
  else if (m_flags & FILLBG)
    SDL_FillRect(s, &r, MapColor(s, Theme().fixedBackground));
  // Four one-pixel edges; for w=200, h=100 at (10,10): rows y=10 and y=109, columns x=10 and
  // x=209.
  if ((m_flags & FRAME) && w > 1 && h > 1) {
    Uint32 c = MapColor(s, Theme().frame);
    SDL_Rect e[4] = {{r.x, r.y, r.w, 1},
                     {r.x, static_cast<Sint16>(r.y + h - 1), r.w, 1},
                     {r.x, r.y, 1, r.h},
                     {static_cast<Sint16>(r.x + w - 1), r.y, 1, r.h}};
    for (auto& one : e) SDL_FillRect(s, &one, c);
  }
  // The caller's clip (the parent's visible part) is kept; each child is clipped to its rectangle
  // within it, e.g. outer x 0..100 and a child at x=90, w=30 gives x 90..100, width 10. The outer
  // clip is restored afterwards.
  SDL_Rect outer;
  SDL_GetClipRect(s, &outer);
  for (CWidget* c : m_children) {
    int x0 = std::max<int>(ax + c->x, outer.x), y0 = std::max<int>(ay + c->y, outer.y);
    int x1 = std::min<int>(ax + c->x + c->w, outer.x + outer.w);
    int y1 = std::min<int>(ay + c->y + c->h, outer.y + outer.h);
    if (x1 <= x0 || y1 <= y0) continue;
    SDL_Rect cr{static_cast<Sint16>(x0), static_cast<Sint16>(y0), static_cast<Uint16>(x1 - x0),
                static_cast<Uint16>(y1 - y0)};
    SDL_SetClipRect(s, &cr);
    c->Draw(s, ax + c->x, ay + c->y);
  }
  SDL_SetClipRect(s, &outer);
}

CWidget* CFixed::HitTest(int lx, int ly) {
  // Last-put children are drawn over earlier ones, so they are tested first; a child returning
  // null (a label) lets the search go on to those below it, and with no hit the container itself
  // is returned.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
    CWidget* c = *it;
    int cx = lx - c->x, cy = ly - c->y;
    if (cx >= 0 && cy >= 0 && cx < c->w && cy < c->h) {
      if (CWidget* hit = c->HitTest(cx, cy)) return hit;
    }
  }
  return this;
}

// Only direct children are asked; nested containers answer for theirs.
bool CFixed::Stale() const {
  for (CWidget* c : m_children)
    if (c->Stale()) return true;
  return false;
}

// ---- labels

CLabel::CLabel(const char* text, int fontSize) : m_text(text ? text : ""), m_size(fontSize) {}
CLabel::~CLabel() { freeLines(); }

void CLabel::freeLines() {
  for (SDL_Surface* s : m_lines) SDL_FreeSurface(s);
  m_lines.clear();
  m_rendered = false;
}

void CLabel::SetText(const char* text) {
  std::string t = text ? text : "";
  // Unchanged text keeps the rendered lines and asks for no redraw.
  if (t == m_text) return;
  m_text = t;
  freeLines();
  Redraw();
}

void CLabel::Draw(SDL_Surface* s, int ax, int ay) {
  // Because the loop runs while start <= size, "a\nb" gives "a" and "b", and "a\n" gives "a" plus
  // an empty line; empty lines render to null and still take a line's height.
  if (!m_rendered) {
    size_t start = 0;
    while (start <= m_text.size()) {
      size_t end = m_text.find('\n', start);
      if (end == std::string::npos) end = m_text.size();
      m_lines.push_back(CText::Render(m_text.substr(start, end - start).c_str(), m_size));
      start = end + 1;
    }
    m_rendered = true;
  }
  TTF_Font* f = CText::FetchFont(m_size);
  // Without a font the line height is assumed to be the size plus two.
  int skip = f ? TTF_FontLineSkip(f) : m_size + 2;
  int ly = ay;
  for (SDL_Surface* line : m_lines) {
    // Lines starting at or below the bottom edge are not drawn.
    if (ly >= ay + h) break;
    if (line) blitClipped(line, s, ax, ly);
    ly += skip;
  }
}

// ---- progress bar

CProgressBar::CProgressBar(int* value, int* min, int* max) : m_value(value), m_min(min), m_max(max) { h = 20; }
CProgressBar::~CProgressBar() {
  if (m_text) SDL_FreeSurface(m_text);
}

int CProgressBar::Percent() const {
  // Computed in long long so the differences cannot overflow; for min 0, max 200, value 50 the
  // result is 25, and max <= min gives 0.
  long long lo = *m_min, hi = *m_max, v = *m_value;
  if (hi <= lo) return 0;
  v = std::min(std::max(v, lo), hi);
  return static_cast<int>((v - lo) * 100 / (hi - lo));
}

void CProgressBar::Draw(SDL_Surface* s, int ax, int ay) {
  int p = Percent();
  SDL_Rect r{static_cast<Sint16>(ax), static_cast<Sint16>(ay), static_cast<Uint16>(w), static_cast<Uint16>(h)};
  SDL_FillRect(s, &r, MapColor(s, Theme().barBackground));
  SDL_Rect f = r;
  // For w=300 and 25 percent the filled part is 75 pixels wide.
  f.w = static_cast<Uint16>(w * p / 100);
  if (f.w) SDL_FillRect(s, &f, MapColor(s, Theme().barFill));
  // The text is rendered again only when the percentage changes or no surface exists yet; m_drawn
  // is what Stale compares against.
  if (p != m_drawn || !m_text) {
    if (m_text) SDL_FreeSurface(m_text);
    char buf[16];
    snprintf(buf, sizeof buf, "%d%%", p);
    m_text = CText::Render(buf, 12);
    m_drawn = p;
  }
  if (m_text) blitClipped(m_text, s, ax + (w - m_text->w) / 2, ay + (h - m_text->h) / 2);
}

// ---- buttons

CButton::CButton(const char* text) : m_label(text ? text : "") {
  // Size used until SetSurface gives the image's size.
  w = 46;
  h = 42;
}

CButton::~CButton() {
  if (m_image) SDL_FreeSurface(m_image);
  if (m_labelImage) SDL_FreeSurface(m_labelImage);
}

void CButton::SetSurface(SDL_Surface* s) {
  if (m_image) SDL_FreeSurface(m_image);
  m_image = s;
  if (s) {
    w = s->w;
    h = s->h;
  }
  Redraw();
}

void CButton::Draw(SDL_Surface* s, int ax, int ay) {
  if (m_image) {
    blitClipped(m_image, s, ax, ay);
  } else {
    SDL_Rect r{static_cast<Sint16>(ax), static_cast<Sint16>(ay), static_cast<Uint16>(w), static_cast<Uint16>(h)};
    SDL_FillRect(s, &r, MapColor(s, Theme().frame));
    SDL_Rect in{static_cast<Sint16>(ax + 1), static_cast<Sint16>(ay + 1), static_cast<Uint16>(std::max(w - 2, 0)),
                static_cast<Uint16>(std::max(h - 2, 0))};
    SDL_FillRect(s, &in, MapColor(s, Theme().barBackground));
  }
  if (!m_label.empty()) {
    // Rendered once, in the text colour current at the first draw.
    if (!m_labelImage) m_labelImage = CText::Render(m_label.c_str(), 14);
    if (m_labelImage) blitClipped(m_labelImage, s, ax + (w - m_labelImage->w) / 2, ay + (h - m_labelImage->h) / 2);
  }
}

void CButton::MouseDown(int lx, int ly, int button) {
  // Wheel events (buttons from SDL_BUTTON_WHEELUP up) never push the button.
  if (button >= SDL_BUTTON_WHEELUP) return;
  if (onPushed) onPushed();
}

// ---- pixmaps

CPixmap::CPixmap(SDL_Surface* image) : m_image(image) {
  if (image) {
    w = image->w;
    h = image->h;
  }
}

CPixmap::~CPixmap() {
  if (m_image) SDL_FreeSurface(m_image);
}

void CPixmap::Draw(SDL_Surface* s, int ax, int ay) {
  if (m_image) blitClipped(m_image, s, ax, ay);
}

void CPixmap::MouseDown(int lx, int ly, int button) {
  // Called for every button, the wheel included.
  if (onMouseDown) onMouseDown(this);
}

// ---- the error message box

CWindow* TextMsg(const char* text) {
  // No box before InitVideo.
  CDisplay* d = View();
  if (!d) return nullptr;
  CWindow* win = d->NewWindow("msgbox", CWindow::NOTITLE | CWindow::NOBORDERS);
  auto* fixed = new CFixed(CFixed::FRAME | CFixed::FILLBG);
  win->Attach(fixed);
  CLabel* label = fixed->Create<CLabel>(text, 14);
  TTF_Font* f = CText::FetchFont(14);
  // Counts lines exactly as CLabel splits them ("ab\ncd" is two), measuring the widest to size the
  // box.
  int lines = 1, widest = 0;
  std::string t = text ? text : "";
  size_t start = 0;
  for (;;) {
    size_t end = t.find('\n', start);
    std::string one = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int tw = 0, th = 0;
    if (f && !one.empty()) TTF_SizeUTF8(f, one.c_str(), &tw, &th);
    widest = std::max(widest, tw);
    if (end == std::string::npos) break;
    ++lines;
    start = end + 1;
  }
  int skip = f ? TTF_FontLineSkip(f) : 16;
  // At least 200 wide with 20-pixel side margins; for two lines with a skip of 18, bh is 116 and
  // the 28-high button sits at y=72, leaving 16 below it.
  int bw = std::max(widest + 40, 200), bh = lines * skip + 80;
  win->SetPadding(0, 0, 0, 0);
  win->SetGeometry((d->Width() - bw) / 2, (d->Height() - bh) / 2, bw, bh);
  fixed->Size(label, widest + 4, lines * skip);
  fixed->Move(label, 20, 20);
  CButton* ok = fixed->Create<CButton>("OK");
  fixed->Size(ok, 80, 28);
  fixed->Move(ok, (bw - 80) / 2, bh - 44);
  // DestroyWindow frees the window only after the current event, so the button running this
  // callback is not freed under it.
  ok->onPushed = [d, win] { d->DestroyWindow(win); };
  win->Show();
  return win;
}

}  // namespace ui
