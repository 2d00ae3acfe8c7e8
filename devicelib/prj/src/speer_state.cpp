// Peer connection state functions: accepting on the listeners, the outbound
// and inbound hand-shakes, the stream-header wait and the running phase with
// its dispatch of received messages, for the client role and the
// originator role.
//
// Every received message is decoded through speer_msg_parse before a field
// of it is read, so a message shorter than what a step reads is refused (or,
// outside the hand-shakes, dropped) instead of read past its end.
#include "speer_state.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "psocket.h"
#include "spbuf.h"
#include "speer_cand.h"
#include "speer_na.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "spframe.h"
#include "splog.h"
#include "sprd_role.h"
#include "sptime.h"
#include "sptrace.h"

// A read result that ends the connection: no memory, closed, receive failed.
static bool read_is_fatal(int r) { return r == SPEER_EREADMEM || r == SPEER_ECLOSED || r == SPEER_ERECV; }

// The remote's external and internal address and port in host order, for
// the connection trace hook.
#define REMOTE_ADDRS(sio)                                                               \
  ntohl((sio)->remotePeer.ipExternal), (unsigned)ntohs((sio)->remotePeer.portExternal), \
      ntohl((sio)->remotePeer.ipInternal), (unsigned)ntohs((sio)->remotePeer.portInternal)

static int held_len(speer_tag* sio) { return sio->pmsg ? msg_len_host(sio->pmsg) : 0; }

// Decodes the held message as a peer message; false when it is too short
// for its type.
static bool parse_held(speer_tag* sio, speer_msg* m) {
  return sio->pmsg && speer_msg_parse(sio->pmsg, (size_t)held_len(sio), 0, m) == 0;
}

// Asks the remote for its peers while the candidate list is short.
static void ask_for_peers(speer_tag* sio, speer_data* spdata) {
  if (queue_size(&spdata->peersList) < spdata->gcfg.nPeerAddr / 2)
    speer_msg_get_stream_peerslist(sio, spdata, MSG_GET_STREAM_PEERSLIST);  // result not used
}

// A refusal is about to close the connection: give its answer the chance
// to leave first.
static int refuse_with(speer_tag* sio, speer_data* spdata, int sent) {
  if (sent < 0) return sent;
  speer_check_sndque(sio, spdata);
  return SPEER_EREFUSED;
}

static int source_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* h);
static int put_header(speer_tag* sio, speer_data* spdata);

// ---- accepting ---------------------------------------------------------------

static int listen_step(speer_tag* sio, speer_data* spdata, speer_hook installed) {
  sockaddr_in from;
  memset(&from, 0, sizeof from);
  int len = (int)sizeof from;
  PSOCKET* s = sio->psock->accept((sockaddr*)&from, &len);
  if (!s) return 0;
  // A channel with room takes every newcomer. At a full slot a newcomer
  // comes in when someone gives way, unless its address holds its fair share
  // already; one refused is told of the channel's peers and closed. The
  // reliable-UDP socket writes the address and the port only, never the
  // family: the address is read as it stands (0 only when none was written).
  uint32_t ip = from.sin_addr.s_addr;
  // An address kept out on evidence is closed at once, told nothing.
  if (speer_peersLog_kept_out(spdata, ip)) {
    spsc_refused_addr(spdata, SPEER_REFUSED_KEPT_OUT, ip, from.sin_port);
    s->close();
    delete s;
    return 0;
  }
  int admit = spsc_admit(spdata, NULL, ip);
  sprd_run* run = spdata->run;
  void (*joined)(sprd_run*, speer_tag*) = run ? run->role->peer.joined : NULL;
  if (admit < 0) {
    if (admit == SPSC_REFUSE_SHARE) spsc_refused_addr(spdata, SPEER_REFUSED_ADDRESS, ip, from.sin_port);
    speer_tag* refused = speer_accept_refused(spdata, s, ip, installed);
    if (refused && joined) joined(run, refused);
    return 0;
  }
  peerAddr zero;
  memset(&zero, 0, sizeof zero);
  speer_tag* in = speer_new(s, &zero, SPEER_STATE_IN);
  if (!in) {
    ConnectionTrace("accept fail");
    s->close();
    delete s;
    return 0;
  }
  in->stat_connect = 1;
  in->hook = installed;
  if (queue_insert(&spdata->peers, in, (int32_t)sizeof *in, QUEUE_TAIL) != 0) {
    speer_close(in, spdata);
    return 0;
  }
  if (joined) joined(run, in);
  return 0;
}

speer_tag* speer_accept_refused(speer_data* spdata, PSOCKET* s, uint32_t ip, speer_hook installed) {
  // Refusals that wait for their MSG_CONNECT are bounded, in all and from one
  // address, so that connections that never speak hold no sockets without
  // end; beyond that a refused newcomer is closed at once.
  int atIp = 0;
  int waiting = spsc_refusing_peers(spdata, ip, &atIp);
  speer_tag* in = NULL;
  if (waiting < spsc_inbound_slots(spdata) && atIp < spdata->gcfg.nPeersPerAddress) {
    peerAddr zero;
    memset(&zero, 0, sizeof zero);
    in = speer_new(s, &zero, SPEER_STATE_IN);
  }
  if (!in) {
    s->close();
    delete s;
    return NULL;
  }
  in->stat_connect = 1;
  in->hook = installed;
  in->FM = SPEER_FM_REFUSED;
  if (queue_insert(&spdata->peers, in, (int32_t)sizeof *in, QUEUE_TAIL) != 0) {
    speer_close(in, spdata);
    return NULL;
  }
  return in;
}

