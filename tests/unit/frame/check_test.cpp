// The check of a received block: honest streams cut anywhere always pass,
// with the send times of their packets; forged packets fail.
#include <gtest/gtest.h>

#include "frame_rig.h"

namespace {

stream_object object_of(const Stream& s) {
  stream_object so;
  memset((void*)&so, 0, sizeof so);
  so.streamInfo.type = s.type;
  so.header = const_cast<uint8_t*>(s.header.data());
  so.sizeHeader = (int32_t)s.header.size();
  return so;
}

// An ASF packet as an encoder writes it: one payload of stream 1 (a
// fragment of a media object, replicated data of 8 bytes), or, with multi,
// two payloads of streams 1 and 2 with word lengths, then padding.
Bytes whole_asf_packet(uint32_t size, uint32_t index, uint32_t sendTime, bool multi) {
  Bytes p(size, 0);
  size_t n = 0;
  p[n++] = 0x82, p[n++] = 0, p[n++] = 0;
  p[n++] = multi ? 0x09 : 0x08;  // a padding length byte; bit 0: several payloads
  p[n++] = 0x5D;
  size_t padAt = n++;
  le32_put(p.data() + n, sendTime);
  n += 4;
  p[n++] = 40, p[n++] = 0;
  int count = multi ? 2 : 1;
  if (multi) p[n++] = (uint8_t)(0x80 | count);  // word payload lengths
  for (int k = 0; k < count; ++k) {
    p[n++] = (uint8_t)(0x80 | (k + 1));
    p[n++] = (uint8_t)index;
    le32_put(p.data() + n, 100);  // offset into the object
    n += 4;
    p[n++] = 8;
    uint32_t len = multi ? 200 : (uint32_t)(size - n - 8 - 20);  // single: leaves 20 bytes of padding
    le32_put(p.data() + n, 100 + len);                            // object size
    le32_put(p.data() + n + 4, sendTime + 500);
    n += 8;
    if (multi) {
      p[n++] = (uint8_t)len, p[n++] = (uint8_t)(len >> 8);
    }
    for (uint32_t i = 0; i < len; ++i) p[n + i] = (uint8_t)(((index + i) % 120) + 1);
    n += len;
  }
  p[padAt] = (uint8_t)(size - n);
  return p;
}

Stream whole_asf_stream(uint32_t packetSize, uint32_t count, bool multi) {
  Stream s;
  s.type = 1;
  s.header = asf_header(packetSize);
  for (uint32_t i = 0; i < count; ++i) s.packets.push_back(whole_asf_packet(packetSize, i, 5000 + 40 * i, multi));
  return s;
}

// Cuts the stream's packets into blocks at the given sizes and checks each;
// every block must pass, and the times seen must rise across the blocks.
void expect_every_block_passes(const Stream& s, const std::vector<size_t>& cuts) {
  stream_object so = object_of(s);
  Bytes all = s.payload();
  size_t at = 0;
  bool anyTime = false;
  uint32_t last = 0;
  for (size_t k = 0; k < cuts.size(); ++k) {
    spframe_block_times t;
    ASSERT_EQ(spframe_check_block(&so, all.data() + at, (int64_t)cuts[k], &t), SPFRAME_BLOCK_OK)
        << "block " << k << " at " << at << " of " << cuts[k] << " bytes";
    if (t.timed) {
      EXPECT_EQ(t.stepBack, 0u);
      if (anyTime) {
        EXPECT_GE(t.first, last);
      }
      last = t.last;
      anyTime = true;
    }
    at += cuts[k];
  }
  EXPECT_TRUE(anyTime);
}

TEST(FrameCheck, HonestStreamsCutAnywherePass) {
  struct Row {
    const char* what;
    Stream s;
    size_t lo, hi;
  } rows[] = {
      {"ASF, one payload, blocks of 1..3 packets", whole_asf_stream(800, 60, false), 300, 2500},
      {"ASF, two payloads, blocks below a packet", whole_asf_stream(600, 30, true), 7, 599},
      {"RealMedia, two streams", rm_stream(200, 20, 400, 7), 50, 3000},
      {"RealMedia, headers cut by the block end", rm_stream(100, 12, 40, 9), 5, 13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    expect_every_block_passes(r.s, random_cuts(r.s.payload().size(), r.lo, r.hi, 11));
  }
}

TEST(FrameCheck, FfmpegAsfCutAnywherePasses) {
  if (!ffmpeg_available()) GTEST_SKIP() << "no ffmpeg";
  Stream s = ffmpeg_asf_stream(3.0);
  ASSERT_GT(s.packets.size(), 20u);
  for (uint32_t seed : {1u, 2u, 3u}) expect_every_block_passes(s, random_cuts(s.payload().size(), 100, 9000, seed));
}

TEST(FrameCheck, ForgedBlocksFail) {
  const uint32_t P = 800;
  Stream s = whole_asf_stream(P, 8, false);
  stream_object so = object_of(s);
  Bytes honest = s.payload();
  std::mt19937 rng(5);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = (uint8_t)rng();
    return b;
  };
  // Packet heads kept, everything behind the send time and duration random.
  Bytes heads = honest;
  for (size_t q = 0; q < heads.size(); q += P)
    for (size_t i = 12; i < P; ++i) heads[q + i] = (uint8_t)rng();
  Bytes overrun = honest;  // a fragment that runs past its media object
  le32_put(overrun.data() + P + 14, 0xFFFFFF00u);
  Bytes unknownStream = honest;  // stream 3: the header names no such stream
  unknownStream[P + 12] = 0x83;
  Bytes badRep = honest;  // replicated data of 5 bytes
  badRep[2 * P + 18] = 5;
  Bytes shifted = honest;  // a packet one byte short: the next one starts off the grid
  shifted.erase(shifted.begin() + (long)(3 * P + 100));
  struct Row {
    const char* what;
    Bytes d;
  } rows[] = {
      {"random bytes", random_bytes(4000)},
      {"packet heads, random payloads", heads},
      {"fragment beyond its object", overrun},
      {"unknown stream", unknownStream},
      {"replicated data of 5 bytes", badRep},
      {"a packet cut short", shifted},
  };
  // Stream numbers come from the header's Stream Properties Objects.
  for (int stream : {1, 2}) {
    Bytes o(74, 0);
    memcpy(o.data(), "\x91\x07\xDC\xB7\xB7\xA9", 6);
    o[72] = (uint8_t)stream;
    s.header.insert(s.header.end() - 50, o.begin(), o.end());
  }
  so = object_of(s);
  ASSERT_EQ(spframe_check_block(&so, honest.data(), (int64_t)honest.size(), nullptr), SPFRAME_BLOCK_OK);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(spframe_check_block(&so, r.d.data(), (int64_t)r.d.size(), nullptr), SPFRAME_BLOCK_MALFORMED);
  }
  // Random bytes shorter than a packet may lie inside one: not judged.
  Bytes tiny = random_bytes(P - 1);
  for (auto& x : tiny)
    if (x == 0x82) x = 0x81;
  EXPECT_EQ(spframe_check_block(&so, tiny.data(), (int64_t)tiny.size(), nullptr), SPFRAME_BLOCK_OK);

