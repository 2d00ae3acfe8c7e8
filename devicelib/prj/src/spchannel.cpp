// The channel loop: one run of a stream id in one channel slot, from opening
// its peer port, player port and broker link, through the select loop that
// drives every connection, the player port, the window and the peer rules,
// to the ending and the clean-up with its quit report to the broker.
//
// sprd_schedule reads as its phases: sprd_setup, then sprd_turn over the
// client's role (sprd_role.h: one named function per phase, each returning
// SPRD_GO_ON or the run's end code) until a phase ends the run, then
// sprd_end. What the run holds besides the slot is one sprd_run record. The
// engine, the peers phase and the report phase serve the stream source's
// role (spsource.cpp) as well.
#include "spchannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "psocket.h"
#include "psocket_udp.h"
#include "spbuf.h"
#include "spdata_host.h"
#include "speer_broker.h"
#include "speer_cand.h"
#include "speer_na.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "speer_state.h"
#include "splayer.h"
#include "splog.h"
#include "sprd_role.h"
#include "sptime.h"

const uint16_t sprd_fallback_ports[SPRD_FALLBACK_PORTS] = {3902,  3904,  3906,  29000, 29002, 29004, 29006, 29008,
                                                           39000, 39001, 39003, 39005, 39007, 39009, 49009};

#define SPRD_BROKER_PORT 3920
// A random preferred peer port lies in SPRD_RANDOM_PORT_BASE and the
// SPRD_RANDOM_PORT_SPAN ports above it.
#define SPRD_RANDOM_PORT_BASE 3902
#define SPRD_RANDOM_PORT_SPAN 10000
// Peer slots of the channel's reliable-UDP host.
#define SPRD_HOST_PEERS 128
// With no peers and no candidates, the broker is asked again after this long.
#define SPRD_BROKER_RETRY_NO_PEERS 4500u

int speer_type(speer_tag* sio) { return sio->psock->gettype(); }
int speer_sockfd(speer_tag* sio) { return sio->psock->getsockfd(); }

// Adds a descriptor to the set when it fits in it.
static void fd_add(int fd, fd_set* set, int* maxfd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, set);
  if (fd > *maxfd) *maxfd = fd;
}

int spsc_select_read(queue* ppeers, speer_tag* sio_broker, speer_tag* sio_listen, speer_tag* sio_listen_udp,
                     splayer_tag* sply_lsn, fd_set* prfds, int timeout) {
  FD_ZERO(prfds);
  int maxfd = -1;
  for (queue_elm* e = ppeers ? ppeers->head : nullptr; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (sio && sio->psock && speer_type(sio) == SPRD_SOCK_TCP) fd_add(speer_sockfd(sio), prfds, &maxfd);
  }
  if (sio_broker && sio_broker->psock && speer_type(sio_broker) == SPRD_SOCK_TCP)
    fd_add(speer_sockfd(sio_broker), prfds, &maxfd);
  if (sio_listen && sio_listen->psock) fd_add(speer_sockfd(sio_listen), prfds, &maxfd);
  // The host's one UDP socket stands for every reliable-UDP connection.
  if (sio_listen_udp && sio_listen_udp->psock) fd_add(speer_sockfd(sio_listen_udp), prfds, &maxfd);
  if (sply_lsn) fd_add(sply_lsn->sockfd, prfds, &maxfd);
  if (timeout < 0) timeout = 0;
  fd_set saved = *prfds;
  uint32_t start = getNowTime();
  for (;;) {
    uint32_t spent = getNowTime() - start;
    int left = spent >= (uint32_t)timeout ? 0 : timeout - (int)spent;
    timeval tv;
    tv.tv_sec = left / 1000;
    tv.tv_usec = (left % 1000) * 1000;
    int r = select(maxfd + 1, prfds, nullptr, nullptr, &tv);
    // A signal cuts the wait short: wait on for the rest of the time.
    if (r < 0 && errno == EINTR) {
      *prfds = saved;
      continue;
    }
    return r;
  }
}

static void close_sio(speer_tag** psio, speer_data* spdata) {
  if (*psio) {
    speer_close(*psio, spdata);
    *psio = nullptr;
  }
}

speer_tag* sprd_broker_link(speer_data* spdata, bool tcp) {
  return tcp ? speer_connect(spdata, &spdata->brokerAddr) : speer_connect_udp(spdata, &spdata->brokerAddr, 0);
}