int hook_sc_listen(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  return listen_step(sio, (speer_data*)data, hook_sc_accept);
}

int hook_so_listen(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  return listen_step(sio, (speer_data*)data, hook_so_accept);
}

// ---- outbound hand-shake -------------------------------------------------------

int FM_connect_0(speer_tag* sio, speer_data* spdata) {
  int st = sio->psock->connect_state();
  if (st < 0) return SPEER_ESOCK;
  if (st == 0) return 0;
  sio->stat_connect = 1;
  int r = speer_msg_connect(sio, spdata);
  if (r < 0) return r;
  sio->FM = SPEER_FM_REQUESTED;
  // The listed source is asked for its header at once, while the slot has
  // none or has one from peers only: it answers even when it has no room
  // for us.
  if (sio->headerAskedEarly ||
      ((!spdata->streamCurrent.header || !spdata->headerChecked) && spsc_is_listed_source(spdata, sio))) {
    speer_msg_get_stream_header(sio, spdata);  // result not used
    sio->headerAskedEarly = 1;
    sio->tmHeaderWait = getNowTime();
  }
  return 0;
}

int FM_connect_2(speer_tag* sio, speer_data* spdata, int fmAccept) {
  int type = speer_read(sio, NULL);
  if (type < 0) {
    if (read_is_fatal(type)) ConnectionTrace("speer_read fail %d", type);
    return read_is_fatal(type) ? type : 0;
  }
  speer_msg m;
  bool ok = parse_held(sio, &m);
  switch (type) {
    case MSG_ACCEPT: {
      if (!ok) return SPEER_ESHORT;
      const msg_accept& a = m.u.accept;
      if (a.reserved != 0 && a.reserved != spdata->streamID) {
        ConnectionTrace("Connect out fail for different streamID=%x:%x %08x:%u %08x:%u", a.reserved, spdata->streamID,
                        REMOTE_ADDRS(sio));
        return SPEER_ESTREAM;
      }
      // A short accept carries no peer id: the candidate's stays.
      if (a.hasPeerID) {
        memcpy(sio->remotePeer.peerID, a.peerID, 8);
        sio->remoteVersion = a.version;
      }
      ConnectionTrace("Connect out %08x:%u %08x:%u", REMOTE_ADDRS(sio));
      sio->FM = fmAccept == SPEER_FM_RUNNING && sio->headerAskedEarly ? SPEER_FM_HEADER_ASKED : fmAccept;
      sio->tmCreate = getNowTime();
      ask_for_peers(sio, spdata);
      return 0;
    }
    case MSG_PUT_STREAM_PEERSLIST:
      // The remote is full and names other peers instead.
      if (!ok) return SPEER_EREFUSED;
      if (m.u.putPeers.streamID != spdata->streamID) {
        ConnectionTrace("Connect out peerlist and diff streamID=%x:%x %08x:%u %08x:%u", m.u.putPeers.streamID,
                        spdata->streamID, REMOTE_ADDRS(sio));
        return SPEER_ESTREAM;
      }
      ConnectionTrace("Connect out peerlist %d %08x:%u %08x:%u", (int)m.u.putPeers.count, REMOTE_ADDRS(sio));
      save_resource_peers_msg(sio, spdata, &m.u.putPeers);
      return SPEER_EREFUSED;
    case MSG_DENY:
      ConnectionTrace("Connect out deny %08x:%u %08x:%u", REMOTE_ADDRS(sio));
      return SPEER_EREFUSED;
    case MSG_PUT_RESOURCE_HEADER:
    case MSG_NEW_RESOURCE_HEADER:
      // The listed source answers the header request it was sent with
      // MSG_CONNECT (and tells a program it is about to switch to) before
      // its accept, or before the peers list of a refusal.
      if (sio->headerAskedEarly && spsc_is_listed_source(spdata, sio)) {
        if (type == MSG_NEW_RESOURCE_HEADER)
          return spdata->streamCurrent.header
                     ? speer_on_new_resource_header(sio, spdata, ok ? &m.u.header : NULL, held_len(sio))
                     : 0;
        return source_header(sio, spdata, ok ? &m.u.header : NULL);
      }
      ConnectionTrace("Connect out unknown msg %d %08x:%u %08x:%u", type, REMOTE_ADDRS(sio));
      return SPEER_EUNEXPECTED;
    default:
      ConnectionTrace("Connect out unknown msg %d %08x:%u %08x:%u", type, REMOTE_ADDRS(sio));
      return SPEER_EUNEXPECTED;
  }
}

