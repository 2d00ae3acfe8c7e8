// The stream source's role (spsource.h): its start-up, and its turn on the
// channel turn's engine (sprd_role.h), made of the core's own set-up steps
// and phases with the source's slots filled: the program's stop flag; the
// wait, short while block data waits; the broker link, where a refused
// report tells the program before the new join; the marked connections,
// each shown to the program as it goes; the peers phase with the source's
// hooks (the core's own map rule kept quiet, every message read shown to the
// program, the program's map sent to a running connection); the accepts,
// where at a full slot the program names who makes room; the slide, where a
// stall only starts its clock again; then the program's phases (fill the
// window, hand out blocks), the report to the broker and the program's own
// report; and the core's end.
#include "spsource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
// A source's run never ends for want of peers.
#define SPSOURCE_NO_PEERS_TIMEOUT 0xffffffffu
// All addresses together are served this many times the stream rate at most
// (clients serve without that bound: their upload is their own cap's).
#define SPSOURCE_UPLOAD_RATE_FACTOR 8

struct spsource {
  speer_global_data* glb = nullptr;  // the process record; slot 0 is the source's
  speer_global_data* own = nullptr;  // the one spsource_new made (none when bound to another)
  sprd_run run;                      // the links, the listeners, the read set
  spsource_config cfg;               // its texts are the caller's, for the source's life
  spsource_handlers h;
  int32_t endCode = SPRD_END_QUIT;  // what the run ended with
};

static_assert(SPSOURCE_PORT_TRIES == SPRD_PORT_TRIES, "the source's port tries are the core's");

static spsource* src_of(sprd_run* run) { return (spsource*)run->roleData; }

int spsource_block_fits(uint64_t size) { return size != 0 && size <= SPEER_BLOCK_SIZE_MAX - 1; }

uint32_t spsource_stream_id(const char* text) { return STREAMID::STRtoINT(text, (int)strlen(text)); }

int spsource_settings_from_env() { return qem_settings_from_env(qem_settings_get()) != 0 ? -1 : 0; }

spsource* spsource_new() {
  spsource* src = new spsource();
  src->glb = src->own = new speer_global_data();
  return src;
}

void spsource_free(spsource* src) {
  if (!src) return;
  delete src->own;
  delete src;
}

speer_data* spsource_slot(spsource* src) { return src->run.spdata; }

sprd_run* spsource_run_record(spsource* src) { return &src->run; }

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

// ---- the source's phases and slots ------------------------------------------------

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

// The wait is short, and SPSOURCE_BUSY_WAIT_MS at most while block data
// waits for a socket that takes it: the send pump sends one piece of a block
// per connection and turn, so a full wait each turn would pace every
// viewer's download by the wait rather than by its link.
static int src_wait_ms(sprd_run* run) {
  return src_output_ready(run->spdata) ? SPSOURCE_BUSY_WAIT_MS : SPSOURCE_WAIT_MS;
}

// A broker that refused a report does not know the source (it was
// restarted): the program is told before the source joins again.
static void src_rejoin(sprd_run* run) {
  spsource* src = src_of(run);
  src->h.rejoin(src->h.self);
}

// A source's window never ends the run: a stall only starts the slide's
// clock again.
static int32_t src_stalled(sprd_run* run) {
  run->spdata->tmLastSlide = getNowTime();
  return SPRD_GO_ON;
}

// At a full slot the program names who makes room for the newcomer; the one
// named is told, shown to the program as dropped, and closed by the marked
// phase of the next turn.
static speer_tag* src_make_room(sprd_run* run, uint32_t ip) {
  spsource* src = src_of(run);
  uint32_t now = getNowTime();
  speer_tag* victim = src->h.make_room(src->h.self, ip, now);
  if (!victim) return nullptr;
  spsc_refused(run->spdata, SPEER_REFUSED_IDLE, victim);
  src->h.dropping(src->h.self, victim, spsource_peer_ip(victim), now);
  return victim;
}

