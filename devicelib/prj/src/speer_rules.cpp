// The peer rules of a channel slot: the silent-peer drop, admission of one
// new connection a turn, the discard of the slowest peer above the target,
// the log of lately closed peers, the periodic peer-info report to the
// broker, the clock plausibility check and the (never run) master election.
#include "speer_rules.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "psocket.h"
#include "speer_broker.h"
#include "speer_cand.h"
#include "speer_na.h"
#include "speer_peer.h"
#include "speer_state.h"
#include "splog.h"
#include "sprd_role.h"
#include "sptime.h"

// ---- peersLog ----------------------------------------------------------------

void speer_peersLog_expire(speer_data* spdata) {
  uint32_t now = getNowTime();
  queue_elm* e = spdata->peersLog.head;
  while (e) {
    queue_elm* next = e->next;
    peerAddrLog* lg = (peerAddrLog*)e->pdata;
    if (!lg || now - lg->tmAccess >= spdata->gcfg.tmPeerReconnectTimeout) {
      queue_del(&spdata->peersLog, e);
      free(lg);
    }
    e = next;
  }
}

int speer_peersLog_exist(speer_data* spdata, const uint8_t* peerID) {
  for (queue_elm* e = spdata->peersLog.head; e; e = e->next) {
    const peerAddrLog* lg = (const peerAddrLog*)e->pdata;
    if (lg && memcmp(lg->peerID, peerID, 8) == 0) return 1;
  }
  return 0;
}

// Appends an entry made now; ip and ipEvidence as peerAddrLog has them.
static int log_add(speer_data* spdata, const uint8_t* peerID, uint32_t ip, uint32_t ipEvidence) {
  peerAddrLog lg;
  lg.tmAccess = getNowTime();
  memcpy(lg.peerID, peerID, 8);
  lg.ip = ip;
  lg.ipEvidence = ipEvidence;
  return queue_insert(&spdata->peersLog, &lg, (int32_t)sizeof lg, QUEUE_COPY | QUEUE_TAIL) < 0 ? -1 : 0;
}

int speer_peersLog_add_holder(speer_data* spdata, const uint8_t* peerID, uint32_t ip) {
  return log_add(spdata, peerID, ip, 0);
}

int speer_peersLog_add_evidence(speer_data* spdata, const uint8_t* peerID, uint32_t ip) {
  return log_add(spdata, peerID, 0, ip);
}

int speer_peersLog_kept_out(speer_data* spdata, uint32_t ip) {
  if (ip == 0 || ip == spdata->ipSource) return 0;
  uint32_t now = getNowTime();
  for (queue_elm* e = spdata->peersLog.head; e; e = e->next) {
    const peerAddrLog* lg = (const peerAddrLog*)e->pdata;
    if (lg && lg->ipEvidence == ip && now - lg->tmAccess < spdata->gcfg.tmPeerReconnectTimeout) return 1;
  }
  return 0;
}

int speer_peersLog_add(speer_data* spdata, const uint8_t* peerID) {
  return speer_peersLog_add_holder(spdata, peerID, 0);
}

int speer_ban_on_close(const speer_tag* sio, int result) {
  if (sio->tmLastUseful == 0) return 1;  // no whole block delivered
  return result == SPEER_ECLOSED ? 1 : 0;
}

void speer_peersLog_clear(speer_data* spdata) {
  void* p;
  while ((p = queue_get(&spdata->peersLog, NULL, QUEUE_HEAD)) != NULL) free(p);
}

// ---- small predicates ---------------------------------------------------------

int speer_count_nblockavailable(speer_tag* sio) {
  const block_info* bi = &sio->blockInfo;
  int32_t n = bi->nblock.load();
  if (!bi->blockMap || n <= 0) return 0;
  int held = 0;
  for (int32_t i = 0; i < n; ++i)
    if (bi->blockMap[i] & BLOCK_MAP_HELD) ++held;
  return held;
}

bool IsCacheOrSo(speer_tag* sio) {
  return sio->remoteVersion == 11 || (sio->remotePeer.peerID[SPEER_PEER_ID_MARK_BYTE] & SPEER_PEER_ID_MARK) != 0;
}

