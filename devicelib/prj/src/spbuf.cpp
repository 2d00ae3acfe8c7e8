// The block window of a channel and the rarest-first request scheduler:
// the slot transitions that keep nblockAvailable equal to the held map
// bytes, opening the window on the synchronised clock, the slide with the
// parking of blocks still in transfer and the program switch, and the
// scheduling cycle with its segments and probes.
#include "spbuf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "speer_peer.h"
#include "speer_rules.h"
#include "speer_verify.h"
#include "splayer.h"
#include "splog.h"
#include "sptime.h"

// ---- slot transitions -----------------------------------------------------------

void spbuf_slot_mark_held(block_info* bi, int32_t slot) {
  if (!(bi->blockMap[slot] & BLOCK_MAP_HELD)) bi->nblockAvailable++;
  bi->blockMap[slot] = BLOCK_MAP_HELD;
}

void spbuf_slot_mark_empty(block_info* bi, int32_t slot) {
  if (bi->blockMap[slot] & BLOCK_MAP_HELD) bi->nblockAvailable--;
  bi->blockMap[slot] = 0;
}

void spbuf_slot_set_countdown(block_info* bi, int32_t slot, int countdown) {
  if (bi->blockMap[slot] & BLOCK_MAP_HELD) return;
  if (countdown < 0) countdown = 0;
  if (countdown > SPBUF_COUNTDOWN_MAX) countdown = SPBUF_COUNTDOWN_MAX;
  bi->blockMap[slot] = (uint8_t)countdown;
}

void spbuf_slot_take(block_info* bi, int32_t slot, uint32_t b, uint32_t size, uint8_t* pdata) {
  block_data* bd = &bi->blockData[slot];
  if (bd->pdata && bd->pdata != pdata) free(bd->pdata);
  bd->pdata = pdata;
  bd->blockStart = b;
  bd->blockSize = size;
}

void spbuf_slot_free(block_info* bi, int32_t slot) {
  block_data* bd = &bi->blockData[slot];
  free(bd->pdata);
  bd->pdata = NULL;
  bd->blockSize = 0;
  bd->blockOff = 0;
  spbuf_slot_mark_empty(bi, slot);
}

void spbuf_count_miss(speer_data* spdata, speer_tag* sio, int32_t slot) {
  if (!sio->blockQryTotalMap) return;
  uint8_t& q = sio->blockQryTotalMap[slot];
  if (!(q & BLOCK_MAP_ASKED) || (q & SPBUF_QRY_MISSED)) return;
  q |= SPBUF_QRY_MISSED;
  if (spsc_is_listed_source(spdata, sio)) return;
  if (sio->nBlockMissed < SPBUF_MISS_MAX) sio->nBlockMissed++;
}

int32_t spbuf_count_held(const block_info* bi) {
  int32_t n = bi->nblock.load();
  int32_t held = 0;
  if (!bi->blockMap) return 0;
  for (int32_t i = 0; i < n; ++i) held += (bi->blockMap[i] & BLOCK_MAP_HELD) ? 1 : 0;
  return held;
}

// ---- opening and closing ------------------------------------------------------

int speer_stream_info_fits(const stream_info* s, int requiredNblock) {
  uint32_t type = s->type.load();
  if (type < 1 || type > 4) return SPEER_ESHORT;
  if (s->blockTime < 2 || s->blockTime > 3600000) return SPEER_ESHORT;
  if (s->blockBufferSize < 2 || s->blockBufferSize > SPEER_NBLOCK_MAX) return SPEER_ESHORT;
  if (s->blockSize >= SPEER_BLOCK_SIZE_MAX) return SPEER_ESHORT;
  if (requiredNblock > 0 && s->blockBufferSize != requiredNblock) return SPEER_ESHORT;
  return 0;
}

// Allocates the window for the stream's parameters (checked by the caller)
// and commits it with the given start; the window is left alone on failure.
static int window_open(speer_data* spdata, uint32_t start, uint32_t now) {
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  block_info* bi = &spdata->blockInfo;
  if (bi->blockMap || bi->blockData) return -1;  // already open: a later header changes nothing
  int32_t n = si->blockBufferSize;
  uint8_t* map = (uint8_t*)calloc((size_t)n, 1);
  block_data* data = (block_data*)calloc((size_t)n, sizeof(block_data));
  if (!map || !data) {
    free(map);
    free(data);
    return -1;
  }
  bi->blockMap = map;
  bi->blockData = data;
  bi->blockStart = start;
  bi->posStart = (int32_t)(start % (uint32_t)n);
  bi->nblockAvailable = 0;
  bi->nblockNearMissing = 0;
  bi->nblock = n;
  spdata->tmLastSlide = now;
  return 0;
}

