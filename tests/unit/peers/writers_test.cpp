// Golden bytes of every message writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "settings.h"

namespace {

// Turns whitespace-separated hex tokens into bytes; each token is read base 16 and cut to its low
// byte, so golden packets can be written as they appear on the wire.
Bytes hex(const std::string& s) {
  Bytes out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) out.push_back((uint8_t)std::stoul(tok, nullptr, 16));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Three recognisable 8-byte IDs: PEER is this side's peerID, USER its userID, QUIT the ID handed
// to the quit writers and given to a remote peer in the peers list.
const char* PEER = "01 02 03 04 05 06 07 08";
const char* USER = "11 12 13 14 15 16 17 18";
const char* QUIT = "21 22 23 24 25 26 27 28";

struct PeersWriters : ::testing::Test {
  Channel ch;
  speer_tag* sio = nullptr;
  ScriptSocket* sock = nullptr;

  void SetUp() override {
    VirtualClock::install();
    speer_global_data* g = ch.glb.get();
    memcpy(g->peerID, hex(PEER).data(), 8);
    memcpy(g->userID, hex(USER).data(), 8);
    // Each value set here reappears in the golden bytes: SESSKEY1 as 53 45 53 53 4b 45 59 31,
    // linkType as 00 20, version 300 as 01 2c, streamID as 00 01 23 45, addresses and ports in
    // network order.
    memcpy(g->sessKey, "SESSKEY1", 8);
    g->linkType = 0x20;
    g->version = 300;
    speer_data* sp = ch.sp;
    sp->streamID = 0x12345;
    sp->ipExternal = inet_addr("10.0.0.1");
    sp->portExternal = htons(4000);
    sp->ipSelf = inet_addr("192.168.1.2");
    sp->portSelf = htons(3902);
    sio = ch.addPeer(&sock);
  }
  Bytes last() { return sock->sent.empty() ? Bytes() : sock->sent.back(); }
  Bytes key() { return Bytes(qem_settings_get()->connectKey, qem_settings_get()->connectKey + 16); }
  // Scripts the socket to report this external address with result 0, the external name the
  // peers-list writers may take.
  void external(const char* ip, uint16_t port) {
    sock->externalResult = 0;
    sock->external.sin_family = AF_INET;
    sock->external.sin_addr.s_addr = inet_addr(ip);
    sock->external.sin_port = htons(port);
  }
  // Encoded, these read 00 00 00 01, 00 0c 35 00 (800000), 00 01 86 a0 (100000), 00 00 03 e8
  // (1000), then 00 05 and 01 2c as two-byte fields, then the four-byte blockStart.
  void streamInfo(stream_info* s, uint32_t blockStart) {
    s->type = 1;
    s->bps = 800000;
    s->blockSize = 100000;
    s->blockTime = 1000;
    s->blockBufferRatio = 5;
    s->blockBufferSize = 300;
    s->blockStart = blockStart;
  }
};

// That stream info with blockStart 77, written 00 00 00 4d.
const char* STREAM_INFO_77 = "00 00 00 01 00 0c 35 00 00 01 86 a0 00 00 03 e8 00 05 01 2c 00 00 00 4d";

TEST_F(PeersWriters, HandshakeMessages) {
  // Each message opens with its total length as big-endian 16 bits, then 01 and the type byte;
  // accept is 20 bytes: head, version 01 2c, the 9 as 00 09, the stream ID and PEER.
  EXPECT_EQ(speer_msg_accept(sio, 0x12345, 9, ch.glb->peerID), 0);
  EXPECT_EQ(last(), hex(std::string("00 14 01 01 01 2c 00 09 00 01 23 45 ") + PEER));
  EXPECT_EQ(speer_msg_deny(sio, 2), 0);
  EXPECT_EQ(last(), hex("00 0c 01 02 00 00 00 02 00 00 00 00"));
  EXPECT_EQ(speer_msg_put_peerid(sio, ch.glb->peerID), 0);
  EXPECT_EQ(last(), hex(std::string("00 0c 01 09 ") + PEER));

  Bytes addr = hex(std::string(PEER) + " 0a 00 00 01 0f a0 c0 a8 01 02 0f 3e 00 20 00 00 00 00 00 00");
  EXPECT_EQ(speer_msg_connect(sio, ch.sp), 0);
  EXPECT_EQ(last(), cat({hex("00 36 01 05 00 01 23 45"), addr, hex("01 2c"), key()}));
  EXPECT_EQ(speer_msg_get_stream_header(sio, ch.sp), 0);
  EXPECT_EQ(last(), cat({hex("00 36 01 1c 00 01 23 45"), addr, hex("01 2c"), key()}));

  EXPECT_EQ(speer_msg_quit(sio, ch.sp, ch.glb->peerID, hex(QUIT).data()), 0);
  EXPECT_EQ(last(), hex(std::string("00 18 01 06 00 01 23 45 ") + PEER + " " + QUIT));
  // Broker forms put the sender's peerID between the length and 01, so the 24-byte quit grows to
  // 32 (0x20).
  EXPECT_EQ(speer_msg_quit_broker(sio, ch.sp, ch.glb->peerID, hex(QUIT).data()), 0);
  EXPECT_EQ(last(), hex(std::string("00 20 ") + PEER + " 01 06 00 01 23 45 " + PEER + " " + QUIT));
  EXPECT_EQ(speer_msg_get_peer_info(sio), 0);
  EXPECT_EQ(last(), hex("00 04 01 2a"));
}

TEST_F(PeersWriters, PeersListRequestsAndStartStream) {
  EXPECT_EQ(speer_msg_get_stream_peerslist(sio, ch.sp, 21), 0);
  EXPECT_EQ(last(), hex("00 0a 01 15 00 01 23 45 01 2c"));
  EXPECT_EQ(speer_msg_get_stream_peerslist_broker(sio, ch.sp, 21), 0);
  EXPECT_EQ(last(), hex(std::string("00 12 ") + PEER + " 01 15 00 01 23 45 01 2c"));

  // No external name: the channel's own address goes out.
  std::string body = std::string("00 01 23 45 ") + USER + " " + PEER + " 53 45 53 53 4b 45 59 31 ";
  // The request body is stream ID, USER, PEER and the session key, then a 6-byte external address,
  // the self address, linkType, six zeros and the version.
  std::string tail = " c0 a8 01 02 0f 3e 00 20 00 00 00 00 00 00 01 2c";
  EXPECT_EQ(speer_msg_get_stream_peerslist(sio, ch.sp, 20), 0);
  EXPECT_EQ(last(), hex("00 36 01 14 " + body + "0a 00 00 01 0f a0" + tail));

  // With an external name the peer form takes address and port.
  external("203.0.113.5", 5000);
  EXPECT_EQ(speer_msg_get_stream_peerslist(sio, ch.sp, 20), 0);
  EXPECT_EQ(last(), hex("00 36 01 14 " + body + "cb 00 71 05 13 88" + tail));

  // The broker form: the port only while bit 0 of flagstatus is clear.
  struct Case { uint32_t flag; const char* port; } cases[] = {{0, "17 70"}, {1, "0f a0"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ch.sp->ipExternal = inet_addr("10.0.0.1");
    ch.sp->portExternal = htons(4000);
    ch.sp->flagstatus = c.flag;
    external("198.51.100.7", 6000);
    EXPECT_EQ(speer_msg_get_stream_peerslist_broker(sio, ch.sp, 20), 0);
    EXPECT_EQ(last(), hex(std::string("00 3e ") + PEER + " 01 14 " + body + "c6 33 64 07 " + c.port + tail));
  }
  // An external name of 0.0.0.0 is not taken.
  ch.sp->flagstatus = 0;
  external("0.0.0.0", 7000);
  // The c6 33 64 07 still expected here shows the previous broker call stored the taken address in
  // the channel; the port stays 4000 because flag 1 refused it.
  EXPECT_EQ(speer_msg_get_stream_peerslist_broker(sio, ch.sp, 20), 0);
  EXPECT_EQ(last(), hex(std::string("00 3e ") + PEER + " 01 14 " + body + "c6 33 64 07 0f a0" + tail));
}

TEST_F(PeersWriters, StreamOriginator) {
  streamInfo(&ch.sp->streamCurrent.streamInfo, 77);
  // 86 = 0x56 bytes: length, PEER, 01 1a, a 50-byte body shaped like the peers-list request, and
  // the 24-byte stream info.
  EXPECT_EQ(speer_msg_set_stream_originator(sio, ch.sp, 26), 0);
  std::string body = std::string("00 01 23 45 ") + USER + " " + PEER +
                     " 53 45 53 53 4b 45 59 31 0a 00 00 01 0f a0 c0 a8 01 02 0f 3e 00 20 00 00 00 00 00 00 01 2c ";
  EXPECT_EQ(last(), hex(std::string("00 56 ") + PEER + " 01 1a " + body + STREAM_INFO_77));
}

TEST_F(PeersWriters, PeersList) {
  // Nothing qualifies: 14 bytes, no records.
  EXPECT_EQ(speer_msg_put_stream_peerslist(sio, ch.sp), 0);
  EXPECT_EQ(last(), hex("00 0e 01 16 00 01 23 45 00 00 00 00 00 00"));

  // Of the peers here only `good` is listed: one is not connected, one has no external address,
  // and the requester is left out.
  speer_tag* notConnected = ch.addPeer();
  notConnected->stat_connect = 0;
  notConnected->remotePeer.ipExternal = inet_addr("1.1.1.1");
  speer_tag* noAddress = ch.addPeer();
  (void)noAddress;
  speer_tag* good = ch.addPeer();
  memcpy(good->remotePeer.peerID, hex(QUIT).data(), 8);
  good->remotePeer.ipExternal = inet_addr("2.2.2.2");
  good->remotePeer.portExternal = htons(3902);
  good->remotePeer.linkType = htons(0x20);
  sio->remotePeer.ipExternal = inet_addr("3.3.3.3");  // the requester itself is left out
  EXPECT_EQ(speer_msg_put_stream_peerslist(sio, ch.sp), 0);
  // Each record is 28 bytes: peer ID, address, port, six zeros, linkType 00 20 and six zeros; 14 +
  // 28 = 42 = 0x2a.
  EXPECT_EQ(last(), hex(std::string("00 2a 01 16 00 01 23 45 00 00 00 00 00 00 ") + QUIT +
                        " 02 02 02 02 0f 3e 00 00 00 00 00 00 00 20 00 00 00 00 00 00"));

  // Never more records than the 4096-byte buffer holds.
  for (int i = 0; i < 160; ++i) {
    speer_tag* p = ch.addPeer();
    p->remotePeer.ipExternal = htonl(0x0a000000u + (uint32_t)i + 10);
  }
  EXPECT_EQ(speer_msg_put_stream_peerslist(sio, ch.sp), 0);
  // 161 peers qualify, but 14 + 145 * 28 = 4074 fits 4096 while 146 records would need 4102, so
  // 145 go out and msgLen agrees.
  EXPECT_EQ(last().size(), 14u + 145u * 28u);
  EXPECT_EQ(be16_get(last().data()), 14 + 145 * 28);
}

TEST_F(PeersWriters, StreamHeaders) {
  EXPECT_EQ(speer_msg_put_stream_header(sio, ch.sp), 0);
  EXPECT_TRUE(sock->sent.empty());  // no header yet: nothing sent

  streamInfo(&ch.sp->streamCurrent.streamInfo, 77);
  ch.sp->streamCurrent.header = (uint8_t*)malloc(3);
  memcpy(ch.sp->streamCurrent.header, "ABC", 3);
  ch.sp->streamCurrent.sizeHeader = 3;
  ch.openWindow(300, 500);
  EXPECT_EQ(speer_msg_put_stream_header(sio, ch.sp), 0);
  // The sender's present window start, not the stream's first start.
  EXPECT_EQ(last(), hex("00 1f 01 1d 00 00 00 01 00 0c 35 00 00 01 86 a0 00 00 03 e8 00 05 01 2c 00 00 01 f4 41 42 43"));

  stream_object next;
  memset((void*)&next, 0, sizeof next);
  streamInfo(&next.streamInfo, 900);
  uint8_t hdr[2] = {0x44, 0x45};
  next.header = hdr;
  next.sizeHeader = 2;
  // Type 2d carries the given object's stream info, blockStart 900 as 00 00 03 84, and that
  // object's own header bytes.
  EXPECT_EQ(speer_msg_new_resource_header(sio, ch.sp, &next), 0);
  EXPECT_EQ(last(), hex("00 1e 01 2d 00 00 00 01 00 0c 35 00 00 01 86 a0 00 00 03 e8 00 05 01 2c 00 00 03 84 44 45"));

  // To every connection but the excluded one.
  ScriptSocket* s2 = nullptr;
  speer_tag* other = ch.addPeer(&s2);
  size_t before = sock->sent.size();
  EXPECT_EQ(speer_new_program(ch.sp, sio, &next), 0);
  EXPECT_EQ(sock->sent.size(), before);
  ASSERT_EQ(s2->sent.size(), 1u);
  EXPECT_EQ(s2->sent[0][3], MSG_NEW_RESOURCE_HEADER);
  (void)other;
}

TEST_F(PeersWriters, OneQueuedHeaderPerPeer) {
  streamInfo(&ch.sp->streamCurrent.streamInfo, 77);
  ch.sp->streamCurrent.header = (uint8_t*)calloc(60000, 1);
  ch.sp->streamCurrent.sizeHeader = 60000;
  ch.openWindow(300, 500);
  // A send result of 0 for the next 100 calls leaves the header queued; further requests while it
  // waits add nothing to sndque.
  sock->sendpacketScript.assign(100, 0);  // the peer does not read
  for (int i = 0; i < 40; ++i) EXPECT_EQ(speer_msg_put_stream_header(sio, ch.sp), 0);
  EXPECT_EQ(queue_size(&sio->sndque), 1);
  // Once it went out, a new request is answered again.
  sock->sendpacketScript.clear();
  // With the script cleared, one pump sends the queued header, after which a request goes out at
  // once instead of being queued.
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
  EXPECT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(speer_msg_put_stream_header(sio, ch.sp), 0);
  EXPECT_EQ(sock->sent.size(), 2u);
}

TEST_F(PeersWriters, PeerInfoFlagsAndHealth) {
  global_transfering_statistic* st = &ch.sp->statistic;
  st->uploadRate = 1000;
  st->downloadRate = 2000;
  st->upSum = 0x123456789ull;
  st->dnSum = 0x10000ull;
  st->uploadBand = 3000;
  st->downloadBand = 4000;
  // In these cases flags read 81 2c with external port 4000 and 01 2c with 3902; each form's
  // health sits in the last four bytes.
  struct Case {
    int nblock, avail;
    uint16_t portExternal;
    const char* flags;
    uint32_t peerHealth, brokerHealth;
  } cases[] = {
      {0, 0, 3902, "01 2c", 0, 0},     {1, 1, 3902, "01 2c", 1, 100},  {300, 150, 4000, "81 2c", 100, 56},
      {300, 50, 4000, "81 2c", 50, 18}, {300, 300, 3902, "01 2c", 100, 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.nblock);
    SCOPED_TRACE(c.avail);
    if (c.nblock) ch.openWindow(c.nblock, 0); else ch.closeWindow();
    ch.sp->blockInfo.nblockAvailable = c.avail;
    ch.sp->portExternal = htons(c.portExternal);
    char tail[64];
    std::string peers = "00 01";  // this connection
    // After flags and peer count: rates 03 e8 and 07 d0, the sums 0x123456789 and 0x10000 as 00 01
    // 23 45 and 00 00 00 01 (units of 65536 bytes), then bands 0b b8 and 0f a0.
    std::string common = std::string("00 01 23 45 01 2c ") + c.flags + " " + peers +
                         " 00 00 00 00 03 e8 00 00 07 d0 00 01 23 45 00 00 00 01 00 00 0b b8 00 00 0f a0 ";
    snprintf(tail, sizeof tail, "%02x %02x %02x %02x", c.peerHealth >> 24, (c.peerHealth >> 16) & 0xff,
             (c.peerHealth >> 8) & 0xff, c.peerHealth & 0xff);
    EXPECT_EQ(speer_msg_put_peer_info(sio, ch.sp), 0);
    EXPECT_EQ(last(), hex("00 2c 01 2b " + common + tail));
    snprintf(tail, sizeof tail, "%02x %02x %02x %02x", c.brokerHealth >> 24, (c.brokerHealth >> 16) & 0xff,
             (c.brokerHealth >> 8) & 0xff, c.brokerHealth & 0xff);
    EXPECT_EQ(speer_msg_put_peer_info_broker(sio, ch.sp), 0);
    EXPECT_EQ(last(), hex(std::string("00 34 ") + PEER + " 01 2b " + common + tail));
  }
}

// The originator's health: the held bytes of the last generated blocks against
// that many full blocks; the count is bounded by held blocks, nBlockHealthSO
// and the window.
TEST_F(PeersWriters, OriginatorHealth) {
  struct Case {
    const char* name;
    int nblock;
    uint32_t next;                // blockNextGenerate
    std::vector<uint32_t> held;   // blocks held, each of `size` bytes
    uint32_t size, blockSize;
    int healthSO;                 // nBlockHealthSO
    int health;
  } cases[] = {
      {"no window", 0, 0, {}, 0, 1000, 10, 0},
      {"the last four full", 20, 110, {106, 107, 108, 109}, 1000, 1000, 10, 100},
      {"half-size blocks", 20, 110, {106, 107, 108, 109}, 500, 1000, 10, 50},
      {"nBlockHealthSO bounds the count", 20, 110, {100, 101, 108, 109}, 1000, 1000, 2, 100},
      {"a gap among the last ones", 20, 110, {100, 107, 108, 109}, 1000, 1000, 10, 75},
      {"larger than the stream's blocks is capped", 20, 110, {108, 109}, 3000, 1000, 10, 100},
      {"no block size", 20, 110, {108, 109}, 1000, 0, 10, 0},
      {"nothing generated in the window", 20, 50, {108, 109}, 1000, 1000, 10, 0},
  };
  ch.sp->peerType = SPEER_TYPE_ORIGINATOR;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nblock) ch.openWindow(c.nblock, 100); else ch.closeWindow();
    // Gap case: next 110 makes 109 the newest; four held blocks give a count of four, so 106 to
    // 109 are weighed, and 106 missing leaves 3000 of 4000 bytes, health 75.
    for (uint32_t b : c.held) ch.holdBlock(b, Bytes(c.size, 0x5a));
    ch.sp->blockNextGenerate = c.next;
    ch.sp->gcfg.nBlockHealthSO = c.healthSO;
    ch.sp->streamCurrent.streamInfo.blockSize = c.blockSize;
    // speer_so_health prints the window and its result, so stdout is captured and compared;
    // blockStart prints as 0 without a window.
    testing::internal::CaptureStdout();
    EXPECT_EQ(speer_so_health(ch.sp), c.health);
    std::string out = testing::internal::GetCapturedStdout();
    char want[160];
    snprintf(want, sizeof want, "blockStart=%d   blockNextGenerate=%d   nblock=%d\nSO HEALTH::::::%d\n",
             c.nblock ? 100 : 0, (int)c.next, c.nblock, c.health);
    EXPECT_EQ(out, want);
    // The originator's peer-info reports carry that figure in both forms.
    testing::internal::CaptureStdout();
    EXPECT_EQ(speer_msg_put_peer_info(sio, ch.sp), 0);
    Bytes m = last();
    EXPECT_EQ(be32_get(m.data() + m.size() - 4), (uint32_t)c.health);
    EXPECT_EQ(speer_msg_put_peer_info_broker(sio, ch.sp), 0);
    m = last();
    EXPECT_EQ(be32_get(m.data() + m.size() - 4), (uint32_t)c.health);
    testing::internal::GetCapturedStdout();
  }
  ch.sp->peerType = SPEER_TYPE_CLIENT;
}

