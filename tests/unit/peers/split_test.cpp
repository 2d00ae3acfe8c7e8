// A block cut into packets by the real sender and put back together by the
// real readers, and packet trains that must never become a held block.
#include <gtest/gtest.h>

#include <random>

#include "peer_fixture.h"

namespace {

struct PeersSplit : ::testing::Test {
  Channel tx, rx;
  speer_tag* out = nullptr;  // sender's connection to the receiver
  ScriptSocket* outSock = nullptr;
  speer_tag* in = nullptr;  // receiver's connection from the sender
  static constexpr int N = 100;
  static constexpr uint32_t START = 1000;

  void SetUp() override {
    VirtualClock::install();
    tx.openWindow(N, START);
    rx.openWindow(N, START);
    out = tx.addPeer(&outSock);
    // The receiver has advertised an empty map.
    out->blockInfo.blockStart = START;
    out->blockInfo.nblock = N;
    out->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    in = rx.addPeer();
    // The receiver asked the sender for every block of its window.
    for (uint32_t b = START; b < START + N; ++b) rx.ask(in, b);
  }

  // Feeds one packet to the receiver's reader for its type.
  int deliver(const Bytes& pkt) {
    uint8_t* p = hold_message(in, pkt);
    if (pkt.size() >= 4 && pkt[3] == MSG_PUT_BLOCK_DATA_OFFSET)
      return save_msg_put_block_data_offset(in, rx.sp, p);
    return save_msg_put_block_data(in, rx.sp, p);
  }

  // Sends block b through the pump with the packet room of each packet drawn
  // from 513..1440, and delivers every packet. Returns the packets.
  std::vector<Bytes> transfer(uint32_t b, std::mt19937& rng) {
    std::uniform_int_distribution<int> room(513, 1440);
    EXPECT_EQ(speer_msg_put_block_data(out, tx.sp, b, 0), 0);
    for (int guard = 0; guard < 100000; ++guard) {
      if (queue_size(&out->sndque) == 0 && queue_size(&out->sndqueBlock) == 0) break;
      outSock->sndbufScript.assign(1, room(rng));
      size_t before = outSock->sent.size();
      EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
      EXPECT_LE(outSock->sent.size(), before + 1) << "one packet per pump call";
    }
    for (const Bytes& pkt : outSock->sent) EXPECT_EQ(deliver(pkt), 0);
    return outSock->sent;
  }
};

Bytes pattern(size_t n, uint32_t seed) {
  Bytes d(n);
  std::mt19937 rng(seed);
  for (auto& c : d) c = (uint8_t)rng();
  return d;
}

TEST_F(PeersSplit, SplitAndReassembleEverySize) {
  std::mt19937 rng(42);
  std::vector<size_t> sizes = {1, 1427, 1428, 1429, 2855, 65535};
  std::uniform_int_distribution<size_t> any(2, 300000);
  for (int i = 0; i < 5; ++i) sizes.push_back(any(rng));
  uint32_t b = START;
  uint64_t sentBytes = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    outSock->sent.clear();
    Bytes data = pattern(size, (uint32_t)size);
    tx.holdBlock(b, data);
    std::vector<Bytes> pkts = transfer(b, rng);
    ASSERT_FALSE(pkts.empty());
    for (const Bytes& p : pkts) sentBytes += p.size();
    for (const Bytes& p : pkts) {
      ASSERT_GE(p.size(), 12u);
      EXPECT_EQ(be16_get(p.data()), p.size()) << "msgLen is the whole packet";
      EXPECT_LE(p.size(), 1440u);
      EXPECT_EQ(be32_get(p.data() + 4), b);
    }
    EXPECT_EQ(pkts[0][3], MSG_PUT_BLOCK_DATA);
    EXPECT_EQ(be32_get(pkts[0].data() + 8), (uint32_t)size);
    EXPECT_TRUE(rx.held(b));
    EXPECT_EQ(rx.stored(b), data);
    ++b;
  }
  EXPECT_EQ(rx.sp->blockInfo.nblockAvailable.load(), (int)sizes.size());
  // Both sides counted every data message whole, head included: the sender
  // what the socket took, the receiver each msgLen.
  EXPECT_EQ(out->statistic.upSum, sentBytes);
  EXPECT_EQ(tx.sp->statistic.upSum.load(), sentBytes);
  EXPECT_EQ(in->statistic.dnSum, sentBytes);
  EXPECT_EQ(rx.sp->statistic.dnSum.load(), sentBytes);
}

