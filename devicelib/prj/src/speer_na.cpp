// NAT probe and time synchronisation: the link-type probe against the
// NAT-probe servers (reliable UDP on their two probe ports, message 71 over
// TCP when UDP finds nothing), the time samples of message 70 and their
// combination, and the time-sync thread.
//
// Every wait of the probes and samples is a 20 ms socket sleep, at most 200
// of them per step; a step gives up at once when its connection failed or
// closed.
//
// The time servers: a synchronisation asks every listed server at once. The
// first listed one that answers gives the offset (three samples), the others
// one sample each to check it. Offsets within 5 s agree; the one most
// servers agree on is applied, and between as many the one nearer the
// reference: at start-up the local clock, later the clock where the
// channel's run started (or the last offset two servers agreed on). A later
// offset that no second server backs may not move the clock more than 5 s
// from the reference. The start-up waits for the other servers only as long
// again as the first answer took, at least 500 ms; one not heard by then is
// checked by the time-sync thread, which waits for every server. The time-sync thread stops through a flag and a timed wait (never
// by cancellation), so a sample it had under way frees its socket and
// applies nothing.
#include "speer_na.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <atomic>

#include "psocket.h"
#include "psocket_udp.h"
#include "settings.h"
#include "speer-io.h"
#include "speer_peer.h"
#include "splog.h"
#include "sptime.h"

namespace {

const int kTries = 200;      // sends, receives and connect polls per server
const long kWaitMs = 20;     // one wait between two of them
const int kBindTries = 10;   // ports tried for a probe host
const int kProbeSlots = 4;   // connection slots of the probe host
const int kSampleSlots = 2;  // those of the host of a UDP time sample
const int kSamples = 3;      // samples per synchronisation

// The time-sync thread. time_thrd is valid while timeThreadRunning is set;
// both change only under timeThreadLock, which also orders start and stop.
// The locks are static POSIX objects without destructors, so a thread still
// running while the process exits never waits on a destroyed one.
pthread_t time_thrd;
bool timeThreadRunning = false;
pthread_mutex_t timeThreadLock = PTHREAD_MUTEX_INITIALIZER;

// Stop request of the thread, and its one-second wait (on the monotonic
// clock, so that a change of the wall clock neither stretches nor skips it).
std::atomic<bool> timeStop{false};
pthread_mutex_t timeWaitLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t timeWaitCv = PTHREAD_COND_INITIALIZER;

// Set on the time-sync thread: its waits end when a stop is asked for.
thread_local bool onTimeThread = false;

bool stopAsked() { return onTimeThread && timeStop.load(); }

// One wait of a retry loop: false when the thread must stop instead.
bool waitStep(PSOCKET* sock) {
  if (stopAsked()) return false;
  sock->sleep(kWaitMs);
  return !stopAsked();
}

// A server entry: a name that ends in a digit is a dotted-decimal address,
// any other goes to the resolver. false for an empty or unusable entry.
bool serverAddress(const char* name, uint32_t* ip) {
  size_t n = strnlen(name, QEM_HOST_LEN);
  if (n == 0 || n >= QEM_HOST_LEN) return false;
  if (isdigit((unsigned char)name[n - 1])) {
    in_addr a;
    if (inet_pton(AF_INET, name, &a) != 1) return false;
    *ip = a.s_addr;
    return true;
  }
  return _gethostaddr(name, ip) == 1;
}

sockaddr_in socketAddress(uint32_t ip, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(port);
  return sa;
}

// Binds host to ip and a port of 29139 plus a random number below 10000,
// up to ten ports. 0 / -1.
int bindRandomPort(PHOST* host, uint32_t ip, int slots) {
  for (int i = 0; i < kBindTries; ++i) {
    sockaddr_in sa = socketAddress(ip, (uint16_t)(29139 + rand() % 10000));
    if (host->bind((const sockaddr*)&sa, (int)sizeof sa, slots) == 0) return 0;
    host->close();
  }
  return -1;
}

// Whether a NAT-probe server may name ip as our own address; a line when not.
bool ownAddress(uint32_t ip, uint32_t server) {
  if (speer_na_own_address_ok(ip, server)) return true;
  sp_log("NAT probe: server %x named %x as our address; not taken\n", ntohl(server), ntohl(ip));
  return false;
}

void dropSocket(PSOCKET* sock) {
  sock->close();
  delete sock;
}

// Offers a message until the socket takes it. T1 of a time sample is
// refreshed before every try. 0 / -1.
int sendRetrying(PSOCKET* sock, uint8_t* msg, int len, bool refreshT1) {
  for (int i = 0; i < kTries; ++i) {
    // A refused or failed connection will never take the message.
    if (sock->connect_state() < 0) return -1;
    if (refreshT1) be32_put(msg + 12, GetRealTimeByTick());
    int r = sock->sendpacket((const char*)msg, len, 0);
    if (r > 0) return 0;
    if (r == PSOCKET_CLOSED) return -1;
    if (!waitStep(sock)) return -1;
  }
  return -1;
}

// Waits for one message: its length (the caller frees *msg), or -1 when
// none came within the polls or the connection ended first.
int recvRetrying(PSOCKET* sock, uint8_t** msg) {
  for (int i = 0; i < kTries; ++i) {
    void* p = NULL;
    int r = sock->recvpacket(&p);
    if (r > 0) {
      *msg = (uint8_t*)p;
      return r;
    }
    if (r == 0 || r == PSOCKET_CLOSED || r == PSOCKET_RECVFAIL || r == PSOCKET_NOMEM) return -1;
    if (!waitStep(sock)) return -1;
  }
  return -1;
}

// Starts the time-sync thread; timeThreadLock is held.
void startTimeThread(speer_global_data* spglb) {
  timeStop.store(false);
  if (pthread_create(&time_thrd, NULL, time_thread, spglb) == 0) timeThreadRunning = true;
}

// Stops it; timeThreadLock is held.
void stopTimeThread() {
  if (!timeThreadRunning) return;
  pthread_mutex_lock(&timeWaitLock);
  timeStop.store(true);
  pthread_cond_broadcast(&timeWaitCv);
  pthread_mutex_unlock(&timeWaitLock);
  pthread_join(time_thrd, NULL);
  timeThreadRunning = false;
  time_thrd = pthread_t();
}

}  // namespace