uint32_t spbuf_clock_start(const stream_info* si, uint32_t nowRaw) {
  uint32_t bt = si->blockTime;
  uint32_t now = nowRaw - nowRaw % bt;
  uint32_t t0 = si->blockStart * bt;  // wraps, as the clock does
  if ((int32_t)(t0 - now) < 0) return si->blockStart + (now - t0) / bt;
  return si->blockStart - (t0 - now) / bt;
}

int spbuf_start_reachable(const stream_info* si, uint32_t nowRaw) {
  if (si->blockTime == 0) return 0;
  return (uint64_t)spbuf_clock_start(si, nowRaw) * si->blockTime <= UINT32_MAX ? 1 : 0;
}

int spdata_init_block_sc(speer_data* spdata) {
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  if (speer_stream_info_fits(si, 0) < 0) return -1;
  uint32_t nowRaw = getNowTime();
  return window_open(spdata, spbuf_clock_start(si, nowRaw), nowRaw);
}

int spdata_init_block_so(speer_data* spdata) {
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  if (speer_stream_info_fits(si, 0) < 0) return -1;
  return window_open(spdata, si->blockStart, getNowTime());
}

void spdata_init_config(speer_data* spdata) {
  uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
  if (bt == 0) return;
  global_config* c = &spdata->gcfg;
  c->tmSlideInterval = 2 * bt;
  int32_t per = (int32_t)(512 / bt);
  c->nExchangeSlide = per > 2 ? per : 2;
  c->nExchangeDiff = per > 1 ? per : 1;
  c->tmQueryInterval = (uint32_t)((5ull * bt) / 10);
}

void spbuf_free_window(speer_data* spdata) {
  block_info* bi = &spdata->blockInfo;
  if (bi->blockData) {
    for (int32_t i = 0; i < bi->nblock.load(); ++i) free(bi->blockData[i].pdata);
  }
  bi->nblock = 0;
  bi->nblockAvailable = 0;
  bi->nblockNearMissing = 0;
  free(bi->blockData);
  free(bi->blockMap);
  bi->blockData = NULL;
  bi->blockMap = NULL;
  while (block_data* bd = (block_data*)queue_get(&spdata->queBlockPendingDel, NULL, QUEUE_HEAD)) {
    free(bd->pdata);
    free(bd);
  }
}

// ---- sliding ----------------------------------------------------------------

int spbuf_clear_sndque(speer_data* spdata, uint32_t blockStart) {
  int busy = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (sio && speer_sndqueBlock_delete(sio, blockStart) == SPEER_EAGAIN) busy = 1;
  }
  return busy ? SPBUF_ESENDING : 0;
}

int spbuf_delete_pending(speer_data* spdata) {
  queue_elm* e = spdata->queBlockPendingDel.head;
  while (e) {
    queue_elm* next = e->next;
    block_data* bd = (block_data*)e->pdata;
    if (spbuf_clear_sndque(spdata, bd->blockStart) == 0) {
      queue_del(&spdata->queBlockPendingDel, e);
      free(bd->pdata);
      free(bd);
    }
    e = next;
  }
  return 0;
}

// What a slot knows of the block beyond its data: who delivered it, a copy
// waiting for a decision, a dropped transfer.
static void slot_forget(block_data* bd) {
  bd->fromIp = 0;
  bd->fromPort = 0;
  bd->fromSource = 0;
  bd->confirmed = 0;
  speer_verify_give_up(bd);
  memset(bd->suspectID, 0, sizeof bd->suspectID);
  bd->probeRanOut = 0;
  bd->stalledIp = 0;
  bd->stalledPort = 0;
}

// Block b at window slot `slot` leaves the window.
static void slot_leave(speer_data* spdata, int32_t slot, uint32_t b) {
  block_info* bi = &spdata->blockInfo;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio || !sio->blockQryTotalMap) continue;
    if (sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED) {
      spbuf_count_miss(spdata, sio, slot);
      sio->blockQryTotalMap[slot] = 0;
      sio->nblockQryTotal--;
    }
  }
  slot_forget(&bi->blockData[slot]);
  if (!spbuf_slot_is_held(bi, slot)) {
    spbuf_slot_free(bi, slot);  // drops any partial data
    return;
  }
  spbuf_slot_withdraw(spdata, slot);
}

