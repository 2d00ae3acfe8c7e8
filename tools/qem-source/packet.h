// The source's check of the ASF data packets it passes on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "spframe.h"

// Where the times of an ASF data packet of len bytes (the stream's packet
// size) lie: *send, its send time, and pts, the presentation time of each
// payload that carries one. False when the core's walk over the packet
// (asf_walk_packet, with the streams the header names) does not find it
// whole, so that the source never passes on a packet that a peer's block
// check refuses; and false, a rule of the source's own, when a compressed
// payload's time is narrower than the four bytes the source rewrites when it
// moves the times.
bool source_asf_packet_times(uint8_t* p, size_t len, const asf_stream_set* streams, uint8_t** send,
                             std::vector<uint8_t*>* pts);