  // RealMedia: a chain that breaks inside the block.
  Stream rm = rm_stream(40, 100, 300, 3);
  stream_object rso = object_of(rm);
  Bytes rd = rm.payload();
  ASSERT_EQ(spframe_check_block(&rso, rd.data(), (int64_t)rd.size(), nullptr), SPFRAME_BLOCK_OK);
  Bytes broken = rd;
  size_t second = rm.packets[0].size() + rm.packets[1].size();
  be16_put(broken.data() + second + 2, (uint16_t)(rm.packets[2].size() + 7));
  EXPECT_EQ(spframe_check_block(&rso, broken.data(), (int64_t)broken.size(), nullptr), SPFRAME_BLOCK_MALFORMED);
  Bytes rrand = random_bytes(3000);
  EXPECT_EQ(spframe_check_block(&rso, rrand.data(), (int64_t)rrand.size(), nullptr), SPFRAME_BLOCK_MALFORMED);
}

TEST(FrameCheck, SendTimesOfTheBlock) {
  const uint32_t P = 500;
  Stream s = whole_asf_stream(P, 6, true);
  s.packets[4] = whole_asf_packet(P, 4, 100, true);  // steps back from 5120 to 100
  stream_object so = object_of(s);
  Bytes d = s.payload();
  // From the middle of packet 0: packets 1..5 start in the block.
  spframe_block_times t;
  ASSERT_EQ(spframe_check_block(&so, d.data() + 250, (int64_t)d.size() - 250, &t), SPFRAME_BLOCK_OK);
  EXPECT_EQ(t.timed, 1);
  EXPECT_EQ(t.first, 5040u);
  EXPECT_EQ(t.last, 5200u);
  EXPECT_EQ(t.stepBack, 5120u - 100u);
  // No header or no packet size: nothing is judged.
  stream_object none = so;
  none.header = nullptr;
  Bytes junk(2000, 0x82);
  EXPECT_EQ(spframe_check_block(&none, junk.data(), (int64_t)junk.size(), &t), SPFRAME_BLOCK_OK);
  EXPECT_EQ(t.timed, 0);
}

}  // namespace
