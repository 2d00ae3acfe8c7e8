// The block window of a channel and the rarest-first request scheduler.
//
// The window (speer_data::blockInfo) is a ring of nblock slots: block b lies
// in slot b mod nblock, and posStart always equals blockStart mod nblock. A
// slot's map byte holds BLOCK_MAP_HELD when the block is held and a request
// countdown (0..63, in scheduling cycles) in its low six bits while it is not.
//
// This file owns the window's map bytes and nblockAvailable: every change to
// them goes through the slot transitions below, so that nblockAvailable
// always equals the number of held map bytes.
//
// Ownership: each slot owns its pdata (the stored MSG_PUT_BLOCK_DATA message,
// or a reassembly buffer). A block that leaves the window while a connection
// is still sending it is parked in queBlockPendingDel as a block_data copy that
// owns its pdata; spbuf_delete_pending frees it once nobody sends it.
//
// Everything here runs on the channel's stream thread.
#ifndef SPBUF_H
#define SPBUF_H

#include <stdint.h>

#include "datatype.h"

struct speer_tag;

// Results of the slide.
#define SPBUF_STALL (-37)     // the loop stood still for more than 16 slide intervals
#define SPBUF_SWITCHED (-33)  // the announced program took effect
// No memory during a scheduling cycle.
#define SPBUF_ENOMEM (-23)
// A connection is still sending the block (spbuf_clear_sndque).
#define SPBUF_ESENDING (-25)

// Segments of the scheduler: the first is 32 blocks long, the others 40.
#define SPBUF_SEG_FIRST 32
#define SPBUF_SEG_SIZE 40
// Countdown given to a probe request.
#define SPBUF_PROBE_COUNTDOWN 20
// Largest countdown (the low six bits of a map byte).
#define SPBUF_COUNTDOWN_MAX 63
// A request a peer lets run out (its countdown ends, or the block comes from
// elsewhere or leaves the window, with nothing of it from that peer) is a
// miss. A peer with misses in a row is asked less (its request limit halved
// for each), with SPBUF_MISS_MAX not at all, and its map counts for no
// holder, until it delivers a whole block.
#define SPBUF_MISS_MAX 3
// Outstanding-map bit beside BLOCK_MAP_ASKED: the request's miss is counted.
#define SPBUF_QRY_MISSED 0x40
// A peer that has delivered nothing yet on its connection, or whose last
// requests ran out, is probed one block at a time, and its probe holds the
// block back from the other holders this long at most.
#define SPBUF_PROBE_WAIT_MS 2000u

// ---- slot transitions (the only writers of map bytes and nblockAvailable) ----

// Whether the slot's block is held.
static inline bool spbuf_slot_is_held(const block_info* bi, int32_t slot) {
  return (bi->blockMap[slot] & BLOCK_MAP_HELD) != 0;
}
// The slot's request countdown (0 for a held slot).
static inline int spbuf_slot_countdown(const block_info* bi, int32_t slot) {
  uint8_t m = bi->blockMap[slot];
  return (m & BLOCK_MAP_HELD) ? 0 : (m & BLOCK_MAP_COUNTDOWN);
}
// Counts a miss of sio's outstanding request at the slot, once per request.
// The listed source's requests count no misses: it is asked as before.
void spbuf_count_miss(speer_data* spdata, speer_tag* sio, int32_t slot);

// The block of the slot becomes held (countdown 0); counted once.
void spbuf_slot_mark_held(block_info* bi, int32_t slot);
// The slot becomes free: not held, countdown 0; a held block is uncounted.
// Its data is left alone.
void spbuf_slot_mark_empty(block_info* bi, int32_t slot);
// Sets the countdown of a slot that is not held (clamped to 0..63); a held
// slot is left unchanged.
void spbuf_slot_set_countdown(block_info* bi, int32_t slot, int countdown);
// The slot takes pdata (owned from now on) for block b of size bytes,
// freeing data it held for another buffer. The map byte is not changed.
void spbuf_slot_take(block_info* bi, int32_t slot, uint32_t b, uint32_t size, uint8_t* pdata);
// Frees the slot's data (blockSize 0, blockOff 0), then marks it free.
void spbuf_slot_free(block_info* bi, int32_t slot);
// A held block drops out of the window's holdings (its slot becomes free,
// countdown 0, and may be asked again): it is withdrawn from the block
// queues, and parked when a connection is sending it. What the slot records
// of the block's deliverer and of a copy waiting for a decision stays.
void spbuf_slot_withdraw(speer_data* spdata, int32_t slot);
// A connection that goes away takes its requests with it: each block it was
// asked for that no other connection of the channel has outstanding loses
// its countdown, so that the next cycle asks another holder (rather than
// waiting out the countdown of a request nobody will answer).
void spbuf_release_requests(speer_data* spdata, const speer_tag* sio);
// Number of held map bytes, counted (for checks of the invariant).
int32_t spbuf_count_held(const block_info* bi);

// ---- opening and closing ------------------------------------------------------