// Removes every unstarted entry of block b from the connections' block
// queues, wherever it waits (a block still in the window may wait behind
// others); SPBUF_ESENDING when a connection is sending it.
static int withdraw_from_queues(speer_data* spdata, uint32_t b) {
  int busy = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio) continue;
    queue_elm* q = sio->sndqueBlock.head;
    while (q) {
      queue_elm* next = q->next;
      put_block_data_info* info = (put_block_data_info*)q->pdata;
      if (info && info->blockStart == b) {
        if (info->offset > 0) {
          busy = 1;
        } else {
          queue_del(&sio->sndqueBlock, q);
          free(info);
        }
      }
      q = next;
    }
  }
  return busy ? SPBUF_ESENDING : 0;
}

void spbuf_slot_withdraw(speer_data* spdata, int32_t slot) {
  block_info* bi = &spdata->blockInfo;
  if (!spbuf_slot_is_held(bi, slot)) return;
  block_data* bd = &bi->blockData[slot];
  int32_t n = bi->nblock.load();
  uint32_t b = bi->blockStart + (uint32_t)((slot - bi->posStart + n) % n);
  if (withdraw_from_queues(spdata, b) == SPBUF_ESENDING && bd->pdata) {
    // A connection is sending it: park a copy that takes over the data.
    block_data parked = *bd;
    parked.blockStart = b;
    if (queue_insert(&spdata->queBlockPendingDel, &parked, (int32_t)sizeof parked, QUEUE_COPY | QUEUE_TAIL) != 0) {
      // No memory to park it: the buffer is left to the sender rather than
      // freed under it (the sender drops a block that left the window).
    }
    bd->pdata = NULL;
  }
  spbuf_slot_free(bi, slot);
}

void spbuf_release_requests(speer_data* spdata, const speer_tag* sio) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (!sio->blockQryTotalMap || !bi->blockMap || n <= 0) return;
  for (int32_t slot = 0; slot < n; ++slot) {
    if (!(sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED) || spbuf_slot_is_held(bi, slot)) continue;
    bool elsewhere = false;
    for (queue_elm* e = spdata->peers.head; e && !elsewhere; e = e->next) {
      const speer_tag* p = (const speer_tag*)e->pdata;
      elsewhere = p && p != sio && p->blockQryTotalMap && (p->blockQryTotalMap[slot] & BLOCK_MAP_ASKED);
    }
    if (!elsewhere) spbuf_slot_set_countdown(bi, slot, 0);
  }
}

// Clears a stream object without freeing its header.
static void stream_object_clear(stream_object* so) {
  so->streamInfo.type.store(0);
  so->streamInfo.bps = 0;
  so->streamInfo.blockSize = 0;
  so->streamInfo.blockTime = 0;
  so->streamInfo.blockBufferRatio = 0;
  so->streamInfo.blockBufferSize = 0;
  so->streamInfo.blockStart = 0;
  so->sizeHeader = 0;
  so->header = NULL;
  so->packetSize = 0;
}

// The announced program's parameters become the current ones.
static void stream_object_move(stream_object* to, stream_object* from) {
  stream_info* d = &to->streamInfo;
  const stream_info* s = &from->streamInfo;
  d->type.store(s->type.load());
  d->bps = s->bps;
  d->blockSize = s->blockSize;
  d->blockTime = s->blockTime;
  d->blockBufferRatio = s->blockBufferRatio;
  d->blockBufferSize = s->blockBufferSize;
  d->blockStart = s->blockStart;
  to->sizeHeader = from->sizeHeader;
  to->header = from->header;
  to->packetSize = from->packetSize;
  stream_object_clear(from);
}

void spbuf_drop_announced(speer_data* spdata) {
  free(spdata->streamNew.header);
  stream_object_clear(&spdata->streamNew);
  spdata->newConfirmed = 0;
  spdata->newFailed = 0;
}

// Whether block b is not beyond the window start (across the 2^32 wrap).
static inline bool not_beyond(uint32_t b, uint32_t start) { return (int32_t)(b - start) <= 0; }

