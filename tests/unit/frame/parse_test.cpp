// Packet start tests, searches, decoders and the header parsers of the
// framing, as tables of byte strings.
#include <gtest/gtest.h>

#include "frame_rig.h"

// memfind returns the first place where the whole needle lies inside the area: at area+1 the third
// byte is 0x82, not 0, so the hit is area+3.
TEST(FrameParse, MemfindFindsTheFirstWholeNeedle) {
  const uint8_t area[] = {1, 0x82, 0, 0x82, 0, 0, 7, 0x82, 0};
  const uint8_t n[] = {0x82, 0, 0};
  EXPECT_EQ(memfind(area, sizeof area, n, 3), area + 3);
  EXPECT_EQ(memfind(area, 5, n, 3), nullptr);  // needle would reach past the area
  // An empty needle finds nothing rather than matching at the start.
  EXPECT_EQ(memfind(area, sizeof area, n, 0), nullptr);
  // An area shorter than the needle finds nothing.
  EXPECT_EQ(memfind(area, 2, n, 3), nullptr);
  // A needle that exactly fills the area matches.
  EXPECT_EQ(memfind(area + 7, 2, n, 2), area + 7);
}

// Strict needs 0x82, 0, 0 and a fifth byte in 85..94 (0x5D is 93); loose needs the same first
// three bytes but in these rows takes 84 and 95 as well; byte 3 decides neither.
TEST(FrameParse, AsfPacketStartTests) {
  struct Row {
    uint8_t b[5];
    int strict, loose;
  } rows[] = {
      {{0x82, 0, 0, 0x08, 0x5D}, 1, 1}, {{0x82, 0, 0, 0x00, 85}, 1, 1}, {{0x82, 0, 0, 0x00, 94}, 1, 1},
      {{0x82, 0, 0, 0x00, 84}, 0, 1},   {{0x82, 0, 0, 0x00, 95}, 0, 1}, {{0x82, 1, 0, 0x00, 0x5D}, 0, 0},
      {{0x82, 0, 1, 0x00, 0x5D}, 0, 0}, {{0x81, 0, 0, 0x00, 0x5D}, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(asf_is_valid_packet_strict(r.b), r.strict);
    EXPECT_EQ(asf_is_valid_packet_loose(r.b), r.loose);
  }
}

// The send time follows the 5 fixed bytes and three fields whose sizes come from the two-bit
// length types at flag bits 1-2, 3-4 and 5-6, each coding 0, 1, 2 or 4 bytes: 0x48 gives 1 + 2, so
// offset 8; 0x7E gives 4 + 4 + 4, so 17; bit 0 does not move it.
TEST(FrameParse, AsfSendTimeFollowsTheLengthTypes) {
  struct Row {
    uint8_t flags;
    int timeOffset;
  } rows[] = {{0x00, 5}, {0x08, 6}, {0x10, 7}, {0x18, 9}, {0x40, 7}, {0x48, 8},  {0x50, 9},
              {0x01, 5}, {0x20, 6}, {0x60, 9}, {0x02, 6}, {0x06, 9}, {0x7E, 17}, {0x88, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE((int)r.flags);
    Bytes b(40, 0x11);
    b[3] = 0;  // a rejected candidate first: byte 4 outside 85..94
    b[0] = 0x82, b[1] = 0, b[2] = 0, b[4] = 0x20;
    // The real candidate sits at offset 9, after the rejected one at 0.
    size_t at = 9;
    b[at] = 0x82, b[at + 1] = 0, b[at + 2] = 0, b[at + 3] = r.flags, b[at + 4] = 0x5D;
    // Searched once before the time is written, which is all the 0x88 row needs.
    const uint8_t* t = asf_seek_first_packet_time(b.data(), (int32_t)b.size(), 0);
    if (r.timeOffset < 0) {  // the length types' top bit: no packet start
      EXPECT_EQ(t, nullptr);
      continue;
    }
    le32_put(b.data() + at + r.timeOffset, 123456);
    t = asf_seek_first_packet_time(b.data(), (int32_t)b.size(), 0);
    // The search returns a pointer to the send time field, not to the packet start.
    ASSERT_EQ(t, b.data() + at + r.timeOffset);
    asf_packet_time pt;
    asf_packet_time_read(t, &pt);
    EXPECT_EQ(pt.sendTime, 123456u);
  }
  // Fewer than 15 bytes from the candidate: no time.
  Bytes b(14, 0);
  // A candidate at 0 with flags 0; the search needs 15 bytes from it, one more than here.
  b[0] = 0x82, b[4] = 0x5D;
  EXPECT_EQ(asf_seek_first_packet_time(b.data(), 14, 0), nullptr);
  b.push_back(0);
  EXPECT_NE(asf_seek_first_packet_time(b.data(), 15, 0), nullptr);
  // A time record that runs past the area: no time.
  b[3] = 0x7E;
  b.resize(22, 0);
  EXPECT_EQ(asf_seek_first_packet_time(b.data(), 22, 0), nullptr);
  b.push_back(0);
  EXPECT_EQ(asf_seek_first_packet_time(b.data(), 23, 0), b.data() + 17);
}

TEST(FrameParse, RealMediaPacketTest) {
  // Builds a 12-byte header: big-endian version, length, stream number and timestamp, a reserved
  // byte at 10 and flags at 11.
  auto hdr = [](uint16_t obj, uint16_t len, uint16_t stream, uint32_t ts, uint8_t res) {
    Bytes b(12, 0);
    be16_put(b.data(), obj);
    be16_put(b.data() + 2, len);
    be16_put(b.data() + 4, stream);
    be32_put(b.data() + 6, ts);
    b[10] = res;
    b[11] = 0xEE;
    return b;
  };
  // The rows show length must lie in 12..max + max/4 (125 for max 100), max 0 accepts nothing, the
  // timestamp must not be below floor, version and reserved must be 0, and stream 2 fails where 0
  // and 1 pass.
  struct Row {
    const char* what;
    Bytes bytes;
    uint32_t max, floor;
    int valid;
  } rows[] = {
      {"plain", hdr(0, 100, 0, 50, 0), 100, 0, 1},
      {"stream 1", hdr(0, 100, 1, 50, 0), 100, 0, 1},
      {"stream 2", hdr(0, 100, 2, 50, 0), 100, 0, 0},
      {"version 1", hdr(1, 100, 0, 50, 0), 100, 0, 0},
      {"reserved", hdr(0, 100, 0, 50, 1), 100, 0, 0},
      {"length 0", hdr(0, 0, 0, 50, 0), 100, 0, 0},
      {"length 11", hdr(0, 11, 0, 50, 0), 100, 0, 0},
      {"length 12", hdr(0, 12, 0, 50, 0), 100, 0, 1},
      {"max + max/4", hdr(0, 125, 0, 50, 0), 100, 0, 1},
      {"above max + max/4", hdr(0, 126, 0, 50, 0), 100, 0, 0},
      {"max 0", hdr(0, 12, 0, 50, 0), 0, 0, 0},
      {"max huge", hdr(0, 65535, 0, 50, 0), 0xFFFFFFFFu, 0, 1},
      {"older than floor", hdr(0, 100, 0, 50, 0), 100, 51, 0},
      {"equal to floor", hdr(0, 100, 0, 50, 0), 100, 50, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(rm_is_valid_packet_strict(r.bytes.data(), (int64_t)r.bytes.size(), r.max, r.floor), r.valid);
  }
  Bytes shortOne = hdr(0, 100, 0, 50, 0);
  // Fewer than the 12 header bytes is never valid.
  EXPECT_EQ(rm_is_valid_packet_strict(shortOne.data(), 11, 100, 0), 0);
  // The following header, when it lies inside the area, is tested too.
  Bytes two = rm_packet(20, 0, 100, 1);
  Bytes next = rm_packet(20, 1, 99, 2);
  two.insert(two.end(), next.begin(), next.end());
  EXPECT_EQ(rm_is_valid_packet_strict(two.data(), (int64_t)two.size(), 100, 0), 0);  // runs backwards
  // The follower header spans bytes 20..31, so an area of 31 bytes leaves it out.
  EXPECT_EQ(rm_is_valid_packet_strict(two.data(), 31, 100, 0), 1);                  // follower cut: not seen
  // Equal timestamps pass; the follower only must not run backwards.
  be32_put(two.data() + 20 + 6, 100);
  EXPECT_EQ(rm_is_valid_packet_strict(two.data(), (int64_t)two.size(), 100, 0), 1);
  // Search: garbage, a false start, then the packet.
  Bytes area = {7, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Bytes pk = rm_packet(30, 0, 5, 3);
  area.insert(area.end(), pk.begin(), pk.end());
  EXPECT_EQ(rm_seek_first_packet(area.data(), (int64_t)area.size(), 100, 0), area.data() + 14);
  // The header at 14 needs 26 bytes in all, so 25 bytes hold no whole header.
  EXPECT_EQ(rm_seek_first_packet(area.data(), 25, 100, 0), nullptr);
}

TEST(FrameParse, Decoders) {
  Bytes h = asf_header(3200);
  const uint8_t* fp = asf_seek_file_header_object(h.data(), (int32_t)h.size());
  ASSERT_NE(fp, nullptr);
  asf_file_header_object o;
  asf_file_header_object_read(fp, &o);
  EXPECT_EQ(o.ChunkLength, (uint64_t)ASF_FILE_HEADER_OBJECT_SIZE);
  EXPECT_EQ(o.MinSizePacket, 3200u);
  EXPECT_EQ(o.MaxSizePacket, 3200u);
  EXPECT_EQ(memcmp(o.ChunkType, asf_guid_file_props, 6), 0);

  uint8_t ph[5] = {0x82, 0, 0, 0x48, 0x5D};
  asf_packet_header_fixed f;
  asf_packet_header_fixed_read(ph, &f);
  EXPECT_EQ(f.u82, 0x82);
  EXPECT_EQ(f.uzero, 0);
  EXPECT_EQ(f.flags, 0x48);
  EXPECT_EQ(f.segTypeID, 0x5D);

  uint8_t ci[ASF_CONTENT_INFO_SIZE] = {0};
  // A 32-bit length at 16 and five 16-bit string lengths at 24, 26, 28, 30 and 32, which sum to
  // 2+4+6+8+0 = 20.
  le32_put(ci + 16, 44);
  ci[24] = 2, ci[26] = 4, ci[28] = 6, ci[30] = 8, ci[32] = 0;
  asf_content_info c;
  asf_content_info_read(ci, &c);
  EXPECT_EQ(c.ChunkLength, 44u);
  EXPECT_EQ(c.c1 + c.c2 + c.c3 + c.c4 + c.c5, 20);

  Bytes rp = rm_packet(300, 1, 0x01020304, 0);
  rm_packet_header r;
  rm_packet_header_read(rp.data(), &r);
  EXPECT_EQ(r.ObjectID, 0);
  EXPECT_EQ(r.Length, 300);
  EXPECT_EQ(r.StreamNumber, 1);
  EXPECT_EQ(r.Timestamp, 0x01020304u);
  EXPECT_EQ(r.Reserved, 0);
  EXPECT_EQ(r.Flag, 2);

  Bytes rh = rm_header(4321, 3);
  rm_PROP pr;
  rm_PROP_read(rm_seek_prop(rh.data(), (int32_t)rh.size()), &pr);
  EXPECT_EQ(memcmp(pr.ObjectID, "PROP", 4), 0);
  EXPECT_EQ(pr.MaxPacketSize, 4321u);
  EXPECT_EQ(pr.NumStreams, 3);
  EXPECT_EQ(pr.IndexOffset, 12345u);
}

TEST(FrameParse, AsfHeaderParsers) {
  Stream st = asf_stream(500, 6);
  // A Content Description Object with 6 bytes of strings inside the header.
  Bytes hdr = st.header;
  Bytes cdo(ASF_CONTENT_INFO_SIZE + 6, 'x');
  memcpy(cdo.data(), asf_guid_content, 6);
  put_le64(cdo, 16, cdo.size());
  hdr.insert(hdr.begin() + 30, cdo.begin(), cdo.end());
  Bytes file(10, 0x77);  // bytes before the header
  file.insert(file.end(), hdr.begin(), hdr.end());
  Bytes pay = st.payload();
  file.insert(file.end(), pay.begin(), pay.end());

  uint8_t* h = nullptr;
  int32_t hl = 0;
  // asf_seek_header skips the leading bytes, reports where the header starts and its length,
  // returns the offset of the first packet, and blanks the Content Description strings in place,
  // as the zeros checked below show.
  int32_t po = asf_seek_header(file.data(), (int32_t)file.size(), &h, &hl);
  EXPECT_EQ(po, (int32_t)(10 + hdr.size()));
  EXPECT_EQ(h, file.data() + 10);
  EXPECT_EQ(hl, (int32_t)hdr.size());
  const uint8_t* strings = file.data() + 10 + 30 + ASF_CONTENT_INFO_SIZE;
  EXPECT_EQ(Bytes(strings, strings + 6), Bytes(6, 0));
  // No Data Object, or no packet 50 bytes after it: -1.
  EXPECT_EQ(asf_seek_header(file.data(), po - 1, &h, &hl), -1);
  Bytes noData(file.begin(), file.begin() + 40);
  EXPECT_EQ(asf_seek_header(noData.data(), (int32_t)noData.size(), &h, &hl), -1);
  // A Content Description Object whose length runs past the header is
  // blanked only up to the header's end.
  Bytes liar = file;
  // Offset 10 + 30 + 16 is the inserted object's 64-bit length; set far past the header, the
  // blanking still leaves the first packet byte 0x82.
  put_le64(liar, 10 + 30 + 16, 0xFFFFFFFFFFull);
  EXPECT_EQ(asf_seek_header(liar.data(), (int32_t)liar.size(), &h, &hl), po);
  EXPECT_EQ(liar[(size_t)po], 0x82);

  // The rig's default header reads as type 1, one built with false as type 2.
  EXPECT_EQ(asf_stream_type(st.header.data(), (int32_t)st.header.size()), 1);
  Bytes audio = asf_header(500, false);
  EXPECT_EQ(asf_stream_type(audio.data(), (int32_t)audio.size()), 2);

  // Packets are searched on the 500-byte grid; 16 bytes from offset 1 hold no start.
  const uint8_t* first = asf_seek_first_packet(pay.data(), (int32_t)pay.size(), 500);
  EXPECT_EQ(first, pay.data());
  EXPECT_EQ(asf_seek_first_packet(pay.data() + 1, 16, 500), nullptr);
  // Returns the send time field of the last packet, the sixth, at 1000 + 5 * 40.
  const uint8_t* last = asf_seek_last_packet_time(pay.data(), (int32_t)pay.size(), 500);
  ASSERT_NE(last, nullptr);
  asf_packet_time pt;
  asf_packet_time_read(last, &pt);
  EXPECT_EQ(pt.sendTime, 1000u + 5 * 40);
  EXPECT_EQ(asf_seek_last_packet_time(pay.data(), 10, 500), nullptr);
}

TEST(FrameParse, RealMediaHeaderParsers) {
  Bytes h = rm_header(2000, 1);
  Bytes file(5, 0x66);
  file.insert(file.end(), h.begin(), h.end());
  Bytes pk = rm_packet(100, 0, 10, 0);
  file.insert(file.end(), pk.begin(), pk.end());
  uint8_t* hp = nullptr;
  int32_t hl = 0;
  // Unlike asf_seek_header this returns 0 on success, not a payload offset, while still reporting
  // the header after the 5 leading bytes.
  EXPECT_EQ(rm_seek_header(file.data(), (int32_t)file.size(), &hp, &hl), 0);
  EXPECT_EQ(hp, file.data() + 5);
  EXPECT_EQ(hl, (int32_t)h.size());
  rm_PROP pr;
  rm_PROP_read(rm_seek_prop(hp, hl), &pr);
  EXPECT_EQ(pr.IndexOffset, 0u);
  // One stream reads as type 4, two as type 3; 20 bytes reach no PROP and give SPFRAME_ENOPROP.
  EXPECT_EQ(rm_stream_type(hp, hl, nullptr), 4);
  Bytes two = rm_header(2000, 2);
  EXPECT_EQ(rm_stream_type(two.data(), (int32_t)two.size(), nullptr), 3);
  EXPECT_EQ(rm_stream_type(two.data(), 20, nullptr), SPFRAME_ENOPROP);
  // "DATA" without its 18 bytes, or no PROP: -1.
  EXPECT_EQ(rm_seek_header(file.data(), 5 + (int32_t)h.size() - 1, &hp, &hl), -1);
  // Keeps only the first and last 18 bytes of the header, dropping the PROP between them.
  Bytes noProp(h.begin(), h.begin() + 18);
  noProp.insert(noProp.end(), h.end() - 18, h.end());
  EXPECT_EQ(rm_seek_header(noProp.data(), (int32_t)noProp.size(), &hp, &hl), -1);

  // Timestamp sums per stream.
  Bytes area;
  uint32_t ts[] = {100, 110, 130, 135, 170};
  uint16_t sn[] = {0, 1, 0, 1, 0};
  for (int i = 0; i < 5; ++i) {
    Bytes p = rm_packet(40, sn[i], ts[i], (uint32_t)i);
    area.insert(area.end(), p.begin(), p.end());
  }
  uint32_t last = 0;
  // Stream 0 has times 100, 130 and 170, so the gaps sum to 70 and last becomes 170; stream 1 has
  // 110 and 135, giving 25 and 135.
  EXPECT_EQ(rm_sum_packet_time(area.data(), (int64_t)area.size(), 100, &last, 0, 0), 70u);
  EXPECT_EQ(last, 170u);
  last = 0;
  EXPECT_EQ(rm_sum_packet_time(area.data(), (int64_t)area.size(), 100, &last, 1, 0), 25u);
  EXPECT_EQ(last, 135u);
  last = 60;
  // With the last argument 1 the passed-in last seeds the sum, 170 - 60 = 110; with 0 it is
  // ignored and the sum is 70 again.
  EXPECT_EQ(rm_sum_packet_time(area.data(), (int64_t)area.size(), 100, &last, 0, 1), 110u);
  last = 60;
  EXPECT_EQ(rm_sum_packet_time(area.data(), (int64_t)area.size(), 100, &last, 0, 0), 70u);
}
