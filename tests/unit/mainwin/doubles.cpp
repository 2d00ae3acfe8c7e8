// Doubles of the bridge's entry functions and of CAVPlay's constructor,
// stream_open, stream_close, handleEvent and destructor, logging each call.
#include "doubles.h"

#include <map>

#include "CAVPlay.h"
#include "CStreamBuffer.h"

namespace {
// Numbers each live player from its construction until its destruction, so the log names players
// as 1, 2, … rather than by address.
std::map<const CAVPlay*, int>& ids() {
  static std::map<const CAVPlay*, int> m;
  return m;
}
// operator[] inserts a missing pointer, so an unnumbered player is logged as "0".
std::string id(const CAVPlay* p) { return std::to_string(ids()[p]); }
}  // namespace

WindowDoubles& doubles() {
  static WindowDoubles d;
  return d;
}

void resetDoubles() {
  // Restores every default and zeroes the player count, so the next constructor logs "new 1".
  doubles() = WindowDoubles();
  ids().clear();
}

int InitStream() {
  doubles().log.push_back("InitStream");
  return doubles().initResult;
}

// Logs the record as the address text it stands for.
int StartStreaming(const stream_address* addr) {
  std::string text = "(null)";
  if (addr && addr->host) {
    text = std::string("dora://") + addr->host + ":" + std::to_string(addr->port);
    for (int i = 0; i < addr->nStrmID; ++i) {
      uint32_t id = addr->strmIDs[i];
      text += (i ? "-" : "/") + std::to_string(id >> 12) + "." + std::to_string((id >> 8) & 15) + "." +
              std::to_string((id >> 4) & 15) + "." + std::to_string(id & 15);
    }
  } else if (addr) {
    // A record with no host.
    text = "(nothing to run)";
  }
  doubles().log.push_back("StartStreaming " + text);
  return doubles().startResult;
}

int StopStreaming() {
  doubles().log.push_back("StopStreaming");
  return 1;
}

int getPlayerPort() { return doubles().playerPort; }

int UninitStream() {
  doubles().log.push_back("UninitStream");
  return 1;
}

CAudioConverter::~CAudioConverter() {}

CAVPlay::CAVPlay() {
  // players only grows, so a number is never reused before the next reset.
  ids()[this] = ++doubles().players;
  ++doubles().alive;
  doubles().log.push_back("new " + id(this));
}

CAVPlay::~CAVPlay() {
  doubles().log.push_back("delete " + id(this));
  --doubles().alive;
  ids().erase(this);
}

int CAVPlay::stream_open(const char* url) {
  doubles().log.push_back("open " + id(this) + " " + url);
  return 1;
}

void CAVPlay::stream_close() { doubles().log.push_back("close " + id(this)); }

int CAVPlay::handleEvent(SDL_Event* event, SDL_Rect* area) {
  doubles().log.push_back("handle " + id(this) + " " + std::to_string(event->type));
  int r = doubles().handleResult;
  SDL_Surface* screen = SDL_GetVideoSurface();
  // Paints only when asked, given an area and a video surface, and only for results 1 and 2, which
  // the tests check pixel by pixel.
  if (doubles().paint && area && screen && (r == 1 || r == 2)) {
    SDL_Rect a = *area;
    SDL_FillRect(screen, &a, r == 1 ? SDL_MapRGB(screen->format, 0x60, 0x70, 0x80) : SDL_MapRGB(screen->format, 0, 0, 0));
    SDL_UpdateRect(screen, area->x, area->y, area->w, area->h);
  }
  return r;
}