int spbuf_slide(speer_data* spdata, int nforward) {
  uint32_t now = getNowTime();
  const global_config* cfg = &spdata->gcfg;
  if (spdata->FM == SPDATA_FM_WAITING) {
    if (now - spdata->tmLastSlide >= cfg->tmSlideDelayStart) {
      spdata->tmLastSlide = now;
      spdata->FM = SPDATA_FM_SLIDING;
    }
    return 0;
  }
  block_info* bi = &spdata->blockInfo;
  uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
  int32_t n = bi->nblock.load();
  if (bt == 0 || n <= 0 || !bi->blockMap || !bi->blockData) {
    spdata->tmLastSlide = now;
    return 0;
  }

  uint32_t k;
  if (nforward > 1 && nforward < n) {
    k = (uint32_t)nforward - 1;
  } else {
    uint32_t e = now - spdata->tmLastSlide;
    if ((int32_t)e < 0) {
      // The clock was set back (a new synchronisation at start-up): the
      // window holds and slides on from the time in force.
      spdata->tmLastSlide = now;
      return 0;
    }
    if (e < cfg->tmSlideInterval) return 0;
    if ((uint64_t)e > 16ull * cfg->tmSlideInterval) return SPBUF_STALL;
    k = e / bt;
    spdata->tmLastSlide += k * bt;
  }
  if (queue_size(&spdata->queBlockPendingDel) > 0) spbuf_delete_pending(spdata);

  // Past nblock leaving blocks every slot has been emptied once already.
  uint32_t leave = k < (uint32_t)n ? k : (uint32_t)n;
  for (uint32_t i = 0; i < leave; ++i) {
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + i) % (uint32_t)n);
    slot_leave(spdata, slot, bi->blockStart + i);
  }
  bi->posStart = (int32_t)(((uint32_t)bi->posStart + k % (uint32_t)n) % (uint32_t)n);
  bi->blockStart += k;

  if (spdata->playerRestart.restart && not_beyond(spdata->playerRestart.blockStart, bi->blockStart)) {
    spdata->restartPlayer = 1;
    spdata->playerRestart.restart = 0;
  }

  stream_object* next = &spdata->streamNew;
  if (next->header && not_beyond(next->streamInfo.blockStart, bi->blockStart)) {
    if (speer_stream_info_fits(&next->streamInfo, n) < 0) {
      // Parameters the window cannot carry: the announcement is dropped.
      spbuf_drop_announced(spdata);
      return 0;
    }
    // Advice for a player that is playing the old program; a player that
    // ended by itself is not opened again for it.
    if (sply_count_playing(spdata) > 0) spdata->restartPlayer = 1;
    free(spdata->streamCurrent.header);
    stream_object_move(&spdata->streamCurrent, next);
    spdata->newConfirmed = 0;
    spdata->newFailed = 0;
    // The slide period and its stall bound follow the block time in force:
    // with the old ones a much longer block time stalls before one block.
    spdata_init_config(spdata);
    if (spdata->resourceNew) {
      spdata->resource = spdata->resourceNew;
      spdata->resourceNew = NULL;
    }
    return SPBUF_SWITCHED;
  }
  return 0;
}

// ---- scheduling -------------------------------------------------------------

static spbuf_rand_fn g_rand = rand;

void spbuf_set_rand_source(spbuf_rand_fn fn) { g_rand = fn ? fn : rand; }

int randI(int n) {
  if (n <= 0) return 0;
  int64_t r = ((int64_t)g_rand() * n) >> 31;
  if (r >= n) r = n - 1;
  if (r < 0) r = 0;
  return (int)r;
}

int get_seg_size(int I) { return I == 0 ? SPBUF_SEG_FIRST : SPBUF_SEG_SIZE; }

int get_seg_boundry(int I, int nblock) {
  int b;
  if (I <= 0)
    b = 0;
  else if (I <= SPBUF_SEG_FIRST)
    b = SPBUF_SEG_FIRST;
  else
    b = SPBUF_SEG_FIRST + (I - SPBUF_SEG_FIRST + SPBUF_SEG_SIZE - 1) / SPBUF_SEG_SIZE * SPBUF_SEG_SIZE;
  while (b > 0 && b >= nblock) b = b > SPBUF_SEG_FIRST ? b - SPBUF_SEG_SIZE : 0;
  return b;
}

int spbuf_select_start_I(speer_data* spdata) {
  (void)spdata;
  return 0;
}

int speer_blockMap_off(speer_tag* sio, uint32_t blockStart) {
  const block_info* p = &sio->blockInfo;
  int32_t n = p->nblock.load();
  if (!p->blockMap || n <= 0) return -1;
  uint32_t d = blockStart - p->blockStart;
  return d < (uint32_t)n ? (int)d : -1;
}