int spsc_broker_send_quit(speer_data* spdata, speer_tag** psio_broker, speer_tag* sio, int retv) {
  // The codes of a connection whose end the broker is told about.
  if (retv != SPEER_ERECV && retv != SPEER_EREADMEM && retv != SPEER_ESTREAM) return 0;
  if (sio) {
    static const uint8_t zero[8] = {0};
    if (memcmp(sio->remotePeer.peerID, zero, sizeof zero) == 0) return 0;
  }
  close_sio(psio_broker, spdata);
  bool tcp = (spdata->spglb->linkType & SPEER_LINK_TCP) != 0;
  speer_tag* link = sprd_broker_link(spdata, tcp);
  if (!link) return tcp ? -1 : -2;
  link->hook = hook_broker_send_quit;
  *psio_broker = link;
  return 0;
}

void spsc_cleanup(speer_data* spdata) {
  speer_tag* sio_quit = nullptr;
  spsc_broker_send_quit(spdata, &sio_quit, nullptr, SPEER_ERECV);

  while (speer_tag* sio = (speer_tag*)queue_get(&spdata->peers, nullptr, QUEUE_HEAD)) speer_close(sio, spdata);
  speer_peersList_clear(spdata);
  speer_peersLog_clear(spdata);
  while (splayer_tag* sply = (splayer_tag*)queue_get(&spdata->players, nullptr, QUEUE_HEAD)) sply_close(sply);

  // The headers, a program announced but not yet switched to, and the
  // first headers offered and not taken.
  speer_stream_headers_free(spdata);
  block_info* bi = &spdata->blockInfo;
  if (bi->blockMap && bi->blockData) {
    for (int32_t i = 0; i < bi->nblock.load(); ++i) {
      if (spbuf_slot_is_held(bi, i))
        spbuf_slot_free(bi, i);
      else
        spbuf_slot_mark_empty(bi, i);
    }
  }
  // Partial reassembly buffers, the map, the slots and the parked blocks
  // with the data they own.
  spbuf_free_window(spdata);

  uint32_t tmWait = getNowTime();
  while (sio_quit) {
    fd_set rfds;
    FD_ZERO(&rfds);
    int fd = speer_sockfd(sio_quit);
    int maxfd = -1;
    fd_add(fd, &rfds, &maxfd);
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = SPRD_QUIT_POLL_MS * 1000;
    int r = select(maxfd + 1, &rfds, nullptr, nullptr, &tv);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) FD_ZERO(&rfds);
    if (sio_quit->hook(sio_quit, spdata, &rfds) < 0) break;
    if (getNowTime() - tmWait > SPRD_QUIT_WAIT_MS) break;
  }
  close_sio(&sio_quit, spdata);
  if (spdata->host) spdata->host->close();
  spdata->quit = 1;
  sp_log("\tspsc_cleanup\n");
}

// Binds the slot's reliable-UDP host on the address and port (host order).
static int host_bind(speer_data* spdata, uint32_t addr, uint16_t port) {
  PHOST* host = spdata_host(spdata);
  if (!host) return -1;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return host->bind((const sockaddr*)&sa, (int)sizeof sa, SPRD_HOST_PEERS);
}

static uint32_t resolve_self(const char* self) {
  uint32_t addr = 0;
  if (!self || !_gethostaddr(self, &addr)) addr = 0;
  return addr;
}

// The listener binds the address when self names one, else every address.
static const char* listen_addr(const char* self) { return resolve_self(self) ? self : ""; }

// Opens the TCP listener and binds the host on one port; on failure both
// are closed again.
static speer_tag* open_peer_port(speer_data* spdata, const char* self, uint16_t port) {
  spdata->portSelf = htons(port);
  speer_tag* lsn = speer_listen(spdata, listen_addr(self), htons(port));
  if (!lsn) return nullptr;
  if (host_bind(spdata, resolve_self(self), port) != 0) {
    speer_close(lsn, spdata);
    return nullptr;
  }
  return lsn;
}