// ---- arithmetic ---------------------------------------------------------------

uint32_t speer_na_sample_offset(uint32_t T1, uint32_t T2, uint32_t T3, uint32_t T4) {
  return T2 / 2 + T3 / 2 - T1 / 2 - T4 / 2;
}

uint32_t speer_na_combine(const uint32_t* samples, int n) {
  if (!samples || n <= 0) return 0;
  uint32_t least = samples[0];
  for (int i = 1; i < n; ++i)
    if (least - samples[i] < 0x7FFFFFFFu) least = samples[i];
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += (uint32_t)(samples[i] - least);
  return least + (uint32_t)(sum / (uint64_t)n);
}

uint32_t speer_na_offset_distance(uint32_t a, uint32_t b) {
  uint32_t d = a - b;
  return d < 0x80000000u ? d : 0u - d;
}

int speer_na_choose_offset(const uint32_t* offsets, int n, uint32_t ref, bool bounded, uint32_t* out,
                           int* backing) {
  if (!offsets || n <= 0) return 0;
  int best = -1, bestCount = 0;
  for (int i = 0; i < n; ++i) {
    int c = 0;
    for (int j = 0; j < n; ++j)
      if (speer_na_offset_distance(offsets[i], offsets[j]) <= SPEER_NA_TIME_BOUND) ++c;
    // More servers behind it wins; between as many, the one nearer the
    // reference (the earlier listed when they are as near).
    if (c > bestCount || (c == bestCount && speer_na_offset_distance(offsets[i], ref) <
                                                speer_na_offset_distance(offsets[best], ref))) {
      best = i;
      bestCount = c;
    }
  }
  if (backing) *backing = bestCount;
  *out = offsets[best];
  if (bounded && bestCount < 2 && speer_na_offset_distance(offsets[best], ref) > SPEER_NA_TIME_BOUND) return 0;
  return 1;
}

