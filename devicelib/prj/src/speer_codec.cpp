// Block-map codec, packet arithmetic and rate arithmetic.
#include "speer_codec.h"

#include <string.h>

// Packs the top bit of each ring entry into one bit per position, starting at posStart taken
// modulo n (a negative start wraps forward), LSB first within each byte. The last zeromask
// positions stay zero, and a negative zeromask is capped at n. It returns speer_map_bytes(n), the
// byte count it cleared.
int bdbitwise_encode(unsigned char* bytes, int posStart, const unsigned char* bits_ring, int n,
                     int zeromask) {
  if (n <= 0) return 0;
  int m = speer_map_bytes(n);
  memset(bytes, 0, (size_t)m);
  int upto = n - zeromask;
  if (upto > n) upto = n;
  int pos = posStart % n;
  if (pos < 0) pos += n;
  for (int i = 0; i < upto; ++i) {
    if (bits_ring[pos] & 0x80) bytes[i >> 3] |= (unsigned char)(1u << (i & 7));
    if (++pos == n) pos = 0;
  }
  return m;
}

int bitwise_encode(unsigned char* bytes, int posStart, const unsigned char* bits_ring, int n) {
  return bdbitwise_encode(bytes, posStart, bits_ring, n, 0);
}

void bitwise_decode(const unsigned char* bits, unsigned char* bytes, int n) {
  for (int i = 0; i < n; ++i) bytes[i] = (bits[i >> 3] & (1u << (i & 7))) ? 0x80 : 0;
}

// The first packet of a block loses 13 bytes of pktSize to overhead and each later one 12. With
// blockSize 2500 and pktSize 1000 that gives 987, then 988, then 525.
uint32_t speer_block_packet_length(uint32_t blockSize, uint32_t pktSize, uint32_t blockOff) {
  if (blockOff == 0) {
    uint32_t room = pktSize > 13 ? pktSize - 13 : 0;
    return blockSize < room ? blockSize : room;
  }
  uint32_t left = blockSize > blockOff ? blockSize - blockOff : 0;
  uint32_t room = pktSize > 12 ? pktSize - 12 : 0;
  return left < room ? left : room;
}

uint32_t speer_block_packet_offset(uint32_t blockSize, uint32_t pktSize, uint32_t pktSeq) {
  (void)blockSize;
  if (pktSeq == 0) return 0;
  // The offset follows the same 13/12 split: with pktSize 1000, seq 1 starts at 987 and seq 2 at
  // 1975.
  return (pktSize - 13) + (pktSeq - 1) * (pktSize - 12);
}

uint32_t speer_blockStart(uint32_t tmNow, uint32_t tmBlockTime) {
  return tmBlockTime ? tmNow / tmBlockTime : 0;
}

uint32_t speer_rate_of(uint64_t bytes, uint32_t ms, uint32_t limit) {
  if (ms == 0) return 0;
  // bytes below 2^54 keep the product exact; anything larger is clamped.
  if (bytes >= (1ull << 54)) return limit;
  // This gives bytes per second: 5000 bytes over 250 ms gives 20000, capped at limit.
  uint64_t r = bytes * 1000u / ms;
  return r > limit ? limit : (uint32_t)r;
}

uint32_t speer_rate_smooth(uint32_t old, uint32_t fresh) {
  // The new value weighs old 7/8 and fresh 1/8: old 800 and fresh 1600 give (5600+1600)>>3 = 900.
  return (uint32_t)(((uint64_t)old * 7u + fresh) >> 3);
}
