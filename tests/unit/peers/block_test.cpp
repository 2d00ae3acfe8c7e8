// Block maps, map exchange rules, requests and their serving, withdrawals,
// the new-program message, and hostile input to every block-transfer reader.
#include <gtest/gtest.h>

#include <functional>

#include "peer_fixture.h"
#include "spbuf.h"

namespace {

// Fixture with one peer connection; the base SetUp must run first, and the peer address and port
// are then set on its script socket.
struct PeersBlocks : OneConnectionTest<100, 3000> {
  void SetUp() override {
    OneConnectionTest::SetUp();
    sock->setPeer(htonl(0x7f000009), 4000);
  }
  // Builds a map message: a 32-bit first block, an extra 32-bit window start for
  // MSG_GET_BLOCK_DATA only (START unless extra is given), then a bitmap of (n + 7) / 8 bytes with
  // bit i % 8 of byte i / 8 set for each index. With n = 100 the map is 13 bytes, and index 99
  // sets bit 3 of byte 12.
  Bytes mapMsg(uint8_t type, uint32_t start, const std::vector<int>& set, int n = N, int extra = -1) {
    Bytes body;
    append32(body, start);
    if (type == MSG_GET_BLOCK_DATA) append32(body, extra < 0 ? START : (uint32_t)extra);
    Bytes map((size_t)(n + 7) / 8, 0);
    for (int i : set) map[(size_t)i / 8] |= (uint8_t)(1u << (i % 8));
    body.insert(body.end(), map.begin(), map.end());
    return peer_msg(type, body);
  }
};

// A map read from START + 10 marks the slots of its set bits (0 and 5) as held and leaves the
// others at 0. Windows whose starts differ by exactly N are refused, while N - 1 still overlaps.
TEST_F(PeersBlocks, MapReaderAndWindowOverlap) {
  hold_message(sio, mapMsg(MSG_EXCHANGE_BLOCK_INFO, START + 10, {0, 5, 99}));
  EXPECT_EQ(save_msg_exchange_block_info(sio, ch.sp), 0);
  ASSERT_NE(sio->blockInfo.blockMap, nullptr);
  EXPECT_EQ(sio->blockInfo.blockStart, START + 10);
  EXPECT_EQ(sio->blockInfo.blockMap[0], BLOCK_MAP_HELD);
  EXPECT_EQ(sio->blockInfo.blockMap[5], BLOCK_MAP_HELD);
  EXPECT_EQ(sio->blockInfo.blockMap[1], 0);
  // A successful read records a nonzero time of the last block status.
  EXPECT_NE(sio->tmLastBlockStatus, 0);
  // A window nblock away does not overlap: the connection is closed.
  hold_message(sio, mapMsg(MSG_EXCHANGE_BLOCK_INFO, START + N, {}));
  EXPECT_EQ(save_msg_exchange_block_info(sio, ch.sp), SPEER_ECLOSED);
  hold_message(sio, mapMsg(MSG_EXCHANGE_BLOCK_INFO, START - N, {}));
  EXPECT_EQ(save_msg_exchange_block_info(sio, ch.sp), SPEER_ECLOSED);
  hold_message(sio, mapMsg(MSG_EXCHANGE_BLOCK_INFO, START - N + 1, {}));
  EXPECT_EQ(save_msg_exchange_block_info(sio, ch.sp), 0);
  // Near the wrap of block numbers the windows still overlap.
  ch.openWindow(N, 0xFFFFFFF0u);
  // The window opened at 0xFFFFFFF0 reaches 0x20 after 0x30 steps once the difference wraps modulo
  // 2^32, so this map overlaps it and is accepted.
  hold_message(sio, mapMsg(MSG_EXCHANGE_BLOCK_INFO, 0x20, {}));
  EXPECT_EQ(save_msg_exchange_block_info(sio, ch.sp), 0);
}

// blk_diff reports whether a map is due for this peer. It returns 2 on the first opportunity and
// when a slide forces one, 1 when news makes one due, and 0 otherwise. blk_diff_clear resets the
// count between steps.
TEST_F(PeersBlocks, MapDueRules) {
  ch.sp->gcfg.nExchangeDiff = 1;
  ch.sp->gcfg.nExchangeSlide = 2;
  ch.sp->gcfg.nExchangeForce = 16;
  sio->statistic.uploadRate = 1000;  // a fast peer
  EXPECT_EQ(blk_diff(sio, ch.sp), 2);  // first opportunity: due at once
  blk_diff_clear(sio, ch.sp);
  sio->blockInfo.blockStart = START;  // as its map said
  EXPECT_EQ(blk_diff(sio, ch.sp), 0);
  blk_diff_mark(ch.sp, START + 1);  // the peer lacks it
  EXPECT_EQ(blk_diff(sio, ch.sp), 1);
  blk_diff_clear(sio, ch.sp);
  sio->blockInfo.blockMap[2] = BLOCK_MAP_HELD;  // the peer holds START + 2
  blk_diff_mark(ch.sp, START + 2);
  // A marked block the peer already holds is not news for it.
  EXPECT_EQ(blk_diff(sio, ch.sp), 0);
  blk_diff_mark(ch.sp, START + N + 5);  // just beyond its window
  EXPECT_EQ(blk_diff(sio, ch.sp), 1);
  blk_diff_clear(sio, ch.sp);
  // Only blocks up to one window past the peer's window are counted.
  blk_diff_mark(ch.sp, START + 2 * N);  // far beyond: not counted
  EXPECT_EQ(blk_diff(sio, ch.sp), 0);
  // A slow peer needs two blocks, or a slide of 2 * nExchangeSlide.
  sio->statistic.uploadRate = 10;
  // One block is not enough for a slow peer, and a slide of 3 is also below 2 * nExchangeSlide =
  // 4. The extra slide of 1 that follows reaches 4 and makes the map due.
  blk_diff_mark(ch.sp, START + 3);
  EXPECT_EQ(blk_diff(sio, ch.sp), 0);
  ch.sp->blockInfo.blockStart += 3;
  EXPECT_EQ(blk_diff(sio, ch.sp), 0);
  ch.sp->blockInfo.blockStart += 1;
  EXPECT_EQ(blk_diff(sio, ch.sp), 1);
  blk_diff_clear(sio, ch.sp);
  // Without news, a slide of nExchangeForce forces one.
  ch.sp->blockInfo.blockStart += 16;
  // A total slide of 16 reaches nExchangeForce and gives 2, as on the first opportunity.
  EXPECT_EQ(blk_diff(sio, ch.sp), 2);
  // A second map queued before the first was sent replaces it.
  sock->sendpacketScript.assign(10, 0);
  EXPECT_EQ(speer_msg_exchange_block_info(sio, ch.sp, 0), 0);
  EXPECT_EQ(speer_msg_exchange_block_info(sio, ch.sp, 0), 0);
  EXPECT_EQ(queue_size(&sio->sndque), 1);
}

// The peer's own window is START with N empty slots. We hold START + 1 with 200 bytes and START +
// 2 empty.
TEST_F(PeersBlocks, ServingRequests) {
  sio->blockInfo.blockStart = START;
  sio->blockInfo.nblock = N;
  sio->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
  ch.holdBlock(START + 1, Bytes(200, 1));
  ch.holdBlock(START + 2, Bytes());
  // Held, empty, missing, and (from a map starting past our window) outside.
  hold_message(sio, mapMsg(MSG_GET_BLOCK_DATA, START, {1, 2, 3}));
  EXPECT_EQ(save_msg_get_block_data(sio, ch.sp), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 1);
  // Offset 4 of a sent message is its block number and offset 8 its size. The empty block goes out
  // directly with size 0, and the missing one with 0xFFFFFFFF. Only the 200-byte block waits in
  // the block queue.
  ASSERT_EQ(sock->sent.size(), 2u);
  EXPECT_EQ(be32_get(sock->sent[0].data() + 4), START + 2);
  EXPECT_EQ(be32_get(sock->sent[0].data() + 8), 0u);
  EXPECT_EQ(be32_get(sock->sent[1].data() + 4), START + 3);
  EXPECT_EQ(be32_get(sock->sent[1].data() + 8), 0xFFFFFFFFu);
  hold_message(sio, mapMsg(MSG_GET_BLOCK_DATA, START + N - 1, {0, 1}));
  EXPECT_EQ(save_msg_get_block_data(sio, ch.sp), 0);
  // Two more answers are sent: START + N - 1, and START + N, which lies past our window and is
  // answered with 0xFFFFFFFF.
  ASSERT_EQ(sock->sent.size(), 4u);
  EXPECT_EQ(be32_get(sock->sent[3].data() + 4), START + N);
  EXPECT_EQ(be32_get(sock->sent[3].data() + 8), 0xFFFFFFFFu);
  // The block queue fills while serving: the block is answered as
  // unavailable and serving ends there.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 1, 0), 0);
  ch.holdBlock(START + 4, Bytes(10, 4));
  sock->sent.clear();
  hold_message(sio, mapMsg(MSG_GET_BLOCK_DATA, START, {1, 4, 5}));
  EXPECT_EQ(save_msg_get_block_data(sio, ch.sp), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 101);
  ASSERT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(be32_get(sock->sent[0].data() + 4), START + 4);
  EXPECT_EQ(be32_get(sock->sent[0].data() + 8), 0xFFFFFFFFu);
  // Over the limit already: nothing is answered.
  sock->sent.clear();
  hold_message(sio, mapMsg(MSG_GET_BLOCK_DATA, START, {1, 5}));
  EXPECT_EQ(save_msg_get_block_data(sio, ch.sp), 0);
  EXPECT_TRUE(sock->sent.empty());
  // Older blocks than the requester's window start are dropped.
  hold_message(sio, mapMsg(MSG_GET_BLOCK_DATA, START, {}, N, START + 5));
  EXPECT_EQ(save_msg_get_block_data(sio, ch.sp), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 0);
}

// The slot of START + 4 is set to the nonzero value 20. An unavailable answer is built as block,
// size 0xFFFFFFFF and one byte.
TEST_F(PeersBlocks, NotAvailableMakesBlockRequestableAgain) {
  int slot = block_slot(&ch.sp->blockInfo, START + 4);
  ch.sp->blockInfo.blockMap[slot] = 20;
  Bytes body;
  append32(body, START + 4);
  append32(body, 0xFFFFFFFFu);
  body.push_back(0);
  // From a connection the block was not asked of, the answer changes nothing.
  speer_tag* other = ch.addPeer();
  hold_message(other, peer_msg(MSG_PUT_BLOCK_DATA, body));
  EXPECT_EQ(save_msg_put_block_data(other, ch.sp, other->pmsg), 0);
  EXPECT_EQ(ch.sp->blockInfo.blockMap[slot], 20);
  // Once the block is asked of sio, the same answer clears the slot and drops the outstanding
  // count to 0.
  ch.ask(sio, START + 4);
  hold_message(sio, peer_msg(MSG_PUT_BLOCK_DATA, body));
  EXPECT_EQ(save_msg_put_block_data(sio, ch.sp, sio->pmsg), 0);
  EXPECT_EQ(ch.sp->blockInfo.blockMap[slot], 0);
  EXPECT_EQ(sio->nblockQryTotal, 0) << "no longer outstanding there";
}

TEST_F(PeersBlocks, WithdrawalBeforeAnyMapAndOutsideTheWindow) {
  // No outstanding map yet: nothing happens, nothing is read from it.
  hold_message(sio, mapMsg(MSG_CANCEL_BLOCK, START, {0, 1, 2}));
  EXPECT_EQ(save_msg_cancel_block(sio, ch.sp), 0);
  // With one: outstanding blocks are released, others left alone.
  sio->blockQryTotalMap = (uint8_t*)calloc(N, 1);
  int s5 = block_slot(&ch.sp->blockInfo, START + 5);
  int s6 = block_slot(&ch.sp->blockInfo, START + 6);
  sio->blockQryTotalMap[s5] = BLOCK_MAP_HELD;
  sio->nblockQryTotal = 1;
  ch.sp->blockInfo.blockMap[s5] = 30;
  ch.sp->blockInfo.blockMap[s6] = 30;
  // Both slots hold 30, but only the outstanding one is released; slot s6 was never asked of this
  // connection.
  hold_message(sio, mapMsg(MSG_CANCEL_BLOCK, START, {5, 6}));
  EXPECT_EQ(save_msg_cancel_block(sio, ch.sp), 0);
  EXPECT_EQ(sio->blockQryTotalMap[s5], 0);
  EXPECT_EQ(sio->nblockQryTotal, 0);
  EXPECT_EQ(ch.sp->blockInfo.blockMap[s5], 0);
  EXPECT_EQ(ch.sp->blockInfo.blockMap[s6], 30);
  // A block outside the window that aliases an outstanding slot is ignored.
  sio->blockQryTotalMap[s5] = BLOCK_MAP_HELD;
  sio->nblockQryTotal = 1;
  // The map starts at START + N, so its bit 5 names block START + N + 5.
  hold_message(sio, mapMsg(MSG_CANCEL_BLOCK, START + N, {5}));
  EXPECT_EQ(save_msg_cancel_block(sio, ch.sp), 0);
  EXPECT_EQ(sio->blockQryTotalMap[s5], BLOCK_MAP_HELD);
  // Short: ignored.
  Bytes shortMsg = mapMsg(MSG_CANCEL_BLOCK, START, {5});
  shortMsg.resize(shortMsg.size() - 1);
  be16_put(shortMsg.data(), (uint16_t)shortMsg.size());
  hold_message(sio, shortMsg);
  EXPECT_EQ(save_msg_cancel_block(sio, ch.sp), 0);
  EXPECT_EQ(sio->blockQryTotalMap[s5], BLOCK_MAP_HELD);
}

// Body layout: stream type, the value 800000, blockSize, blockTime, a 16-bit 5, a 16-bit nblock,
// blockStart, and then hdr header bytes 'a', 'b' and so on. The fixed part is 24 bytes, which
// makes 28 with the 4-byte message header.
Bytes header_msg(uint8_t type, uint32_t stype, uint32_t blockSize, uint32_t blockTime, uint16_t nblock,
                 uint32_t blockStart, size_t hdr = 4) {
  Bytes body;
  append32(body, stype);
  append32(body, 800000);
  append32(body, blockSize);
  append32(body, blockTime);
  append16(body, 5);
  append16(body, nblock);
  append32(body, blockStart);
  for (size_t i = 0; i < hdr; ++i) body.push_back((uint8_t)('a' + i));
  return peer_msg(type, body);
}

// As the cases show: types 0 and 5 are refused and 1 and 4 accepted. blockTime must be between 2
// and 3600000, nblock between 2 and 928, and blockSize below 16 MiB. -26 is the refusal code.
TEST_F(PeersBlocks, StreamParameterValidator) {
  struct Case {
    const char* name;
    Bytes msg;
    int want;
  } cases[] = {
      {"good", header_msg(29, 1, 100000, 1000, 100, 5), 0},
      {"type 0", header_msg(29, 0, 100000, 1000, 100, 5), -26},
      {"type 5", header_msg(29, 5, 100000, 1000, 100, 5), -26},
      {"type 4", header_msg(29, 4, 100000, 1000, 100, 5), 0},
      {"blockTime 0", header_msg(29, 1, 100000, 0, 100, 5), -26},
      {"blockTime 1", header_msg(29, 1, 100000, 1, 100, 5), -26},
      {"blockTime 2", header_msg(29, 1, 100000, 2, 100, 5), 0},
      {"blockTime 3600000", header_msg(29, 1, 100000, 3600000, 100, 5), 0},
      {"blockTime 3600001", header_msg(29, 1, 100000, 3600001, 100, 5), -26},
      {"nblock 0", header_msg(29, 1, 100000, 1000, 0, 5), -26},
      {"nblock 1", header_msg(29, 1, 100000, 1000, 1, 5), -26},
      {"nblock 2", header_msg(29, 1, 100000, 1000, 2, 5), 0},
      {"nblock 928", header_msg(29, 1, 100000, 1000, 928, 5), 0},
      {"nblock 929", header_msg(29, 1, 100000, 1000, 929, 5), -26},
      {"nblock 65535", header_msg(29, 1, 100000, 1000, 65535, 5), -26},
      {"blockSize 16 MiB", header_msg(29, 1, 16u << 20, 1000, 100, 5), -26},
      {"blockSize below 16 MiB", header_msg(29, 1, (16u << 20) - 1, 1000, 100, 5), 0},
      {"no header bytes", header_msg(29, 1, 100000, 1000, 100, 5, 0), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_info si;
    EXPECT_EQ(speer_stream_info_check(c.msg.data(), (int)c.msg.size(), &si, 0), c.want);
    // The window's opening applies the same one check to the same parameters.
    msg_put_stream_header h;
    ASSERT_EQ(msg_put_stream_header_read(c.msg.data(), c.msg.size(), &h), 0);
    Channel fresh;
    fresh.sp->streamCurrent.streamInfo = h.streamInfo;
    // A window opens only for accepted parameters and only once. Its nblock is taken from
    // blockBufferSize, and it stays 0 on refusal.
    EXPECT_EQ(spdata_init_block_sc(fresh.sp), c.want == 0 ? 0 : -1);
    EXPECT_EQ(spdata_init_block_so(fresh.sp), -1) << "opened once at most";
    EXPECT_EQ(fresh.sp->blockInfo.nblock.load(), c.want == 0 ? (int32_t)h.streamInfo.blockBufferSize : 0);
    // Each case gets a fresh channel whose window is freed here, so every case starts without one.
    spbuf_free_window(fresh.sp);
  }
  Bytes good = header_msg(29, 1, 100000, 1000, 100, 5);
  // Every length below the 28-byte fixed part is refused.
  for (int len = 0; len < 28; ++len) EXPECT_EQ(speer_stream_info_check(good.data(), len, nullptr, 0), -26);
  // With nblock 100, a last argument of 100 passes and 99 is refused.
  EXPECT_EQ(speer_stream_info_check(good.data(), (int)good.size(), nullptr, 100), 0);
  EXPECT_EQ(speer_stream_info_check(good.data(), (int)good.size(), nullptr, 99), -26);
}

// Keeps the first n bytes but leaves the length field as it was. The callers rewrite it where
// needed.
Bytes truncated(Bytes m, size_t n) {
  m.resize(n);
  return m;
}

// The current program starts at block 500 with a window of N. A second peer shows what gets
// forwarded.
TEST_F(PeersBlocks, NewProgram) {
  ch.sp->streamCurrent.streamInfo.blockStart = 500;
  ch.sp->streamCurrent.streamInfo.blockBufferSize = N;
  ScriptSocket* otherSock = nullptr;
  ch.addPeer(&otherSock);
  struct Case {
    const char* name;
    Bytes msg;
  } refused[] = {
      {"not after the current start", header_msg(45, 1, 100000, 1000, N, 500)},
      {"another window size", header_msg(45, 1, 100000, 1000, N + 1, 600)},
      {"blockTime 0", header_msg(45, 1, 100000, 0, N, 600)},
      {"short", truncated(header_msg(45, 1, 100000, 1000, N, 600), 20)},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    Bytes m = c.msg;
    // The length field is set to the message's real size, so the short case is seen as 20 bytes.
    be16_put(m.data(), (uint16_t)m.size());
    hold_message(sio, m);
    EXPECT_EQ(save_msg_new_resource_header(sio, ch.sp), 0);
    EXPECT_EQ(ch.sp->streamNew.header, nullptr);
    EXPECT_TRUE(otherSock->sent.empty()) << "a refused program is not forwarded";
  }
  // A program starting at 600 with the same window size and 6 header bytes is stored. It is
  // forwarded byte for byte to the other peer only.
  hold_message(sio, header_msg(45, 3, 50000, 500, N, 600, 6));
  EXPECT_EQ(save_msg_new_resource_header(sio, ch.sp), 0);
  ASSERT_NE(ch.sp->streamNew.header, nullptr);
  EXPECT_EQ(ch.sp->streamNew.sizeHeader, 6);
  EXPECT_EQ(ch.sp->streamNew.streamInfo.blockStart, 600u);
  EXPECT_EQ(ch.sp->streamNew.streamInfo.blockTime, 500u);
  EXPECT_TRUE(sock->sent.empty());  // not back to where it came from
  ASSERT_EQ(otherSock->sent.size(), 1u);
  EXPECT_EQ(otherSock->sent[0], header_msg(45, 3, 50000, 500, N, 600, 6));
  // A second one while the switch is pending is ignored.
  hold_message(sio, header_msg(45, 1, 50000, 500, N, 700, 6));
  EXPECT_EQ(save_msg_new_resource_header(sio, ch.sp), 0);
  EXPECT_EQ(ch.sp->streamNew.streamInfo.blockStart, 600u);
  EXPECT_EQ(otherSock->sent.size(), 1u);
}

// Every block-transfer reader at every length below its fixed part, and
// with hostile fields, under the sanitizers: refused or ignored, never read
// past the end, and nothing becomes held.
TEST_F(PeersBlocks, HostileInputTable) {
  typedef std::function<int()> Reader;
  struct Entry {
    const char* name;
    Bytes full;
    // minLen is the reader's fixed part. shortResult is -26 for readers that refuse a short
    // message and 0 for those that ignore it.
    int minLen;
    Reader read;
    int shortResult;
  };
  auto pbd = [&] { return save_msg_put_block_data(sio, ch.sp, sio->pmsg); };
  auto pbo = [&] { return save_msg_put_block_data_offset(sio, ch.sp, sio->pmsg); };
  // Message 61 is block, size and one byte (4 + 4 + 1 + 4 = 13 with the header). Message 62 is
  // block and a 32-bit field (12).
  Bytes block61;
  append32(block61, START + 1);
  append32(block61, 10);
  block61.push_back(0);
  Bytes block62;
  append32(block62, START + 1);
  append32(block62, 5u << 8);
  // m is the bitmap size in bytes. Message 60 needs 4 more than 41 and 91 for its window start.
  const int m = (N + 7) / 8;
  Entry entries[] = {
      {"61", peer_msg(61, block61), 13, pbd, -26},
      {"62", peer_msg(62, block62), 12, pbo, -26},
      {"41", mapMsg(41, START, {1}), 8 + m, [&] { return save_msg_exchange_block_info(sio, ch.sp); }, -26},
      {"60", mapMsg(60, START, {1}), 12 + m, [&] { return save_msg_get_block_data(sio, ch.sp); }, -26},
      {"91", mapMsg(91, START, {1}), 8 + m, [&] { return save_msg_cancel_block(sio, ch.sp); }, 0},
      {"45", header_msg(45, 1, 10, 1000, N, START + 50), 28, [&] { return save_msg_new_resource_header(sio, ch.sp); }, 0},
  };
  ch.sp->streamCurrent.streamInfo.blockStart = START;
  // A block answer only counts from a connection it was asked of, so START + 1 is asked of sio to
  // let the block readers reach their data path.
  ch.ask(sio, START + 1);
  for (auto& e : entries) {
    for (int len = 4; len < e.minLen; ++len) {
      SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(len));
      // An exact-size allocation, so that a read past msgLen is caught.
      Bytes cut(e.full.begin(), e.full.begin() + len);
      // The cut message's own length field matches its size, so the reader is bounded by len
      // alone.
      be16_put(cut.data(), (uint16_t)len);
      hold_message(sio, cut);
      EXPECT_EQ(e.read(), e.shortResult);
      // Nothing becomes held and no new program is stored at any cut length.
      EXPECT_EQ(ch.sp->blockInfo.nblockAvailable.load(), 0);
      EXPECT_EQ(ch.sp->streamNew.header, nullptr);
    }
  }
  // Hostile block fields.
  struct Field {
    const char* name;
    uint32_t block, size;
    size_t data;
  } fields[] = {
      {"size above 16 MiB", START + 1, (16u << 20) + 1, 100},
      {"size near 2^32", START + 1, 0xFFFFFFF3u, 100},
      {"before the window", START - 1, 10, 10},
      {"after the window", START + N, 10, 10},
      {"far away", 0x80000000u, 10, 10},
  };
  for (auto& f : fields) {
    SCOPED_TRACE(f.name);
    Bytes body;
    append32(body, f.block);
    append32(body, f.size);
    body.push_back(0);
    body.resize(body.size() + f.data, 0x77);
    hold_message(sio, peer_msg(61, body));
    EXPECT_EQ(pbd(), 0);
    Bytes off;
    append32(off, f.block);
    // The 62 message carries 0xFFFFFF00 in its second field for every hostile block number.
    append32(off, 0xFFFFFF00u);
    off.resize(off.size() + f.data, 0x77);
    hold_message(sio, peer_msg(62, off));
    EXPECT_EQ(pbo(), 0);
    EXPECT_EQ(ch.sp->blockInfo.nblockAvailable.load(), 0);
  }
  // Readers before the window exists (no header yet) do nothing.
  ch.closeWindow();
  for (auto& e : entries) {
    hold_message(sio, e.full);
    EXPECT_LE(e.read(), 0);
  }
}

}  // namespace
