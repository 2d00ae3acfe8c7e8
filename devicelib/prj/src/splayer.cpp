// The player port: listener, classification of new connections, the play
// state (reply, stream header, then the packet senders of spframe.cpp), the
// hand-off to the control console, and the per-iteration run of every
// accepted connection.
#include "splayer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <linux/tcp.h>

#include "settings.h"
#include "spconsole.h"
#include "spframe.h"
#include "splog.h"
#include "sptime.h"

void seek_restart(splayer_tag* sply) {
  sply->dStart = -1;
  sply->dEnd = -1;
}

int sply_write(int fd, const void* buf, size_t len) {
  if (len == 0) return 0;
  ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

void sply_escape(const char* text, char* out, size_t cap) {
  if (cap == 0) return;
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    char tmp[5];
    size_t n;
    if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
      tmp[0] = (char)*p;
      n = 1;
    } else {
      snprintf(tmp, sizeof tmp, "\\x%02x", *p);
      n = 4;
    }
    if (o + n >= cap) break;
    memcpy(out + o, tmp, n);
    o += n;
  }
  out[o] = 0;
}

// Zero-time-out poll for reading: 1 readable, 0 nothing, -17 error.
static int poll_readable(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : SPLY_ESOCK;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) return SPLY_ESOCK;
  // A hang-up or error is seen by the read that follows (end of stream).
  return 1;
}

splayer_tag* sply_new(int sockfd, speer_data* spdata) {
  splayer_tag* sply = (splayer_tag*)calloc(1, sizeof *sply);
  if (!sply) return nullptr;
  if (spdata)
    sply->packetSize = asf_header_packet_size(spdata->streamCurrent.header, spdata->streamCurrent.sizeHeader);
  int fl = fcntl(sockfd, F_GETFL, 0);
  if (fl >= 0) fcntl(sockfd, F_SETFL, fl | O_NONBLOCK);
  sply->sockfd = sockfd;
  sply->tmAccept = getNowTime();
  sply->tmProgress = sply->tmAccept;
  return sply;
}

void sply_close(splayer_tag* sply) {
  if (!sply) return;
  if (sply->sockfd >= 0) close(sply->sockfd);
  free(sply->seekMemo);
  free(sply);
}

splayer_tag* sply_listen(const char* host, uint16_t port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  if (!host || inet_pton(AF_INET, host, &sa.sin_addr) != 1) return nullptr;
  // The port serves local players only.
  if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) inet_pton(AF_INET, SPLY_LISTEN_HOST, &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, SPLY_BACKLOG) != 0) {
    close(fd);
    return nullptr;
  }
  splayer_tag* sply = sply_new(fd, nullptr);
  if (!sply) {
    close(fd);
    return nullptr;
  }
  sply->hook = hook_sply_listen;
  return sply;
}

// At the cap: closes the connection idle longest, when one has been idle at
// least SPLY_EVICT_IDLE, so that clients holding the port without reading
// cannot lock the viewer out. 1 when one gave way.
static int sply_evict_idle(speer_data* spdata) {
  uint32_t now = getNowTime();
  queue_elm* oldest = nullptr;
  uint32_t idleMost = 0;
  for (queue_elm* e = spdata->players.head; e; e = e->next) {
    const splayer_tag* p = (const splayer_tag*)e->pdata;
    uint32_t idle = now - p->tmProgress;
    if (idle >= SPLY_EVICT_IDLE && idle > idleMost) {
      idleMost = idle;
      oldest = e;
    }
  }
  if (!oldest) return 0;
  splayer_tag* p = (splayer_tag*)oldest->pdata;
  queue_del(&spdata->players, oldest);
  sply_close(p);
  sp_log("sply idle %u ms gives way\n", idleMost);
  return 1;
}

