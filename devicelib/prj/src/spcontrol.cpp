// The channel control functions the player calls: process start-up and
// login, the preparation of the sixteen slots, running the stream ids of a
// stream address, the status snapshot, the restart advice, the quit request,
// the play path, the user id, and the trace hooks that print nothing.
#include "spchannel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>

#include "settings.h"
#include "speer-io.h"
#include "speer_na.h"
#include "speer_peer.h"
#include "splog.h"
#include "sptime.h"

// ---- process start-up and login ------------------------------------------------

void spglb_init_sc(speer_global_data* spglb) {
  // Each slot's host object outlives the clear (its mutex is live); the
  // slot's own mutexes are destroyed before their bytes are cleared.
  PHOST* hosts[SPEER_MAX_CHANNELS];
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    spdata_uninit_sc(&spglb->spdatas[i]);
    hosts[i] = spglb->spdatas[i].host;
  }
  memset((void*)spglb, 0, sizeof *spglb);
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spglb->spdatas[i].host = hosts[i];
}

void SetUserId(speer_global_data* spglb, uint64_t userid) {
  if (!spglb) return;
  be32_put(spglb->userID, (uint32_t)(userid >> 32));
  be32_put(spglb->userID + 4, (uint32_t)userid);
}

void ClearUserId(speer_global_data* spglb) {
  if (!spglb) return;
  memset(spglb->userID, 0, sizeof spglb->userID);
}

int sprd_login(speer_global_data* spglb, const char* p_user, const char* p_pass, uint64_t userid,
               const uint8_t* p_peerid, const char* p_sesskey, int32_t version) {
  (void)p_user;
  (void)p_pass;
  (void)p_sesskey;
  memcpy(spglb->peerID, p_peerid, sizeof spglb->peerID);
  SetUserId(spglb, userid);
  // The session key is a deployment setting of exactly 8 characters.
  memcpy(spglb->sessKey, qem_settings_get()->sessKey, sizeof spglb->sessKey);
  spglb->version = version;
  return 0;
}

// The servers a failed start-up asked, in words: the NAT-probe servers and
// their ports when the probe failed, else the time servers and their port.
static const char* na_failure_words(const speer_global_data* spglb, char* out, size_t cap) {
  const qem_settings* cfg = qem_settings_get();
  bool probe = spglb->spdatas[0].sperrno.load() == SPEER_ERR_PROBE;
  const char(*list)[QEM_HOST_LEN] = probe ? cfg->natServers : cfg->timeServers;
  std::string names;
  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    if (!list[i][0] || (", " + names + ", ").find(", " + std::string(list[i]) + ", ") != std::string::npos) continue;
    if (!names.empty()) names += ", ";
    names += list[i];
  }
  if (probe)
    snprintf(out, cap, "no NAT-probe server answered: %s at reliable-UDP ports %u and %u and TCP port %u",
             names.c_str(), (unsigned)cfg->natUdpPortA, (unsigned)cfg->natUdpPortB, (unsigned)cfg->natTcpPort);
  else
    snprintf(out, cap, "no time server answered: %s at TCP port %u", names.c_str(), (unsigned)cfg->timePort);
  return out;
}

// Fills buf from the kernel's random source; false when it gave nothing.
static bool random_bytes(uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == len) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  return got == len;
}

int speer_make_peer_id(uint32_t ipExternal, uint8_t id[8]) {
  raw32_put(id, ipExternal);
  id[SPEER_PEER_ID_MARK_BYTE] &= (uint8_t)~SPEER_PEER_ID_MARK;
  if (random_bytes(id + 4, 4)) return 0;
  // No random source: the clock and the process id, so that processes
  // started at once still differ.
  srand((unsigned)getNowTime() ^ ((unsigned)getpid() << 16));
  be16_put(id + 4, (uint16_t)(rand() & 0xffff));
  be16_put(id + 6, (uint16_t)(rand() & 0xffff));
  return -1;
}

int spchannel_init_sc(speer_global_data* spglb, const char* self, const char* username, const char* password,
                      uint64_t userID, const char* peerID, const char* sessKey, int32_t version) {
  (void)peerID;
  (void)sessKey;
  (void)version;
  // A time-sync thread of an earlier start-up holds a pointer to this record.
  stop_time_sync();
  spglb_init_sc(spglb);
  initTime();
  spglb_init_sc(spglb);
  spglb->self = (char*)self;

  if (speer_na_init(spglb) < 0) {
    char words[400];
    sp_log("Service not available, must quit (%s)\n", na_failure_words(spglb, words, sizeof words));
    return -1;
  }

  uint8_t id[8];
  speer_make_peer_id(spglb->ipExternal, id);
  sprd_login(spglb, username, password, userID, id, sessKey, SPEER_VERSION);

  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spdata_init_sc(&spglb->spdatas[i], spglb);
  return 0;
}

// ---- slot preparation ------------------------------------------------------------

