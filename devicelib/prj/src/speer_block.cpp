// Block maps, block requests and their serving, block data and its
// reassembly, request withdrawals and the new-program message.
//
// Every reader checks the length of the message before it reads a field.
// Reassembly keeps, per window slot, the contiguous prefix of the block that
// has arrived (in blockOff) and takes a further packet only where it
// continues or overlaps that prefix; a block is held only once the prefix
// covers it. The size a reassembly buffer was made for is the blockSize in
// its own stored header (bytes 8-11), which only its allocation writes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "psocket.h"
#include "spbuf.h"
#include "spframe.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "speer_state.h"
#include "speer_verify.h"
#include "splog.h"
#include "sptime.h"

// Whether a message of len bytes with a head of head bytes carries a whole
// map of the window's n blocks (a longer map is read up to n).
static bool carries_window_map(int len, int head, int32_t n) { return len >= head + speer_map_bytes(n); }

// ---- map exchange bookkeeping -------------------------------------------------

int blk_diff_mark(speer_data* spdata, uint32_t blockStart) {
  uint32_t n = (uint32_t)spdata->blockInfo.nblock.load();
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || !p->blockInfo.blockMap) continue;
    uint32_t d = blockStart - p->blockInfo.blockStart;
    if (d < n) {
      if (!(p->blockInfo.blockMap[d] & BLOCK_MAP_HELD)) p->nLastBlockDiff++;
    } else if ((uint64_t)d < 2ull * n) {
      p->nLastBlockDiff++;
    }
  }
  return 0;
}

int blk_diff(speer_tag* sio, speer_data* spdata) {
  const global_config* cfg = &spdata->gcfg;
  int32_t D = cfg->nExchangeDiff;
  int32_t S = cfg->nExchangeSlide;
  if (sio->statistic.uploadRate <= 99 && sio->statistic.downloadRate <= 99) {
    D *= 2;
    S *= 2;
  }
  int32_t n = spdata->blockInfo.nblock.load();
  if (!sio->blockInfo.blockMap) {
    if (n <= 0) return 0;
    sio->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockInfo.blockMap) return 0;
    sio->blockInfo.nblock = n;
    sio->nLastBlockDiff = cfg->nExchangeDiff + 1;
    return sio->nLastBlockDiff;
  }
  uint32_t moved = spdata->blockInfo.blockStart - sio->lastBlockStart;
  bool due = false;
  if (sio->nLastBlockDiff >= D) {
    due = true;
  } else if (sio->nLastBlockDiff > 0) {
    due = moved >= (uint32_t)S;
  } else if (moved >= (uint32_t)cfg->nExchangeForce) {
    sio->nLastBlockDiff = cfg->nExchangeDiff + 1;
    due = true;
  }
  return due ? sio->nLastBlockDiff : 0;
}

void blk_diff_clear(speer_tag* sio, speer_data* spdata) {
  sio->lastBlockStart = spdata->blockInfo.blockStart;
  sio->lastBlockAvailable = spdata->blockInfo.nblockAvailable.load();
  sio->nLastBlockDiff = 0;
}

// ---- block map ------------------------------------------------------------------

int speer_sndque_delete_msg_exchange(speer_tag* sio, speer_data* spdata) {
  int want = MSG_EXCHANGE_BLOCK_INFO_HEAD + speer_map_bytes(spdata->blockInfo.nblock.load());
  queue_elm* e = sio->sndque.head;
  while (e) {
    queue_elm* next = e->next;
    const uint8_t* q = (const uint8_t*)e->pdata;
    if (e->datalen == want && want >= MSG_HEADER_SIZE && q[2] == MSG_HEADER_VERSION &&
        q[3] == MSG_EXCHANGE_BLOCK_INFO && be16_get(q) == want) {
      queue_del(&sio->sndque, e);
      free((void*)q);
      sp_log("\t\t\t\t\t\tA EXCHANGE MESSAGE DELTEDEDDDDDDDDDDDD\n");
    }
    e = next;
  }
  return 0;
}

int speer_msg_exchange_block_info(speer_tag* sio, speer_data* spdata, int flags) {
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || n > 1984 || !bi->blockMap) return 0;
  if (flags == 0)
    sp_log("speer_msg_exchange_block_info blockStart=%ld, nblockAvailable=%d\n",
           (long)bi->blockStart, (int)bi->nblockAvailable.load());
  uint8_t map[248];
  int m = spdata->peerType == SPEER_TYPE_ORIGINATOR
              ? bdbitwise_encode(map, bi->posStart, bi->blockMap, n, n)
              : bitwise_encode(map, bi->posStart, bi->blockMap, n);
  msg_exchange_block_info msg = {bi->blockStart, m, map};
  uint8_t buf[256];
  int len = msg_exchange_block_info_write(buf, sizeof buf, &msg);
  if (len < 0) return SPEER_ENOMEM;
  if (!(flags & SPEER_SEND_NOQUEUE)) speer_sndque_delete_msg_exchange(sio, spdata);
  return speer_send(sio, buf, len, flags);
}

int save_msg_exchange_block_info(speer_tag* sio, speer_data* spdata) {
  if (!sio->pmsg) return 0;
  int len = msg_len_host(sio->pmsg);
  msg_exchange_block_info m;
  bool ok = msg_exchange_block_info_read(sio->pmsg, (size_t)len, &m) == 0;
  return speer_on_exchange_block_info(sio, spdata, ok ? &m : NULL, len);
}