// ---- what a channel trusts and refuses of its peers ------------------------------

static const char* const kRefusedNames[SPEER_REFUSED_KINDS] = {
    "new program",  "unrequested block", "block size",         "partial room", "stalled partial",
    "address cap",  "candidates",        "requests over rate", "idle peer",    "first header",
    "forged block", "empty block",       "kept-out address",
};

void spsc_refused_addr(speer_data* spdata, int kind, uint32_t ip, uint16_t port) {
  if (kind < 0 || kind >= SPEER_REFUSED_KINDS) return;
  uint32_t n = ++spdata->nRefused[kind];
  if (n & (n - 1)) return;  // one line at the 1st, 2nd, 4th, 8th ... time
  fprintf(stderr, "refused %s from %x:%u (%u so far)\n", kRefusedNames[kind], ntohl(ip), ntohs(port), n);
}

void spsc_refused(speer_data* spdata, int kind, speer_tag* sio) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (sio && sio->psock) speer_peername(sio, &ip, &port);
  spsc_refused_addr(spdata, kind, ip, port);
}

int spsc_is_listed_source(speer_data* spdata, speer_tag* sio) {
  static const uint8_t zero[8] = {0};
  if (!sio || !sio->psock || spdata->ipSource == 0) return 0;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (speer_peername(sio, &ip, &port) != 0 || ip != spdata->ipSource) return 0;
  // Our own connection to the address and port dialled; or, either way, one
  // from that address that carries the id the broker listed (an inbound
  // one comes from a port of the source's choosing).
  int dir = sio->state & 0xf;
  if (dir == SPEER_STATE_OUT && port == spdata->portSource) return 1;
  return (dir == SPEER_STATE_OUT || dir == SPEER_STATE_IN) && memcmp(spdata->source.peerID, zero, 8) != 0 &&
         memcmp(sio->remotePeer.peerID, spdata->source.peerID, 8) == 0;
}

int spsc_is_checked_cache_or_so(speer_data* spdata, speer_tag* sio) {
  return IsCacheOrSo(sio) && spsc_is_listed_source(spdata, sio);
}

// ---- one address's share of the slots ----------------------------------------------

// Whether an inbound connection is being refused: it gets the peers list
// (and the stream header when it asks for it) and is closed.
static bool is_refusing(const speer_tag* p) { return p->FM == SPEER_FM_REFUSED || p->FM == SPEER_FM_REFUSING; }

// A connection that still holds its slot: not marked for deletion, nor
// being refused.
static bool is_live(const speer_tag* p) { return p && !(p->state & SPEER_STATE_DELETE) && !is_refusing(p); }

uint32_t spsc_conn_addr(speer_data* spdata, speer_tag* sio) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if ((speer_peername(sio, &ip, NULL) != 0 || ip == 0) && (sio->state & 0xf) == SPEER_STATE_OUT)
    speer_dial_addr(spdata, &sio->remotePeer, &ip, &port);
  return ip;
}

int spsc_refusing_peers(speer_data* spdata, uint32_t ip, int* atIp) {
  int n = 0, at = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || !is_refusing(p)) continue;
    ++n;
    uint32_t pip = 0;
    if (atIp && p->psock && speer_peername(p, &pip, NULL) == 0 && pip == ip) ++at;
  }
  if (atIp) *atIp = at;
  return n;
}

int spsc_live_peers(speer_data* spdata, speer_tag* skip) {
  int n = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (is_live(p) && p != skip) ++n;
  }
  return n;
}

// The live connections of the slot (skip left out) with their addresses, at
// most SPSC_MAX_COUNTED of them: the walks below look at each once.
#define SPSC_MAX_COUNTED 256
namespace {
struct AddrCount {
  speer_tag* sio[SPSC_MAX_COUNTED];
  uint32_t ip[SPSC_MAX_COUNTED];
  int n = 0;
  // Connections at address a.
  int at(uint32_t a) const {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (ip[i] == a) ++k;
    return k;
  }
  // Different addresses, with `extra` counted when none of them is it.
  int distinct(uint32_t extra) const {
    int d = 0;
    bool seen = false;
    for (int i = 0; i < n; ++i) {
      bool first = true;
      for (int j = 0; j < i && first; ++j)
        if (ip[j] == ip[i]) first = false;
      if (first) ++d;
      if (ip[i] == extra) seen = true;
    }
    return seen ? d : d + 1;
  }
};
}  // namespace