uint32_t speer_na_udp_linktype(int okA, int okB, uint32_t ipExternal, uint32_t ipInternal,
                               uint16_t portA, uint16_t portB) {
  if (okA && okB) {
    if (ipExternal == ipInternal) return SPEER_LINK_UDP | SPEER_LINK_OPEN;
    return SPEER_LINK_UDP | (portA == portB ? SPEER_LINK_SAME_PORT : SPEER_LINK_NEW_PORT);
  }
  if (okA || okB) return SPEER_LINK_UDP | SPEER_LINK_SAME_PORT;
  return 0;
}

uint32_t speer_na_tcp_linktype(uint32_t ipExternal, uint32_t ipInternal) {
  return SPEER_LINK_TCP | (ipExternal == ipInternal ? SPEER_LINK_OPEN : SPEER_LINK_NEW_PORT);
}

int speer_na_own_address_ok(uint32_t ip, uint32_t server) {
  uint32_t a = ntohl(ip);
  uint8_t top = (uint8_t)(a >> 24);
  if (top == 0 || top >= 224) return 0;
  // Only a server on this host's loopback sees a loopback source.
  if (top == 127) return (ntohl(server) >> 24) == 127 ? 1 : 0;
  return 1;
}

// ---- start-up -------------------------------------------------------------------

int speer_na_init(speer_global_data* spglb) {
  speer_data* slot0 = &spglb->spdatas[0];
  if (speer_na_linktype_udp(spglb) < 0) {
    slot0->sperrno.store(SPEER_NA_ERR_UDP);
    if (speer_na_linktype_tcp(spglb) < 0) {
      sp_log("NetAccess Service not available\n");
      slot0->sperrno.store(SPEER_NA_ERR_PROBE);
      return SPEER_NA_ENOPROBE;
    }
  }
  if (spglb->self && strcmp(spglb->self, "0.0.0.0") == 0) {
    const uint8_t* b = (const uint8_t*)&spglb->ipInternal;
    snprintf(spglb->selfText, sizeof spglb->selfText, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    spglb->self = spglb->selfText;
  }
  int r = time_sync(spglb, true);
  if (r < 0) slot0->sperrno.store(SPEER_NA_ERR_TIME);
  return r;
}

// ---- UDP probe ------------------------------------------------------------------

int speer_na_linktype_udp(speer_global_data* spglb) {
  const qem_settings* cfg = qem_settings_get();
  spglb->linkType = 0;
  uint32_t internal = 0;
  if (!spglb->self || _gethostaddr(spglb->self, &internal) != 1 || internal == 0) {
    uint16_t port = 0;
    internal = 0;
    speer_localname(&internal, &port);
  }
  spglb->ipInternal = internal;

  srand(getSysTime());
  PHOST host;
  if (bindRandomPort(&host, internal, kProbeSlots) < 0) return -1;

  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    uint32_t server = 0;
    if (!serverAddress(cfg->natServers[i], &server)) continue;

    PSOCKET_UDP* a = new PSOCKET_UDP();
    PSOCKET_UDP* b = new PSOCKET_UDP();
    a->socket(&host, AF_INET, SOCK_DGRAM, 17);
    b->socket(&host, AF_INET, SOCK_DGRAM, 17);
    sockaddr_in sa = socketAddress(server, cfg->natUdpPortA);
    sockaddr_in sb = socketAddress(server, cfg->natUdpPortB);
    int ret1 = a->connect((const sockaddr*)&sa, (int)sizeof sa) == 0 ? 0 : -1;
    int ret2 = b->connect((const sockaddr*)&sb, (int)sizeof sb) == 0 ? 0 : -1;

    // Both connections are watched on every round: a port that answers late
    // or never must not keep the other from being seen.
    for (int n = 0; n < kTries; ++n) {
      if (ret1 == 0) ret1 = a->connect_state();
      if (ret2 == 0) ret2 = b->connect_state();
      if (ret1 != 0 && ret2 != 0) break;
      a->sleep(kWaitMs);
    }
    sp_log("ret1=%d ret2=%d\n", ret1, ret2);

    // A connection counts only once it reported the address it saw.
    sockaddr_in ea, eb;
    memset(&ea, 0, sizeof ea);
    memset(&eb, 0, sizeof eb);
    int len = (int)sizeof ea;
    bool okA = ret1 == 1 && a->getexternalname((sockaddr*)&ea, &len) == 0;
    len = (int)sizeof eb;
    bool okB = ret2 == 1 && b->getexternalname((sockaddr*)&eb, &len) == 0;
    // A port that names an address no host can have answered nothing.
    okA = okA && ownAddress(ea.sin_addr.s_addr, server);
    okB = okB && ownAddress(eb.sin_addr.s_addr, server);

    if (okA && okB) {
      sockaddr_in local;
      memset(&local, 0, sizeof local);
      len = (int)sizeof local;
      a->getsockname((sockaddr*)&local, &len);
      dropSocket(a);
      dropSocket(b);
      spglb->ipExternal = ea.sin_addr.s_addr;
      spglb->linkType = speer_na_udp_linktype(1, 1, spglb->ipExternal, spglb->ipInternal,
                                              ntohs(ea.sin_port), ntohs(eb.sin_port));
      host.close();
      sp_log("ipExternal:%x  Internal:%x  portLocal:%d    portExternal1:%d    External2:%d  linkType:%x\n",
             spglb->ipExternal, spglb->ipInternal, ntohs(local.sin_port), ntohs(ea.sin_port),
             ntohs(eb.sin_port), spglb->linkType);
      return 0;
    }
    if (okA || okB) {
      // Only one port answered: UDP works, the rest is a guess; a later
      // server that answers on both ports replaces it.
      spglb->linkType = speer_na_udp_linktype(okA, okB, 0, 0, 0, 0);
      spglb->ipExternal = okA ? ea.sin_addr.s_addr : eb.sin_addr.s_addr;
    }
    dropSocket(a);
    dropSocket(b);
  }
  host.close();
  if (spglb->linkType != 0) {
    sp_log("LinkType(guess):%x\n", spglb->linkType);
    return 0;
  }
  return -1;
}

