// Golden bytes of every message writer and reader, both header forms, and
// the hostile-length table: every type at every length below its fixed part
// is refused without reading past the end (run under AddressSanitizer).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "speer-io.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a spaced hex string into bytes: every character that is not a hex digit is dropped first,
// so "0014 01 01" gives the digits "00140101" and the bytes 00 14 01 01. An odd last digit is
// ignored.
Bytes hex(const std::string& s) {
  Bytes b;
  std::string digits;
  for (char c : s)
    if (isxdigit((unsigned char)c)) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
  return b;
}

// Writes uppercase hex with no spaces, so two byte runs can be compared as strings and a failing
// EXPECT prints both readably.
std::string toHex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// PID is the peer id most writers copy in. HID is the same eight bytes as hex, used both as a
// plain-form field and as the id in the broker header.
const uint8_t PID[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// A second id, used as the quitting peer in the plain quit message. Its bytes appear as B1..B8 in
// that golden string.
const uint8_t QID[8] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
// Eight bytes passed where the sync time and exchange address writers take an id for the broker
// header.
const uint8_t IDENT[8] = {'Q', 'E', 'M', 'P', 'L', 'A', 'Y', 'R'};
// The sixteen bytes copied into the connect key. HKEY is the hex the connect golden strings expect
// in that place, so the two must be changed together.
const char* KEY = "QEMPLAYER-CONN01";
const char* HID = "1122334455667788";
const char* HKEY = "51454D504C415945522D434F4E4E3031";

// The record's fields are stored already in network order, and HADDR is what a writer must emit
// for it. 3902 is 0x0F3E, and the id, two addresses, two ports, the link type and the zero SN pair
// make 28 bytes.
peerAddr sampleAddr() {
  peerAddr a;
  const uint8_t id[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  memcpy(a.peerID, id, 8);
  a.ipExternal = htonl(0x0A000001);
  a.portExternal = htons(3902);
  a.ipInternal = htonl(0xC0A80002);
  a.portInternal = htons(3902);
  a.linkType = htons(0x720);
  a.ipSN = 0;
  a.portSN = 0;
  return a;
}
const char* HADDR = "A1A2A3A4A5A6A7A8 0A000001 0F3E C0A80002 0F3E 0720 00000000 0000";

// Start-stream fields as a caller fills them. streamID and version are plain, so the writer
// converts them (0x5000 becomes 00005000, 300 becomes 012C), while userID is built with hton64, so
// 7 comes out as 0000000000000007.
msg_start_stream sampleStart() {
  msg_start_stream m;
  m.streamID = 0x5000;
  uint64_t uid = hton64(7);
  memcpy(m.userID, &uid, 8);
  memcpy(m.peerID, PID, 8);
  memcpy(m.sessKey, "QEMSESS1", 8);
  m.ipExternal = htonl(0x0A000001);
  m.portExternal = htons(3902);
  m.ipInternal = htonl(0xC0A80002);
  m.portInternal = htons(3902);
  // Unlike sampleAddr, linkType is given here without htons, and HSTART still expects 0720 in this
  // place.
  m.linkType = 0x720;
  m.ipSN = 0;
  m.portSN = 0;
  m.version = 300;
  return m;
}
// Fifty bytes of fields: 4 + 8 + 8 + 8 for the stream, user, peer and session key, 28 for the
// address part, and 2 for the version.
const char* HSTART =
    "00005000 0000000000000007 1122334455667788 51454D5345535331 0A000001 0F3E C0A80002 0F3E 0720 "
    "00000000 0000 012C";

// Stream info in host order. HINFO is 24 bytes: 400000 is 00061A80, 50000 is 0000C350 and 1000 is
// 000003E8; the ratio 3 and the size 300 take two bytes each, then comes blockStart.
stream_info sampleInfo() {
  stream_info s;
  s.type = 1;
  s.bps = 400000;
  s.blockSize = 50000;
  s.blockTime = 1000;
  s.blockBufferRatio = 3;
  s.blockBufferSize = 300;
  s.blockStart = 0x12345678;
  return s;
}
const char* HINFO = "00000001 00061A80 0000C350 000003E8 0003 012C 12345678";

// flags 33068 is 0x812C and health 100 is 0x64. The 40 bytes of HPEERINFO plus the 4-byte header
// give the 0x2C length of the put peer info message.
peer_info samplePeerInfo() {
  peer_info p;
  p.streamID = 0x5000;
  p.version = 300;
  p.flags = 33068;
  p.peers = 3;
  p.layer = 0;
  p.uploadRate = 1000;
  p.downloadRate = 2000;
  p.uploadSum = 5;
  p.downloadSum = 6;
  p.uploadBand = 7;
  p.downloadBand = 8;
  p.health = 100;
  return p;
}
const char* HPEERINFO = "00005000 012C 812C 0003 0000 000003E8 000007D0 00000005 00000006 00000007 00000008 00000064";

const uint8_t MAP2[2] = {0xFF, 0x01};
const uint8_t DATA3[3] = {'x', 'y', 'z'};

// One row per writer. broker 0 means the 4-byte header (length, 01, type), with the type at offset
// 3. broker 1 means the 12-byte header with an 8-byte id after the length, with the type at offset
// 11. bytes is the expected message in spaced hex, and write fills a buffer and returns its length
// or -1.
struct Golden {
  const char* name;
  int broker;
  std::string bytes;
  std::function<int(uint8_t*, size_t)> write;
};

// Joins the pieces with a space after each; hex drops the spaces, so the trailing one does no
// harm.
std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p + " ";
  return s;
}

// Each expected string is built from the sample constants, so a change to a sample must be
// mirrored in its hex string.
std::vector<Golden> goldenTable() {
  const std::string id = HID;
  std::vector<Golden> t;
  // Length 0x14 = 20: header 4, version 2, the 9 field 2, stream id 4 and the peer id 8.
  t.push_back({"accept", 0, "0014 01 01 012C 0009 00005000 " + id, [](uint8_t* b, size_t c) {
                 msg_accept m{300, 9, 0x5000, {}, 0};
                 memcpy(m.peerID, PID, 8);
                 return msg_accept_write(b, c, &m);
               }});
  // Deny carries the reason as 4 bytes (MSG_DENY_WRONG_STREAM gives 00000002) and a zero 4-byte
  // field, for 12 bytes in all.
  t.push_back({"deny", 0, "000C 01 02 00000002 00000000", [](uint8_t* b, size_t c) {
                 msg_deny m{MSG_DENY_WRONG_STREAM, 0};
                 return msg_deny_write(b, c, &m);
               }});
  // The broker deny is the 12-byte header with HID, then 8 bytes. The first four are zero here and
  // come back zero whatever is received, as WritingAParsedMessageAgain shows.
  t.push_back({"deny broker", 1, "0014 " + id + " 01 02 00000000 00010102", [](uint8_t* b, size_t c) {
                 msg_deny m{MSG_DENY_PROCEED, 0};
                 return msg_deny_broker_write(b, c, PID, &m);
               }});
  // Connect and get stream header share one writer and one layout; only the type byte differs.
  // 0x36 = 54 = 4 + 4 + 28 + 2 + 16.
  for (uint8_t type : {MSG_CONNECT, MSG_GET_STREAM_HEADER}) {
    char th[3];
    snprintf(th, sizeof th, "%02X", type);
    t.push_back({type == MSG_CONNECT ? "connect" : "get stream header", 0,
                 cat({"0036 01", th, "00005000", HADDR, "012C", HKEY}), [type](uint8_t* b, size_t c) {
                   msg_connect m;
                   m.streamID = 0x5000;
                   m.addr = sampleAddr();
                   m.version = 300;
                   memcpy(m.key, KEY, 16);
                   return msg_connect_write(b, c, type, &m);
                 }});
  }
  // 24 = header 4 + stream id 4 + two 8-byte ids.
  t.push_back({"quit", 0, "0018 01 06 00005000 " + id + " B1B2B3B4B5B6B7B8", [](uint8_t* b, size_t c) {
                 msg_quit m;
                 m.streamID = 0x5000;
                 memcpy(m.peerID, PID, 8);
                 memcpy(m.peerIDQuit, QID, 8);
                 return msg_quit_write(b, c, &m);
               }});
  // The broker quit is 12 + 4 + 8 + 8 = 32 bytes, and the quitting peer here is all zeros.
  t.push_back({"quit broker", 1, "0020 " + id + " 01 06 00005000 " + id + " 0000000000000000",
               [](uint8_t* b, size_t c) {
                 msg_quit m;
                 m.streamID = 0x5000;
                 memcpy(m.peerID, PID, 8);
                 memset(m.peerIDQuit, 0, 8);
                 return msg_quit_broker_write(b, c, PID, &m);
               }});
  // Only the peer id follows the header: 12 bytes.
  t.push_back({"put peerid", 0, "000C 01 09 " + id, [](uint8_t* b, size_t c) {
                 msg_put_peerid m;
                 memcpy(m.peerID, PID, 8);
                 return msg_put_peerid_write(b, c, &m);
               }});
  t.push_back({"start stream", 0, cat({"0036 01 14", HSTART}), [](uint8_t* b, size_t c) {
                 msg_start_stream m = sampleStart();
                 return msg_start_stream_write(b, c, &m);
               }});
  // The broker form: 62 bytes, the fields at offsets 12..61.
  t.push_back({"start stream broker", 1, cat({"003E", id, "01 14", HSTART}), [](uint8_t* b, size_t c) {
                 msg_start_stream m = sampleStart();
                 return msg_start_stream_broker_write(b, c, PID, &m);
               }});
  // 10 = header 4 + stream id 4 + version 2. The broker form adds only the 8-byte id, for 18
  // bytes.
  t.push_back({"get peerslist", 0, "000A 01 15 00005000 012C", [](uint8_t* b, size_t c) {
                 msg_get_stream_peerslist m{0x5000, 300};
                 return msg_get_stream_peerslist_write(b, c, &m);
               }});
  t.push_back({"get peerslist broker", 1, "0012 " + id + " 01 15 00005000 012C", [](uint8_t* b, size_t c) {
                 msg_get_stream_peerslist m{0x5000, 300};
                 return msg_get_stream_peerslist_broker_write(b, c, PID, &m);
               }});
  // 0x2A = 42: the 14-byte fixed part (stream id, a zero 4-byte field and a zero 2-byte field)
  // plus one 28-byte record. No count is written, so readers derive it from the length.
  t.push_back({"put peerslist", 0, cat({"002A 01 16 00005000 00000000 0000", HADDR}), [](uint8_t* b, size_t c) {
                 msg_put_stream_peerslist m{0x5000, 0, 0, 0, nullptr};
                 peerAddr a = sampleAddr();
                 return msg_put_stream_peerslist_write(b, c, &m, &a, 1);
               }});
  // With no records and a null array, the broker form is just its 22-byte fixed part.
  t.push_back({"put peerslist broker (empty)", 1, "0016 " + id + " 01 16 00005000 00000000 0000",
               [](uint8_t* b, size_t c) {
                 msg_put_stream_peerslist m{0x5000, 0, 0, 0, nullptr};
                 return msg_put_stream_peerslist_broker_write(b, c, PID, &m, nullptr, 0);
               }});
  // 0x56 = 86 = the 12-byte broker header + 50 bytes of start fields + 24 bytes of stream info.
  t.push_back({"set stream originator", 1, cat({"0056", id, "01 1A", HSTART, HINFO}), [](uint8_t* b, size_t c) {
                 msg_set_stream_originator m{sampleStart(), sampleInfo()};
                 return msg_set_stream_originator_write(b, c, PID, &m);
               }});
  // Put and new resource header share a writer. 0x1F = 31 = 4 + 24 + the 3 header bytes ABC
  // (414243).
  for (uint8_t type : {MSG_PUT_RESOURCE_HEADER, MSG_NEW_RESOURCE_HEADER}) {
    char th[3];
    snprintf(th, sizeof th, "%02X", type);
    t.push_back({type == MSG_PUT_RESOURCE_HEADER ? "put resource header" : "new resource header", 0,
                 cat({"001F 01", th, HINFO, "414243"}), [type](uint8_t* b, size_t c) {
                   msg_put_stream_header m{sampleInfo(), 3, (const uint8_t*)"ABC"};
                   return msg_put_stream_header_write(b, c, type, &m);
                 }});
  }
  // A message with no body is just the 4-byte header with length 0004.
  t.push_back({"get block info", 0, "0004 01 28", [](uint8_t* b, size_t c) { return msg_empty_write(b, c, MSG_GET_BLOCK_INFO); }});
  t.push_back({"get peer info", 0, "0004 01 2A", [](uint8_t* b, size_t c) { return msg_empty_write(b, c, MSG_GET_PEER_INFO); }});
  // 10 bytes: header 4, block number 4, then the 2 map bytes. The map size itself is not on the
  // wire.
  t.push_back({"exchange block info", 0, "000A 01 29 00000100 FF01", [](uint8_t* b, size_t c) {
                 msg_exchange_block_info m{0x100, 2, MAP2};
                 return msg_exchange_block_info_write(b, c, &m);
               }});
  t.push_back({"put peer info", 0, cat({"002C 01 2B", HPEERINFO}), [](uint8_t* b, size_t c) {
                 peer_info p = samplePeerInfo();
                 return msg_put_peer_info_write(b, c, &p);
               }});
  t.push_back({"put peer info broker", 1, cat({"0034", id, "01 2B", HPEERINFO}), [](uint8_t* b, size_t c) {
                 peer_info p = samplePeerInfo();
                 return msg_put_peer_info_broker_write(b, c, PID, &p);
               }});
  // 13 = header 4 + two 4-byte fields + one map byte.
  t.push_back({"get block data", 0, "000D 01 3C 00000200 000001F0 80", [](uint8_t* b, size_t c) {
                 const uint8_t map[1] = {0x80};
                 msg_get_block_data m{0x200, 0x1F0, 1, map};
                 return msg_get_block_data_write(b, c, &m);
               }});
  // 16 bytes: header 4, block 4, the 3 as a 4-byte field, the 5 as one byte, then the 3 data bytes
  // xyz.
  t.push_back({"put block data", 0, "0010 01 3D 00000200 00000003 05 78797A", [](uint8_t* b, size_t c) {
                 msg_put_block_data m{0x200, 3, 5, 3, DATA3};
                 return msg_put_block_data_write(b, c, &m);
               }});
  // With 0xFFFFFFFF and no data, the message stops after its one-byte field, at 13 bytes.
  t.push_back({"put block data (not available)", 0, "000D 01 3D 00000200 FFFFFFFF 00", [](uint8_t* b, size_t c) {
                 msg_put_block_data m{0x200, 0xFFFFFFFFu, 0, 0, nullptr};
                 return msg_put_block_data_write(b, c, &m);
               }});
  t.push_back({"put block data offset", 0, "000D 01 3E 00000200 0005A007 71", [](uint8_t* b, size_t c) {
                 // The offset and the queue share one 32-bit field: 1440 is 0x5A0, shifting it
                 // left by 8 gives 0x5A000, and or-ing in 7 gives 0x5A007. DecodedFields reads
                 // both back with msg_block_offset and msg_block_queue.
                 msg_put_block_data_offset m{0x200, (1440u << 8) | 7u, 1, (const uint8_t*)"q"};
                 return msg_put_block_data_offset_write(b, c, &m);
               }});
  // 9 = header 4 + block 4 + one map byte.
  t.push_back({"cancel block", 0, "0009 01 5B 00000300 03", [](uint8_t* b, size_t c) {
                 const uint8_t map[1] = {0x03};
                 msg_cancel_block m{0x300, 1, map};
                 return msg_cancel_block_write(b, c, &m);
               }});
  // A broker-form message with IDENT in the id place: 24 = 12 + three 4-byte fields.
  t.push_back({"sync time", 1, "0018 51454D504C415952 01 46 00000001 00000002 00000003", [](uint8_t* b, size_t c) {
                 msg_sync_time_broker m{1, 2, 3};
                 return msg_sync_time_write(b, c, IDENT, &m);
               }});
  t.push_back({"exchange address", 1, "0018 51454D504C415952 01 47 00000000 0000 C0A80002 77A5",
               [](uint8_t* b, size_t c) {
                 // 30629 is 0x77A5. The address and port are passed in network order and appear as
                 // given.
                 msg_exchange_address_broker m{0, 0, htonl(0xC0A80002), htons(30629)};
                 return msg_exchange_address_write(b, c, IDENT, &m);
               }});
  // Three types share one 8-byte layout and one writer. All three rows share one name, so a
  // failure is told apart by the type byte in the hex.
  for (uint8_t type : {MSG_PUT_PEERPRIORITY, MSG_PUT_PEERMASTER, MSG_PUT_HAVEMASTER}) {
    char th[3];
    snprintf(th, sizeof th, "%02X", type);
    t.push_back({"peer master", 0, cat({"0008 01", th, "00000009"}), [type](uint8_t* b, size_t c) {
                   msg_peer_master m{9};
                   return msg_peer_master_write(b, c, type, &m);
                 }});
  }
  return t;
}

}  // namespace

