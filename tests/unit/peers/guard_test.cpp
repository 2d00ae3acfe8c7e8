// What a channel takes from one peer: block data only for blocks asked of
// that connection, block sizes bounded by the stream's, stalled partial
// blocks dropped, the partial buffers bounded together, new programs only
// from a connection trusted with them, and blocks served to one address only
// up to its request-rate budget; and what a connection asked nothing cannot
// do: continue a block asked of another, earn a rate with refused data, hold
// the partial buffer, or name a relay it only claims.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "peer_fixture.h"
#include "spbuf.h"
#include "speer_cand.h"
#include "speer_na.h"
#include "speer_rules.h"

namespace {

struct PeersGuard : ::testing::Test {
  Channel ch;
  static constexpr int N = 20;
  static constexpr uint32_t START = 5000;
  static constexpr uint32_t BS = 1000;  // the stream's blockSize

  void SetUp() override {
    VirtualClock::install();
    ch.openWindow(N, START);
    ch.sp->streamCurrent.streamInfo.blockSize = BS;
    ch.sp->streamCurrent.streamInfo.blockTime = 100;
    ch.sp->streamCurrent.streamInfo.blockBufferSize = N;
  }
  speer_tag* peerAt(uint32_t ip, uint16_t port = 4000, FakeSocket** out = nullptr, int state = SPEER_STATE_OUT) {
    FakeSocket* s = nullptr;
    speer_tag* sio = ch.addPeer(&s);
    s->peer.sin_family = AF_INET;
    s->peer.sin_addr.s_addr = htonl(ip);
    s->peer.sin_port = htons(port);
    sio->state = state;
    if (out) *out = s;
    return sio;
  }
  static Bytes block(uint32_t b, uint32_t size, size_t data, uint8_t fill = 0x33) {
    Bytes body;
    append32(body, b);
    append32(body, size);
    body.push_back(0);
    body.resize(body.size() + data, fill);
    return peer_msg(MSG_PUT_BLOCK_DATA, body);
  }
  static Bytes offset(uint32_t b, uint32_t off, size_t data, uint8_t fill = 0x34) {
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
  int countdown(uint32_t b) { return spbuf_slot_countdown(&ch.sp->blockInfo, block_slot(&ch.sp->blockInfo, b)); }
  bool outstanding(speer_tag* sio, uint32_t b) {
    return sio->blockQryTotalMap && (sio->blockQryTotalMap[block_slot(&ch.sp->blockInfo, b)] & BLOCK_MAP_HELD);
  }
  const block_data* slot(uint32_t b) { return &ch.sp->blockInfo.blockData[block_slot(&ch.sp->blockInfo, b)]; }
};

// Which block messages are taken, by whom they were asked of and their size.
TEST_F(PeersGuard, BlockDataOnlyForBlocksAskedOfThatConnection) {
  struct Case {
    const char* name;
    bool askThis, askOther;
    uint32_t size;
    size_t data;
    bool held, partial;
    int countdownAfter;  // -1: 63, the block is arriving
    int refusedKind;     // -1: none
  } cases[] = {
      {"asked, whole", true, false, 300, 300, true, false, 0, -1},
      {"asked, first packet", true, false, 4 * BS, 100, false, true, -1, -1},
      {"not asked", false, false, 300, 300, false, false, 7, SPEER_REFUSED_UNREQUESTED},
      {"asked of another connection", false, true, 300, 300, false, false, 7, SPEER_REFUSED_UNREQUESTED},
      {"not asked, first packet", false, false, 40000, 1, false, false, 7, SPEER_REFUSED_UNREQUESTED},
      {"asked, empty", true, false, 0, 0, false, false, 0, SPEER_REFUSED_SIZE},
      {"asked, above four stream blocks", true, false, 4 * BS + 1, 100, false, false, 0, SPEER_REFUSED_SIZE},
      {"asked, 16 MiB - 1", true, false, (16u << 20) - 1, 1, false, false, 0, SPEER_REFUSED_SIZE},
      {"not asked, unavailable", false, false, SPEER_BLOCK_UNAVAILABLE, 0, false, false, 7, -1},
      {"asked, unavailable", true, false, SPEER_BLOCK_UNAVAILABLE, 0, false, false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch.openWindow(N, START);
    speer_tag* a = peerAt(0x7f000002, 4000);
    speer_tag* other = peerAt(0x7f000003, 4000);
    const uint32_t b = START + 3;
    spbuf_slot_set_countdown(&ch.sp->blockInfo, block_slot(&ch.sp->blockInfo, b), 7);
    if (c.askThis) ch.ask(a, b);
    if (c.askOther) ch.ask(other, b);
    uint32_t before[SPEER_REFUSED_KINDS];
    memcpy(before, ch.sp->nRefused, sizeof before);
    EXPECT_EQ(deliver(a, block(b, c.size, c.data)), 0);
    EXPECT_EQ(ch.held(b), c.held);
    EXPECT_EQ(slot(b)->pdata != nullptr, c.held || c.partial);
    EXPECT_EQ(countdown(b), c.countdownAfter < 0 ? 63 : c.countdownAfter);
    for (int k = 0; k < SPEER_REFUSED_KINDS; ++k)
      EXPECT_EQ(ch.sp->nRefused[k] - before[k], k == c.refusedKind ? 1u : 0u) << "kind " << k;
    // A refused answer of the connection asked leaves the block to others.
    if (c.askThis && !c.held && !c.partial) {
      EXPECT_FALSE(outstanding(a, b));
    }
    if (c.askOther) {
      EXPECT_TRUE(outstanding(other, b));
    }
    while (speer_tag* p = (speer_tag*)queue_get(&ch.sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, ch.sp);
  }
}

TEST_F(PeersGuard, StalledPartialIsDroppedAndAskedElsewhere) {
  speer_tag* a = peerAt(0x7f000002, 4000);
  speer_tag* b2 = peerAt(0x7f000003, 4000);
  const uint32_t b = START + 2;
  ch.ask(a, b);
  ch.ask(b2, b);
  ASSERT_EQ(deliver(a, block(b, 3000, 1000)), 0);
  ASSERT_NE(slot(b)->pdata, nullptr);
  // Growing keeps it.
  VirtualClock::advance(4000);
  ASSERT_EQ(deliver(a, offset(b, 1000, 500)), 0);
  VirtualClock::advance(ch.sp->gcfg.tmPartialStall);
  EXPECT_EQ(speer_drop_stalled_partials(ch.sp), 0);
  EXPECT_NE(slot(b)->pdata, nullptr);
  VirtualClock::advance(1);
  EXPECT_EQ(speer_drop_stalled_partials(ch.sp), 1);
  EXPECT_EQ(slot(b)->pdata, nullptr);
  EXPECT_EQ(countdown(b), 0);
  EXPECT_FALSE(outstanding(a, b));
  EXPECT_FALSE(outstanding(b2, b));
  EXPECT_EQ(a->nblockQryTotal, 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_STALLED], 1u);
  // The rest of the old transfer finds nothing to continue.
  EXPECT_EQ(deliver(a, offset(b, 1500, 1500)), 0);
  EXPECT_FALSE(ch.held(b));
  // Asked again, it is taken from the start.
  ch.ask(b2, b);
  EXPECT_EQ(deliver(b2, block(b, 1000, 1000)), 0);
  EXPECT_TRUE(ch.held(b));
}

TEST_F(PeersGuard, PartialBlocksTogetherStayWithinTheirBound) {
  ch.sp->gcfg.nPartialBlocks = 6;  // 6000 bytes of partial blocks in all, 3000 from one connection
  speer_tag* a = peerAt(0x7f000002, 4000);
  speer_tag* other = peerAt(0x7f000003, 4000);
  for (uint32_t b = START; b < START + 5; ++b) ch.ask(a, b);
  for (uint32_t b = START + 5; b < START + 8; ++b) ch.ask(other, b);
  EXPECT_EQ(deliver(a, block(START, 2000, 10)), 0);
  EXPECT_EQ(deliver(a, block(START + 1, 1000, 10)), 0);
  EXPECT_NE(slot(START + 1)->pdata, nullptr);
  EXPECT_EQ(deliver(a, block(START + 2, 1, 0)), 0);  // one byte more than one connection's share
  EXPECT_EQ(slot(START + 2)->pdata, nullptr);
  EXPECT_EQ(countdown(START + 2), 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_PARTIALS], 1u);
  // Another connection has a share of its own, up to the bound of all.
  EXPECT_EQ(deliver(other, block(START + 5, 3000, 10)), 0);
  EXPECT_NE(slot(START + 5)->pdata, nullptr);
  EXPECT_EQ(deliver(other, block(START + 6, 1, 0)), 0);  // one byte more than all together
  EXPECT_EQ(slot(START + 6)->pdata, nullptr);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_PARTIALS], 2u);
  // A whole block needs no partial buffer; a completed one frees its share.
  EXPECT_EQ(deliver(a, block(START + 3, 100, 100)), 0);
  EXPECT_TRUE(ch.held(START + 3));
  EXPECT_EQ(deliver(a, offset(START + 1, 10, 990)), 0);
  EXPECT_TRUE(ch.held(START + 1));
  ch.ask(a, START + 2);
  EXPECT_EQ(deliver(a, block(START + 2, 1000, 10)), 0);
  EXPECT_NE(slot(START + 2)->pdata, nullptr);
}

