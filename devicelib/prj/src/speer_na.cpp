// NAT probe and time synchronisation: the link-type probe against the
// NAT-probe servers (reliable UDP on their two probe ports, message 71 over
// TCP when UDP finds nothing), the time samples of message 70 and their
// combination, and the time-sync thread.
//
// Every wait of the probes and samples is a 20 ms socket sleep, at most 200
// of them per step; a step gives up at once when its connection failed or
// closed. The time-sync thread stops through a flag and a timed wait (never
// by cancellation), so a sample it had under way frees its socket and
// applies nothing.
#include "speer_na.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Holds the local address text that replaces "0.0.0.0" (lives as long as the
// process, like the record that points at it).
char selfText[16];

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

int speer_na_choose_offset(const uint32_t* offsets, int n, const uint32_t* last, uint32_t* out) {
  if (!offsets || n <= 0) return 0;
  if (n == 1) {
    if (last && speer_na_offset_distance(offsets[0], *last) > SPEER_NA_TIME_BOUND) return 0;
    *out = offsets[0];
    return 1;
  }
  int best = -1, bestCount = 0;
  for (int i = 0; i < n; ++i) {
    int c = 0;
    for (int j = 0; j < n; ++j)
      if (speer_na_offset_distance(offsets[i], offsets[j]) <= SPEER_NA_TIME_BOUND) ++c;
    if (c > bestCount) {
      best = i;
      bestCount = c;
    }
  }
  if (best < 0 || bestCount * 2 <= n) return 0;
  *out = offsets[best];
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
    snprintf(selfText, sizeof selfText, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    spglb->self = selfText;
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
    spglb->ipExternal = raw32_get(reply + 12);
    spglb->ipInternal = raw32_get(reply + 18);
    free(reply);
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
  // Too short to carry its type: counts as no reply.
  if (msg_type_broker(reply, (size_t)len) < 0) {
    free(reply);
    return -1;
  }
  if (msg_type_broker(reply, (size_t)len) != MSG_SYNC_TIME) {
    free(reply);
    return -2;
  }
  msg_sync_time_broker st;
  if (msg_sync_time_read(reply, (size_t)len, &st) < 0) {
    free(reply);
    return -1;
  }
  free(reply);
  uint32_t offset = speer_na_sample_offset(st.T1, st.T2, st.T3, T4);
  *Tdiff = offset;
  sp_log("Tdiff=%u:  %u:%u:%u:%u\n", offset, st.T1, st.T2, st.T3, T4);
  return 0;
}

// One sample from the first server of the list that answers; its address
// goes to *from.
int sync_time_from(speer_global_data* spglb, int proto, uint32_t* Tdiff, uint32_t* from) {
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
      *from = server;
      result = 0;
      break;
    }
  }
  if (udp) host.close();
  return result;
}

// The reference of a later synchronisation that no other server backs: the
// first offset applied, or the last one that two servers or more agreed on
// (not each lone step, or one server could walk the clock away in steps
// each within the bound). Written by time_sync: the start-up thread, then
// the time-sync thread (which may start its first one while the start-up's
// is still under way).
std::atomic<uint32_t> lastApplied{0};
std::atomic<bool> haveLastApplied{false};

const char* addr_text(uint32_t ip, char* buf, size_t cap) {
  in_addr a;
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, buf, (socklen_t)cap)) snprintf(buf, cap, "?");
  return buf;
}

}  // namespace

int speer_na_sync_time(speer_global_data* spglb, int proto, uint32_t* Tdiff) {
  uint32_t from = 0;
  return sync_time_from(spglb, proto, Tdiff, &from);
}

// ---- synchronisation and its thread ------------------------------------------

int time_sync(speer_global_data* spglb, bool firsttime) {
  if (firsttime) {
    pthread_mutex_lock(&timeThreadLock);
    // The old thread goes before the time base is reset under it.
    stopTimeThread();
    initTime();
    initTimeDiff(0);
    haveLastApplied.store(false);
    startTimeThread(spglb);
    pthread_mutex_unlock(&timeThreadLock);
  }
  uint32_t samples[kSamples];
  uint32_t from = 0;
  int n = 0;
  while (n < kSamples && sync_time_from(spglb, 6, &samples[n], &from) == 0) ++n;
  if (stopAsked()) return 0;  // cut short: nothing is applied
  if (n == 0) {
    sp_log("Time synchronizing service not available\n");
    return (spglb->linkType & SPEER_LINK_UDP) ? SPEER_NA_ENOTIME_UDP : SPEER_NA_ENOTIME_TCP;
  }
  uint32_t result = speer_na_combine(samples, n);
  sp_log("Average Tdiff=%u\n", result);

  // One sample from every other server, to check the first one against.
  uint32_t offsets[1 + QEM_SERVER_LIST_LEN] = {result};
  uint32_t addrs[1 + QEM_SERVER_LIST_LEN] = {from};
  uint32_t tried[QEM_SERVER_LIST_LEN];
  int m = 1, ntried = 0;
  const qem_settings* cfg = qem_settings_get();
  for (int i = 0; i < QEM_SERVER_LIST_LEN && !stopAsked(); ++i) {
    uint32_t server = 0;
    if (!serverAddress(cfg->timeServers[i], &server) || server == from) continue;
    bool seen = false;
    for (int k = 0; k < ntried; ++k) seen |= tried[k] == server;
    if (seen) continue;
    tried[ntried++] = server;
    if (sample_server(spglb, nullptr, false, server, &offsets[m]) == 0) addrs[m++] = server;
  }
  if (stopAsked()) return 0;
  uint32_t chosen = result;
  uint32_t last = lastApplied.load();
  int ok = speer_na_choose_offset(offsets, m, firsttime || !haveLastApplied.load() ? nullptr : &last, &chosen);
  char text[INET_ADDRSTRLEN];
  for (int k = 0; k < m; ++k)
    if (m > 1 && speer_na_offset_distance(offsets[k], chosen) > SPEER_NA_TIME_BOUND)
      sp_log("Time server %s disagrees: Tdiff=%u\n", addr_text(addrs[k], text, sizeof text), offsets[k]);
  if (!ok) {
    if (m == 1)
      sp_log("Tdiff=%u not applied: it moves the clock by %u ms and no other time server backs it\n", result,
             speer_na_offset_distance(result, last));
    else
      sp_log("Tdiff=%u not applied: the time servers do not agree\n", result);
    return 0;
  }
  int backing = 0;
  for (int k = 0; k < m; ++k) backing += speer_na_offset_distance(offsets[k], chosen) <= SPEER_NA_TIME_BOUND ? 1 : 0;
  if (!haveLastApplied.load() || backing >= 2) {
    lastApplied.store(chosen);
    haveLastApplied.store(true);
  }
  if (firsttime)
    initTimeDiff(chosen);
  else
    setTimeDiffNew(chosen);
  // Fewer samples than asked for: what came is applied, and the time base
  // asks again.
  if (n < kSamples) setStateTimeSync(1);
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
