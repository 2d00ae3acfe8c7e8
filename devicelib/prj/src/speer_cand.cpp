// The candidate list of a channel slot: merging reported records, refreshing
// and expiring entries, and the address rules the list shares with the
// connects (reporter address, dial address, which addresses may be dialled).
#include "speer_cand.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "speer_peer.h"
#include "speer_rules.h"
#include "splog.h"
#include "sptime.h"
#include "sptrace.h"

void speer_reporter_addr(speer_data* spdata, speer_tag* sio, uint32_t* ip, uint16_t* port) {
  *ip = 0;
  *port = 0;
  if (!sio) return;
  const peerAddr* r = &sio->remotePeer;
  if (r->ipExternal == spdata->spglb->ipExternal) {
    *ip = r->ipInternal;
    *port = r->portInternal;
  } else {
    *ip = r->ipExternal;
    *port = r->portExternal;
  }
}

void speer_dial_addr(speer_data* spdata, const peerAddr* p, uint32_t* ip, uint16_t* port) {
  if (p->ipExternal == spdata->spglb->ipExternal) {
    *ip = p->ipInternal;
    *port = p->portInternal;
  } else {
    *ip = p->ipExternal;
    *port = p->portExternal;
  }
}

// An address and port (network order) as host-order values for the trace hook.
#define HOST_ADDR(ip, port) ntohl(ip), (unsigned)ntohs(port)

static bool is_loopback(uint32_t ipNet) { return (ntohl(ipNet) >> 24) == 127; }

int speer_addr_dialable(speer_data* spdata, uint32_t ip, uint16_t port) {
  uint32_t h = ntohl(ip);
  if (h == 0 || port == 0) return 0;
  if ((h >> 28) == 0xE) return 0;  // multicast 224.0.0.0/4
  if (h == 0xFFFFFFFFu) return 0;  // broadcast
  if (is_loopback(ip) && !is_loopback(spdata->spglb->ipExternal)) return 0;
  return 1;
}

// The reporter address of sio as it is stored: 0 when it may not be dialled,
// or when the address it claimed is not the one its socket shows (else a
// peer could make every channel it talks to send set-up datagrams to an
// address of its choosing). The port cannot be checked: a TCP peer's is its
// connection's own.
static void relay_of(speer_data* spdata, speer_tag* sio, uint32_t* ip, uint16_t* port) {
  speer_reporter_addr(spdata, sio, ip, port);
  uint32_t seen = 0;
  if (*ip != 0 && (!speer_addr_dialable(spdata, *ip, *port) || !sio->psock || speer_peername(sio, &seen, NULL) != 0 ||
                   seen != *ip)) {
    *ip = 0;
    *port = 0;
  }
}

static bool same_candidate(const peerAddr* a, const peerAddr* b) {
  return a->ipExternal == b->ipExternal && memcmp(a->peerID, b->peerID, 8) == 0;
}

int speer_peersList_expire(speer_data* spdata) {
  NetWorkTraceInfo("enter speer_peersList_expire");
  uint32_t now = getNowTime();
  uint32_t timeout = spdata->gcfg.tmPeerAddrTimeout;
  int removed = 0;
  queue_elm* e = spdata->peersList.head;
  while (e) {
    queue_elm* next = e->next;
    peerAddrList* c = (peerAddrList*)e->pdata;
    if (c && now - c->tmUpdate >= timeout) {
      NetWorkTraceInfo("expire %08x:%u %08x:%u %08x:%u", HOST_ADDR(c->pAddr.ipExternal, c->pAddr.portExternal),
                       HOST_ADDR(c->pAddr.ipInternal, c->pAddr.portInternal), HOST_ADDR(c->ipFrom, c->portFrom));
      queue_del(&spdata->peersList, e);
      free(c);
      ++removed;
    }
    e = next;
  }
  return removed;
}

int speer_peersList_exist(speer_data* spdata, const peerAddr* ppeerAddr, speer_tag* sio) {
  NetWorkTraceInfo("speer_peersList_exist");
  for (queue_elm* e = spdata->peersList.head; e; e = e->next) {
    peerAddrList* c = (peerAddrList*)e->pdata;
    if (!c || !same_candidate(&c->pAddr, ppeerAddr)) continue;
    c->tmUpdate = getNowTime();
    if (sio) {
      relay_of(spdata, sio, &c->ipFrom, &c->portFrom);
      NetWorkTraceInfo("Peer %08x:%u %08x:%u update by %08x:%u %08x:%u",
                       HOST_ADDR(c->pAddr.ipExternal, c->pAddr.portExternal),
                       HOST_ADDR(c->pAddr.ipInternal, c->pAddr.portInternal),
                       HOST_ADDR(sio->remotePeer.ipExternal, sio->remotePeer.portExternal),
                       HOST_ADDR(sio->remotePeer.ipInternal, sio->remotePeer.portInternal));
    }
    return 1;
  }
  return 0;
}