int speer_on_exchange_block_info(speer_tag* sio, speer_data* spdata, const msg_exchange_block_info* msg,
                                 int len) {
  const block_info* own = &spdata->blockInfo;
  int32_t n = own->nblock.load();
  if (!sio->pmsg || n <= 0) return 0;  // no window yet: nothing to compare with
  if (!msg || !carries_window_map(len, MSG_EXCHANGE_BLOCK_INFO_HEAD, n)) return SPEER_ESHORT;
  const msg_exchange_block_info& m = *msg;

  block_info* peer = &sio->blockInfo;
  if (!peer->blockMap) {
    peer->blockMap = (uint8_t*)calloc((size_t)n, 1);
    if (!peer->blockMap) return SPEER_EREFUSED;
  }
  memset(peer->blockMap, 0, (size_t)n);
  peer->blockStart = m.blockStart;
  // The two windows must overlap (differences, so that block numbers near
  // the wrap of 32 bits are compared right).
  if (m.blockStart - own->blockStart >= (uint32_t)n && own->blockStart - m.blockStart >= (uint32_t)n)
    return SPEER_ECLOSED;
  uint32_t now = getNowTime();
  sio->tmLastBlockStatus = now ? now : 1;  // 0 stays "no map yet"
  bitwise_decode(m.map, peer->blockMap, n);
  peer->nblock = n;
  speer_sndqueBlock_discard_map(sio, spdata, peer);
  sp_log("--PEER blockStart:%d--", (int)peer->blockStart);
  sp_log("[");
  sp_log("]\n");
  return 0;
}

// ---- block requests ---------------------------------------------------------------

int speer_msg_get_block_data(speer_tag* sio, speer_data* spdata) {
  int32_t n = spdata->blockInfo.nblock.load();
  if (n <= 0 || n > SPEER_NBLOCK_MAX || !sio->blockQryMap) return 0;
  sp_log("speer_msg_get_block_data sio->blockQryStart=%d\n", (int)sio->blockQryStart);
  uint8_t map[SPEER_NBLOCK_MAX / 8];
  int mlen = bitwise_encode(map, 0, sio->blockQryMap, n);
  msg_get_block_data m = {sio->blockQryStart, spdata->blockInfo.blockStart, mlen, map};
  uint8_t buf[128];
  int len = msg_get_block_data_write(buf, sizeof buf, &m);
  if (len < 0) return SPEER_ENOMEM;
  transfering_statistic* st = &sio->statistic;
  if (st->dnRunning == 0) {
    st->tmDnStart = getNowTime();
    st->dnSumStart = st->dnSum;
    st->dnRunning = 1;
  }
  return speer_send(sio, buf, len, 0);
}

int speer_schedule_put_block_data(speer_tag* sio, speer_data* spdata) {
  block_info* own = &spdata->blockInfo;
  int32_t n = own->nblock.load();
  if (!sio->blockReqMap || n <= 0) return 0;
  if (queue_size(&sio->sndqueBlock) > sio->sndqueBlockLimit) return 0;
  sp_log("PUT_BLOCK_DATAAAAAAA\n");
  for (int32_t i = 0; i < n; ++i) {
    if (!(sio->blockReqMap[i] & BLOCK_MAP_ASKED)) continue;
    sio->blockReqMap[i] = 0;
    uint32_t b = sio->blockReqStart + (uint32_t)i;
    int r;
    if (!block_in_window(own, b) || !own->blockMap) {
      r = speer_msg_put_block_data(sio, spdata, b, -1);
    } else if (spbuf_slot_is_held(own, block_slot(own, b))) {
      r = speer_msg_put_block_data(sio, spdata, b, 0);
      if (r == SPEER_EBLOCKQFULL) {
        r = speer_msg_put_block_data(sio, spdata, b, -1);
        return r < 0 ? r : 0;
      }
    } else {
      sp_log("--Don't have blockStart:%d: don't=%d:%d--\n\n\n\n", (int)own->blockStart,
             (int)sio->blockReqStart, (int)b);
      r = speer_msg_put_block_data(sio, spdata, b, -1);
    }
    if (r < 0) return r;
  }
  return 0;
}

int save_msg_get_block_data(speer_tag* sio, speer_data* spdata) {
  if (!sio->pmsg) return 0;
  int len = msg_len_host(sio->pmsg);
  msg_get_block_data m;
  bool ok = msg_get_block_data_read(sio->pmsg, (size_t)len, &m) == 0;
  return speer_on_get_block_data(sio, spdata, ok ? &m : NULL, len);
}

int speer_on_get_block_data(speer_tag* sio, speer_data* spdata, const msg_get_block_data* msg, int len) {
  int32_t n = spdata->blockInfo.nblock.load();
  if (!sio->pmsg || n <= 0) return 0;
  if (!sio->blockReqMap) {
    sio->blockReqMap = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->blockReqMap) return SPEER_EHDRMEM;
  }
  if (!msg || !carries_window_map(len, MSG_GET_BLOCK_DATA_HEAD, n)) return SPEER_ESHORT;
  const msg_get_block_data& m = *msg;
  sio->blockReqStart = m.blockStart;
  speer_sndqueBlock_discard(sio, spdata, m.blockDiscard);
  bitwise_decode(m.map, sio->blockReqMap, n);
  sp_log("--GET_BLOCK_DATA blockStart:%d, msgLen=%d--", (int)m.blockStart, len);
  sp_log("\t\t\t\t\t\tAAAAAAAAAAAAAAAA\n");
  return speer_schedule_put_block_data(sio, spdata);
}

// ---- block data -------------------------------------------------------------------

static void slot_drop_partial(block_data* bd) {
  free(bd->pdata);
  bd->pdata = NULL;
  bd->blockOff = 0;
}

