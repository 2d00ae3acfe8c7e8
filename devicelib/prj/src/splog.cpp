// The sink of the core's diagnostic lines: where they go, and how a program
// points them at its log file.
#include "splog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

namespace {
// nullptr: standard output. Set once by the program before the core's
// threads run; read by every thread that prints.
std::atomic<FILE*> g_sink{nullptr};

// Makes every missing folder of path's parent; errors show up when the file
// is opened.
void make_parents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0700);
}
}  // namespace

FILE* sp_log_file() {
  FILE* f = g_sink.load(std::memory_order_acquire);
  return f ? f : stdout;
}

void sp_log_set(FILE* f) { g_sink.store(f, std::memory_order_release); }

void sp_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(sp_log_file(), fmt, ap);
  va_end(ap);
}

int sp_log_open(const char* setting, const char* program, char* where, size_t size) {
  std::string path;
  if (setting && strcmp(setting, "-") == 0) {
    sp_log_set(stderr);
    snprintf(where, size, "-");
    return 0;
  }
  if (setting && *setting) {
    path = setting;
  } else {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (cache && *cache == '/')
      path = std::string(cache) + "/qemplayer/";
    else if (home && *home == '/')
      path = std::string(home) + "/.cache/qemplayer/";
    if (path.empty()) {
      // No folder of the user's to put it in: standard error.
      sp_log_set(stderr);
      snprintf(where, size, "-");
      return 0;
    }
    path += program;
    path += ".log";
  }
  make_parents(path);
  FILE* f = fopen(path.c_str(), "a");
  if (!f) {
    snprintf(where, size, "%s: %s", path.c_str(), strerror(errno));
    sp_log_set(stderr);
    return -1;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  sp_log_set(f);
  snprintf(where, size, "%s", path.c_str());
  return 0;
}
