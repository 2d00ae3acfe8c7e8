// What a connection that was asked nothing can do to the blocks and the
// rates of a channel: continue a block asked of another connection, or earn
// a download rate (and with it the scheduler's preference) with data the
// channel refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "peer_fixture.h"
#include "spbuf.h"
#include "speer_cand.h"
#include "speer_na.h"
#include "speer_rules.h"

namespace {

struct PeersInject : ::testing::Test {
  Channel ch;
  static constexpr int N = 20;
  static constexpr uint32_t START = 5000;
  static constexpr uint32_t BS = 1000;

  void SetUp() override {
    VirtualClock::install();
    ch.openWindow(N, START);
    ch.sp->streamCurrent.streamInfo.blockSize = BS;
    ch.sp->streamCurrent.streamInfo.blockTime = 100;
    ch.sp->streamCurrent.streamInfo.blockBufferSize = N;
  }
  speer_tag* peerAt(uint32_t ip) {
    FakeSocket* s = nullptr;
    speer_tag* sio = ch.addPeer(&s);
    s->peer.sin_family = AF_INET;
    s->peer.sin_addr.s_addr = htonl(ip);
    s->peer.sin_port = htons(4000);
    return sio;
  }
  static Bytes block(uint32_t b, uint32_t size, size_t data, uint8_t fill) {
    Bytes body;
    append32(body, b);
    append32(body, size);
    body.push_back(0);
    body.resize(body.size() + data, fill);
    return peer_msg(MSG_PUT_BLOCK_DATA, body);
  }
  static Bytes offset(uint32_t b, uint32_t off, size_t data, uint8_t fill) {
    Bytes body;
    append32(body, b);
    append32(body, off << 8);
    body.resize(body.size() + data, fill);
    return peer_msg(MSG_PUT_BLOCK_DATA_OFFSET, body);
  }
  int deliver(speer_tag* sio, const Bytes& m) {
    uint8_t* p = hold_message(sio, m);
    return m[3] == MSG_PUT_BLOCK_DATA_OFFSET ? save_msg_put_block_data_offset(sio, ch.sp, p)
                                             : save_msg_put_block_data(sio, ch.sp, p);
  }
};

// Block b is asked of `honest`, whose first packet arrived; `hostile` was
// asked nothing and sends the rest of b as packets of its own.
TEST_F(PeersInject, ContinuationFromAConnectionNotAskedIsRefused) {
  speer_tag* honest = peerAt(0x7f000002);
  speer_tag* hostile = peerAt(0x7f000009);
  const uint32_t b = START + 4;
  ch.ask(honest, b);
  ASSERT_EQ(deliver(honest, block(b, BS, 400, 0x11)), 0);
  ASSERT_FALSE(ch.held(b));
  const uint32_t usefulBefore = hostile->tmLastUseful;
  EXPECT_EQ(deliver(hostile, offset(b, 400, 600, 0xEE)), 0);
  // The block is not completed with the stranger's bytes ...
  EXPECT_FALSE(ch.held(b)) << "a block asked of one connection was completed by another";
  // ... and the stranger has not become useful by it.
  EXPECT_EQ(hostile->tmLastUseful, usefulBefore);
  if (ch.held(b)) {
    Bytes got = ch.stored(b);
    EXPECT_EQ(got[500], 0x11) << "the stored block carries the stranger's bytes";
  }
}

// A connection that sends only data the channel refuses (blocks out of the
// window, blocks not asked of it) earns no download rate: the rate is what
// the scheduler and the discard rule rank peers by.
TEST_F(PeersInject, RefusedDataEarnsNoRate) {
  speer_tag* hostile = peerAt(0x7f000009);
  for (int i = 0; i < 40; ++i) {
    deliver(hostile, block(START + 10 * N + (uint32_t)i, BS, BS, 0xEE));  // out of the window
    deliver(hostile, block(START + (uint32_t)(i % N), BS, BS, 0xEE));      // not asked
    VirtualClock::advance(60);
  }
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_UNREQUESTED], 40u);
  EXPECT_EQ(hostile->statistic.downloadRate, 0u) << "refused data counted as downloaded";
  EXPECT_EQ(hostile->statistic.dnSum, 0u);
}

