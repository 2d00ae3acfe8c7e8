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

// A slot's block has become complete; the connection that completed it has
// been of use.
static void block_completed(speer_tag* sio, speer_data* spdata, int32_t slot, uint32_t b) {
  spbuf_slot_mark_held(&spdata->blockInfo, slot);
  blk_diff_mark(spdata, b);
  sio->tmLastUseful = getNowTime();
}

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

// The held blocks of the window that the address delivered drop out, to be
// asked of the listed source first.
static void withdraw_delivered(speer_data* spdata, uint32_t ip, uint16_t port) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  for (int32_t i = 0; i < n; ++i) {
    block_data* bd = &bi->blockData[i];
    if (!spbuf_slot_is_held(bi, i) || bd->fromSource || !same_addr(ip, port, bd->fromIp, bd->fromPort)) continue;
    spbuf_slot_withdraw(spdata, i);
    bd->verify = 1;
  }
}

// The peer at this address (id given for when it is gone) sent a forged
// block: it is dropped, kept out for the reconnect ban, and the blocks it
// delivered are asked again. The connection sio itself, when it is that
// peer, is closed by its caller.
static void drop_forger(speer_data* spdata, uint32_t ip, uint16_t port, const uint8_t* peerID, speer_tag* sio) {
  spsc_refused_addr(spdata, SPEER_REFUSED_FORGED, ip, port);
  speer_tag* p = peer_at(spdata, ip, port);
  speer_peersLog_add(spdata, p ? p->remotePeer.peerID : peerID);
  if (p && p != sio) p->state |= SPEER_STATE_DELETE;
  withdraw_delivered(spdata, ip, port);
}

// ---- the block check ----

// The program block b belongs to.
static const stream_object* program_of(const speer_data* spdata, uint32_t b) {
  const stream_object* nw = &spdata->streamNew;
  if (nw->header && (int32_t)(b - nw->streamInfo.blockStart) >= 0) return nw;
  return &spdata->streamCurrent;
}

// How far send times may step back between packets in a row: a block time,
// at most a second.
static uint32_t time_slack(const speer_data* spdata) {
  uint32_t bt = spdata->streamCurrent.streamInfo.blockTime;
  return bt < 1000 ? bt : 1000;
}

// How far send times may run ahead of the block clock: blocks k apart have
// send times about k block times apart, and a live encoder's times wander
// from the clock by what it buffers, allowed a quarter more over a long
// stretch and 10 s at any point. A copy whose times run further ahead (send
// time 0 before held blocks of a running stream, say) is out of time order.
#define SPEER_TIME_LEAD_MS 10000u
static int64_t time_lead(const speer_data* spdata, uint32_t k) {
  uint64_t bt = spdata->streamCurrent.streamInfo.blockTime;
  return (int64_t)((uint64_t)k * bt * 5 / 4 + SPEER_TIME_LEAD_MS);
}

// The held block of the slot, not the listed source's, drops out and waits
// for a second copy, its deliverer and a checksum kept as for a copy out of
// time order.
static void doubt_held(speer_data* spdata, int32_t slot) {
  block_data* nd = &spdata->blockInfo.blockData[slot];
  nd->suspectIp = nd->fromIp;
  nd->suspectPort = nd->fromPort;
  speer_tag* p = peer_at(spdata, nd->fromIp, nd->fromPort);
  if (p) memcpy(nd->suspectID, p->remotePeer.peerID, 8);
  nd->suspectSum = nd->pdata ? data_sum(nd->pdata + MSG_PUT_BLOCK_DATA_HEAD, nd->blockSize) : data_sum(NULL, 0);
  nd->tmSuspect = getNowTime();
  spbuf_slot_withdraw(spdata, slot);
  nd->verify = 1;
}