static int outbound(speer_tag* sio, speer_data* spdata) {
  if (sio->FM == SPEER_FM_START) return FM_connect_0(sio, spdata);
  if (sio->FM == SPEER_FM_REQUESTED) return FM_connect_2(sio, spdata, SPEER_FM_RUNNING);
  return 0;
}

int hook_sc_connect(speer_tag* sio, void* data, fd_set* prfds) {
  int r = hook_sc(sio, data, prfds);
  if (r <= 0) return r;
  return outbound(sio, (speer_data*)data);
}

int hook_so_connect(speer_tag* sio, void* data, fd_set* prfds) {
  int r = hook_so(sio, data, prfds);
  if (r <= 0) return r;
  return outbound(sio, (speer_data*)data);
}

// ---- inbound hand-shake --------------------------------------------------------

// Marks for deletion the older connection of a peer that connected again:
// the first other connection with the same (non-zero) peer id, and only when
// it comes from the same address as the new one.
static void replace_older(speer_tag* sio, speer_data* spdata, const uint8_t* peerID) {
  static const uint8_t zero[8] = {0};
  if (memcmp(peerID, zero, 8) == 0) return;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || p == sio || memcmp(p->remotePeer.peerID, peerID, 8) != 0) continue;
    uint32_t ipOld = 0, ipNew = 0;
    uint16_t port = 0;
    ConnectionTrace("connect already");
    if (speer_peername(p, &ipOld, &port) == 0 && speer_peername(sio, &ipNew, &port) == 0 && ipOld == ipNew) {
      ConnectionTrace("speer_mark_del_connected");
      p->state |= SPEER_STATE_DELETE;
    }
    return;
  }
}

static int inbound_connect(speer_tag* sio, speer_data* spdata) {
  speer_msg m;
  if (!parse_held(sio, &m)) return SPEER_ESHORT;
  const msg_connect& c = m.u.connect;
  ConnectionTrace("hook_sc:MSG_CONNECT");
  if (c.streamID != spdata->streamID) {
    ConnectionTrace("diff stream id %08x %08x", c.streamID, spdata->streamID);
    return refuse_with(sio, spdata, speer_msg_deny(sio, MSG_DENY_WRONG_STREAM));
  }
  // One refused at its accept, or one whose slot filled up since it was
  // accepted (connections accepted elsewhere), by the address the socket
  // shows (the one in the message is only what the peer says): a header
  // request that came with the connect is still answered, then the peers
  // list. Connections marked for deletion or being refused hold no place.
  int most = spsc_inbound_slots(spdata);
  int others = spsc_live_peers(spdata, sio);
  uint32_t seen = 0;
  if (sio->FM == SPEER_FM_REFUSED || others >= most) {
    if (sio->FM != SPEER_FM_REFUSED && speer_peername(sio, &seen, NULL) == 0 &&
        spsc_connections_at(spdata, sio, seen) >= spsc_fair_share(spdata, sio, seen, most))
      spsc_refused(spdata, SPEER_REFUSED_ADDRESS, sio);
    ConnectionTrace("exceed max connection %u %u", (unsigned)others, (unsigned)most);
    sio->FM = SPEER_FM_REFUSING;
    sio->tmHeaderWait = getNowTime();
    return 0;
  }
  replace_older(sio, spdata, c.addr.peerID);
  sio->remotePeer = c.addr;
  sio->remoteVersion = c.version;
  ConnectionTrace("hook_sc_accept: %08x:%u %08x:%u", REMOTE_ADDRS(sio));
  int r = speer_msg_accept(sio, spdata->streamID, 9, spdata->spglb->peerID);
  if (r < 0) return r;
  sio->FM = SPEER_FM_RUNNING;
  ask_for_peers(sio, spdata);
  return 0;
}

// A connection refused for want of room: the stream header when it asks for
// it at once (a joining client asks the listed source with its MSG_CONNECT),
// then the peers list, and it is closed.
static int refusing(speer_tag* sio, speer_data* spdata) {
  int type = speer_read(sio, NULL);
  if (read_is_fatal(type)) return type;
  if (type < 0 && getNowTime() - sio->tmHeaderWait < SPEER_REFUSE_WAIT_MS) return 0;
  if (type == MSG_GET_STREAM_HEADER) {
    int r = put_header(sio, spdata);
    if (r < 0) return r;
  }
  return refuse_with(sio, spdata, speer_msg_put_stream_peerslist(sio, spdata));
}

static int inbound(speer_tag* sio, speer_data* spdata) {
  if (sio->FM == SPEER_FM_REFUSING) return refusing(sio, spdata);
  if (getNowTime() - sio->tmCreate > SPEER_HANDSHAKE_MS) return SPEER_ERECV;
  int type = speer_read(sio, NULL);
  if (type < 0) {
    if (read_is_fatal(type)) ConnectionTrace("speer_read fail %d", type);
    return read_is_fatal(type) ? type : 0;
  }
  switch (type) {
    case MSG_CONNECT:
      return inbound_connect(sio, spdata);
    case MSG_START_STREAM:
    case MSG_GET_STREAM_PEERSLIST:
      // Addresses of the channel's peers go only to a peer of the stream
      // that has completed its hand-shake.
      sp_log("\n\n\n\n%d\n\n\n\n", type);
      return SPEER_EUNEXPECTED;
    default:
      return SPEER_EUNEXPECTED;
  }
}