// The one check of a stream's parameters, whoever brings them (a header
// offered or announced by a peer, the window's opening, the switch to a new
// program): a type of 1..4, a block time of 2..3600000 ms (the query
// interval, half a block time, is then at least 1 ms), 2..928 blocks (the
// largest map a MSG_GET_BLOCK_DATA carries) and a block below
// SPEER_BLOCK_SIZE_MAX; with requiredNblock above 0 the window size must
// equal it. 0 when a window can carry them, SPEER_ESHORT (-26) otherwise.
int speer_stream_info_fits(const stream_info* s, int requiredNblock);

// Opens the window from streamCurrent: nblock = blockBufferSize, the start at
// the block of the synchronised clock's present time (truncated to a whole
// block time), counted from the header's blockStart with unsigned 32-bit
// wrap; tmLastSlide = now, nothing held. Everything is computed and allocated
// first and committed last: on failure (-1: parameters that
// speer_stream_info_fits refuses, or no memory) the window is left as it was,
// and the caller drops the header it was about to adopt.
int spdata_init_block_sc(speer_data* spdata);
// The window start spdata_init_block_sc takes from a header's parameters at
// the time-base time nowRaw (blockTime above 0).
uint32_t spbuf_clock_start(const stream_info* si, uint32_t nowRaw);
// Whether the clock can reach the window start a header gives at nowRaw:
// the start times the block time lies within the clock's 2^32 ms. A start
// moved by a multiple of 2^32 ms of blocks opens the window on the clock's
// time as well, far from every block the stream has; 1 or 0.
int spbuf_start_reachable(const stream_info* si, uint32_t nowRaw);
// The originator's window: as above, starting at the header's blockStart
// without time alignment. Nothing in this system calls it.
int spdata_init_block_so(speer_data* spdata);
// Derives the stream-dependent tuning values from streamCurrent's blockTime:
// tmSlideInterval = 2 bt, nExchangeSlide = max(512 / bt, 2), nExchangeDiff =
// max(512 / bt, 1), tmQueryInterval = 5 bt / 10. Without a block time
// nothing changes.
void spdata_init_config(speer_data* spdata);
// The channel clean-up's release of the window: frees every slot's data, the
// map and the slots, and every parked block. Call it once the connections
// are closed (their block queues point into the slots). Safe on a window
// never opened, and twice.
void spbuf_free_window(speer_data* spdata);

// Drops the announced program (streamNew) and what spoke for and against it.
void spbuf_drop_announced(speer_data* spdata);

// ---- sliding ----------------------------------------------------------------

// Advances the window with time; called in every loop iteration with
// nforward 0 (1 < nforward < nblock advances by nforward - 1 blocks at once;
// nothing calls that). 0, SPBUF_STALL (-37) or SPBUF_SWITCHED (-33).
int spbuf_slide(speer_data* spdata, int nforward);
// Withdraws block blockStart from the head of every connection's block queue
// where it waits unstarted. 0, or SPBUF_ESENDING (-25) when a connection is
// sending it.
int spbuf_clear_sndque(speer_data* spdata, uint32_t blockStart);
// Frees the parked blocks that no connection sends any more. 0.
int spbuf_delete_pending(speer_data* spdata);

// ---- scheduling -------------------------------------------------------------

// Sets the connection's request limit nBlockQueueSize.
void spbuf_adjust_queue_size(speer_data* spdata, speer_tag* sio);
// One scheduling cycle (at most every tmQueryInterval, with a header): plans
// the requests and sends one MSG_GET_BLOCK_DATA to each connection that got
// some. 0, or SPBUF_ENOMEM (-23).
int spbuf_schedule_get_block_data(speer_data* spdata);
// Plans the segment that begins at window offset I; counts into *wStartPeers
// the rate-0 holders met and into *wBlocks the blocks no connection could
// take. Returns the offset after the segment.
int spbuf_seg_select(speer_data* spdata, int I, int* wStartPeers, int* wBlocks);
// Window offset where scheduling starts: 0.
int spbuf_select_start_I(speer_data* spdata);
// Segment length at offset I: 32 for I = 0, otherwise 40.
int get_seg_size(int I);
// Moves offset I up to the next segment boundary (0, 32, 72, 112, ...), then
// back one segment at a time until it lies below nblock (never below 0).
// Nothing in this system calls it.
int get_seg_boundry(int I, int nblock);
// Index of block blockStart in the connection's advertised map, or -1 when
// outside it or when the connection has no map.
int speer_blockMap_off(speer_tag* sio, uint32_t blockStart);
// Uniform integer in [0, n) from rand(); 0 for n <= 0.
int randI(int n);
// Seam for tests and benchmarks: the generator randI draws from (values
// 0 .. RAND_MAX); none restores rand().
typedef int (*spbuf_rand_fn)(void);
void spbuf_set_rand_source(spbuf_rand_fn fn);
// Marks outstanding at the connection every block of its request map not yet
// outstanding; nblockQryTotal becomes the number of outstanding slots.
// Returns the number of newly outstanding blocks.
int mergeqrymap(speer_data* spdata, speer_tag* sio);

#endif
