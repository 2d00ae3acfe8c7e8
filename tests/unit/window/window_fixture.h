// Test support for the block window and the scheduler: a channel slot on a
// clock the test sets, with a stream header, and helpers that hold blocks
// through the window's own transitions.
#pragma once

#include "peer_fixture.h"
#include "spbuf.h"

// Sets the time base so that getNowTime() reads `now`.
inline void set_now(uint32_t now) {
  VirtualClock::wall() = now;
  VirtualClock::install();
}

struct WindowChannel : Channel {
  ~WindowChannel() {
    while (speer_tag* p = (speer_tag*)queue_get(&sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, sp);
    spbuf_free_window(sp);
  }
  // A header of the given parameters in streamCurrent (header bytes owned).
  void header(uint32_t blockTime, uint16_t nblock, uint32_t blockStart, uint32_t blockSize = 1000) {
    stream_info& si = sp->streamCurrent.streamInfo;
    si.type = 1;
    si.bps = 800000;
    si.blockSize = blockSize;
    si.blockTime = blockTime;
    si.blockBufferSize = nblock;
    si.blockStart = blockStart;
    free(sp->streamCurrent.header);
    sp->streamCurrent.header = (uint8_t*)malloc(16);
    memset(sp->streamCurrent.header, 0x33, 16);
    sp->streamCurrent.sizeHeader = 16;
  }
  // Opens a window of n blocks at `start` now, in the window phase.
  void open(int n, uint32_t start, uint32_t blockTime = 1000, uint32_t blockSize = 1000) {
    header(blockTime, (uint16_t)n, start, blockSize);
    set_now(start * blockTime);
    ASSERT_EQ(spdata_init_block_sc(sp), 0);
    spdata_init_config(sp);
    sp->FM = 9;
  }
  int32_t slotOf(uint32_t b) const { return block_slot(&sp->blockInfo, b); }
  // Holds block b with `size` bytes of data (0: an empty block).
  void hold(uint32_t b, uint32_t size = 100) {
    block_info* bi = &sp->blockInfo;
    int32_t slot = slotOf(b);
    uint8_t* p = nullptr;
    if (size) {
      p = (uint8_t*)calloc(size + BLOCK_DATA_OFFSET, 1);
      be16_put(p, (uint16_t)(size + BLOCK_DATA_OFFSET));
      p[2] = 1;
      p[3] = MSG_PUT_BLOCK_DATA;
      be32_put(p + 4, b);
      be32_put(p + 8, size);
    }
    spbuf_slot_take(bi, slot, b, size, p);
    spbuf_slot_mark_held(bi, slot);
  }
  bool isHeld(uint32_t b) const { return spbuf_slot_is_held(&sp->blockInfo, slotOf(b)); }
  int countdown(uint32_t b) const { return spbuf_slot_countdown(&sp->blockInfo, slotOf(b)); }
};
