// The window's held blocks as other threads see them: a copy the stream
// thread publishes once a turn under a sequence count, so that a reader on
// another thread never touches the window (its map is written by the
// stream thread, moved by the slide and freed at the run's end).
#include <sched.h>
#include <string.h>

#include "spchannel.h"
#include "speer_codec.h"

static_assert(SPEER_VIEW_WORDS * 32 >= SPEER_NBLOCK_MAX, "the view holds a bit for every block of a window");

void spdata_window_publish(speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  if (n < 0 || n > SPEER_NBLOCK_MAX || !bi->blockMap || bi->posStart < 0 || bi->posStart >= (n ? n : 1)) n = 0;
  uint32_t held[SPEER_VIEW_WORDS];
  memset(held, 0, sizeof held);
  for (int32_t i = 0; i < n; ++i)
    if (bi->blockMap[(bi->posStart + i) % n] & BLOCK_MAP_HELD) held[i / 32] |= 1u << (i % 32);

  // Every word is a release store and every read an acquire load: a reader
  // that sees any word of this publication sees the odd count before it.
  sp_window_view* v = &spdata->windowView;
  uint32_t seq = v->seq.load();
  v->seq.store(seq + 1);
  v->blockStart.store(n ? bi->blockStart : 0);
  v->nblock.store(n);
  for (int w = 0; w < SPEER_VIEW_WORDS; ++w) v->held[w].store(held[w]);
  v->seq.store(seq + 2);
}

int spdata_window_view(const speer_data* spdata, uint32_t* blockStart, int32_t* nblock, uint32_t* held) {
  const sp_window_view* v = &spdata->windowView;
  for (;;) {
    uint32_t before = v->seq.load();
    if (before & 1u) {  // a publication is under way: it ends within a few stores
      sched_yield();
      continue;
    }
    uint32_t start = v->blockStart.load();
    int32_t n = v->nblock.load();
    for (int w = 0; w < SPEER_VIEW_WORDS; ++w) held[w] = v->held[w].load();
    if (v->seq.load() != before) continue;
    *blockStart = start;
    *nblock = n;
    return n > 0 ? 1 : 0;
  }
}
