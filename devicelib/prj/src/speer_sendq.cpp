// Send queues of a connection and the block sender.
//
// A connection has a control queue (owned copies of whole messages) and a
// block queue (references to stored blocks of the window). The pump sends the
// waiting control messages first and then at most one packet of the head
// block, cut to the room the socket has at that moment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "psocket.h"
#include "speer_peer.h"
#include "speer_rules.h"
#include "splog.h"
#include "sptime.h"

// ---- control queue ---------------------------------------------------------

// Appends an owned copy of a message at the tail of the control queue.
static int sndque_append_copy(speer_tag* sio, const void* buf, int len) {
  void* copy = malloc(len > 0 ? (size_t)len : 1);
  if (!copy) return SPEER_ENOMEM;
  if (len > 0) memcpy(copy, buf, (size_t)len);
  if (queue_insert(&sio->sndque, copy, len, QUEUE_TAIL) != 0) {
    free(copy);
    return SPEER_ENOMEM;
  }
  return 0;
}

int speer_send(speer_tag* sio, const void* buf, int len, int flags) {
  if (queue_size(&sio->sndque) > sio->sndqueLimit) return SPEER_EQUEUEFULL;
  sio->tmLast = (int)time(NULL);

  if (speer_sndqueBlock_is_sending(sio)) {
    if (flags & SPEER_SEND_NOQUEUE) return SPEER_ENOTQUEUED;
    return sndque_append_copy(sio, buf, len);
  }

  // Messages leave in the order they were given: with others waiting, the
  // caller's message goes to the tail and the head is offered instead.
  void* head = NULL;
  int32_t headLen = 0;
  const void* msg = buf;
  int mlen = len;
  if (queue_size(&sio->sndque) > 0) {
    if (flags & SPEER_SEND_NOQUEUE) return SPEER_ENOTQUEUED;
    int r = sndque_append_copy(sio, buf, len);
    if (r < 0) return r;
    head = queue_get(&sio->sndque, &headLen, QUEUE_HEAD);
    msg = head;
    mlen = headLen;
  }

  int r = sio->psock->sendpacket((const char*)msg, mlen, 0);
  if (r > 0) {
    free(head);
    return 0;
  }
  if (r == PSOCKET_CLOSED) {
    free(head);
    return SPEER_ESOCK;
  }
  if (head) {
    // Only the head moves back; the caller's message is already queued.
    if (queue_insert(&sio->sndque, head, headLen, QUEUE_HEAD) != 0) {
      free(head);
      return SPEER_ENOMEM;
    }
    return 0;
  }
  if (flags & SPEER_SEND_NOQUEUE) return SPEER_ENOTQUEUED;
  return sndque_append_copy(sio, buf, len);
}

// ---- block queue -----------------------------------------------------------

int speer_sndqueBlock_is_sending(speer_tag* sio) {
  queue_elm* e = sio->sndqueBlock.head;
  if (!e) return 0;
  put_block_data_info* info = (put_block_data_info*)e->pdata;
  return info && info->offset > 0 ? 1 : 0;
}

int speer_sndqueBlock_delete(speer_tag* sio, uint32_t blockStart) {
  queue_elm* e = sio->sndqueBlock.head;
  if (!e) return 0;
  put_block_data_info* info = (put_block_data_info*)e->pdata;
  if (info->blockStart != blockStart) return 0;
  if (info->offset > 0) return SPEER_EAGAIN;
  queue_del(&sio->sndqueBlock, e);
  free(info);
  return 0;
}

int speer_sndqueBlock_discard_map_is_needed(const block_info* pbinfo, uint32_t blockStart) {
  int32_t n = pbinfo->nblock.load();
  uint32_t d = blockStart - pbinfo->blockStart;
  if (n <= 0 || d >= (uint32_t)n) return 0;
  if (!pbinfo->blockMap) return 1;  // no map yet: the peer holds nothing
  return (pbinfo->blockMap[d] & BLOCK_MAP_HELD) ? 0 : 1;
}

