// The channel loop: one run of a stream id in one channel slot, from opening
// its peer port, player port and broker link, through the select loop that
// drives every connection, the player port, the window and the peer rules,
// to the ending and the clean-up with its quit report to the broker.
#include "spchannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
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
#include "speer_peer.h"
#include "speer_rules.h"
#include "speer_state.h"
#include "splayer.h"
#include "splog.h"
#include "sptime.h"

const uint16_t sprd_fallback_ports[SPRD_FALLBACK_PORTS] = {3902,  3904,  3906,  29000, 29002, 29004, 29006, 29008,
                                                           39000, 39001, 39003, 39005, 39007, 39009, 49009};

#define SPRD_BROKER_PORT 3920
// Link-type bits of the NAT probe: UDP works; only TCP works.
#define SPRD_LINK_UDP 0x20u
#define SPRD_LINK_TCP 0x10u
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
    if (sio && sio->psock && speer_type(sio) == 6) fd_add(speer_sockfd(sio), prfds, &maxfd);
  }
  if (sio_broker && sio_broker->psock && speer_type(sio_broker) == 6) fd_add(speer_sockfd(sio_broker), prfds, &maxfd);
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

// A broker link over TCP when linkType has the TCP-only bit, else over the
// reliable UDP transport; none when it cannot be started.
static speer_tag* broker_link(speer_data* spdata, bool tcp) {
  return tcp ? speer_connect(spdata, &spdata->brokerAddr) : speer_connect_udp(spdata, &spdata->brokerAddr, 0);
}

int spsc_broker_send_quit(speer_data* spdata, speer_tag** psio_broker, speer_tag* sio, int retv) {
  if (retv != -14 && retv != -9 && retv != -15) return 0;
  if (sio) {
    static const uint8_t zero[8] = {0};
    if (memcmp(sio->remotePeer.peerID, zero, sizeof zero) == 0) return 0;
  }
  close_sio(psio_broker, spdata);
  bool tcp = (spdata->spglb->linkType & SPRD_LINK_TCP) != 0;
  speer_tag* link = broker_link(spdata, tcp);
  if (!link) return tcp ? -1 : -2;
  link->hook = hook_broker_send_quit;
  *psio_broker = link;
  return 0;
}

void spsc_cleanup(speer_data* spdata) {
  speer_tag* sio_quit = nullptr;
  spsc_broker_send_quit(spdata, &sio_quit, nullptr, -14);

  while (speer_tag* sio = (speer_tag*)queue_get(&spdata->peers, nullptr, QUEUE_HEAD)) speer_close(sio, spdata);
  speer_peersList_clear(spdata);
  speer_peersLog_clear(spdata);
  while (splayer_tag* sply = (splayer_tag*)queue_get(&spdata->players, nullptr, QUEUE_HEAD)) sply_close(sply);

  free(spdata->streamCurrent.header);
  spdata->streamCurrent.header = nullptr;
  spdata->streamCurrent.sizeHeader = 0;
  // A program announced but not yet switched to is freed as well.
  free(spdata->streamNew.header);
  spdata->streamNew.header = nullptr;
  spdata->streamNew.sizeHeader = 0;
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
  return host->bind((const sockaddr*)&sa, (int)sizeof sa, 128);
}

static uint32_t resolve_self(const char* self) {
  uint32_t addr = 0;
  if (!self || !_gethostaddr(self, &addr)) addr = 0;
  return addr;
}

