// The widget layer's channel list: rows with an icon column and a text, a
// user value per row, selection on press, the double click, scrolling by
// wheel and scroll bar, and drawing of the visible rows only.
#include "ui.h"

#include <algorithm>

namespace ui {

CList::CList(int iconWidth, int itemHeight) : m_iconW(iconWidth), m_itemH(itemHeight > 0 ? itemHeight : 1) {}

CList::~CList() { Clear(); }

CList::Item* CList::Add(SDL_Surface* icon, const char* text, uint32_t value) {
  if (icon) ++icon->refcount;  // SDL_FreeSurface lowers it again
  m_items.emplace_back(new Item{icon, text ? text : "", value, false, nullptr});
  Redraw();
  return m_items.back().get();
}

void CList::Clear() {
  m_saved.clear();
  for (auto& it : m_items) {
    if (it->selected) m_saved.push_back(it->text);
    if (it->icon) SDL_FreeSurface(it->icon);
    if (it->image) SDL_FreeSurface(it->image);
  }
  m_items.clear();
  m_scroll = 0;
  m_drawnFirst = m_drawnEnd = 0;
  m_lastRow = -1;
  Redraw();
}

void CList::Restore() {
  for (auto& it : m_items)
    if (std::find(m_saved.begin(), m_saved.end(), it->text) != m_saved.end()) it->selected = true;
  m_saved.clear();
  Redraw();
}

void CList::DeselectAll() {
  for (auto& it : m_items) it->selected = false;
  Redraw();
}

int CList::VisibleRows() const { return std::max(h / m_itemH, 0); }

void CList::SetScroll(int first) {
  int most = std::max(Count() - VisibleRows(), 0);
  first = std::min(std::max(first, 0), most);
  if (first != m_scroll) {
    m_scroll = first;
    Redraw();
  }
}

int CList::RowAt(int ly) const {
  if (ly < 0) return -1;
  int row = m_scroll + ly / m_itemH;
  return row < Count() ? row : -1;
}

int CList::RenderedCount() const {
  int n = 0;
  for (auto& it : m_items) n += it->image != nullptr;
  return n;
}

void CList::Draw(SDL_Surface* s, int ax, int ay) {
  SDL_Rect r{static_cast<Sint16>(ax), static_cast<Sint16>(ay), static_cast<Uint16>(w), static_cast<Uint16>(h)};
  SDL_FillRect(s, &r, MapColor(s, Theme().listBackground));
  int rowW = hasBar() ? w - kScrollBarWidth : w;
  // One row more than fit whole: the last may show in part.
  int last = std::min(Count(), m_scroll + VisibleRows() + 1);
  // Text images are kept for the rows on screen only: rows and their texts
  // come from the channel-list server, and a kept image per row ever shown
  // grows without bound while the list is scrolled.
  for (int i = m_drawnFirst; i < std::min(m_drawnEnd, Count()); ++i) {
    if (i >= m_scroll && i < last) continue;
    Item& gone = *m_items[i];
    if (gone.image) SDL_FreeSurface(gone.image);
    gone.image = nullptr;
  }
  m_drawnFirst = m_scroll;
  m_drawnEnd = last;
  for (int i = m_scroll; i < last; ++i) {
    Item& it = *m_items[i];
    int ry = ay + (i - m_scroll) * m_itemH;
    if (it.selected) {
      SDL_Rect sel{static_cast<Sint16>(ax), static_cast<Sint16>(ry), static_cast<Uint16>(std::max(rowW, 0)),
                   static_cast<Uint16>(m_itemH)};
      SDL_FillRect(s, &sel, MapColor(s, Theme().listSelected));
    }
    if (it.icon) {
      SDL_Rect d{static_cast<Sint16>(ax + (m_iconW - it.icon->w) / 2),
                 static_cast<Sint16>(ry + (m_itemH - it.icon->h) / 2), 0, 0};
      SDL_BlitSurface(it.icon, nullptr, s, &d);
    }
    if (!it.image) it.image = CText::Render(it.text.c_str(), 14);
    if (it.image) {
      SDL_Rect src{0, 0, static_cast<Uint16>(std::max(std::min(it.image->w, rowW - m_iconW), 0)),
                   static_cast<Uint16>(it.image->h)};
      SDL_Rect d{static_cast<Sint16>(ax + m_iconW), static_cast<Sint16>(ry + (m_itemH - it.image->h) / 2), 0, 0};
      SDL_BlitSurface(it.image, &src, s, &d);
    }
  }
  if (hasBar()) {
    int n = Count(), vis = VisibleRows();
    int thumbH = std::max(h * vis / n, 8);
    int most = std::max(n - vis, 1);
    int thumbY = (h - thumbH) * m_scroll / most;
    SDL_Rect bar{static_cast<Sint16>(ax + w - kScrollBarWidth), static_cast<Sint16>(ay),
                 static_cast<Uint16>(kScrollBarWidth), static_cast<Uint16>(h)};
    SDL_FillRect(s, &bar, MapColor(s, Theme().barBackground));
    SDL_Rect thumb{static_cast<Sint16>(ax + w - kScrollBarWidth + 2), static_cast<Sint16>(ay + thumbY),
                   static_cast<Uint16>(kScrollBarWidth - 4), static_cast<Uint16>(thumbH)};
    SDL_FillRect(s, &thumb, MapColor(s, Theme().scrollBar));
  }
}

void CList::scrollFromBar(int ly) {
  int most = Count() - VisibleRows();
  if (most <= 0 || h <= 1) return;
  // The bar's top pixel is the start of the list and its bottom one the end.
  SetScroll(static_cast<int>(static_cast<long long>(std::min(std::max(ly, 0), h - 1)) * most / (h - 1)));
}

void CList::MouseDown(int lx, int ly, int button) {
  if (button == SDL_BUTTON_WHEELUP || button == SDL_BUTTON_WHEELDOWN) {
    SetScroll(m_scroll + (button == SDL_BUTTON_WHEELUP ? -3 : 3));
    return;
  }
  if (hasBar() && lx >= w - kScrollBarWidth) {
    m_dragBar = true;
    scrollFromBar(ly);
    return;
  }
  int row = RowAt(ly);
  if (row < 0) return;
  Uint32 now = View() ? View()->Ticks() : SDL_GetTicks();
  bool dbl = row == m_lastRow && now - m_lastPress < kDoubleClickMs;
  m_lastRow = dbl ? -1 : row;  // a third press starts a new pair
  m_lastPress = now;
  Item* it = m_items[row].get();
  if (!it->selected) {
    for (auto& other : m_items) other->selected = false;
    it->selected = true;
    Redraw();
  }
  uint32_t value = it->value;  // the selection callback may change the list
  if (onSelected) onSelected(it);
  if (dbl && onDblClick) onDblClick(value);
}

void CList::MouseUp(int lx, int ly, int button) { m_dragBar = false; }

void CList::MouseMotion(int lx, int ly, Uint8 buttons) {
  if (m_dragBar && (buttons & SDL_BUTTON(1))) scrollFromBar(ly);
}

}  // namespace ui
