// The source's layout check of ASF data packets: the real encoder's packets
// pass, and a packet damaged in any field of its layout is refused, so that
// the send time the source rewrites is always the one the player port reads.
#include <gtest/gtest.h>

#include "frame_rig.h"
#include "packet.h"

namespace {

const size_t PS = 200;

// A packet of PS bytes: multiple payloads (two, lengths in words) or one,
// padding length in a byte, property flags 0x5D (replicated length a byte,
// offset a double word, object number a byte, stream number a byte).
Bytes packet(bool multi) {
  Bytes p = {0x82, 0, 0, (uint8_t)(multi ? 0x09 : 0x08), 0x5D, 0};
  Bytes t = {0x10, 0x27, 0, 0, 0x28, 0};  // send time 10000, duration 40
  p.insert(p.end(), t.begin(), t.end());
  if (multi) p.push_back(0x82);  // two payloads, lengths in words
  int payloads = multi ? 2 : 1;
  for (int i = 0; i < payloads; ++i) {
    Bytes h = {0x81, 7, 0, 0, 0, 0, 8, 0x40, 0, 0, 0, 0x20, 0x4e, 0, 0};  // size 64, time 20000
    p.insert(p.end(), h.begin(), h.end());
    size_t data = multi ? 30 : PS - 20 - p.size();
    if (multi) {
      p.push_back((uint8_t)data);
      p.push_back(0);
    }
    p.insert(p.end(), data, (uint8_t)(0x30 + i));
  }
  size_t pad = PS - p.size();
  p[5] = (uint8_t)pad;
  p.insert(p.end(), pad, 0);
  return p;
}

TEST(SourcePacket, WellFormedPacketsGiveTheirTimes) {
  for (bool multi : {false, true}) {
    Bytes p = packet(multi);
    ASSERT_EQ(p.size(), PS);
    uint8_t* send = nullptr;
    std::vector<uint8_t*> pts;
    ASSERT_TRUE(source_asf_packet_times(p.data(), p.size(), &send, &pts)) << "multi " << multi;
    EXPECT_EQ(send, p.data() + 6);
    EXPECT_EQ(le32_get(send), 10000u);
    ASSERT_EQ(pts.size(), multi ? 2u : 1u);
    for (uint8_t* q : pts) EXPECT_EQ(le32_get(q), 20000u);
  }
}

// Every field of the layout, damaged: the packet is refused.
TEST(SourcePacket, DamagedLayoutIsRefused) {
  struct Case {
    const char* what;
    bool multi;
    size_t at;
    int delta;  // added to the byte (mod 256)
  } cases[] = {
      {"error-correction byte", true, 0, 1},
      {"error-correction data", false, 1, 1},
      {"a sequence field the player does not skip", true, 3, 0x02},
      {"a packet length of one byte", false, 3, 0x20},
      {"a padding length of a double word", true, 3, 0x10},
      {"length flags' top bit", false, 3, 0x80},
      {"property flags out of the strict range", true, 4, 0x20},
      {"stream number of two bytes", false, 4, 0x40},
      {"padding one longer", true, 5, 1},
      {"padding one shorter", true, 5, -1},
      {"padding beyond the packet", false, 5, 200},
      {"payload count", true, 12, 1},
      {"replicated length 5", true, 19, -3},
      {"replicated data beyond the packet", false, 18, 200},
      {"payload length", true, 28, 1},
      {"second payload's length", true, 75, -1},
  };
  for (const Case& c : cases) {
    Bytes p = packet(c.multi);
    p[c.at] = (uint8_t)(p[c.at] + c.delta);
    uint8_t* send = nullptr;
    std::vector<uint8_t*> pts;
    EXPECT_FALSE(source_asf_packet_times(p.data(), p.size(), &send, &pts)) << c.what;
  }
}

// The packets the media library's encoder writes all pass, and the send time
// found is where the player port's framing reads it.
TEST(SourcePacket, EncoderPacketsPass) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg not installed";
  Stream s = ffmpeg_asf_stream(3.0);
  ASSERT_GT(s.packets.size(), 10u);
  size_t withTimes = 0;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    Bytes p = s.packets[i];
    uint8_t* send = nullptr;
    std::vector<uint8_t*> pts;
    ASSERT_TRUE(source_asf_packet_times(p.data(), p.size(), &send, &pts)) << "packet " << i;
    EXPECT_EQ(send, asf_seek_first_packet_time(p.data(), (int32_t)p.size(), (int32_t)p.size()));
    if (!pts.empty()) ++withTimes;
  }
  EXPECT_EQ(withTimes, s.packets.size());
}

}  // namespace