// Whether the connection advertises block b.
static inline bool advertises(speer_tag* sio, uint32_t b) {
  int off = speer_blockMap_off(sio, b);
  return off >= 0 && (sio->blockInfo.blockMap[off] & BLOCK_MAP_HELD);
}

// Whether the connection is asked at all: not after SPBUF_MISS_MAX misses in
// a row; its map then counts for no holder either.
static inline bool askable(const speer_tag* sio) { return sio->nBlockMissed < SPBUF_MISS_MAX; }

// Whether the connection is probed one block at a time, with the short
// countdown: it has delivered no whole block yet, or let its last request
// run out.
static inline bool unproven(const speer_tag* sio) { return sio->tmLastUseful == 0 || sio->nBlockMissed > 0; }

// The countdown of a probe to the connection: SPBUF_PROBE_COUNTDOWN, for an
// unproven one the cycles of SPBUF_PROBE_WAIT_MS (at least 2).
static int probe_countdown(const speer_data* spdata, const speer_tag* sio) {
  if (!unproven(sio)) return SPBUF_PROBE_COUNTDOWN;
  uint32_t qi = spdata->gcfg.tmQueryInterval ? spdata->gcfg.tmQueryInterval : 1;
  uint32_t cd = (SPBUF_PROBE_WAIT_MS + qi - 1) / qi;
  return cd < 2 ? 2 : cd > SPBUF_PROBE_COUNTDOWN ? SPBUF_PROBE_COUNTDOWN : (int)cd;
}

// Every request for the slot's block still outstanding when its countdown
// ran out is a miss of the peer it was asked of.
// The block is then probed only by a peer that has served before: probes of
// one new connection after another that never serve (claims) would each
// hold it back again.
static void countdown_ran_out(speer_data* spdata, int32_t slot) {
  spdata->blockInfo.blockData[slot].probeRanOut = 1;
  for (queue_elm* e = spdata->peers.head; e; e = e->next)
    if (e->pdata) spbuf_count_miss(spdata, (speer_tag*)e->pdata, slot);
}

static inline uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// The countdown of a request whose answer is expected within `need` ms, for
// a block that stays `left` ms in the window: twice the cycles the answer
// takes, but no more than the cycles of half the block's time left (at least
// one), so that an answer that does not come leaves time to ask another
// holder before the block leaves the window unheld.
static int request_countdown(uint32_t need, uint32_t qi, uint64_t left) {
  uint64_t cd = 2ull * (need / qi + 1);
  uint64_t half = left / (2ull * qi);
  if (cd > half) cd = half ? half : 1;
  return cd > SPBUF_COUNTDOWN_MAX ? SPBUF_COUNTDOWN_MAX : (int)cd;
}

// Rate-0 peers that hold this many requests in their queue are full.
static inline bool queue_full(const speer_data* spdata, const speer_tag* sio) {
  return (sio->statistic.downloadRate == 0 && sio->peerQueueSize >= spdata->gcfg.nProbeBlocks) ||
         sio->peerQueueSize >= sio->nBlockQueueSize;
}

#define SPBUF_RATE0_LIMIT 3  // request limit of a peer without a measured rate

void spbuf_adjust_queue_size(speer_data* spdata, speer_tag* sio) {
  const global_config* cfg = &spdata->gcfg;
  int32_t maxq = cfg->nBlockMaxQueueSize;
  uint32_t rate = sio->statistic.downloadRate;
  if (sio->remotePeer.ipExternal == spdata->ipExternal) {
    sio->nBlockQueueSize = maxq;
  } else if (rate == 0) {
    sio->nBlockQueueSize = SPBUF_RATE0_LIMIT;
  } else {
    uint32_t t = clamp32((uint64_t)spdata->streamCurrent.streamInfo.blockSize * 1000u / rate);
    if (t == 0) {
      sio->nBlockQueueSize = maxq;
    } else {
      uint32_t lim = cfg->tmBlockQueueSize / t;
      if (lim > (uint32_t)maxq) lim = (uint32_t)maxq;
      if (lim <= 2) lim = SPBUF_RATE0_LIMIT;
      sio->nBlockQueueSize = (int)lim;
    }
  }
}

