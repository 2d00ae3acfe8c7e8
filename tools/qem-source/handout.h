// The source's block hand-out: which blocks it shows to which peer. Each new
// block is shown to one peer at a time, in turn among the peers that fetch
// what they are shown, so that the swarm takes one copy from the source and
// spreads it; a block that nobody holds after a while goes to one more. The
// blocks near the play point (the first part of the window) are shown to
// every connected peer whose map still lacks them, so that a peer the swarm
// does not reach (a partition, a lossy link) still gets every block in time.
// A peer tells the source its map only when it holds a block the source
// lacks, which is never, so the source asks each running peer for its map
// every second.
// A peer that does not show held what it was shown within a grace (one that
// holds a slot, or drains the source) is shown nothing more until it does,
// and a block is served only to the peers it was shown to.
// It also keeps, per peer, how many of the blocks it was shown it took from
// the source lately, and picks the connection that did least when a newcomer
// finds the slot full.
//
// All of it runs on the source's loop; times are the core's milliseconds,
// passed in so that tests and the fuzzer drive the clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "spsource.h"

// What the source tells one peer and what that peer did with it.
struct PeerPlan {
  uint32_t mapStart = 0;
  std::vector<uint8_t> map;  // packed, as last sent
  bool mapDue = true;
  // When the peer was last asked for its map. One asked since its last map
  // (the core's tmLastBlockStatus) that stays silent for HANDOUT_SILENT_MS
  // claims nothing (its map counts for no one), is given nothing and is the
  // first to make room.
  uint32_t tmMapAsked = 0;
  // A block was given to it that its map does not show held yet: since
  // when. A peer that does not take and pass on what it is given (one that
  // holds a connection and never fetches, or fetches and never shows what it
  // has) drops out of the rotation until its map shows a given block.
  bool owing = false;
  uint32_t tmOwing = 0;
  bool proven = false;  // its map showed held a block it was shown
  uint32_t ip = 0;      // its address (network order), 0 when unknown
  // New blocks shown to it and the ones of them it asked the source for,
  // halved every HANDOUT_DECAY_MS so that they tell what it did lately.
  double shown = 0, taken = 0;
};

// Per window slot: the peers the block was given to in the rotation (in
// turn), when, the peers it was shown to as a near block, and how many
// copies were asked of the source.
struct SlotPlan {
  uint32_t block = 0;
  bool live = false;
  uint32_t tmGiven = 0;
  std::vector<speer_tag*> given;
  std::vector<speer_tag*> nearShown;
  std::vector<speer_tag*> servedUnproven;  // the peers that never passed on that were served it
  uint32_t copies = 0;
};

// The part of the window shown to every peer that lacks a block (at most
// half the window). A viewer asks for a block only while its time left is
// twice what the transfer takes at the rate it gets from that holder, and a
// viewer the swarm does not reach gets but a share of the stream from the
// source: the near part starts early enough that it still asks.
#define HANDOUT_NEAR_MS 15000u
#define HANDOUT_MAP_ASK_MS 1000u        // a running peer is asked for its map this often
#define HANDOUT_SILENT_MS 4000u         // a peer that answers nothing this long after an ask has stopped answering
#define HANDOUT_DECAY_MS 20000u         // the shown and taken counts halve this often
#define HANDOUT_SPARE_MS 15000u         // a connection this young is not dropped for a newcomer
#define HANDOUT_COMEBACK_MS 40000u      // an address whose connection was dropped cannot drop another this long
#define HANDOUT_OWING_MEMORY_MS 60000u  // an address whose peer owed is remembered this long
#define HANDOUT_SECOND_GRACE_MS 1000u   // the short grace an owing peer gets again
#define HANDOUT_RETRY_MS 20000u         // this often per address (a new connection from such an address starts owing)
#define HANDOUT_NEAR_OWED 12            // near blocks shown to a peer that its map does not show held yet, at most
// What the peers that never showed held a block they were shown may owe
// at once: blocks of the rotation per connection, the same per address
// (all its connections together), and near blocks per address (one per
// connection). A crowd of connections from many addresses then takes a few
// blocks per address, not per connection, before it passes anything on.
#define HANDOUT_UNPROVEN_OWED 2
#define HANDOUT_UNPROVEN_ADDRESS_OWED 4
#define HANDOUT_UNPROVEN_NEAR_OWED 2