// One connection that is asked a dozen blocks answers each with a first
// packet that declares the largest size a block may have, and then keeps
// every one of them growing by a byte before it counts as stalled: the
// partial buffers of all connections together are full, and another
// connection's block in several packets is refused for as long as the
// window holds those blocks.
TEST_F(PeersInject, OneConnectionCannotHoldThePartialBufferWithTrickles) {
  speer_tag* hostile = peerAt(0x7f000009);
  speer_tag* honest = peerAt(0x7f000002);
  const uint32_t biggest = BS * (uint32_t)ch.sp->gcfg.nBlockSizeFactor;
  const int asked = ch.sp->gcfg.nPartialBlocks / ch.sp->gcfg.nBlockSizeFactor;  // 12
  ASSERT_LT(asked, N);
  for (int i = 0; i < asked; ++i) {
    ch.ask(hostile, START + (uint32_t)i);
    ASSERT_EQ(deliver(hostile, block(START + (uint32_t)i, biggest, 1, 0xEE)), 0);
  }
  for (int round = 1; round <= 5; ++round) {
    VirtualClock::advance(ch.sp->gcfg.tmPartialStall);
    for (int i = 0; i < asked; ++i) deliver(hostile, offset(START + (uint32_t)i, (uint32_t)round, 1, 0xEE));
    speer_drop_stalled_partials(ch.sp);
  }
  const uint32_t b = START + (uint32_t)asked;
  ch.ask(honest, b);
  uint32_t refusedBefore = ch.sp->nRefused[SPEER_REFUSED_PARTIALS];  // the hostile's own, over its share
  ASSERT_EQ(deliver(honest, block(b, BS, 500, 0x11)), 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_PARTIALS], refusedBefore)
      << "an honest block in two packets refused: one connection holds the whole partial buffer";
  EXPECT_NE(ch.sp->blockInfo.blockData[block_slot(&ch.sp->blockInfo, b)].pdata, nullptr);
}

// A connection names candidates; the relay through which a reliable-UDP
// connection to them is set up is the connection's address as the socket
// sees it, not the address it claimed in its connect message (else any
// peer turns every channel it talks to into a sender of set-up datagrams at
// an address of its choosing).
TEST_F(PeersInject, RelayOfNamedCandidatesIsTheObservedAddress) {
  ch.glb->ipExternal = htonl(0x09090909);
  ch.sp->ipExternal = htonl(0x09090909);
  speer_tag* hostile = peerAt(0x05050505);  // seen at 5.5.5.5:4000
  memset(&hostile->remotePeer, 0, sizeof hostile->remotePeer);
  hostile->remotePeer.ipExternal = htonl(0xC0000263);  // claims 192.0.2.99:53
  hostile->remotePeer.portExternal = htons(53);
  peerAddr named;
  memset(&named, 0, sizeof named);
  named.peerID[0] = 7;
  named.ipExternal = htonl(0x08080808);
  named.portExternal = htons(4000);
  named.linkType = htons(SPEER_LINK_UDP);
  ASSERT_EQ(save_resource_peers(hostile, ch.sp, &named, 1), 0);
  ASSERT_EQ(queue_size(&ch.sp->peersList), 1);
  const peerAddrList* c = (const peerAddrList*)ch.sp->peersList.head->pdata;
  EXPECT_NE(c->ipFrom, htonl(0xC0000263)) << "the claimed address became the relay";
  EXPECT_TRUE(c->ipFrom == 0 || c->ipFrom == htonl(0x05050505));
  speer_peersList_clear(ch.sp);
}

}  // namespace