// The slot of the nearest held block with send times on one side of block b
// (side -1 before it, +1 after it), of b's program, and its distance in
// blocks; -1 when there is none. With doubtEmpties, the held empty blocks of
// other peers than the listed source passed on the way drop out and wait
// for a second copy (doubt_held).
static int32_t nearest_timed(speer_data* spdata, uint32_t b, int side, uint32_t* distance,
                             bool doubtEmpties = false) {
  block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  const stream_object* so = program_of(spdata, b);
  for (int32_t k = 1; k < n; ++k) {
    uint32_t nb = b + (uint32_t)(side * k);
    if (!block_in_window(bi, nb) || program_of(spdata, nb) != so) break;
    int32_t ns = block_slot(bi, nb);
    const block_data* nd = &bi->blockData[ns];
    if (!spbuf_slot_is_held(bi, ns)) continue;
    if (nd->timed) {
      *distance = (uint32_t)k;
      return ns;
    }
    if (doubtEmpties && !nd->fromSource && nd->blockSize == 0 && !nd->pdata) doubt_held(spdata, ns);
  }
  return -1;
}

// Whether the send times t of block b lie between those of its neighbours:
// the nearest held block with send times before it and after it (of the
// same program), no earlier than the one before and not further ahead of
// it, nor of the block itself, than the block clock allows; the slots of
// the neighbours that disagree go to bad.
static bool times_fit(speer_data* spdata, uint32_t b, const spframe_block_times& t, int32_t bad[2], int* nbad) {
  *nbad = 0;
  if (!t.timed) return true;
  int32_t slack = (int32_t)time_slack(spdata);
  bool fit = t.stepBack <= (uint32_t)slack && (int32_t)(t.last - t.first) <= time_lead(spdata, 1);
  for (int side = -1; side <= 1; side += 2) {
    uint32_t k = 0;
    int32_t ns = nearest_timed(spdata, b, side, &k);
    if (ns < 0) continue;
    const block_data* nd = &spdata->blockInfo.blockData[ns];
    int32_t gap = side < 0 ? (int32_t)(t.first - nd->tLast) : (int32_t)(nd->tFirst - t.last);
    if (gap < -slack || gap > time_lead(spdata, k)) {
      fit = false;
      bad[(*nbad)++] = ns;
    }
  }
  return fit;
}

// The held empty blocks of other peers than the listed source next to block
// b, with send times, up to the next held block with send times on either
// side: each drops out and waits for a second copy, as an empty block beside
// the running stream does when it comes (one taken while no block with send
// times was held beside it stays only until one is).
static void doubt_idle_neighbours(speer_data* spdata, uint32_t b) {
  uint32_t k = 0;
  for (int side = -1; side <= 1; side += 2) nearest_timed(spdata, b, side, &k, true);
}

// Whether an empty block b fits the stream: no held block beside it has
// send times. Beside a running stream an empty block is a hole for the
// player; it waits for a second copy as a copy out of time order does (an
// honest relay of an idle spell costs the listed source a 13-byte answer a
// block, or a second holder's).
static bool empty_fits(speer_data* spdata, uint32_t b) {
  uint32_t k = 0;
  return nearest_timed(spdata, b, -1, &k) < 0 && nearest_timed(spdata, b, 1, &k) < 0;
}

enum take_verdict { TAKE_HOLD, TAKE_DROP, TAKE_CLOSE };

