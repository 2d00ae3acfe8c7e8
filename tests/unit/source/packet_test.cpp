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
    Bytes h = {0x81, 7, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0x20, 0x4e, 0, 0};  // size 256, time 20000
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
    ASSERT_TRUE(source_asf_packet_times(p.data(), p.size(), nullptr, &send, &pts)) << "multi " << multi;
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
      {"a sequence field the packet does not hold", true, 3, 0x02},
      {"a packet length field the packet does not hold", false, 3, 0x20},
      {"a padding length wider than the packet holds", true, 3, 0x10},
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
    EXPECT_FALSE(source_asf_packet_times(p.data(), p.size(), nullptr, &send, &pts)) << c.what;
  }
}

// A packet whose fields the rows below vary: the length types, one
// compressed payload of sub-payloads, the media object's size, the stream
// number, an empty first payload.
struct Shape {
  uint8_t lengthTypes = 0x08;  // bit 0 several payloads; types of sequence 0x06, padding 0x18, length 0x60
  uint8_t propertyFlags = 0x5D;
  bool compressed = false;
  uint32_t objectSize = 0x1000;
  uint8_t stream = 0x81;
  bool emptyFirst = false;
};

struct Built {
  Bytes p;
  size_t lengthAt, padAt, sendAt, firstSubAt;
};

size_t field_len(int t) { return t == 3 ? 4 : (size_t)t; }

void put_field(Bytes& p, size_t at, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) p[at + i] = (uint8_t)(v >> (8 * i));
}

Built build(const Shape& s) {
  Built b;
  Bytes& p = b.p;
  uint8_t lt = s.lengthTypes;
  bool multi = lt & 1;
  size_t lenLen = field_len((lt >> 5) & 3), seqLen = field_len((lt >> 1) & 3), padLen = field_len((lt >> 3) & 3);
  size_t offLen = field_len((s.propertyFlags >> 2) & 3);
  p = {0x82, 0, 0, lt, s.propertyFlags};
  b.lengthAt = p.size();
  p.insert(p.end(), lenLen + seqLen, 0);
  b.padAt = p.size();
  p.insert(p.end(), padLen, 0);
  b.sendAt = p.size();
  Bytes t = {0x10, 0x27, 0, 0, 0x28, 0};  // send time 10000, duration 40
  p.insert(p.end(), t.begin(), t.end());
  if (multi) p.push_back(0x82);  // two payloads, lengths in words
  b.firstSubAt = 0;
  for (int i = 0; i < (multi ? 2 : 1); ++i) {
    p.push_back(s.stream);
    p.push_back(7);  // media object number
    size_t off = p.size();
    p.insert(p.end(), offLen, 0);
    if (s.compressed) {
      put_field(p, off, offLen, 20000);  // the presentation time
      p.push_back(1);
      p.push_back(40);  // time delta
    } else {
      Bytes rep = {8, 0, 0, 0, 0, 0x20, 0x4e, 0, 0};  // object size, time 20000
      le32_put(rep.data() + 1, s.objectSize);
      p.insert(p.end(), rep.begin(), rep.end());
    }
    size_t data = i == 0 && s.emptyFirst ? 0 : multi ? 30 : PS - 20 - p.size();
    if (multi) {
      p.push_back((uint8_t)data);
      p.push_back(0);
    }
    if (s.compressed && data > 0) {
      if (!b.firstSubAt) b.firstSubAt = p.size();
      for (size_t left = data; left > 0;) {
        size_t n = left <= 101 ? left - 1 : 50;
        p.push_back((uint8_t)n);
        p.insert(p.end(), n, (uint8_t)(0x30 + i));
        left -= n + 1;
      }
    } else {
      p.insert(p.end(), data, (uint8_t)(0x30 + i));
    }
  }
  put_field(p, b.padAt, padLen, (uint32_t)(PS - p.size()));
  put_field(p, b.lengthAt, lenLen, (uint32_t)PS);
  p.resize(PS, 0);
  return b;
}