// For each row: the exact bytes with nothing past the end, refusal when one byte short, then parse
// and rewrite must reproduce the bytes. This checks the reader and the writer against each other,
// not only against the table.
TEST(CoreMessages, GoldenBytesOfEveryWriterAndReader) {
  for (const Golden& g : goldenTable()) {
    SCOPED_TRACE(g.name);
    Bytes want = hex(g.bytes);
    uint8_t buf[256];
    // Filling with 0xEE lets buf[n] show any write past the message's end.
    memset(buf, 0xEE, sizeof buf);
    int n = g.write(buf, sizeof buf);
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(toHex(Bytes(buf, buf + n)), toHex(want));
    EXPECT_EQ(buf[n], 0xEE);  // nothing written beyond the message

    // Too little room: refused, nothing written.
    uint8_t small[256];
    memset(small, 0xEE, sizeof small);
    // want.size() - 1 is the largest room that is still too small. small[0] still being 0xEE shows
    // the writer checks the room before writing anything.
    EXPECT_EQ(g.write(small, want.size() - 1), -1);
    EXPECT_EQ(small[0], 0xEE);

    // Read it back as received (length in host order) and write it again.
    Bytes rx = want;
    // A received message has its length field turned to host order before parsing, and
    // msg_len_host must then read back the full size.
    msg_len_to_host(rx.data());
    EXPECT_EQ(msg_len_host(rx.data()), want.size());
    speer_msg m;
    ASSERT_EQ(speer_msg_parse(rx.data(), rx.size(), g.broker, &m), 0);
    EXPECT_EQ(m.type, g.broker ? want[11] : want[3]);
    uint8_t again[256];
    int n2 = speer_msg_write(again, sizeof again, &m);
    ASSERT_EQ(n2, n);
    EXPECT_EQ(toHex(Bytes(again, again + n2)), toHex(want));
    // Turning the length back to network order must give the original bytes, so the two
    // conversions undo each other.
    msg_len_to_net(rx.data());
    EXPECT_EQ(rx, want);
  }
}