// Whether the block of the slot was asked of this connection and the
// request still stands.
static bool is_outstanding(const speer_tag* sio, int32_t slot) {
  return sio->blockQryTotalMap && (sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED);
}

// The block of the slot is no longer outstanding at this connection.
static void clear_outstanding(speer_tag* sio, int32_t slot) {
  if (!is_outstanding(sio, slot)) return;
  sio->blockQryTotalMap[slot] = 0;
  if (sio->nblockQryTotal > 0) sio->nblockQryTotal--;
}

// The connection delivered a whole block: it has been of use, its request
// is answered and its misses are forgiven.
static void delivered(speer_tag* sio, int32_t slot) {
  sio->tmLastUseful = getNowTime();
  clear_outstanding(sio, slot);
  sio->nBlockMissed = 0;
}

// A slot's block has become complete.
static void block_completed(speer_tag* sio, speer_data* spdata, int32_t slot, uint32_t b) {
  spbuf_slot_mark_held(&spdata->blockInfo, slot);
  blk_diff_mark(spdata, b);
  delivered(sio, slot);
}

// The connection will not bring the block: another may be asked at once.
static void ask_elsewhere(speer_tag* sio, speer_data* spdata, int32_t slot) {
  clear_outstanding(sio, slot);
  spbuf_slot_set_countdown(&spdata->blockInfo, slot, 0);
}

// ---- what a block may be ----

// The bytes one block of the stream holds by its header: its block size, or
// its bit rate over one block time when that is more (of the current
// program and of one announced); 0 when the header names neither.
static uint64_t nominal_block(const speer_data* spdata) {
  uint64_t most = 0;
  const stream_object* sos[2] = {&spdata->streamCurrent, spdata->streamNew.header ? &spdata->streamNew : NULL};
  for (const stream_object* so : sos) {
    if (!so) continue;
    const stream_info& si = so->streamInfo;
    uint64_t byRate = (uint64_t)si.bps / 8u * si.blockTime / 1000u;
    if (si.blockSize > most) most = si.blockSize;
    if (byRate > most) most = byRate;
  }
  return most;
}

// The largest block taken: no more than the whole window holds by the
// header (a block that carried more would hold more than the stream's rate
// over the whole window), and no more than a block offset can address.
static uint64_t block_size_max(const speer_data* spdata) {
  uint64_t nom = nominal_block(spdata);
  uint64_t n = (uint64_t)spdata->blockInfo.nblock.load();
  if (nom == 0 || n == 0) return SPEER_BLOCK_SIZE_MAX;
  uint64_t m = nom * n;
  return m < SPEER_BLOCK_SIZE_MAX ? m : SPEER_BLOCK_SIZE_MAX;
}

// All partly received blocks together: nPartialBlocks stream blocks, and at
// least room for two of the largest.
static uint64_t partial_bound(const speer_data* spdata) {
  uint64_t nom = nominal_block(spdata);
  if (nom == 0) nom = SPEER_BLOCK_SIZE_MAX;
  int32_t k = spdata->gcfg.nPartialBlocks > 0 ? spdata->gcfg.nPartialBlocks : 1;
  uint64_t b = nom * (uint64_t)k;
  uint64_t two = 2 * block_size_max(spdata);
  return b > two ? b : two;
}

// All blocks of the window together, held and partly received.
static uint64_t window_bound(const speer_data* spdata) {
  uint64_t nom = nominal_block(spdata);
  uint64_t n = (uint64_t)spdata->blockInfo.nblock.load();
  int32_t k = spdata->gcfg.nWindowBytesFactor > 0 ? spdata->gcfg.nWindowBytesFactor : 1;
  if (nom == 0) return UINT64_MAX;
  uint64_t b = nom * n * (uint64_t)k;
  uint64_t least = 2 * block_size_max(spdata);
  return b > least ? b : least;
}

// Data bytes that the partly received blocks of the window were made for:
// all of them, and those of blocks outstanding at sio; and the bytes of the
// held blocks.
static void window_bytes(const block_info* bi, const speer_tag* sio, uint64_t* all, uint64_t* own, uint64_t* held) {
  int32_t n = bi->nblock.load();
  *all = *own = *held = 0;
  for (int32_t i = 0; i < n; ++i) {
    const block_data* bd = &bi->blockData[i];
    if (spbuf_slot_is_held(bi, i)) {
      if (bd->pdata) *held += bd->blockSize;
      continue;
    }
    if (!bd->pdata) continue;
    uint32_t size = be32_get(bd->pdata + 8);
    *all += size;
    if (sio && is_outstanding(sio, i)) *own += size;
  }
}

// ---- who sent it ----

struct sender {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool source = false;
};

static sender sender_of(speer_data* spdata, speer_tag* sio) {
  sender s;
  speer_peername(sio, &s.ip, &s.port);
  s.source = spsc_is_listed_source(spdata, sio) != 0;
  return s;
}

static bool same_addr(uint32_t ip, uint16_t port, uint32_t ip2, uint16_t port2) {
  return ip != 0 && ip == ip2 && port == port2;
}

// The connection of the channel at this address, or none.
static speer_tag* peer_at(speer_data* spdata, uint32_t ip, uint16_t port) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    uint32_t pip = 0;
    uint16_t pport = 0;
    if (p && speer_peername(p, &pip, &pport) == 0 && same_addr(ip, port, pip, pport)) return p;
  }
  return NULL;
}

// A local checksum of a block's data (FNV-1a), to tell two copies apart.
static uint32_t data_sum(const uint8_t* d, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ d[i]) * 16777619u;
  return h;
}

