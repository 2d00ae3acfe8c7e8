// The status panel: a percentage bar and a status text in two windows.
#include "CP2PInfoCtrl.h"

CP2PInfoCtrl::CP2PInfoCtrl()
    : m_iBarWidth(120),
      m_iHeight(20),
      m_iLabelWidth(100),
      m_pWin1(nullptr),
      m_pFixed1(nullptr),
      m_pBar(nullptr),
      m_iValue(0),
      m_iMax(100),
      m_iMin(0),
      m_pWin2(nullptr),
      m_pFixed2(nullptr),
      m_pLabel(nullptr),
      m_bShown(false),
      m_bCreated(false) {}

int CP2PInfoCtrl::LabelFontSize(int room) {
  for (int size = 11; size > 6; --size) {
    TTF_Font* f = ui::CText::FetchFont(size);
    if (f && TTF_FontHeight(f) <= room) return size;
  }
  return 7;
}

bool CP2PInfoCtrl::Create(int x, int y) {
  ui::CDisplay* d = ui::View();
  if (!d) return true;  // no display: the panel stays uncreated and does nothing
  m_pWin1 = d->NewWindow("InfoSurface1", ui::CWindow::NOTITLE | ui::CWindow::NOBORDERS);
  m_pWin2 = d->NewWindow("InfoSurface2", ui::CWindow::NOTITLE | ui::CWindow::NOBORDERS);
  m_pWin1->SetPadding(0, 0, 0, 0);
  m_pWin2->SetPadding(0, 0, 0, 0);
  m_pWin1->SetGeometry(x, y, m_iBarWidth, m_iHeight + 2);
  m_pWin2->SetGeometry(x + m_iBarWidth, y, m_iLabelWidth, m_iHeight + 2);
  m_pFixed1 = new ui::CFixed(0);
  m_pWin1->Attach(m_pFixed1);
  m_pFixed2 = new ui::CFixed(0);
  m_pWin2->Attach(m_pFixed2);
  // Horizontal: as wide as its container, 20 thick.
  m_pBar = m_pFixed1->Create<ui::CProgressBar>(&m_iValue, &m_iMin, &m_iMax);
  m_pBar->SetWidth(m_iHeight);
  m_pFixed1->Size(m_pBar, m_iBarWidth, m_iHeight);
  m_pFixed1->Move(m_pBar, 0, 2);
  // Fills its container both ways; at 2, 9 of a 22-pixel window 13 pixels
  // are left under the label's top, so the text takes the largest size up
  // to 11 whose lines (descenders included) fit there.
  m_pLabel = m_pFixed2->Create<ui::CLabel>("", LabelFontSize(m_iHeight + 2 - 9));
  m_pFixed2->Size(m_pLabel, m_iLabelWidth, m_iHeight + 2);
  m_pFixed2->Move(m_pLabel, 2, 9);
  m_bCreated = true;
  return true;
}

void CP2PInfoCtrl::Resize(int x, int y) {
  if (!m_bCreated) return;
  m_pWin1->SetGeometry(x, y, m_iBarWidth, m_iHeight + 2);
  m_pWin2->SetGeometry(x + m_iBarWidth, y, m_iLabelWidth, m_iHeight + 2);
  m_pFixed1->Move(m_pBar, 0, 2);
  m_pFixed2->Move(m_pLabel, 2, 9);
}

void CP2PInfoCtrl::Show(bool show) {
  if (!m_bCreated || show == m_bShown) return;
  if (show) {
    m_pWin1->Show();
    m_pWin2->Show();
  } else {
    m_pWin1->Hide();
    m_pWin2->Hide();
  }
  m_bShown = show;
}

void CP2PInfoCtrl::UpdateInfo(int value, const char* text, bool show) {
  if (!m_bCreated) return;
  bool changed = value != m_iValue || (text && m_pLabel->Text() != text);
  m_iValue = value;
  if (text) m_pLabel->SetText(text);
  Show(show);
  // The panel is one picture: a change to either part draws both whole.
  if (changed) Invalidate();
}

void CP2PInfoCtrl::Invalidate() {
  if (!m_bCreated) return;
  m_pWin1->dirty = true;
  m_pWin2->dirty = true;
}
