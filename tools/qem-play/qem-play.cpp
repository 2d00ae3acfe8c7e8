// qem-play: plays a local stream in a 640 x 480 SDL window, in the main
// window's video area (300, 143, 340 x 337), or full screen. An http:// URL
// (the player port, or qem-portd standing in for it) goes straight to a
// CAVPlay. A dora:// stream address goes through the stream-buffer bridge
// and the core (InitStream, StartStreaming), with each of the bridge's events
// printed on a line of its own, and on EVENT_START_PLAYER a CAVPlay opens
// "http://127.0.0.1:%d" on the player port. The loop handles the events that
// reach the player in the main window's dispatch: refresh, player done and
// quit, and the bridge's events.
//
//   qem-play URL [--seconds N] [--measure] [--fullscreen]
//
// --seconds N stops after N seconds of playing time (default: until the
// window closes). --measure prints the figures of the run as one JSON line
// on standard output: start-up times, pictures shown and dropped, refresh
// events, CPU and memory, the stop time and, for a stream that flashes white
// with a tone burst at the same moments, the audio/video offsets.
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "CAVPlay.h"
#include "qem_tool.h"
#include "ui.h"
#ifdef QEM_PLAY_BRIDGE
#include "CStreamBuffer.h"
#endif

extern "C" {
#include <libavutil/time.h>
}

namespace {

double now_s() { return av_gettime_relative() / 1000000.0; }

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Collects the figures of --measure from the player's observer seam.
class Measure : public CAVPlayObserver {
 public:
  CAVPlay* player = nullptr;
  std::mutex lock;
  double stage[4] = {0, 0, 0, 0};
  double first_picture = 0, first_sound = 0;
  long pictures = 0, dropped = 0;
  bool white = false;
  std::vector<double> flashes;   // a mostly white picture went on the screen
  std::vector<double> bursts;    // the first sample of a tone burst, as heard
  double quiet_since = -1;       // audio time since when the samples are quiet
  bool in_burst = false;
  double audio_time = 0;         // samples handed to SDL, in seconds
  double first_audio = 0, last_audio = 0, audio_at_first = 0;