// Port 0: the system picks the TCP listener's port, and the host binds the
// same one. When the host cannot take it, that listener is held to the end,
// so that each next try is a new pick.
static speer_tag* open_any_port(speer_data* spdata, const char* self) {
  speer_tag* held[SPRD_PORT_TRIES];
  int nheld = 0;
  speer_tag* lsn = nullptr;
  for (int i = 0; i < SPRD_PORT_TRIES && !lsn; ++i) {
    speer_tag* t = speer_listen(spdata, listen_addr(self), 0);
    if (!t) break;
    sockaddr_in got;
    memset(&got, 0, sizeof got);
    int len = (int)sizeof got;
    uint16_t port = t->psock->getsockname((sockaddr*)&got, &len) == 0 ? ntohs(got.sin_port) : 0;
    if (port != 0 && host_bind(spdata, resolve_self(self), port) == 0) {
      spdata->portSelf = htons(port);
      lsn = t;
    } else {
      held[nheld++] = t;
    }
  }
  for (int i = 0; i < nheld; ++i) speer_close(held[i], nullptr);
  return lsn;
}

static void set_external_port(speer_data* spdata, uint16_t external_port) {
  if (external_port != 0) {
    spdata->portExternal = htons(external_port);
    spdata->flagstatus |= 1;
  } else {
    spdata->portExternal = spdata->portSelf;
  }
}

static char* dup_text(const char* s) {
  char* d = strdup(s ? s : "");
  return d;
}

static void free_run_texts(speer_data* spdata) {
  free(spdata->broker);
  free(spdata->user);
  free(spdata->pass);
  free(spdata->self);
  spdata->broker = spdata->user = spdata->pass = spdata->self = nullptr;
}

// The peers phase over the slot's connections, with the hooks h of run.
static void peers_phase(speer_data* spdata, fd_set* rfds, const sprd_peer_hooks* h, sprd_run* run) {
  queue_elm* e = spdata->peers.head;
  while (e) {
    queue_elm* next = e->next;
    speer_tag* sio = (speer_tag*)e->pdata;
    int r = 0;
    for (int calls = 0; r == 0 && calls < SPRD_MAX_HOOK_CALLS && (calls == 0 || !speer_is_no_msg(sio)); ++calls) {
      if (h->before_call) h->before_call(run, sio);
      r = sio->hook ? sio->hook(sio, spdata, rfds) : SPEER_ECLOSED;
      if (h->after_call) h->after_call(run, sio, r);
    }
    if (r < 0) {
      if (h->failed) h->failed(run, sio, r);
    } else {
      if (h->going_on) r = h->going_on(run, sio);
      // A pump that fails leaves a connection that can no longer send: it is
      // closed.
      if (r >= 0) r = speer_check_sndque(sio, spdata);
    }
    if (r < 0) {
      if (h->closing) h->closing(run, sio, r);
      queue_del(&spdata->peers, e);
      speer_close(sio, spdata);
    }
    e = next;
  }
}

// The client's peer whose state function failed: one that delivered block
// data and lost its link (a cut, a glitch) may be dialled again at once. One
// that gave no block (an answer such as "unavailable" is not one), or that
// closed the link itself (its own discard), waits out the ban. A pump that
// fails is not logged, so the peer may be dialled again.
static void client_peer_failed(sprd_run* run, speer_tag* sio, int r) {
  if (speer_ban_on_close(sio, r)) speer_peersLog_add(run->spdata, sio->remotePeer.peerID);
  sp_log("  sio->hook:%d\n", r);
}

int32_t sprd_peers(sprd_run* run) {
  peers_phase(run->spdata, &run->rfds, &run->role->peer, run);
  return SPRD_GO_ON;
}

int32_t sprd_report(sprd_run* run) {
  speer_check_put_peer_info(run->spdata, &run->sio_broker);
  return SPRD_GO_ON;
}

// ---- the words of an end ---------------------------------------------------------

// What an end code means, for the log line that reports it.
static const char* sprd_end_text(int32_t retv) {
  switch (retv) {
    case SPRD_END_QUIT:
      return "the end was asked for";
    case SPRD_END_BROKER_NAME:
      return "the broker's name does not resolve";
    case SPRD_END_PEER_PORT:
      return "no peer port could be opened";
    case SPRD_END_PLAYER_PORT:
      return "the player port cannot be opened (taken?)";
    case SPRD_END_BROKER_TCP:
      return "the broker link cannot be started over TCP";
    case SPRD_END_BROKER_UDP:
      return "the broker link cannot be started over reliable UDP";
    case SPRD_END_SELECT:
      return "select failed";
    case SPRD_END_SLIDE_STALLED:
      return "the window stalled";
    case SPRD_END_REQUESTS:
      return "the block requests failed";
    case SPRD_END_RECONNECT_TCP:
      return "a broker reconnect cannot be started over TCP";
    case SPRD_END_RECONNECT_UDP:
      return "a broker reconnect cannot be started over reliable UDP";
    case SPRD_END_BROKER_QUIT:
      return "the broker ended the stream";
    case SPRD_END_REFUSED:
      return "the broker refused the login";
    default:
      return retv > 0 ? "the run limit was reached" : "unknown end";
  }
}

