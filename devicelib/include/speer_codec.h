// Small pure helpers of the peer protocol: the block-map bit codec, the
// arithmetic of cutting a block into packets and the rate arithmetic of the
// transfer statistics. Wire bytes are read and written with the big-endian
// accessors of speer-io.h (be16_get, be32_put, ...), the core's one set.
#ifndef SPEER_CODEC_H
#define SPEER_CODEC_H

#include <stdint.h>

// Largest block a peer may announce: the 24-bit offset of
// MSG_PUT_BLOCK_DATA_OFFSET cannot address more.
#define SPEER_BLOCK_SIZE_MAX (16u * 1024u * 1024u)
// blockSize of a MSG_PUT_BLOCK_DATA that says "not available".
#define SPEER_BLOCK_UNAVAILABLE 0xFFFFFFFFu
// Largest window: the 128-byte request message holds a map of 928 blocks.
#define SPEER_NBLOCK_MAX 928

// Number of bytes of a bit map over n positions.
static inline int speer_map_bytes(int n) { return n > 0 ? (n + 7) / 8 : 0; }

// Packs positions (posStart + i) mod n of an unpacked ring (bit 7 = set),
// i = 0 .. n-1, into a bit map, least significant bit first. Returns the
// number of map bytes.
int bitwise_encode(unsigned char* bytes, int posStart, const unsigned char* bits_ring, int n);
// The same, packing only the first n - zeromask positions.
int bdbitwise_encode(unsigned char* bytes, int posStart, const unsigned char* bits_ring, int n,
                     int zeromask);
// Unpacks n positions of a bit map into bytes of 0x80 or 0.
void bitwise_decode(const unsigned char* bits, unsigned char* bytes, int n);

// Data bytes of the packet that starts at data offset blockOff.
uint32_t speer_block_packet_length(uint32_t blockSize, uint32_t pktSize, uint32_t blockOff);
// Data offset at which packet number pktSeq starts.
uint32_t speer_block_packet_offset(uint32_t blockSize, uint32_t pktSize, uint32_t pktSeq);
// Block number of a time.
uint32_t speer_blockStart(uint32_t tmNow, uint32_t tmBlockTime);

// bytes * 1000 / ms in 64 bits, clamped to limit; 0 when ms is 0.
uint32_t speer_rate_of(uint64_t bytes, uint32_t ms, uint32_t limit);
// (old * 7 + fresh) >> 3 without wrapping.
uint32_t speer_rate_smooth(uint32_t old, uint32_t fresh);

#endif
