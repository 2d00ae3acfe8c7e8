// Connections of a channel slot: creating, opening, reading and closing
// them, finding a peer among them, the deletion mark, and two address
// helpers.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "psocket.h"
#include "psocket_udp.h"
#include "settings.h"
#include "spbuf.h"
#include "speer_peer.h"
#include "speer_state.h"
#include "splog.h"
#include "sptime.h"

// The read codes the core hands on from the socket layer unchanged.
static_assert((int)SPEER_EREADMEM == (int)PSOCKET_NOMEM, "read codes agree with psocket.h");
static_assert((int)SPEER_EBODY == (int)PSOCKET_BODY, "read codes agree with psocket.h");
static_assert((int)SPEER_EPREFIX == (int)PSOCKET_PREFIX, "read codes agree with psocket.h");
static_assert((int)SPEER_ENOTHING == (int)PSOCKET_NOTHING, "read codes agree with psocket.h");
static_assert((int)SPEER_ECLOSED == (int)PSOCKET_CLOSED, "read codes agree with psocket.h");
static_assert((int)SPEER_ERECV == (int)PSOCKET_RECVFAIL, "read codes agree with psocket.h");

// The tag starts zeroed, with empty send queues and their limits, and state set to inout.
// tmLastPutPeerAddr is dated 60000 ms before creation, so it already reads as a minute old. On
// NULL the caller still owns psock and must close it.
speer_tag* speer_new(PSOCKET* psock, const peerAddr* remotePeer, int inout) {
  speer_tag* sio = (speer_tag*)calloc(1, sizeof *sio);
  if (!sio) return NULL;
  sio->psock = psock;
  queue_init(&sio->sndque);
  sio->sndqueLimit = SPEER_SNDQUE_LIMIT;
  queue_init(&sio->sndqueBlock);
  sio->sndqueBlockLimit = SPEER_SNDQUE_BLOCK_LIMIT;
  sio->keepalive = 9;
  if (remotePeer) sio->remotePeer = *remotePeer;
  sio->state = inout;
  uint32_t now = getNowTime();
  sio->tmCreate = now;
  sio->tmLastPutPeerAddr = now - 60000;
  sio->tmQueueSizeFull = now;
  return sio;
}

// The address to reach a candidate at: its internal one when it sits behind
// the same public address as this process.
static void target_of(speer_data* spdata, const peerAddr* premote, sockaddr_in* sa) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  if (premote->ipExternal == spdata->spglb->ipExternal) {
    sa->sin_addr.s_addr = premote->ipInternal;
    sa->sin_port = premote->portInternal;
  } else {
    sa->sin_addr.s_addr = premote->ipExternal;
    sa->sin_port = premote->portExternal;
  }
}

// Opens a TCP connection to target_of's choice of address. On any failure the socket is closed and
// deleted here and NULL is returned; on success the tag owns the socket.
speer_tag* speer_connect(speer_data* spdata, const peerAddr* premote) {
  sockaddr_in sa;
  target_of(spdata, premote, &sa);
  PSOCKET* s = new PSOCKET(nullptr);
  if (!s->socket(spdata->host, AF_INET, SOCK_STREAM, 0)) {
    delete s;
    return NULL;
  }
  if (s->connect((const sockaddr*)&sa, (int)sizeof sa) < 0) {
    s->close();
    delete s;
    return NULL;
  }
  speer_tag* sio = speer_new(s, premote, SPEER_STATE_OUT);
  if (!sio) {
    s->close();
    delete s;
  }
  return sio;
}

// Opens a reliable-UDP connection, through a relay when one is given.
static speer_tag* connect_udp(speer_data* spdata, const peerAddr* premote, const sockaddr_in* relay) {
  if (!spdata->host) return NULL;
  sockaddr_in sa;
  target_of(spdata, premote, &sa);
  PSOCKET_UDP* s = new PSOCKET_UDP();
  if (!s->socket(spdata->host, AF_INET, SOCK_DGRAM, 0)) {
    delete s;
    return NULL;
  }
  // With a relay, the datagrams to sa go by way of the relay address; without one, sa is reached
  // directly.
  int r = relay ? s->connect_relay((const sockaddr*)&sa, (int)sizeof sa, (const sockaddr*)relay,
                                   (int)sizeof *relay)
                : s->connect((const sockaddr*)&sa, (int)sizeof sa);
  if (r < 0) {
    delete s;  // no slot was taken
    return NULL;
  }
  speer_tag* sio = speer_new(s, premote, SPEER_STATE_OUT);
  if (!sio) {
    s->close();
    delete s;
  }
  return sio;
}

speer_tag* speer_connect_udp(speer_data* spdata, const peerAddr* premote, int unused) {
  (void)unused;
  return connect_udp(spdata, premote, NULL);
}