// What a broker link's closing code means, for the line that reports it.
static const char* speer_code_text(int r) {
  switch (r) {
    case SPEER_ECLOSED:
      return "done";
    case SPEER_ESOCK:
      return "no connection: nothing answers there";
    case SPEER_ERECV:
      return "the receive failed or no answer came";
    case SPEER_EQUIT:
      return "the stream ended";
    case SPEER_EREFUSED:
      return "refused";
    case SPEER_EUNEXPECTED:
      return "an unexpected message";
    case SPEER_ESHORT:
      return "a message too short";
    default:
      return "failed";
  }
}

// The words after an end code: what it means, the class the viewer is told,
// the broker (as the address names it, and its port) and the run's ports.
static const char* sprd_end_words(const speer_data* spdata, int32_t retv, char* out, size_t cap) {
  char name[128], what[96];
  sply_escape(spdata->broker ? spdata->broker : "", name, sizeof name);
  if (retv == SPRD_END_NO_PEERS)
    snprintf(what, sizeof what, "no peer connection for %u s", (unsigned)(spdata->gcfg.tmNoPeersTimeout / 1000));
  else if (retv == SPRD_END_NO_BLOCKS)
    snprintf(what, sizeof what, "at most 2 blocks held for %u s", (unsigned)(spdata->gcfg.tmNoBlocksTimeout / 1000));
  else
    snprintf(what, sizeof what, "%s", sprd_end_text(retv));
  snprintf(out, cap, "%s; ended as \"%s\"; broker %s:%u, peer port %u, player port %u", what,
           spchannel_end_reason(spdata->sperrno.load(), retv, spdata->brokerHeard.load()), name,
           (unsigned)ntohs(spdata->brokerAddr.portExternal), (unsigned)ntohs(spdata->portSelf),
           (unsigned)ntohs(spdata->portPlayer));
  return out;
}

// ---- set-up ---------------------------------------------------------------------

// A set-up step failed: the error class is recorded (none for 0), whatever is
// open is closed, and the end code is returned.
static int32_t sprd_setup_failed(sprd_run* run, int32_t code, int32_t err) {
  speer_data* spdata = run->spdata;
  if (err) spdata_set_sperrno(spdata, err);
  char words[320];
  sp_log("sprd_schedule set-up failed: retv = %d (%s)\n", code, sprd_end_words(spdata, code, words, sizeof words));
  spdata->runEnd = code;
  close_sio(&run->sio_listen, spdata);
  if (run->sply_lsn) {
    sply_close(run->sply_lsn);
    run->sply_lsn = nullptr;
  }
  if (spdata->host) spdata->host->close();
  // The reliable-UDP listener holds no slot of its own: it goes with the host.
  close_sio(&run->sio_listen_udp, spdata);
  free_run_texts(spdata);
  spdata->quit = 1;
  if (spdata->run == run) spdata->run = nullptr;
  return code;
}

// The broker's name resolved into brokerAddr, with its port (3920 for 0).
int32_t sprd_setup_broker_addr(sprd_run* run, const char* broker, uint16_t broker_port) {
  speer_data* spdata = run->spdata;
  free_run_texts(spdata);
  spdata->broker = dup_text(broker);
  uint32_t brokerIp = 0;
  memset(&spdata->brokerAddr, 0, sizeof spdata->brokerAddr);
  if (!broker || !_gethostaddr(broker, &brokerIp)) {
    char name[128];
    sply_escape(broker ? broker : "", name, sizeof name);
    sp_log("Error broker hostname resolve (cannot resolve \"%s\")\n", name);
    return sprd_setup_failed(run, SPRD_END_BROKER_NAME, SPEER_ERR_NET);
  }
  uint16_t bport = htons(broker_port ? broker_port : SPRD_BROKER_PORT);
  spdata->brokerAddr.ipExternal = brokerIp;
  spdata->brokerAddr.portExternal = bport;
  // A broker at the process's own public address is dialled at its internal
  // address (as every peer behind the same NAT): that is the same one.
  spdata->brokerAddr.ipInternal = brokerIp;
  spdata->brokerAddr.portInternal = bport;
  return SPRD_GO_ON;
}

