#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "datatype.h"
#include "sptime.h"

void global_config_default(global_config* c) {
  c->socketTimeout = 10;
  c->nConnectPeers = 5;
  c->nTotalPeers = 40;
  c->tmBrokerInterval = 30000;
  c->nExchangeSlide = 2;
  c->nExchangeDiff = 1;
  c->nExchangeForce = 16;
  c->tmSlideInterval = 1000;
  c->tmSlideDelayStart = 0;
  c->tmBlockGenerateInterval = 0;
  c->tmBlockTime = 0;
  c->nBlockBufferSize = 0;
  c->nBlockBufferRatio = 0;
  c->nBlockDelayStart = 0;
  c->nBlockGenerate = 0;
  c->tmQueryInterval = 300;
  c->queryWait = 9;
  c->tmWaitHeader = 0;
  c->nProbeBlocks = 2;
  c->nBlockHealthSO = 0;
  c->tmPutPeerInfoInterval = 100000;
  c->tmStreamTimeout = 0;
  c->tmReadStreamTimeout = 0;
  c->tmCheckTimeDriftInterval = 120000;
  c->tmTimeDriftMax = 5000;
  c->nBlockPoorHealth = 90;
  c->nPeersStartDiscard = 4;
  c->tmPoorHealthNewPeer = 1200;
  c->tmGoodHealthNewPeer = 10000;
  c->tmDiscardMin = 20000;
  c->tmPeerReconnectTimeout = 40000;
  c->nBlockLowBuffer = 45;
  c->tmLowBufferTimeout = 20000;
  c->nForwardLowBuffer = 15;
  c->tmNoPeersTimeout = 40000;
  c->tmNoBlocksTimeout = 60000;
  c->tmBlockQueueSize = 12000;
  c->nBlockMaxQueueSize = 24;
  c->tmQueueSizeTimeout = 24000;
  c->tmPeerInfoTimeout = 0;
  c->tmPeerAddrTimeout = 90000;
  c->tmPutPeerAddrInterval = 60000;
  c->nPeerAddr = 200;
  c->nMaxInternalPeers = 0;
  c->nCacheFlag = 0;
  c->nBlkDelay = 0;
}

void spdata_uninit_sc(speer_data* spdata) {
  if (spdata->mutexReady) {
    mutex_uninit(&spdata->mutex_mbuf);
    spdata->mutexReady = 0;
  }
}

void spdata_init_sc(speer_data* spdata, speer_global_data* spglb) {
  // A live mutex is destroyed before its bytes are cleared, and initialised
  // once on the cleared record.
  spdata_uninit_sc(spdata);
  // The host object (and its live mutex) outlives the clear; each run binds
  // and closes its transport host on it.
  PHOST* host = spdata->host;
  memset(spdata, 0, sizeof *spdata);
  spdata->host = host;
  mutex_init(&spdata->mutex_mbuf);
  spdata->mutexReady = 1;

  spdata->spglb = spglb;
  global_config_default(&spdata->gcfg);
  uint32_t now = getNowTime();
  spdata->tmLastPutPeerInfo = now;
  spdata->tmLastCheckTimeDrift = now;
  spdata->tmLastSlide = now;
  spdata->tmLastQrySchedule = now;
  queue_init(&spdata->peers);
  queue_init(&spdata->peersLog);
  queue_init(&spdata->peersList);
  queue_init(&spdata->queBlockPendingDel);
  queue_init(&spdata->players);
  spdata->peerType = SPEER_TYPE_CLIENT;
  srand((unsigned)time(nullptr));
}

int spdata_set_sperrno(speer_data* spdata, int32_t code) {
  int32_t cur = spdata->sperrno.load();
  while (cur == 0 || cur == 100) {
    if (spdata->sperrno.compare_exchange(cur, code)) return 1;
  }
  return 0;
}

const char* spdata_localplayurl(const speer_data* spdata) {
  return spdata->playPathSet.load() ? SPEER_LOCAL_PLAY_PATH : "";
}

uint32_t sp_fill_factor(int32_t avail, int32_t nblock) {
  if (nblock <= 0 || avail <= 0) return 0;
  int64_t divisor = (int64_t)nblock * 100 / 112;
  if (divisor == 0) return 100;
  int64_t fill = (int64_t)avail * 100 / divisor;
  return fill > 100 ? 100u : (uint32_t)fill;
}
