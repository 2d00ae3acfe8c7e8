// The group bar: items with the group names drawn on them between two scroll
// buttons, the strip layout, selection and scrolling.
#include "CUiGroupList.h"

#include <stdlib.h>

#include <vector>

#include "Qem_LoadImage.h"

namespace {
const int kButtonWidth = 46;   // each scroll button's share of the bar
const int kNameLeft = 10;      // where an item's name starts on its image
const int kNameRight = 6;      // room kept after the name, before the image's rounded end
const int kButtonHeight = 42;  // a button is centred in the bar with this height
const int kGap = 5;            // before every item
}  // namespace

CUiGroupList::CUiGroupList()
    : m_pFixed(nullptr),
      m_iLeft(0),
      m_iTop(0),
      m_iWidth(0),
      m_iHeight(0),
      m_pRightBtn(nullptr),
      m_pLeftBtn(nullptr),
      m_iFirstShow(0),
      m_iShowCount(0),
      m_bEnd(false) {}

CUiGroupList::~CUiGroupList() { Clear(); }

bool CUiGroupList::Create(ui::CFixed* container, int x, int y, int width, int height) {
  if (!container) return false;
  m_pFixed = container;
  m_pLeftBtn = container->Create<ui::CButton>();
  m_pLeftBtn->SetSurface(Qem_LoadImage("group_left_hover.png"));
  m_pLeftBtn->onPushed = [this] { OnButtonDown(this); };
  m_pRightBtn = container->Create<ui::CButton>();
  m_pRightBtn->SetSurface(Qem_LoadImage("group_right_hover.png"));
  m_pRightBtn->onPushed = [this] { OnButtonUp(this); };
  return true;
}

std::string CUiGroupList::FitName(const char* name, int size, int room) {
  std::string text = name ? name : "";
  TTF_Font* f = ui::CText::FetchFont(size);
  int w = 0, h = 0;
  if (!f || text.empty() || TTF_SizeUTF8(f, text.c_str(), &w, &h) != 0 || w <= room) return text;
  // Too wide for the item: whole characters from the start, then an ellipsis,
  // so the name never ends in half a glyph.
  // The name comes from the server and may be long: the longest start
  // that fits is found by halving over the character starts, not by one
  // measure per character dropped.
  static const char kEllipsis[] = "\xE2\x80\xA6";
  std::vector<size_t> starts;  // first byte of every character but the first
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  auto fits = [&](size_t len) {
    std::string tried = text.substr(0, len) + kEllipsis;
    return TTF_SizeUTF8(f, tried.c_str(), &w, &h) == 0 && w <= room;
  };
  size_t lo = 0, hi = starts.size();  // starts[0 .. lo) fit; hi and above are not known to
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(starts[mid - 1]))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo > 0 ? text.substr(0, starts[lo - 1]) + kEllipsis : std::string(kEllipsis);
}

bool CUiGroupList::AddItem(const char* name, uint32_t data) {
  GROUP_ITEM* item = static_cast<GROUP_ITEM*>(calloc(1, sizeof(GROUP_ITEM)));
  if (!item) return false;
  SDL_Surface* normal = Qem_LoadImage("group_item_hover.png");
  SDL_Surface* selected = Qem_LoadImage("group_item_pressed.png");
  if (!normal || !selected) {
    Qem_FreeImage(normal);
    Qem_FreeImage(selected);
    free(item);
    return false;
  }
  ui::CText::PushState();
  std::string shown = FitName(name, 18, normal->w - kNameLeft - kNameRight);
  SDL_Surface* text = ui::CText::Render(shown.c_str(), 18);
  ui::CText::PopState();
  if (text) {
    SDL_Rect d1{kNameLeft, 4, 0, 0}, d2{kNameLeft, 4, 0, 0};
    SDL_UpperBlit(text, nullptr, normal, &d1);
    SDL_UpperBlit(text, nullptr, selected, &d2);
    SDL_FreeSurface(text);
  }
  item->pNormal = new ui::CPixmap(normal);
  item->pSelected = new ui::CPixmap(selected);
  item->selected = 0;
  item->data = data;
  item->width = normal->w;
  item->height = normal->h;
  for (ui::CPixmap* p : {item->pNormal, item->pSelected}) {
    p->item = item;
    p->onMouseDown = [this](ui::CPixmap* px) { OnItemClick(this, px); };
  }
  m_items.push_back(item);
  return true;
}