// The peer port: the one asked for (the system's pick for 0), else, for a
// role that has them, the first free fallback port, with the TCP listener and
// the slot's host bound on it; then the reliable-UDP listener (the run goes
// on without it), the advertised port, and the listeners' state function.
int32_t sprd_setup_peer_port(sprd_run* run, const char* self, uint16_t port, uint16_t external_port) {
  speer_data* spdata = run->spdata;
  run->sio_listen = port ? open_peer_port(spdata, self, port) : open_any_port(spdata, self);
  for (int i = 0; !run->sio_listen && run->role->fallbackPorts && i < SPRD_FALLBACK_PORTS; ++i)
    run->sio_listen = open_peer_port(spdata, self, sprd_fallback_ports[i]);
  if (!run->sio_listen) return sprd_setup_failed(run, SPRD_END_PEER_PORT, SPEER_ERR_LOCAL);

  run->sio_listen_udp = speer_listen_udp(spdata, self, spdata->portSelf);
  set_external_port(spdata, external_port);
  run->sio_listen->hook = run->role->listen;
  if (run->sio_listen_udp) run->sio_listen_udp->hook = run->role->listen;
  return SPRD_GO_ON;
}

static int32_t sprd_setup_player_port(sprd_run* run, uint16_t ply_port) {
  run->spdata->portPlayer = htons(ply_port);
  run->sply_lsn = sply_listen("0.0.0.0", htons(ply_port));
  if (!run->sply_lsn) return sprd_setup_failed(run, SPRD_END_PLAYER_PORT, SPEER_ERR_LOCAL);
  run->sply_lsn->hook = hook_sply_listen;
  return SPRD_GO_ON;
}

// The first broker link: over TCP when the link type says only TCP works.
int32_t sprd_setup_broker_link(sprd_run* run) {
  bool tcpOnly = (run->spglb->linkType & SPEER_LINK_TCP) != 0;
  run->sio_broker = sprd_broker_link(run->spdata, tcpOnly);
  if (!run->sio_broker)
    return sprd_setup_failed(run, tcpOnly ? SPRD_END_BROKER_TCP : SPRD_END_BROKER_UDP, SPEER_ERR_NET);
  run->sio_broker->hook = hook_broker_connect;
  return SPRD_GO_ON;
}

// The run's timers start now; the slot takes the process's addresses.
void sprd_setup_clocks(sprd_run* run, uint16_t external_port) {
  speer_data* spdata = run->spdata;
  uint32_t now = getNowTime();
  spdata->tmBroker = now;
  spdata->tmLastPutPeerInfo = now;
  spdata->tmLastSlide = now;
  spdata->ipExternal = run->spglb->ipExternal;
  spdata->ipSelf = run->spglb->ipInternal;
  set_external_port(spdata, external_port);
  sp_log("localaddr:\t%x:%d, externaladdr:%x:%d\n", ntohl(spdata->ipSelf), ntohs(spdata->portSelf),
         ntohl(spdata->ipExternal), ntohs(spdata->portExternal));
  run->tmWithPeers = now;
  run->tmWithBlocks = now;
}

// Everything a run opens before its first turn, in order; SPRD_GO_ON, or the end
// code of the step that failed (which closed what was open).
static int32_t sprd_setup(sprd_run* run, const char* broker, uint16_t broker_port, uint32_t strmID, const char* user,
                          const char* pass, const char* self, uint16_t self_port, uint16_t external_port,
                          uint16_t ply_port, const misc_cfg* misc) {
  speer_data* spdata = run->spdata;
  run->tmSchedule = misc ? misc->tmSchedule : 0;
  run->tmStart = getNowTime();
  int32_t r = sprd_setup_broker_addr(run, broker, broker_port);
  if (r != SPRD_GO_ON) return r;
  spdata->user = dup_text(user);
  spdata->pass = dup_text(pass);
  spdata->streamID = strmID;
  spdata->self = dup_text(self);
  // No preferred port: a random one.
  uint16_t port = self_port ? self_port : (uint16_t)(rand() % SPRD_RANDOM_PORT_SPAN + SPRD_RANDOM_PORT_BASE);
  if ((r = sprd_setup_peer_port(run, self, port, external_port)) != SPRD_GO_ON) return r;
  if ((r = sprd_setup_player_port(run, ply_port)) != SPRD_GO_ON) return r;
  if ((r = sprd_setup_broker_link(run)) != SPRD_GO_ON) return r;
  sprd_setup_clocks(run, external_port);
  return SPRD_GO_ON;
}