// Removes every block entry for which keep() is false; returns the count and
// the number of the last one removed.
template <typename Keep>
static int sndqueBlock_remove_if(speer_tag* sio, Keep keep, uint32_t* last) {
  int removed = 0;
  queue_elm* e = sio->sndqueBlock.head;
  while (e) {
    queue_elm* next = e->next;
    put_block_data_info* info = (put_block_data_info*)e->pdata;
    if (!keep(info)) {
      *last = info->blockStart;
      queue_del(&sio->sndqueBlock, e);
      free(info);
      ++removed;
    }
    e = next;
  }
  return removed;
}

int speer_sndqueBlock_discard_map(speer_tag* sio, speer_data* spdata, const block_info* pbinfo) {
  uint32_t last = 0;
  int removed = sndqueBlock_remove_if(
      sio,
      [pbinfo](const put_block_data_info* info) {
        return speer_sndqueBlock_discard_map_is_needed(pbinfo, info->blockStart) != 0;
      },
      &last);
  if (removed == 0) return 0;
  sp_log("DISSSSSCARDDDDDDDD %d blocks blockLast %d\n", removed, (int)last);
  return speer_msg_put_block_data(sio, spdata, last, -1);
}

int speer_sndqueBlock_discard(speer_tag* sio, speer_data* spdata, uint32_t blockDiscard) {
  uint64_t limit = (uint64_t)(uint32_t)spdata->blockInfo.nblock.load() * 256u;
  uint32_t last = 0;
  int removed = sndqueBlock_remove_if(
      sio,
      [blockDiscard, limit](const put_block_data_info* info) {
        return (uint64_t)(uint32_t)(info->blockStart - blockDiscard) < limit;
      },
      &last);
  if (removed == 0) return 0;
  sp_log("DISSSSSCARDDDDDDDD %d blocks before %d\n", removed, (int)blockDiscard);
  return speer_msg_put_block_data(sio, spdata, last, -1);
}

// The 13-byte control form of MSG_PUT_BLOCK_DATA.
static int send_block_control(speer_tag* sio, uint32_t blockStart, uint32_t blockSize) {
  uint8_t buf[MSG_PUT_BLOCK_DATA_HEAD];
  msg_header_put(buf, MSG_PUT_BLOCK_DATA_HEAD, MSG_PUT_BLOCK_DATA);
  be32_put(buf + 4, blockStart);
  be32_put(buf + 8, blockSize);
  buf[12] = (uint8_t)queue_size(&sio->sndqueBlock);
  return speer_send(sio, buf, MSG_PUT_BLOCK_DATA_HEAD, 0);
}

// An address counts among the ones asking while it asked this recently.
#define BUDGET_ASKING_MS 5000u
// What an address was served is measured over windows of this length.
#define BUDGET_USED_MS 2000u

// Brings a budget's credit up to date at `rate` bytes per second, up to cap.
static void budget_refill(speer_budget* b, uint32_t now, int64_t rate, int64_t cap) {
  int64_t gain = (int64_t)(now - b->tm) * rate / 1000;
  b->tm = now;
  b->credit = b->credit + gain > cap ? cap : b->credit + gain;
}

// Of the conns connections at address ip, the ones served a block before.
static int64_t served_before(speer_data* spdata, uint32_t ip, int64_t conns) {
  int64_t unserved = 0;
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    uint32_t at = 0;
    if (p && p->psock && p->tmLastServed == 0 && speer_peername(p, &at, NULL) == 0 && at == ip) ++unserved;
  }
  return conns > unserved ? conns - unserved : 0;
}