// ---- TCP probe ------------------------------------------------------------------

int speer_send_exchange_address(PSOCKET* sock, speer_global_data* spglb) {
  (void)spglb;
  msg_exchange_address_broker m;
  memset(&m, 0, sizeof m);
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_localname(&ip, &port);
  m.ipInternal = ip;
  m.portInternal = port;
  uint8_t msg[MSG_EXCHANGE_ADDRESS_SIZE];
  if (msg_exchange_address_write(msg, sizeof msg, (const uint8_t*)qem_settings_get()->serverIdent, &m) < 0)
    return -1;
  return sendRetrying(sock, msg, (int)sizeof msg, false);
}

int speer_na_linktype_tcp(speer_global_data* spglb) {
  const qem_settings* cfg = qem_settings_get();
  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    uint32_t server = 0;
    if (!serverAddress(cfg->natServers[i], &server)) continue;
    PSOCKET* sock = new PSOCKET();
    if (!sock->socket(NULL, AF_INET, SOCK_STREAM, 6)) {
      delete sock;
      continue;
    }
    sockaddr_in sa = socketAddress(server, cfg->natTcpPort);
    // A connect refused outright skips the server at once.
    if (sock->connect((const sockaddr*)&sa, (int)sizeof sa) < 0 || speer_send_exchange_address(sock, spglb) < 0) {
      dropSocket(sock);
      continue;
    }
    uint8_t* reply = NULL;
    int len = recvRetrying(sock, &reply);
    dropSocket(sock);
    if (len <= 0) continue;
    // The reply must hold both addresses; a shorter one counts as no reply.
    if (len < MSG_EXCHANGE_ADDRESS_REPLY_MIN) {
      free(reply);
      continue;
    }
    uint32_t ipExternal = raw32_get(reply + 12), ipInternal = raw32_get(reply + 18);
    free(reply);
    // A reply that names an address no host can have is no reply.
    if (!ownAddress(ipExternal, server) || !ownAddress(ipInternal, server)) continue;
    spglb->ipExternal = ipExternal;
    spglb->ipInternal = ipInternal;
    sp_log("ipExteran=%x:  ipInternal=%x\n", spglb->ipExternal, spglb->ipInternal);
    spglb->linkType = speer_na_tcp_linktype(spglb->ipExternal, spglb->ipInternal);
    sp_log("linkType=%x\n", spglb->linkType);
    return 0;
  }
  return -1;
}

// ---- time samples ---------------------------------------------------------------