void spdata_init_sc_time(speer_data* spdata) {
  spdata->gcfg.nBlockDelayStart = 0;
  spdata->gcfg.tmSlideDelayStart = 0;
  uint32_t now = getNowTime();
  spdata->tmLastStreamData = now;
  spdata->tmLastPutPeerInfo = now;
  spdata->tmLastSlide = now;
  spdata->tmLastQrySchedule = now;
}

int spchannel_schedule_sc_init(speer_global_data* spglb, const char* self, int self_port, int ply_port, int n_out,
                               int n_total) {
  (void)self;
  spglb->quit = 0;
  resetTimeDiff();
  // The run's clock, a pending slew completed, is what a lone time server
  // is held to from now on.
  speer_na_time_reference(spglb, getTimeDiff());
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    speer_data* spdata = &spglb->spdatas[i];
    spdata_init_sc(spdata, spglb);
    if (n_out != 0) spdata->gcfg.nConnectPeers = n_out;
    if (n_total != 0) spdata->gcfg.nTotalPeers = n_total;
  }
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spdata_init_sc_time(&spglb->spdatas[i]);
  spglb->self_port = self_port;
  spglb->ply_port = ply_port;
  return 0;
}

const char* spchannel_end_reason(int32_t sperrno, int32_t runEnd, int32_t brokerHeard) {
  // Start-up: no NAT-probe or time server answered (slot 0, no run).
  if (sperrno == SPEER_ERR_PROBE || sperrno == SPEER_ERR_FIRST_SYNC) return "no NAT or time server";
  if (sperrno == SPEER_ERR_BROKER_QUIT) return "stream ended";
  // A refusal keeps the broker's own reason when it gave one; 100 is the
  // broker's "nothing yet", which ends nothing.
  if (sperrno == SPEER_ERR_REFUSED || (sperrno > 0 && sperrno != SPEER_ERR_NOT_YET)) return "broker refused";
  switch (runEnd) {
    case SPRD_END_PLAYER_PORT: return "player port taken";
    case SPRD_END_PEER_PORT: return "peer port taken";
    case SPRD_END_BROKER_NAME:
    case SPRD_END_BROKER_TCP:
    case SPRD_END_BROKER_UDP:
    case SPRD_END_RECONNECT_TCP:
    case SPRD_END_RECONNECT_UDP: return "broker unreachable";
    // Without peers for long: because no broker link ever connected, or
    // because the broker had nobody to offer.
    case SPRD_END_NO_PEERS: return brokerHeard ? "no peers" : "broker unreachable";
    case SPRD_END_NO_BLOCKS:
    case SPRD_END_SLIDE_STALLED: return "no blocks";
    case SPRD_END_SELECT:
    case SPRD_END_REQUESTS: return "network";
    default: break;
  }
  // Ended by a quit or the run limit, or no run at all: the class alone.
  if (sperrno == 0 || sperrno == SPEER_ERR_NOT_YET) return "none";
  if (sperrno == SPEER_ERR_NET) return "broker unreachable";
  if (sperrno == SPEER_ERR_LOCAL) return "no peers";
  return "network";
}

const char* spchannel_reason(const speer_global_data* spglb) {
  const speer_data* sp = &spglb->spdatas[0];
  return spchannel_end_reason(sp->sperrno.load(), sp->runEnd.load(), sp->brokerHeard.load());
}

// ---- running a stream address ----------------------------------------------------

int spchannel_schedule_address(speer_global_data* spglb, const stream_address* addr, uint16_t externalport,
                               const misc_cfg* misc) {
  int n = addr && addr->host ? addr->nStrmID : -1;
  if (n > SPEER_MAX_STREAMIDS) n = SPEER_MAX_STREAMIDS;
  spglb->nStrmID = n;
  if (n <= 0) {
    // Nothing to run: the run counts as ended at once, so that a status
    // poll reports the end instead of waiting for a run that never starts.
    speer_data* spdata = &spglb->spdatas[0];
    spdata_set_sperrno(spdata, SPEER_ERR_NET);
    spdata->quit = 1;
    return -1;
  }
  memcpy(spglb->strmIDs, addr->strmIDs, (size_t)n * sizeof spglb->strmIDs[0]);
  int retv = 0;
  for (int i = 0; i < n && i < SPEER_MAX_CHANNELS; ++i) {
    // A quit request ends the whole address, not only the run it met.
    if (spglb->quit.load()) break;
    sp_log("streamID=%x\n", spglb->strmIDs[i]);
    retv = sprd_schedule(&spglb->spdatas[i], addr->host, addr->port, spglb->strmIDs[i], spglb->username,
                         spglb->password, spglb->self, (uint16_t)spglb->self_port, externalport,
                         (uint16_t)spglb->ply_port, misc);
  }
  return retv;
}

// The text of an address, read once and run.
static int schedule_text(speer_global_data* spglb, const char* url, uint16_t externalport, const misc_cfg* misc) {
  stream_address addr;
  stream_address_parse(url, &addr);  // one that cannot be read runs nothing
  int r = spchannel_schedule_address(spglb, &addr, externalport, misc);
  stream_address_release(&addr);
  return r;
}

int spchannel_schedule_sc(speer_global_data* spglb, const char* url, uint16_t externalport) {
  return schedule_text(spglb, url, externalport, nullptr);
}