// The request-rate budgets: the connection's address may take, per
// connection it holds, one window of the stream at once, refilled at
// nRequestRateFactor times the stream rate (viewers behind one address draw
// as viewers at as many addresses would),
// and all addresses together two windows at once, refilled at
// nUploadRateFactor times the stream rate. The whole rate is shared among
// the addresses that asked lately: no address refills faster than its even
// share, or than what the others leave when they take less, so many
// addresses cannot drain the upload and each of them keeps its part. 1 when `bytes` may be served now (and takes them), else 0. A
// stream without block size or block time, or a factor of 0, serves without
// that budget.
static int budget_take(speer_tag* sio, speer_data* spdata, uint32_t bytes) {
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  int32_t factor = spdata->gcfg.nRequestRateFactor;
  int32_t total = spdata->gcfg.nUploadRateFactor;
  int32_t n = spdata->blockInfo.nblock.load();
  if (si->blockSize == 0 || si->blockTime == 0 || n <= 0) return 1;
  uint32_t ip = 0;
  if (speer_peername(sio, &ip, NULL) != 0 || ip == 0) return 1;
  uint32_t now = getNowTime();
  int64_t conns = spsc_connections_at(spdata, NULL, ip);
  if (conns < 1) conns = 1;
  int64_t window = (int64_t)n * si->blockSize;
  int64_t cap = conns * window;  // this address's credit at most
  int64_t streamRate = (int64_t)si->blockSize * 1000 / si->blockTime;  // bytes per second
  speer_budget* b = NULL;
  speer_budget* oldest = &spdata->budget[0];
  int asking = 0;
  for (int i = 0; i < SPEER_BUDGETS; ++i) {
    speer_budget* e = &spdata->budget[i];
    if (e->ip != 0 && now - e->tm < BUDGET_ASKING_MS) ++asking;
    if (b) continue;
    if (e->ip == ip) b = e;
    else if (e->ip == 0 || now - e->tm > now - oldest->tm) oldest = e;
  }
  // Each connection brings its window the first time it is served, so a
  // viewer that connects again (the same address, its old connection gone
  // or still going) draws its window at once, as a viewer at a new address
  // would, and not only at the refill rate of what the old one left. A new
  // entry holds the windows of the connections served before it was made.
  bool first = sio->tmLastServed == 0;
  if (!b) {
    b = oldest;
    b->ip = ip;
    b->tm = now;
    b->credit = window * served_before(spdata, ip, conns);
    b->tmUsed = now;
    b->usedBytes = 0;
    b->usedRate = 0;
    ++asking;
  } else if (now - b->tm >= BUDGET_ASKING_MS) {
    ++asking;  // it asks again now
  }
  int64_t rate = factor > 0 ? conns * factor * streamRate : -1;
  if (total > 0) {
    // Its even share of the whole rate, or what the others leave of it
    // when they take less than theirs.
    int64_t whole = (int64_t)total * streamRate;
    int64_t others = 0;
    for (int i = 0; i < SPEER_BUDGETS; ++i) {
      speer_budget* e = &spdata->budget[i];
      if (e != b && e->ip != 0 && now - e->tm < BUDGET_ASKING_MS) others += e->usedRate;
    }
    int64_t share = whole / (asking > 0 ? asking : 1);
    if (whole - others > share) share = whole - others;
    if (rate < 0 || share < rate) rate = share;
  }
  if (rate >= 0) {
    budget_refill(b, now, rate, cap);
    if (first) b->credit = b->credit + window > cap ? cap : b->credit + window;
  }
  speer_budget* all = &spdata->budgetAll;
  if (total > 0) {
    if (all->ip == 0) {
      all->ip = 1;  // in use
      all->tm = now;
      all->credit = 2 * window;
    }
    budget_refill(all, now, (int64_t)total * streamRate, 2 * window);
  }
  if (rate >= 0 && b->credit < (int64_t)bytes) return 0;
  if (total > 0 && all->credit < (int64_t)bytes) return 0;
  // The last window of the common credit goes to the addresses that were
  // served no more than their even share lately, not to the quickest asker.
  if (total > 0 && all->credit - (int64_t)bytes < window) {
    int64_t even = (int64_t)total * streamRate / (asking > 0 ? asking : 1);
    if (now - b->tmUsed < BUDGET_USED_MS && b->usedBytes + (int64_t)bytes > even * BUDGET_USED_MS / 1000) return 0;
  }
  if (rate >= 0) b->credit -= bytes;
  if (total > 0) all->credit -= bytes;
  // What it is served, per second, window by window.
  if (now - b->tmUsed >= BUDGET_USED_MS) {
    b->usedRate = b->tmUsed ? b->usedBytes * 1000 / (int64_t)(now - b->tmUsed) : 0;
    b->usedBytes = 0;
    b->tmUsed = now;
  }
  b->usedBytes += bytes;
  return 1;
}

