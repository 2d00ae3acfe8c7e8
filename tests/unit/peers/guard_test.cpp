// What a channel takes from one peer: block data only for blocks asked of
// that connection, block sizes bounded by what the window holds, stalled partial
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
#include "speer_verify.h"
#include "spframe.h"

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
  // Unlinks the connection from the slot's peers and closes it, as the loop does.
  void closePeer(speer_tag* p) {
    queue_elm* e = ch.sp->peers.head;
    while (e && e->pdata != p) e = e->next;
    ASSERT_NE(e, nullptr);
    queue_del(&ch.sp->peers, e);
    speer_close(p, ch.sp);
  }
  speer_tag* peerAt(uint32_t ip, uint16_t port = 4000, ScriptSocket** out = nullptr, int state = SPEER_STATE_OUT) {
    ScriptSocket* s = nullptr;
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
      {"asked, empty: held without data", true, false, 0, 0, true, false, 0, -1},
      {"asked, a burst of four stream blocks and more", true, false, 4 * BS + 1, 100, false, true, -1, -1},
      {"asked, more than the window holds", true, false, N * BS + 1, 100, false, false, 0, SPEER_REFUSED_SIZE},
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
    EXPECT_EQ(slot(b)->pdata != nullptr, (c.held && c.size > 0) || c.partial);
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
  ch.sp->gcfg.nPartialBlocks = 60;  // 60000 bytes of partial blocks in all, 30000 from one connection
  speer_tag* a = peerAt(0x7f000002, 4000);
  speer_tag* other = peerAt(0x7f000003, 4000);
  for (uint32_t b = START; b < START + 5; ++b) ch.ask(a, b);
  for (uint32_t b = START + 5; b < START + 8; ++b) ch.ask(other, b);
  EXPECT_EQ(deliver(a, block(START, 20000, 10)), 0);
  EXPECT_EQ(deliver(a, block(START + 1, 10000, 10)), 0);
  EXPECT_NE(slot(START + 1)->pdata, nullptr);
  EXPECT_EQ(deliver(a, block(START + 2, 1, 0)), 0);  // one byte more than one connection's share
  EXPECT_EQ(slot(START + 2)->pdata, nullptr);
  EXPECT_EQ(countdown(START + 2), 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_PARTIALS], 1u);
  // Another connection has a share of its own, up to the bound of all.
  EXPECT_EQ(deliver(other, block(START + 5, 20000, 10)), 0);
  EXPECT_EQ(deliver(other, block(START + 7, 10000, 10)), 0);
  EXPECT_NE(slot(START + 7)->pdata, nullptr);
  EXPECT_EQ(deliver(other, block(START + 6, 1, 0)), 0);  // one byte more than all together
  EXPECT_EQ(slot(START + 6)->pdata, nullptr);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_PARTIALS], 2u);
  // A whole block needs no partial buffer; a completed one frees its share.
  EXPECT_EQ(deliver(a, block(START + 3, 100, 100)), 0);
  EXPECT_TRUE(ch.held(START + 3));
  EXPECT_EQ(deliver(a, offset(START + 1, 10, 9990)), 0);
  EXPECT_TRUE(ch.held(START + 1));
  ch.ask(a, START + 2);
  EXPECT_EQ(deliver(a, block(START + 2, 1000, 10)), 0);
  EXPECT_NE(slot(START + 2)->pdata, nullptr);
}

// Per connection an address holds, one window at once, then
// nRequestRateFactor times the stream rate: two connections behind one
// address draw as two at two addresses would, and no more.
TEST_F(PeersGuard, BlocksServedToOneAddressWithinItsBudget) {
  for (uint32_t b = START; b < START + N; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
  ScriptSocket *s1, *s2, *s3;
  speer_tag* a1 = peerAt(0x7f000002, 4000, &s1);
  speer_tag* a2 = peerAt(0x7f000002, 4001, &s2);  // the same address
  speer_tag* o = peerAt(0x7f000003, 4000, &s3);
  auto unavailable = [](ScriptSocket* s) {
    int n = 0;
    for (const Bytes& m : s->sent)
      if (m.size() == 13 && m[3] == MSG_PUT_BLOCK_DATA && be32_get(m.data() + 8) == SPEER_BLOCK_UNAVAILABLE) ++n;
    return n;
  };
  for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(a1, ch.sp, b, 0), 0);
  for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(a2, ch.sp, b, 0), 0);
  EXPECT_EQ(queue_size(&a1->sndqueBlock), N);  // a window each
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N);
  EXPECT_EQ(unavailable(s2), 0);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N);  // the address's budget is spent
  EXPECT_EQ(unavailable(s2), 1);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_REQUESTS], 1u);
  EXPECT_EQ(speer_msg_put_block_data(o, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&o->sndqueBlock), 1);  // another address has its own
  // 2 connections x 4 x 1000 bytes per 100 ms: one block after 12.5 ms.
  VirtualClock::advance(12);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START + 1, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N);
  VirtualClock::advance(1);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START + 1, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N + 1);
  EXPECT_NE(a2->tmLastServed, 0u) << "a block queued for it";
  // The budget refills up to a window per connection, no further; with one
  // connection gone it is one window again.
  while (queue_size(&a2->sndqueBlock) > 0) free(queue_get(&a2->sndqueBlock, nullptr, QUEUE_HEAD));
  closePeer(a1);
  VirtualClock::advance(60000);
  for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(a2, ch.sp, b, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N);
  EXPECT_EQ(speer_msg_put_block_data(a2, ch.sp, START, 0), 0);
  EXPECT_EQ(queue_size(&a2->sndqueBlock), N);
}

