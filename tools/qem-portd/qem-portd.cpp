// qem-portd: a stand-in for the streaming core's player port, on 127.0.0.1.
// Reads a client's request, answers "HTTP/1.0 200 OK\r\n\r\n" and then the
// bytes of a media file or of standard input (a live stream), optionally
// paced, stalled or cut, as the player port does once its play path is set.
//
//   qem-portd PORT FILE|- [--rate B/s] [--stall-after N[:S]] [--close-after N] [--refuse]
//
// PORT 0 picks a free port. The first line on standard output is
// "qem-portd: listening on 127.0.0.1:PORT"; one line follows per client,
// with the monotonic time (CLOCK_MONOTONIC, seconds) of its first body byte.
// --stall-after N stops sending after N body bytes, for good or for S
// seconds; --close-after N closes the connection after N body bytes;
// --refuse reads the request and closes without a word, as the player port
// does before the stream may be played. Clients are served one at a time;
// standard input is read once, by the first client.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "qem_tool.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
  int port = -1;
  const char* file = nullptr;
  long long rate = 0;          // bytes per second, 0 = as fast as the client takes them
  long long stall_after = -1;  // body bytes before the stall, -1 = none
  double stall_seconds = -1;   // length of the stall, < 0 = for good
  long long close_after = -1;  // body bytes before closing, -1 = never
  bool refuse = false;
};

double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

const char kUsage[] =
    "usage: qem-portd PORT FILE|- [--rate B/s] [--stall-after N[:S]] [--close-after N] [--refuse]\n"
    "  serves FILE (or standard input, \"-\", once) to each client on 127.0.0.1:PORT as the player port does\n"
    "  PORT                 the TCP port; 0 picks a free one (\"qem-portd: listening on 127.0.0.1:PORT\")\n"
    "  --rate B/s           pace the body at B bytes a second (default: as fast as the client takes it)\n"
    "  --stall-after N[:S]  stop sending after N body bytes, for good or for S seconds\n"
    "  --close-after N      close the connection after N body bytes\n"
    "  --refuse             read the request and close without a word\n"
    "  -h, --help           this text\n";

bool parseCount(const char* s, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || end == s || *end || v < 0) return false;
  *out = v;
  return true;
}

// Names the argument at fault; false, for parseArgs to return.
bool bad(const char* what, const char* arg) {
  qem_tool_bad("qem-portd", what, arg);
  return false;
}

bool parseArgs(int argc, char** argv, Options* o) {
  int positional = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--rate") {
      if (!next(&v) || !parseCount(v, &o->rate)) return bad("bad --rate", v);
    } else if (a == "--stall-after") {
      if (!next(&v)) return bad("--stall-after needs N[:S]", nullptr);
      std::string s = v;
      size_t colon = s.find(':');
      if (!parseCount(s.substr(0, colon).c_str(), &o->stall_after)) return bad("bad --stall-after", v);
      if (colon != std::string::npos) {
        char* end = nullptr;
        o->stall_seconds = strtod(s.c_str() + colon + 1, &end);
        if (!end || *end || !(o->stall_seconds >= 0)) return bad("bad --stall-after", v);
      }
    } else if (a == "--close-after") {
      if (!next(&v) || !parseCount(v, &o->close_after)) return bad("bad --close-after", v);
    } else if (a == "--refuse") {
      o->refuse = true;
    } else if (positional == 0) {
      long long p;
      if (!parseCount(a.c_str(), &p) || p > 65535) return bad("bad PORT", argv[i]);
      o->port = (int)p;
      positional++;
    } else if (positional == 1) {
      o->file = argv[i];
      positional++;
    } else {
      return bad(a[0] == '-' ? "unknown option" : "unexpected argument", argv[i]);
    }
  }
  if (positional < 2) return bad("PORT and FILE are needed", nullptr);
  // A file that cannot be served is refused now, not when a client comes.
  if (strcmp(o->file, "-") != 0) {
    int fd = open(o->file, O_RDONLY);
    struct stat st;
    std::string why;
    if (fd < 0)
      why = strerror(errno);
    else if (fstat(fd, &st) != 0)
      why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
      why = strerror(EISDIR);
    if (fd >= 0) close(fd);
    if (!why.empty()) return bad(("cannot read FILE (" + why + ")").c_str(), o->file);
  }
  return true;
}