static void count_addrs(speer_data* spdata, speer_tag* skip, AddrCount* c) {
  c->n = 0;
  for (queue_elm* e = spdata->peers.head; e && c->n < SPSC_MAX_COUNTED; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!is_live(p) || p == skip) continue;
    c->sio[c->n] = p;
    c->ip[c->n] = spsc_conn_addr(spdata, p);
    ++c->n;
  }
}

static int fair_share_of(const speer_data* spdata, const AddrCount& c, uint32_t ip, int slots) {
  int share = slots / c.distinct(ip);
  return share > spdata->gcfg.nPeersPerAddress ? share : spdata->gcfg.nPeersPerAddress;
}

int spsc_connections_at(speer_data* spdata, speer_tag* skip, uint32_t ip) {
  AddrCount c;
  count_addrs(spdata, skip, &c);
  return c.at(ip);
}

int spsc_fair_share(speer_data* spdata, speer_tag* skip, uint32_t ip, int slots) {
  AddrCount c;
  count_addrs(spdata, skip, &c);
  return fair_share_of(spdata, c, ip, slots);
}

int spsc_inbound_slots(const speer_data* spdata) { return spdata->gcfg.nTotalPeers + spdata->gcfg.nConnectPeers; }

// What a connection has done for the swarm lately: its download and upload
// rates, counted only while it delivered a block or was served one within
// tmDisplaceMin (a rate is only brought up to date when bytes move).
static uint64_t lately_done(const speer_data* spdata, const speer_tag* p, uint32_t now) {
  uint32_t last = p->tmLastUseful;
  if (p->tmLastServed && (!last || p->tmLastServed - last < 0x80000000u)) last = p->tmLastServed;
  if (!last || now - last > spdata->gcfg.tmDisplaceMin) return 0;
  return (uint64_t)p->statistic.downloadRate + (uint64_t)p->statistic.uploadRate;
}

// The time a connection was last of use, 0 for never: ties go to the one
// unused the longest.
static uint32_t last_used(const speer_tag* p) {
  uint32_t a = p->tmLastUseful, b = p->tmLastServed;
  if (!a) return b;
  if (!b) return a;
  return b - a < 0x80000000u ? b : a;
}

// 1 when a holder at ip was dropped to make room within tmPeerReconnectTimeout.
static int holder_dropped_at(speer_data* spdata, uint32_t ip) {
  uint32_t now = getNowTime();
  for (queue_elm* e = spdata->peersLog.head; e; e = e->next) {
    const peerAddrLog* lg = (const peerAddrLog*)e->pdata;
    if (lg && lg->ip == ip && ip != 0 && now - lg->tmAccess < spdata->gcfg.tmPeerReconnectTimeout) return 1;
  }
  return 0;
}

static speer_tag* give_way(speer_data* spdata, const AddrCount& c, uint32_t ip) {
  uint32_t now = getNowTime();
  int mine = c.at(ip);
  int most = 0;
  for (int i = 0; i < c.n; ++i) {
    int k = c.at(c.ip[i]);
    if (k > most) most = k;
  }
  // An address that holds more than one beyond the newcomer's gives way
  // first; otherwise whoever has done least lately. A young connection is
  // spared, unless its address holds more than its fair share.
  bool heavy = most > mine + 1;
  bool over = heavy && most > fair_share_of(spdata, c, ip, spsc_inbound_slots(spdata));
  speer_tag* victim = NULL;
  uint64_t vDone = 0;
  uint32_t vUsed = 0;
  for (int i = 0; i < c.n; ++i) {
    speer_tag* p = c.sio[i];
    if (heavy && c.at(c.ip[i]) != most) continue;
    if (!over && now - p->tmCreate < spdata->gcfg.tmDisplaceMin) continue;
    if (spsc_is_listed_source(spdata, p)) continue;
    uint64_t done = lately_done(spdata, p, now);
    uint32_t used = last_used(p);
    // Never used sorts before any use; otherwise the older use first.
    bool older = used != vUsed && (used == 0 || (vUsed != 0 && vUsed - used < 0x80000000u));
    if (!victim || done < vDone || (done == vDone && older)) {
      victim = p;
      vDone = done;
      vUsed = used;
    }
  }
  return victim;
}