// A viewer that connects again from the same address after its first
// connection took a window (that one gone, or not yet noticed gone): the
// new connection brings its own window and draws it at once, and no more.
TEST_F(PeersGuard, ConnectionThatComesBackDrawsItsWindowAtOnce) {
  for (bool oldStays : {false, true}) {
    SCOPED_TRACE(oldStays ? "the old connection is still there" : "the old connection is gone");
    for (uint32_t b = START; b < START + N; ++b) ch.holdBlock(b, Bytes(BS, 0x11));
    const uint32_t ip = oldStays ? 0x7f000006 : 0x7f000005;  // an address of its own per row
    speer_tag* old = peerAt(ip, 4000);
    for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(old, ch.sp, b, 0), 0);
    ASSERT_EQ(queue_size(&old->sndqueBlock), N);
    if (!oldStays) closePeer(old);
    VirtualClock::advance(1);
    speer_tag* again = peerAt(ip, 4000);
    for (uint32_t b = START; b < START + N; ++b) ASSERT_EQ(speer_msg_put_block_data(again, ch.sp, b, 0), 0);
    EXPECT_EQ(queue_size(&again->sndqueBlock), N) << "the new connection starts from what the old one left";
    ASSERT_EQ(speer_msg_put_block_data(again, ch.sp, START, 0), 0);
    EXPECT_EQ(queue_size(&again->sndqueBlock), N) << "more than its window at once";
  }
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
  ch.sp->blockServable = [](speer_data*, speer_tag*, uint32_t b) -> int {
    return b == START ? 1 : b == START + 1 ? 0 : -1;
  };
  ScriptSocket* s = nullptr;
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
    deliver(hostile, block(START + (uint32_t)(i % N), BS, BS, 0xEE));     // not asked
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
  const uint32_t biggest = BS * (uint32_t)N;  // the whole window's worth
  const int asked = 12;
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

// ---- the check of a block before it is held ----