// The phases of an inbound hand-shake.
static bool in_handshake(const speer_tag* sio) {
  return sio->FM == SPEER_FM_START || sio->FM == SPEER_FM_REFUSED || sio->FM == SPEER_FM_REFUSING;
}

int hook_sc_accept(speer_tag* sio, void* data, fd_set* prfds) {
  int r = hook_sc(sio, data, prfds);
  if (r <= 0) return r;
  if (!in_handshake(sio)) return 0;
  return inbound(sio, (speer_data*)data);
}

int hook_so_accept(speer_tag* sio, void* data, fd_set* prfds) {
  speer_data* spdata = (speer_data*)data;
  int r = hook_so(sio, data, prfds);
  if (r <= 0) return r;
  if (!in_handshake(sio)) return 0;
  r = inbound(sio, spdata);
  if (r < 0 || sio->FM != SPEER_FM_RUNNING) return r;
  // The originator sizes the peer's map at once and exchanges maps early.
  int32_t n = spdata->blockInfo.nblock.load();
  if (n > 0 && !sio->blockInfo.blockMap) {
    sio->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockInfo.blockMap) return SPEER_EHDRMEM;
    sio->blockInfo.nblock = n;
  }
  sio->nLastBlockDiff = spdata->gcfg.nExchangeDiff + 1;
  return 0;
}

// ---- running phase -------------------------------------------------------------

// A received header message's record, checked once: whether it came whole
// and its stream parameters fit a window (speer_stream_info_fits).
static bool header_fits(const msg_put_stream_header* h) { return h && speer_stream_info_fits(&h->streamInfo, 0) == 0; }

// Takes a MSG_PUT_RESOURCE_HEADER (decoded and checked by the caller) as the
// channel's stream header and opens the window on it; ip/port is the
// observed address of the peer whose copy is taken (logged); trusted: it is
// the listed source's, so the header is checked. A header taken from peers
// (taken, the offer it won on) stays to be checked against the listed
// source's, and the connections that offered it are marked. A window that
// cannot be opened on it leaves nothing stored.
static int adopt_header(speer_data* spdata, const msg_put_stream_header* h, uint32_t ip, uint16_t port, bool trusted,
                        const header_offer* taken) {
  const stream_info& si = h->streamInfo;
  sp_log("hook_sc:MSG_PUT_RESOURCE_HEADE len=%d type=%d blockstart=%d  %x:%d\n",
         (int)(MSG_PUT_STREAM_HEADER_HEAD + h->sizeHeader), (int)si.type.load(), (int)si.blockStart, ip,
         (int)ntohs(port));
  int32_t size = h->sizeHeader;
  uint8_t* copy = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
  if (!copy) return SPEER_EHDRMEM;
  if (size > 0) memcpy(copy, h->header, (size_t)size);
  stream_object* so = &spdata->streamCurrent;
  stream_info before = so->streamInfo;
  so->streamInfo = si;
  so->header = copy;
  so->sizeHeader = size;
  if (spdata_init_block_sc(spdata) < 0) {
    // Nothing of the refused header stays.
    so->streamInfo = before;
    so->header = NULL;
    so->sizeHeader = 0;
    free(copy);
    return SPEER_EREADMEM;
  }
  spdata_init_config(spdata);
  spdata->headerChecked = trusted ? 1 : 0;
  for (int i = 0; taken && i < taken->nBackers; ++i)
    if (taken->from[i]) taken->from[i]->headerBacker = 1;
  speer_header_offers_clear(spdata);
  return 0;
}

int speer_header_is(const stream_object* so, const msg_put_stream_header* h) {
  if (!so->header || !h) return 0;
  const stream_info& si = h->streamInfo;
  const stream_info& c = so->streamInfo;
  return si.type.load() == c.type.load() && si.bps == c.bps && si.blockSize == c.blockSize &&
         si.blockTime == c.blockTime && si.blockBufferRatio == c.blockBufferRatio &&
         si.blockBufferSize == c.blockBufferSize && h->sizeHeader == so->sizeHeader &&
         memcmp(h->header, so->header, (size_t)so->sizeHeader) == 0;
}

// Whether the window a header message gives now overlaps the one open.
static bool same_window(speer_data* spdata, const msg_put_stream_header* h) {
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || h->streamInfo.blockTime == 0) return false;
  uint32_t d = spbuf_clock_start(&h->streamInfo, getNowTime()) - bi->blockStart;
  return d < (uint32_t)n || 0u - d < (uint32_t)n;
}

// Whether a header message carries the current program: every part of it,
// the window it gives included.
static bool is_current_header(speer_data* spdata, const msg_put_stream_header* h) {
  return speer_header_is(&spdata->streamCurrent, h) != 0 && same_window(spdata, h);
}

