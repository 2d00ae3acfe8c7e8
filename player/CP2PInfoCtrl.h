// The status panel: two small borderless windows side by side at the bottom
// of the main window, one with a progress bar showing a percentage, one with
// a one-line status text ("Connecting...", "Buffering...", "Connect Error").
#ifndef QEM_CP2PINFOCTRL_H
#define QEM_CP2PINFOCTRL_H

#include "ui.h"

class CP2PInfoCtrl {
 public:
  CP2PInfoCtrl();
  // Builds both windows at x, y, hidden. Always true.
  bool Create(int x, int y);
  void Resize(int x, int y);
  // Shows or hides both windows when `show` differs from the shown flag.
  void Show(bool show);
  // Stores the value (drawn at the next redraw), sets the text unless it is
  // null, then Show(show).
  void UpdateInfo(int value, const char* text, bool show);
  // Both windows are drawn whole at the next redraw.
  void Invalidate();
  // The label's font size: the largest up to 11 whose line height is at
  // most room pixels.
  static int LabelFontSize(int room);

  bool IsShown() const { return m_bShown; }
  ui::CWindow* BarWindow() const { return m_pWin1; }
  ui::CWindow* LabelWindow() const { return m_pWin2; }
  ui::CProgressBar* Bar() const { return m_pBar; }
  ui::CLabel* Label() const { return m_pLabel; }

 private:
  int m_iBarWidth;              // 120: the bar window's width
  int m_iHeight;                // 20: the panel's height; windows are 22, the bar 20 thick
  int m_iLabelWidth;            // 100: the label window's width
  ui::CWindow* m_pWin1;         // "InfoSurface1", owned by the display
  ui::CFixed* m_pFixed1;        // in the bar window
  ui::CProgressBar* m_pBar;     // bound to the three values below
  int m_iValue;                 // 0..100: the fill factor shown
  int m_iMax;                   // 100
  int m_iMin;                   // 0
  ui::CWindow* m_pWin2;         // "InfoSurface2", owned by the display
  ui::CFixed* m_pFixed2;        // in the label window
  ui::CLabel* m_pLabel;         // the status text
  bool m_bShown;                // the windows were last shown
  bool m_bCreated;              // Create has run; nothing happens before
};

#endif
