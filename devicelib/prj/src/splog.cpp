// The sink of the diagnostic lines: where they go, the time and process id
// in front of each line of an opened log, the bound on its size, and the hook
// through which the transport's and the socket layer's lines reach it.
#include "splog.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "rudp/log.h"

namespace {

// The sink. nullptr: standard output. Set by the program before the core's
// threads run; read by every thread that prints.
std::atomic<FILE*> g_sink{nullptr};
// Set while the sink is a log that sp_log_open opened: lines are stamped.
std::atomic<bool> g_stamped{false};

// The opened log; guarded by g_lock, which also keeps whole lines together.
std::mutex g_lock;
std::string g_path;          // the file's path; empty for standard error
bool g_owned = false;        // g_sink is a file opened here
long g_limit = SP_LOG_LIMIT;  // size at which the file moves to PATH.1

// A line of an opened log that its thread has not ended yet. A line this
// long without its end is written as it is.
const size_t kPendingMax = 8192;

struct Pending {
  std::string text;
  ~Pending();
};
thread_local Pending t_pending;

// The sink now, standard output when none is set. Without g_lock only for
// an unstamped sink, which the size bound never moves or closes.
FILE* sink_now() {
  FILE* f = g_sink.load(std::memory_order_acquire);
  return f ? f : stdout;
}

// Makes every missing folder of path's parent; errors show up when the file
// is opened.
void make_parents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0700);
}

FILE* open_log(const std::string& path) {
  FILE* f = fopen(path.c_str(), "a");
  if (f) setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

// Called with g_lock held, before a line goes to the file. When another
// process moved the file away (or it was removed), follow it to the new one;
// when the file has reached the limit, move it to PATH.1 and start a new one.
// The move is done under an exclusive lock of the file, and re-checked under
// it, so of several processes sharing the log only one moves it.
void keep_bounded() {
  FILE* f = g_sink.load(std::memory_order_relaxed);
  if (!g_owned || !f || g_limit <= 0) return;
  struct stat open, named;
  if (fstat(fileno(f), &open) != 0) return;
  bool moved = stat(g_path.c_str(), &named) != 0 || named.st_ino != open.st_ino || named.st_dev != open.st_dev;
  if (!moved && open.st_size < g_limit) return;
  if (!moved) {
    flock(fileno(f), LOCK_EX);
    if (stat(g_path.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev)
      rename(g_path.c_str(), (g_path + ".1").c_str());
    flock(fileno(f), LOCK_UN);
  }
  FILE* next = open_log(g_path);
  if (!next) return;  // keep writing where we were
  g_sink.store(next, std::memory_order_release);
  fclose(f);
}

// Writes one whole line (text ends with its line end) with the stamp, in one
// write, so that what other code of the program writes to the same stream
// (standard error) lands between lines, never inside one.
void write_stamped(const char* text, size_t len) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(stamp + n, sizeof stamp - n, ".%03ld [%ld] ", ts.tv_nsec / 1000000, (long)getpid());
  std::string line;
  line.reserve(strlen(stamp) + len);
  line.append(stamp).append(text, len);
  std::lock_guard<std::mutex> hold(g_lock);
  keep_bounded();
  FILE* f = g_sink.load(std::memory_order_relaxed);
  if (!f) f = stdout;
  fwrite(line.data(), 1, line.size(), f);
  fflush(f);
}

// Adds a piece to the thread's line and writes every line it completes.
void add_stamped(const char* piece, size_t len) {
  std::string& line = t_pending.text;
  line.append(piece, len);
  size_t from = 0;
  for (size_t end; (end = line.find('\n', from)) != std::string::npos; from = end + 1)
    write_stamped(line.data() + from, end + 1 - from);
  line.erase(0, from);
  if (line.size() >= kPendingMax) {
    line += '\n';
    write_stamped(line.data(), line.size());
    line.clear();
  }
}

// A thread that ends in the middle of a line still leaves it.
Pending::~Pending() {
  if (text.empty() || !g_stamped.load(std::memory_order_acquire)) return;
  text += '\n';
  write_stamped(text.data(), text.size());
}

// The transport's and the socket layer's lines: into the sink; their
// system-error lines stay on standard error and go to an opened log as well.
void rudp_to_sink(RudpLogStream stream, const char* fmt, va_list ap) {
  if (stream == RUDP_LOG_ERR) {
    va_list copy;
    va_copy(copy, ap);
    vfprintf(stderr, fmt, copy);
    va_end(copy);
    if (!g_stamped.load(std::memory_order_acquire) || sp_log_where() == SP_LOG_TO_STDERR) return;
  }
  sp_vlog(fmt, ap);
}

// Points the sink at f, stamped or not, closing a log opened here.
void set_sink(FILE* f, bool stamped, bool owned, const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  FILE* old = g_sink.load(std::memory_order_relaxed);
  if (g_owned && old && old != f) fclose(old);
  g_sink.store(f, std::memory_order_release);
  g_stamped.store(stamped, std::memory_order_release);
  g_owned = owned;
  g_path = path;
  rudp_log_set_sink(rudp_to_sink);
}

}  // namespace

int sp_log_where() {
  std::lock_guard<std::mutex> hold(g_lock);
  FILE* f = sink_now();
  return f == stdout ? SP_LOG_TO_STDOUT : f == stderr ? SP_LOG_TO_STDERR : SP_LOG_TO_FILE;
}

void sp_log_set(FILE* f) { set_sink(f, false, false, std::string()); }

void sp_log_set_limit(long bytes) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_limit = bytes;
}

void sp_log_close() { set_sink(nullptr, false, false, std::string()); }

void sp_vlog(const char* fmt, va_list ap) {
  if (!g_stamped.load(std::memory_order_acquire)) {
    vfprintf(sink_now(), fmt, ap);
    return;
  }
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if ((size_t)n < sizeof small) {
    add_stamped(small, (size_t)n);
    return;
  }
  std::string big((size_t)n + 1, '\0');
  vsnprintf(&big[0], big.size(), fmt, ap);
  add_stamped(big.data(), (size_t)n);
}

void sp_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sp_vlog(fmt, ap);
  va_end(ap);
}

int sp_log_open(const char* setting, const char* program, char* where, size_t size) {
  std::string path;
  if (setting && strcmp(setting, "-") == 0) {
    set_sink(stderr, true, false, std::string());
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
      set_sink(stderr, true, false, std::string());
      snprintf(where, size, "-");
      return 0;
    }
    path += program;
    path += ".log";
  }
  make_parents(path);
  FILE* f = open_log(path);
  if (!f) {
    snprintf(where, size, "%s: %s", path.c_str(), strerror(errno));
    set_sink(stderr, true, false, std::string());
    return -1;
  }
  set_sink(f, true, true, path);
  snprintf(where, size, "%s", path.c_str());
  return 0;
}