// ---- the phases of one turn ---------------------------------------------------------

// The length of the last turn and the start of this one, kept in gcfg (the
// request scheduler and the console read them).
static int32_t sprd_timing(sprd_run* run) {
  global_config* cfg = &run->spdata->gcfg;
  uint32_t now = getNowTime();
  cfg->tmQueueSizeTimeout = now - cfg->tmPeerInfoTimeout;
  cfg->tmPeerInfoTimeout = now;
  return SPRD_GO_ON;
}

// Waits for input on the run's descriptors, up to socketTimeout or as long
// as the role says. A select that fails (a descriptor closed under it) would
// fail again at once every turn: it ends the run.
int32_t sprd_wait(sprd_run* run) {
  speer_data* spdata = run->spdata;
  int wait = run->role->wait_ms ? run->role->wait_ms(run) : (int)spdata->gcfg.socketTimeout;
  if (spsc_select_read(&spdata->peers, run->sio_broker, run->sio_listen, run->sio_listen_udp, run->sply_lsn, &run->rfds,
                       wait) < 0) {
    sp_log("select failed: %s\n", strerror(errno));
    spdata_set_sperrno(spdata, SPEER_ERR_NET);
    return SPRD_END_SELECT;
  }
  return SPRD_GO_ON;
}

// A new time synchronisation when the clock drifted.
static int32_t sprd_time_drift(sprd_run* run) {
  spdata_check_time_drift(run->spdata);
  return SPRD_GO_ON;
}

// A quit request, for this run or for the whole address.
static int32_t sprd_quit_asked(sprd_run* run) {
  if (run->spdata->quit.load() || run->spglb->quit.load()) return SPRD_END_QUIT;
  return SPRD_GO_ON;
}

// The broker link's state function. A link that is done is closed; the run
// ends when the broker ended the stream or refused the login, and goes on
// without a link otherwise.
int32_t sprd_broker(sprd_run* run) {
  speer_data* spdata = run->spdata;
  if (!run->sio_broker) return SPRD_GO_ON;
  int r = run->sio_broker->hook(run->sio_broker, spdata, &run->rfds);
  if (r >= 0) return SPRD_GO_ON;
  bool rejoin = speer_broker_wants_join(run->sio_broker, spdata);
  sp_log("sio_broker clo before\n");
  close_sio(&run->sio_broker, spdata);
  spdata->tmBroker = getNowTime();
  char at[160], name[128];
  sply_escape(spdata->broker ? spdata->broker : "", name, sizeof name);
  snprintf(at, sizeof at, "broker %s:%u", name, (unsigned)ntohs(spdata->brokerAddr.portExternal));
  sp_log("sio_broker closed (%s, %s)\n", at, speer_code_text(r));
  if (r == SPEER_EQUIT) {
    spdata_set_sperrno(spdata, SPEER_ERR_BROKER_QUIT);
    sp_log("SO_QUIT (%s ended the stream)\n", at);
    return SPRD_END_BROKER_QUIT;
  }
  if (r == SPEER_EREFUSED) {
    spdata_set_sperrno(spdata, SPEER_ERR_REFUSED);
    sp_log("SC can't pass authentication (%s refused the login, sperrno %d)\n", at, (int)spdata->sperrno.load());
    return SPRD_END_REFUSED;
  }
  if (rejoin) {
    // The broker does not know the channel: join again at once, as at the
    // start of the run. A link that cannot be started leaves the join to
    // the next ask for peers.
    sp_log("sio_broker join again\n");
    if (run->role->rejoin) run->role->rejoin(run);
    run->sio_broker = sprd_broker_link(spdata, (run->spglb->linkType & SPEER_LINK_TCP) != 0);
    if (run->sio_broker) run->sio_broker->hook = hook_broker_connect;
  }
  return SPRD_GO_ON;
}