namespace {

constexpr uint32_t kPacket = 250;  // the stream's ASF packet size
constexpr uint32_t kBlockTime = 100;

// An ASF header that names the packet size, then the Data Object's head.
Bytes asf_stream_header() {
  Bytes h(30, 0);
  memcpy(h.data(), asf_guid_header, 6);
  Bytes fp(ASF_FILE_HEADER_OBJECT_SIZE, 0);
  memcpy(fp.data(), asf_guid_file_props, 6);
  le32_put(fp.data() + 92, kPacket);
  le32_put(fp.data() + 96, kPacket);
  h.insert(h.end(), fp.begin(), fp.end());
  Bytes d(50, 0);
  memcpy(d.data(), asf_guid_data, 6);
  h.insert(h.end(), d.begin(), d.end());
  return h;
}

// Block b of the stream: whole packets of one payload each, send times on
// the block clock (or all 0), the media bytes given by fill.
Bytes asf_block(uint32_t b, int packets, bool time0 = false, uint8_t fill = 0x21) {
  Bytes d;
  for (int k = 0; k < packets; ++k) {
    Bytes p(kPacket, 0);
    p[0] = 0x82, p[3] = 0x08, p[4] = 0x5D;
    le32_put(p.data() + 6, time0 ? 0 : b * kBlockTime + (uint32_t)k * 10);
    p[12] = 0x81;
    p[18] = 8;
    uint32_t len = kPacket - 27;
    le32_put(p.data() + 19, len);
    for (uint32_t i = 27; i < kPacket; ++i) p[i] = fill;
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

}  // namespace

struct PeersCheck : PeersGuard {
  speer_tag* source = nullptr;
  void SetUp() override {
    PeersGuard::SetUp();
    ch.sp->streamCurrent.streamInfo.type = 1;
    ch.sp->streamCurrent.streamInfo.blockTime = kBlockTime;
    Bytes h = asf_stream_header();
    ch.sp->streamCurrent.header = (uint8_t*)malloc(h.size());
    memcpy(ch.sp->streamCurrent.header, h.data(), h.size());
    ch.sp->streamCurrent.sizeHeader = (int32_t)h.size();
    ch.sp->ipSource = htonl(0x0a000001);
    ch.sp->portSource = htons(3960);
    source = peerAt(0x0a000001, 3960);
  }
  void TearDown() override { speer_peersLog_clear(ch.sp); }  // the run's end clears it
  static Bytes withData(uint32_t b, const Bytes& data) {
    Bytes body;
    append32(body, b);
    append32(body, (uint32_t)data.size());
    body.push_back(0);
    body.insert(body.end(), data.begin(), data.end());
    return peer_msg(MSG_PUT_BLOCK_DATA, body);
  }
  int send(speer_tag* sio, uint32_t b, const Bytes& data) {
    ch.ask(sio, b);
    return deliver(sio, withData(b, data));
  }
  bool banned(speer_tag* sio) { return speer_peersLog_exist(ch.sp, sio->remotePeer.peerID) == 1; }
  const block_data* slotOf(uint32_t b) { return slot(b); }
  // sio's map claims block b, or every block of the window.
  void claims(speer_tag* sio, uint32_t b) {
    if (!sio->blockInfo.blockMap) {
      sio->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
      sio->blockInfo.nblock = N;
      sio->blockInfo.blockStart = START;
    }
    sio->blockInfo.blockMap[b - START] = BLOCK_MAP_HELD;
  }
  void claimsAll(speer_tag* sio) {
    for (uint32_t b = START; b < START + N; ++b) claims(sio, b);
  }
  // Every connection but the listed source's goes.
  void closeAllButSource() {
    while (speer_tag* p = (speer_tag*)queue_get(&ch.sp->peers, nullptr, QUEUE_HEAD))
      if (p != source) speer_close(p, ch.sp);
    queue_insert(&ch.sp->peers, source, (int)sizeof *source, QUEUE_TAIL);
  }
};

// A copy whose packets parse under no header of the stream is dropped and
// asked again, of the listed source first; its sender is neither closed nor
// banned on it. The second copy decides: one that differs from the listed
// source or from a second address (and parses) proves it forged; the same
// bytes clear it. Where nobody else holds the block, its sender is asked
// again and its same copy taken.
TEST_F(PeersCheck, AMalformedCopyWaitsForEvidence) {
  const uint32_t b = START + 4;
  Bytes bad = asf_block(b, 3);
  for (size_t i = 27; i < bad.size(); i += 7) bad[i] = 0x82;  // the second packet's head goes too
  bad[kPacket + 18] = 3;                                      // replicated data of 3 bytes
  struct Case {
    const char* what;
    int second;  // 0 the listed source, 1 a second address, 2 the sender again
    bool secondSame;
    bool otherClaims;  // another address claims the block (for the sender asked again)
    bool held, banned;
  } cases[] = {
      {"the source's copy differs: forged", 0, false, false, true, true},
      {"the source's copy is the same: cleared", 0, true, false, true, false},
      {"a second address's good copy differs: forged", 1, false, false, true, true},
      {"a second address gives the same bytes: cleared", 1, true, false, true, false},
      {"the sender again, nobody else holds it: taken", 2, true, false, true, false},
      {"the sender again, another holds it: still in doubt", 2, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.openWindow(N, START);
    speer_peersLog_clear(ch.sp);
    memset(ch.sp->nRefused, 0, sizeof ch.sp->nRefused);
    speer_tag* first = peerAt(0x0a000009, 7000);
    first->remotePeer.peerID[0] = 9;
    EXPECT_EQ(send(first, b, bad), 0) << "closed on its own copy";
    EXPECT_FALSE(ch.held(b));
    EXPECT_FALSE(banned(first));
    EXPECT_EQ(first->state & SPEER_STATE_DELETE, 0);
    EXPECT_EQ(slotOf(b)->verify, 1);
    EXPECT_EQ(countdown(b), 0);
    EXPECT_FALSE(outstanding(first, b));
    speer_tag* second = c.second == 0 ? source : c.second == 1 ? peerAt(0x0a000003, 7000) : first;
    if (c.otherClaims) claims(peerAt(0x0a000004, 7000), b);
    EXPECT_EQ(send(second, b, c.secondSame ? bad : asf_block(b, 3)), 0);
    EXPECT_EQ(ch.held(b), c.held);
    EXPECT_EQ(banned(first), c.banned);
    EXPECT_EQ((first->state & SPEER_STATE_DELETE) != 0, c.banned);
    if (c.banned) {
      EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_FORGED], 1u);
    }
    closeAllButSource();
  }

  SCOPED_TRACE("asked again: the listed source though another holder is faster");
  ch.openWindow(N, START);
  speer_tag* forger = peerAt(0x0a000009, 7000);
  speer_tag* honest = peerAt(0x0a000002, 7000);
  ASSERT_EQ(send(forger, b, bad), 0);
  for (speer_tag* p : {source, honest}) {
    claimsAll(p);
    p->blockQryMap = (uint8_t*)calloc(N, 1);
    p->nBlockQueueSize = 24;
  }
  honest->statistic.downloadRate = 1000000;
  source->statistic.downloadRate = 1000;
  int wStart = 0, wBlocks = 0;
  spbuf_seg_select(ch.sp, 0, &wStart, &wBlocks);
  EXPECT_EQ(source->blockQryMap[b - START], BLOCK_MAP_HELD);
  EXPECT_EQ(honest->blockQryMap[b - START], 0);
  // The listed source is taken at its word.
  EXPECT_EQ(send(source, START + 6, bad), 0);
  EXPECT_TRUE(ch.held(START + 6));
  closeAllButSource();
}

// The sender of a copy proved forged keeps its address out (for the
// reconnect ban under any id or port); nobody else's address is.
TEST_F(PeersCheck, AForgersAddressIsKeptOut) {
  const uint32_t b = START + 4;
  Bytes bad = asf_block(b, 3);
  bad[kPacket + 18] = 3;  // the second packet's replicated data does not fit
  speer_tag* forger = peerAt(0x0a000009, 7000);
  forger->remotePeer.peerID[0] = 9;
  speer_tag* honest = peerAt(0x0a000002, 7000);
  ASSERT_EQ(send(honest, b + 1, asf_block(b + 1, 3)), 0);
  EXPECT_EQ(speer_peersLog_kept_out(ch.sp, htonl(0x0a000009)), 0) << "a copy in doubt bans nobody";
  ASSERT_EQ(send(forger, b, bad), 0);
  EXPECT_EQ(speer_peersLog_kept_out(ch.sp, htonl(0x0a000009)), 0);
  ASSERT_EQ(send(source, b, asf_block(b, 3)), 0);
  EXPECT_TRUE(banned(forger));
  EXPECT_EQ(speer_peersLog_kept_out(ch.sp, htonl(0x0a000009)), 1);
  EXPECT_EQ(speer_peersLog_kept_out(ch.sp, htonl(0x0a000002)), 0);
  EXPECT_EQ(speer_peersLog_kept_out(ch.sp, htonl(0x0a000001)), 0);
  closeAllButSource();
}

// Send times are the stream's own business: a block is held whatever its
// times say of its neighbours (a clock that restarts or jumps, send time 0,
// times that step back inside it), from any peer, and nobody is banned for
// them. The player port drops a lone packet that steps back.
TEST_F(PeersCheck, SendTimesDecideNothing) {
  auto shifted = [](uint32_t b, int64_t shift) {
    Bytes d = asf_block(b, 2);
    for (int k = 0; k < 2; ++k) le32_put(d.data() + k * kPacket + 6, (uint32_t)(b * kBlockTime + k * 10 + shift));
    return d;
  };
  Bytes spans = asf_block(START + 6, 2);
  le32_put(spans.data() + kPacket + 6, (START + 6) * kBlockTime + 30000);
  struct Case {
    const char* what;
    uint32_t b;
    Bytes data;
  } cases[] = {
      {"send time 0 between held blocks: a restarted clock", START + 6, asf_block(START + 6, 2, true)},
      {"60 s ahead of its neighbours", START + 6, shifted(START + 6, 60000)},
      {"20 s behind its neighbours", START + 6, shifted(START + 6, -20000)},
      {"its own times span 30 s", START + 6, spans},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.openWindow(N, START);
    speer_peersLog_clear(ch.sp);
    speer_tag* relay = peerAt(0x0a000009, 7000);
    relay->remotePeer.peerID[0] = 9;
    ASSERT_EQ(send(relay, START + 5, asf_block(START + 5, 2)), 0);
    ASSERT_EQ(send(source, START + 7, asf_block(START + 7, 2)), 0);
    EXPECT_EQ(send(relay, c.b, c.data), 0);
    EXPECT_TRUE(ch.held(c.b));
    EXPECT_TRUE(ch.held(START + 5)) << "a held neighbour dropped out";
    EXPECT_EQ(slotOf(c.b)->verify, 0);
    EXPECT_FALSE(banned(relay));
    closeAllButSource();
  }
}

// Empty blocks: held from the connection they were asked of, beside the
// stream or not. Past 2 plus an eighth of the blocks with data that one
// connection delivered, an empty block of its own (not confirmed) waits for a
// second copy where another address holds the block, and is held where none
// does. A second empty copy confirms it; data from the listed source proves
// it forged. Confirmed empty blocks stay when their sender is found out.
TEST_F(PeersCheck, EmptyBlocksAreHeldAndConfirmedOnesStay) {
  speer_tag* a = peerAt(0x0a000009, 7000);
  a->remotePeer.peerID[0] = 9;
  ASSERT_EQ(send(source, START + 1, asf_block(START + 1, 2)), 0);
  for (uint32_t b = START + 2; b < START + 4; ++b) {
    EXPECT_EQ(send(a, b, Bytes()), 0);
    EXPECT_TRUE(ch.held(b)) << "beside the stream";
  }
  // Past the allowance, nobody else holds it: held.
  EXPECT_EQ(send(a, START + 4, Bytes()), 0);
  EXPECT_TRUE(ch.held(START + 4));
  // Past the allowance, a second address holds it: a second copy decides.
  speer_tag* b2 = peerAt(0x0a000003, 7000);
  claimsAll(b2);
  EXPECT_EQ(send(a, START + 5, Bytes()), 0);
  EXPECT_FALSE(ch.held(START + 5));
  EXPECT_EQ(slotOf(START + 5)->verify, 1);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_EMPTY], 1u);
  EXPECT_EQ(send(b2, START + 5, Bytes()), 0);
  EXPECT_TRUE(ch.held(START + 5));
  EXPECT_EQ(slotOf(START + 5)->confirmed, 1);
  EXPECT_FALSE(banned(a));
  // A confirmed one does not count against the allowance; the next waits.
  EXPECT_EQ(send(a, START + 6, Bytes()), 0);
  EXPECT_FALSE(ch.held(START + 6));
  // The source's data proves that copy forged: its sender's unconfirmed
  // blocks drop out, the confirmed one stays.
  EXPECT_EQ(send(source, START + 6, asf_block(START + 6, 2)), 0);
  EXPECT_TRUE(ch.held(START + 6));
  EXPECT_TRUE(banned(a));
  EXPECT_FALSE(ch.held(START + 2));
  EXPECT_FALSE(ch.held(START + 4));
  EXPECT_TRUE(ch.held(START + 5));
  // The listed source is not bounded.
  for (uint32_t b = START + 10; b < START + 20; ++b) {
    EXPECT_EQ(send(source, b, Bytes()), 0);
    EXPECT_TRUE(ch.held(b));
  }
  closeAllButSource();
}