// Lets a connection forget all it holds that is sized to the window or
// points into it (before the window is opened again).
static void forget_window(speer_tag* p) {
  void* q;
  while ((q = queue_get(&p->sndqueBlock, NULL, QUEUE_HEAD)) != NULL) free(q);
  free(p->blockInfo.blockMap);
  p->blockInfo.blockMap = NULL;
  p->blockInfo.nblock = 0;
  free(p->blockReqMap);
  p->blockReqMap = NULL;
  free(p->blockQryMap);
  p->blockQryMap = NULL;
  free(p->blockQryTotalMap);
  p->blockQryTotalMap = NULL;
  p->nblockQryTotal = 0;
  free(p->calcelblock);
  p->calcelblock = NULL;
}

// The listed source's header (checked by the caller) against one taken
// from peers. The same: the header is checked. Another: the source's
// wins (with the same window shape it replaces the header in place, the
// blocks held stay; else the window opens again on it), the player-port
// clients see the new header and restart, and the peers that offered the
// other one are dropped and kept off for a while when nothing could be
// played with it (one that plays may be the program before a switch the
// source has made).
static int check_with_source(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* h) {
  spdata->headerChecked = 1;
  if (is_current_header(spdata, h)) return 0;
  const stream_info& si = h->streamInfo;
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_peername(sio, &ip, &port);
  sp_log("header taken from peers is not the listed source's: the source's is taken\n");
  stream_object* so = &spdata->streamCurrent;
  // A header that nothing could be played with is no honest peer's; one
  // that plays may be the program before a switch the source has made, so
  // its backers are not dropped for it.
  bool forged = !spframe_header_checkable(so);
  const stream_info& c = so->streamInfo;
  if (si.blockSize == c.blockSize && si.blockTime == c.blockTime && si.blockBufferSize == c.blockBufferSize &&
      same_window(spdata, h)) {
    int32_t size = h->sizeHeader;
    uint8_t* copy = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
    if (!copy) return SPEER_EHDRMEM;
    if (size > 0) memcpy(copy, h->header, (size_t)size);
    free(so->header);
    so->header = copy;  // a new address: every player-port client sees it replaced
    so->sizeHeader = size;
    so->streamInfo = si;
    spdata_init_config(spdata);
  } else {
    for (queue_elm* e = spdata->peers.head; e; e = e->next)
      if (e->pdata) forget_window((speer_tag*)e->pdata);
    spbuf_free_window(spdata);
    // The old header goes only once the new one is held, so that its
    // address differs.
    uint8_t* old = so->header;
    so->header = NULL;
    so->sizeHeader = 0;
    int r = adopt_header(spdata, h, ip, port, true, NULL);
    free(old);
    if (r < 0) return r;
  }
  spdata->headerChecked = 1;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || !p->headerBacker || p == sio) continue;
    if (!forged) {
      p->headerBacker = 0;
      continue;
    }
    spsc_refused(spdata, SPEER_REFUSED_FIRST_HEADER, p);
    speer_peersLog_add(spdata, p->remotePeer.peerID);
    p->state |= SPEER_STATE_DELETE;
  }
  return 0;
}

// A MSG_PUT_RESOURCE_HEADER from the listed source (h: its record, none
// when it came short): the first header, or the check of one taken from
// peers; once checked, further copies change nothing.
static int source_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* h) {
  if (!header_fits(h)) return SPEER_ESHORT;
  if (!spdata->streamCurrent.header) {
    uint32_t ip = 0;
    uint16_t port = 0;
    speer_peername(sio, &ip, &port);
    return adopt_header(spdata, h, ip, port, true, NULL);
  }
  // The source has switched to the program announced already: that confirms
  // it, and contradicts nothing of the current one.
  if (speer_header_is(&spdata->streamNew, h)) {
    spdata->newConfirmed = 1;
    spdata->headerChecked = 1;
    return 0;
  }
  if (spdata->headerChecked) return 0;
  return check_with_source(sio, spdata, h);
}

// ---- the first header ------------------------------------------------------------

void speer_header_offers_clear(speer_data* spdata) {
  for (header_offer& o : spdata->headerOffers) {
    free(o.msg);
    memset(&o, 0, sizeof o);
  }
}

void speer_stream_headers_free(speer_data* spdata) {
  stream_object* both[] = {&spdata->streamCurrent, &spdata->streamNew};
  for (stream_object* so : both) {
    free(so->header);
    so->header = NULL;
    so->sizeHeader = 0;
  }
  speer_header_offers_clear(spdata);
}

// Offset of the window start in a header message: the one field in which
// honest peers' copies of one header differ (each writes its own).
static const int kHeaderBlockStartAt = MSG_PUT_STREAM_HEADER_HEAD - 4;

// Two copies of one header name window starts less than a window apart:
// whichever backer's copy is taken, the window opens where the others' are.
static bool near_start(const uint8_t* a, const uint8_t* b) {
  uint32_t n = be16_get(a + kHeaderBlockStartAt - 2);
  uint32_t d = be32_get(a + kHeaderBlockStartAt) - be32_get(b + kHeaderBlockStartAt);
  return d < n || (uint32_t)(0u - d) < n;
}