// Waits up to ms for the socket to become writable; false when the client
// went away or we are told to stop.
bool waitWritable(int fd, int ms) {
  pollfd p = {fd, POLLOUT, 0};
  int r = poll(&p, 1, ms);
  if (r < 0) return errno == EINTR;
  return !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

bool sendAll(int fd, const char* data, size_t len) {
  size_t off = 0;
  while (off < len && !g_stop) {
    ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitWritable(fd, 200)) return false;
    } else {
      return false;
    }
  }
  return off == len;
}

// Sleeps up to seconds (for ever when negative) while the client stays.
void idle(int fd, double seconds) {
  double end = monotonic() + seconds;
  char buf[512];
  while (!g_stop && (seconds < 0 || monotonic() < end)) {
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the client left
    }
  }
}

// Reads the request up to its blank line (at most 16 KiB, 5 s).
bool readRequest(int fd) {
  std::string req;
  double end = monotonic() + 5;
  char buf[1024];
  while (!g_stop && monotonic() < end && req.size() < 16384) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    req.append(buf, (size_t)n);
    if (req.find("\r\n\r\n") != std::string::npos) return true;
  }
  return false;
}

void serve(int fd, const Options& o, int src, bool* src_done) {
  if (!readRequest(fd)) {
    printf("qem-portd: client left before its request\n");
    return;
  }
  if (o.refuse) {
    printf("qem-portd: refused\n");
    return;
  }
  static const char kStatus[] = "HTTP/1.0 200 OK\r\n\r\n";
  if (!sendAll(fd, kStatus, sizeof kStatus - 1)) return;
  long long sent = 0;
  bool stalled = false;
  double start = 0;
  char buf[4096];
  while (!g_stop && !*src_done) {
    size_t want = sizeof buf;
    if (o.stall_after >= 0 && !stalled) want = std::min<long long>(want, std::max(0LL, o.stall_after - sent));
    if (o.close_after >= 0) want = std::min<long long>(want, std::max(0LL, o.close_after - sent));
    if (o.rate > 0) want = std::min<long long>(want, std::max<long long>(1, o.rate / 50));
    if (want == 0) {
      // A stall or the cut is due.
      if (o.close_after >= 0 && sent >= o.close_after) {
        printf("qem-portd: closed after %lld bytes\n", sent);
        return;
      }
      printf("qem-portd: stalled after %lld bytes\n", sent);
      fflush(stdout);
      idle(fd, o.stall_seconds);
      if (o.stall_seconds < 0) return;
      stalled = true;
      if (o.rate > 0) start = monotonic() - sent / (double)o.rate;  // go on in real time
      printf("qem-portd: going on\n");
      fflush(stdout);
      continue;
    }
    ssize_t n = read(src, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *src_done = true;
      break;
    }
    if (sent == 0) {
      start = monotonic();
      printf("qem-portd: first byte at %.6f\n", start);
      fflush(stdout);
    }
    if (!sendAll(fd, buf, (size_t)n)) {
      printf("qem-portd: client left after %lld bytes\n", sent);
      return;
    }
    sent += n;
    if (o.rate > 0) {
      double due = start + sent / (double)o.rate;
      double wait = due - monotonic();
      if (wait > 0) {
        timespec ts = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
        nanosleep(&ts, nullptr);
      }
    }
  }
  printf("qem-portd: sent %lld bytes\n", sent);
  fflush(stdout);
  // Linger until the client closes, so it reads everything sent.
  shutdown(fd, SHUT_WR);
  idle(fd, 5);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (!parseArgs(argc, argv, &o)) return 2;
  qem_tool_signals(onSignal);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)o.port);
  if (ls < 0 || bind(ls, (sockaddr*)&a, sizeof a) < 0 || listen(ls, 8) < 0) {
    fprintf(stderr, "qem-portd: cannot listen on 127.0.0.1:%d: %s\n", o.port, strerror(errno));
    return 1;
  }
  socklen_t al = sizeof a;
  getsockname(ls, (sockaddr*)&a, &al);
  printf("qem-portd: listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  fflush(stdout);

  bool live = strcmp(o.file, "-") == 0;
  bool live_done = false;
  while (!g_stop) {
    pollfd p = {ls, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    printf("qem-portd: client\n");
    fflush(stdout);
    int src = live ? 0 : open(o.file, O_RDONLY);
    if (src < 0) {
      fprintf(stderr, "qem-portd: cannot open %s: %s\n", o.file, strerror(errno));
      close(fd);
      continue;
    }
    bool done = live ? live_done : false;
    serve(fd, o, src, &done);
    if (live)
      live_done = done;
    else
      close(src);
    close(fd);
    fflush(stdout);
  }
  close(ls);
  return 0;
}