  void on_stage(double wall, int s) override {
    std::lock_guard<std::mutex> g(lock);
    if (s >= 0 && s < 4) stage[s] = wall;
  }
  void on_picture(double wall, double pts, const SDL_Rect& rect, const CVideoPicture& pic) override {
    std::lock_guard<std::mutex> g(lock);
    if (!first_picture) first_picture = wall;
    pictures++;
    // Mean luma over a sparse grid of the Y plane.
    long sum = 0, n = 0;
    for (int y = 0; y < pic.height; y += 8)
      for (int x = 0; x < pic.width; x += 8, n++) sum += pic.data[0][y * pic.linesize[0] + x];
    bool w = n && sum / n > 160;
    if (w && !white) flashes.push_back(wall);
    white = w;
  }
  void on_picture_dropped(double, double) override {
    std::lock_guard<std::mutex> g(lock);
    dropped++;
  }
  void on_audio(double wall, const unsigned char* data, int bytes) override {
    std::lock_guard<std::mutex> g(lock);
    const int16_t* s = (const int16_t*)data;
    int count = bytes / 2;
    bool any = false;
    const int ch = 2, rate = 44100;  // the burst fixture's format; other streams only need "any"
    for (int i = 0; i < count; i++) {
      if (s[i] != 0) any = true;
      int sample = i / ch;
      double t = audio_time + (double)sample / rate;
      if (abs(s[i]) > 3000) {
        if (!in_burst && quiet_since >= 0 && t - quiet_since > 0.3)
          bursts.push_back(wall + (sample + 1024.0) / rate);
        in_burst = true;
        quiet_since = -1;
      } else if (abs(s[i]) < 300) {
        if (quiet_since < 0) quiet_since = t;
        if (t - quiet_since > 0.05) in_burst = false;
      }
    }
    audio_time += (double)(count / ch) / rate;
    if (any && !first_sound) first_sound = wall;
    if (!first_audio) {
      first_audio = wall;
      audio_at_first = audio_time;
    }
    last_audio = wall;
  }
  // Samples handed to SDL per wall second, after the first buffer.
  double audio_rate_x() const {
    if (last_audio <= first_audio) return NAN;
    return (audio_time - audio_at_first) / (last_audio - first_audio);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)std::min<double>(v.size() - 1, floor(p * (v.size() - 1) + 0.5));
  return v[i];
}

std::string num(double v) {
  if (!isfinite(v)) return "null";
  char b[64];
  snprintf(b, sizeof b, "%.3f", v);
  return b;
}

const char kUsage[] =
    "usage: qem-play URL [--seconds N] [--measure] [--fullscreen]\n"
    "  plays URL in a 640 x 480 window, in the main window's video area: an http:// URL (the player\n"
    "  port, or qem-portd) straight, a dora:// stream address through the stream bridge and the core\n"
    "  --seconds N    stop after N seconds of playing time (default: until the window closes)\n"
    "  --measure      print the run's figures as one JSON line on standard output\n"
    "  --fullscreen   play full screen\n"
    "  -h, --help     this text\n";

SDL_Rect videoArea(int w, int h, bool full) {
  SDL_Rect r;
  if (full) {
    r.x = 0;
    r.y = 0;
    r.w = (Uint16)std::max(w, 0);
    r.h = (Uint16)std::max(h, 0);
  } else {
    r.x = 300;
    r.y = 143;
    r.w = (Uint16)std::max(w - 300, 0);
    r.h = (Uint16)std::max(h - 143, 0);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = nullptr;
  double seconds = -1;
  bool measure = false, fullscreen = false;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--seconds")) {
      if (i + 1 >= argc) return qem_tool_bad("qem-play", "--seconds needs a number", nullptr);
      char* end = nullptr;
      seconds = strtod(argv[++i], &end);
      if (!end || *end || !(seconds >= 0)) return qem_tool_bad("qem-play", "bad --seconds", argv[i]);
    } else if (!strcmp(argv[i], "--measure")) {
      measure = true;
    } else if (!strcmp(argv[i], "--fullscreen")) {
      fullscreen = true;
    } else if (!url && argv[i][0] != '-') {
      url = argv[i];
    } else {
      return qem_tool_bad("qem-play", argv[i][0] == '-' ? "unknown option" : "unexpected argument", argv[i]);
    }
  }
  bool dora = url && strncmp(url, "dora://", 7) == 0;
#ifndef QEM_PLAY_BRIDGE
  if (dora) return qem_tool_bad("qem-play", "this build has no streaming core for dora:// addresses", url);
#endif
  if (!url) return qem_tool_bad("qem-play", "no URL given", nullptr);
  if (!dora && strncmp(url, "http://", 7) != 0)
    return qem_tool_bad("qem-play", "plays http:// URLs and dora:// stream addresses, not", url);
  signal(SIGPIPE, SIG_IGN);