speer_tag* spsc_give_way(speer_data* spdata, speer_tag* newcomer, uint32_t ip) {
  AddrCount c;
  count_addrs(spdata, newcomer, &c);
  return give_way(spdata, c, ip);
}

int spsc_admit(speer_data* spdata, speer_tag* newcomer, uint32_t ip) {
  AddrCount c;
  count_addrs(spdata, newcomer, &c);
  int slots = spsc_inbound_slots(spdata);
  if (c.n < slots) return SPSC_ADMIT_ROOM;
  if (c.at(ip) >= fair_share_of(spdata, c, ip, slots)) return SPSC_REFUSE_SHARE;
  speer_peersLog_expire(spdata);
  if (holder_dropped_at(spdata, ip)) return SPSC_REFUSE_FULL;
  // The role may name who makes room in place of the give-way choice (the
  // source's program does); either way one connection goes.
  sprd_run* run = spdata->run;
  speer_tag* victim = run && run->role->make_room ? run->role->make_room(run, ip) : give_way(spdata, c, ip);
  if (!victim) return SPSC_REFUSE_FULL;
  uint32_t vip = spsc_conn_addr(spdata, victim);
  sp_log("gave way: %x for a newcomer from %x\n", ntohl(vip), ntohl(ip));
  speer_peersLog_add_holder(spdata, victim->remotePeer.peerID, vip);
  victim->state |= SPEER_STATE_DELETE;
  return SPSC_ADMIT_GAVE_WAY;
}

int spsc_outbound_full(speer_data* spdata, uint32_t ip) {
  AddrCount c;
  count_addrs(spdata, NULL, &c);
  // Room for every candidate of other addresses as well: no pressure.
  int wanted = c.n;
  for (queue_elm* e = spdata->peersList.head; e && wanted < spdata->gcfg.nTotalPeers; e = e->next) {
    const peerAddrList* cand = (const peerAddrList*)e->pdata;
    uint32_t cip = 0;
    uint16_t port = 0;
    if (cand) speer_dial_addr(spdata, &cand->pAddr, &cip, &port);
    if (cand && cip != ip) ++wanted;
  }
  if (wanted < spdata->gcfg.nTotalPeers) return 0;
  return c.at(ip) >= fair_share_of(spdata, c, ip, spdata->gcfg.nTotalPeers);
}

// A connection past its handshake: the running phase, with the stream header
// requested on it (10) or not (9).
static bool is_running(const speer_tag* sio) { return sio->FM == SPEER_FM_RUNNING || sio->FM == SPEER_FM_HEADER_ASKED; }

// Unlinks the element and releases its connection.
static void close_peer(speer_data* spdata, queue_elm* e) {
  speer_tag* sio = (speer_tag*)e->pdata;
  queue_del(&spdata->peers, e);
  speer_close(sio, spdata);
}

// ---- the turn's rules -----------------------------------------------------------

// A peer is silent when its last block map is more than 30 s old, or, without
// any block map, when it was created more than 30000 ms ago (time base).
static bool is_silent(const speer_tag* sio, uint32_t now) {
  if (sio->tmLastBlockStatus != 0) return now - sio->tmLastBlockStatus > (uint32_t)SPSC_SILENT_SECONDS * 1000u;
  return now - sio->tmCreate > (uint32_t)SPSC_SILENT_NOMAP_MS;
}

// A running peer is idle when for tmPeerIdleTimeout it has neither
// delivered a block nor had a block of ours queued for it; maps alone do
// not keep it. Idle peers are dropped only while the slot holds at least
// nTotalPeers connections, and never the source the broker listed.
static bool is_idle(speer_data* spdata, speer_tag* sio, uint32_t now) {
  if (!is_running(sio)) return false;
  uint32_t since = last_used(sio);
  if (!since) since = sio->tmCreate;
  if (now - since <= spdata->gcfg.tmPeerIdleTimeout) return false;
  return !spsc_is_checked_cache_or_so(spdata, sio);
}