// What a reader does not keep comes back as zero or is left out; every
// other byte comes back as it was.
TEST(CoreMessages, WritingAParsedMessageAgain) {
  // In broker accept, the 4 bytes after the header are dropped and the length 0x10 becomes 0x0C.
  // In the peers list, 0x32 = 50 = 42 + 8, and the trailing 8 bytes are not a whole 28-byte
  // record, so they are dropped.
  struct Case {
    const char* name;
    int broker;
    std::string in;   // as received
    std::string out;  // written again
  } cases[] = {
      {"accept without peer id", 0, "000C 01 01 012C 0009 00005000",
       "0014 01 01 012C 0009 00005000 0000000000000000"},
      {"broker deny", 1, "0014 " + std::string(HID) + " 01 02 DEADBEEF 00010102",
       "0014 " + std::string(HID) + " 01 02 00000000 00010102"},
      {"broker accept", 1, "0010 " + std::string(HID) + " 01 01 01020304", "000C " + std::string(HID) + " 01 01"},
      {"peers list with a partial record", 0, cat({"0032 01 16 00005000 00000000 0000", HADDR, "0102030405060708"}),
       cat({"002A 01 16 00005000 00000000 0000", HADDR})},
  };
  // Each received case is parsed and written again. The output must match the out column exactly,
  // and room one byte short must be refused with nothing written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rx = hex(c.in), want = hex(c.out);
    msg_len_to_host(rx.data());
    speer_msg m;
    ASSERT_EQ(speer_msg_parse(rx.data(), rx.size(), c.broker, &m), 0);
    uint8_t buf[256];
    memset(buf, 0xEE, sizeof buf);
    int n = speer_msg_write(buf, sizeof buf, &m);
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(toHex(Bytes(buf, buf + n)), toHex(want));
    // One byte short: refused, nothing written.
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(speer_msg_write(buf, want.size() - 1, &m), -1);
    EXPECT_EQ(buf[0], 0xEE);
  }
  // A type the form does not have is not written.
  speer_msg m;
  // m is zeroed so only broker and type vary. A negative speer_msg_min_len marks a type the form
  // does not have, and writing such a type must fail.
  memset(&m, 0, sizeof m);
  uint8_t buf[64];
  for (int broker = 0; broker <= 1; ++broker) {
    for (int type = 0; type < 256; ++type) {
      if (speer_msg_min_len(type, broker) >= 0) continue;
      m.broker = broker;
      m.type = type;
      EXPECT_EQ(speer_msg_write(buf, sizeof buf, &m), -1) << type << " " << broker;
    }
  }
}