static bool same_header(const header_offer& o, const uint8_t* msg, int len, bool exactStart) {
  if (o.len != len || memcmp(o.msg + 2, msg + 2, (size_t)kHeaderBlockStartAt - 2) != 0) return false;
  if (exactStart ? memcmp(o.msg + kHeaderBlockStartAt, msg + kHeaderBlockStartAt, 4) != 0 : !near_start(o.msg, msg))
    return false;
  return memcmp(o.msg + MSG_PUT_STREAM_HEADER_HEAD, msg + MSG_PUT_STREAM_HEADER_HEAD,
                (size_t)(len - MSG_PUT_STREAM_HEADER_HEAD)) == 0;
}

static bool backs(const header_offer& o, uint32_t ip) {
  for (int i = 0; i < o.nBackers; ++i)
    if (o.backers[i] == ip) return true;
  return false;
}

int speer_header_agree(const speer_data* spdata) {
  int k = spdata->gcfg.nHeaderAgree;
  return k < 1 ? 1 : k > SPEER_HEADER_BACKERS ? SPEER_HEADER_BACKERS : k;
}

// The vote of speer_header_vote; *which is the offer it counted on.
static int vote(speer_data* spdata, speer_tag* sio, const uint8_t* msg, int len, bool exactStart, int* contradicted,
                header_offer** which) {
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_peername(sio, &ip, &port);
  header_offer* same = NULL;
  header_offer* unused = NULL;
  bool others = false;
  if (contradicted) *contradicted = 0;
  if (which) *which = NULL;
  for (header_offer& o : spdata->headerOffers) {
    if (!o.msg) {
      if (!unused) unused = &o;
      continue;
    }
    if (same_header(o, msg, len, exactStart)) {
      // A copy whose window start lies between two offers' matches both: it
      // counts on the one its address backs already, never on a second.
      if (!same || backs(o, ip)) same = &o;
      continue;
    }
    others = true;
    if (backs(o, ip)) return 0;  // an address backs one header only
  }
  if (!same) {
    if (others && contradicted) *contradicted = 1;
    if (!unused) return 0;
    uint8_t* copy = (uint8_t*)malloc((size_t)len);
    if (!copy) return SPEER_EHDRMEM;
    memcpy(copy, msg, (size_t)len);
    same = unused;
    same->msg = copy;
    same->len = len;
    same->tmFirst = getNowTime();
    same->portFirst = port;
  }
  if (!backs(*same, ip) && same->nBackers < SPEER_HEADER_BACKERS) {
    same->backers[same->nBackers] = ip;
    same->from[same->nBackers] = sio;
    ++same->nBackers;
  }
  if (which) *which = same;
  return same->nBackers;
}

int speer_header_vote(speer_data* spdata, speer_tag* sio, const uint8_t* msg, int len, int exactStart,
                      int* contradicted) {
  return vote(spdata, sio, msg, len, exactStart != 0, contradicted, NULL);
}

void speer_header_offers_forget(speer_data* spdata, speer_tag* sio) {
  bool left = false;
  for (header_offer& o : spdata->headerOffers) {
    if (!o.msg) continue;
    int k = 0;
    for (int i = 0; i < o.nBackers; ++i) {
      if (o.from[i] == sio) continue;
      o.backers[k] = o.backers[i];
      o.from[k] = o.from[i];
      ++k;
    }
    for (int i = k; i < o.nBackers; ++i) {
      o.backers[i] = 0;
      o.from[i] = NULL;
    }
    o.nBackers = k;
    if (k > 0) continue;
    free(o.msg);
    memset(&o, 0, sizeof o);
    left = true;
  }
  // A header that is now offered alone is so from now on.
  if (!left) return;
  uint32_t now = getNowTime();
  for (header_offer& o : spdata->headerOffers)
    if (o.msg) o.tmFirst = now;
}

// A MSG_PUT_RESOURCE_HEADER offered while the slot has no header (h: its
// record, none when it came short).
static int offered_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* h) {
  if (spsc_is_listed_source(spdata, sio)) return source_header(sio, spdata, h);
  if (!header_fits(h)) return SPEER_ESHORT;
  // A window start the clock cannot reach is no header of this stream.
  if (!spbuf_start_reachable(&h->streamInfo, getNowTime())) {
    spsc_refused(spdata, SPEER_REFUSED_FIRST_HEADER, sio);
    return 0;
  }
  int len = held_len(sio);
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_peername(sio, &ip, &port);
  int contradicted = 0;
  header_offer* which = NULL;
  int backers = vote(spdata, sio, sio->pmsg, len, false, &contradicted, &which);
  if (backers < 0) return backers;
  if (backers == 0 || contradicted) spsc_refused(spdata, SPEER_REFUSED_FIRST_HEADER, sio);
  if (backers < speer_header_agree(spdata)) return 0;
  return adopt_header(spdata, h, ip, port, false, which);
}