TEST_F(PeersGuard, NewProgramOnlyFromTheListedSourceOrTheHeadersConnection) {
  ch.sp->streamCurrent.streamInfo.blockStart = 100;
  struct Case {
    const char* name;
    uint32_t ip;
    uint16_t port;
    int state;
    bool taken;
  } cases[] = {
      {"the listed source", 0x0a000001, 3960, SPEER_STATE_OUT, true},
      {"the listed source's address, inbound", 0x0a000001, 3960, SPEER_STATE_IN, false},
      {"another port of the source's address", 0x0a000001, 3961, SPEER_STATE_OUT, false},
      {"the header's connection", 0x0a000005, 7000, SPEER_STATE_IN, true},
      {"any other peer", 0x0a000009, 7000, SPEER_STATE_OUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch.sp->ipSource = htonl(0x0a000001);
    ch.sp->portSource = htons(3960);
    ch.sp->ipHeaderFrom = htonl(0x0a000005);
    ch.sp->portHeaderFrom = htons(7000);
    FakeSocket* otherSock = nullptr;
    peerAt(0x0a000077, 1234, &otherSock);
    speer_tag* sio = peerAt(c.ip, c.port, nullptr, c.state);
    Bytes m = peer_msg(MSG_NEW_RESOURCE_HEADER, {});
    Bytes body;
    append32(body, 1);
    append32(body, 320000);
    append32(body, BS);
    append32(body, 100);
    append16(body, 0);
    append16(body, N);
    append32(body, 200);
    body.insert(body.end(), {9, 9, 9});
    m = peer_msg(MSG_NEW_RESOURCE_HEADER, body);
    hold_message(sio, m);
    EXPECT_EQ(save_msg_new_resource_header(sio, ch.sp), 0);
    EXPECT_EQ(ch.sp->streamNew.header != nullptr, c.taken);
    EXPECT_EQ(otherSock->sent.size(), c.taken ? 1u : 0u) << "forwarded only when taken";
    if (c.taken) {
      // The announcer now stands for the next program's header.
      EXPECT_EQ(ch.sp->ipHeaderFrom, htonl(c.ip));
      EXPECT_EQ(ch.sp->portHeaderFrom, htons(c.port));
    }
    free(ch.sp->streamNew.header);
    ch.sp->streamNew.header = nullptr;
    while (speer_tag* p = (speer_tag*)queue_get(&ch.sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, ch.sp);
  }
}

// One window at once, then nRequestRateFactor times the stream rate, per
// observed address.
TEST_F(PeersGuard, BlocksServedToOneAddressWithinItsBudget) {
  for (uint32_t b = START; b < START + N; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
  FakeSocket *s1, *s2, *s3;
  speer_tag* a1 = peerAt(0x7f000002, 4000, &s1);
  speer_tag* a2 = peerAt(0x7f000002, 4001, &s2);  // the same address
  speer_tag* o = peerAt(0x7f000003, 4000, &s3);
  auto unavailable = [](FakeSocket* s) {
    int n = 0;
    for (const Bytes& m : s->sent)
      if (m.size() == 13 && m[3] == MSG_PUT_BLOCK_DATA && be32_get(m.data() + 8) == SPEER_BLOCK_UNAVAILABLE) ++n;
    return n;
  };
  for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(a1, ch.sp, b, 0), 0);
  EXPECT_EQ(queue_size(&a1->sndqueBlock), N);  // the whole window
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), 0);  // the address's budget is spent
  EXPECT_EQ(unavailable(s2), 1);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_REQUESTS], 1u);
  EXPECT_EQ(speer_msg_put_block_data(o, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&o->sndqueBlock), 1);  // another address has its own
  // 4 x 1000 bytes per 100 ms: one block after 25 ms, not before.
  VirtualClock::advance(24);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START + 1, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), 0);
  VirtualClock::advance(1);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START + 1, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), 1);
  EXPECT_NE(a2->tmLastUseful, 0u) << "a block queued for it";
  // The budget refills up to one window, no further.
  VirtualClock::advance(60000);
  for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(a2, ch.sp, b, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), 1 + N);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), 1 + N);
}