int speer_send_sync_time(PSOCKET* sock, speer_global_data* spglb) {
  (void)spglb;
  msg_sync_time_broker m;
  memset(&m, 0, sizeof m);
  m.T1 = GetRealTimeByTick();
  uint8_t msg[MSG_SYNC_TIME_SIZE];
  if (msg_sync_time_write(msg, sizeof msg, (const uint8_t*)qem_settings_get()->serverIdent, &m) < 0) return -1;
  return sendRetrying(sock, msg, (int)sizeof msg, true);
}

namespace {

// One sample of one server, asked beside the others: its socket, the message
// it offers (T1 refreshed before each try) and how it ended.
struct Ask {
  uint32_t server = 0;
  PSOCKET* sock = nullptr;
  bool sent = false;
  int state = 0;  // 0 under way, 1 answered, -1 no usable reply, -2 a reply of another type
  uint32_t offset = 0;
  uint32_t waited = 0;  // ms from the start of the round to the answer
};

// Reads a reply of one sample: 1 with its offset, -1 no usable reply, -2 a
// reply of another type. Frees the reply.
int read_sample(uint8_t* reply, int len, uint32_t T4, uint32_t* Tdiff) {
  // Too short to carry its type: counts as no reply.
  int type = msg_type_broker(reply, (size_t)len);
  msg_sync_time_broker st;
  int r = type < 0 ? -1 : type != MSG_SYNC_TIME ? -2 : msg_sync_time_read(reply, (size_t)len, &st) < 0 ? -1 : 1;
  free(reply);
  if (r < 0) return r;
  *Tdiff = speer_na_sample_offset(st.T1, st.T2, st.T3, T4);
  sp_log("Tdiff=%u:  %u:%u:%u:%u\n", *Tdiff, st.T1, st.T2, st.T3, T4);
  return 1;
}

// Asks every server of the list at once for one sample over TCP, and waits
// until each has answered or failed, at most the polls of one send and one
// receive (8 s). With `shortWait`, once one server has answered the others
// get only as long again as that one took, and at least kCheckWaitMs: a
// server that accepts and never answers costs the wait that bound, not the
// whole polls. The number of servers asked; their outcome in asks.
const long kCheckWaitMs = 500;

int ask_all(const uint32_t* servers, int n, bool shortWait, Ask* asks) {
  const qem_settings* cfg = qem_settings_get();
  const uint8_t* ident = (const uint8_t*)cfg->serverIdent;
  for (int i = 0; i < n; ++i) {
    Ask& a = asks[i];
    a = Ask();
    a.server = servers[i];
    a.sock = new PSOCKET();
    if (!a.sock->socket(NULL, AF_INET, SOCK_STREAM, 6)) {
      delete a.sock;
      a.sock = nullptr;
      a.state = -1;
      continue;
    }
    sockaddr_in sa = socketAddress(servers[i], cfg->timePort);
    // A connect refused outright skips the server at once.
    if (a.sock->connect((const sockaddr*)&sa, (int)sizeof sa) < 0) a.state = -1;
  }
  uint32_t begin = GetRealTimeByTick();
  uint32_t firstAnswer = 0;
  bool answered = false;
  const uint32_t limit = (uint32_t)(2 * kTries * kWaitMs);
  for (;;) {
    int pending = 0;
    pollfd fds[QEM_SERVER_LIST_LEN];
    for (int i = 0; i < n; ++i) {
      Ask& a = asks[i];
      if (a.state != 0) continue;
      if (!a.sent) {
        // A refused or failed connection will never take the message.
        if (a.sock->connect_state() < 0) {
          a.state = -1;
          continue;
        }
        msg_sync_time_broker m;
        memset(&m, 0, sizeof m);
        m.T1 = GetRealTimeByTick();
        uint8_t msg[MSG_SYNC_TIME_SIZE];
        if (msg_sync_time_write(msg, sizeof msg, ident, &m) < 0) {
          a.state = -1;
          continue;
        }
        int r = a.sock->sendpacket((const char*)msg, (int)sizeof msg, 0);
        if (r == PSOCKET_CLOSED) a.state = -1;
        a.sent = r > 0;
      }
      if (a.sent) {
        void* p = NULL;
        int r = a.sock->recvpacket(&p);
        if (r > 0) {
          uint32_t T4 = GetRealTimeByTick();
          a.state = read_sample((uint8_t*)p, r, T4, &a.offset);
          a.waited = T4 - begin;
          if (a.state == 1 && !answered) {
            answered = true;
            firstAnswer = T4 - begin;
          }
        } else if (r == 0 || r == PSOCKET_CLOSED || r == PSOCKET_RECVFAIL || r == PSOCKET_NOMEM) {
          a.state = -1;
        }
      }
      if (a.state == 0) {
        fds[pending].fd = a.sock->getsockfd();
        fds[pending].events = a.sent ? POLLIN : POLLOUT;
        fds[pending].revents = 0;
        ++pending;
      }
    }
    uint32_t now = GetRealTimeByTick() - begin;
    if (pending == 0 || now >= limit || stopAsked()) break;
    if (shortWait && answered) {
      uint32_t extra = firstAnswer > (uint32_t)kCheckWaitMs ? firstAnswer : (uint32_t)kCheckWaitMs;
      if (now - firstAnswer >= extra) break;
    }
    poll(fds, (nfds_t)pending, (int)kWaitMs);
  }
  for (int i = 0; i < n; ++i)
    if (asks[i].sock) {
      dropSocket(asks[i].sock);
      asks[i].sock = nullptr;
    }
  return n;
}

// One sample from one server: 0 with its offset, -1 no usable reply, -2 a
// reply of another type (which ends a sample).
int sample_server(speer_global_data* spglb, PHOST* host, bool udp, uint32_t server, uint32_t* Tdiff) {
  const qem_settings* cfg = qem_settings_get();
  PSOCKET* sock = udp ? new PSOCKET_UDP() : new PSOCKET();
  if (!sock->socket(host, AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? 17 : 6)) {
    delete sock;
    return -1;
  }
  sockaddr_in sa = socketAddress(server, cfg->timePort);
  if (sock->connect((const sockaddr*)&sa, (int)sizeof sa) < 0 || speer_send_sync_time(sock, spglb) < 0) {
    dropSocket(sock);
    return -1;
  }
  uint8_t* reply = NULL;
  int len = recvRetrying(sock, &reply);
  uint32_t T4 = GetRealTimeByTick();
  dropSocket(sock);
  if (len <= 0) return -1;
  int r = read_sample(reply, len, T4, Tdiff);
  return r == 1 ? 0 : r;
}

// The distinct addresses of the time-server list, in order.
int time_server_list(uint32_t* servers) {
  const qem_settings* cfg = qem_settings_get();
  int n = 0;
  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    uint32_t server = 0;
    if (!serverAddress(cfg->timeServers[i], &server)) continue;
    bool seen = false;
    for (int k = 0; k < n; ++k) seen |= servers[k] == server;
    if (!seen) servers[n++] = server;
  }
  return n;
}