// The connect reader keeps addresses and ports in network order (compared with htonl and htons),
// while streamID and version come out in host order.
TEST(CoreMessages, DecodedFields) {
  Bytes b = hex(cat({"0036 01 05 00005000", HADDR, "012C", HKEY}));
  msg_connect c;
  ASSERT_EQ(msg_connect_read(b.data(), b.size(), &c), 0);
  EXPECT_EQ(c.streamID, 0x5000u);
  EXPECT_EQ(c.addr.ipExternal, htonl(0x0A000001));  // kept in network order
  EXPECT_EQ(c.addr.portExternal, htons(3902));
  EXPECT_EQ(c.addr.linkType, htons(0x720));
  EXPECT_EQ(c.version, 300);
  EXPECT_EQ(memcmp(c.key, KEY, 16), 0);

  // With type byte 1D, sizeHeader is the 3 bytes left after the 28-byte fixed part.
  Bytes s = hex(cat({"001F 01 1D", HINFO, "414243"}));
  msg_put_stream_header h;
  ASSERT_EQ(msg_put_stream_header_read(s.data(), s.size(), &h), 0);
  EXPECT_EQ(h.streamInfo.type, 1u);
  EXPECT_EQ(h.streamInfo.blockBufferSize, 300);
  EXPECT_EQ(h.streamInfo.blockStart, 0x12345678u);
  EXPECT_EQ(h.sizeHeader, 3);
  EXPECT_EQ(memcmp(h.header, "ABC", 3), 0);

  Bytes o = hex("000D 01 3E 00000200 0005A007 71");
  msg_put_block_data_offset off;
  ASSERT_EQ(msg_put_block_data_offset_read(o.data(), o.size(), &off), 0);
  EXPECT_EQ(msg_block_offset(off.blockOff_queueSize), 1440u);
  EXPECT_EQ(msg_block_queue(off.blockOff_queueSize), 7);

  // stream_info_ntoh swaps every field and serves both directions.
  stream_info si = sampleInfo();
  // Applying it twice gives the original, so one function serves both directions.
  stream_info_ntoh(&si);
  EXPECT_EQ(si.bps, __builtin_bswap32(400000u));
  EXPECT_EQ(si.blockBufferSize, __builtin_bswap16((uint16_t)300));
  stream_info_ntoh(&si);
  EXPECT_EQ(si.blockStart, 0x12345678u);

  // This expectation holds only on a little-endian host, where hton64 reverses the eight bytes.
  EXPECT_EQ(hton64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(CoreMessages, AcceptWithoutPeerId) {
  // A 12-byte accept carries its stream id but no peer id.
  Bytes b = hex("000C 01 01 012C 0009 00005000");
  // The stream id lands in the field named reserved, and hasPeerID tells callers whether peerID
  // was on the wire.
  msg_accept a;
  ASSERT_EQ(msg_accept_read(b.data(), b.size(), &a), 0);
  EXPECT_EQ(a.reserved, 0x5000u);
  EXPECT_EQ(a.hasPeerID, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.peerID[i], 0);
}

TEST(CoreMessages, PeersListCountsWholeRecords) {
  // len is the whole message length, result is what parse returns, and count is the number of
  // whole records expected.
  struct Case {
    int broker;
    size_t len;
    int result;
    int count;
  } cases[] = {
      {0, 13, -1, 0}, {0, 14, 0, 0}, {0, 41, 0, 0}, {0, 42, 0, 1}, {0, 14 + 56 + 27, 0, 2},
      {1, 21, -1, 0}, {1, 22, 0, 0}, {1, 22 + 28 * 2 + 10, 0, 2},
  };
  // In plain form the fixed part is 14 and records are 28 bytes: 13 is refused, 41 has 27 spare
  // bytes and so 0 records, 42 has 1, and 14 + 56 + 27 has 2. In broker form the fixed part is 22,
  // so 22 + 56 + 10 has 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.broker << " " << c.len);
    // Every byte but the type is 0x5A, so the length field reads 0x5A5A and does not match len;
    // the counts the cases expect are worked out from len.
    std::vector<uint8_t> msg(c.len, 0x5A);
    speer_msg m;
    msg[c.broker ? 11 : 3] = MSG_PUT_STREAM_PEERSLIST;
    int r = speer_msg_parse(msg.data(), msg.size(), c.broker, &m);
    ASSERT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(m.u.putPeers.count, c.count);
      peerAddr a;
      for (int i = 0; i < c.count; ++i) EXPECT_EQ(msg_put_stream_peerslist_record(&m.u.putPeers, i, &a), 0);
      // An index equal to count is one past the last record and is refused.
      EXPECT_EQ(msg_put_stream_peerslist_record(&m.u.putPeers, c.count, &a), -1);
    }
  }
}

