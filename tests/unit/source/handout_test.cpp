// The source's block hand-out: who is shown which block, what the source
// counts of it, and which connection makes room at a full slot.
#include <gtest/gtest.h>

#include "handout.h"
#include "peer_fixture.h"
#include "speer-io.h"

namespace {

const int N = 40;             // window; blocks of 1000 ms: the near part is 15 blocks
const uint32_t START = 1001;  // posStart 1: a slot is not its block number mod 2^32

struct Handouts : ::testing::Test {
  Channel ch;
  Handout ho;
  void SetUp() override {
    VirtualClock::install();
    ch.openWindow(N, START);
    handout_init(&ho, ch.sp, 1000, N, getNowTime());
  }
  void TearDown() override { VirtualClock::restore(); }
  uint32_t now() { return getNowTime(); }
  // A running peer whose advertised map covers the window, from address ip.
  speer_tag* peer(uint32_t ip = 0x7f000002) {
    ScriptSocket* s = nullptr;
    speer_tag* p = ch.addPeer(&s);
    s->peer.sin_family = AF_INET;
    s->peer.sin_addr.s_addr = htonl(ip);
    p->FM = SPEER_FM_RUNNING;
    p->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    p->blockInfo.nblock = N;
    p->blockInfo.blockStart = START;
    return p;
  }
  void holds(speer_tag* p, uint32_t b) { p->blockInfo.blockMap[b - p->blockInfo.blockStart] = BLOCK_MAP_HELD; }
  void store(uint32_t b) {
    ch.holdBlock(b, Bytes(100, 0x11));
    handout_new_block(&ho, b, now());
  }
  std::vector<uint8_t> shown(speer_tag* p) {
    std::vector<uint8_t> bits;
    handout_plan_map(&ho, p, &bits, now());
    return bits;
  }
  bool shows(speer_tag* p, uint32_t b) { return shown(p)[b - ch.sp->blockInfo.blockStart] == BLOCK_MAP_HELD; }
  void asks(speer_tag* p, uint32_t b) {
    uint8_t asked[N] = {0};
    asked[b - ch.sp->blockInfo.blockStart] = 0x80;
    handout_count_request(&ho, p, ch.sp->blockInfo.blockStart, asked, N);
  }
  void slide(uint32_t k) {
    block_info* bi = &ch.sp->blockInfo;
    uint32_t old = bi->blockStart;
    for (uint32_t i = 0; i < k; ++i) bi->blockMap[block_slot(bi, old + i)] = 0;
    bi->blockStart = old + k;
    bi->posStart = (int32_t)((bi->posStart + k) % N);
    handout_blocks_left(&ho, old);
  }
};

// A new block beyond the near part is shown to one peer at a time, in turn.
TEST_F(Handouts, NewBlocksGoToOnePeerInTurn) {
  speer_tag* a = peer(0x0a000001);
  speer_tag* b = peer(0x0a000002);
  speer_tag* c = peer(0x0a000003);
  for (uint32_t k = 0; k < 6; ++k) store(START + 10 + k);
  for (uint32_t k = 0; k < 6; ++k) {
    int seen = shows(a, START + 10 + k) + shows(b, START + 10 + k) + shows(c, START + 10 + k);
    EXPECT_EQ(seen, 1) << "block " << k;
  }
  EXPECT_TRUE(shows(a, START + 10) && shows(b, START + 11) && shows(c, START + 12));
}

// A block in the near part is shown to every peer whose map lacks it, however
// many others hold it (a peer the swarm does not reach still gets it), and
// not to the ones that hold it.
TEST_F(Handouts, NearBlocksShownToEveryPeerThatLacksThem) {
  speer_tag* a = peer();
  speer_tag* b = peer();
  speer_tag* c = peer();
  store(START + 2);  // given to a
  holds(a, START + 2);
  holds(b, START + 2);
  EXPECT_TRUE(shows(c, START + 2)) << "the two holders kept it from the third peer";
  EXPECT_FALSE(shows(b, START + 2));
  store(START + 20);  // beyond the near part: given to b only
  EXPECT_FALSE(shows(c, START + 20));
  // Once it nears the play point, the peers that lack it are shown it.
  slide(15);
  EXPECT_TRUE(shows(c, START + 20));
  EXPECT_TRUE(shows(a, START + 20));
}

// A peer that takes the near blocks it is shown and never shows them held
// (one that drains the source) is shown no more after the grace, and is
// served only what it was shown; a peer that shows them held goes on.
TEST_F(Handouts, PeerThatNeverShowsWhatItTookIsShownNoMore) {
  speer_tag* drain = peer();
  speer_tag* honest = peer();
  store(START);      // given to drain
  store(START + 1);  // given to honest
  EXPECT_TRUE(shows(drain, START) && shows(honest, START + 1));
  EXPECT_TRUE(handout_shown(&ho, drain, START));
  EXPECT_FALSE(handout_shown(&ho, drain, START + 30)) << "never shown, yet servable";
  // Within its grace it is served what it was shown, each block once.
  EXPECT_TRUE(handout_serves(&ho, drain, START));
  EXPECT_FALSE(handout_serves(&ho, drain, START)) << "a peer that never passed on is served a block again and again";
  EXPECT_FALSE(handout_serves(&ho, drain, START + 30));
  holds(honest, START + 1);
  shown(honest);
  VirtualClock::advance(8001);
  store(START + 2);
  EXPECT_FALSE(shows(drain, START + 2)) << "a peer that never shows what it took is still shown blocks";
  EXPECT_FALSE(handout_shown(&ho, drain, START + 2));
  EXPECT_TRUE(shows(honest, START + 2));
  EXPECT_FALSE(handout_shown(&ho, drain, START)) << "served again and again after its grace";
  EXPECT_TRUE(handout_shown(&ho, honest, START + 1));
  // One that passes on is served again what it asks again (a transfer its
  // link dropped).
  EXPECT_TRUE(handout_serves(&ho, honest, START + 1));
  EXPECT_TRUE(handout_serves(&ho, honest, START + 1));
}

// A crowd of connections that take and never pass on owes a few blocks of
// the rotation each and does not hold the window: a peer that shows held
// what it took is shown the rest at once, the blocks given only to the
// crowd too. A reconnect from its address is shown near blocks at once.
TEST_F(Handouts, CrowdThatNeverPassesOnDoesNotHoldTheWindow) {
  std::vector<speer_tag*> crowd;
  for (uint32_t k = 0; k < 4; ++k) crowd.push_back(peer(0x0a000001 + k));
  for (uint32_t b = START; b < START + N; ++b) store(b);
  for (speer_tag* c : crowd) {
    int given = 0;
    for (uint32_t b = START + 6; b < START + N; ++b) given += handout_shown(&ho, c, b) ? 1 : 0;
    EXPECT_LE(given, HANDOUT_UNPROVEN_OWED) << "one connection that never passed on holds much of the window";
  }
  speer_tag* honest = peer(0x0a000099);
  ASSERT_TRUE(shows(honest, START)) << "a newcomer is shown a near block";
  holds(honest, START);
  shown(honest);  // it showed held what it took
  VirtualClock::advance(600);
  handout_give(&ho, now());
  int lacking = 0;
  for (uint32_t b = START + 6; b < START + N; ++b) lacking += handout_shown(&ho, honest, b) ? 0 : 1;
  EXPECT_EQ(lacking, 0) << "blocks given only to the crowd are not shown to the peer that passes on";
  // Its link drops; the reconnect is shown every near block it lacks.
  handout_forget(&ho, honest);
  speer_tag* again = peer(0x0a000099);
  int near = 0;
  for (uint32_t b = START; b < START + 6; ++b) near += shows(again, b) ? 1 : 0;
  EXPECT_EQ(near, 6) << "a reconnect from an address that passed on waits a block at a time";
}

// Connections that never passed anything on owe a few blocks per address
// between them, however many an address opens; a newcomer at another
// address is still shown its blocks, and once one of the crowd shows held
// what it took, it is shown blocks as any peer that passes on.
TEST_F(Handouts, OneAddressOfNewcomersOwesAFewBlocksBetweenThem) {
  std::vector<speer_tag*> crowd;
  for (int k = 0; k < 8; ++k) crowd.push_back(peer(0x0a000001));
  speer_tag* other = peer(0x0a000002);
  for (uint32_t b = START; b < START + N; ++b) store(b);
  handout_give(&ho, now());
  // Every block was given in turn as it came, and the near part is shown
  // to those that lack it: the crowd owes the address's two bounds at most.
  int crowdShown = 0;
  for (speer_tag* c : crowd) {
    std::vector<uint8_t> bits = shown(c);
    for (int i = 0; i < N; ++i) crowdShown += bits[(size_t)i] == BLOCK_MAP_HELD;
  }
  EXPECT_LE(crowdShown, HANDOUT_UNPROVEN_ADDRESS_OWED + HANDOUT_UNPROVEN_NEAR_OWED)
      << "an address's crowd took blocks per connection";
  int otherShown = 0;
  for (uint32_t b = START; b < START + N; ++b) otherShown += handout_shown(&ho, other, b);
  EXPECT_GE(otherShown, HANDOUT_UNPROVEN_OWED) << "the crowd kept a newcomer at another address from its blocks";
  // One of the crowd shows held what it took: it passes on, the cap is off.
  speer_tag* first = crowd[0];
  std::vector<uint8_t> bits = shown(first);
  for (int i = 0; i < N; ++i)
    if (bits[(size_t)i] == BLOCK_MAP_HELD) holds(first, START + (uint32_t)i);
  shown(first);
  VirtualClock::advance(600);
  handout_give(&ho, now());
  int firstGiven = 0;
  for (uint32_t b = START + (uint32_t)ho.nearBlocks; b < START + N; ++b) firstGiven += handout_shown(&ho, first, b);
  EXPECT_GT(firstGiven, HANDOUT_UNPROVEN_ADDRESS_OWED) << "a peer that passed on is still held to the crowd's cap";
}

// A newcomer whose address owes nothing of the rotation is given the next
// new block before the peers that pass on, so that it can show at once
// what it takes; then the rotation goes on among those that pass on.
TEST_F(Handouts, NewcomerGetsTheNextBlockFirst) {
  speer_tag* a = peer(0x0a000001);
  speer_tag* b = peer(0x0a000002);
  store(START + 20);  // a
  store(START + 21);  // b
  holds(a, START + 20);
  holds(b, START + 21);
  shown(a);
  shown(b);  // both passed on
  speer_tag* c = peer(0x0a000003);
  store(START + 22);
  EXPECT_TRUE(shows(c, START + 22)) << "a newcomer waits behind the peers that pass on";
  store(START + 23);
  EXPECT_FALSE(shows(c, START + 23)) << "a newcomer that owes a block is given another before it passed on";
  EXPECT_TRUE(shows(a, START + 23) || shows(b, START + 23));
}

// Copies asked of the source are counted per block and come out when the
// block leaves the window, with the ring's start anywhere.
TEST_F(Handouts, CopiesCountedWhenBlocksLeave) {
  speer_tag* a = peer();
  speer_tag* b = peer();
  store(START);
  store(START + 1);
  asks(a, START);
  asks(b, START);
  asks(b, START + 1);
  slide(1);
  EXPECT_EQ(ho.blocksOut, 1u);
  EXPECT_EQ(ho.copiesOut, 2u);
  slide(1);
  EXPECT_EQ(ho.blocksOut, 2u);
  EXPECT_EQ(ho.copiesOut, 3u);
}

// At a full slot the connection that took the fewest of the blocks it was
// shown makes room; a young one is spared, and an address that lost one this
// way cannot drop another straight away.
TEST_F(Handouts, VictimIsTheOneThatTookLeast) {
  speer_tag* honest = peer(0x0a000001);
  speer_tag* holder = peer(0x0a000002);
  VirtualClock::advance(HANDOUT_SPARE_MS);
  speer_tag* young = peer(0x0a000003);
  for (uint32_t k = 0; k < 6; ++k) {
    store(START + k);
    shown(honest);
    shown(holder);
    shown(young);
    asks(honest, START + k);
  }
  EXPECT_GT(ho.plans[holder].shown, 0);
  EXPECT_EQ(ho.plans[holder].taken, 0);
  EXPECT_EQ(handout_victim(&ho, htonl(0x0a000009), now()), holder);
  handout_note_dropped(&ho, htonl(0x0a000002), now());
  EXPECT_EQ(handout_victim(&ho, htonl(0x0a000002), now()), nullptr) << "a dropped holder came straight back";
  VirtualClock::advance(HANDOUT_COMEBACK_MS);
  handout_decay(&ho, now());
  EXPECT_NE(handout_victim(&ho, htonl(0x0a000002), now()), nullptr);
  // Asking again for a block never counts more taken than shown.
  for (int i = 0; i < 5; ++i) asks(honest, START + 5);
  EXPECT_LE(ho.plans[honest].taken, ho.plans[honest].shown);
}

// A connection asked for its map that answers nothing for HANDOUT_SILENT_MS
// (the far end ended without a word) claims nothing: the blocks its last
// map showed held go to the others as if nobody held them, it is given
// nothing more and it is the first to make room. One that answers with its
// map keeps its claim.
struct SilentPeers : Handouts, ::testing::WithParamInterface<bool> {};

TEST_P(SilentPeers, PeerThatStoppedAnsweringClaimsNothing) {
  const bool answers = GetParam();
  speer_tag* old = peer(0x0a000001);
  for (uint32_t k = 0; k < 4; ++k) {
    store(START + 20 + k);  // all four given to the only peer, which holds them
    holds(old, START + 20 + k);
  }
  old->tmLastBlockStatus = now();  // the map that shows them held came
  handout_give(&ho, now());
  ASSERT_TRUE(handout_passes_on(&ho, old));
  VirtualClock::advance(HANDOUT_SPARE_MS);
  speer_tag* fresh = peer(0x0a000002);
  for (uint32_t t = 0; t <= HANDOUT_SILENT_MS + 2 * HANDOUT_MAP_ASK_MS; t += HANDOUT_MAP_ASK_MS) {
    handout_ask_map(&ho, old, now());
    handout_ask_map(&ho, fresh, now());
    fresh->tmLastBlockStatus = now();  // its map came, as the core notes it
    if (answers) old->tmLastBlockStatus = now();
    handout_give(&ho, now());
    for (uint32_t k = 0; k < 4; ++k)  // it fetches what it is shown
      if (shows(fresh, START + 20 + k)) holds(fresh, START + 20 + k);
    VirtualClock::advance(HANDOUT_MAP_ASK_MS);
  }
  handout_give(&ho, now());
  EXPECT_EQ(handout_answering(&ho, old, now()), answers);
  EXPECT_TRUE(handout_answering(&ho, fresh, now()));
  int toFresh = 0;
  for (uint32_t k = 0; k < 4; ++k) toFresh += fresh->blockInfo.blockMap[20 + k] == BLOCK_MAP_HELD;
  EXPECT_EQ(toFresh, answers ? 0 : 4) << "blocks held only by the old peer";
  store(START + 30);
  store(START + 31);
  EXPECT_EQ(shows(old, START + 30) + shows(old, START + 31), answers ? 1 : 0);
  if (!answers) {
    EXPECT_EQ(handout_victim(&ho, htonl(0x0a000009), now()), old);
  }
}

// A viewer sends no map before it has a window (its stream header taken,
// which takes a slow link a while): asked for longer than HANDOUT_SILENT_MS,
// it has not stopped answering, and while young it makes no room.
TEST_F(Handouts, NewcomerWithoutAWindowIsNotSilent) {
  speer_tag* slow = peer(0x0a000003);
  slow->tmCreate = now();
  for (uint32_t t = 0; t <= 2 * HANDOUT_SILENT_MS; t += HANDOUT_MAP_ASK_MS) {
    handout_ask_map(&ho, slow, now());
    VirtualClock::advance(HANDOUT_MAP_ASK_MS);
  }
  ASSERT_LT(now() - slow->tmCreate, HANDOUT_SPARE_MS);
  EXPECT_TRUE(handout_answering(&ho, slow, now()));
  EXPECT_EQ(handout_victim(&ho, htonl(0x0a000009), now()), nullptr) << "a young viewer that owes nothing";
}

INSTANTIATE_TEST_SUITE_P(Handouts, SilentPeers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Answers" : "Silent"; });

// A connection that leaves is forgotten by every plan.
TEST_F(Handouts, ForgottenPeerIsShownNothing) {
  speer_tag* a = peer();
  speer_tag* b = peer();
  store(START + 20);
  store(START + 21);
  for (queue_elm* e = ch.sp->peers.head; e; e = e->next)
    if (e->pdata == a) {
      queue_del(&ch.sp->peers, e);
      break;
    }
  handout_forget(&ho, a);
  speer_close(a, ch.sp);
  for (const SlotPlan& sl : ho.slots)
    for (speer_tag* c : sl.given) EXPECT_NE(c, a);
  handout_give(&ho, now());
  EXPECT_TRUE(shows(b, START + 20) && shows(b, START + 21));
}

// A peer tells the source its map only when it holds a block the source
// lacks: the source asks each running peer for it, once a second.
TEST_F(Handouts, RunningPeersAreAskedForTheirMapEverySecond) {
  ScriptSocket* s = nullptr;
  speer_tag* p = ch.addPeer(&s);
  p->FM = SPEER_FM_RUNNING;
  auto asked = [&] {
    int k = 0;
    for (const Bytes& m : s->sent) k += m.size() == MSG_GET_BLOCK_INFO_SIZE && m[3] == MSG_GET_BLOCK_INFO;
    for (queue_elm* e = p->sndque.head; e; e = e->next) k += ((const uint8_t*)e->pdata)[3] == MSG_GET_BLOCK_INFO;
    return k;
  };
  ASSERT_EQ(handout_ask_map(&ho, p, now()), 0);
  EXPECT_EQ(asked(), 1);
  VirtualClock::advance(HANDOUT_MAP_ASK_MS - 1);
  ASSERT_EQ(handout_ask_map(&ho, p, now()), 0);
  EXPECT_EQ(asked(), 1) << "asked again within the second";
  VirtualClock::advance(1);
  ASSERT_EQ(handout_ask_map(&ho, p, now()), 0);
  EXPECT_EQ(asked(), 2);
}

}  // namespace