int speer_msg_put_block_data(speer_tag* sio, speer_data* spdata, uint32_t blockStart, int flag) {
  if (flag == -1) return send_block_control(sio, blockStart, SPEER_BLOCK_UNAVAILABLE);
  block_info* bi = &spdata->blockInfo;
  if (!block_in_window(bi, blockStart) || !bi->blockData)
    return send_block_control(sio, blockStart, SPEER_BLOCK_UNAVAILABLE);
  block_data* bd = &bi->blockData[block_slot(bi, blockStart)];
  if (bd->blockSize == 0) return send_block_control(sio, blockStart, 0);
  if (!bd->pdata) return send_block_control(sio, blockStart, SPEER_BLOCK_UNAVAILABLE);
  if (spdata->blockServable) {
    int servable = spdata->blockServable(spdata, sio, blockStart);
    if (servable < 0) return 0;  // not answered: a peer that asks for what it was never shown
    if (servable == 0) return send_block_control(sio, blockStart, SPEER_BLOCK_UNAVAILABLE);
  }
  if (queue_size(&sio->sndqueBlock) > sio->sndqueBlockLimit) return SPEER_EBLOCKQFULL;
  // One address is not served beyond a few times the stream rate: it is told
  // the block is unavailable and asks elsewhere.
  if (!budget_take(sio, spdata, bd->blockSize)) {
    spsc_refused(spdata, SPEER_REFUSED_REQUESTS, sio);
    return send_block_control(sio, blockStart, SPEER_BLOCK_UNAVAILABLE);
  }
  put_block_data_info* info = (put_block_data_info*)malloc(sizeof *info);
  if (!info) return SPEER_ENOMEM;
  info->blockStart = blockStart;
  info->blockSize = bd->blockSize;
  info->offset = 0;
  info->pdata = bd->pdata;
  if (queue_insert(&sio->sndqueBlock, info, (int32_t)sizeof *info, QUEUE_TAIL) != 0) {
    free(info);
    return SPEER_ENOMEM;
  }
  sio->tmLastServed = getNowTime();
  return 0;
}

int speer_sndqueBlock_send(speer_tag* sio, speer_data* spdata, put_block_data_info* pbdatainfo) {
  int mss = sio->psock->getmss();
  int room = sio->psock->getsndbuf();
  uint32_t P = (uint32_t)(mss < room ? mss : room);
  if (P <= 512) return SPEER_EAGAIN;
  if (P > MSG_MAX_SIZE) P = MSG_MAX_SIZE;

  uint32_t behind = (uint32_t)(queue_size(&sio->sndqueBlock) - 1) & 0xff;
  uint8_t* stored = pbdatainfo->pdata;
  uint8_t head12[MSG_PUT_BLOCK_DATA_OFFSET_HEAD];
  RudpBuffer bufs[2];
  uint32_t progress;
  if (pbdatainfo->offset == 0) {
    uint32_t d = speer_block_packet_length(pbdatainfo->blockSize, P, 0);
    // The head is written into the stored message itself; its blockStart and
    // blockSize are already there in network order.
    msg_header_put(stored, (uint16_t)(d + MSG_PUT_BLOCK_DATA_HEAD), MSG_PUT_BLOCK_DATA);
    stored[12] = (uint8_t)behind;
    bufs[0].data = stored;
    bufs[0].dataLength = MSG_PUT_BLOCK_DATA_HEAD;
    bufs[1].data = stored + MSG_PUT_BLOCK_DATA_HEAD;
    bufs[1].dataLength = d;
    sp_log("\t\t\tSEND start-Block:blockStart:%d SZ:%d\n", (int)pbdatainfo->blockStart,
           (int)pbdatainfo->blockSize);
    progress = d + MSG_PUT_BLOCK_DATA_HEAD;
  } else {
    uint32_t o = pbdatainfo->offset - MSG_PUT_BLOCK_DATA_HEAD;
    uint32_t d = speer_block_packet_length(pbdatainfo->blockSize, P, o);
    msg_header_put(head12, (uint16_t)(d + MSG_PUT_BLOCK_DATA_OFFSET_HEAD), MSG_PUT_BLOCK_DATA_OFFSET);
    memcpy(head12 + 4, stored + 4, 4);
    be32_put(head12 + 8, (o << 8) | behind);
    bufs[0].data = head12;
    bufs[0].dataLength = MSG_PUT_BLOCK_DATA_OFFSET_HEAD;
    bufs[1].data = stored + pbdatainfo->offset;
    bufs[1].dataLength = d;
    sp_log("\t\t\tSEND packet-Block:blockStart:%d SZ:%d\n", (int)pbdatainfo->blockStart,
           (int)pbdatainfo->blockSize);
    progress = d;
  }

  int r = sio->psock->sendvector(bufs, 2, 0);
  if (r <= 0) {
    sp_log("Send error\n");
    return SPEER_EAGAIN;
  }
  pbdatainfo->offset += progress;
  spdata_statistic_upload(spdata, (uint32_t)r);
  speer_statistic_upload(sio, (uint32_t)r);
  return pbdatainfo->offset >= pbdatainfo->blockSize + MSG_PUT_BLOCK_DATA_HEAD ? 0 : SPEER_EAGAIN;
}

