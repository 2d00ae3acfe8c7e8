// The stream source's role (spsource.h): its start-up, its ports and broker
// link, and its turn on the channel turn's engine (sprd_role.h). The turn:
// the program's stop flag, select, the broker link (a refused report joins
// again at once), the peers phase with the source's hooks (the core's own
// map rule kept quiet, every message read shown to the program, the
// program's map sent to a running connection), the accepts (the core's
// admission; at a full slot the program names who makes room), the slide,
// then the program's phases (fill the window, hand out blocks), the report
// to the broker and the program's own report.
#include "spsource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "psocket.h"
#include "settings.h"
#include "spbuf.h"
#include "spdata_host.h"
#include "speer_broker.h"
#include "speer_na.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "speer_state.h"
#include "sprd_role.h"
#include "streamid.h"

// How long the source waits for input in one turn, in ms.
#define SPSOURCE_WAIT_MS 10
// ... and while a connection has block data its socket takes.
#define SPSOURCE_BUSY_WAIT_MS 1
// Pending connections on the source's reliable-UDP host.
#define SPSOURCE_HOST_BACKLOG 128
// A source's run never ends for want of peers.
#define SPSOURCE_NO_PEERS_TIMEOUT 0xffffffffu
// All addresses together are served this many times the stream rate at most
// (clients serve without that bound: their upload is their own cap's).
#define SPSOURCE_UPLOAD_RATE_FACTOR 8

struct spsource {
  speer_global_data* glb;  // the process record; slot 0 is the source's
  sprd_run run;            // the links, the listeners, the read set
  spsource_config cfg;     // its texts are the caller's, for the source's life
  spsource_handlers h;
  bool brokerTcp;      // the broker is reached over TCP (the link type's TCP-only bit)
  uint32_t slideFrom;  // the window start before this turn's slide
};

static spsource* src_of(sprd_run* run) { return (spsource*)run->roleData; }

int spsource_block_fits(uint64_t size) { return size != 0 && size <= SPEER_BLOCK_SIZE_MAX - 1; }

uint32_t spsource_stream_id(const char* text) { return STREAMID::STRtoINT(text, (int)strlen(text)); }

int spsource_settings_from_env() { return qem_settings_from_env(qem_settings_get()) != 0 ? -1 : 0; }

spsource* spsource_new() {
  spsource* src = new spsource();
  src->glb = new speer_global_data();
  return src;
}

void spsource_free(spsource* src) {
  if (!src) return;
  delete src->glb;
  delete src;
}

speer_data* spsource_slot(spsource* src) { return src->run.spdata; }

uint32_t spsource_peer_ip(speer_tag* sio) {
  uint32_t ip = 0;
  speer_peername(sio, &ip, nullptr);
  return ip;
}

void spsource_peer_text(speer_tag* sio, char* out, size_t cap) {
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_peername(sio, &ip, &port);
  in_addr a;
  a.s_addr = ip;
  snprintf(out, cap, "%s:%u %s", inet_ntoa(a), ntohs(port), speer_type(sio) == SPRD_SOCK_TCP ? "tcp" : "udp");
}

// ---- the source's phases ---------------------------------------------------------

// The program asked for the end.
static int32_t src_stop(sprd_run* run) { return *src_of(run)->h.stop ? SPRD_END_QUIT : SPRD_GO_ON; }

// Whether a connection has block data waiting that its socket takes now.
static bool src_output_ready(speer_data* sp) {
  for (queue_elm* e = sp->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (sio && sio->psock && queue_size(&sio->sndqueBlock) > 0 && sio->psock->sendable() > 0) return true;
  }
  return false;
}