int spchannel_schedule_sc_misc(speer_global_data* spglb, const char* url, const misc_cfg* misc) {
  return schedule_text(spglb, url, 0, misc);
}

// ---- status and control ------------------------------------------------------------

int spdata_stat(speer_data* spdata, speer_stat* spstat) {
  memset(spstat, 0, sizeof *spstat);
  if (spdata->quit.load()) {
    spstat->quit = 1;
    return -1;
  }
  int32_t nblock = spdata->blockInfo.nblock.load();
  if (nblock == 0) return 0;
  const global_transfering_statistic* st = &spdata->statistic;
  spstat->uploadRate = (uint32_t)st->uploadRate.load();
  spstat->downloadRate = (uint32_t)st->downloadRate.load();
  spstat->uploadSum = st->upSum.load();
  spstat->downloadSum = st->dnSum.load();
  spstat->numPeers = (uint32_t)spdata->peers.size.load();
  spstat->bufferFillFactor = sp_fill_factor(spdata->blockInfo.nblockAvailable.load(), nblock);
  // A player started now would wait at the first of the blocks just after
  // the play point that a connected peer could still give us.
  if (spstat->bufferFillFactor == 100 && spdata->blockInfo.nblockNearMissing.load() > 0) spstat->bufferFillFactor = 99;
  spstat->streamType = (int32_t)spdata->streamCurrent.streamInfo.type.load();
  spstat->quit = 0;
  spstat->restartPlayer = spdata->restartPlayer.load();
  return 0;
}

int spchannel_stat(speer_global_data* spglb, speer_stat* spstat) { return spdata_stat(&spglb->spdatas[0], spstat); }

int spdata_stat_restartPlayer(speer_data* spdata) {
  // Only a stream that restarted under a playing player advises a restart;
  // a player that ended for another reason is not opened again in a loop.
  return spdata->restartPlayer.exchange(0);
}

int spchannel_stat_restartPlayer(speer_global_data* spglb) { return spdata_stat_restartPlayer(&spglb->spdatas[0]); }

int spchannel_quit(speer_global_data* spglb) {
  spglb->quit = 1;
  spglb->spdatas[0].quit = 1;
  return 0;
}

const char* GenLocalPlayUrl(speer_data* spdata) {
  spdata->playPathSet = 1;
  return SPEER_LOCAL_PLAY_PATH;
}

int spdata_stream_type(speer_data* spdata) { return (int)spdata->streamCurrent.streamInfo.type.load(); }

int speer_init() { return 0; }

// ---- a peer list from a file ---------------------------------------------------------

int ReadPeerFromConfig(const char* filename, peerAddr* ppeerAddrs, int maxpeers) {
  FILE* f = filename ? fopen(filename, "r") : nullptr;
  if (!f) return -1;
  int n = 0;
  char word[300];
  while (n < maxpeers && fscanf(f, "%299s", word) == 1) {
    char* c1 = strchr(word, ',');
    char* c2 = c1 ? strchr(c1 + 1, ',') : nullptr;
    if (!c2) continue;
    *c1 = 0;
    *c2 = 0;
    char* end1 = nullptr;
    char* end2 = nullptr;
    unsigned long port = strtoul(c1 + 1, &end1, 0);
    unsigned long link = strtoul(c2 + 1, &end2, 0);
    uint32_t ip = 0;
    if (*end1 || *end2 || port == 0 || port > 65535 || link > 0xffff || !_gethostaddr(word, &ip)) continue;
    peerAddr* p = &ppeerAddrs[n++];
    memset(p, 0, sizeof *p);
    for (int i = 0; i < 8; i += 2) be16_put(p->peerID + i, (uint16_t)(rand() & 0xffff));
    p->ipExternal = ip;
    be16_put((uint8_t*)&p->portExternal, (uint16_t)port);
    be16_put((uint8_t*)&p->linkType, (uint16_t)link);
  }
  fclose(f);
  return n;
}

// ---- trace hooks --------------------------------------------------------------------

#define SP_TRACE_NOOP(name) \
  void name(const char* fmt, ...) { (void)fmt; }
SP_TRACE_NOOP(MyTrace)
SP_TRACE_NOOP(NetWorkTraceInfo)
SP_TRACE_NOOP(NetWorkTraceDebug)
SP_TRACE_NOOP(NetWorkTraceWarn)
SP_TRACE_NOOP(NetWorkTraceError)
SP_TRACE_NOOP(TimeTrace0)
SP_TRACE_NOOP(BDTraceInfo)
SP_TRACE_NOOP(BDTraceDebug)
SP_TRACE_NOOP(BDTraceWarn)
SP_TRACE_NOOP(BDTraceError)
SP_TRACE_NOOP(BDExit)
SP_TRACE_NOOP(P2PTrace)
SP_TRACE_NOOP(ConnectionTrace)
SP_TRACE_NOOP(SlideTrace)
SP_TRACE_NOOP(PlayPortTrace)
#undef SP_TRACE_NOOP

void DumpPeer(const peerAddrList* peer) { (void)peer; }

int InitLog() { return 0; }