// All addresses together: two windows at once, then nUploadRateFactor times
// the stream rate, shared among the addresses asking, so that many
// addresses cannot drain the upload; an address asking alone afterwards
// still gets its own rate.
TEST_F(PeersGuard, ManyAddressesShareOneUploadBound) {
  for (uint32_t b = START; b < START + N; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
  std::vector<speer_tag*> many;
  for (uint32_t a = 0; a < 12; ++a) many.push_back(peerAt(0x0a000001 + a));
  ch.sp->gcfg.nUploadRateFactor = 8;  // as the source sets it
  auto queued = [&]() {
    size_t n = 0;
    for (speer_tag* p : many) n += (size_t)queue_size(&p->sndqueBlock);
    return n;
  };
  auto askAll = [&]() {
    for (speer_tag* p : many)
      for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(p, ch.sp, b, 0), 0);
  };
  askAll();
  EXPECT_EQ(queued(), 2u * N) << "more than two windows at once";
  // 8 x 10000 bytes/s for 1 s: 80 blocks in all, however many addresses ask.
  for (int t = 0; t < 10; ++t) {
    VirtualClock::advance(100);
    askAll();
  }
  EXPECT_LE(queued(), 2u * N + 80u + 12u);
  EXPECT_GE(queued(), 2u * N + 60u) << "the bound starves the addresses that ask";
  // Each address got about its share, none most of it.
  for (speer_tag* p : many) EXPECT_LE(queue_size(&p->sndqueBlock), N + 12) << "one address took most of the bound";
}