  if (SDL_Init(SDL_INIT_TIMER) < 0) {
    fprintf(stderr, "qem-play: SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  // A graphical video driver, or the one SDL_VIDEODRIVER names, as qemplayer
  // starts it: never a text-mode one that would paint into the terminal and
  // retitle it. SDL's X11 driver now and then fails to open a display that is
  // up (about one start in four under Xvfb here): with a display, try a few
  // times.
  const char* display = getenv("DISPLAY");
  int tries = display && *display ? 10 : 1;
  bool video = false;
  for (int i = 0; i < tries && !(video = ui::StartGraphicalVideo()); i++) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (i + 1 < tries) SDL_Delay(100);
  }
  if (!video) {
    fprintf(stderr, "qem-play: %s\n", ui::GetError());
    SDL_Quit();
    return 1;
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) fprintf(stderr, "qem-play: no audio: %s\n", SDL_GetError());
  SDL_WM_SetCaption("QemPlayer", "QemPlayer");

  int w = 640, h = 480;
  SDL_Surface* screen = nullptr;
  if (fullscreen) {
    const SDL_VideoInfo* vi = SDL_GetVideoInfo();
    int fw = vi ? vi->current_w : 0, fh = vi ? vi->current_h : 0;
    if (fw > 0 && fh > 0) {
      screen = SDL_SetVideoMode(fw, fh, 32, SDL_SWSURFACE | SDL_FULLSCREEN);
      if (screen) w = fw, h = fh;
    }
    if (!screen) fullscreen = false;
  }
  if (!screen) screen = SDL_SetVideoMode(w, h, 32, SDL_SWSURFACE | SDL_RESIZABLE);
  if (!screen) {
    fprintf(stderr, "qem-play: SDL_SetVideoMode: %s\n", SDL_GetError());
    SDL_Quit();
    return 1;
  }
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
  SDL_UpdateRect(screen, 0, 0, 0, 0);
  SDL_Rect area = videoArea(w, h, fullscreen);

  Measure m;
  CAVPlay* player = nullptr;
  // Opens a new player on url, closing the one before.
  auto openPlayer = [&](const char* u) -> bool {
    if (player) {
      player->stream_close();
      player->set_observer(nullptr);
      delete player;
    }
    player = new CAVPlay();
    m.player = player;
    if (measure) player->set_observer(&m);
    return player->stream_open(u) >= 0;
  };
#ifdef QEM_PLAY_BRIDGE
  if (dora) {
    if (!InitStream()) {
      printf("\nqem-play: Initialize network failed.\n");
      UninitStream();
      SDL_Quit();
      return 1;
    }
    int r = StartStreaming(url);
    printf("\nqem-play: StartStreaming %s\n", r ? "OK" : "NG");
    fflush(stdout);
    if (!r) {
      UninitStream();
      SDL_Quit();
      return 1;
    }
  }
#endif
  if (!dora && !openPlayer(url)) {
    fprintf(stderr, "qem-play: cannot start the player\n");
    delete player;
    SDL_Quit();
    return 1;
  }
  double start = now_s();
  double cpu_start = -1, cpu_start_wall = 0;
  long refreshes = 0;
  double refresh_from = 0;
  bool done = false, stop = false, failed = false;
  while (!stop) {
    SDL_Event ev;
    if (!SDL_PollEvent(&ev)) {
      if (seconds >= 0 && now_s() - start >= seconds) stop = true;
      SDL_Delay(1);
      continue;
    }
    switch (ev.type) {
      case SDL_QUIT:
        stop = true;
        break;
      case SDL_VIDEORESIZE:
        if (!fullscreen) {
          SDL_Surface* s = SDL_SetVideoMode(ev.resize.w, ev.resize.h, 32, SDL_SWSURFACE | SDL_RESIZABLE);
          if (s) {
            w = ev.resize.w, h = ev.resize.h;
            SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0, 0, 0));
            SDL_UpdateRect(s, 0, 0, 0, 0);
            area = videoArea(w, h, false);
          }
        }
        break;
#ifdef QEM_PLAY_BRIDGE
      case EVENT_CONNECTING:
        printf("\nqem-play: EVENT_CONNECTING\n");
        break;
      case EVENT_BUFFERING:
        printf("\nqem-play: EVENT_BUFFERING %d\n", ev.user.code);
        break;
      case EVENT_CONNECT_ERROR:
        printf("\nqem-play: EVENT_CONNECT_ERROR %d\n", ev.user.code);
        failed = true;
        stop = true;
        break;
      case EVENT_START_PLAYER: {
        char u[64];
        snprintf(u, sizeof u, "http://127.0.0.1:%d", getPlayerPort());
        printf("\nqem-play: EVENT_START_PLAYER %s\n", u);
        done = false;
        if (!openPlayer(u)) {
          failed = true;
          stop = true;
        }
        break;
      }
#endif
      default: {
        if (!player) break;
        if (ev.type == EVENT_REFRESH && player->has_video()) {
          if (!refresh_from) refresh_from = now_s();
          refreshes++;
        }
        int r = player->handleEvent(&ev, &area);
        if (r == 1 && cpu_start < 0) {
          cpu_start = cpu_seconds();
          cpu_start_wall = now_s();
        }
        if (r == 2) {
          // The player ended by itself: its input could not be opened.
          fprintf(stderr, "qem-play: failed: the player ended before playing (%s could not be opened or read)\n",
                  dora ? "the player port" : url);
          done = true;
          failed = true;
          stop = true;
        }
      }
    }
    fflush(stdout);
  }
  double play_end = now_s();
  double cpu_end = cpu_seconds();
  double t0 = now_s();
  if (player) player->stream_close();
  double close_ms = (now_s() - t0) * 1000;
  // The player posts EVENT_PLAYER_DONE once as its demultiplexing thread ends.
  double until = now_s() + 2;
  while (player && !done && now_s() < until) {
    SDL_Event ev;
    if (!SDL_PollEvent(&ev)) {
      SDL_Delay(1);
      continue;
    }
    if (player->handleEvent(&ev, &area) == 2) done = true;
  }
  double stop_ms = NAN;