static int32_t src_fill(sprd_run* run) {
  spsource* src = src_of(run);
  src->h.fill(src->h.self, run->slideFrom);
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
  // A block request, as the core's running phase read it a moment ago.
  if (r >= 0 && sio->pmsgHdr && sio->pmsgHdr[3] == MSG_GET_BLOCK_DATA && sio->blockReqMap)
    src->h.asked(src->h.self, sio, sio->blockReqStart, sio->blockReqMap, run->spdata->blockInfo.nblock);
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

static void src_joined(sprd_run* run, speer_tag* sio) {
  spsource* src = src_of(run);
  src->h.joined(src->h.self, sio);
}

// The core's select, broker link, marked connections, peers, accepts and
// slide, with the program's phases after the slide and its report last.
static const sprd_phase source_phases[] = {
    src_stop,   sprd_wait, sprd_broker,  sprd_marked, sprd_peers,    sprd_listeners,
    sprd_slide, src_fill,  src_hand_out, sprd_report, src_turn_done,
};

// The record, slot by slot: the hooks on each connection, then the short
// wait, the program told of a rejoin, a stall that goes on, the program's
// choice at a full slot, the originator's hand-shake for newcomers, and no
// fallback ports.
static sprd_role source_role() {
  sprd_role r;
  memset(&r, 0, sizeof r);
  r.name = "source";
  r.phases = source_phases;
  r.nphases = (int)(sizeof source_phases / sizeof source_phases[0]);
  r.peer.before_call = src_before_call;
  r.peer.after_call = src_after_call;
  r.peer.going_on = src_going_on;
  r.peer.closing = src_closing;
  r.peer.joined = src_joined;
  r.wait_ms = src_wait_ms;
  r.rejoin = src_rejoin;
  r.stalled = src_stalled;
  r.make_room = src_make_room;
  r.listen = hook_so_listen;
  r.fallbackPorts = false;
  return r;
}

const sprd_role sprd_source_role = source_role();

// ---- start, ports, run, end ------------------------------------------------------

int spsource_bind(spsource* src, speer_global_data* g, const spsource_config* cfg, const spsource_handlers* h) {
  src->glb = g;
  src->cfg = *cfg;
  src->h = *h;
  speer_data* sp = &g->spdatas[0];
  memset(&src->run, 0, sizeof src->run);
  src->run.spdata = sp;
  src->run.spglb = g;
  src->run.role = &sprd_source_role;
  src->run.roleData = src;
  sp->run = &src->run;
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

int spsource_start(spsource* src, const spsource_config* cfg, const spsource_handlers* h) {
  speer_global_data* g = src->glb;
  memset((void*)g, 0, sizeof *g);
  // The same clock as the clients: the start-up probes and synchronises.
  if (spchannel_init_sc(g, cfg->bind, "", "", 0, "", "", 0) != 0) return SPSOURCE_ECLOCK;
  g->peerID[SPEER_PEER_ID_MARK_BYTE] |= SPEER_PEER_ID_MARK;  // a source: never discarded by its peers
  spchannel_schedule_sc_init(g, cfg->bind, cfg->port, 0, 0, 0);
  return spsource_bind(src, g, cfg, h);
}

// The core's own set-up steps: the peer port, the broker's address, the
// first broker link, the run's clocks.
int spsource_open(spsource* src) {
  sprd_run* run = &src->run;
  const spsource_config* cfg = &src->cfg;
  if (sprd_setup_peer_port(run, cfg->bind, cfg->port, 0) != SPRD_GO_ON)
    return cfg->port == 0 ? SPSOURCE_ENOPORT : SPSOURCE_EPORT;
  src->cfg.port = ntohs(run->spdata->portSelf);
  if (sprd_setup_broker_addr(run, cfg->brokerHost, cfg->brokerPort) != SPRD_GO_ON) return SPSOURCE_EBROKER_NAME;
  if (sprd_setup_broker_link(run) != SPRD_GO_ON) return SPSOURCE_EBROKER_LINK;
  sprd_setup_clocks(run, 0);
  return 0;
}

uint16_t spsource_port(const spsource* src) { return src->cfg.port; }

int32_t spsource_run(spsource* src) {
  int32_t r;
  do {
    r = sprd_turn(&src->run);
  } while (r == SPRD_GO_ON);
  src->endCode = r;
  return r;
}

void spsource_end(spsource* src) { sprd_end(&src->run, src->endCode); }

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