// Waits a little for input on the connections, the listeners and the host;
// SPSOURCE_BUSY_WAIT_MS at most while block data waits for a socket that
// takes it: the send pump sends one piece of a block per connection and
// turn, so a full wait each turn would pace every viewer's download by the
// wait rather than by its link.
static int32_t src_wait(sprd_run* run) {
  int wait = src_output_ready(run->spdata) ? SPSOURCE_BUSY_WAIT_MS : SPSOURCE_WAIT_MS;
  spsc_select_read(&run->spdata->peers, run->sio_broker, run->sio_listen, run->sio_listen_udp, nullptr, &run->rfds,
                   wait);
  return SPRD_GO_ON;
}

// The broker link's state function. A broker that refused a report does
// not know the source (it was restarted): the source joins again at once.
// The run ends when the broker ended or refused the stream.
static int32_t src_broker(sprd_run* run) {
  spsource* src = src_of(run);
  speer_data* sp = run->spdata;
  speer_tag* broker = run->sio_broker;
  if (!broker) return SPRD_GO_ON;
  int r = broker->hook(broker, sp, &run->rfds);
  if (r >= 0) return SPRD_GO_ON;
  bool rejoin = speer_broker_wants_join(broker, sp);
  speer_close(broker, sp);
  run->sio_broker = nullptr;
  if (rejoin) {
    src->h.rejoin(src->h.self);
    run->sio_broker = sprd_broker_link(sp, src->brokerTcp);
    if (run->sio_broker) run->sio_broker->hook = hook_broker_connect;
  }
  if (r == SPEER_EQUIT) return SPRD_END_BROKER_QUIT;
  if (r == SPEER_EREFUSED) return SPRD_END_REFUSED;
  return SPRD_GO_ON;
}

// One accept on a listener: the core's own admission (any address while
// there is room; at a full slot an address to its fair share, someone giving
// way (it is closed at its next turn) for a newcomer below it; the hand-shake
// checks again). A full slot never keeps a newcomer out when the program
// names a connection to make room. The core's inbound hand-shake and the
// originator's running phase serve the peer.
static void src_accept_on(spsource* src, speer_tag* lsn) {
  if (!lsn) return;
  speer_data* sp = src->run.spdata;
  sockaddr_in sa;
  int salen = (int)sizeof sa;
  PSOCKET* ps = lsn->psock->accept((sockaddr*)&sa, &salen);
  if (!ps) return;
  uint32_t ip = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
  int admit = spsc_admit(sp, nullptr, ip);
  if (admit < 0) {
    // Refused: it still gets the stream header when it asks for it, and the
    // list of the channel's peers. The program sees it come and go.
    if (admit == SPSC_REFUSE_SHARE) spsc_refused_addr(sp, SPEER_REFUSED_ADDRESS, ip, sa.sin_port);
    speer_tag* refused = speer_accept_refused(sp, ps, ip, hook_so_accept);
    if (refused) src->h.joined(src->h.self, refused);
    return;
  }
  uint32_t now = getNowTime();
  // Connections being refused hold no place.
  if (queue_size(&sp->peers) - spsc_refusing_peers(sp, 0, nullptr) >= sp->gcfg.nTotalPeers + sp->gcfg.nConnectPeers) {
    speer_tag* victim = src->h.make_room(src->h.self, ip, now);
    if (victim) {
      uint32_t vip = spsource_peer_ip(victim);
      spsc_refused(sp, SPEER_REFUSED_IDLE, victim);
      src->h.dropping(src->h.self, victim, vip, now);
      for (queue_elm* e = sp->peers.head; e; e = e->next)
        if (e->pdata == victim) {
          queue_del(&sp->peers, e);
          break;
        }
      speer_close(victim, sp);
    }
  }
  speer_tag* sio = speer_new(ps, nullptr, SPEER_STATE_IN);
  if (!sio) {
    ps->close();
    delete ps;
    return;
  }
  sio->stat_connect = 1;
  sio->hook = hook_so_accept;
  if (queue_insert(&sp->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL) != 0) {
    speer_close(sio, sp);
    return;
  }
  src->h.joined(src->h.self, sio);
}

