// panel_text: draws the status panel as the player does, on SDL's dummy
// display, and saves its label window (100 x 22) with each status text, so
// the end-to-end run can tell on its screenshots which text the panel shows.
//   panel_text DIR     writes DIR/text-0.bmp (Connecting...), text-1.bmp
//                      (Buffering...) and text-2.bmp (Connect Error)
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "CP2PInfoCtrl.h"
#include "ui.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: panel_text DIR\n");
    return 2;
  }
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (!ui::InitCore("panel_text") || !ui::InitVideo(640, 480, 32, 0)) {
    fprintf(stderr, "panel_text: %s\n", ui::GetError());
    return 1;
  }
  CP2PInfoCtrl panel;
  panel.Create(0, 0);
  const char* texts[] = {"Connecting...", "Buffering...", "Connect Error"};
  SDL_Surface* screen = ui::View()->Screen();
  for (int i = 0; i < 3; ++i) {
    panel.UpdateInfo(0, texts[i], true);
    ui::View()->Redraw();
    SDL_Surface* out = SDL_CreateRGBSurface(SDL_SWSURFACE, 100, 22, 32, screen->format->Rmask,
                                            screen->format->Gmask, screen->format->Bmask, 0);
    SDL_Rect from{120, 0, 100, 22};
    SDL_BlitSurface(screen, &from, out, nullptr);
    std::string path = std::string(argv[1]) + "/text-" + std::to_string(i) + ".bmp";
    if (SDL_SaveBMP(out, path.c_str()) != 0) {
      fprintf(stderr, "panel_text: %s: %s\n", path.c_str(), SDL_GetError());
      return 1;
    }
    SDL_FreeSurface(out);
  }
  ui::Quit();
  return 0;
}
