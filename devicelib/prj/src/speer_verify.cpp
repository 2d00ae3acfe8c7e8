// The sample of blocks taken from peers that is checked against the listed
// source's copy. No message carries a hash, so only a second copy can tell
// a forged block: a viewer connected to the listed source takes some of the
// well-formed blocks a peer delivers not as they come but as a copy that
// waits (its checksum and sender on the slot), and asks the source for the
// block; the source's copy decides (speer_block.cpp, check_block): the same
// bytes clear the peer, other bytes drop it with what it delivered.
//
// The bound: of the blocks taken from peers while the source is connected,
// at most one in nVerifyBlocks and one more are asked of the source, so its
// extra upload per viewer is at most that share of what the viewer takes
// from peers (at most the stream). A peer not checked yet is checked at its
// first block taken within the bound; after that each of its blocks is
// checked with a chance of one in nVerifyBlocks. Blocks near the window
// start are not checked (the copy could not wait for the source's).
#include "speer_verify.h"

#include "spbuf.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "sptime.h"

speer_tag* speer_verify_source(speer_data* spdata) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || (p->state & SPEER_STATE_DELETE) || p->FM < SPEER_FM_RUNNING || !p->blockQryMap) continue;
    if (spsc_is_listed_source(spdata, p)) return p;
  }
  return NULL;
}

// The first block that the listed source's copies on src are evidence for.
// A source that restarted cut its window anew; the run before it cut at most
// a window past the clock before it ended, which was before src began.
static uint32_t verify_from(speer_data* spdata, speer_tag* src) {
  if (spdata->verifyConn != src || spdata->verifyConnSince != src->tmCreate) {
    const block_info* bi = &spdata->blockInfo;
    uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
    uint32_t drift = bt ? (2u * spdata->gcfg.tmTimeDriftMax) / bt + 1u : 0u;
    spdata->verifyConn = src;
    spdata->verifyConnSince = src->tmCreate;
    spdata->verifyFrom = bi->blockStart + (uint32_t)bi->nblock.load() + drift;
  }
  return spdata->verifyFrom;
}

int speer_verify_is_evidence(speer_data* spdata, speer_tag* src, uint32_t b) {
  if (!src || spdata->verifyConn != src || spdata->verifyConnSince != src->tmCreate) return 0;
  return (int32_t)(b - spdata->verifyFrom) >= 0;
}

int speer_verify_take(speer_data* spdata, speer_tag* sio, uint32_t b) {
  int32_t every = spdata->gcfg.nVerifyBlocks;
  if (every <= 0 || spsc_is_listed_source(spdata, sio)) return 0;
  speer_tag* src = speer_verify_source(spdata);
  if (!src) return 0;
  spdata->nVerifyTaken++;
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if ((int32_t)(b - verify_from(spdata, src)) < 0) return 0;
  if (b - bi->blockStart < (uint32_t)(n / 4)) return 0;
  // Within the bound: at most 1 + taken / every in all.
  if ((uint64_t)spdata->nVerifySampled * (uint64_t)every > (uint64_t)spdata->nVerifyTaken) return 0;
  if (sio->nSampled > 0 && randI(every) != 0) return 0;
  sio->nSampled++;
  spdata->nVerifySampled++;
  return 1;
}

void speer_verify_give_up(block_data* bd) {
  bd->suspectIp = 0;
  bd->suspectPort = 0;
  bd->suspectSum = 0;
  bd->verify = 0;
  bd->sample = 0;
  bd->tmSample = 0;
}

void speer_verify_expire(speer_data* spdata) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || !bi->blockData || !bi->blockMap) return;
  speer_tag* src = speer_verify_source(spdata);
  if (src) verify_from(spdata, src);
  uint32_t now = getNowTime();
  for (int32_t slot = 0; slot < n; ++slot) {
    block_data* bd = &bi->blockData[slot];
    if (!bd->sample || spbuf_slot_is_held(bi, slot)) continue;
    int32_t offset = (slot - bi->posStart + n) % n;
    if (src && now - bd->tmSample <= spdata->gcfg.tmVerifyWait && offset >= n / 8) continue;
    speer_verify_give_up(bd);
    spbuf_slot_set_countdown(bi, slot, 0);
  }
}