// A stalled transfer dropped: the rest of it is let go without counting
// against its sender.
TEST_F(PeersCheck, LatePacketsOfADroppedPartialDoNotCount) {
  speer_tag* a = peerAt(0x0a000009, 7000);
  speer_tag* other = peerAt(0x0a000003, 7000);
  const uint32_t b = START + 2;
  ch.ask(a, b);
  Bytes msg = block(b, 3000, 1000);
  ASSERT_EQ(deliver(a, msg), 0);
  VirtualClock::advance(ch.sp->gcfg.tmPartialStall + 1);
  ASSERT_EQ(speer_drop_stalled_partials(ch.sp), 1);
  // Asked of another, which starts it; the first one's rest comes in.
  ch.ask(other, b);
  ASSERT_EQ(deliver(other, block(b, 3000, 500)), 0);
  uint32_t before = ch.sp->nRefused[SPEER_REFUSED_UNREQUESTED];
  EXPECT_EQ(deliver(a, offset(b, 1000, 1000)), 0);
  EXPECT_EQ(deliver(a, block(b, 3000, 1000)), 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_UNREQUESTED], before);
  // A stranger's packets still count.
  speer_tag* stranger = peerAt(0x0a000077, 7000);
  EXPECT_EQ(deliver(stranger, offset(b, 500, 100)), 0);
  EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_UNREQUESTED], before + 1);
}

