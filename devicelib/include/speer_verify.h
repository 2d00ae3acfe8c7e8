// The check of blocks taken from peers against the listed source's copy: a
// sample of what each peer delivered, peers not checked yet first, at most
// one block in nVerifyBlocks of those taken from peers (and one more).
#ifndef SPEER_VERIFY_H
#define SPEER_VERIFY_H

#include "datatype.h"

// The running connection to the listed source that the scheduler may ask,
// or none.
speer_tag* speer_verify_source(speer_data* spdata);

// Called for a well-formed copy of block b (with data) from sio, about to
// be held: counts it as taken from a peer and says whether it is to be
// checked instead (1): the caller then keeps its checksum as the copy that
// waits, drops it and asks the listed source.
int speer_verify_take(speer_data* spdata, speer_tag* sio, uint32_t b);

// Whether the listed source's copy of block b, come on connection src, is
// evidence against a peer's copy that differs: the same connection the
// sample was taken under, and a block past one window and the clock's drift
// from where that connection began (an earlier run of a source that
// restarted may have cut the blocks before it otherwise).
int speer_verify_is_evidence(speer_data* spdata, speer_tag* src, uint32_t b);

// The sample of a slot is given up: any holder may be asked for its block.
void speer_verify_give_up(block_data* bd);

// Gives up the samples the listed source did not send within tmVerifyWait,
// or that the window start is about to reach, or with no source to ask;
// once per scheduling cycle.
void speer_verify_expire(speer_data* spdata);

#endif  // SPEER_VERIFY_H