struct Handout {
  speer_data* sp = nullptr;
  uint32_t blockTime = 1000;
  std::map<speer_tag*, PeerPlan> plans;
  std::vector<SlotPlan> slots;
  size_t turn = 0;         // the next peer in the rotation
  int32_t nearBlocks = 0;  // the first part of the window
  uint32_t tmGiveAgain = 0;
  uint32_t tmDecay = 0;
  uint64_t blocksOut = 0, copiesOut = 0;   // blocks that left the window, copies asked of them
  std::map<uint32_t, uint32_t> droppedAt;  // address (network order) -> when a connection of it was dropped
  std::map<uint32_t, uint32_t> owingAt;    // address -> when a connection of it last owed past its grace
  std::map<uint32_t, uint32_t> retryAt;    // address -> when one of its owing connections got a short grace
  std::map<uint32_t, uint32_t> provenAt;   // address -> when a connection of it last showed held a block it was shown
};

// Sizes the plan for the slot's window (nblock slots of blockTime ms).
void handout_init(Handout* h, speer_data* sp, uint32_t blockTime, int32_t nblock, uint32_t now);

// Block b was just stored in its slot: a fresh plan, given to the next peer.
void handout_new_block(Handout* h, uint32_t b, uint32_t now);

// Counts the blocks that left the window since the window start old.
void handout_blocks_left(Handout* h, uint32_t old);

// Asks the peer for its map when HANDOUT_MAP_ASK_MS passed since the last
// ask; the result of the send, 0 when nothing was due.
int handout_ask_map(Handout* h, speer_tag* sio, uint32_t now);

// One turn of the rotation over the held blocks beyond the near part.
void handout_give(Handout* h, uint32_t now);

// The map for one peer (one byte per window offset, BLOCK_MAP_HELD when
// shown): held blocks given to it, and held near blocks its map lacks. It
// counts the near blocks shown to it for the first time.
void handout_plan_map(Handout* h, speer_tag* sio, std::vector<uint8_t>* bits, uint32_t now);

// A block request the connection made, as the core read it (its window
// start, and per window offset of n nonzero for a block asked for): counts
// the copies asked of the source and the shown blocks the peer took.
void handout_count_request(Handout* h, speer_tag* sio, uint32_t blockStart, const uint8_t* asked, int32_t n);

// The connection is gone.
void handout_forget(Handout* h, speer_tag* sio);

// Halves the counts when due.
void handout_decay(Handout* h, uint32_t now);

// The connection to drop for a newcomer at a full slot: a running one that
// took what it was shown and does not show it held, else the one that took
// the fewest of the blocks it was shown lately, among those older than
// HANDOUT_SPARE_MS; NULL when there is none,
// or when a connection from the newcomer's address ip was dropped within
// HANDOUT_COMEBACK_MS (a dropped holder does not come straight back by
// dropping another).
speer_tag* handout_victim(Handout* h, uint32_t ip, uint32_t now);

// A connection of address ip was dropped for a newcomer.
void handout_note_dropped(Handout* h, uint32_t ip, uint32_t now);

// Whether block b was shown to the peer (given to it, or shown as a near
// block): the source serves it only then.
bool handout_shown(Handout* h, speer_tag* sio, uint32_t b);

// Whether the source serves block b to the peer now, as it is asked: when
// it was shown it; a peer that never showed held what it took, within its
// grace and once per block (asking for what it was served already does not
// make it a drain of the source). Counts the serve.
bool handout_serves(Handout* h, speer_tag* sio, uint32_t b);

// Whether the peer (or its address lately) showed held a block it was shown.
bool handout_passes_on(Handout* h, speer_tag* sio);

// Whether block b was ever shown to the peer while it is in the window (an
// honest peer asks only for those; the others are not answered).
bool handout_ever_shown(Handout* h, speer_tag* sio, uint32_t b);

// Whether the peer says it holds block b.
bool handout_peer_holds(const speer_tag* sio, uint32_t b);

// Whether the peer still answers: it was not asked for its map since its
// last map came, or that map came less than HANDOUT_SILENT_MS after the
// next ask was due (HANDOUT_MAP_ASK_MS later), or it never sent a map (it
// has no window yet).
bool handout_answering(Handout* h, speer_tag* sio, uint32_t now);