// Every type at every length from 4 up to its fixed part minus one is
// refused; each message sits in an allocation of exactly its length, so a
// read past the end is an AddressSanitizer report.
TEST(CoreMessages, HostileLengthsAreRefused) {
  // checked counts the known types of both forms. The expected 22 plain and 10 broker types match
  // the rows of the least-length table below.
  int checked = 0;
  for (int broker = 0; broker <= 1; ++broker) {
    for (int type = 0; type < 256; ++type) {
      // A negative min skips the types this form does not have.
      int min = speer_msg_min_len(type, broker);
      if (min < 0) continue;
      ++checked;
      for (int len = 4; len < min; ++len) {
        SCOPED_TRACE(testing::Message() << "type " << type << " broker " << broker << " len " << len);
        uint8_t* msg = new uint8_t[len];
        memset(msg, 0xEE, (size_t)len);
        msg[3] = (uint8_t)type;
        // In broker form the type byte is at offset 11, which exists only when len is at least 12.
        // Below that the message must be refused whatever its type.
        if (broker && len > 11) msg[11] = (uint8_t)type;
        speer_msg m;
        EXPECT_EQ(speer_msg_parse(msg, (size_t)len, broker, &m), -1);
        delete[] msg;
      }
      // At its fixed length the message is taken.
      uint8_t* msg = new uint8_t[min];
      // An all-zero body of exactly min bytes must parse, so min is both the refusal bound and
      // enough on its own.
      memset(msg, 0, (size_t)min);
      msg[broker ? 11 : 3] = (uint8_t)type;
      speer_msg m;
      EXPECT_EQ(speer_msg_parse(msg, (size_t)min, broker, &m), 0) << "type " << type;
      delete[] msg;
    }
  }
  EXPECT_EQ(checked, 22 + 10);

  // The readers themselves check the length too.
  using Reader = std::function<int(const uint8_t*, size_t)>;
  // fixed is each reader's own named constant, and every length from 0 to fixed - 1 must be
  // refused.
  struct R {
    const char* name;
    size_t fixed;
    Reader read;
  } readers[] = {
      {"accept", MSG_ACCEPT_MIN, [](const uint8_t* p, size_t n) { msg_accept m; return msg_accept_read(p, n, &m); }},
      {"deny", MSG_DENY_SIZE, [](const uint8_t* p, size_t n) { msg_deny m; return msg_deny_read(p, n, &m); }},
      {"deny broker", MSG_DENY_BROKER_MIN, [](const uint8_t* p, size_t n) { msg_deny m; return msg_deny_broker_read(p, n, &m); }},
      {"connect", MSG_CONNECT_SIZE, [](const uint8_t* p, size_t n) { msg_connect m; return msg_connect_read(p, n, &m); }},
      {"quit", MSG_QUIT_SIZE, [](const uint8_t* p, size_t n) { msg_quit m; return msg_quit_read(p, n, &m); }},
      {"quit broker", MSG_QUIT_BROKER_SIZE, [](const uint8_t* p, size_t n) { msg_quit m; return msg_quit_broker_read(p, n, &m); }},
      {"start", MSG_START_STREAM_SIZE, [](const uint8_t* p, size_t n) { msg_start_stream m; return msg_start_stream_read(p, n, &m); }},
      {"start broker", MSG_START_STREAM_BROKER_SIZE, [](const uint8_t* p, size_t n) { msg_start_stream m; return msg_start_stream_broker_read(p, n, &m); }},
      {"originator", MSG_SET_STREAM_ORIGINATOR_SIZE, [](const uint8_t* p, size_t n) { msg_set_stream_originator m; return msg_set_stream_originator_read(p, n, &m); }},
      {"header", MSG_PUT_STREAM_HEADER_HEAD, [](const uint8_t* p, size_t n) { msg_put_stream_header m; return msg_put_stream_header_read(p, n, &m); }},
      {"block", MSG_PUT_BLOCK_DATA_HEAD, [](const uint8_t* p, size_t n) { msg_put_block_data m; return msg_put_block_data_read(p, n, &m); }},
      {"block offset", MSG_PUT_BLOCK_DATA_OFFSET_HEAD, [](const uint8_t* p, size_t n) { msg_put_block_data_offset m; return msg_put_block_data_offset_read(p, n, &m); }},
      {"peer info", MSG_PUT_PEER_INFO_SIZE, [](const uint8_t* p, size_t n) { peer_info m; return msg_put_peer_info_read(p, n, &m); }},
      {"peer info broker", MSG_PUT_PEER_INFO_BROKER_SIZE, [](const uint8_t* p, size_t n) { peer_info m; return msg_put_peer_info_broker_read(p, n, &m); }},
      {"sync time", MSG_SYNC_TIME_SIZE, [](const uint8_t* p, size_t n) { msg_sync_time_broker m; return msg_sync_time_read(p, n, &m); }},
      {"exchange address", MSG_EXCHANGE_ADDRESS_SIZE, [](const uint8_t* p, size_t n) { msg_exchange_address_broker m; return msg_exchange_address_read(p, n, &m); }},
  };
  for (const R& r : readers) {
    for (size_t len = 0; len < r.fixed; ++len) {
      uint8_t* msg = new uint8_t[len + 1];  // never empty, so the pointer is valid
      EXPECT_EQ(r.read(msg, len), -1) << r.name << " " << len;
      delete[] msg;
    }
  }
  // A null pointer and a 3-byte buffer are both too short for either header form.
  EXPECT_EQ(msg_type(nullptr, 10), -1);
  uint8_t three[3] = {0, 3, 1};
  EXPECT_EQ(msg_type(three, 3), -1);
  EXPECT_EQ(msg_type_broker(three, 3), -1);
  // A length above 65535 is not a message.
  std::vector<uint8_t> huge(70000, 0);
  huge[3] = MSG_PUT_BLOCK_DATA;
  speer_msg m;
  EXPECT_EQ(speer_msg_parse(huge.data(), huge.size(), 0, &m), -1);
}