// ---- a new program ----

namespace {

// An ASF header of another packet size than the stream's.
Bytes asf_header_of(uint32_t packet) {
  Bytes h = asf_stream_header();
  le32_put(h.data() + 30 + 92, packet);
  le32_put(h.data() + 30 + 96, packet);
  return h;
}

// Block b in packets of the given size (one payload each, on the clock).
Bytes asf_block_sized(uint32_t b, int packets, uint32_t packet) {
  Bytes d;
  for (int k = 0; k < packets; ++k) {
    Bytes p(packet, 0);
    p[0] = 0x82, p[3] = 0x08, p[4] = 0x5D;
    le32_put(p.data() + 6, b * kBlockTime + (uint32_t)k * 10);
    p[12] = 0x81;
    p[18] = 8;
    le32_put(p.data() + 19, packet - 27);
    for (uint32_t i = 27; i < packet; ++i) p[i] = 0x21;
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

}  // namespace

struct PeersProgram : PeersCheck {
  static constexpr uint32_t kOther = 400;  // the next program's packet size
  // A MSG_NEW_RESOURCE_HEADER for a program from block `from` on.
  Bytes announcement(uint32_t from, const Bytes& header) {
    Bytes body;
    append32(body, 1);
    append32(body, 320000);
    append32(body, BS);
    append32(body, kBlockTime);
    append16(body, 0);
    append16(body, N);
    append32(body, from);
    body.insert(body.end(), header.begin(), header.end());
    return peer_msg(MSG_NEW_RESOURCE_HEADER, body);
  }
  int announce(speer_tag* sio, uint32_t from, const Bytes& header) {
    hold_message(sio, announcement(from, header));
    return save_msg_new_resource_header(sio, ch.sp);
  }
  size_t announcementsTo(ScriptSocket* s) {
    size_t k = 0;
    for (const Bytes& m : s->sent) k += m.size() > 3 && m[3] == MSG_NEW_RESOURCE_HEADER;
    return k;
  }
  void SetUp() override {
    PeersCheck::SetUp();
    ch.sp->streamCurrent.streamInfo.blockStart = START - 100;
  }
};

// A program heard from one relay is taken and passed on at once, and the
// blocks of it that relays pass on (another packet size) are held, before
// and after the window reaches its first block.
TEST_F(PeersProgram, TakenOnReceiptAndItsBlocksHeld) {
  ScriptSocket* downSock = nullptr;
  speer_tag* down = peerAt(0x0a000077, 7000, &downSock);
  speer_tag* relay = peerAt(0x0a000009, 7000);
  relay->remotePeer.peerID[0] = 9;
  const uint32_t from = START + 10;
  ASSERT_EQ(send(relay, START + 8, asf_block(START + 8, 2)), 0);
  EXPECT_EQ(announce(relay, from, asf_header_of(kOther)), 0);
  ASSERT_NE(ch.sp->streamNew.header, nullptr);
  EXPECT_EQ(announcementsTo(downSock), 1u);
  for (uint32_t b = from; b < from + 3; ++b) {
    EXPECT_EQ(send(relay, b, asf_block_sized(b, 2, kOther)), 0);
    EXPECT_TRUE(ch.held(b)) << b;
  }
  EXPECT_EQ(send(relay, START + 9, asf_block(START + 9, 2)), 0);
  EXPECT_TRUE(ch.held(START + 9));
  EXPECT_FALSE(banned(relay));
  EXPECT_NE(ch.sp->streamNew.header, nullptr) << "taken back on its own blocks";
  (void)down;
}

// Until the window reaches its first block, an announcement is taken back
// when blocks from its first block on parse under the current header only:
// two such blocks, or one from the listed source; held ones count at once,
// and then it is not passed on. A header under which nothing parses is no
// program. The listed source's announcement of it, or of another, decides.
TEST_F(PeersProgram, TakenBackOnTheStreamsOwnBlocks) {
  const uint32_t from = START + 10;
  struct Case {
    const char* what;
    int heldBefore;    // blocks of the current program held from `from` on before it comes
    bool garbage;      // the announced header gives no packet size
    int relayBlocks;   // such blocks from the relay after it
    bool sourceBlock;  // one from the listed source
    bool confirmed;    // the listed source announced it first
    bool takenBack, passedOn;
  } cases[] = {
      {"two held blocks of the current program", 2, false, 0, false, false, true, false},
      {"one held, then one from a relay", 1, false, 1, false, false, true, true},
      {"one from a relay alone", 0, false, 1, false, false, false, true},
      {"one from the listed source", 0, false, 0, true, false, true, true},
      {"a header that gives no packet size", 2, true, 0, false, false, true, false},
      {"confirmed by the listed source", 0, false, 2, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.openWindow(N, START);
    spbuf_drop_announced(ch.sp);
    speer_peersLog_clear(ch.sp);
    memset(ch.sp->nRefused, 0, sizeof ch.sp->nRefused);
    ScriptSocket* downSock = nullptr;
    peerAt(0x0a000077, 7000, &downSock);
    speer_tag* relay = peerAt(0x0a000009, 7000);
    for (int k = 0; k < c.heldBefore; ++k) ASSERT_EQ(send(relay, from + k, asf_block(from + k, 2)), 0);
    Bytes h = c.garbage ? Bytes(40, 0x5a) : asf_header_of(kOther);
    if (c.confirmed) {
      EXPECT_EQ(announce(source, from, h), 0);
      EXPECT_EQ(ch.sp->newConfirmed, 1);
    }
    EXPECT_EQ(announce(relay, from, h), 0);
    for (int k = 0; k < c.relayBlocks; ++k) EXPECT_EQ(send(relay, from + 5 + k, asf_block(from + 5 + k, 2)), 0);
    if (c.sourceBlock) {
      EXPECT_EQ(send(source, from + 8, asf_block(from + 8, 2)), 0);
    }
    EXPECT_EQ(ch.sp->streamNew.header == nullptr, c.takenBack);
    EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_HEADER], c.takenBack ? 1u : 0u);
    if (!c.confirmed) {
      EXPECT_EQ(announcementsTo(downSock) > 0, c.passedOn);
    }
    EXPECT_FALSE(banned(relay)) << "a relay of a program is not its author";
    closeAllButSource();
  }

  SCOPED_TRACE("the listed source announces another: the source's is taken");
  ch.openWindow(N, START);
  spbuf_drop_announced(ch.sp);
  speer_tag* relay = peerAt(0x0a000009, 7000);
  ASSERT_EQ(announce(relay, from, asf_header_of(kOther)), 0);
  ASSERT_EQ(announce(source, from + 4, asf_header_of(kOther + 100)), 0);
  ASSERT_NE(ch.sp->streamNew.header, nullptr);
  EXPECT_EQ(ch.sp->streamNew.streamInfo.blockStart, from + 4);
  EXPECT_EQ(ch.sp->newConfirmed, 1);
  spbuf_drop_announced(ch.sp);
  closeAllButSource();
}

// ---- the sample checked against the listed source's copy ----

namespace {

uint32_t g_seed = 1;
int seeded_rand() {
  g_seed = g_seed * 1103515245u + 12345u;
  return (int)((g_seed >> 1) & 0x7fffffff);
}

}  // namespace

// A window of K blocks one window and a block past where the connection to
// the listed source began (blocks before that may be an earlier run's cut);
// peers deliver well-formed blocks, and what the scheduler asks of the
// source for a sample comes back as the source's own copy.
struct PeersSample : PeersCheck {
  static constexpr int K = 400;
  uint32_t from = 0;  // the window's start
  void SetUp() override {
    PeersCheck::SetUp();
    ch.sp->gcfg.tmTimeDriftMax = 0;  // one block of drift
    g_seed = 1;
    spbuf_set_rand_source(seeded_rand);
    ch.openWindow(K, START);
    ch.sp->streamCurrent.streamInfo.blockBufferSize = K;
    source->FM = SPEER_FM_RUNNING;
    source->tmCreate = getNowTime();
    moveOn(START + K + 1);
  }
  void TearDown() override {
    spbuf_set_rand_source(nullptr);
    PeersCheck::TearDown();
  }
  // The window opens again at start, under the same source connection.
  void moveOn(uint32_t start) {
    if (!source->blockQryMap) source->blockQryMap = (uint8_t*)calloc(K, 1);
    speer_verify_expire(ch.sp);  // the connection's first evidence block is set
    ch.openWindow(K, start);
    from = start;
  }
  static Bytes genuine(uint32_t b) { return asf_block(b, 2, false, 0x21); }
  static Bytes forged(uint32_t b) { return asf_block(b, 2, false, 0x5a); }
  // Peer p delivers block b (forged or not); a sample it makes is answered
  // by `src` with the bytes `cut` gives. Whether b ends held.
  bool take(speer_tag* p, uint32_t b, bool forge, speer_tag* src = nullptr, Bytes (*cut)(uint32_t) = genuine) {
    EXPECT_EQ(send(p, b, forge ? forged(b) : genuine(b)), 0);
    if (slotOf(b)->sample) {
      ++samples;
      EXPECT_EQ(send(src ? src : source, b, cut(b)), 0);
    }
    return ch.held(b);
  }
  int samples = 0;
};

// A peer that forges every block is found out at its first block checked;
// one that forges one in ten within about nVerifyBlocks x 10 of its blocks;
// an honest relay never. The source is asked for at most one block in
// nVerifyBlocks of those taken from peers, and one more.
TEST_F(PeersSample, ForgersAreFoundOutWithinTheBound) {
  struct Case {
    const char* what;
    int forgeEvery;  // 0: never
    int within;      // blocks it delivers before it is dropped, at most
  } cases[] = {
      {"every block", 1, 10},
      {"one in ten", 10, 300},
      {"an honest relay", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    samples = 0;
    ch.sp->nVerifyTaken = ch.sp->nVerifySampled = 0;
    speer_peersLog_clear(ch.sp);
    speer_tag* relay = peerAt(0x0a000009, 7000);
    relay->remotePeer.peerID[0] = 9;
    speer_tag* other = peerAt(0x0a000003, 7000);
    other->remotePeer.peerID[0] = 3;
    int delivered = 0, caught = 0;
    uint32_t b = from + K / 4;
    for (int round = 0; round < 3 && !caught; ++round, b = from + K / 4) {
      for (; b < from + K && !caught; ++b) {
        bool mine = (b % 2) == 0;  // the two relays deliver in turn
        speer_tag* p = mine ? relay : other;
        bool forge = mine && c.forgeEvery > 0 && (b / 2) % c.forgeEvery == 0;
        take(p, b, forge);
        if (mine) ++delivered;
        if (banned(relay)) caught = delivered;
      }
      if (!caught) moveOn(from + K);
    }
    EXPECT_FALSE(banned(other));
    if (c.forgeEvery == 0) {
      EXPECT_EQ(caught, 0);
    } else {
      EXPECT_GT(caught, 0) << "never found out";
      EXPECT_LE(caught, c.within);
      EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_FORGED] > 0, true);
      EXPECT_NE(relay->state & SPEER_STATE_DELETE, 0);
      // What it delivered is taken back (the source's copies of it stay);
      // the other relay's blocks stay.
      for (uint32_t x = from + K / 4; x < b; ++x) {
        if (x % 2 == 0)
          EXPECT_TRUE(!ch.held(x) || slotOf(x)->fromSource) << x;
        else
          EXPECT_TRUE(ch.held(x)) << x;
      }
    }
    // The source's extra upload: one block in nVerifyBlocks taken from peers, and one.
    EXPECT_LE((uint32_t)samples, 1 + ch.sp->nVerifyTaken / (uint32_t)ch.sp->gcfg.nVerifyBlocks);
    EXPECT_EQ((uint32_t)samples, ch.sp->nVerifySampled);
    if (c.forgeEvery == 0) {
      EXPECT_GT(samples, 10) << "the relays were hardly checked";
    }
    RecordProperty(std::string("caught_") + (c.forgeEvery ? std::to_string(c.forgeEvery) : "honest"), caught);
    closeAllButSource();
    moveOn(from + K);
  }
}