TEST_F(PeersWriters, PeerStatusReader) {
  Bytes info = peer_msg(MSG_PUT_PEER_INFO, Bytes(40, 0));
  // Offsets 16 and 20 are where put_peer_info writes uploadRate and downloadRate, after head,
  // stream ID, version, flags, peer count and two zero bytes.
  be32_put(info.data() + 16, 1111);  // uploadRate
  be32_put(info.data() + 20, 2222);  // downloadRate
  hold_message(sio, Bytes(info.begin(), info.begin() + 43));
  *(uint16_t*)(void*)sio->pmsg = 43;
  EXPECT_EQ(spso_msg_put_peer_status(sio, ch.sp), SPEER_ESHORT);
  hold_message(sio, info);
  EXPECT_EQ(spso_msg_put_peer_status(sio, ch.sp), 0);
  EXPECT_EQ(sio->statistic.reportuploadRate, 1111u);
  EXPECT_EQ(sio->statistic.reportdownloadRate, 2222u);
}

TEST_F(PeersWriters, MapAndRequest) {
  ch.openWindow(9, 905);  // posStart 5
  ch.sp->blockInfo.blockMap[5] = BLOCK_MAP_HELD;  // block 905, position 0
  ch.sp->blockInfo.blockMap[4] = BLOCK_MAP_HELD;  // block 913, position 8
  ch.sp->blockInfo.blockMap[6] = 0x05;            // a countdown is not "held"
  // One bit per position from the window start, low bit first: 905 sets bit 0 of the first byte
  // and 913 bit 0 of the second, giving 01 01 after 00 00 03 89.
  EXPECT_EQ(speer_msg_exchange_block_info(sio, ch.sp, 0), 0);
  EXPECT_EQ(last(), hex("00 0a 01 29 00 00 03 89 01 01"));

  sio->blockQryStart = 906;
  sio->blockQryMap = (uint8_t*)calloc(9, 1);
  sio->blockQryMap[0] = BLOCK_MAP_HELD;
  sio->blockQryMap[3] = BLOCK_MAP_HELD;
  EXPECT_EQ(sio->statistic.dnRunning, 0);
  // The request carries blockQryStart 906 (00 00 03 8a), then 905, equal to the window start, then
  // the query map as bits: positions 0 and 3 give 09, the rest 00.
  EXPECT_EQ(speer_msg_get_block_data(sio, ch.sp), 0);
  EXPECT_EQ(last(), hex("00 0e 01 3c 00 00 03 8a 00 00 03 89 09 00"));
  EXPECT_EQ(sio->statistic.dnRunning, 1);  // the first request starts the download window
}

}  // namespace
