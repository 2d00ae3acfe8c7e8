// The layout check of the ASF data packets the source passes on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Where the times of an ASF data packet of len bytes (the stream's packet
// size) lie: *send, its send time, and pts, the presentation time of each
// payload that carries one. False when its whole layout does not hold
// together: the start and the length types the player port reads the send
// time by (no sequence field, a packet length of two bytes or none, a
// padding length of at most two bytes), the property flags, and payloads
// with their replicated data, their lengths and the padding that end exactly
// at the packet's end. A damaged packet is thus never passed on, and the send
// time the source writes is the one the player port reads.
bool source_asf_packet_times(uint8_t* p, size_t len, uint8_t** send, std::vector<uint8_t*>* pts);