// With a servable check set (the source's), a block it approves is queued,
// one it refuses is answered unavailable, and a request it marks unanswered
// costs no upload at all.
TEST_F(PeersGuard, ServableCheckQueuesRefusesOrIgnores) {
  for (uint32_t b = START; b < START + 3; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
  ch.sp->blockServable = [](speer_data*, speer_tag*, uint32_t b) -> int { return b == START ? 1 : b == START + 1 ? 0 : -1; };
  FakeSocket* s = nullptr;
  speer_tag* p = peerAt(0x7f000002, 4000, &s);
  for (uint32_t b = START; b < START + 3; ++b) ASSERT_EQ(speer_msg_put_block_data(p, ch.sp, b, 0), 0);
  EXPECT_EQ(queue_size(&p->sndqueBlock), 1);
  ASSERT_EQ(s->sent.size(), 1u) << "the unanswered request was answered";
  EXPECT_EQ(be32_get(s->sent[0].data() + 4), START + 1);
  EXPECT_EQ(be32_get(s->sent[0].data() + 8), (uint32_t)SPEER_BLOCK_UNAVAILABLE);
  ch.sp->blockServable = nullptr;
}

// The bound of all addresses together is off by default: a client's upload
// is its own link's, and twelve peers of an honest swarm each take a window.
TEST_F(PeersGuard, UploadBoundIsOffByDefault) {
  ASSERT_EQ(ch.sp->gcfg.nUploadRateFactor, 0);
  for (uint32_t b = START; b < START + N; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
  std::vector<speer_tag*> many;
  for (uint32_t a = 0; a < 12; ++a) many.push_back(peerAt(0x0a000001 + a));
  for (speer_tag* p : many)
    for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(p, ch.sp, b, 0), 0);
  for (speer_tag* p : many) EXPECT_EQ((size_t)queue_size(&p->sndqueBlock), (size_t)N);
}

// Block b is asked of `honest`, whose first packet arrived; `hostile` was
// asked nothing and sends the rest of b as packets of its own.
TEST_F(PeersGuard, ContinuationFromAConnectionNotAskedIsRefused) {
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
TEST_F(PeersGuard, RefusedDataEarnsNoRate) {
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
TEST_F(PeersGuard, OneConnectionCannotHoldThePartialBufferWithTrickles) {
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
TEST_F(PeersGuard, RelayOfNamedCandidatesIsTheObservedAddress) {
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