static int32_t src_accept(sprd_run* run) {
  spsource* src = src_of(run);
  src_accept_on(src, run->sio_listen);
  src_accept_on(src, run->sio_listen_udp);
  return SPRD_GO_ON;
}

// The window moves on with the clock; a source's window never ends the run
// (a stall only starts the slide's clock again).
static int32_t src_slide(sprd_run* run) {
  speer_data* sp = run->spdata;
  src_of(run)->slideFrom = sp->blockInfo.blockStart;
  if (spbuf_slide(sp, 0) == SPBUF_STALL) sp->tmLastSlide = getNowTime();
  return SPRD_GO_ON;
}

static int32_t src_fill(sprd_run* run) {
  spsource* src = src_of(run);
  src->h.fill(src->h.self, src->slideFrom);
  return SPRD_GO_ON;
}

static int32_t src_hand_out(sprd_run* run) {
  spsource* src = src_of(run);
  src->h.hand_out(src->h.self);
  return SPRD_GO_ON;
}

static int32_t src_turn_done(sprd_run* run) {
  spsource* src = src_of(run);
  src->h.turn_done(src->h.self);
  return SPRD_GO_ON;
}

// ---- the source's hooks on each connection ----------------------------------------

// The core's running phase would send the whole window's map by its own
// rule; the source sends the program's maps instead, so the rule is kept
// quiet.
static void src_before_call(sprd_run* run, speer_tag* sio) {
  speer_data* sp = run->spdata;
  int32_t n = sp->blockInfo.nblock;
  if (!sio->blockInfo.blockMap && n > 0) {
    sio->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
    if (sio->blockInfo.blockMap) {
      sio->blockInfo.nblock = n;
      sio->blockInfo.blockStart = sp->blockInfo.blockStart;
    }
  }
  sio->nLastBlockDiff = 0;
  sio->lastBlockStart = sp->blockInfo.blockStart;
}

static void src_after_call(sprd_run* run, speer_tag* sio, int r) {
  spsource* src = src_of(run);
  if (sio->pmsgHdr) src->h.read(src->h.self, sio, sio->pmsgHdr, (size_t)msg_len_host(sio->pmsgHdr));
  if (r >= 0 && sio->pmsgHdr && sio->pmsgHdr[3] == MSG_GET_STREAM_HEADER) src->h.header_asked(src->h.self, sio);
}

static int src_going_on(sprd_run* run, speer_tag* sio) {
  spsource* src = src_of(run);
  return sio->FM >= SPEER_FM_RUNNING ? src->h.send_map(src->h.self, sio) : 0;
}

static void src_closing(sprd_run* run, speer_tag* sio, int r) {
  spsource* src = src_of(run);
  src->h.left(src->h.self, sio, r);
}

static const sprd_phase source_phases[] = {
    src_stop,  src_wait, src_broker,   sprd_peers,  src_accept,
    src_slide, src_fill, src_hand_out, sprd_report, src_turn_done,
};

static const sprd_role source_role = {
    "source",
    source_phases,
    (int)(sizeof source_phases / sizeof source_phases[0]),
    {src_before_call, src_after_call, nullptr, src_going_on, src_closing},
};

// ---- start, ports, run, end ------------------------------------------------------