// Every head byte of a two-packet train and of a control answer over TCP
// room (1440), with three blocks queued.
TEST_F(PeersSplit, PacketHeadsByteForByte) {
  Bytes d = pattern(1500, 5);
  tx.holdBlock(START, d);
  tx.holdBlock(START + 1, pattern(10, 6));
  tx.holdBlock(START + 2, pattern(10, 7));
  for (uint32_t b = START; b < START + 3; ++b) ASSERT_EQ(speer_msg_put_block_data(out, tx.sp, b, 0), 0);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  ASSERT_EQ(outSock->sent.size(), 2u);
  Bytes first = {0x05, 0xa0, 0x01, 0x3d, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x05, 0xdc, 0x02};
  first.insert(first.end(), d.begin(), d.begin() + 1427);
  EXPECT_EQ(outSock->sent[0], first);
  // 1427 << 8 | 2 behind it = 0x00059302.
  Bytes second = {0x00, 0x55, 0x01, 0x3e, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x05, 0x93, 0x02};
  second.insert(second.end(), d.begin() + 1427, d.end());
  EXPECT_EQ(outSock->sent[1], second);
  EXPECT_EQ(out->statistic.upSum, 1440u + 85u);
  // The block is done; two wait. A not-available answer carries 2.
  EXPECT_EQ(speer_msg_put_block_data(out, tx.sp, START + 50, -1), 0);
  ASSERT_EQ(outSock->sent.size(), 3u);
  EXPECT_EQ(outSock->sent[2],
            (Bytes{0x00, 0x0d, 0x01, 0x3d, 0x00, 0x00, 0x04, 0x1a, 0xff, 0xff, 0xff, 0xff, 0x02}));
  EXPECT_EQ(out->statistic.upSum, 1525u);  // control answers are not counted on send
  // The receiver counts all three by msgLen, the answer included.
  for (const Bytes& p : outSock->sent) EXPECT_EQ(deliver(p), 0);
  EXPECT_EQ(in->statistic.dnSum, 1538u);
  EXPECT_EQ(in->peerQueueSize, 2);
  EXPECT_EQ(rx.stored(START), d);
}

TEST_F(PeersSplit, SplitOverTcpRoom) {
  // 1427 bytes: one message of 1440 bytes.
  tx.holdBlock(START, pattern(1427, 1));
  std::mt19937 rng(1);
  outSock->sndbuf = 1440;
  ASSERT_EQ(speer_msg_put_block_data(out, tx.sp, START, 0), 0);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  ASSERT_EQ(outSock->sent.size(), 1u);
  EXPECT_EQ(outSock->sent[0].size(), 1440u);
  EXPECT_EQ(queue_size(&out->sndqueBlock), 0);

  // 1428 bytes: then a 13-byte offset message with one byte at 1427.
  outSock->sent.clear();
  tx.holdBlock(START + 1, pattern(1428, 2));
  ASSERT_EQ(speer_msg_put_block_data(out, tx.sp, START + 1, 0), 0);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  ASSERT_EQ(outSock->sent.size(), 2u);
  EXPECT_EQ(outSock->sent[0].size(), 1440u);
  ASSERT_EQ(outSock->sent[1].size(), 13u);
  EXPECT_EQ(outSock->sent[1][3], MSG_PUT_BLOCK_DATA_OFFSET);
  EXPECT_EQ(be32_get(outSock->sent[1].data() + 8) >> 8, 1427u);
}

TEST_F(PeersSplit, SendWaitsForRoomAbove512) {
  tx.holdBlock(START, pattern(5000, 3));
  ASSERT_EQ(speer_msg_put_block_data(out, tx.sp, START, 0), 0);
  outSock->sndbuf = 512;
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  EXPECT_TRUE(outSock->sent.empty());
  outSock->sndbuf = 513;
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  ASSERT_EQ(outSock->sent.size(), 1u);
  EXPECT_EQ(outSock->sent[0].size(), 513u);  // 500 data bytes
  // A packet the socket does not take is offered again, cut anew.
  outSock->sendvectorScript.assign(1, -1);
  outSock->sndbuf = 1000;
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  EXPECT_EQ(outSock->sent.size(), 1u);
  EXPECT_EQ(speer_check_sndque(out, tx.sp), 0);
  ASSERT_EQ(outSock->sent.size(), 2u);
  EXPECT_EQ(be32_get(outSock->sent[1].data() + 8) >> 8, 500u);
  EXPECT_EQ(outSock->sent[1].size(), 1000u);
}

// ---- trains that are not a whole block ----

Bytes first_packet(uint32_t b, uint32_t size, const Bytes& data, uint8_t q = 0) {
  Bytes body;
  append32(body, b);
  append32(body, size);
  body.push_back(q);
  body.insert(body.end(), data.begin(), data.end());
  return peer_msg(MSG_PUT_BLOCK_DATA, body);
}
Bytes offset_packet(uint32_t b, uint32_t off, const Bytes& data, uint8_t q = 0) {
  Bytes body;
  append32(body, b);
  append32(body, (off << 8) | q);
  body.insert(body.end(), data.begin(), data.end());
  return peer_msg(MSG_PUT_BLOCK_DATA_OFFSET, body);
}
Bytes slice(const Bytes& d, size_t from, size_t n) { return Bytes(d.begin() + from, d.begin() + from + n); }