// Peers not checked yet go first; blocks near the window start are not
// checked; a sample the source does not send is given up after
// tmVerifyWait and the block asked of any holder.
TEST_F(PeersSample, FirstChecksAndGivingUp) {
  speer_tag* a = peerAt(0x0a000009, 7000);
  speer_tag* b2 = peerAt(0x0a000003, 7000);
  EXPECT_TRUE(take(a, from + 1, false)) << "near the window start: held as it comes";
  EXPECT_EQ(samples, 0);
  // Each newcomer's first block is checked (within the bound).
  EXPECT_TRUE(take(a, from + K / 2, false));
  EXPECT_EQ(samples, 1);
  for (uint32_t k = 1; k < 10; ++k) take(a, from + K / 2 + k, false);
  int before = samples;
  EXPECT_TRUE(take(b2, from + K / 2 + 20, false));
  EXPECT_EQ(samples, before + 1) << "the second peer's first block";
  EXPECT_EQ(slotOf(from + K / 2 + 20)->confirmed, 1);
  // Not answered: given up, any holder may be asked again.
  ch.sp->nVerifyTaken += 100;  // budget to spare
  for (uint32_t k = 30; k < 80 && !slotOf(from + K / 2 + k)->sample; ++k) {
    ASSERT_EQ(send(b2, from + K / 2 + k, genuine(from + K / 2 + k)), 0);
    if (slotOf(from + K / 2 + k)->sample) {
      uint32_t x = from + K / 2 + k;
      EXPECT_FALSE(ch.held(x));
      EXPECT_EQ(slotOf(x)->verify, 1);
      VirtualClock::advance(ch.sp->gcfg.tmVerifyWait + 1);
      speer_verify_expire(ch.sp);
      EXPECT_EQ(slotOf(x)->sample, 0);
      EXPECT_EQ(slotOf(x)->verify, 0);
      EXPECT_EQ(countdown(x), 0);
      EXPECT_TRUE(take(b2, x, false)) << "taken from its holder again";
      break;
    }
  }
  EXPECT_FALSE(banned(a));
  EXPECT_FALSE(banned(b2));
  closeAllButSource();
}

