// Player-port rig: a channel slot (the framing rig's), the player-port
// listener on loopback, loop turns as the channel loop makes them (select
// over the listener, its state function, then speer_play), and loopback
// clients that read without blocking between turns.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <functional>

#include "frame_rig.h"
#include "queue.h"
#include "settings.h"

// Milliseconds of a steady clock, for the rig's generous waiting bounds.
inline int64_t rig_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct PortRig {
  Slot s;
  splayer_tag* listener = nullptr;
  uint16_t port = 0;  // host order

  explicit PortRig(const char* host = "127.0.0.1") {
    listener = sply_listen(host, 0);
    if (!listener) return;
    sockaddr_in sa;
    socklen_t l = sizeof sa;
    getsockname(listener->sockfd, (sockaddr*)&sa, &l);
    port = ntohs(sa.sin_port);
  }
  ~PortRig() {
    // The run's clean-up: every connection out of players, closed.
    while (splayer_tag* p = (splayer_tag*)queue_get(&s.sp->players, nullptr, QUEUE_HEAD)) sply_close(p);
    if (listener) sply_close(listener);
  }
  // One loop iteration's share of the player port.
  void turn() {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(listener->sockfd, &r);
    timeval tv = {0, 1000};
    if (select(listener->sockfd + 1, &r, nullptr, nullptr, &tv) <= 0) FD_ZERO(&r);
    listener->hook(listener, s.sp, &r);
    speer_play(s.sp);
  }
  // Turns until pred holds (true) or the bound passes (false).
  bool until(const std::function<bool()>& pred, int ms = 10000) {
    int64_t end = rig_ms() + ms;
    while (rig_ms() < end) {
      turn();
      if (pred()) return true;
    }
    return false;
  }
  int players() { return queue_size(&s.sp->players); }
  splayer_tag* player(int i = 0) {
    queue_elm* e = s.sp->players.head;
    while (e && i-- > 0) e = e->next;
    return e ? (splayer_tag*)e->pdata : nullptr;
  }
};

// A loopback client of the player port.
struct Client {
  int fd = -1;
  Bytes got;
  bool eof = false;

  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void send(const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Reads what is waiting; notes the end of the stream.
  size_t read() {
    size_t total = 0;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      total += (size_t)n;
    }
    return total;
  }
  std::string text() const { return std::string(got.begin(), got.end()); }
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
