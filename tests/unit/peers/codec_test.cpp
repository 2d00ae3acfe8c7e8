// Block-map codec, packet arithmetic and rate arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "speer_codec.h"

// Each position takes one bit, position i in bit i % 8 of byte i / 8, so nine positions need two
// bytes; the return is the byte count written.
TEST(PeersCodec, MapOfNineBlocksUsesTwoBytes) {
  std::vector<unsigned char> ring(9, 0);
  ring[8] = 0x80;
  ring[0] = 0x80;
  unsigned char out[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(bitwise_encode(out, 0, ring.data(), 9), 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x01);  // position 8 is bit 0 of the second byte, the rest 0
  EXPECT_EQ(out[2], 0xff);  // nothing written past the map
}

TEST(PeersCodec, RingStartIsPositionZero) {
  std::vector<unsigned char> ring(10, 0);
  // Positions count from posStart and wrap: with 10 slots, slot (5 + i) % 10 is position i, so
  // slot 4 is bit 1 of byte 1.
  ring[5] = 0x80;  // posStart 5 packs slot 5 as position 0
  ring[4] = 0x80;  // slot 4 is position 9
  unsigned char out[2];
  bitwise_encode(out, 5, ring.data(), 10);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  // Only bit 7 counts.
  ring.assign(10, 0x3f);
  bitwise_encode(out, 0, ring.data(), 10);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(PeersCodec, ZeroMaskAndRoundTrip) {
  std::vector<unsigned char> ring(300);
  for (int i = 0; i < 300; ++i) ring[i] = (i * 7 % 3 == 0) ? 0x80 : 0x05;
  unsigned char bits[38];
  // 300 positions round up to 38 bytes; decode writes 0x80 or 0 per position, in position order.
  EXPECT_EQ(bitwise_encode(bits, 17, ring.data(), 300), 38);
  std::vector<unsigned char> back(300);
  bitwise_decode(bits, back.data(), 300);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(back[i], ring[(17 + i) % 300] & 0x80) << i;
  // All positions masked: an all-clear map.
  std::vector<unsigned char> full(300, 0x80);
  bdbitwise_encode(bits, 0, full.data(), 300, 300);
  for (unsigned char b : bits) EXPECT_EQ(b, 0);
  // With 296 as the last argument only positions 0 to 3 keep their bits.
  bdbitwise_encode(bits, 0, full.data(), 300, 296);
  EXPECT_EQ(bits[0], 0x0f);
  EXPECT_EQ(bits[1], 0);
}

TEST(PeersCodec, PacketLengths) {
  // With 1440-byte packets the first carries 1427 data bytes and each later one 1428; a 5-byte
  // packet carries none, and an offset at or past the size gives 0.
  struct Case { uint32_t size, pkt, off, want; } cases[] = {
      {1427, 1440, 0, 1427}, {1428, 1440, 0, 1427}, {1428, 1440, 1427, 1},
      {5000, 1440, 1427, 1428}, {0, 1440, 0, 0}, {10, 513, 0, 10},
      {10000, 513, 0, 500}, {10000, 513, 500, 501}, {10, 5, 0, 0}, {10, 1440, 20, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(speer_block_packet_length(c.size, c.pkt, c.off), c.want)
        << c.size << " " << c.pkt << " " << c.off;
  EXPECT_EQ(speer_block_packet_offset(0, 1440, 0), 0u);
  EXPECT_EQ(speer_block_packet_offset(0, 1440, 1), 1427u);
  // 1427 + 2 × 1428 = 4283.
  EXPECT_EQ(speer_block_packet_offset(0, 1440, 3), 1427u + 2 * 1428u);
  // 10999 / 1000 rounds down to 10; a zero divisor gives 0.
  EXPECT_EQ(speer_blockStart(10999, 1000), 10u);
  EXPECT_EQ(speer_blockStart(10999, 0), 0u);
}

TEST(PeersCodec, RatesDoNotWrap) {
  // Bytes over milliseconds, per second, capped at the third argument.
  EXPECT_EQ(speer_rate_of(5000000, 1000, 0xffffffffu), 5000000u);
  EXPECT_EQ(speer_rate_of(3000, 1000, 0xffffffffu), 3000u);
  EXPECT_EQ(speer_rate_of(1ull << 40, 1, 0x7fffffff), 0x7fffffffu);
  EXPECT_EQ(speer_rate_of(1ull << 60, 1000, 0xffffffffu), 0xffffffffu);
  EXPECT_EQ(speer_rate_of(100, 0, 0xffffffffu), 0u);
  // From 0, a sample of 3000 moves the value an eighth of the way, to 375; at the maximum it stays
  // without wrapping.
  EXPECT_EQ(speer_rate_smooth(0, 3000), 375u);
  EXPECT_EQ(speer_rate_smooth(0xffffffffu, 0xffffffffu), 0xffffffffu);
}