// Picks the relay in this order: the address that reported the candidate (ipFrom), then the
// candidate's super node. With neither, it falls back to a direct reliable-UDP connect.
speer_tag* speer_connect_udp_relay(speer_data* spdata, const peerAddr* premote, uint32_t ipFrom,
                                   uint16_t portFrom) {
  sockaddr_in relay;
  memset(&relay, 0, sizeof relay);
  relay.sin_family = AF_INET;
  if (ipFrom != 0) {
    relay.sin_addr.s_addr = ipFrom;
    relay.sin_port = portFrom;
  } else if (premote->ipSN != 0) {
    relay.sin_addr.s_addr = premote->ipSN;
    relay.sin_port = premote->portSN;
  } else {
    return speer_connect_udp(spdata, premote, 0);
  }
  return connect_udp(spdata, premote, &relay);
}

speer_tag* speer_listen(speer_data* spdata, const char* ip, int port) {
  PSOCKET* s = new PSOCKET(nullptr);
  if (!s->socket(spdata->host, AF_INET, SOCK_STREAM, 0)) {
    delete s;
    return NULL;
  }
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // The port goes into sin_port without htons, so callers pass it in network order.
  sa.sin_port = (uint16_t)port;
  uint32_t addr = 0;
  // An address that does not resolve is not bound as "any address".
  if (ip && *ip && !_gethostaddr(ip, &addr)) {
    sp_log("%d %d %s\n", -1, EADDRNOTAVAIL, strerror(EADDRNOTAVAIL));
    s->close();
    delete s;
    return NULL;
  }
  sa.sin_addr.s_addr = addr;
  int r = s->bind((const sockaddr*)&sa, (int)sizeof sa);
  // errno is taken right after bind, before sp_log can change it; the result is logged whether or
  // not bind failed.
  int err = errno;
  sp_log("%d %d %s\n", r, err, strerror(err));
  if (r < 0 || s->listen(10) < 0) {
    s->close();
    delete s;
    return NULL;
  }
  peerAddr zero;
  memset(&zero, 0, sizeof zero);
  speer_tag* sio = speer_new(s, &zero, SPEER_STATE_LISTEN);
  if (!sio) {
    s->close();
    delete s;
  }
  return sio;
}

// ip and port are not used: the UDP socket listens wherever socket() placed it, with a backlog of
// 8.
speer_tag* speer_listen_udp(speer_data* spdata, const char* ip, int port) {
  (void)ip;
  (void)port;
  if (!spdata->host) return NULL;
  PSOCKET_UDP* s = new PSOCKET_UDP();
  if (!s->socket(spdata->host, AF_INET, SOCK_DGRAM, 0)) {
    delete s;
    return NULL;
  }
  s->listen(8);
  peerAddr zero;
  memset(&zero, 0, sizeof zero);
  speer_tag* sio = speer_new(s, &zero, SPEER_STATE_LISTEN);
  if (!sio) delete s;
  return sio;
}

static void free_queue_payloads(queue* q) {
  void* p;
  while ((p = queue_get(q, NULL, QUEUE_HEAD)) != NULL) free(p);
}

// The header offers and block requests are dropped first, and only when spdata is given, so that
// other holders can be asked at once. Then the socket and every buffer the tag owns are freed,
// together with the tag itself; sio must not be used afterwards.
void speer_close(speer_tag* sio, speer_data* spdata) {
  if (!sio) return;
  // What it offered of a first header or a new program leaves with it.
  if (spdata) speer_header_offers_forget(spdata, sio);
  // The blocks still asked of it may be asked of another holder at once.
  if (spdata) spbuf_release_requests(spdata, sio);
  if (sio->psock) {
    sio->psock->close();
    delete sio->psock;
  }
  free_queue_payloads(&sio->sndque);
  free_queue_payloads(&sio->sndqueBlock);
  free(sio->blockInfo.blockMap);
  free(sio->blockInfo.blockData);
  free(sio->blockReqMap);
  free(sio->blockQryMap);
  free(sio->blockQryTotalMap);
  free(sio->calcelblock);
  free(sio->pmsg);
  free(sio);
}

// Reads one message into pmsg; returns the socket's code or the length.
static int read_message(speer_tag* sio, int least) {
  // Each read first frees the previous message and clears both header pointers, so neither pointer
  // is left aimed at freed memory.
  free(sio->pmsg);
  sio->pmsg = NULL;
  sio->pmsgHdr = NULL;
  sio->pmsgHdrBroker = NULL;
  void* p = NULL;
  int r = sio->psock->recvpacket(&p);
  if (r < 0) return r;
  // A zero-length read counts as the peer having closed.
  if (r == 0) return SPEER_ECLOSED;
  uint8_t* m = (uint8_t*)p;
  // Never hand on a message whose length field disagrees with what arrived.
  if (r < MSG_HEADER_SIZE || msg_len_host(m) != r) {
    free(m);
    return SPEER_ERECV;
  }
  sio->pmsg = m;
  // A message shorter than least is still kept in pmsg, but the read reports SPEER_EUNEXPECTED, so
  // the callers' type lookup is skipped.
  if (r < least) return SPEER_EUNEXPECTED;
  return r;
}