void spsc_drop_silent(speer_data* spdata) {
  uint32_t now = getNowTime();
  bool full = spdata->peers.size >= spdata->gcfg.nTotalPeers;
  queue_elm* e = spdata->peers.head;
  while (e) {
    queue_elm* next = e->next;
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio) {
      queue_del(&spdata->peers, e);
    } else if (is_silent(sio, now)) {
      close_peer(spdata, e);
    } else if (full && is_idle(spdata, sio, now)) {
      spsc_refused(spdata, SPEER_REFUSED_IDLE, sio);
      // A holder dropped to make room does not come straight back.
      speer_peersLog_add_holder(spdata, sio->remotePeer.peerID, spsc_conn_addr(spdata, sio));
      close_peer(spdata, e);
      full = spdata->peers.size >= spdata->gcfg.nTotalPeers;
    }
    e = next;
  }
}

// Opens a connection to the candidate over the transport both link types
// allow: reliable UDP, set up through the reporter (else the candidate's
// super node, else directly), when both have the UDP bit; TCP otherwise.
static speer_tag* connect_candidate(speer_data* spdata, const peerAddrList* cand) {
  uint32_t mine = spdata->spglb->linkType;
  uint16_t theirs = ntohs(cand->pAddr.linkType);
  if ((mine & SPEER_LINK_UDP) && (theirs & SPEER_LINK_UDP))
    return speer_connect_udp_relay(spdata, &cand->pAddr, cand->ipFrom, cand->portFrom);
  return speer_connect(spdata, &cand->pAddr);
}

// Step 4 of the turn: at most one new connection. 0, SPSC_ECONNECT or
// SPSC_ENOCAND.
static int admit_one(speer_data* spdata) {
  for (;;) {
    peerAddrList* cand = (peerAddrList*)queue_get(&spdata->peersList, NULL, QUEUE_HEAD);
    if (!cand) return SPSC_ENOCAND;
    if (speer_is_self(spdata, &cand->pAddr)) {
      free(cand);
      continue;
    }
    speer_tag* have = speer_is_connected(spdata, &cand->pAddr);
    if (have) {
      // A relayed set-up still under way: keep the candidate for later and
      // look again a little sooner.
      if (have->stat_connect == 0 && (ntohs(cand->pAddr.linkType) & SPEER_LINK_UDP) && cand->ipFrom != 0) {
        if (queue_insert(&spdata->peersList, cand, (int32_t)sizeof *cand, QUEUE_TAIL) < 0) free(cand);
        spdata->tmCheckPeers = getNowTime() - spdata->gcfg.tmPoorHealthNewPeer / 4;
        return 0;
      }
      free(cand);
      continue;
    }
    // The ban keeps a channel off peers that failed it while it has others;
    // a channel left without any dials them again rather than run dry.
    if (spdata->peers.size > 0 && speer_peersLog_exist(spdata, cand->pAddr.peerID)) {
      free(cand);
      continue;
    }

    // One address gets no more of the connections we open than of those we
    // accept: a peer that names many ports of its own cannot fill the slot.
    // The source the broker listed is always dialled.
    uint32_t ip = 0;
    uint16_t port = 0;
    speer_dial_addr(spdata, &cand->pAddr, &ip, &port);
    // An address kept out on evidence is not dialled under any id or port.
    if (speer_peersLog_kept_out(spdata, ip)) {
      spsc_refused_addr(spdata, SPEER_REFUSED_KEPT_OUT, ip, port);
      free(cand);
      continue;
    }
    if (!(ip == spdata->ipSource && port == spdata->portSource) && spsc_outbound_full(spdata, ip)) {
      spsc_refused_addr(spdata, SPEER_REFUSED_ADDRESS, ip, port);
      free(cand);
      continue;
    }

    speer_tag* sio = connect_candidate(spdata, cand);
    if (!sio) {
      free(cand);
      return SPSC_ECONNECT;
    }
    sio->hook = hook_sc_connect;
    if (queue_insert(&spdata->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL) < 0) {
      speer_close(sio, spdata);
      free(cand);
      return SPSC_ECONNECT;
    }
    sp_log("check_peers:%x:%d:\n", ntohl(cand->pAddr.ipExternal), ntohs(cand->pAddr.portExternal));
    free(cand);
    return 0;
  }
}