// A header of packets of PS bytes that names stream 1 only.
Bytes header_of_stream_1() {
  Bytes h = asf_header(PS);
  Bytes data(h.end() - 50, h.end());  // the Data Object's head stays last
  h.resize(h.size() - 50);
  Bytes o(74, 0);
  memcpy(o.data(), "\x91\x07\xDC\xB7\xB7\xA9", 6);
  o[72] = 1;
  h.insert(h.end(), o.begin(), o.end());
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// Damage done to a built packet.
void length_below_size(Built& b) {
  put_field(b.p, b.lengthAt, 2, PS - 10);
  b.p[b.padAt] -= 10;
}
void length_zero(Built& b) { put_field(b.p, b.lengthAt, 2, 0); }
void length_below_padding(Built& b) { put_field(b.p, b.lengthAt, 2, b.p[b.padAt] - 1u); }
void empty_sub_payload(Built& b) {
  b.p[b.firstSubAt + 1] = (uint8_t)(b.p[b.firstSubAt] - 1);
  b.p[b.firstSubAt] = 0;
}
void padding_one_short(Built& b) { b.p[b.padAt] -= 1; }

// The check of a received block and the source judge every packet alike
// (the source refuses only what it could not retime), and the send time the
// source rewrites is the one the player port reads.
TEST(SourcePacket, SourceAndBlockCheckAgree) {
  struct Row {
    const char* what;
    bool check, source;  // the block check passes it; the source passes it on
    Shape shape;
    void (*damage)(Built&);
  } rows[] = {
      {"one payload", true, true, {}, nullptr},
      {"two payloads", true, true, {0x09}, nullptr},
      {"a compressed payload", true, true, {0x08, 0x5D, true}, nullptr},
      {"two compressed payloads", true, true, {0x09, 0x5D, true}, nullptr},
      {"a sequence byte", true, true, {0x0A}, nullptr},
      {"a packet length of a byte", true, true, {0x29}, nullptr},
      {"a packet length of a double word", true, true, {0x68}, nullptr},
      {"a padding length of a double word", true, true, {0x19}, nullptr},
      {"a packet length below the packet size: the rest is padding too", true, true, {0x48}, length_below_size},
      {"the length types' top bit", false, false, {0x88}, nullptr},
      {"a packet length of 0", false, false, {0x48}, length_zero},
      {"a packet length shorter than its padding", false, false, {0x48}, length_below_padding},
      {"stream number 0", false, false, {0x08, 0x5D, false, 0x1000, 0x80}, nullptr},
      {"a stream the header does not name", false, false, {0x09, 0x5D, false, 0x1000, 0x83}, nullptr},
      {"a fragment beyond its media object", false, false, {0x08, 0x5D, false, 64}, nullptr},
      {"an empty sub-payload", false, false, {0x08, 0x5D, true}, empty_sub_payload},
      {"an empty compressed payload", false, false, {0x09, 0x5D, true, 0x1000, 0x81, true}, nullptr},
      {"an empty payload", false, false, {0x09, 0x5D, false, 0x1000, 0x81, true}, nullptr},
      {"payloads that end before the padding", false, false, {0x09}, padding_one_short},
      {"a compressed payload whose time is a byte", true, false, {0x08, 0x55, true}, nullptr},
  };
  Bytes header = header_of_stream_1();
  stream_object so;
  memset((void*)&so, 0, sizeof so);
  so.streamInfo.type = 1;
  so.header = header.data();
  so.sizeHeader = (int32_t)header.size();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Built b = build(r.shape);
    if (r.damage) r.damage(b);
    ASSERT_EQ(b.p.size(), PS);
    Bytes two = b.p;  // a block of two such packets
    two.insert(two.end(), b.p.begin(), b.p.end());
    EXPECT_EQ(spframe_check_block(&so, two.data(), (int64_t)two.size(), nullptr) == SPFRAME_BLOCK_OK, r.check);
    uint8_t* send = nullptr;
    std::vector<uint8_t*> pts;
    asf_stream_set streams;
    asf_header_streams(header.data(), (int32_t)header.size(), &streams);
    bool ok = source_asf_packet_times(b.p.data(), b.p.size(), &streams, &send, &pts);
    EXPECT_EQ(ok, r.source);
    if (!r.check) continue;
    EXPECT_EQ(asf_seek_first_packet_time(b.p.data(), PS, PS), b.p.data() + b.sendAt);
    if (!ok) continue;
    EXPECT_EQ(send, b.p.data() + b.sendAt);
    ASSERT_EQ(pts.size(), r.shape.lengthTypes & 1 ? 2u : 1u);
    for (uint8_t* q : pts) EXPECT_EQ(le32_get(q), 20000u);
  }
}

// The packets the media library's encoder writes all pass, and the send time
// found is where the player port's framing reads it.
TEST(SourcePacket, EncoderPacketsPass) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg not installed";
  Stream s = ffmpeg_asf_stream(3.0);
  ASSERT_GT(s.packets.size(), 10u);
  asf_stream_set streams;
  asf_header_streams(s.header.data(), (int32_t)s.header.size(), &streams);
  EXPECT_EQ(streams.any, 1);
  size_t withTimes = 0;
  for (size_t i = 0; i < s.packets.size(); ++i) {
    Bytes p = s.packets[i];
    uint8_t* send = nullptr;
    std::vector<uint8_t*> pts;
    ASSERT_TRUE(source_asf_packet_times(p.data(), p.size(), &streams, &send, &pts)) << "packet " << i;
    EXPECT_EQ(send, asf_seek_first_packet_time(p.data(), (int32_t)p.size(), (int32_t)p.size()));
    if (!pts.empty()) ++withTimes;
  }
  EXPECT_EQ(withTimes, s.packets.size());
}

}  // namespace