bool CUiGroupList::ResizeUiGroupList(int x, int y, int width, int height) {
  if (!m_pFixed || !m_pLeftBtn || !m_pRightBtn) return false;
  m_iLeft = x + kButtonWidth;
  m_iTop = y;
  m_iWidth = width - 2 * kButtonWidth;
  m_iHeight = height;
  int row = y + (height - kButtonHeight) / 2;
  m_pFixed->Move(m_pLeftBtn, x, row);
  m_pFixed->Move(m_pRightBtn, x + width - kButtonWidth, row);
  ClearItems();
  ShowItems();
  return true;
}

void CUiGroupList::ShowItems() {
  if (!m_pFixed) return;
  int offset = 0;
  int i = m_iFirstShow;
  bool cut = false;
  int n = Count();
  while (i < n) {
    offset += kGap;
    if (offset >= m_iWidth) break;
    GROUP_ITEM* item = m_items[i];
    ui::CPixmap* p = item->selected ? item->pSelected : item->pNormal;
    m_pFixed->Put(p, m_iLeft + offset, m_iTop + (m_iHeight - item->height) / 2);
    m_pFixed->Size(p, item->width, item->height);
    if (offset + item->width > m_iWidth) {
      m_pFixed->Size(p, m_iWidth - offset, item->height);
      cut = true;
    }
    offset += item->width;
    ++i;
  }
  // The end is reached only when every item from the first shown on is
  // placed whole: a gap that lands on the edge leaves items to scroll to.
  m_bEnd = i >= n && !cut && offset <= m_iWidth;
  m_iShowCount = i - m_iFirstShow;
}

void CUiGroupList::ClearItems() {
  if (!m_pFixed) {
    m_iShowCount = 0;
    return;
  }
  for (int i = m_iFirstShow; i < m_iFirstShow + m_iShowCount && i < Count(); ++i) {
    GROUP_ITEM* item = m_items[i];
    m_pFixed->Del(item->selected ? item->pSelected : item->pNormal);
  }
  m_iShowCount = 0;
}

bool CUiGroupList::Select(int index) {
  if (index < 0 || index >= Count()) return false;
  ClearItems();
  for (int i = 0; i < Count(); ++i) m_items[i]->selected = i == index;
  ShowItems();
  postSelChanged();
  return true;
}

int CUiGroupList::GetSelect() {
  for (int i = 0; i < Count(); ++i)
    if (m_items[i]->selected) return i;
  return -1;
}

void CUiGroupList::DoItemClick(GROUP_ITEM* item) {
  int current = GetSelect();
  int index = 0;
  while (index < Count() && m_items[index] != item) ++index;
  if (current == index) return;
  ClearItems();
  if (current >= 0) m_items[current]->selected = 0;
  if (index < Count()) m_items[index]->selected = 1;
  ShowItems();
  postSelChanged();
}

void CUiGroupList::DoButtonDown() {
  if (m_iFirstShow == 0) return;
  ClearItems();
  --m_iFirstShow;
  ShowItems();
}

void CUiGroupList::DoButtonUp() {
  // Also nothing to do once the last item is the first shown.
  if (m_bEnd || m_iFirstShow + 1 >= Count()) return;
  ClearItems();
  ++m_iFirstShow;
  ShowItems();
}

void CUiGroupList::Clear() {
  ClearItems();
  for (GROUP_ITEM* item : m_items) {
    delete item->pNormal;
    delete item->pSelected;
    free(item);
  }
  m_items.clear();
  m_iFirstShow = 0;
  m_iShowCount = 0;
}

bool CUiGroupList::IsCreate() { return m_pFixed && m_pLeftBtn && m_pRightBtn; }

uint32_t CUiGroupList::GetItemData(int index) {
  if (index < 0 || index >= Count()) return 0xFFFFFFFF;
  return m_items[index]->data;
}

bool CUiGroupList::SetItemData(int index, uint32_t value) {
  if (index < 0 || index >= Count()) return false;
  m_items[index]->data = value;
  return true;
}

void CUiGroupList::Destroy() { Clear(); }

void CUiGroupList::OnButtonDown(CUiGroupList* bar) {
  if (bar) bar->DoButtonDown();
}

void CUiGroupList::OnButtonUp(CUiGroupList* bar) {
  if (bar) bar->DoButtonUp();
}

void CUiGroupList::OnItemClick(CUiGroupList* bar, ui::CPixmap* pixmap) {
  // Every item pixmap points back to its item; one that does not is ignored.
  if (bar && pixmap && pixmap->item) bar->DoItemClick(pixmap->item);
}

void CUiGroupList::postSelChanged() {
  if (onSelChanged) onSelChanged();
}