int spsc_check_peers(speer_data* spdata) {
  spsc_drop_silent(spdata);

  const global_config* cfg = &spdata->gcfg;
  if (spdata->peers.size > cfg->nTotalPeers) {
    uint32_t now = getNowTime();
    uint32_t spacing =
        spdata->blockInfo.nblockAvailable > cfg->nBlockPoorHealth ? cfg->tmGoodHealthNewPeer : cfg->tmPoorHealthNewPeer;
    if (now - spdata->tmCheckPeers < spacing) return 0;
    spdata->tmCheckPeers = now;
  }

  speer_peersLog_expire(spdata);

  if (spdata->peers.size <= cfg->nTotalPeers) {
    int r = admit_one(spdata);
    if (r < 0) return r;
  }

  if (spdata->peers.size > cfg->nTotalPeers) spsc_check_discard(spdata);
  return 0;
}

int spsc_check_discard(speer_data* spdata) {
  const global_config* cfg = &spdata->gcfg;
  uint32_t now = getNowTime();
  if (now - spdata->statisticDiscard.tmStart <= (uint32_t)SPSC_DISCARD_SPACING) return 0;

  int running = 0;
  queue_elm* victim = NULL;
  uint32_t victimRate = 0;
  uint64_t victimAvg = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio) continue;
    if (is_running(sio)) ++running;
    if (spsc_is_checked_cache_or_so(spdata, sio)) continue;
    uint32_t age = now - sio->tmCreate;
    if (age < cfg->tmDiscardMin) continue;

    uint32_t dn = sio->statistic.downloadRate;
    uint32_t up = sio->statistic.uploadRate;
    uint32_t rate = dn > up ? dn : up;
    sp_log("RATE:%d:%d:%d\n", (int)rate, (int)dn, (int)up);

    uint32_t secs = age / 1000;
    if (secs == 0) secs = 1;  // only with a discard age below one second
    uint64_t upAvg = sio->statistic.upSum / secs;
    uint64_t dnAvg = sio->statistic.dnSum / secs;
    uint64_t avg = upAvg > dnAvg ? upAvg : dnAvg;
    if (!victim || rate < victimRate || (rate == victimRate && avg < victimAvg)) {
      victim = e;
      victimRate = rate;
      victimAvg = avg;
    }
  }

  if (running < cfg->nTotalPeers) return 0;
  if (!victim || running <= spdata->peers.size / 3) return 0;

  speer_tag* sio = (speer_tag*)victim->pdata;
  spdata->statisticDiscard.tmStart = now;
  speer_peersLog_add(spdata, sio->remotePeer.peerID);
  close_peer(spdata, victim);
  return 1;
}

// ---- report and clock check -------------------------------------------------------

int speer_check_put_peer_info(speer_data* spdata, speer_tag** psio_broker) {
  uint32_t now = getNowTime();
  if (now - spdata->tmLastPutPeerInfo < spdata->gcfg.tmPutPeerInfoInterval) return 0;
  spdata->tmLastPutPeerInfo = now;
  if (!psio_broker) return 0;

  if (*psio_broker) {
    speer_close(*psio_broker, spdata);
    *psio_broker = NULL;
  }
  bool tcp = (spdata->spglb->linkType & SPEER_LINK_TCP) != 0;
  speer_tag* sio = tcp ? speer_connect(spdata, &spdata->brokerAddr) : speer_connect_udp(spdata, &spdata->brokerAddr, 0);
  if (!sio) return tcp ? SPEER_REPORT_ETCP : SPEER_REPORT_EUDP;
  sio->hook = hook_broker_put_peer_info;
  *psio_broker = sio;
  spdata->tmBroker = now;
  return 0;
}