int hook_sply_listen(splayer_tag* sply, void* data, fd_set* rset) {
  speer_data* spdata = (speer_data*)data;
  if (!rset || sply->sockfd < 0 || sply->sockfd >= FD_SETSIZE || !FD_ISSET(sply->sockfd, rset)) return 0;
  int fd = accept4(sply->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 0;
  if (spdata && queue_size(&spdata->players) >= SPLY_MAX_PLAYERS) sply_evict_idle(spdata);
  if (!spdata || queue_size(&spdata->players) >= SPLY_MAX_PLAYERS) {
    close(fd);
    return 0;
  }
  splayer_tag* c = sply_new(fd, spdata);
  if (!c) {
    close(fd);
    return 0;
  }
  c->hook = hook_sply_dispatch;
  if (queue_insert(&spdata->players, c, (int32_t)sizeof *c, QUEUE_TAIL) != 0) sply_close(c);
  return 0;
}

// Compares the whole console key phrase without stopping at the first
// difference.
// Takes n bytes that a peek saw out of the socket.
static bool take(int fd, size_t n) {
  char b[1024];
  while (n > 0) {
    ssize_t r = recv(fd, b, n < sizeof b ? n : sizeof b, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    n -= (size_t)r;
  }
  return true;
}

static bool key_phrase_matches(const char* text, size_t textLen, const char* key) {
  size_t k = strlen(key);
  if (k < 4 || textLen < k) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < k; ++i) diff |= (unsigned)(text[i] ^ key[i]);
  return diff == 0;
}

int hook_sply_dispatch(splayer_tag* sply, void* data, fd_set* rset) {
  (void)rset;
  speer_data* spdata = (speer_data*)data;
  if (getNowTime() - sply->tmAccept >= SPLY_REQUEST_TIMEOUT) return SPLY_ESOCK;
  int r = poll_readable(sply->sockfd);
  if (r <= 0) return r;
  // The request is looked at where it stands in the socket and taken only
  // once it is whole: a request that comes in pieces is read whole, and
  // the bytes after the console's key phrase are its first commands.
  char buf[1024];
  memset(buf, 0, sizeof buf);
  ssize_t n = recv(sply->sockfd, buf, sizeof buf - 1, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) return SPLY_ESOCK;

  if (buf[0] == 'g' || buf[0] == 'G') {
    const char* sp = n > 4 ? (const char*)memchr(buf + 4, ' ', (size_t)n - 4) : nullptr;
    // A request line longer than the buffer is never whole: it waits until
    // the request time-out closes it.
    if (!sp) return 0;
    if (!take(sply->sockfd, (size_t)n)) return SPLY_ESOCK;
    size_t plen = (size_t)(sp - (buf + 4));
    const char* url = spdata_localplayurl(spdata);
    // Until the play path is set every play request is refused.
    if (url[0] != 0 && plen == strlen(url) && memcmp(buf + 4, url, plen) == 0) {
      sply->hook = hook_sply_play;
      sply->FM = SPLY_FM_HEADER;
      sply->tmProgress = getNowTime();
      return 0;
    }
    char path[1024];
    memcpy(path, buf + 4, plen);
    path[plen] = 0;
    char shown[1024];
    sply_escape(path, shown, sizeof shown);
    sp_log("\n\n\n\n\n\n\n%s\n%s\n\n\n\n\n\n\n\n", shown, url);
    return SPLY_ESOCK;
  }
  const char* key = qem_settings_get()->playportkey;
  size_t len = strlen(buf);
  if (key_phrase_matches(buf, len, key)) {
    if (!take(sply->sockfd, strlen(key))) return SPLY_ESOCK;
    sply->hook = hook_sply_control;
    sply->tmProgress = getNowTime();
    return 0;
  }
  // A whole phrase that is not the key ends the connection: one connection
  // gets one guess.
  if (key[0] && len >= strlen(key)) return SPLY_ESOCK;
  return 0;
}

// Reads and drops what the player sends while it is being served, a
// bounded amount per call. 0, or -17 at the end of the stream or an error.
static int drain_input(splayer_tag* sply) {
  int total = 0;
  while (total < SPLY_DRAIN_MAX) {
    int r = poll_readable(sply->sockfd);
    if (r < 0) return r;
    if (r == 0) return 0;
    char buf[1024];
    ssize_t n = recv(sply->sockfd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) return SPLY_ESOCK;
    sp_log("RECV len=%d\n", (int)n);
    total += (int)n;
  }
  return 0;
}

int sply_send_header(splayer_tag* sply, speer_data* spdata) {
  const stream_object* sc = &spdata->streamCurrent;
  bool same = sply->sentHeader == (uintptr_t)sc->header && sply->sentHeaderSize == sc->sizeHeader;
  if (sply->dStart <= 0) {
    // Nothing has gone out yet: serve the channel's present header, once
    // there is one.
    sply->dStart = 0;
    if (!sc->header || sc->sizeHeader <= 0) {
      sply->sentHeader = 0;
      sply->sentHeaderSize = 0;
      return SPLY_ENOTNOW;
    }
    sply->sentHeader = (uintptr_t)sc->header;
    sply->sentHeaderSize = sc->sizeHeader;
  } else if (!same) {
    return SPLY_ERESTART;
  }
  int w = spframe_poll_writable(sply->sockfd);
  if (w < 0) return SPLY_ESOCK;
  if (w == 0) return SPLY_ENOTNOW;

  int64_t total = SPLY_STATUS_LINE_LEN + (int64_t)sc->sizeHeader;
  int64_t off = sply->dStart;
  struct iovec iov[2];
  int niov = 0;
  if (off < SPLY_STATUS_LINE_LEN) {
    iov[niov].iov_base = (void*)&SPLY_STATUS_LINE[off];
    iov[niov].iov_len = (size_t)(SPLY_STATUS_LINE_LEN - off);
    ++niov;
    iov[niov].iov_base = sc->header;
    iov[niov].iov_len = (size_t)sc->sizeHeader;
    ++niov;
  } else {
    iov[niov].iov_base = sc->header + (off - SPLY_STATUS_LINE_LEN);
    iov[niov].iov_len = (size_t)(total - off);
    ++niov;
  }
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = (size_t)niov;
  ssize_t n = sendmsg(sply->sockfd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SPLY_ENOTNOW;
    return SPLY_ESOCK;
  }
  sply->dStart += (int32_t)n;
  int32_t headerSent = sply->dStart > SPLY_STATUS_LINE_LEN ? sply->dStart - SPLY_STATUS_LINE_LEN : 0;
  sp_log("sply->SEDNDDDDDDDDDDDDDDDDDDD %d:%d\n", headerSent, sc->sizeHeader);
  if (sply->dStart < total) return SPLY_EPARTIAL;
  sply->blockStart = spdata->blockInfo.blockStart + 1;
  seek_restart(sply);
  // The packet size comes from the header this connection was given.
  sply->packetSize = asf_header_packet_size(sc->header, sc->sizeHeader);
  return 0;
}

static int send_packets(splayer_tag* sply, speer_data* spdata) {
  uint32_t type = spdata->streamCurrent.streamInfo.type.load();
  if (type == 1 || type == 2) return asf_send_block(sply, spdata);
  if (type == 3 || type == 4) return rm_send_block(sply, spdata);
  return 0;
}

// Once a period: whether the client took at least half of what the stream
// brought meanwhile (the bytes its TCP acknowledged; a client that does not
// read stops acknowledging once its receive buffer is full), or has nothing
// of ours left to take. 1 updates tmProgress, 0 not (or not yet time).
static int sply_keeping_up(splayer_tag* sply, speer_data* spdata) {
  uint32_t now = getNowTime();
  uint32_t spent = now - sply->tmCheck;
  if (sply->tmCheck != 0 && spent < SPLY_PROGRESS_PERIOD) return 0;
  struct tcp_info ti;
  memset(&ti, 0, sizeof ti);
  socklen_t len = sizeof ti;
  int outq = 0;
  if (getsockopt(sply->sockfd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ioctl(sply->sockfd, SIOCOUTQ, &outq) != 0) {
    sply->tmProgress = now;  // cannot tell: not held against the client
    return 1;
  }
  uint64_t took = ti.tcpi_bytes_acked - sply->bytesAcked;
  bool first = sply->tmCheck == 0;
  sply->bytesAcked = ti.tcpi_bytes_acked;
  sply->tmCheck = now;
  if (first) return 0;
  // Half of the stream's bytes over the period (bps is bits per second).
  uint64_t perSecond = spdata->streamCurrent.streamInfo.bps / 16u;
  if (perSecond > SPLY_KEEP_UP_CAP) perSecond = SPLY_KEEP_UP_CAP;
  uint64_t need = perSecond * spent / 1000u;
  if (outq == 0 || took >= (need > 0 ? need : 1)) {
    sply->tmProgress = now;
    return 1;
  }
  return 0;
}

int hook_sply_play(splayer_tag* sply, void* data, fd_set* rset) {
  (void)rset;
  speer_data* spdata = (speer_data*)data;
  int r = drain_input(sply);
  if (r < 0) return r;
  // Reading slowly (a paused player) closes nothing: it only makes the
  // connection the first to give way when the port is full.
  sply_keeping_up(sply, spdata);
  if (sply->FM == SPLY_FM_PACKETS) return send_packets(sply, spdata);
  if (sply->FM == SPLY_FM_HEADER) {
    r = sply_send_header(sply, spdata);
    if (r == SPLY_ESOCK || r == SPLY_ERESTART) return r;
    if (r < 0) return 0;
    sply->FM = SPLY_FM_PACKETS;
    return 0;
  }
  if (sply->FM == SPLY_FM_AT_WINDOW) {
    if (sply->blockStart == 0) sply->blockStart = spdata->blockInfo.blockStart;
    uint32_t type = spdata->streamCurrent.streamInfo.type.load();
    if (type == 1 || type == 2) {
      sply->FM = SPLY_FM_PACKETS;
      return asf_send_block(sply, spdata);
    }
  }
  return 0;
}

int hook_sply_control(splayer_tag* sply, void* data, fd_set* rset) {
  (void)rset;
  speer_data* spdata = (speer_data*)data;
  int r = poll_readable(sply->sockfd);
  if (r < 0) return r;
  if (r == 0) return getNowTime() - sply->tmProgress > SPLY_CONSOLE_IDLE_TIMEOUT ? SPLY_ESOCK : 0;
  char cmd[1];
  ssize_t n = recv(sply->sockfd, cmd, 1, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) return SPLY_ESOCK;
  sply->tmProgress = getNowTime();
  return sply_control_cmd(sply, spdata, cmd);
}

int sply_count_playing(const speer_data* spdata) {
  int n = 0;
  for (const queue_elm* e = spdata->players.head; e; e = e->next) {
    const splayer_tag* p = (const splayer_tag*)e->pdata;
    if (p->hook == hook_sply_play && p->FM == SPLY_FM_PACKETS) ++n;
  }
  return n;
}

int speer_play(speer_data* spdata) {
  queue_elm* e = spdata->players.head;
  while (e) {
    queue_elm* next = e->next;
    splayer_tag* sply = (splayer_tag*)e->pdata;
    int r = sply->hook ? sply->hook(sply, spdata, nullptr) : SPLY_ESOCK;
    if (r < 0) {
      sply_close(sply);
      queue_del(&spdata->players, e);
      sp_log("sply->hook:%d\n", r);
    }
    e = next;
  }
  return 0;
}