TEST_F(PeersSplit, MalformedTrainsNeverHeld) {
  const uint32_t b = START + 5;
  Bytes d3000 = pattern(3000, 7), d5000 = pattern(5000, 8);
  struct Case {
    const char* name;
    std::vector<Bytes> pkts;
  } cases[] = {
      {"first and last only",
       {first_packet(b, 3000, slice(d3000, 0, 1000)), offset_packet(b, 2000, slice(d3000, 2000, 1000))}},
      {"larger second first packet",
       {first_packet(b, 3000, slice(d3000, 0, 1000)), first_packet(b, 5000, slice(d5000, 0, 1400)),
        offset_packet(b, 1000, slice(d3000, 1000, 2000))}},
      {"smaller second first packet",
       {first_packet(b, 3000, slice(d3000, 0, 1000)), first_packet(b, 2000, slice(d5000, 0, 1000)),
        offset_packet(b, 1000, slice(d3000, 1000, 2000))}},
      {"offset without first packet", {offset_packet(b, 0, slice(d3000, 0, 3000))}},
      {"offset beyond the block",
       {first_packet(b, 3000, slice(d3000, 0, 1000)), offset_packet(b, 1000, slice(d5000, 0, 2001))}},
      {"offset past 2^24 minus", {first_packet(b, 3000, slice(d3000, 0, 1000)),
                                  offset_packet(b, 0xFFFFFF, slice(d3000, 0, 10))}},
      {"message longer than its block", {first_packet(b, 10, slice(d3000, 0, 11))}},
      {"block above 16 MiB", {first_packet(b, 16u * 1024 * 1024 + 1, slice(d3000, 0, 100))}},
      {"size near 2^32", {first_packet(b, 0xFFFFFFF3u, slice(d3000, 0, 100))}},
      {"unavailable", {first_packet(b, 0xFFFFFFFFu, Bytes())}},
      {"other block's offsets",
       {first_packet(b, 3000, slice(d3000, 0, 1000)), offset_packet(b + 1, 1000, slice(d3000, 1000, 2000))}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx.openWindow(N, START);
    for (uint32_t x = START; x < START + N; ++x) rx.ask(in, x);
    for (const Bytes& p : c.pkts) EXPECT_EQ(deliver(p), 0);
    EXPECT_FALSE(rx.held(b));
    EXPECT_EQ(rx.sp->blockInfo.nblockAvailable.load(), 0);
  }
}

TEST_F(PeersSplit, OverlapAndRepeatsStillAssemble) {
  const uint32_t b = START + 9;
  Bytes d = pattern(4000, 9);
  std::vector<Bytes> pkts = {first_packet(b, 4000, slice(d, 0, 1000)),
                             first_packet(b, 4000, slice(d, 0, 500)),  // repeated, shorter
                             offset_packet(b, 800, slice(d, 800, 1500)),  // overlaps the prefix
                             offset_packet(b, 2300, slice(d, 2300, 1700))};
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_EQ(deliver(pkts[i]), 0);
    EXPECT_EQ(rx.held(b), i == pkts.size() - 1);
  }
  EXPECT_EQ(rx.stored(b), d);
  // Further packets of a held block are duplicates.
  EXPECT_EQ(deliver(offset_packet(b, 0, slice(pattern(100, 1), 0, 100))), 0);
  EXPECT_EQ(rx.stored(b), d);
  EXPECT_EQ(rx.sp->blockInfo.nblockAvailable.load(), 1);
}

TEST_F(PeersSplit, WholeBlockIsAdoptedWithoutCopy) {
  const uint32_t b = START + 2;
  Bytes d = pattern(700, 4);
  uint8_t* p = hold_message(in, first_packet(b, 700, d, 3));
  EXPECT_EQ(save_msg_put_block_data(in, rx.sp, p), 0);
  EXPECT_EQ(in->pmsg, nullptr);  // the slot owns it now
  const block_data* bd = &rx.sp->blockInfo.blockData[block_slot(&rx.sp->blockInfo, b)];
  EXPECT_EQ(bd->pdata, p);
  EXPECT_EQ(be16_get(p), 713);  // length back in network order
  EXPECT_EQ(rx.stored(b), d);
  EXPECT_EQ(in->peerQueueSize, 3);
  // The next read does not free the adopted block.
  ScriptSocket* s = (ScriptSocket*)in->psock;
  s->incoming.push_back(peer_msg(MSG_GET_PEER_INFO, Bytes()));
  EXPECT_EQ(speer_read(in, nullptr), MSG_GET_PEER_INFO);
  EXPECT_EQ(rx.stored(b), d);
}

}  // namespace