// Whether a record describes this channel itself.
static bool is_own_record(speer_data* spdata, const peerAddr* p) {
  if (p->ipExternal == spdata->ipExternal && p->ipInternal == spdata->ipSelf && p->portInternal == spdata->portSelf)
    return true;
  // A record whose dial address is our own local one would connect the
  // channel to itself.
  uint32_t ip;
  uint16_t port;
  speer_dial_addr(spdata, p, &ip, &port);
  return spdata->ipSelf != 0 && ip == spdata->ipSelf && port == spdata->portSelf;
}

// The first source a broker list names is the one trusted for the run: a
// later list that puts a source elsewhere (a broker that restarted, or one
// misled) does not move that trust; it is said once.
static void note_source(speer_data* spdata, const peerAddr* p, uint32_t ip, uint16_t port) {
  if (spdata->ipSource == 0) {
    spdata->ipSource = ip;
    spdata->portSource = port;
    spdata->source = *p;
    return;
  }
  if ((ip == spdata->ipSource && port == spdata->portSource) || spdata->sourceMovedSaid) return;
  spdata->sourceMovedSaid = 1;
  sp_log("listed source kept at %x:%u; a later list names one at %x:%u\n", ntohl(spdata->ipSource),
          ntohs(spdata->portSource), ntohl(ip), ntohs(port));
}

int save_resource_peers(speer_tag* sio, speer_data* spdata, const peerAddr* records, int npeers) {
  NetWorkTraceInfo("save_resource_peers");
  speer_peersList_expire(spdata);
  uint32_t now = getNowTime();
  uint32_t ipFrom = 0;
  uint16_t portFrom = 0;
  relay_of(spdata, sio, &ipFrom, &portFrom);
  // One connection names at most nPeerAddrPerPeer new candidates in a
  // candidate's lifetime, so that no peer can fill the list alone.
  if (sio && now - sio->tmCandWindow >= spdata->gcfg.tmPeerAddrTimeout) {
    sio->tmCandWindow = now;
    sio->nCandAdded = 0;
  }
  bool capped = false;
  for (int i = 0; records && i < npeers; ++i) {
    const peerAddr* p = &records[i];
    if (is_own_record(spdata, p)) continue;
    uint32_t ip;
    uint16_t port;
    speer_dial_addr(spdata, p, &ip, &port);
    if (!speer_addr_dialable(spdata, ip, port)) continue;
    // The broker's list names the stream source (the mark in its id): the
    // one address and id the source's claims are checked against.
    if (!sio && (p->peerID[SPEER_PEER_ID_MARK_BYTE] & SPEER_PEER_ID_MARK)) note_source(spdata, p, ip, port);
    if (speer_peersList_exist(spdata, p, sio)) continue;
    // A full list takes nothing new; records already listed are still
    // refreshed above.
    if (queue_size(&spdata->peersList) >= spdata->gcfg.nPeerAddr) continue;
    if (sio && sio->nCandAdded >= spdata->gcfg.nPeerAddrPerPeer) {
      capped = true;
      continue;
    }
    peerAddrList* c = (peerAddrList*)malloc(sizeof *c);
    if (!c) continue;
    c->pAddr = *p;
    // A super node that may not be dialled is no relay either.
    if (p->ipSN != 0 && !speer_addr_dialable(spdata, p->ipSN, p->portSN)) {
      c->pAddr.ipSN = 0;
      c->pAddr.portSN = 0;
    }
    c->tmUpdate = now;
    c->ipFrom = ipFrom;
    c->portFrom = portFrom;
    if (queue_insert(&spdata->peersList, c, (int32_t)sizeof *c, QUEUE_TAIL) != 0) {
      free(c);
      continue;
    }
    if (sio) ++sio->nCandAdded;
    NetWorkTraceInfo("Queue insert %08x:%u %08x:%u %08x:%u", HOST_ADDR(p->ipExternal, p->portExternal),
                     HOST_ADDR(p->ipInternal, p->portInternal), HOST_ADDR(ipFrom, portFrom));
  }
  if (capped) spsc_refused(spdata, SPEER_REFUSED_CANDIDATES, sio);
  return 0;
}

int save_resource_peers_msg(speer_tag* sio, speer_data* spdata, const msg_put_stream_peerslist* m) {
  int n = m->count > 0 ? m->count : 0;
  if (n == 0) {
    save_resource_peers(sio, spdata, NULL, 0);
    return 0;
  }
  peerAddr* recs = (peerAddr*)malloc((size_t)n * sizeof *recs);
  if (!recs) return n;  // not listed: no memory for the copies
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (msg_put_stream_peerslist_record(m, i, &recs[k]) == 0) ++k;
  save_resource_peers(sio, spdata, recs, k);
  free(recs);
  return n;
}

void speer_peersList_clear(speer_data* spdata) {
  void* p;
  while ((p = queue_get(&spdata->peersList, NULL, QUEUE_HEAD)) != NULL) free(p);
}