// The held blocks of the window that the address delivered, and that
// nobody confirmed, drop out, to be asked of the listed source first.
static void withdraw_delivered(speer_data* spdata, uint32_t ip, uint16_t port) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  for (int32_t i = 0; i < n; ++i) {
    block_data* bd = &bi->blockData[i];
    if (!spbuf_slot_is_held(bi, i) || bd->fromSource || bd->confirmed ||
        !same_addr(ip, port, bd->fromIp, bd->fromPort))
      continue;
    spbuf_slot_withdraw(spdata, i);
    bd->verify = 1;
  }
}

// The peer at this address (id given for when it is gone) sent a forged
// block: it is dropped, its address is kept out for the reconnect ban (under
// any id or port), and the blocks it delivered are asked again. The connection sio itself, when it is that
// peer, is closed by its caller.
static void drop_forger(speer_data* spdata, uint32_t ip, uint16_t port, const uint8_t* peerID, speer_tag* sio) {
  spsc_refused_addr(spdata, SPEER_REFUSED_FORGED, ip, port);
  speer_tag* p = peer_at(spdata, ip, port);
  speer_peersLog_add_evidence(spdata, p ? p->remotePeer.peerID : peerID, ip);
  if (p && p != sio) p->state |= SPEER_STATE_DELETE;
  withdraw_delivered(spdata, ip, port);
}

// ---- the block check ----

// Whether a connection at another address than (ip, port) claims block b.
static bool held_elsewhere(speer_data* spdata, uint32_t b, uint32_t ip, uint16_t port) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || (p->state & SPEER_STATE_DELETE) || !p->blockInfo.blockMap) continue;
    int off = speer_blockMap_off(p, b);
    if (off < 0 || !(p->blockInfo.blockMap[off] & BLOCK_MAP_HELD)) continue;
    uint32_t pip = 0;
    uint16_t pport = 0;
    if (speer_peername(p, &pip, &pport) == 0 && same_addr(ip, port, pip, pport)) continue;
    return true;
  }
  return false;
}

// Whether the packets of block b parse under the header of a program it may
// belong to: the current one, or one announced (a relay passes on what it
// holds whether or not it took the switch yet). *currentOnly: it lies at or
// after the announced program's first block and parses under the current
// header only.
static bool block_parses(const speer_data* spdata, uint32_t b, const uint8_t* d, uint32_t size, bool* currentOnly) {
  *currentOnly = false;
  if (size == 0) return true;
  bool current = spframe_check_block(&spdata->streamCurrent, d, size, NULL) == SPFRAME_BLOCK_OK;
  const stream_object* nw = &spdata->streamNew;
  if (!nw->header) return current;
  // A header under which nothing could be played parses no block.
  bool announced = spframe_header_checkable(nw) && spframe_check_block(nw, d, size, NULL) == SPFRAME_BLOCK_OK;
  *currentOnly = current && !announced && (int32_t)(b - nw->streamInfo.blockStart) >= 0;
  return current || announced;
}

// Blocks from the announced program's first block on that parse under the
// current header only, from the listed source or twice, show that the
// stream goes on without it: the announcement is taken back (one the source
// confirmed stays).
static bool announced_contradicted(speer_data* spdata, bool fromSource) {
  if (spdata->newConfirmed || !spdata->streamNew.header) return false;
  if (!fromSource && ++spdata->newFailed < 2) return false;
  sp_log("the announced program is taken back: its blocks are of the current one (from %u)\n",
         (unsigned)spdata->streamNew.streamInfo.blockStart);
  spbuf_drop_announced(spdata);
  spsc_refused(spdata, SPEER_REFUSED_HEADER, NULL);
  return true;
}

enum take_verdict { TAKE_HOLD, TAKE_DROP };