// Distance in blocks between two block numbers, whichever is ahead.
static uint32_t block_distance(uint32_t a, uint32_t b) {
  uint32_t ab = a - b, ba = b - a;
  return ab < ba ? ab : ba;
}

void spdata_check_time_drift(speer_data* spdata) {
  uint32_t now = getNowTime();
  if (now - spdata->tmLastCheckTimeDrift < spdata->gcfg.tmCheckTimeDriftInterval) return;
  spdata->tmLastCheckTimeDrift = now;

  const block_info* mine = &spdata->blockInfo;
  speer_tag* nearest = NULL;
  uint32_t d = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio || sio->blockInfo.blockStart == 0) continue;
    uint32_t dist = block_distance(sio->blockInfo.blockStart, mine->blockStart);
    if (!nearest || dist < d) {
      nearest = sio;
      d = dist;
    }
  }
  if (!nearest) return;

  int32_t nblock = mine->nblock.load();
  int32_t avail = mine->nblockAvailable.load();
  if (nblock <= 0 || d >= (uint32_t)nblock) return;
  if ((int64_t)avail + (int64_t)d >= (int64_t)nblock) return;
  if (speer_count_nblockavailable(nearest) < avail) return;

  uint64_t drift = (uint64_t)spdata->streamCurrent.streamInfo.blockTime * d;
  if (drift > spdata->gcfg.tmTimeDriftMax) setStateTimeSync(1);
}

// ---- master election (present, never run) -------------------------------------------

static int send_master_msg(speer_tag* sio, uint8_t type, uint32_t value) {
  msg_peer_master m = {value};
  uint8_t buf[MSG_PEER_MASTER_SIZE];
  int len = msg_peer_master_write(buf, sizeof buf, type, &m);
  if (len < 0) return SPEER_ENOMEM;
  return speer_send(sio, buf, len, 0);
}

int speer_msg_put_peer_priority(speer_tag* sio, speer_data* spdata) {
  return send_master_msg(sio, MSG_PUT_PEERPRIORITY, (uint32_t)spdata->peerpriority);
}

int speer_msg_put_peer_master(speer_tag* sio, speer_data* spdata) {
  return send_master_msg(sio, MSG_PUT_PEERMASTER, (uint32_t)spdata->peerpriority);
}

int speer_msg_put_have_master(speer_tag* sio, speer_data* spdata) {
  return send_master_msg(sio, MSG_PUT_HAVEMASTER, spdata->pMaster.ipInternal != 0 ? 1u : 0u);
}

int judgeputpriority(speer_data* spdata, speer_tag* sio) {
  if (sio->remotePeer.ipExternal != spdata->ipExternal) return SPEER_PRIORITY_NONE;
  uint32_t self = ntohl(spdata->ipSelf);
  uint32_t other = ntohl(sio->remotePeer.ipInternal);
  if (self < other) return SPEER_PRIORITY_MASTER;
  if (self > other) return SPEER_PRIORITY_LOW;
  return SPEER_PRIORITY_HIGH;
}

int elevatemaster(speer_data* spdata) {
  spdata->peerpriority = SPEER_PRIORITY_MASTER;
  memset(&spdata->pMaster, 0, sizeof spdata->pMaster);
  memcpy(spdata->pMaster.peerID, spdata->spglb->peerID, 8);
  spdata->pMaster.ipExternal = spdata->ipExternal;
  spdata->pMaster.portExternal = spdata->portExternal;
  spdata->pMaster.ipInternal = spdata->ipSelf;
  spdata->pMaster.portInternal = spdata->portSelf;
  return spdata->peerpriority;
}

int demoteself(speer_data* spdata) {
  spdata->peerpriority = SPEER_PRIORITY_NONE;
  memset(&spdata->pMaster, 0, sizeof spdata->pMaster);
  return 0;
}

int internalpeer_size(speer_data* spdata) {
  int n = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    const speer_tag* sio = (const speer_tag*)e->pdata;
    if (sio && sio->remotePeer.ipExternal == spdata->ipExternal) ++n;
  }
  return n;
}