#ifdef QEM_PLAY_BRIDGE
  if (dora) {
    double t1 = now_s();
    StopStreaming();
    stop_ms = (now_s() - t1) * 1000;
    UninitStream();
    printf("\n");
  }
#endif
  if (player) player->set_observer(nullptr);
  delete player;

  if (measure) {
    std::lock_guard<std::mutex> g(m.lock);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double t_open = m.stage[0];
    auto since = [&](double t) { return t > 0 ? (t - t_open) * 1000 : NAN; };
    double playing = cpu_start >= 0 ? play_end - cpu_start_wall : 0;
    std::vector<double> offsets;
    for (double f : m.flashes) {
      double best = NAN;
      for (double b : m.bursts)
        if (fabs(f - b) < 0.5 && (!isfinite(best) || fabs(f - b) < fabs(best))) best = f - b;
      if (isfinite(best) && f - start > 2) offsets.push_back(best * 1000);
    }
    // Drift: least-squares slope of the offsets against their time, per minute.
    double drift = NAN;
    if (offsets.size() >= 3) {
      std::vector<double> xs;
      for (double f : m.flashes) {
        for (double b : m.bursts)
          if (fabs(f - b) < 0.5 && f - start > 2) {
            xs.push_back(f);
            break;
          }
      }
      size_t n = std::min(xs.size(), offsets.size());
      double mx = 0, my = 0;
      for (size_t i = 0; i < n; i++) mx += xs[i], my += offsets[i];
      mx /= n, my /= n;
      double sxy = 0, sxx = 0;
      for (size_t i = 0; i < n; i++) sxy += (xs[i] - mx) * (offsets[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
      if (sxx > 0) drift = sxy / sxx * 60;
    }
    std::vector<double> absoff;
    for (double o : offsets) absoff.push_back(fabs(o));
    std::string offs = "[";
    for (size_t i = 0; i < offsets.size(); i++) offs += (i ? "," : "") + num(offsets[i]);
    offs += "]";
    double minutes = playing / 60;
    printf("{\"t_open_mono\":%s,\"t_first_picture_mono\":%s,\"input_open_ms\":%s,\"find_stream_info_ms\":%s,"
           "\"streams_open_ms\":%s,\"first_picture_ms\":%s,\"first_sound_ms\":%s,\"pictures\":%ld,"
           "\"dropped\":%ld,\"dropped_per_min\":%s,\"refresh_per_s\":%s,\"cpu_per_s\":%s,\"maxrss_kb\":%ld,"
           "\"close_ms\":%s,\"stop_streaming_ms\":%s,\"flashes\":%zu,\"bursts\":%zu,\"av_offsets_ms\":%s,\"av_median_ms\":%s,"
           "\"av_p95_abs_ms\":%s,\"av_worst_abs_ms\":%s,\"av_drift_ms_per_min\":%s,\"audio_rate_x\":%s,"
           "\"failed\":%s}\n",
           num(t_open).c_str(), num(m.first_picture ? m.first_picture : NAN).c_str(), num(since(m.stage[1])).c_str(),
           num(m.stage[2] && m.stage[1] ? (m.stage[2] - m.stage[1]) * 1000 : NAN).c_str(),
           num(since(m.stage[3])).c_str(), num(since(m.first_picture)).c_str(), num(since(m.first_sound)).c_str(),
           m.pictures, m.dropped, num(minutes > 0 ? m.dropped / minutes : NAN).c_str(),
           num(refresh_from && play_end > refresh_from ? refreshes / (play_end - refresh_from) : NAN).c_str(),
           num(playing > 0 ? (cpu_end - cpu_start) / playing : NAN).c_str(), ru.ru_maxrss, num(close_ms).c_str(), num(stop_ms).c_str(),
           m.flashes.size(), m.bursts.size(), offs.c_str(), num(percentile(offsets, 0.5)).c_str(),
           num(percentile(absoff, 0.95)).c_str(), num(percentile(absoff, 1.0)).c_str(), num(drift).c_str(),
           num(m.audio_rate_x()).c_str(), failed ? "true" : "false");
    fflush(stdout);
  }
  SDL_Quit();
  return failed ? 1 : 0;
}