// Decides on a complete block b (slot, data d of size bytes) from sio
// before it is held; records on the slot who delivered it when it is to be
// held. A copy in doubt (one whose packets parse under no header of the
// stream; or, when doubtful is set, an empty block past its sender's
// allowance that another address holds) is dropped and asked again, of the
// listed source first, its sender and a checksum kept on the slot; its
// sender is asked again only when nobody else holds the block, and then its
// same copy is taken. The second copy decides: the same bytes from the
// listed source or another address clear it; other bytes from the listed
// source, or bytes from another address that are not in doubt themselves,
// prove it forged (drop_forger). Nothing else counts against a sender. A
// block of the listed source is always held.
static take_verdict check_block(speer_tag* sio, speer_data* spdata, int32_t slot, uint32_t b, const uint8_t* d,
                                uint32_t size, bool doubtful) {
  block_data* bd = &spdata->blockInfo.blockData[slot];
  sender from = sender_of(spdata, sio);
  bool currentOnly = false;
  bool inDoubt = !block_parses(spdata, b, d, size, &currentOnly) ||
                 (doubtful && held_elsewhere(spdata, b, from.ip, from.port));
  bool suspect = bd->suspectIp != 0;
  bool fromSuspect = suspect && same_addr(from.ip, from.port, bd->suspectIp, bd->suspectPort);
  uint32_t sum = (inDoubt || suspect) ? data_sum(d, size) : 0;
  bool confirmed = from.source;
  if (from.source) {
    // A sample's copy differs: evidence only where no earlier run of the
    // source can have cut the block (speer_verify_is_evidence).
    if (suspect && sum != bd->suspectSum && (!bd->sample || speer_verify_is_evidence(spdata, sio, b)))
      drop_forger(spdata, bd->suspectIp, bd->suspectPort, bd->suspectID, NULL);
  } else if (suspect && !fromSuspect) {
    if (sum == bd->suspectSum) {
      confirmed = true;
    } else if (bd->sample && !inDoubt) {
      // A sample is decided by the listed source's copy alone: this one is
      // held and the sample ends.
    } else if (!inDoubt) {
      drop_forger(spdata, bd->suspectIp, bd->suspectPort, bd->suspectID, NULL);
    } else {
      // Two copies that differ, both in doubt: the listed source's or a
      // third one decides.
      ask_elsewhere(sio, spdata, slot);
      return TAKE_DROP;
    }
  } else if (inDoubt) {
    bool again = fromSuspect && sum == bd->suspectSum;
    if (!again || held_elsewhere(spdata, b, from.ip, from.port)) {
      if (!suspect) {
        bd->suspectIp = from.ip;
        bd->suspectPort = from.port;
        memcpy(bd->suspectID, sio->remotePeer.peerID, 8);
        bd->suspectSum = sum;
      }
      bd->verify = 1;
      ask_elsewhere(sio, spdata, slot);
      return TAKE_DROP;
    }
  }
  // A well-formed copy from a peer may be taken as a sample: it waits, and
  // the listed source is asked for the block.
  if (!from.source && !confirmed && !suspect && size > 0 && speer_verify_take(spdata, sio, b)) {
    bd->suspectIp = from.ip;
    bd->suspectPort = from.port;
    memcpy(bd->suspectID, sio->remotePeer.peerID, 8);
    bd->suspectSum = data_sum(d, size);
    bd->verify = 1;
    bd->sample = 1;
    uint32_t now = getNowTime();
    bd->tmSample = now ? now : 1;
    // It delivered the whole block as a held one would be: only the
    // source's copy can say otherwise.
    delivered(sio, slot);
    ask_elsewhere(sio, spdata, slot);
    return TAKE_DROP;
  }
  speer_verify_give_up(bd);
  bd->fromIp = from.ip;
  bd->fromPort = from.port;
  bd->fromSource = from.source ? 1 : 0;
  bd->confirmed = confirmed ? 1 : 0;
  if (currentOnly) announced_contradicted(spdata, from.source);
  return TAKE_HOLD;
}

// ---- empty blocks ----

// An empty block says the stream had nothing for a block time; a peer that
// answers requests with empty blocks fills the window with holes. The empty
// blocks one connection delivered into the window that nobody confirmed
// stay below 2 plus an eighth of the blocks with data it delivered there; an
// empty block past that waits for a second copy where another address holds
// the block (its data would prove the empty copy forged), and is taken
// where none does. The listed source is not bounded.
static bool empty_allowed(speer_data* spdata, const sender& from) {
  if (from.source) return true;
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  int32_t empties = 0, full = 0;
  for (int32_t i = 0; i < n; ++i) {
    const block_data* bd = &bi->blockData[i];
    if (!spbuf_slot_is_held(bi, i) || !same_addr(from.ip, from.port, bd->fromIp, bd->fromPort)) continue;
    if (bd->blockSize != 0)
      ++full;
    else if (!bd->confirmed)
      ++empties;
  }
  return empties < 2 + full / 8;
}

// ---- partly received blocks ----

// How long a partly received block may stand still: tmPartialStall, and
// twice the retransmission time-out its TCP connection is at (which grows
// with each retransmission). A reliable-UDP connection shows none here: its
// partial waits while the block is not yet due, that is while more than a
// quarter of the window lies before it.
static uint32_t stall_bound(speer_data* spdata, int32_t slot) {
  uint32_t bound = spdata->gcfg.tmPartialStall;
  block_info* bi = &spdata->blockInfo;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || !is_outstanding(p, slot) || !p->psock) continue;
    if (p->psock->gettype() == SOCK_STREAM) {
      struct tcp_info ti;
      socklen_t len = sizeof ti;
      int fd = p->psock->getsockfd();
      if (fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
        uint64_t rto = 2ull * ti.tcpi_rto / 1000u;
        if (rto > bound) bound = rto > UINT32_MAX ? UINT32_MAX : (uint32_t)rto;
      }
    } else {
      int32_t n = bi->nblock.load();
      int32_t offset = (slot - bi->posStart + n) % n;
      uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
      if (offset > n / 4) {
        uint64_t due = (uint64_t)(offset - n / 4) * bt;
        if (due > bound) bound = due > UINT32_MAX ? UINT32_MAX : (uint32_t)due;
      }
    }
    break;
  }
  return bound;
}

int speer_drop_stalled_partials(speer_data* spdata) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n <= 0 || !bi->blockMap || !bi->blockData) return 0;
  uint32_t now = getNowTime();
  int dropped = 0;
  for (int32_t i = 0; i < n; ++i) {
    block_data* bd = &bi->blockData[i];
    if (!bd->pdata || spbuf_slot_is_held(bi, i)) continue;
    if (now - bd->tmGrow <= spdata->gcfg.tmPartialStall) continue;
    if (now - bd->tmGrow <= stall_bound(spdata, i)) continue;
    slot_drop_partial(bd);
    bd->blockSize = 0;
    // Whoever was asked for it has not brought it: any peer may be asked,
    // and the rest of its transfer is let go without counting against it.
    bd->stalledIp = bd->fromIp;
    bd->stalledPort = bd->fromPort;
    for (queue_elm* e = spdata->peers.head; e; e = e->next) {
      if (!e->pdata) continue;
      spbuf_count_miss(spdata, (speer_tag*)e->pdata, i);
      clear_outstanding((speer_tag*)e->pdata, i);
    }
    spbuf_slot_set_countdown(bi, i, 0);
    spsc_refused(spdata, SPEER_REFUSED_STALLED, NULL);
    ++dropped;
  }
  return dropped;
}