// Opens the TCP listener and binds the host on one port; on failure both
// are closed again.
static speer_tag* open_peer_port(speer_data* spdata, const char* self, uint16_t port) {
  spdata->portSelf = htons(port);
  uint32_t addr = resolve_self(self);
  // The listener binds the address when self names one, else every address.
  speer_tag* lsn = speer_listen(spdata, addr ? self : "", htons(port));
  if (!lsn) return nullptr;
  if (host_bind(spdata, resolve_self(self), port) != 0) {
    speer_close(lsn, spdata);
    return nullptr;
  }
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

// A set-up step failed: the code is recorded, whatever is open is closed.
static int32_t setup_failed(speer_data* spdata, int32_t code, int32_t err, speer_tag** lsn, speer_tag** lsn_udp,
                            splayer_tag** sply_lsn) {
  if (err) spdata_set_sperrno(spdata, err);
  close_sio(lsn, spdata);
  if (*sply_lsn) {
    sply_close(*sply_lsn);
    *sply_lsn = nullptr;
  }
  if (spdata->host) spdata->host->close();
  // The reliable-UDP listener holds no slot of its own: it goes with the host.
  close_sio(lsn_udp, spdata);
  free_run_texts(spdata);
  spdata->quit = 1;
  return code;
}

void sprd_schedule_peers(speer_data* spdata, fd_set* rfds) {
  queue_elm* e = spdata->peers.head;
  while (e) {
    queue_elm* next = e->next;
    speer_tag* sio = (speer_tag*)e->pdata;
    int r = sio->hook ? sio->hook(sio, spdata, rfds) : SPEER_ECLOSED;
    for (int calls = 1; r == 0 && calls < SPRD_MAX_HOOK_CALLS && !speer_is_no_msg(sio); ++calls)
      r = sio->hook(sio, spdata, rfds);
    if (r < 0) {
      // A peer that delivered blocks lost its link (a cut, a glitch): it may
      // be dialled again at once. One that gave nothing waits out the ban.
      if (sio->statistic.dnSum == 0) speer_peersLog_add(spdata, sio->remotePeer.peerID);
      sp_log("  sio->hook:%d\n", r);
    } else {
      r = speer_check_sndque(sio, spdata);
      // A pump that fails leaves a connection that can no longer send: it is
      // closed (not logged, so the peer may be dialled again).
    }
    if (r < 0) {
      queue_del(&spdata->peers, e);
      speer_close(sio, spdata);
    }
    e = next;
  }
}

int32_t sprd_schedule(speer_data* spdata, const char* broker, uint16_t broker_port, uint32_t strmID, const char* user,
                      const char* pass, const char* self, uint16_t self_port, uint16_t external_port,
                      uint16_t ply_port, const misc_cfg* misc) {
  speer_global_data* spglb = spdata->spglb;
  speer_tag* sio_broker = nullptr;
  speer_tag* sio_listen = nullptr;
  speer_tag* sio_listen_udp = nullptr;
  splayer_tag* sply_lsn = nullptr;

  // 1. Run limit and start.
  uint32_t tmSchedule = misc ? misc->tmSchedule : 0;
  uint32_t tmStart = getNowTime();

  // 2. The broker.
  free_run_texts(spdata);
  spdata->broker = dup_text(broker);
  uint32_t brokerIp = 0;
  memset(&spdata->brokerAddr, 0, sizeof spdata->brokerAddr);
  if (!broker || !_gethostaddr(broker, &brokerIp)) {
    sp_log("Error broker hostname resolve\n");
    return setup_failed(spdata, -1, -39, &sio_listen, &sio_listen_udp, &sply_lsn);
  }
  // 3. Its port, the login texts, the stream.
  uint16_t bport = htons(broker_port ? broker_port : SPRD_BROKER_PORT);
  spdata->brokerAddr.ipExternal = brokerIp;
  spdata->brokerAddr.portExternal = bport;
  // A broker at the process's own public address is dialled at its internal
  // address (as every peer behind the same NAT): that is the same one.
  spdata->brokerAddr.ipInternal = brokerIp;
  spdata->brokerAddr.portInternal = bport;
  spdata->user = dup_text(user);
  spdata->pass = dup_text(pass);
  spdata->streamID = strmID;
  spdata->self = dup_text(self);

  // 4. The preferred peer port.
  uint16_t port = self_port ? self_port : (uint16_t)(rand() % 10000 + 3902);
  // 5. Open it, else the first free fallback port.
  sio_listen = open_peer_port(spdata, self, port);
  for (int i = 0; !sio_listen && i < SPRD_FALLBACK_PORTS; ++i)
    sio_listen = open_peer_port(spdata, self, sprd_fallback_ports[i]);
  if (!sio_listen) return setup_failed(spdata, -2, -37, &sio_listen, &sio_listen_udp, &sply_lsn);
  uint16_t portHost = ntohs(spdata->portSelf);

  // 6. The reliable-UDP listener (the run goes on without it).
  sio_listen_udp = speer_listen_udp(spdata, spdata->self, htons(portHost));
  // 7. The advertised port.
  set_external_port(spdata, external_port);
  // 8. Both listeners accept peers.
  sio_listen->hook = hook_sc_listen;
  if (sio_listen_udp) sio_listen_udp->hook = hook_sc_listen;

  // 9. The player port.
  spdata->portPlayer = htons(ply_port);
  sply_lsn = sply_listen("0.0.0.0", htons(ply_port));
  if (!sply_lsn) return setup_failed(spdata, -4, -37, &sio_listen, &sio_listen_udp, &sply_lsn);
  sply_lsn->hook = hook_sply_listen;

  // 10. The broker link.
  bool tcpOnly = (spglb->linkType & SPRD_LINK_TCP) != 0;
  sio_broker = broker_link(spdata, tcpOnly);
  if (!sio_broker) return setup_failed(spdata, tcpOnly ? -5 : -6, -39, &sio_listen, &sio_listen_udp, &sply_lsn);
  sio_broker->hook = hook_broker_connect;

  // 11. Timers and addresses.
  uint32_t now = getNowTime();
  spdata->tmBroker = now;
  spdata->tmLastPutPeerInfo = now;
  spdata->tmLastSlide = now;
  spdata->ipExternal = spglb->ipExternal;
  spdata->ipSelf = spglb->ipInternal;
  set_external_port(spdata, external_port);
  sp_log("localaddr:\t%x:%d, externaladdr:%x:%d\n", ntohl(spdata->ipSelf), ntohs(spdata->portSelf),
         ntohl(spdata->ipExternal), ntohs(spdata->portExternal));
  // 12.
  uint32_t tmWithPeers = now;
  uint32_t tmWithBlocks = now;

  int32_t retv = 0;
  fd_set rfds;
  global_config* cfg = &spdata->gcfg;
  for (;;) {
    // 1. Loop timing.
    now = getNowTime();
    cfg->tmQueueSizeTimeout = now - cfg->tmPeerInfoTimeout;
    cfg->tmPeerInfoTimeout = now;

    // 2. Wait for input.
    if (spsc_select_read(&spdata->peers, sio_broker, sio_listen, sio_listen_udp, sply_lsn, &rfds,
                         cfg->socketTimeout) < 0) {
      spdata_set_sperrno(spdata, -39);
      retv = -12;
      break;
    }
    // 3. A quit request, for this run or for the whole address.
    if (spdata->quit.load() || spglb->quit.load()) {
      retv = 0;
      break;
    }
    // 4.
    spdata_check_time_drift(spdata);
    // 5. The broker link.
    if (sio_broker) {
      int r = sio_broker->hook(sio_broker, spdata, &rfds);
      if (r < 0) {
        sp_log("sio_broker clo before\n");
        close_sio(&sio_broker, spdata);
        spdata->tmBroker = getNowTime();
        sp_log("sio_broker closed\n");
        if (r == SPEER_EQUIT) {
          spdata_set_sperrno(spdata, -31);
          sp_log("SO_QUIT\n");
          retv = -20;
          break;
        }
        if (r == SPEER_EREFUSED) {
          spdata_set_sperrno(spdata, -34);
          sp_log("SC can't pass authentication\n");
          retv = -21;
          break;
        }
      }
    }
    // 6.
    speer_check_del_connected(spdata);
    // 7.
    sprd_schedule_peers(spdata, &rfds);
    // 8. The listeners.
    if (sio_listen && sio_listen->hook && sio_listen->hook(sio_listen, spdata, &rfds) < 0) close_sio(&sio_listen, spdata);
    if (sio_listen_udp && sio_listen_udp->hook && sio_listen_udp->hook(sio_listen_udp, spdata, &rfds) < 0)
      close_sio(&sio_listen_udp, spdata);
    if (sply_lsn && sply_lsn->hook(sply_lsn, spdata, &rfds) < 0) {
      sply_close(sply_lsn);
      sply_lsn = nullptr;
    }
    // 9.
    speer_play(spdata);
    // 10.
    if (spbuf_slide(spdata, 0) == SPBUF_STALL) {
      spdata_set_sperrno(spdata, -37);
      retv = -13;
      break;
    }
    // 11.
    if (spbuf_schedule_get_block_data(spdata) < 0) {
      spdata_set_sperrno(spdata, -37);
      retv = -14;
      break;
    }
    now = getNowTime();
    // 12.
    speer_check_put_peer_info(spdata, &sio_broker);
    // 13.
    if (spsc_check_peers(spdata) == -20) {
      now = getNowTime();
      uint32_t since = now - spdata->tmBroker;
      if (since > cfg->tmBrokerInterval || (queue_size(&spdata->peers) == 0 && since > SPRD_BROKER_RETRY_NO_PEERS)) {
        spdata->tmBroker = now;
        close_sio(&sio_broker, spdata);
        bool tcp = queue_size(&spdata->peers) == 0 || (spglb->linkType & SPRD_LINK_UDP) == 0;
        sio_broker = broker_link(spdata, tcp);
        if (!sio_broker) {
          retv = tcp ? -15 : -16;
          break;
        }
        sio_broker->hook = hook_broker_connect;
      }
    }
    now = getNowTime();
    // 14.
    if (queue_size(&spdata->peers) == 0) {
      if (now - tmWithPeers > cfg->tmNoPeersTimeout) {
        spdata_set_sperrno(spdata, -37);
        retv = -17;
        break;
      }
    } else {
      tmWithPeers = now;
    }
    // 15.
    if (spdata->blockInfo.nblockAvailable.load() <= 2) {
      if (now - tmWithBlocks > cfg->tmNoBlocksTimeout) {
        spdata_set_sperrno(spdata, -37);
        retv = -18;
        break;
      }
    } else {
      tmWithBlocks = now;
    }
    // 16.
    if (tmSchedule != 0 && now - tmStart >= tmSchedule) {
      retv = spdata->blockInfo.nblockAvailable.load();
      break;
    }
  }

  sp_log("retv = %d\n", retv);
  spdata->quit = 1;
  spdata->quiting = 1;
  close_sio(&sio_broker, spdata);
  close_sio(&sio_listen, spdata);
  if (sply_lsn) {
    sply_close(sply_lsn);
    sply_lsn = nullptr;
  }
  spsc_cleanup(spdata);
  // The reliable-UDP listener ended with the host; its record goes now.
  close_sio(&sio_listen_udp, spdata);
  free_run_texts(spdata);
  return retv;
}