// Connections marked for deletion are closed; the role sees each go first.
int32_t sprd_marked(sprd_run* run) {
  speer_data* spdata = run->spdata;
  if (run->role->peer.closing)
    for (queue_elm* e = spdata->peers.head; e; e = e->next) {
      speer_tag* p = (speer_tag*)e->pdata;
      if (p && (p->state & SPEER_STATE_DELETE)) run->role->peer.closing(run, p, SPEER_ECLOSED);
    }
  speer_check_del_connected(spdata);
  return SPRD_GO_ON;
}

// Accepts on the TCP and reliable-UDP listeners and the player port; a
// listener whose state function fails is closed for the rest of the run.
int32_t sprd_listeners(sprd_run* run) {
  speer_data* spdata = run->spdata;
  speer_tag* lsn = run->sio_listen;
  if (lsn && lsn->hook && lsn->hook(lsn, spdata, &run->rfds) < 0) close_sio(&run->sio_listen, spdata);
  speer_tag* lsnUdp = run->sio_listen_udp;
  if (lsnUdp && lsnUdp->hook && lsnUdp->hook(lsnUdp, spdata, &run->rfds) < 0) close_sio(&run->sio_listen_udp, spdata);
  if (run->sply_lsn && run->sply_lsn->hook(run->sply_lsn, spdata, &run->rfds) < 0) {
    sply_close(run->sply_lsn);
    run->sply_lsn = nullptr;
  }
  return SPRD_GO_ON;
}

// Every player-port connection: reply, header, packets; the console.
static int32_t sprd_players(sprd_run* run) {
  speer_play(run->spdata);
  return SPRD_GO_ON;
}

// The window moves on with the clock; a window that stood still too long
// ends the run, unless the role says otherwise.
int32_t sprd_slide(sprd_run* run) {
  run->slideFrom = run->spdata->blockInfo.blockStart;
  int slid = spbuf_slide(run->spdata, 0);
  // Other threads see the window as it stands after the slide.
  spdata_window_publish(run->spdata);
  if (slid == SPBUF_STALL) {
    if (run->role->stalled) return run->role->stalled(run);
    spdata_set_sperrno(run->spdata, SPEER_ERR_LOCAL);
    return SPRD_END_SLIDE_STALLED;
  }
  return SPRD_GO_ON;
}

// Rarest-first block requests to the peers.
static int32_t sprd_requests(sprd_run* run) {
  if (spbuf_schedule_get_block_data(run->spdata) < 0) {
    spdata_set_sperrno(run->spdata, SPEER_ERR_LOCAL);
    return SPRD_END_REQUESTS;
  }
  return SPRD_GO_ON;
}

// The peer rules; when they found no candidate left, the broker is asked
// again: after tmBrokerInterval, or sooner while the run has no peer at all.
static int32_t sprd_peer_rules(sprd_run* run) {
  speer_data* spdata = run->spdata;
  if (spsc_check_peers(spdata) != SPSC_ENOCAND) return SPRD_GO_ON;
  uint32_t now = getNowTime();
  // A join link still waiting for its answer is left to it: a far broker
  // answers late, and a new ask would drop the answer on its way. It is
  // given up after tmBrokerInterval.
  speer_tag* link = run->sio_broker;
  if (link && link->hook == hook_broker_connect && now - link->tmCreate < spdata->gcfg.tmBrokerInterval)
    return SPRD_GO_ON;
  uint32_t since = now - spdata->tmBroker;
  if (since > spdata->gcfg.tmBrokerInterval ||
      (queue_size(&spdata->peers) == 0 && since > SPRD_BROKER_RETRY_NO_PEERS)) {
    spdata->tmBroker = now;
    close_sio(&run->sio_broker, spdata);
    bool tcp = queue_size(&spdata->peers) == 0 || (run->spglb->linkType & SPEER_LINK_UDP) == 0;
    run->sio_broker = sprd_broker_link(spdata, tcp);
    if (!run->sio_broker) return tcp ? SPRD_END_RECONNECT_TCP : SPRD_END_RECONNECT_UDP;
    run->sio_broker->hook = hook_broker_connect;
  }
  return SPRD_GO_ON;
}