const char* addr_text(uint32_t ip, char* buf, size_t cap) {
  in_addr a;
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, buf, (socklen_t)cap)) snprintf(buf, cap, "?");
  return buf;
}

}  // namespace

int speer_na_sync_time(speer_global_data* spglb, int proto, uint32_t* Tdiff) {
  const qem_settings* cfg = qem_settings_get();
  bool udp = proto == 17;
  PHOST host;
  if (udp) {
    srand(getSysTime());
    if (bindRandomPort(&host, 0, kSampleSlots) < 0) return -1;
  }
  int result = -1;
  for (int i = 0; i < QEM_SERVER_LIST_LEN && !stopAsked(); ++i) {
    uint32_t server = 0;
    if (!serverAddress(cfg->timeServers[i], &server)) continue;
    int r = sample_server(spglb, &host, udp, server, Tdiff);
    if (r == -2) break;
    if (r == 0) {
      result = 0;
      break;
    }
  }
  if (udp) host.close();
  return result;
}

void speer_na_time_reference(speer_global_data* spglb, uint32_t offset) {
  spglb->timeRef.store(offset);
  spglb->timeRefSet.store(1);
}

// ---- synchronisation and its thread ------------------------------------------

int time_sync(speer_global_data* spglb, bool firsttime) {
  if (firsttime) {
    pthread_mutex_lock(&timeThreadLock);
    // The old thread goes before the time base is reset under it.
    stopTimeThread();
    initTime();
    initTimeDiff(0);
    // A new start-up has no reference yet: its first offset becomes it.
    spglb->timeRefSet.store(0);
    startTimeThread(spglb);
    pthread_mutex_unlock(&timeThreadLock);
  }

  // One round: every listed server at once, one sample each.
  uint32_t servers[QEM_SERVER_LIST_LEN];
  int nservers = time_server_list(servers);
  Ask asks[QEM_SERVER_LIST_LEN];
  ask_all(servers, nservers, firsttime, asks);
  if (stopAsked()) return 0;  // cut short: nothing is applied

  // The first listed server that answered gives two samples more.
  int first = -1;
  bool silent = false;
  for (int i = 0; i < nservers; ++i) {
    if (asks[i].state == -2 && first < 0) break;  // a reply of another type ends the sample
    if (asks[i].state == 1 && first < 0) first = i;
    silent |= asks[i].state == 0;
  }
  if (first < 0) {
    sp_log("Time synchronizing service not available\n");
    return (spglb->linkType & SPEER_LINK_UDP) ? SPEER_NA_ENOTIME_UDP : SPEER_NA_ENOTIME_TCP;
  }
  uint32_t samples[kSamples] = {asks[first].offset};
  int n = 1;
  while (n < kSamples && sample_server(spglb, nullptr, false, servers[first], &samples[n]) == 0) ++n;
  if (stopAsked()) return 0;
  uint32_t result = speer_na_combine(samples, n);
  sp_log("Average Tdiff=%u\n", result);

  uint32_t offsets[QEM_SERVER_LIST_LEN] = {result};
  uint32_t addrs[QEM_SERVER_LIST_LEN] = {servers[first]};
  int m = 1;
  for (int i = 0; i < nservers; ++i)
    if (i != first && asks[i].state == 1) {
      offsets[m] = asks[i].offset;
      addrs[m++] = servers[i];
    }

  // The reference: the clock where the run started (or the last offset two
  // servers agreed on); before the first offset of a start-up, the local
  // clock.
  bool haveRef = !firsttime && spglb->timeRefSet.load() != 0;
  uint32_t ref = haveRef ? spglb->timeRef.load() : 0;
  uint32_t chosen = result;
  int backing = 0;
  int ok = speer_na_choose_offset(offsets, m, ref, haveRef, &chosen, &backing);
  char text[INET_ADDRSTRLEN];
  for (int k = 0; k < m; ++k)
    if (speer_na_offset_distance(offsets[k], chosen) > SPEER_NA_TIME_BOUND)
      sp_log("Time server %s disagrees: Tdiff=%u\n", addr_text(addrs[k], text, sizeof text), offsets[k]);
  if (!ok) {
    sp_log("Tdiff=%u not applied: it moves the clock by %u ms and no other time server backs it\n", chosen,
           speer_na_offset_distance(chosen, ref));
    return 0;
  }
  if (!haveRef || backing >= 2) speer_na_time_reference(spglb, chosen);
  if (firsttime)
    initTimeDiff(chosen);
  else
    setTimeDiffNew(chosen);
  // Fewer samples than asked for, or a server not heard at start-up: what
  // came is applied, and the time base asks again (the time-sync thread
  // then waits for every server).
  if (n < kSamples || (firsttime && silent)) setStateTimeSync(1);
  return 0;
}

void* time_thread(void* spglb) {
  onTimeThread = true;
  while (!timeStop.load()) {
    if (getStateTimeSync()) time_sync((speer_global_data*)spglb, false);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    pthread_mutex_lock(&timeWaitLock);
    while (!timeStop.load() && pthread_cond_clockwait(&timeWaitCv, &timeWaitLock, CLOCK_MONOTONIC, &until) == 0) {
    }
    pthread_mutex_unlock(&timeWaitLock);
  }
  return NULL;
}

void stop_time_sync() {
  // The thread itself can only ask (it cannot wait for its own end).
  if (onTimeThread) {
    timeStop.store(true);
    return;
  }
  pthread_mutex_lock(&timeThreadLock);
  stopTimeThread();
  pthread_mutex_unlock(&timeThreadLock);
}