int mergeqrymap(speer_data* spdata, speer_tag* sio) {
  int32_t n = spdata->blockInfo.nblock.load();
  if (n <= 0 || !sio->blockQryMap || !sio->blockQryTotalMap) return 0;
  int added = 0;
  int total = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!(sio->blockQryMap[i] & BLOCK_MAP_ASKED)) continue;
    // The slot of the block asked, through the window's own mapping (block
    // numbers and slots part ways where the numbers wrap at 2^32).
    int32_t slot = block_slot(&spdata->blockInfo, sio->blockQryStart + (uint32_t)i);
    if (!(sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED)) {
      sio->blockQryTotalMap[slot] = BLOCK_MAP_ASKED;
      ++added;
    }
  }
  for (int32_t i = 0; i < n; ++i) total += (sio->blockQryTotalMap[i] & BLOCK_MAP_ASKED) ? 1 : 0;
  sio->nblockQryTotal = total;
  return added;
}

// The listed source, when it is connected, running and holds block b.
static speer_tag* verify_source(speer_data* spdata, uint32_t b) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (sio && sio->blockQryMap && advertises(sio, b) && spsc_is_listed_source(spdata, sio)) return sio;
  }
  return NULL;
}

// Whether sio sent the copy of the slot's block that waits for a decision.
static bool is_suspect(speer_tag* sio, const block_data* bd) {
  uint32_t ip = 0;
  uint16_t port = 0;
  return bd->suspectIp != 0 && speer_peername(sio, &ip, &port) == 0 && ip == bd->suspectIp && port == bd->suspectPort;
}

int spbuf_seg_select(speer_data* spdata, int I, int* wStartPeers, int* wBlocks) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || !bi->blockMap || I < 0 || I >= n) return I + get_seg_size(I);
  int size = get_seg_size(I);
  if (size > n - I) size = n - I;

  // Candidates in window order: offset and holder count.
  int Loff[SPBUF_SEG_SIZE];
  int Lcnt[SPBUF_SEG_SIZE];
  int nL = 0;
  for (int i = I; i < I + size; ++i) {
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + (uint32_t)i) % (uint32_t)n);
    if (spbuf_slot_is_held(bi, slot)) continue;
    int cd = spbuf_slot_countdown(bi, slot);
    if (cd) {
      spbuf_slot_set_countdown(bi, slot, cd - 1);
      if (cd == 1) countdown_ran_out(spdata, slot);
      continue;
    }
    uint32_t b = bi->blockStart + (uint32_t)i;
    int holders = 0;
    for (queue_elm* e = spdata->peers.head; e; e = e->next)
      if (e->pdata && askable((speer_tag*)e->pdata) && advertises((speer_tag*)e->pdata, b)) ++holders;
    if (holders > 0 && nL < SPBUF_SEG_SIZE) {
      Loff[nL] = i;
      Lcnt[nL] = holders;
      ++nL;
    }
  }
  if (nL == 0) return I + size;

  int least = queue_size(&spdata->peers);
  for (int j = 0; j < nL; ++j)
    if (Lcnt[j] < least) least = Lcnt[j];
  int R[SPBUF_SEG_SIZE];
  int nR = 0;
  for (int j = 0; j < nL; ++j)
    if (Lcnt[j] == least) R[nR++] = j;

  for (queue_elm* e = spdata->peers.head; e; e = e->next)
    if (e->pdata) ((speer_tag*)e->pdata)->nblockQrySeg = 0;

  // Visiting order: the rarest in random order, then the rest of L from
  // after the first one visited (the anchor), wrapping.
  int order[SPBUF_SEG_SIZE];
  int nOrder = 0;
  bool visited[SPBUF_SEG_SIZE] = {false};
  while (nR > 1) {
    int k = randI(nR);
    order[nOrder++] = R[k];
    visited[R[k]] = true;
    for (int j = k; j + 1 < nR; ++j) R[j] = R[j + 1];
    --nR;
  }
  order[nOrder++] = R[0];
  visited[R[0]] = true;
  int anchor = order[0];
  for (int j = (anchor + 1) % nL; j != anchor; j = (j + 1) % nL)
    if (!visited[j]) order[nOrder++] = j;

  uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
  uint32_t blockSize = spdata->streamCurrent.streamInfo.blockSize;
  uint32_t qi = spdata->gcfg.tmQueryInterval ? spdata->gcfg.tmQueryInterval : 1;
  uint32_t T = 0;
  for (int v = 0; v < nOrder; ++v) {
    int i = Loff[order[v]];
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + (uint32_t)i) % (uint32_t)n);
    uint32_t b = bi->blockStart + (uint32_t)i;
    if (T == 0) T = (uint32_t)i * bt;
    // A block just after the play point is asked of the holder that brings
    // it soonest even when no holder can bring it by the segment's deadline:
    // late, the player waits at it a little; not asked, it leaves the window
    // unheld and the player jumps past it.
    bool near = I == 0 && i > 0;

    speer_tag* best = NULL;
    uint32_t bestNeed = 0;
    // A block whose copy waits for a second one goes to the listed source
    // when it holds the block, else to any holder but the one that sent
    // that copy; that one is asked again only when nobody else holds the
    // block (where nothing can tell its copy wrong, it is taken).
    const block_data* bd = &bi->blockData[slot];
    // A sample is asked of the listed source alone, whatever its map shows.
    speer_tag* source = !bd->verify ? NULL : bd->sample ? speer_verify_source(spdata) : verify_source(spdata, b);
    if (bd->sample && !source) continue;
    if (source) best = source;
    for (int pass = 0; pass < (bd->verify ? 2 : 1) && !best; ++pass) {
      for (queue_elm* e = source ? NULL : spdata->peers.head; e; e = e->next) {
        speer_tag* sio = (speer_tag*)e->pdata;
        if (!sio || !sio->blockQryMap) continue;
        if (sio->nblockQrySeg > 0 || sio->nblockQryTotal > 5 || !askable(sio) || !advertises(sio, b)) continue;
        bool suspect = bd->verify && is_suspect(sio, bd);
        if (suspect != (pass == 1)) continue;
        uint32_t rate = sio->statistic.downloadRate;
        if (rate == 0) {
          ++*wStartPeers;
          continue;
        }
        int64_t q = (int64_t)sio->peerQueueSize + sio->nblockQryNew;
        // Each miss in a row halves what the peer is asked at once.
        int limit = sio->nBlockQueueSize >> sio->nBlockMissed;
        if (q >= (limit > 0 ? limit : 1)) continue;
        if (q < 0) q = 0;
        uint32_t need = clamp32(((uint64_t)q * 1000u + 1000u) * blockSize / rate);
        if ((need < T || near) && (!best || need < bestNeed)) {
          best = sio;
          bestNeed = need;
        }
      }
    }
    if (!best) {
      ++*wBlocks;
      continue;
    }
    if (!source && !near && 2ull * bestNeed >= T) continue;
    best->blockQryStart = bi->blockStart;
    best->blockQryMap[i] = BLOCK_MAP_ASKED;
    best->nblockQryNew++;
    best->nblockQrySeg++;
    spbuf_slot_set_countdown(bi, slot, request_countdown(bestNeed, qi, (uint64_t)i * bt));
  }
  return I + size;
}

