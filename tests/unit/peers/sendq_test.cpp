// The control queue, the pump and the block queue's drop rules against a
// scriptable socket.
#include <gtest/gtest.h>

#include "peer_fixture.h"

namespace {

struct PeersSendQueue : OneConnectionTest<100, 2000> {
  void SetUp() override {
    OneConnectionTest::SetUp();
    sio->blockInfo.blockStart = START;
    sio->blockInfo.nblock = N;
    sio->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
  }
  Bytes control(uint8_t tag) { return peer_msg(MSG_GET_PEER_INFO, Bytes{tag}); }
  int send(const Bytes& m) { return speer_send(sio, m.data(), (int)m.size(), 0); }
  std::vector<uint8_t> queuedTags() {
    std::vector<uint8_t> tags;
    for (queue_elm* e = sio->sndque.head; e; e = e->next) tags.push_back(((uint8_t*)e->pdata)[4]);
    return tags;
  }
};

TEST_F(PeersSendQueue, FiftiethQueuesFiftyFirstRefused) {
  sock->sendpacketScript.assign(1000, 0);  // never writable
  for (int i = 0; i < 49; ++i) ASSERT_EQ(send(control((uint8_t)i)), 0);
  EXPECT_EQ(queue_size(&sio->sndque), 49);
  EXPECT_EQ(send(control(49)), 0);  // 49 queued: a 50th still goes in
  EXPECT_EQ(queue_size(&sio->sndque), 50);
  sio->tmLast = 0;
  EXPECT_EQ(send(control(50)), SPEER_EQUEUEFULL);
  EXPECT_EQ(queue_size(&sio->sndque), 50);
  EXPECT_EQ(sio->tmLast, 0);  // unchanged by a refused message
}

TEST_F(PeersSendQueue, OrderKeptAndNoDuplicate) {
  sock->sendpacketScript = {0};  // the first offer is not taken
  EXPECT_EQ(send(control(1)), 0);
  EXPECT_EQ(queuedTags(), (std::vector<uint8_t>{1}));
  // With 1 waiting: 2 joins the tail, 1 is offered and refused again; only
  // the head moves back.
  sock->sendpacketScript = {-1};
  EXPECT_EQ(send(control(2)), 0);
  EXPECT_EQ(queuedTags(), (std::vector<uint8_t>{1, 2}));
  // Now taken: the head goes out, 3 waits behind 2.
  EXPECT_EQ(send(control(3)), 0);
  ASSERT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(sock->sent[0][4], 1);
  EXPECT_EQ(queuedTags(), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
  ASSERT_EQ(sock->sent.size(), 3u);
  EXPECT_EQ(sock->sent[1][4], 2);
  EXPECT_EQ(sock->sent[2][4], 3);
  EXPECT_EQ(queue_size(&sio->sndque), 0);
}

TEST_F(PeersSendQueue, ConnectionGoneAndBusyFlag) {
  sock->sendpacketScript = {PSOCKET_CLOSED};
  EXPECT_EQ(send(control(1)), SPEER_ESOCK);
  EXPECT_EQ(queue_size(&sio->sndque), 0);
  sock->sendpacketScript = {0};
  EXPECT_EQ(speer_send(sio, control(2).data(), 5, 1), SPEER_ENOTQUEUED);
  EXPECT_EQ(queue_size(&sio->sndque), 0);
  sock->sendpacketScript = {0};
  EXPECT_EQ(send(control(3)), 0);  // not taken now: queued
  sock->sendableResult = -1;
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), SPEER_ESOCK);
  sock->sendableResult = 0;
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
  // A queued message that finds the connection gone ends the pump with -17
  // (the loop closes the connection) instead of being offered for ever.
  sock->sendableResult = 1;
  sock->sendpacketScript = {PSOCKET_CLOSED};
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), SPEER_ESOCK);
}

TEST_F(PeersSendQueue, ControlGoesBeforeBlockData) {
  Bytes data(5000, 0x5a);
  ch.holdBlock(START + 1, data);
  ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 1, 0), 0);
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);  // first packet
  ASSERT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(speer_sndqueBlock_is_sending(sio), 1);
  // While the block is in transfer a control message waits...
  EXPECT_EQ(send(control(7)), 0);
  EXPECT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(queue_size(&sio->sndque), 1);
  // ...and leaves first at the next pump call, then one block packet.
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
  ASSERT_EQ(sock->sent.size(), 3u);
  EXPECT_EQ(sock->sent[1][3], MSG_GET_PEER_INFO);
  EXPECT_EQ(sock->sent[2][3], MSG_PUT_BLOCK_DATA_OFFSET);
  // A block in transfer cannot be withdrawn; a block second in the queue is
  // not looked at.
  ch.holdBlock(START + 2, data);
  ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 2, 0), 0);
  EXPECT_EQ(speer_sndqueBlock_delete(sio, START + 1), SPEER_EAGAIN);
  EXPECT_EQ(speer_sndqueBlock_delete(sio, START + 2), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 2);
}