int speer_read(speer_tag* sio, fd_set* prfds) {
  (void)prfds;
  int r = read_message(sio, MSG_HEADER_SIZE);
  if (r < 0) return r;
  sio->pmsgHdr = sio->pmsg;
  // Returns the header byte at offset 3, which callers treat as the message type; the broker
  // header keeps its type at offset 11.
  return sio->pmsg[3];
}

int speer_read_broker(speer_tag* sio, fd_set* prfds) {
  (void)prfds;
  int r = read_message(sio, MSG_HEADER_BROKER_SIZE);
  if (r < 0) return r;  // a broker message below its header is not taken
  sio->pmsgHdrBroker = sio->pmsg;
  return sio->pmsg[11];
}

int speer_peername(speer_tag* sio, uint32_t* ip, uint16_t* port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  int len = (int)sizeof sa;
  // The address and port come back in network order. A NULL out-parameter is skipped, and -1 means
  // no socket or getpeername failed.
  if (!sio->psock || sio->psock->getpeername((sockaddr*)&sa, &len) < 0) return -1;
  if (ip) *ip = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return 0;
}

// The first interface address that is up and not loopback.
static bool interface_address(uint32_t* ip) {
  ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    *ip = ((const sockaddr_in*)a->ifa_addr)->sin_addr.s_addr;
    found = true;
  }
  freeifaddrs(list);
  return found;
}

int speer_localname(uint32_t* ip, uint16_t* port) {
  if (!ip || !port) return -1;
  uint32_t target = 0;
  const qem_settings* settings = qem_settings_get();
  if (_gethostaddr(settings->localTarget, &target)) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
      sockaddr_in sa;
      memset(&sa, 0, sizeof sa);
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = target;
      sa.sin_port = htons(settings->localTargetPort);
      sockaddr_in me;
      memset(&me, 0, sizeof me);
      socklen_t len = sizeof me;
      bool ok = ::connect(fd, (const sockaddr*)&sa, sizeof sa) == 0 &&
                ::getsockname(fd, (sockaddr*)&me, &len) == 0 && me.sin_addr.s_addr != 0;
      ::close(fd);
      if (ok) {
        *ip = me.sin_addr.s_addr;
        *port = me.sin_port;
        return 0;
      }
    }
  }
  // No route to the target: an interface address, else loopback.
  *port = 0;
  if (!interface_address(ip)) *ip = htonl(INADDR_LOOPBACK);
  return 0;
}

// A dotted address is taken without a lookup; otherwise the first IPv4 result of getaddrinfo is
// used. It returns 1 on success and 0 on failure, and on failure *ip is left as it was.
int _gethostaddr(const char* name, uint32_t* ip) {
  if (!name || !*name) return 0;
  in_addr a;
  if (inet_pton(AF_INET, name, &a) == 1) {
    *ip = a.s_addr;
    return 1;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* res = NULL;
  if (getaddrinfo(name, NULL, &hints, &res) != 0 || !res) return 0;
  int ok = 0;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addr) {
      *ip = ((const sockaddr_in*)r->ai_addr)->sin_addr.s_addr;
      ok = 1;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

// Returns the first connection matching either the peer id or the external address and port. So a
// different id at the same public endpoint counts as already connected.
speer_tag* speer_is_connected(speer_data* spdata, const peerAddr* ppeerAddr) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p) continue;
    if (memcmp(p->remotePeer.peerID, ppeerAddr->peerID, 8) == 0) return p;
    if (p->remotePeer.ipExternal == ppeerAddr->ipExternal &&
        p->remotePeer.portExternal == ppeerAddr->portExternal)
      return p;
  }
  return NULL;
}

// Matching external address and port alone is enough to count as self.
int speer_is_self(speer_data* spdata, const peerAddr* ppeerAddr) {
  if (ppeerAddr->ipExternal == spdata->ipExternal && ppeerAddr->portExternal == spdata->portExternal)
    return 1;
  // Our own id is ours only at our own local address: another process whose
  // id happens to be the same (or a peer that copied ours) is someone else.
  return memcmp(ppeerAddr->peerID, spdata->spglb->peerID, 8) == 0 && ppeerAddr->ipInternal == spdata->ipSelf &&
         ppeerAddr->portInternal == spdata->portSelf;
}

// Only the first connection with this id is marked; it stays in the list until
// speer_check_del_connected closes it.
int speer_mark_del_connected(speer_data* spdata, const peerAddr* ppeerAddr) {
  const uint8_t* peerID = ppeerAddr->peerID;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (p && memcmp(p->remotePeer.peerID, peerID, 8) == 0) {
      p->state |= SPEER_STATE_DELETE;
      return 1;
    }
  }
  return 0;
}

int speer_check_del_connected(speer_data* spdata) {
  queue_elm* e = spdata->peers.head;
  while (e) {
    // next is read before the element is removed and the connection closed, since neither may be
    // touched after that.
    queue_elm* next = e->next;
    speer_tag* p = (speer_tag*)e->pdata;
    if (p && (p->state & SPEER_STATE_DELETE)) {
      queue_del(&spdata->peers, e);
      speer_close(p, spdata);
    }
    e = next;
  }
  return 0;
}