int spsource_start(spsource* src, const spsource_config* cfg, const spsource_handlers* h) {
  src->cfg = *cfg;
  src->h = *h;
  speer_global_data* g = src->glb;
  memset((void*)g, 0, sizeof *g);
  // The same clock as the clients: the start-up probes and synchronises.
  if (spchannel_init_sc(g, cfg->bind, "", "", 0, "", "", 0) != 0) return SPSOURCE_ECLOCK;
  g->peerID[SPEER_PEER_ID_MARK_BYTE] |= SPEER_PEER_ID_MARK;  // a source: never discarded by its peers
  spchannel_schedule_sc_init(g, cfg->bind, cfg->port, 0, 0, 0);
  speer_data* sp = &g->spdatas[0];
  memset(&src->run, 0, sizeof src->run);
  src->run.spdata = sp;
  src->run.spglb = g;
  src->run.role = &source_role;
  src->run.roleData = src;
  sp->streamID = cfg->streamID;
  sp->ipSelf = g->ipInternal;
  sp->ipExternal = g->ipExternal;
  sp->gcfg.tmNoPeersTimeout = SPSOURCE_NO_PEERS_TIMEOUT;
  sp->gcfg.tmPeerInfoTimeout = SPEER_PEER_INFO_MS;  // how often the originator asks a peer for its figures
  // Reports often, so that a broker that lost its table (restarted) lists
  // the source again within seconds, before new clients give up.
  sp->gcfg.tmPutPeerInfoInterval = cfg->reportMs;
  if (sp->gcfg.nUploadRateFactor == 0) sp->gcfg.nUploadRateFactor = SPSOURCE_UPLOAD_RATE_FACTOR;
  sp->blockServable = h->servable;

  // The stream: its header, and a window that starts at the present block.
  stream_object* so = &sp->streamCurrent;
  so->header = (uint8_t*)malloc((size_t)cfg->sizeHeader);
  if (!so->header) return SPSOURCE_ENOMEM;
  memcpy(so->header, cfg->header, (size_t)cfg->sizeHeader);
  so->sizeHeader = cfg->sizeHeader;
  so->packetSize = cfg->packetSize;
  so->streamInfo.type = cfg->type;
  so->streamInfo.bps = cfg->rate * 8;
  so->streamInfo.blockSize = cfg->blockSize;
  so->streamInfo.blockTime = cfg->blockTime;
  so->streamInfo.blockBufferRatio = 0;
  so->streamInfo.blockBufferSize = (uint16_t)cfg->nblock;
  so->streamInfo.blockStart = getNowTime() / cfg->blockTime;
  if (spdata_init_block_sc(sp) != 0) return SPSOURCE_EWINDOW;
  spdata_init_config(sp);
  // The source's window slides from the first turn on.
  sp->FM = SPDATA_FM_SLIDING;
  return 0;
}

// The slot's reliable-UDP host on the port (host order); false when it
// cannot take it.
static bool bind_host(speer_data* sp, const char* bind, uint16_t port) {
  in_addr a;
  if (inet_pton(AF_INET, bind, &a) != 1) return false;
  PHOST* host = spdata_host(sp);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(port);
  if (!host || host->bind((sockaddr*)&sa, (int)sizeof sa, SPSOURCE_HOST_BACKLOG) != 0) return false;
  sp->portSelf = htons(port);
  sp->portExternal = sp->portSelf;
  return true;
}

// With port 0 the system picks the TCP listener's port; when the host
// cannot take that port for reliable UDP, the listener is held to the end,
// so that each next try is a new pick.
static int open_any_port(spsource* src) {
  speer_data* sp = src->run.spdata;
  std::vector<speer_tag*> held;
  for (int i = 0; i < SPSOURCE_PORT_TRIES && !src->run.sio_listen; ++i) {
    speer_tag* t = speer_listen(sp, src->cfg.bind, 0);
    if (!t) break;
    sockaddr_in got;
    memset(&got, 0, sizeof got);
    int len = (int)sizeof got;
    t->psock->getsockname((sockaddr*)&got, &len);
    uint16_t port = ntohs(got.sin_port);
    if (port != 0 && bind_host(sp, src->cfg.bind, port)) {
      src->cfg.port = port;
      src->run.sio_listen = t;
    } else {
      held.push_back(t);
    }
  }
  for (speer_tag* t : held) speer_close(t, nullptr);
  return src->run.sio_listen ? 0 : SPSOURCE_ENOPORT;
}