// Prepares one connection for the cycle; SPBUF_ENOMEM when a map cannot be
// allocated.
static int cycle_prepare(speer_data* spdata, speer_tag* sio, uint32_t now) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  const global_config* cfg = &spdata->gcfg;
  if (!sio->blockQryTotalMap) {
    sio->blockQryTotalMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockQryTotalMap) return SPBUF_ENOMEM;
    sio->blockQryTotalStart = bi->blockStart;
  }
  sio->nblockQryNew = 0;
  if (!sio->blockQryMap) {
    sio->blockQryMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockQryMap) return SPBUF_ENOMEM;
  }
  memset(sio->blockQryMap, 0, (size_t)n);
  if (!sio->blockInfo.blockMap) {
    sio->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockInfo.blockMap) return SPBUF_ENOMEM;
    sio->blockInfo.nblock = n;
  }
  spbuf_adjust_queue_size(spdata, sio);

  if (queue_full(spdata, sio) && now - sio->tmQueueSizeFull > cfg->tmQueueSizeTimeout) {
    if (sio->statistic.downloadRate == 0) sio->peerQueueSize = 0;
    sio->tmQueueSizeFull = now - (uint32_t)((3ull * cfg->tmQueueSizeTimeout) / 4);
  }

  for (int32_t slot = 0; slot < n; ++slot) {
    if ((sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED) && spbuf_slot_is_held(bi, slot)) {
      spbuf_count_miss(spdata, sio, slot);  // another copy came first
      sio->blockQryTotalMap[slot] = 0;
      sio->nblockQryTotal--;
    }
  }
  sio->blockQryTotalStart = bi->blockStart;

  speer_statistic_upload(sio, 0);
  speer_statistic_download(sio, 0, sio->peerQueueSize);
  speer_statistic_download_check_zero(sio, spdata);
  return 0;
}