// Decides on a complete block b (slot, data d of size bytes) from sio
// before it is held; records on the slot who delivered it and its times
// when it is to be held.
//
// Its packets must parse whole: a block that does not is dropped, asked of
// the listed source first, and its sender dropped and banned. Its send times
// must lie between those of the nearest held blocks on either side: a copy
// that does not (or an empty block beside the running stream) is dropped
// and asked again, and the slot keeps its sender and a checksum, until a
// second copy decides: the listed source's is right, and a sender whose copy
// differs from it forged its block; a second ordinary holder with the same
// bytes confirms it (the stream's own times stepped back there). A block of
// the listed source is always held; held neighbours of other senders that
// disagree with it drop out and are asked of the source in their turn. A
// block not held is asked elsewhere at once.
static take_verdict check_block(speer_tag* sio, speer_data* spdata, int32_t slot, uint32_t b, const uint8_t* d,
                                uint32_t size) {
  block_info* bi = &spdata->blockInfo;
  block_data* bd = &bi->blockData[slot];
  sender from = sender_of(spdata, sio);
  spframe_block_times t;
  int r = spframe_check_block(program_of(spdata, b), d, size, &t);
  if (r != SPFRAME_BLOCK_OK && !from.source) {
    bd->verify = 1;
    drop_forger(spdata, from.ip, from.port, sio->remotePeer.peerID, sio);
    ask_elsewhere(sio, spdata, slot);
    return TAKE_CLOSE;
  }
  int32_t bad[2];
  int nbad = 0;
  bool fit = size == 0 ? empty_fits(spdata, b) : times_fit(spdata, b, t, bad, &nbad);
  uint32_t sum = (!fit || bd->suspectIp) ? data_sum(d, size) : 0;
  bool suspectIsSender = same_addr(from.ip, from.port, bd->suspectIp, bd->suspectPort);
  if (from.source) {
    if (bd->suspectIp && sum != bd->suspectSum)
      drop_forger(spdata, bd->suspectIp, bd->suspectPort, bd->suspectID, NULL);
    for (int i = 0; i < nbad; ++i) {
      const block_data* nd = &bi->blockData[bad[i]];
      if (!nd->fromSource && nd->pdata) doubt_held(spdata, bad[i]);
    }
  } else if (!fit) {
    bool confirmed = bd->suspectIp && !suspectIsSender && sum == bd->suspectSum;
    if (!confirmed) {
      if (!bd->suspectIp) {
        bd->suspectIp = from.ip;
        bd->suspectPort = from.port;
        memcpy(bd->suspectID, sio->remotePeer.peerID, 8);
        bd->suspectSum = sum;
        bd->tmSuspect = getNowTime();
      }
      bd->verify = 1;
      ask_elsewhere(sio, spdata, slot);
      return TAKE_DROP;
    }
  }
  bd->suspectIp = 0;
  bd->suspectPort = 0;
  bd->suspectSum = 0;
  bd->verify = 0;
  bd->fromIp = from.ip;
  bd->fromPort = from.port;
  bd->fromSource = from.source ? 1 : 0;
  bd->timed = (uint8_t)t.timed;
  bd->tFirst = t.first;
  bd->tLast = t.last;
  if (t.timed) doubt_idle_neighbours(spdata, b);
  return TAKE_HOLD;
}

// ---- empty blocks ----