// The run ends after tmNoPeersTimeout without any peer connection.
static int32_t sprd_no_peers(sprd_run* run) {
  speer_data* spdata = run->spdata;
  uint32_t now = getNowTime();
  if (queue_size(&spdata->peers) != 0) {
    run->tmWithPeers = now;
    return SPRD_GO_ON;
  }
  if (now - run->tmWithPeers > spdata->gcfg.tmNoPeersTimeout) {
    spdata_set_sperrno(spdata, SPEER_ERR_LOCAL);
    return SPRD_END_NO_PEERS;
  }
  return SPRD_GO_ON;
}

// The run ends after tmNoBlocksTimeout with at most 2 blocks held.
static int32_t sprd_no_blocks(sprd_run* run) {
  speer_data* spdata = run->spdata;
  uint32_t now = getNowTime();
  if (spdata->blockInfo.nblockAvailable.load() > 2) {
    run->tmWithBlocks = now;
    return SPRD_GO_ON;
  }
  if (now - run->tmWithBlocks > spdata->gcfg.tmNoBlocksTimeout) {
    spdata_set_sperrno(spdata, SPEER_ERR_LOCAL);
    return SPRD_END_NO_BLOCKS;
  }
  return SPRD_GO_ON;
}

// A run with a run limit ends when it has lasted that long, with the count
// of held blocks.
static int32_t sprd_run_limit(sprd_run* run) {
  if (run->tmSchedule != 0 && getNowTime() - run->tmStart >= run->tmSchedule)
    return run->spdata->blockInfo.nblockAvailable.load();
  return SPRD_GO_ON;
}

// The client's turn, phase by phase.
static const sprd_phase client_phases[] = {
    sprd_timing,     sprd_wait,      sprd_quit_asked, sprd_time_drift, sprd_broker,   sprd_marked,
    sprd_peers,      sprd_listeners, sprd_players,    sprd_slide,      sprd_requests, sprd_report,
    sprd_peer_rules, sprd_no_peers,  sprd_no_blocks,  sprd_run_limit,
};

const sprd_role sprd_client_role = {
    "client",
    client_phases,
    (int)(sizeof client_phases / sizeof client_phases[0]),
    {nullptr, nullptr, client_peer_failed, nullptr, nullptr, nullptr},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    hook_sc_listen,
    true,
};

int32_t sprd_turn(sprd_run* run) {
  const sprd_role* role = run->role;
  for (int i = 0; i < role->nphases; ++i) {
    int32_t r = role->phases[i](run);
    if (r != SPRD_GO_ON) return r;
  }
  return SPRD_GO_ON;
}

// ---- the end --------------------------------------------------------------------

// Every way out of the loop: the slot is marked as ended, what the run still
// holds is closed, and the clean-up sends the quit report.
int32_t sprd_end(sprd_run* run, int32_t retv) {
  speer_data* spdata = run->spdata;
  char words[320];
  sp_log("retv = %d (%s)\n", retv, sprd_end_words(spdata, retv, words, sizeof words));
  spdata->runEnd = retv;
  spdata->quit = 1;
  spdata->quiting = 1;
  close_sio(&run->sio_broker, spdata);
  close_sio(&run->sio_listen, spdata);
  if (run->sply_lsn) {
    sply_close(run->sply_lsn);
    run->sply_lsn = nullptr;
  }
  spsc_cleanup(spdata);
  // The reliable-UDP listener ended with the host; its record goes now.
  close_sio(&run->sio_listen_udp, spdata);
  free_run_texts(spdata);
  if (spdata->run == run) spdata->run = nullptr;
  return retv;
}

// ---- the run --------------------------------------------------------------------

int32_t sprd_schedule(speer_data* spdata, const char* broker, uint16_t broker_port, uint32_t strmID, const char* user,
                      const char* pass, const char* self, uint16_t self_port, uint16_t external_port, uint16_t ply_port,
                      const misc_cfg* misc) {
  sprd_run run;
  memset(&run, 0, sizeof run);
  run.spdata = spdata;
  run.spglb = spdata->spglb;
  run.role = &sprd_client_role;
  spdata->run = &run;
  int32_t retv =
      sprd_setup(&run, broker, broker_port, strmID, user, pass, self, self_port, external_port, ply_port, misc);
  if (retv != SPRD_GO_ON) return retv;
  // One turn after another until a phase ends the run.
  do {
    retv = sprd_turn(&run);
  } while (retv == SPRD_GO_ON);
  return sprd_end(&run, retv);
}
