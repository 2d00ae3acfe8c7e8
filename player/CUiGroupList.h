// The group bar: a horizontal strip of channel-group items between a left and
// a right scroll button. Each item is an image with the group's name drawn on
// it, in a normal and a selected look; a press on an item selects it and the
// bar tells its container's listener at once ("GROUPLIST_ITEMSELCHANGED").
#ifndef QEM_CUIGROUPLIST_H
#define QEM_CUIGROUPLIST_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "ui.h"

// One group-bar item (allocated with malloc, freed with free by Clear). The
// two pixmaps are the item's: Clear frees them.
struct GROUP_ITEM {
  ui::CPixmap* pNormal;    // normal look
  ui::CPixmap* pSelected;  // selected look
  int selected;            // 1 when this item is the selected one
  uint32_t data;           // the caller's value: the main window stores the group's ID
  int width;               // of the normal image
  int height;
};

class CUiGroupList {
 public:
  CUiGroupList();
  ~CUiGroupList();
  CUiGroupList(const CUiGroupList&) = delete;
  CUiGroupList& operator=(const CUiGroupList&) = delete;

  // False for a null container; the rectangle is laid out by ResizeUiGroupList.
  bool Create(ui::CFixed* container, int x, int y, int width, int height);
  // Appends an item named `name` (drawn as given, never as a format).
  bool AddItem(const char* name, uint32_t data);
  // The name as drawn on an item with room pixels for it at the given font
  // size: whole when it fits, else its first characters and an ellipsis.
  static std::string FitName(const char* name, int size, int room);
  bool ResizeUiGroupList(int x, int y, int width, int height);
  bool Select(int index);
  int GetSelect();
  void ShowItems();
  void ClearItems();
  void DoItemClick(GROUP_ITEM* item);
  void DoButtonDown();
  void DoButtonUp();
  void Clear();

  // Nothing in the player calls these.
  bool IsCreate();
  uint32_t GetItemData(int index);
  bool SetItemData(int index, uint32_t value);
  void Destroy();

  // The toolkit handlers, with the bar as argument.
  static void OnButtonDown(CUiGroupList* bar);
  static void OnButtonUp(CUiGroupList* bar);
  static void OnItemClick(CUiGroupList* bar, ui::CPixmap* pixmap);

  // "GROUPLIST_ITEMSELCHANGED" of the container: called at once.
  std::function<void()> onSelChanged;

  int FirstShown() const { return m_iFirstShow; }
  int ShownCount() const { return m_iShowCount; }
  bool EndReached() const { return m_bEnd; }
  int ItemsLeft() const { return m_iLeft; }
  int Count() const { return static_cast<int>(m_items.size()); }
  GROUP_ITEM* Item(int i) const { return m_items[i]; }
  ui::CButton* LeftButton() const { return m_pLeftBtn; }
  ui::CButton* RightButton() const { return m_pRightBtn; }
  ui::CFixed* Container() const { return m_pFixed; }

 private:
  void postSelChanged();

  ui::CFixed* m_pFixed;              // holds the buttons and the placed items; null until Create
  int m_iLeft;                       // x of the item area: the bar's x + 46
  int m_iTop;                        // the bar's y
  int m_iWidth;                      // item-area width: the bar's width - 92
  int m_iHeight;                     // bar height
  ui::CButton* m_pRightBtn;          // scrolls towards the end; owned by the container
  ui::CButton* m_pLeftBtn;           // scrolls towards the start
  std::vector<GROUP_ITEM*> m_items;  // owned, in the order added
  int m_iFirstShow;                  // index of the first item placed in the strip
  int m_iShowCount;                  // items placed from m_iFirstShow on
  bool m_bEnd;                       // the last item is placed whole: the right button does nothing
};

#endif