int spsource_open(spsource* src) {
  speer_data* sp = src->run.spdata;
  const spsource_config* cfg = &src->cfg;
  if (cfg->port == 0) {
    int r = open_any_port(src);
    if (r != 0) return r;
  } else {
    if (!bind_host(sp, cfg->bind, cfg->port)) return SPSOURCE_EPORT;
    src->run.sio_listen = speer_listen(sp, cfg->bind, htons(cfg->port));
  }
  src->run.sio_listen_udp = speer_listen_udp(sp, cfg->bind, htons(cfg->port));
  if (!src->run.sio_listen) return SPSOURCE_ELISTEN;
  uint32_t brokerIp = 0;
  if (!_gethostaddr(cfg->brokerHost, &brokerIp)) return SPSOURCE_EBROKER_NAME;
  sp->brokerAddr.ipExternal = sp->brokerAddr.ipInternal = brokerIp;
  sp->brokerAddr.portExternal = sp->brokerAddr.portInternal = htons(cfg->brokerPort);
  src->brokerTcp = (src->glb->linkType & SPEER_LINK_TCP) != 0;
  src->run.sio_broker = sprd_broker_link(sp, src->brokerTcp);
  if (src->run.sio_broker) src->run.sio_broker->hook = hook_broker_connect;
  sp->tmLastPutPeerInfo = getNowTime();
  return 0;
}

uint16_t spsource_port(const spsource* src) { return src->cfg.port; }

int32_t spsource_run(spsource* src) {
  int32_t r;
  do {
    r = sprd_turn(&src->run);
  } while (r == SPRD_GO_ON);
  return r;
}

void spsource_end(spsource* src) {
  speer_data* sp = src->run.spdata;
  if (src->run.sio_broker) speer_close(src->run.sio_broker, sp);
  src->run.sio_broker = nullptr;
  if (src->run.sio_listen) speer_close(src->run.sio_listen, sp);
  src->run.sio_listen = nullptr;
  spsc_cleanup(sp);  // the quit report, the peers, the window, the host
  if (src->run.sio_listen_udp) speer_close(src->run.sio_listen_udp, sp);
  src->run.sio_listen_udp = nullptr;
}

void spsource_release(spsource* src) {
  stop_time_sync();
  spchannel_uninit_sc(src->glb);
}

// ---- blocks and maps ---------------------------------------------------------------

int spsource_put_block(spsource* src, uint32_t b, const uint8_t* data) {
  block_info* bi = &src->run.spdata->blockInfo;
  uint32_t size = src->cfg.blockSize;
  uint8_t* p = (uint8_t*)malloc(BLOCK_DATA_OFFSET + (size_t)size);
  if (!p) return -1;
  memcpy(p + BLOCK_DATA_OFFSET, data, size);
  // The stored block is the head of its MSG_PUT_BLOCK_DATA, then the data.
  uint32_t whole = BLOCK_DATA_OFFSET + size;
  be16_put(p, (uint16_t)(whole <= 0xffff ? whole : 0));
  p[2] = MSG_HEADER_VERSION;
  p[3] = MSG_PUT_BLOCK_DATA;
  be32_put(p + 4, b);
  be32_put(p + 8, size);
  p[12] = 0;
  int32_t slot = block_slot(bi, b);
  spbuf_slot_take(bi, slot, b, size, p);
  spbuf_slot_mark_held(bi, slot);
  return 0;
}

int spsource_pack_map(spsource* src, const uint8_t* bits, uint8_t map[SPSOURCE_MAP_BYTES]) {
  return bitwise_encode(map, 0, bits, src->run.spdata->blockInfo.nblock);
}

int spsource_send_map(spsource* src, speer_tag* sio, const uint8_t* map, int m) {
  speer_data* sp = src->run.spdata;
  msg_exchange_block_info msg = {sp->blockInfo.blockStart, m, map};
  uint8_t buf[256];
  int len = msg_exchange_block_info_write(buf, sizeof buf, &msg);
  if (len < 0) return SPEER_ENOMEM;
  speer_sndque_delete_msg_exchange(sio, sp);
  int r = speer_send(sio, buf, len, 0);
  return r < 0 ? r : 0;
}