// A header that has been offered alone, unopposed, for tmHeaderAlone is
// taken (a joining viewer that reaches a single peer still starts). A window
// that cannot be opened on it drops it.
static void lone_header_due(speer_data* spdata) {
  header_offer* lone = NULL;
  for (header_offer& o : spdata->headerOffers) {
    if (!o.msg) continue;
    if (lone) return;  // contradicted
    lone = &o;
  }
  if (!lone || getNowTime() - lone->tmFirst < spdata->gcfg.tmHeaderAlone) return;
  // The offer holds the bytes of a message checked when it came.
  msg_put_stream_header h;
  if (msg_put_stream_header_read(lone->msg, (size_t)lone->len, &h) < 0 ||
      adopt_header(spdata, &h, lone->backers[0], lone->portFirst, false, lone) < 0) {
    free(lone->msg);
    memset(lone, 0, sizeof *lone);
  }
}

// The running phase while the slot has no stream header.
static int header_wait(speer_tag* sio, speer_data* spdata) {
  if (sio->FM == SPEER_FM_RUNNING) {
    speer_msg_get_stream_header(sio, spdata);  // result not used
    sio->tmHeaderWait = getNowTime();
    sio->FM = SPEER_FM_HEADER_ASKED;  // asked once per connection
  }
  int type = speer_read(sio, NULL);
  if (read_is_fatal(type)) return type;
  if (type == MSG_PUT_RESOURCE_HEADER) {
    speer_msg m;
    int r = offered_header(sio, spdata, parse_held(sio, &m) ? &m.u.header : NULL);
    if (r < 0 || spdata->streamCurrent.header) return r;
  }
  lone_header_due(spdata);
  if (spdata->streamCurrent.header) return 0;
  // Anything else is dropped while the header is awaited.
  uint32_t limit = (uint32_t)(sio->keepalive > 0 ? sio->keepalive : 0) * 1000u + SPEER_HEADER_WAIT_EXTRA_MS;
  if (getNowTime() - sio->tmHeaderWait > limit) return SPEER_ERECV;
  return 0;
}

// The answer to a header request: the current header, and a program the
// slot is about to switch to.
static int put_header(speer_tag* sio, speer_data* spdata) {
  int r = speer_msg_put_stream_header(sio, spdata);
  if (r < 0 || !spdata->streamNew.header) return r;
  return speer_msg_new_resource_header(sio, spdata, &spdata->streamNew);
}

int speer_ask_source(speer_data* spdata) {
  if (spdata->ipSource == 0) return 0;
  uint32_t now = getNowTime();
  if (spdata->tmSourceAsked != 0 && now - spdata->tmSourceAsked < SPEER_SOURCE_ASK_MS) return 0;
  spdata->tmSourceAsked = now ? now : 1;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || (p->state & SPEER_STATE_DELETE) || !spsc_is_listed_source(spdata, p)) continue;
    if (p->FM == SPEER_FM_START && (p->state & 0xf) == SPEER_STATE_OUT) {
      p->headerAskedEarly = 1;  // asked with its MSG_CONNECT
      return 1;
    }
    if (p->FM < SPEER_FM_RUNNING && p->FM != SPEER_FM_REQUESTED) continue;
    speer_msg_get_stream_header(p, spdata);  // result not used
    if (p->FM == SPEER_FM_REQUESTED) p->headerAskedEarly = 1;
    if (p->FM == SPEER_FM_RUNNING) p->FM = SPEER_FM_HEADER_ASKED;
    p->tmHeaderWait = now;
    return 1;
  }
  // No connection to it: one is opened, which asks with its MSG_CONNECT.
  const peerAddr* src = &spdata->source;
  if (src->ipExternal == 0 || !speer_addr_dialable(spdata, spdata->ipSource, spdata->portSource)) return 0;
  bool udp = (spdata->spglb->linkType & SPEER_LINK_UDP) && (ntohs(src->linkType) & SPEER_LINK_UDP);
  speer_tag* c = udp ? speer_connect_udp(spdata, src, 0) : speer_connect(spdata, src);
  if (!c) return 0;
  c->hook = hook_sc_connect;
  c->headerAskedEarly = 1;
  if (queue_insert(&spdata->peers, c, (int32_t)sizeof *c, QUEUE_TAIL) != 0) {
    speer_close(c, spdata);
    return 0;
  }
  return 1;
}

// Sends our list of peers when the interval since the last one has passed.
static int put_peers_due(speer_tag* sio, speer_data* spdata, uint32_t now, bool* sent) {
  *sent = false;
  if (now - sio->tmLastPutPeerAddr < spdata->gcfg.tmPutPeerAddrInterval) return 0;
  sio->tmLastPutPeerAddr = now;
  *sent = true;
  return speer_msg_put_stream_peerslist(sio, spdata);
}

