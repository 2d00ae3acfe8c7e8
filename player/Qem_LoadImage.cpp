// The skin image loader and the program path it starts from.
#include "Qem_LoadImage.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <SDL/SDL_image.h>

char sAppPath[1024];

void Qem_SetAppPath(const char* argv0) {
  char self[1024];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it and n
  // places it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    snprintf(sAppPath, sizeof sAppPath, "%s", self);
  } else {
    snprintf(sAppPath, sizeof sAppPath, "%s", argv0 ? argv0 : "");
  }
}

void Qem_SkinPath(char* out, size_t size, const char* appPath, const char* name) {
  if (!out || size == 0) return;
  if (!name) name = "";
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  const char* app = appPath ? appPath : "";
  const char* cut = strrchr(app, '/');
  if (!cut) cut = strrchr(app, '\\');
  // For appPath "/opt/qem/qemplayer" and name "bg.png" the cut is at index 8, so dir is 9 and out
  // is "/opt/qem/skin/bg.png". With no separator, dir is 0 and out is "skin/bg.png".
  int dir = cut ? static_cast<int>(cut - app + 1) : 0;
  snprintf(out, size, "%.*sskin/%s", dir, app, name);
}

SDL_Surface* Qem_LoadImage(const char* name) {
  if (!name) return nullptr;
  char path[1024];
  // The path is built from sAppPath, so Qem_SetAppPath must have run before the first image is
  // loaded.
  Qem_SkinPath(path, sizeof path, sAppPath, name);
  return IMG_Load(path);
}

void Qem_FreeImage(SDL_Surface* surface) {
  if (surface) SDL_FreeSurface(surface);
}
