// Test support for the peer rules: a virtual clock, a channel slot with its
// lists, connections over a socket that only counts its closes, candidates,
// and loopback endpoints for the connections the rules open.
#ifndef QEM_RULES_FIXTURE_H
#define QEM_RULES_FIXTURE_H

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "loopback.h"
#include "psocket.h"
#include "script_socket.h"
#include "slot_record.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "sptime.h"
#include "test_clock.h"

// A socket that is never connected anywhere; it counts its closes in a
// counter the test owns (the record is gone after speer_close).
inline ScriptSocket* counting_socket(int* closes) {
  ScriptSocket* s = new ScriptSocket();
  s->closeCount = closes;
  return s;
}
// The last message a socket took, as text.
inline std::string last_sent(const ScriptSocket* s) {
  return s->sent.empty() ? std::string() : std::string(s->sent.back().begin(), s->sent.back().end());
}

// The time base on a clock the test moves.
using RulesClock = QemTestClock<9000000, 10000000>;

// A process record with channel slot 0 set up.
struct Slot : SlotRecord {
  int closes = 0;  // closes of the sockets made by addPeer

  Slot() {
    memcpy(glb->peerID, "SELFSELF", 8);
    glb->ipExternal = inet_addr("198.51.100.7");
    sp->ipExternal = glb->ipExternal;
    sp->portExternal = htons(3902);
    sp->ipSelf = inet_addr("10.0.0.7");
    sp->portSelf = htons(3902);
  }
  ~Slot() {
    closePeers();
    while (void* p = queue_get(&sp->peersList, nullptr, QUEUE_HEAD)) free(p);
    speer_peersLog_clear(sp);
    free(sp->blockInfo.blockMap);
  }

  // The id of test peer i: "PEER" and i big-endian.
  static void peerId(uint8_t out[8], uint32_t i) {
    memcpy(out, "PEER", 4);
    out[4] = (uint8_t)(i >> 24);
    out[5] = (uint8_t)(i >> 16);
    out[6] = (uint8_t)(i >> 8);
    out[7] = (uint8_t)i;
  }
  static peerAddr addrOf(uint32_t i) {
    peerAddr a;
    memset(&a, 0, sizeof a);
    peerId(a.peerID, i);
    a.ipExternal = htonl(0xC0000200u + (i & 0xff));  // 192.0.2.x
    a.portExternal = htons((uint16_t)(20000 + i));
    return a;
  }

  // A connection to test peer i in phase fm, created ageMs ago, appended to
  // peers; it has just sent a block map (not silent).
  speer_tag* addPeer(uint32_t i, int fm = 9, uint32_t ageMs = 0) {
    peerAddr a = addrOf(i);
    ScriptSocket* sock = counting_socket(&closes);
    sock->peer.sin_family = AF_INET;
    sock->peer.sin_addr.s_addr = a.ipExternal;
    sock->peer.sin_port = a.portExternal;
    speer_tag* sio = speer_new(sock, &a, SPEER_STATE_OUT);
    sio->stat_connect = 1;
    sio->FM = fm;
    sio->tmCreate = getNowTime() - ageMs;
    sio->tmLastBlockStatus = getNowTime();
    sio->tmLastUseful = getNowTime();
    queue_insert(&sp->peers, sio, (int)sizeof *sio, QUEUE_TAIL);
    return sio;
  }
  // The broker listed test peer i as the stream source.
  void listAsSource(uint32_t i) {
    peerAddr a = addrOf(i);
    sp->ipSource = a.ipExternal;
    sp->portSource = a.portExternal;
  }
  void addPeers(uint32_t first, int n, int fm = 9, uint32_t ageMs = 0) {
    for (int k = 0; k < n; ++k) addPeer(first + (uint32_t)k, fm, ageMs);
  }
  // Every connection has just sent a block map (after the clock moved on).
  void freshMaps() {
    for (queue_elm* e = sp->peers.head; e; e = e->next) ((speer_tag*)e->pdata)->tmLastBlockStatus = getNowTime();
  }
  speer_tag* peerAt(int index) {
    queue_elm* e = sp->peers.head;
    while (e && index-- > 0) e = e->next;
    return e ? (speer_tag*)e->pdata : nullptr;
  }
  bool hasPeer(uint32_t i) {
    uint8_t id[8];
    peerId(id, i);
    for (queue_elm* e = sp->peers.head; e; e = e->next)
      if (memcmp(((speer_tag*)e->pdata)->remotePeer.peerID, id, 8) == 0) return true;
    return false;
  }
  bool logged(uint32_t i) {
    uint8_t id[8];
    peerId(id, i);
    return speer_peersLog_exist(sp, id) == 1;
  }

  // Appends a candidate at the tail of peersList.
  void addCandidate(const peerAddr& a, uint32_t ipFrom = 0, uint16_t portFrom = 0) {
    peerAddrList c;
    memset(&c, 0, sizeof c);
    c.pAddr = a;
    c.tmUpdate = getNowTime();
    c.ipFrom = ipFrom;
    c.portFrom = portFrom;
    queue_insert(&sp->peersList, &c, (int)sizeof c, QUEUE_COPY | QUEUE_TAIL);
  }
  const peerAddrList* candidateAt(int index) {
    queue_elm* e = sp->peersList.head;
    while (e && index-- > 0) e = e->next;
    return e ? (const peerAddrList*)e->pdata : nullptr;
  }
};

// The slot's reliable-UDP host bound on loopback for the length of a test.
struct BoundHost {
  PHOST host;
  speer_data* sp;
  explicit BoundHost(speer_data* s) : sp(s) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = host.bind((sockaddr*)&sa, sizeof sa, 16) == 0;
    sp->host = &host;
  }
  ~BoundHost() {
    // Connections on the host go first.
    while (speer_tag* p = (speer_tag*)queue_get(&sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, sp);
    host.close();
    sp->host = nullptr;
  }
  bool ok = false;
};

#endif