// Whether sio is the connection whose transfer of the slot's block was
// dropped for silence.
static bool is_stalled_sender(const block_data* bd, const sender& from) {
  return same_addr(from.ip, from.port, bd->stalledIp, bd->stalledPort);
}

// Block data counts toward a connection's download rate (and its queue size
// is taken) only where it answers what was asked of it: data refused would
// otherwise buy a peer the scheduler's preference and shelter from discard.
static void count_download(speer_tag* sio, speer_data* spdata, int len, uint8_t queueSize) {
  sio->peerQueueSize = queueSize;
  speer_statistic_download(sio, (uint32_t)len, queueSize);
  spdata_statistic_download(spdata, (uint32_t)len);
}

int save_msg_put_block_data(speer_tag* sio, speer_data* spdata, unsigned char* pmsg) {
  if (!pmsg) return 0;
  int len = msg_len_host(pmsg);
  msg_put_block_data m;
  bool ok = msg_put_block_data_read(pmsg, (size_t)len, &m) == 0;
  return speer_on_put_block_data(sio, spdata, pmsg, ok ? &m : NULL, len);
}

int speer_on_put_block_data(speer_tag* sio, speer_data* spdata, unsigned char* pmsg, const msg_put_block_data* msg,
                            int len) {
  if (!pmsg) return 0;
  if (!msg || len < MSG_PUT_BLOCK_DATA_HEAD) return SPEER_ESHORT;
  const msg_put_block_data& m = *msg;
  uint32_t b = m.blockStart;
  uint32_t size = m.blockSize;

  block_info* bi = &spdata->blockInfo;
  sp_log("%d:%d:%d:%d|qSize=%d:SZ=%d--save_msg_put_block_data [", (int)b, (int)bi->blockStart,
         (int)bi->nblock.load(), (int)bi->posStart, (int)m.queueSize, (int)size);
  sp_log("]\n");
  if (!block_in_window(bi, b) || !bi->blockMap || !bi->blockData) {
    sp_log("\t\tBlock Out range:%d\n", (int)b);
    return 0;
  }
  int32_t slot = block_slot(bi, b);
  block_data* bd = &bi->blockData[slot];
  if (spbuf_slot_is_held(bi, slot)) {
    sp_log("\t\tBlock duplicated:%d\n", (int)b);
    return 0;
  }
  // Only a block asked of this connection is taken, and only its answer
  // moves the block's countdown. (A peer also says "unavailable" for blocks
  // it dropped from its queue once we held them: not counted as refused.)
  if (size == SPEER_BLOCK_UNAVAILABLE) {
    if (is_outstanding(sio, slot)) {
      count_download(sio, spdata, len, m.queueSize);
      ask_elsewhere(sio, spdata, slot);
      // The source does not give its copy: the sample is given up.
      if (bd->sample && spsc_is_listed_source(spdata, sio)) speer_verify_give_up(bd);
    }
    sp_log("\t\tBlock UNvailable:%d\n", (int)b);
    return 0;
  }
  sender from = sender_of(spdata, sio);
  if (!is_outstanding(sio, slot)) {
    // The rest of a transfer dropped for its silence is let go.
    if (!is_stalled_sender(bd, from)) spsc_refused(spdata, SPEER_REFUSED_UNREQUESTED, sio);
    return 0;
  }
  // No block is larger than the whole window holds by the header, nor than
  // a block offset can address.
  if (size > SPEER_BLOCK_SIZE_MAX || size > block_size_max(spdata)) {
    spsc_refused(spdata, SPEER_REFUSED_SIZE, sio);
    ask_elsewhere(sio, spdata, slot);
    return 0;
  }
  if (size == 0) {
    // The block exists and is empty.
    count_download(sio, spdata, len, m.queueSize);
    clear_outstanding(sio, slot);
    slot_drop_partial(bd);
    if (check_block(sio, spdata, slot, b, NULL, 0, !empty_allowed(spdata, from)) != TAKE_HOLD) {
      spsc_refused(spdata, SPEER_REFUSED_EMPTY, sio);
      return 0;
    }
    spbuf_slot_take(bi, slot, b, 0, NULL);
    block_completed(sio, spdata, slot, b);
    sp_log("\t\tSO no data:%d\n", (int)b);
    sp_log("--LOcal blockStart:%d--", (int)bi->blockStart);
    return 0;
  }
  spbuf_slot_set_countdown(bi, slot, SPBUF_COUNTDOWN_MAX);  // the block is arriving
  count_download(sio, spdata, len, m.queueSize);

  uint32_t whole = size + MSG_PUT_BLOCK_DATA_HEAD;
  uint64_t all, own, held;
  window_bytes(bi, sio, &all, &own, &held);
  if ((uint32_t)len == whole) {
    if (held + all + size > window_bound(spdata)) {
      spsc_refused(spdata, SPEER_REFUSED_PARTIALS, sio);
      ask_elsewhere(sio, spdata, slot);
      return 0;
    }
    if (check_block(sio, spdata, slot, b, pmsg + MSG_PUT_BLOCK_DATA_HEAD, size, false) != TAKE_HOLD) return 0;
    // The message itself becomes the stored block.
    if (sio->pmsg == pmsg) {
      sio->pmsg = NULL;
      sio->pmsgHdr = NULL;
      sio->pmsgHdrBroker = NULL;
    }
    msg_len_to_net(pmsg);
    spbuf_slot_take(bi, slot, b, size, pmsg);
    bd->blockOff = size;
    block_completed(sio, spdata, slot, b);
    sp_log("\t\tDATA Block:%d\n", (int)b);
    sp_log("--LOcal blockStart:%d--", (int)bi->blockStart);
    return 0;
  }
  if ((uint32_t)len > whole) return 0;

  // First packet of a block in several packets.
  uint32_t d = (uint32_t)len - MSG_PUT_BLOCK_DATA_HEAD;
  bool reuse = bd->pdata && bd->blockStart == b && be32_get(bd->pdata + 8) == size;
  if (!reuse) {
    slot_drop_partial(bd);
    window_bytes(bi, sio, &all, &own, &held);
    // All partly received blocks together stay within a bound, and one
    // connection's within half of it, so that one connection trickling its
    // blocks cannot leave the others no room; with the held blocks they stay
    // within the window's bound.
    uint64_t bound = partial_bound(spdata);
    if (all + size > bound || own + size > bound / 2 || held + all + size > window_bound(spdata)) {
      bd->blockSize = 0;
      spsc_refused(spdata, SPEER_REFUSED_PARTIALS, sio);
      ask_elsewhere(sio, spdata, slot);
      return 0;
    }
    bd->pdata = (uint8_t*)calloc(whole, 1);
    if (!bd->pdata) {
      bd->blockSize = 0;
      return SPEER_EBLOCKMEM;
    }
  }
  memcpy(bd->pdata, pmsg, (size_t)len);
  bd->blockStart = b;
  bd->blockSize = size;
  bd->tmGrow = getNowTime();
  bd->fromIp = from.ip;
  bd->fromPort = from.port;
  if (bd->blockOff < d) bd->blockOff = d;
  sp_log("\t\tDATA start-Block:%d SZ=%d\n", (int)b, (int)size);
  return 0;
}