// The least length of every type and form, written down from the message
// layouts (not from the code's constants), and every reader on its own:
// refused below it, taken at it, each message in an allocation of exactly
// its length.
TEST(CoreMessages, LeastLengthOfEveryReader) {
  // Each row gives a type, a form (0 plain, 1 broker) and the least length the layouts allow.
  struct Least {
    int type, broker, len;
  } table[] = {
      {1, 0, 12},  // an accept without its peer id is taken
      {2, 0, 12},  {5, 0, 54},  {6, 0, 24},  {9, 0, 12},  {20, 0, 54}, {21, 0, 10}, {22, 0, 14},
      {28, 0, 54}, {29, 0, 28}, {40, 0, 4},  {41, 0, 8},  {42, 0, 4},  {43, 0, 44}, {45, 0, 28},
      {60, 0, 12}, {61, 0, 13}, {62, 0, 12}, {80, 0, 8},  {81, 0, 8},  {82, 0, 8},  {91, 0, 8},
      {1, 1, 12},  {2, 1, 20},  {6, 1, 32},  {20, 1, 62}, {21, 1, 18}, {22, 1, 22}, {26, 1, 86},
      {43, 1, 52}, {70, 1, 24}, {71, 1, 24},
  };
  // Every type that either form knows must appear in the table: the count of non-negative
  // speer_msg_min_len answers must equal its 32 rows.
  int known = 0;
  for (int broker = 0; broker <= 1; ++broker)
    for (int type = 0; type < 256; ++type) known += speer_msg_min_len(type, broker) >= 0;
  EXPECT_EQ(known, (int)(sizeof table / sizeof table[0]));
  for (const Least& l : table)
    EXPECT_EQ(speer_msg_min_len(l.type, l.broker), l.len) << l.type << " " << l.broker;

  using Reader = std::function<int(const uint8_t*, size_t)>;
  struct R {
    const char* name;
    size_t least;
    Reader read;
  } readers[] = {
      {"accept", 12, [](const uint8_t* p, size_t n) { msg_accept m; return msg_accept_read(p, n, &m); }},
      {"deny", 12, [](const uint8_t* p, size_t n) { msg_deny m; return msg_deny_read(p, n, &m); }},
      {"deny broker", 20, [](const uint8_t* p, size_t n) { msg_deny m; return msg_deny_broker_read(p, n, &m); }},
      {"connect", 54, [](const uint8_t* p, size_t n) { msg_connect m; return msg_connect_read(p, n, &m); }},
      {"quit", 24, [](const uint8_t* p, size_t n) { msg_quit m; return msg_quit_read(p, n, &m); }},
      {"quit broker", 32, [](const uint8_t* p, size_t n) { msg_quit m; return msg_quit_broker_read(p, n, &m); }},
      {"put peerid", 12, [](const uint8_t* p, size_t n) { msg_put_peerid m; return msg_put_peerid_read(p, n, &m); }},
      {"start", 54, [](const uint8_t* p, size_t n) { msg_start_stream m; return msg_start_stream_read(p, n, &m); }},
      {"start broker", 62, [](const uint8_t* p, size_t n) { msg_start_stream m; return msg_start_stream_broker_read(p, n, &m); }},
      {"get peers", 10, [](const uint8_t* p, size_t n) { msg_get_stream_peerslist m; return msg_get_stream_peerslist_read(p, n, &m); }},
      {"get peers broker", 18, [](const uint8_t* p, size_t n) { msg_get_stream_peerslist m; return msg_get_stream_peerslist_broker_read(p, n, &m); }},
      {"put peers", 14, [](const uint8_t* p, size_t n) { msg_put_stream_peerslist m; return msg_put_stream_peerslist_read(p, n, &m); }},
      {"put peers broker", 22, [](const uint8_t* p, size_t n) { msg_put_stream_peerslist m; return msg_put_stream_peerslist_broker_read(p, n, &m); }},
      {"originator", 86, [](const uint8_t* p, size_t n) { msg_set_stream_originator m; return msg_set_stream_originator_read(p, n, &m); }},
      {"header", 28, [](const uint8_t* p, size_t n) { msg_put_stream_header m; return msg_put_stream_header_read(p, n, &m); }},
      {"block info", 8, [](const uint8_t* p, size_t n) { msg_exchange_block_info m; return msg_exchange_block_info_read(p, n, &m); }},
      {"get block", 12, [](const uint8_t* p, size_t n) { msg_get_block_data m; return msg_get_block_data_read(p, n, &m); }},
      {"block", 13, [](const uint8_t* p, size_t n) { msg_put_block_data m; return msg_put_block_data_read(p, n, &m); }},
      {"block offset", 12, [](const uint8_t* p, size_t n) { msg_put_block_data_offset m; return msg_put_block_data_offset_read(p, n, &m); }},
      {"peer info", 44, [](const uint8_t* p, size_t n) { peer_info m; return msg_put_peer_info_read(p, n, &m); }},
      {"peer info broker", 52, [](const uint8_t* p, size_t n) { peer_info m; return msg_put_peer_info_broker_read(p, n, &m); }},
      {"cancel", 8, [](const uint8_t* p, size_t n) { msg_cancel_block m; return msg_cancel_block_read(p, n, &m); }},
      {"sync time", 24, [](const uint8_t* p, size_t n) { msg_sync_time_broker m; return msg_sync_time_read(p, n, &m); }},
      {"exchange address", 24, [](const uint8_t* p, size_t n) { msg_exchange_address_broker m; return msg_exchange_address_read(p, n, &m); }},
      {"peer master", 8, [](const uint8_t* p, size_t n) { msg_peer_master m; return msg_peer_master_read(p, n, &m); }},
  };
  // Each reader is tried alone at every length from 0 through least: -1 below least and 0 at it,
  // with 0x5A filler so no result rests on zeroed content.
  for (const R& r : readers) {
    for (size_t len = 0; len <= r.least; ++len) {
      // A length of 0 still gets a one-byte allocation, so a real pointer is passed.
      uint8_t* msg = new uint8_t[len ? len : 1];
      memset(msg, 0x5A, len ? len : 1);
      EXPECT_EQ(r.read(msg, len), len < r.least ? -1 : 0) << r.name << " " << len;
      delete[] msg;
    }
  }
}