// An empty block says the stream had nothing for a block time; a peer that
// answers requests with empty blocks leaves holes. The empty blocks one
// connection has in the window stay below 2 plus an eighth of the blocks
// with data it delivered there; the listed source is not bounded. An empty
// block over that is asked elsewhere, and so from the source at last: an
// honest relay of a long idle spell costs the source a 13-byte answer a
// block, and nothing else.
static bool empty_allowed(speer_data* spdata, const sender& from) {
  if (from.source) return true;
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  int32_t empties = 0, full = 0;
  for (int32_t i = 0; i < n; ++i) {
    const block_data* bd = &bi->blockData[i];
    if (!spbuf_slot_is_held(bi, i) || !same_addr(from.ip, from.port, bd->fromIp, bd->fromPort)) continue;
    if (bd->blockSize == 0)
      ++empties;
    else
      ++full;
  }
  (void)n;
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
    for (queue_elm* e = spdata->peers.head; e; e = e->next)
      if (e->pdata) clear_outstanding((speer_tag*)e->pdata, i);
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
    if (!empty_allowed(spdata, from)) {
      spsc_refused(spdata, SPEER_REFUSED_EMPTY, sio);
      ask_elsewhere(sio, spdata, slot);
      return 0;
    }
    count_download(sio, spdata, len, m.queueSize);
    clear_outstanding(sio, slot);
    slot_drop_partial(bd);
    if (check_block(sio, spdata, slot, b, NULL, 0) != TAKE_HOLD) return 0;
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
    take_verdict v = check_block(sio, spdata, slot, b, pmsg + MSG_PUT_BLOCK_DATA_HEAD, size);
    if (v != TAKE_HOLD) return v == TAKE_CLOSE ? SPEER_ECLOSED : 0;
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
    take_verdict v = check_block(sio, spdata, slot, b, bd->pdata + MSG_PUT_BLOCK_DATA_HEAD, size);
    if (v != TAKE_HOLD) {
      slot_drop_partial(bd);
      bd->blockSize = 0;
      return v == TAKE_CLOSE ? SPEER_ECLOSED : 0;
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

// Whether the connection may announce the next program on its own: the
// connection to the source the broker listed, or the one that delivered the
// current program's header when that alone was trusted with it (ipHeaderFrom
// is 0 for a header taken by agreement).
static bool trusted_with_program(speer_tag* sio, speer_data* spdata) {
  if (spsc_is_listed_source(spdata, sio)) return true;
  uint32_t ip = 0;
  uint16_t port = 0;
  return spdata->ipHeaderFrom != 0 && speer_peername(sio, &ip, &port) == 0 && ip == spdata->ipHeaderFrom &&
         port == spdata->portHeaderFrom;
}

int save_msg_new_resource_header(speer_tag* sio, speer_data* spdata) {
  if (!sio->pmsg) return 0;
  int len = msg_len_host(sio->pmsg);
  msg_put_stream_header m;
  bool ok = len >= MSG_PUT_STREAM_HEADER_HEAD && msg_put_stream_header_read(sio->pmsg, (size_t)len, &m) == 0;
  return speer_on_new_resource_header(sio, spdata, ok ? &m : NULL, len);
}

int speer_on_new_resource_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* msg, int len) {
  if (spdata->streamNew.header || !sio->pmsg) return 0;
  sp_log("hook_sc:MSG_NEW_RESOURCE_HEADE len=%d\n", len);
  int32_t n = spdata->blockInfo.nblock.load();
  if (n <= 0) return 0;  // no program running to switch from
  // Parameters the window cannot carry: refused, not forwarded.
  if (!msg || len < MSG_PUT_STREAM_HEADER_HEAD || speer_stream_info_fits(&msg->streamInfo, n) < 0) return 0;
  stream_info si = msg->streamInfo;
  if (!(si.blockStart > spdata->streamCurrent.streamInfo.blockStart)) return 0;
  // From a connection trusted with it at once; from others once enough
  // addresses announced the same program (the same bytes, switch block
  // included), as every peer forwards it to all its connections. One
  // announcement alone is checked with the listed source, which answers a
  // header request with the program it is about to switch to: taken from
  // the source itself, it is forwarded on, so that a viewer who hears it
  // from one peer only (down a chain, behind one address) still switches.
  bool trusted = trusted_with_program(sio, spdata);
  if (!trusted) {
    int backers = speer_header_vote(spdata, sio, sio->pmsg, len, 1, NULL);
    if (backers < 0) return backers;
    if (backers < speer_header_agree(spdata)) {
      spsc_refused(spdata, SPEER_REFUSED_HEADER, sio);  // not yet, or not from this address
      speer_ask_source(spdata);
      return 0;
    }
  }
  int32_t size = len - MSG_PUT_STREAM_HEADER_HEAD;
  uint8_t* copy = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
  if (!copy) return SPEER_EHDRMEM;
  if (size > 0) memcpy(copy, sio->pmsg + MSG_PUT_STREAM_HEADER_HEAD, (size_t)size);
  spdata->streamNew.streamInfo = si;
  spdata->streamNew.sizeHeader = size;
  spdata->streamNew.header = copy;
  spdata->streamNew.packetSize = 0;
  // A trusted announcer becomes the one trusted with the program after; one
  // taken by agreement leaves no single peer trusted.
  if (trusted) {
    speer_peername(sio, &spdata->ipHeaderFrom, &spdata->portHeaderFrom);
  } else {
    spdata->ipHeaderFrom = 0;
    spdata->portHeaderFrom = 0;
  }
  speer_header_offers_clear(spdata);
  speer_new_program(spdata, sio, &spdata->streamNew);
  return 0;
}