int save_msg_put_block_data_offset(speer_tag* sio, speer_data* spdata, unsigned char* pmsg) {
  if (!pmsg) return 0;
  int len = msg_len_host(pmsg);
  msg_put_block_data_offset m;
  bool ok = msg_put_block_data_offset_read(pmsg, (size_t)len, &m) == 0;
  return speer_on_put_block_data_offset(sio, spdata, pmsg, ok ? &m : NULL, len);
}

int speer_on_put_block_data_offset(speer_tag* sio, speer_data* spdata, const unsigned char* pmsg,
                                   const msg_put_block_data_offset* msg, int len) {
  if (!pmsg) return 0;
  if (!msg || len < MSG_PUT_BLOCK_DATA_OFFSET_HEAD) return SPEER_ESHORT;
  const msg_put_block_data_offset& m = *msg;
  uint32_t b = m.blockStart;
  uint32_t off = msg_block_offset(m.blockOff_queueSize);

  block_info* bi = &spdata->blockInfo;
  if (!block_in_window(bi, b) || !bi->blockMap || !bi->blockData) {
    sp_log("\t\toffset:Block Out range:%d\n", (int)b);
    return 0;
  }
  int32_t slot = block_slot(bi, b);
  block_data* bd = &bi->blockData[slot];
  if (spbuf_slot_is_held(bi, slot)) {
    sp_log("\t\toffset:Block duplicated:%d\n", (int)b);
    return 0;
  }
  if (!bd->pdata || bd->blockStart != b) return 0;  // its first packet never arrived
  // Only a connection the block was asked of continues it.
  if (!is_outstanding(sio, slot)) {
    if (!is_stalled_sender(bd, sender_of(spdata, sio))) spsc_refused(spdata, SPEER_REFUSED_UNREQUESTED, sio);
    return 0;
  }
  uint32_t size = bd->blockSize;
  if (be32_get(bd->pdata + 8) != size) return 0;
  uint32_t d = (uint32_t)len - MSG_PUT_BLOCK_DATA_OFFSET_HEAD;
  if ((uint64_t)off + d > size) return 0;  // beyond the block
  if (off > bd->blockOff) return 0;        // a gap before it
  memcpy(bd->pdata + MSG_PUT_BLOCK_DATA_HEAD + off, pmsg + MSG_PUT_BLOCK_DATA_OFFSET_HEAD, d);
  count_download(sio, spdata, len, msg_block_queue(m.blockOff_queueSize));
  if (off + d > bd->blockOff) {
    bd->blockOff = off + d;
    bd->tmGrow = getNowTime();
  }
  if (bd->blockOff == size) {
    if (check_block(sio, spdata, slot, b, bd->pdata + MSG_PUT_BLOCK_DATA_HEAD, size, false) != TAKE_HOLD) {
      slot_drop_partial(bd);
      bd->blockSize = 0;
      return 0;
    }
    block_completed(sio, spdata, slot, b);
    sp_log("\t\tDATA FULL-Block:%d\n", (int)b);
    sp_log("--LOcal blockStart:%d--nblockAvailable=%d\n", (int)bi->blockStart,
           (int)bi->nblockAvailable.load());
  }
  return 0;
}

// ---- withdrawal -------------------------------------------------------------------

int save_msg_cancel_block(speer_tag* sio, speer_data* spdata) {
  if (!sio->pmsg) return 0;
  int len = msg_len_host(sio->pmsg);
  msg_cancel_block m;
  bool ok = msg_cancel_block_read(sio->pmsg, (size_t)len, &m) == 0;
  return speer_on_cancel_block(sio, spdata, ok ? &m : NULL, len);
}