// The probe phase: one block for each peer without a rate, from offset S on.
static void probe_phase(speer_data* spdata, int S) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  for (int32_t j = 0; j < n - 1; ++j) {
    int32_t p = (S + j) % n;
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + (uint32_t)p) % (uint32_t)n);
    const block_data* bd = &bi->blockData[slot];
    if (spbuf_slot_is_held(bi, slot) || spbuf_slot_countdown(bi, slot) || bd->sample) continue;
    uint32_t b = bi->blockStart + (uint32_t)p;
    for (queue_elm* e = spdata->peers.head; e; e = e->next) {
      speer_tag* sio = (speer_tag*)e->pdata;
      if (!sio || !sio->blockQryMap || !askable(sio) || !advertises(sio, b)) continue;
      if (bd->probeRanOut && unproven(sio)) continue;  // only a peer that served before
      if (sio->nblockQryTotal <= (unproven(sio) ? 0 : 4) && sio->statistic.downloadRate == 0 &&
          sio->nblockQryNew == 0 && sio->peerQueueSize < spdata->gcfg.nProbeBlocks) {
        sio->blockQryStart = bi->blockStart;
        sio->blockQryMap[p] = BLOCK_MAP_ASKED;
        sio->nblockQryNew = 1;
        spbuf_slot_set_countdown(bi, slot, probe_countdown(spdata, sio));
        break;
      }
    }
  }
}

// The blocks at offsets 1 to 31, just after where a player starts, that we
// lack and a connected peer we still ask holds.
static int32_t near_missing(speer_data* spdata) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  int32_t end = n < SPBUF_SEG_FIRST ? n : SPBUF_SEG_FIRST;
  int32_t missing = 0;
  for (int32_t i = 1; i < end; ++i) {
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + (uint32_t)i) % (uint32_t)n);
    if (spbuf_slot_is_held(bi, slot)) continue;
    uint32_t b = bi->blockStart + (uint32_t)i;
    for (queue_elm* e = spdata->peers.head; e; e = e->next) {
      speer_tag* sio = (speer_tag*)e->pdata;
      if (sio && askable(sio) && advertises(sio, b)) {
        ++missing;
        break;
      }
    }
  }
  return missing;
}

int spbuf_schedule_get_block_data(speer_data* spdata) {
  uint32_t now = getNowTime();
  if (now - spdata->tmLastQrySchedule < spdata->gcfg.tmQueryInterval) return 0;
  if (!spdata->streamCurrent.header) return 0;
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || !bi->blockMap) return 0;
  spdata->tmLastQrySchedule = now;
  spdata_statistic_upload(spdata, 0);
  spdata_statistic_download(spdata, 0);
  speer_drop_stalled_partials(spdata);
  speer_verify_expire(spdata);

  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio) continue;
    int r = cycle_prepare(spdata, sio, now);
    if (r < 0) return r;
  }

  bi->nblockNearMissing = near_missing(spdata);

  int I = spbuf_select_start_I(spdata);
  sp_log("SELECT START I=%d\n", I);
  int wStartPeers = 0;
  int wBlocks = 0;
  I = spbuf_seg_select(spdata, I, &wStartPeers, &wBlocks);
  int S = I;
  while (I < n) I = spbuf_seg_select(spdata, I, &wStartPeers, &wBlocks);

  if (wStartPeers > 0 && wBlocks > 0) probe_phase(spdata, S < n ? S : 0);

  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* sio = (speer_tag*)e->pdata;
    if (!sio || sio->nblockQryNew <= 0) continue;
    speer_msg_get_block_data(sio, spdata);
    sio->peerQueueSize += sio->nblockQryNew;
    mergeqrymap(spdata, sio);
    if (queue_full(spdata, sio)) sio->tmQueueSizeFull = now;
    sp_log("--spbuf_SCHEDULE:sio->blockStart:%d--", (int)sio->blockInfo.blockStart);
    sp_log("\n");
    sp_log("--spbuf_SCHEDULE:  blockQryStart:%d -- peerID=", (int)sio->blockQryStart);
    dumphex(sio->remotePeer.peerID, 8);
    sp_log("\n");
  }
  return 0;
}
