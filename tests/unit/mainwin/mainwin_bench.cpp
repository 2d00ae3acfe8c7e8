// Benchmark of the main window on SDL's dummy driver at 32 bits per pixel,
// against the bridge and player doubles and a loopback channel-list server
// with one group of N channels (1000 by default): the time of building the
// window with its list, of SelectGroup for the big group, and of one redraw
// while the list scrolls a row a frame and while nothing changes. Prints
// figures, asserts nothing.
//
//   mainwin_bench [N]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "CQemplayerApp.h"
#include "Qem_LoadImage.h"
#include "doubles.h"
#include "list_server.h"
#include "settings.h"

namespace {
double nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1000;
  if (n < 1 || n > 100000) n = 1000;
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  std::string body = "HTTP/1.0 200 OK\r\n\r\n<X_GET_CHANNEL_LIST_RESPONSE>";
  std::string group = "<G N=\"Big\" ID=\"1\">";
  for (int i = 0; i < n; ++i) {
    int id = 1000 + i;
    body += "<CH FCHID=\"" + std::to_string(id * 4096) + "\"><N>Channel " + std::to_string(i) +
            " \xE9\xA2\x91\xE9\x81\x93</N><NUM>" + std::to_string(id) + "</NUM><B>300</B><D>d</D></CH>";
    group += "<GC>" + std::to_string(id) + "</GC>";
  }
  body += group + "</G></X_GET_CHANNEL_LIST_RESPONSE>";
  ListServer server(body);
  qem_settings_get()->chlistPort = server.port;
  Qem_SetAppPath(argc > 0 ? argv[0] : nullptr);
  resetDoubles();
  CQemplayerApp::sVideoDepth = 32;
  CQemplayerApp app;
  double t0 = nowMs();
  if (!app.Initelize()) return 1;
  ui::View()->Redraw();
  double tBuilt = nowMs() - t0;

  const int rounds = 20;
  double tSelect = 0;
  for (int r = 0; r < rounds; ++r) {
    app.SelectGroup(0);  // "All": the same channels
    double s = nowMs();
    app.SelectGroup(1);
    tSelect += nowMs() - s;
    ui::View()->Redraw();  // renders the rows now shown
  }
  ui::CList* list = app.ChannelList();
  int most = list->Count() - list->VisibleRows();
  const int frames = 500;
  double s = nowMs();
  for (int f = 0; f < frames; ++f) {
    list->SetScroll(most > 0 ? f % most : 0);
    ui::View()->Redraw();
  }
  double tScroll = (nowMs() - s) / frames;
  s = nowMs();
  for (int f = 0; f < frames; ++f) ui::View()->Redraw();
  double tIdle = (nowMs() - s) / frames;

  printf("window bench: %d channels in one group\n", list->Count());
  printf("window bench: window built with its list (fetch included): %.1f ms\n", tBuilt);
  printf("window bench: SelectGroup of %d channels: %.2f ms\n", n, tSelect / rounds);
  printf("window bench: redraw per frame while scrolling a row a frame: %.3f ms\n", tScroll);
  printf("window bench: redraw per frame with nothing changed: %.4f ms\n", tIdle);
  printf("window bench: texts rendered: %d of %d rows\n", list->RenderedCount(), list->Count());
  fflush(stdout);
  return 0;
}