int speer_on_cancel_block(speer_tag* sio, speer_data* spdata, const msg_cancel_block* msg, int len) {
  block_info* own = &spdata->blockInfo;
  int32_t n = own->nblock.load();
  if (!sio->pmsg || n <= 0) return 0;
  if (!sio->calcelblock) {
    sio->calcelblock = (uint8_t*)calloc((size_t)n, 1);
    if (!sio->calcelblock) return SPEER_EHDRMEM;
  }
  if (!msg || !carries_window_map(len, MSG_CANCEL_BLOCK_HEAD, n)) return 0;
  const msg_cancel_block& m = *msg;
  bitwise_decode(m.map, sio->calcelblock, n);
  for (int32_t i = 0; i < n; ++i) {
    if (!(sio->calcelblock[i] & BLOCK_MAP_ASKED)) continue;
    uint32_t b = m.blockStart + (uint32_t)i;
    if (!block_in_window(own, b)) continue;
    int32_t slot = block_slot(own, b);
    // No outstanding map yet: nothing is outstanding at this connection.
    if (!sio->blockQryTotalMap || !(sio->blockQryTotalMap[slot] & BLOCK_MAP_ASKED)) continue;
    sio->blockQryTotalMap[slot] = 0;
    if (sio->nblockQryTotal > 0) sio->nblockQryTotal--;
    if (own->blockMap) spbuf_slot_set_countdown(own, slot, 0);  // requestable again
  }
  return 0;
}

// ---- new program ------------------------------------------------------------------

// Whether a header message announces the program so: the same stream
// parameters, first block included, and the same header bytes.
static bool announces(const stream_object* so, const msg_put_stream_header* h) {
  const stream_info& a = so->streamInfo;
  const stream_info& c = h->streamInfo;
  return so->header && a.blockStart == c.blockStart && speer_header_is(so, h);
}

// The held blocks from the announced program's first block on, as far as
// the first two with data: each that parses under the current header only
// speaks against the announcement (announced_contradicted). True when it
// was taken back.
static bool held_blocks_contradict(speer_data* spdata) {
  block_info* bi = &spdata->blockInfo;
  uint32_t b = spdata->streamNew.streamInfo.blockStart;
  if (!block_in_window(bi, b)) b = bi->blockStart;
  for (int seen = 0; seen < 2 && block_in_window(bi, b) && spdata->streamNew.header; ++b) {
    int32_t slot = block_slot(bi, b);
    const block_data* bd = &bi->blockData[slot];
    if (!spbuf_slot_is_held(bi, slot) || !bd->pdata || bd->blockSize == 0) continue;
    ++seen;
    bool currentOnly = false;
    block_parses(spdata, b, bd->pdata + MSG_PUT_BLOCK_DATA_HEAD, bd->blockSize, &currentOnly);
    if (currentOnly && announced_contradicted(spdata, bd->fromSource != 0)) return true;
  }
  return false;
}

int save_msg_new_resource_header(speer_tag* sio, speer_data* spdata) {
  if (!sio->pmsg) return 0;
  int len = msg_len_host(sio->pmsg);
  msg_put_stream_header m;
  bool ok = len >= MSG_PUT_STREAM_HEADER_HEAD && msg_put_stream_header_read(sio->pmsg, (size_t)len, &m) == 0;
  return speer_on_new_resource_header(sio, spdata, ok ? &m : NULL, len);
}

// A new program is taken on receipt and passed on to every other
// connection. Until the window reaches its first block it can be taken
// back: when the listed source announces another, or when blocks from its
// first block on parse under the current header only (announced_contradicted).
// The listed source confirms it by announcing it, or by a current header
// that is it (speer_state.cpp); one heard from another peer is checked with
// the source (asked at most every SPEER_SOURCE_ASK_MS).
int speer_on_new_resource_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* msg, int len) {
  if (!sio->pmsg) return 0;
  bool fromSource = spsc_is_listed_source(spdata, sio) != 0;
  if (spdata->streamNew.header) {
    if (!fromSource || !msg || len < MSG_PUT_STREAM_HEADER_HEAD) return 0;
    if (announces(&spdata->streamNew, msg)) {
      spdata->newConfirmed = 1;
      return 0;
    }
    sp_log("the listed source announces another program than the one taken: the source's is taken\n");
    spbuf_drop_announced(spdata);
  }
  sp_log("hook_sc:MSG_NEW_RESOURCE_HEADE len=%d\n", len);
  int32_t n = spdata->blockInfo.nblock.load();
  if (n <= 0) return 0;  // no program running to switch from
  // Parameters the window cannot carry: refused, not forwarded.
  if (!msg || len < MSG_PUT_STREAM_HEADER_HEAD || speer_stream_info_fits(&msg->streamInfo, n) < 0) return 0;
  stream_info si = msg->streamInfo;
  if (!(si.blockStart > spdata->streamCurrent.streamInfo.blockStart)) return 0;
  int32_t size = len - MSG_PUT_STREAM_HEADER_HEAD;
  uint8_t* copy = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
  if (!copy) return SPEER_EHDRMEM;
  if (size > 0) memcpy(copy, sio->pmsg + MSG_PUT_STREAM_HEADER_HEAD, (size_t)size);
  spdata->streamNew.streamInfo = si;
  spdata->streamNew.sizeHeader = size;
  spdata->streamNew.header = copy;
  spdata->streamNew.packetSize = 0;
  spdata->newConfirmed = fromSource ? 1 : 0;
  spdata->newFailed = 0;
  // Blocks of the current program held already past its start: not passed on.
  if (!fromSource && held_blocks_contradict(spdata)) return 0;
  speer_new_program(spdata, sio, &spdata->streamNew);
  if (!fromSource) speer_ask_source(spdata);
  return 0;
}