// ---- the pump ----------------------------------------------------------------

// Whether the head block must be dropped instead of sent.
static bool block_must_drop(speer_tag* sio, speer_data* spdata, uint32_t b) {
  const block_info* own = &spdata->blockInfo;
  uint32_t n = (uint32_t)own->nblock.load();
  if (b - own->blockStart >= n) return true;  // left the window
  const block_info* peer = &sio->blockInfo;
  uint32_t d = b - peer->blockStart;
  if ((uint64_t)d >= 4ull * n) return true;  // absurdly far from the peer's map
  if (d < n && peer->blockMap && (peer->blockMap[d] & BLOCK_MAP_HELD)) return true;
  return false;
}

int speer_check_sndque(speer_tag* sio, speer_data* spdata) {
  for (int it = 0; it < 30; ++it) {
    if (queue_size(&sio->sndque) == 0 && queue_size(&sio->sndqueBlock) == 0) return 0;
    int s = sio->psock->sendable();
    if (s < 0) return SPEER_ESOCK;
    if (s == 0) return 0;

    if (queue_size(&sio->sndqueBlock) > 0 && queue_size(&sio->sndque) == 0) {
      queue_elm* e = sio->sndqueBlock.head;
      put_block_data_info* info = (put_block_data_info*)e->pdata;
      uint32_t b = info->blockStart;
      if (block_must_drop(sio, spdata, b)) {
        queue_del(&sio->sndqueBlock, e);
        free(info);
        int r = speer_msg_put_block_data(sio, spdata, b, -1);
        if (r < 0) return r;
      } else {
        int r = speer_sndqueBlock_send(sio, spdata, info);
        if (r == 0) {
          queue_del(&sio->sndqueBlock, e);
          free(info);
          return 0;
        }
        if (r == SPEER_EAGAIN) return 0;
        return r;
      }
    }

    if (queue_size(&sio->sndque) == 0) return 0;
    int32_t len = 0;
    void* msg = queue_get(&sio->sndque, &len, QUEUE_HEAD);
    int r = sio->psock->sendpacket((const char*)msg, len, 0);
    if (r <= 0) {
      if (queue_insert(&sio->sndque, msg, len, QUEUE_HEAD) != 0) free(msg);
      return r == PSOCKET_CLOSED ? SPEER_ESOCK : 0;
    }
    free(msg);
  }
  return 0;
}

int speer_is_no_msg(speer_tag* sio) { return sio->psock->readable() == 0 ? 1 : 0; }
