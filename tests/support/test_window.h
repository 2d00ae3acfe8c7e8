// A bare block window built straight into the records, for tests that need
// one without the window code: n empty slots from block `start`, and its
// release with the block data it holds.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "datatype.h"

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