TEST_F(PeersSendQueue, QueueSizesInAnswersAndPackets) {
  for (uint32_t b = START; b < START + 3; ++b) {
    ch.holdBlock(b, Bytes(100, (uint8_t)b));
    ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, b, 0), 0);
  }
  sock->sendpacketScript = {0};
  EXPECT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 50, -1), 0);  // queued answer
  ASSERT_GE(queue_size(&sio->sndque), 1);
  const uint8_t* answer = (const uint8_t*)sio->sndque.head->pdata;
  EXPECT_EQ(answer[12], 3);  // 3 blocks queued
  EXPECT_EQ(be32_get(answer + 8), 0xFFFFFFFFu);
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);  // the answer, then the head block
  ASSERT_EQ(sock->sent.size(), 2u);
  EXPECT_EQ(sock->sent[1][3], MSG_PUT_BLOCK_DATA);
  EXPECT_EQ(sock->sent[1][12], 2);  // 2 behind it
  // An empty block is answered at once with size 0.
  ch.holdBlock(START + 10, Bytes());
  EXPECT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 10, 0), 0);
  ASSERT_EQ(sock->sent.size(), 3u);
  EXPECT_EQ(sock->sent[2].size(), 13u);
  EXPECT_EQ(be32_get(sock->sent[2].data() + 8), 0u);
}

TEST_F(PeersSendQueue, BlockQueueLimit) {
  ch.holdBlock(START, Bytes(10, 1));
  for (int i = 0; i < 101; ++i) ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, START, 0), 0);
  EXPECT_EQ(speer_msg_put_block_data(sio, ch.sp, START, 0), SPEER_EBLOCKQFULL);
}

// Each drop rule answers the peer that the block is not available.
TEST_F(PeersSendQueue, DropRules) {
  struct Case {
    const char* name;
    uint32_t block;
    uint32_t peerStart;
    bool peerHolds;
    bool peerMap;
  } cases[] = {
      {"left our window", START + 3, START, false, true},
      {"peer already holds it", START + 4, START, true, true},
      {"far past the peer's map", START + 5, 0, false, true},
      {"no map yet, start 0, block at 4n or more", START + 6, 0, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sock->sent.clear();
    ch.openWindow(N, START);
    ch.holdBlock(c.block, Bytes(3000, 9));
    ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, c.block, 0), 0);
    free(sio->blockInfo.blockMap);
    sio->blockInfo.blockMap = c.peerMap ? (uint8_t*)calloc(N, 1) : nullptr;
    sio->blockInfo.blockStart = c.peerStart;
    if (c.peerHolds) sio->blockInfo.blockMap[c.block - c.peerStart] = BLOCK_MAP_HELD;
    if (std::string(c.name) == "left our window") {
      // The window slides past the block.
      ch.sp->blockInfo.blockStart = c.block + 1;
    }
    EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
    EXPECT_EQ(queue_size(&sio->sndqueBlock), 0);
    ASSERT_EQ(sock->sent.size(), 1u);
    EXPECT_EQ(sock->sent[0].size(), 13u);
    EXPECT_EQ(be32_get(sock->sent[0].data() + 4), c.block);
    EXPECT_EQ(be32_get(sock->sent[0].data() + 8), 0xFFFFFFFFu);
  }
  // A block the peer lacks inside its map is sent.
  sock->sent.clear();
  ch.openWindow(N, START);
  ch.holdBlock(START + 7, Bytes(100, 1));
  free(sio->blockInfo.blockMap);
  sio->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
  sio->blockInfo.blockStart = START;
  ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, START + 7, 0), 0);
  EXPECT_EQ(speer_check_sndque(sio, ch.sp), 0);
  ASSERT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(sock->sent[0].size(), 113u);
}

TEST_F(PeersSendQueue, DiscardOnMapAndOnRequest) {
  for (uint32_t b = START; b < START + 4; ++b) {
    ch.holdBlock(b, Bytes(50, 1));
    ASSERT_EQ(speer_msg_put_block_data(sio, ch.sp, b, 0), 0);
  }
  block_info map;
  memset((void*)&map, 0, sizeof map);
  uint8_t bytes[N] = {0};
  bytes[1] = BLOCK_MAP_HELD;  // the peer now holds START + 1
  map.blockStart = START;
  map.nblock = N;
  map.blockMap = bytes;
  EXPECT_EQ(speer_sndqueBlock_discard_map(sio, ch.sp, &map), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 3);
  ASSERT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(be32_get(sock->sent[0].data() + 4), START + 1);
  // Blocks before the requester's window start go.
  EXPECT_EQ(speer_sndqueBlock_discard(sio, ch.sp, START + 3), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 1);
  EXPECT_EQ(be32_get(sock->sent.back().data() + 4), START + 2);
  EXPECT_EQ(speer_sndqueBlock_discard(sio, ch.sp, START + 3), 0);
  EXPECT_EQ(queue_size(&sio->sndqueBlock), 1);
}

TEST_F(PeersSendQueue, NoMessageMeansNotReadable) {
  sock->readableResult = 0;
  EXPECT_EQ(speer_is_no_msg(sio), 1);
  sock->readableResult = 1;
  EXPECT_EQ(speer_is_no_msg(sio), 0);
  sock->readableResult = -1;
  EXPECT_EQ(speer_is_no_msg(sio), 0);
}

}  // namespace