// One received message of the running phase. The originator serves a
// subset of the types.
static int dispatch(speer_tag* sio, speer_data* spdata, int type, bool originator) {
  // Decoded once here; every handler below takes the record.
  speer_msg m;
  bool ok = parse_held(sio, &m);
  int len = held_len(sio);
  if (originator) {
    switch (type) {
      case MSG_GET_STREAM_PEERSLIST:
      case MSG_PUT_STREAM_PEERSLIST:
      case MSG_GET_STREAM_HEADER:
      case MSG_GET_BLOCK_INFO:
      case MSG_EXCHANGE_BLOCK_INFO:
      case MSG_GET_PEER_INFO:
      case MSG_PUT_PEER_INFO:
      case MSG_GET_BLOCK_DATA:
        break;
      default:
        return 0;
    }
  }
  switch (type) {
    case MSG_GET_STREAM_PEERSLIST: {
      // Only a request for this channel's stream is answered.
      if (!ok || m.u.getPeers.streamID != spdata->streamID) return 0;
      bool sent;
      int r = put_peers_due(sio, spdata, getNowTime(), &sent);
      return sent ? r : 0;
    }
    case MSG_PUT_STREAM_PEERSLIST: {
      // A list shorter than its head carries no records.
      int n = ok ? (int)m.u.putPeers.count : 0;
      sp_log("exchange peerAddr:npeers=%d ", n);
      sp_log("%x:%d\n", sio->remotePeer.ipExternal, (int)ntohs(sio->remotePeer.portExternal));
      if (ok)
        save_resource_peers_msg(sio, spdata, &m.u.putPeers);
      else
        save_resource_peers(sio, spdata, NULL, 0);
      return 0;
    }
    case MSG_GET_STREAM_HEADER:
      if (!ok) return 0;
      return put_header(sio, spdata);
    case MSG_PUT_RESOURCE_HEADER:
      // With a header: only the listed source's copy is read, the check of
      // one taken from peers.
      if (originator || !spsc_is_listed_source(spdata, sio)) return 0;
      return source_header(sio, spdata, ok ? &m.u.header : NULL);
    case MSG_GET_BLOCK_INFO:
      return speer_msg_exchange_block_info(sio, spdata, 0);
    case MSG_EXCHANGE_BLOCK_INFO:
      return speer_on_exchange_block_info(sio, spdata, ok ? &m.u.blockInfo : NULL, len);
    case MSG_GET_PEER_INFO:
      return speer_msg_put_peer_info(sio, spdata);
    case MSG_PUT_PEER_INFO:
      return spso_msg_put_peer_status(sio, spdata);
    case MSG_NEW_RESOURCE_HEADER:
      return speer_on_new_resource_header(sio, spdata, ok ? &m.u.header : NULL, len);
    case MSG_GET_BLOCK_DATA: {
      int r = speer_on_get_block_data(sio, spdata, ok ? &m.u.getBlock : NULL, len);
      if (r < 0) return r;
      return speer_check_sndque(sio, spdata);
    }
    case MSG_PUT_BLOCK_DATA:
      return speer_on_put_block_data(sio, spdata, sio->pmsg, ok ? &m.u.putBlock : NULL, len);
    case MSG_PUT_BLOCK_DATA_OFFSET:
      return speer_on_put_block_data_offset(sio, spdata, sio->pmsg, ok ? &m.u.putBlockOffset : NULL, len);
    case MSG_CANCEL_BLOCK:
      speer_on_cancel_block(sio, spdata, ok ? &m.u.cancel : NULL, len);
      return 0;
    default:
      return 0;
  }
}

// The running phase with a stream header (always, for the originator).
static int serve(speer_tag* sio, speer_data* spdata, bool originator) {
  if (!originator && !spdata->headerChecked && sio->FM == SPEER_FM_RUNNING && spsc_is_listed_source(spdata, sio)) {
    speer_msg_get_stream_header(sio, spdata);  // result not used
    sio->FM = SPEER_FM_HEADER_ASKED;
  }
  if (blk_diff(sio, spdata) > 0) {
    int r = speer_msg_exchange_block_info(sio, spdata, 0);
    if (r < 0) return r;
    blk_diff_clear(sio, spdata);
  }
  uint32_t now = getNowTime();
  uint32_t peerInfoEvery = originator ? spdata->gcfg.tmPeerInfoTimeout : SPEER_PEER_INFO_MS;
  if (now - sio->tmLastPeerInfo > peerInfoEvery) {
    sio->tmLastPeerInfo = now;
    speer_msg_get_peer_info(sio);  // result not used
  }
  if (!originator) {
    bool sent;
    put_peers_due(sio, spdata, now, &sent);  // result not used
  }
  int type = speer_read(sio, NULL);
  if (type < 0) return read_is_fatal(type) ? type : 0;
  return dispatch(sio, spdata, type, originator);
}

int hook_sc(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  if (sio->FM < SPEER_FM_RUNNING) return 1;
  if (!spdata->streamCurrent.header) return header_wait(sio, spdata);
  return serve(sio, spdata, false);
}

int hook_so(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  // The originator's loop has no turn that closes connections marked for
  // deletion (one that gave way to a newcomer, or the older connection of a
  // peer that connected again): their state function ends them.
  if (sio->state & SPEER_STATE_DELETE) return SPEER_ECLOSED;
  if (sio->FM < SPEER_FM_RUNNING) return 1;
  return serve(sio, spdata, true);
}
