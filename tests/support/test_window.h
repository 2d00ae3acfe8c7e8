// A bare block window built straight into the records, for tests that need
// one without the window code: n empty slots from block `start`, blocks
// stored into it, and its release with the block data it holds.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "datatype.h"
#include "speer-io.h"

inline void qem_test_close_window(block_info* bi) {
  if (bi->blockData)
    for (int i = 0; i < bi->nblock.load(); ++i) free(bi->blockData[i].pdata);
  free(bi->blockData);
  free(bi->blockMap);
  bi->blockData = nullptr;
  bi->blockMap = nullptr;
  bi->nblock = 0;
}

inline void qem_test_open_window(block_info* bi, int n, uint32_t start) {
  qem_test_close_window(bi);
  bi->nblock = n;
  bi->blockStart = start;
  bi->posStart = (int32_t)(start % (uint32_t)n);
  bi->nblockAvailable = 0;
  bi->blockMap = (uint8_t*)calloc((size_t)n, 1);
  bi->blockData = (block_data*)calloc((size_t)n, sizeof(block_data));
}

// Stores block b in the window as held: its data behind the 13 bytes of its
// message's head (the block number at 4, the size at 8); with dataless, an
// empty block keeps no bytes at all. A block is counted once however often
// it is stored.
inline void qem_test_hold_block(block_info* bi, uint32_t b, const uint8_t* data, size_t n, bool dataless = false) {
  int slot = block_slot(bi, b);
  block_data* bd = &bi->blockData[slot];
  bool was = (bi->blockMap[slot] & BLOCK_MAP_HELD) != 0;
  free(bd->pdata);
  bd->blockStart = b;
  bd->blockSize = (uint32_t)n;
  bd->pdata = nullptr;
  if (n > 0 || !dataless) {
    bd->pdata = (uint8_t*)calloc(n + 13, 1);
    be32_put(bd->pdata + 4, b);
    be32_put(bd->pdata + 8, (uint32_t)n);
    if (n) memcpy(bd->pdata + 13, data, n);
  }
  bi->blockMap[slot] = BLOCK_MAP_HELD;
  if (!was) bi->nblockAvailable++;
}