// A block taken as a sample was delivered whole, as a held one is: its
// sender has been of use (not banned when its connection fails, asked at
// its full limit again) before the source's copy comes, and stays so when
// that copy agrees.
TEST_F(PeersSample, ASampledBlockCountsAsDelivered) {
  speer_tag* a = peerAt(0x0a000009, 7000);
  a->nBlockMissed = 2;
  uint32_t b = from + K / 2;
  ASSERT_EQ(send(a, b, genuine(b)), 0);
  ASSERT_EQ(slotOf(b)->sample, 1) << "a newcomer's first block is checked";
  EXPECT_NE(a->tmLastUseful, 0u);
  EXPECT_EQ(a->nBlockMissed, 0);
  EXPECT_EQ(a->nblockQryTotal, 0);
  EXPECT_EQ(speer_ban_on_close(a, SPEER_ERECV), 0);
  ASSERT_EQ(send(source, b, genuine(b)), 0);
  EXPECT_TRUE(ch.held(b));
  EXPECT_FALSE(banned(a));
  EXPECT_EQ(speer_ban_on_close(a, SPEER_ERECV), 0);
}

// A source that restarted cuts its window anew: relays hold the earlier
// cut. Its copies on the new connection are evidence only past one window
// (and the clock's drift) from where that connection began; a sample taken
// under the old connection and answered on the new one is none.
TEST_F(PeersSample, ARestartedSourceIsNoEvidenceAgainstTheEarlierCut) {
  speer_tag* relay = peerAt(0x0a000009, 7000);
  relay->remotePeer.peerID[0] = 9;
  // A sample taken under the old connection.
  uint32_t x = from + K / 2;
  ASSERT_EQ(send(relay, x, genuine(x)), 0);
  ASSERT_EQ(slotOf(x)->sample, 1);
  // The source restarts: the old connection goes, a new one comes.
  source->state |= SPEER_STATE_DELETE;
  speer_tag* again = peerAt(0x0a000001, 3960);
  again->FM = SPEER_FM_RUNNING;
  VirtualClock::advance(1000);
  again->tmCreate = getNowTime();
  again->blockQryMap = (uint8_t*)calloc(K, 1);
  auto anew = [](uint32_t b) { return asf_block(b, 2, false, 0x77); };
  EXPECT_EQ(send(again, x, anew(x)), 0);
  EXPECT_TRUE(ch.held(x));
  EXPECT_FALSE(banned(relay));
  // The relay's earlier cut of the rest of the window: none is checked.
  for (uint32_t b = x + 1; b < from + K; ++b) EXPECT_TRUE(take(relay, b, false, again, anew));
  EXPECT_EQ(samples, 0);
  EXPECT_FALSE(banned(relay));
  // One window on, the new run's copies are evidence again.
  source->state &= ~SPEER_STATE_DELETE;
  queue_elm* e = ch.sp->peers.head;
  for (; e && e->pdata != source; e = e->next) {
  }
  if (e) queue_del(&ch.sp->peers, e);
  speer_close(source, ch.sp);
  source = again;
  moveOn(from + K + 2);
  // A copy that differs from the new run's is evidence again.
  for (uint32_t b = from + K / 4; b < from + K && !banned(relay); ++b) take(relay, b, false, again, anew);
  EXPECT_TRUE(banned(relay));
  closeAllButSource();
}
