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

int32_t spbuf_count_held(const block_info* bi) {
  int32_t n = bi->nblock.load();
  int32_t held = 0;
  if (!bi->blockMap) return 0;
  for (int32_t i = 0; i < n; ++i) held += (bi->blockMap[i] & BLOCK_MAP_HELD) ? 1 : 0;
  return held;
}

// ---- stubs, filled in below as the window lands ------------------------------------

int spbuf_stream_info_ok(const stream_info* si) {
  if (si->blockTime < 2 || si->blockTime > 3600000) return 0;
  if (si->blockBufferSize < 2 || si->blockBufferSize > SPEER_NBLOCK_MAX) return 0;
  if (si->blockSize >= SPEER_BLOCK_SIZE_MAX) return 0;
  return 1;
}

int spdata_init_block_sc(speer_data* spdata) { (void)spdata; return -1; }
int spdata_init_block_so(speer_data* spdata) { (void)spdata; return -1; }
void spdata_init_config(speer_data* spdata) { (void)spdata; }
void spbuf_free_window(speer_data* spdata) { (void)spdata; }
int spbuf_slide(speer_data* spdata, int nforward) { (void)spdata; (void)nforward; return 0; }
int spbuf_clear_sndque(speer_data* spdata, uint32_t blockStart) { (void)spdata; (void)blockStart; return 0; }
int spbuf_delete_pending(speer_data* spdata) { (void)spdata; return 0; }
void spbuf_adjust_queue_size(speer_data* spdata, speer_tag* sio) { (void)spdata; (void)sio; }
int spbuf_schedule_get_block_data(speer_data* spdata) { (void)spdata; return 0; }
int spbuf_seg_select(speer_data* spdata, int I, int* wStartPeers, int* wBlocks) {
  (void)spdata; (void)wStartPeers; (void)wBlocks; return I + get_seg_size(I);
}
int spbuf_select_start_I(speer_data* spdata) { (void)spdata; return 0; }
int get_seg_size(int I) { return I == 0 ? SPBUF_SEG_FIRST : SPBUF_SEG_SIZE; }
int get_seg_boundry(int I, int nblock) { (void)nblock; return I; }
int speer_blockMap_off(speer_tag* sio, uint32_t blockStart) { (void)sio; (void)blockStart; return -1; }
int randI(int n) { (void)n; return 0; }
int mergeqrymap(speer_data* spdata, speer_tag* sio) { (void)spdata; (void)sio; return 0; }
