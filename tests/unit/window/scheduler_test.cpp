// The request scheduler: request limits, segments, rarest-first visiting in
// random order, the deadline rule and countdowns, probes of peers without a
// rate, the merge of requests into the outstanding map, and the request
// messages a cycle sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "spchannel.h"
#include "window_fixture.h"

namespace {

int g_randValue = 0;
int fixedRand() { return g_randValue; }

struct Scheduler : ::testing::Test {
  WindowChannel ch;
  static constexpr int N = 100;
  static constexpr uint32_t START = 1000;

  void SetUp() override {
    ch.open(N, START);  // bt 1000, query interval 500
    ch.sp->streamCurrent.streamInfo.bps = 8000;
    ch.sp->ipExternal = inet_addr("198.51.100.1");
    g_randValue = 0;
    spbuf_set_rand_source(fixedRand);
  }
  void TearDown() override { spbuf_set_rand_source(nullptr); }

  // A connection on another public address advertising the given offsets.
  speer_tag* peer(uint32_t rate, std::initializer_list<int> offsets, ScriptSocket** sock = nullptr) {
    speer_tag* s = ch.addPeer(sock);
    s->remotePeer.ipExternal = inet_addr("203.0.113.7");
    s->statistic.downloadRate = rate;
    s->statistic.dnRunning = 1;
    s->statistic.tmDnStart = getNowTime();  // no rate window closes during the test
    s->tmQueueSizeFull = getNowTime();
    s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    s->blockInfo.nblock = N;
    s->blockInfo.blockStart = START;
    for (int i : offsets) s->blockInfo.blockMap[i] = BLOCK_MAP_HELD;
    return s;
  }
  // Runs one cycle now.
  int cycle() {
    ch.sp->tmLastQrySchedule = getNowTime() - ch.sp->gcfg.tmQueryInterval;
    for (queue_elm* e = ch.sp->peers.head; e; e = e->next) ((speer_tag*)e->pdata)->statistic.tmDnStart = getNowTime();
    return spbuf_schedule_get_block_data(ch.sp);
  }
  static std::vector<int> requested(const speer_tag* s) {
    std::vector<int> v;
    for (int i = 0; i < N; ++i)
      if (s->blockQryMap && (s->blockQryMap[i] & BLOCK_MAP_HELD)) v.push_back(i);
    return v;
  }
  // The MSG_GET_BLOCK_DATA a cycle sends for the given window offsets.
  static Bytes requestMsg(uint32_t start, uint32_t discard, std::initializer_list<int> offsets) {
    Bytes body;
    append32(body, start);
    append32(body, discard);
    Bytes map((N + 7) / 8, 0);
    for (int i : offsets) map[(size_t)i / 8] |= (uint8_t)(1u << (i % 8));
    body.insert(body.end(), map.begin(), map.end());
    return peer_msg(MSG_GET_BLOCK_DATA, body);
  }
};

// ---- small functions ------------------------------------------------------------

TEST_F(Scheduler, SmallFunctions) {
  struct R {
    int value, n, want;
  } rs[] = {{0, 10, 0},
            {RAND_MAX, 10, 9},
            {RAND_MAX, 1, 0},
            {1 << 30, 10, 5},
            {(1 << 30) - 1, 2, 0},
            {1 << 30, 2, 1},
            {RAND_MAX, 0x7fffffff, 0x7ffffffe},
            {5, 0, 0},
            {5, -3, 0}};
  for (const R& r : rs) {
    g_randValue = r.value;
    EXPECT_EQ(randI(r.n), r.want) << r.value << " " << r.n;
  }
  spbuf_set_rand_source(nullptr);
  for (int i = 0; i < 1000; ++i) {
    int v = randI(7);
    ASSERT_TRUE(v >= 0 && v < 7);
  }

  EXPECT_EQ(get_seg_size(0), 32);
  EXPECT_EQ(get_seg_size(32), 40);
  EXPECT_EQ(get_seg_size(72), 40);
  EXPECT_EQ(spbuf_select_start_I(ch.sp), 0);
  struct B {
    int I, nblock, want;
  } bs[] = {{0, 100, 0},    {1, 100, 32}, {32, 100, 32}, {33, 100, 72}, {72, 100, 72},   {73, 100, 72},
            {100, 100, 72}, {20, 20, 0},  {5, 32, 0},    {5, 33, 32},   {500, 928, 512}, {927, 928, 912}};
  for (const B& b : bs) EXPECT_EQ(get_seg_boundry(b.I, b.nblock), b.want) << b.I << " " << b.nblock;

  speer_tag* s = ch.addPeer();
  EXPECT_EQ(speer_blockMap_off(s, START), -1);  // no map yet
  s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
  s->blockInfo.nblock = N;
  s->blockInfo.blockStart = 0xFFFFFFF0u;
  EXPECT_EQ(speer_blockMap_off(s, 0xFFFFFFF0u), 0);
  EXPECT_EQ(speer_blockMap_off(s, 5), 21);  // across the wrap
  EXPECT_EQ(speer_blockMap_off(s, 0xFFFFFFF0u + N), -1);
  EXPECT_EQ(speer_blockMap_off(s, 0xFFFFFFEFu), -1);
}

TEST_F(Scheduler, MergeMarksNewlyOutstandingSlots) {
  speer_tag* s = ch.addPeer();
  EXPECT_EQ(mergeqrymap(ch.sp, s), 0);  // no maps: nothing
  s->blockQryMap = (uint8_t*)calloc(N, 1);
  s->blockQryTotalMap = (uint8_t*)calloc(N, 1);
  s->blockQryStart = 1095;
  s->blockQryMap[3] = s->blockQryMap[10] = BLOCK_MAP_HELD;  // slots 98 and 5
  s->blockQryTotalMap[5] = BLOCK_MAP_HELD;
  s->blockQryTotalMap[50] = BLOCK_MAP_HELD;
  EXPECT_EQ(mergeqrymap(ch.sp, s), 1);
  EXPECT_EQ(s->blockQryTotalMap[98], BLOCK_MAP_HELD);
  EXPECT_EQ(s->nblockQryTotal, 3);
}

TEST_F(Scheduler, RequestLimits) {
  struct L {
    bool sameAddress;
    uint32_t rate, blockSize;
    int want;
  } ls[] = {
      {true, 0, 1000, 24},                                // behind the same NAT: always the largest
      {true, 5, 4000000, 24},       {false, 0, 1000, 3},  // no rate yet
      {false, 1000, 1000, 12},                            // 1000 ms a block: 12000 / 1000
      {false, 100000, 1000, 24},                          // 10 ms a block: lowered to 24
      {false, 250, 1000, 3},                              // 4000 ms: 3
      {false, 200, 1000, 3},                              // 5000 ms: 2, raised to 3
      {false, 1000, 0, 24},                               // empty blocks: 0 ms
      {false, 1000000, 4300000, 3},                       // 4300 ms: the product does not wrap into 5 ms
      {false, 1, 16000000, 3},
  };
  for (const L& l : ls) {
    speer_tag* s = ch.addPeer();
    s->remotePeer.ipExternal = l.sameAddress ? ch.sp->ipExternal : inet_addr("203.0.113.9");
    s->statistic.downloadRate = l.rate;
    ch.sp->streamCurrent.streamInfo.blockSize = l.blockSize;
    spbuf_adjust_queue_size(ch.sp, s);
    EXPECT_EQ(s->nBlockQueueSize, l.want) << l.rate << " " << l.blockSize;
  }
}

// ---- the deadline rule and countdowns -----------------------------------------------

struct DeadlineCase {
  const char* what;
  int offset;  // the one missing block the peer advertises
  int segStart;
  uint32_t rate, blockSize;
  int queue, total;
  bool wantRequest;
  int wantCountdown, wantStartPeers, wantBlocks;
};

TEST_F(Scheduler, DeadlineRuleAndCountdowns) {
  const DeadlineCase cases[] = {
      // The first segment: the countdown is at most half the block's time
      // left (one cycle at offset 1), and a block no holder brings by the
      // deadline is asked all the same.
      {"fast", 1, 0, 1000000, 1000, 0, 0, true, 1, 0, 0},
      {"2 x 499 < 1000", 1, 0, 2004, 1000, 0, 0, true, 1, 0, 0},
      {"2 x 500 = T, near the play point", 1, 0, 2000, 1000, 0, 0, true, 1, 0, 0},
      {"tmNeed = T, near the play point", 1, 0, 1000, 1000, 0, 0, true, 1, 0, 0},
      {"later deadline", 5, 0, 1000, 1000, 0, 0, true, 5, 0, 0},
      {"queue counts", 5, 0, 1000, 1000, 1, 0, true, 5, 0, 0},
      {"long countdown", 30, 0, 100, 1000, 0, 0, true, 30, 0, 0},
      {"offset 0 first", 0, 0, 1000000, 1000, 0, 0, false, 0, 0, 1},
      {"no rate", 3, 0, 0, 1000, 0, 0, false, 0, 1, 1},
      {"queue full", 3, 0, 1000000, 1000, 24, 0, false, 0, 0, 1},
      {"too many outstanding", 3, 0, 1000000, 1000, 0, 6, false, 0, 0, 1},
      {"5 outstanding still taken", 3, 0, 1000000, 1000, 0, 5, true, 2, 0, 0},
      // Later segments keep the deadline rule.
      {"2 x tmNeed = T", 40, 32, 50, 1000, 0, 0, false, 0, 0, 0},
      {"tmNeed = T", 40, 32, 25, 1000, 0, 0, false, 0, 0, 1},
      {"countdown: half the time left", 40, 32, 60, 1000, 0, 0, true, 40, 0, 0},
      {"clamped countdown", 71, 32, 60, 1000, 0, 0, true, 63, 0, 0},
      {"big block does not wrap", 40, 32, 1000000, 2000000, 21, 0, false, 0, 0, 1},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.what);
    WindowChannel w;
    w.open(N, START);
    w.sp->streamCurrent.streamInfo.blockSize = c.blockSize;
    speer_tag* s = w.addPeer();
    s->remotePeer.ipExternal = 1;
    s->statistic.downloadRate = c.rate;
    s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    s->blockInfo.nblock = N;
    s->blockInfo.blockStart = START;
    s->blockInfo.blockMap[c.offset] = BLOCK_MAP_HELD;
    s->blockQryMap = (uint8_t*)calloc(N, 1);
    s->nBlockQueueSize = 24;
    s->peerQueueSize = c.queue;
    s->nblockQryTotal = c.total;
    int wStartPeers = 0, wBlocks = 0;
    int next = spbuf_seg_select(w.sp, c.segStart, &wStartPeers, &wBlocks);
    EXPECT_EQ(next, c.segStart == 0 ? 32 : 72);
    EXPECT_EQ(s->blockQryMap[c.offset] == BLOCK_MAP_HELD, c.wantRequest);
    EXPECT_EQ(s->nblockQryNew, c.wantRequest ? 1 : 0);
    EXPECT_EQ(s->nblockQrySeg, c.wantRequest ? 1 : 0);
    if (c.wantRequest) {
      EXPECT_EQ(s->blockQryStart, START);
    }
    EXPECT_EQ(w.countdown(START + (uint32_t)c.offset), c.wantCountdown);
    EXPECT_EQ(wStartPeers, c.wantStartPeers);
    EXPECT_EQ(wBlocks, c.wantBlocks);
  }
}

TEST_F(Scheduler, CountdownsRunDownOnePerCycle) {
  speer_tag* s = peer(1000000, {3, 4});
  block_info* bi = &ch.sp->blockInfo;
  spbuf_slot_set_countdown(bi, ch.slotOf(START + 3), 2);
  ch.hold(START + 4);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(ch.countdown(START + 3), 1);
  EXPECT_TRUE(requested(s).empty());
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(ch.countdown(START + 3), 0);
  EXPECT_TRUE(requested(s).empty());
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);  // run out: asked again
  EXPECT_EQ(requested(s), std::vector<int>{3});
  EXPECT_EQ(ch.countdown(START + 3), 2);
  EXPECT_TRUE(ch.isHeld(START + 4));
}

// ---- rarest first, one request per segment per peer, the messages ---------------------

TEST_F(Scheduler, RarestFirstOneRequestPerSegmentAndTheRequestBytes) {
  ScriptSocket *sa, *sb, *sc, *sd;
  speer_tag* a = peer(100000, {1, 2, 4, 5}, &sa);
  speer_tag* b = peer(100000, {1, 2, 4, 5}, &sb);
  speer_tag* c = peer(100000, {1, 2, 3, 4, 5, 40}, &sc);
  speer_tag* d = peer(100000, {}, &sd);  // holds nothing: asked nothing
  testing::internal::CaptureStdout();
  ASSERT_EQ(cycle(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The only holder of offset 3 gets it; the next blocks go to the others,
  // ties to the earlier connection; offsets 1 and 2 find everybody served.
  EXPECT_EQ(requested(a), std::vector<int>{4});
  EXPECT_EQ(requested(b), std::vector<int>{5});
  EXPECT_EQ(requested(c), (std::vector<int>{3, 40}));  // one per segment
  EXPECT_TRUE(requested(d).empty());
  ASSERT_EQ(sa->sent.size(), 1u);
  EXPECT_EQ(sa->sent[0], requestMsg(START, START, {4}));
  EXPECT_EQ(sb->sent[0], requestMsg(START, START, {5}));
  ASSERT_EQ(sc->sent.size(), 1u);
  EXPECT_EQ(sc->sent[0], requestMsg(START, START, {3, 40}));
  EXPECT_TRUE(sd->sent.empty());
  for (int off : {3, 4, 5}) EXPECT_EQ(ch.countdown(START + (uint32_t)off), 2);
  EXPECT_EQ(ch.countdown(START + 1), 0);
  // Bookkeeping of what was asked.
  EXPECT_EQ(a->peerQueueSize, 1);
  EXPECT_EQ(c->peerQueueSize, 2);
  EXPECT_EQ(c->nblockQryTotal, 2);
  EXPECT_EQ(c->blockQryTotalMap[(START + 40) % N], BLOCK_MAP_HELD);
  EXPECT_NE(out.find("SELECT START I=0\n"), std::string::npos);
  EXPECT_NE(out.find("--spbuf_SCHEDULE:sio->blockStart:1000--\n"
                     "--spbuf_SCHEDULE:  blockQryStart:1000 -- peerID=\n"),
            std::string::npos);
  EXPECT_EQ(out.find("SELECT START I=0\n"), out.rfind("SELECT START I=0\n"));

  // Next cycle: offsets 1 and 2 are equally rare; the random pick decides
  // which is visited first and so sets the deadline.
  for (int value : {0, RAND_MAX}) {
    SCOPED_TRACE(value);
    g_randValue = value;
    for (speer_tag* s : {a, b, c}) {
      s->peerQueueSize = 0;
      s->nblockQryTotal = 0;
      memset(s->blockQryTotalMap, 0, N);
    }
    for (int off = 1; off <= 5; ++off) spbuf_slot_set_countdown(&ch.sp->blockInfo, ch.slotOf(START + off), 0);
    for (int off : {3, 4, 5, 40}) ch.hold(START + (uint32_t)off);
    VirtualClock::advance(500);
    ASSERT_EQ(cycle(), 0);
    if (value == 0) {
      EXPECT_EQ(requested(a), std::vector<int>{1});
      EXPECT_EQ(requested(b), std::vector<int>{2});
    } else {
      EXPECT_EQ(requested(a), std::vector<int>{2});
      EXPECT_EQ(requested(b), std::vector<int>{1});
    }
    EXPECT_TRUE(requested(c).empty());
    for (int off : {3, 4, 5, 40}) spbuf_slot_free(&ch.sp->blockInfo, ch.slotOf(START + (uint32_t)off));
  }
}

TEST_F(Scheduler, VisitingOrderAfterTheAnchorWraps) {
  // Offsets 2, 6 and 9 have two holders, offset 7 one: the anchor is 7, then
  // 9, then 2 and 6 wrapping. One fast peer takes them in that order until
  // its per-segment request is used; the others go to the second peer.
  speer_tag* fast = peer(1000000, {2, 6, 7, 9});
  speer_tag* slow = peer(100000, {2, 6, 9});
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(fast), std::vector<int>{7});
  EXPECT_EQ(requested(slow), std::vector<int>{9});  // visited right after the anchor
}

// ---- probes and the full-queue time-out ---------------------------------------------------

// Peers that delivered a block before and whose rate fell to 0.
TEST_F(Scheduler, PeersWithoutRateGetOneProbeEach) {
  ScriptSocket* s0 = nullptr;
  speer_tag* p0 = peer(0, {1, 2, 3, 4, 5}, &s0);
  speer_tag* p1 = peer(0, {1, 2, 3, 4, 5});
  speer_tag* full = peer(0, {1, 2, 3, 4, 5});
  full->peerQueueSize = 2;  // reported full a moment ago
  speer_tag* busy = peer(0, {1, 2, 3, 4, 5});
  busy->nblockQryTotal = 5;
  for (speer_tag* p : {p0, p1, full, busy}) p->tmLastUseful = 1;
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(p0), std::vector<int>{1});
  EXPECT_EQ(requested(p1), std::vector<int>{2});
  EXPECT_TRUE(requested(full).empty());
  EXPECT_TRUE(requested(busy).empty());
  EXPECT_EQ(ch.countdown(START + 1), SPBUF_PROBE_COUNTDOWN);
  EXPECT_EQ(p0->nBlockQueueSize, 3);
  ASSERT_EQ(s0->sent.size(), 1u);
  EXPECT_EQ(s0->sent[0], requestMsg(START, START, {1}));
  // Next cycle: the probed blocks count down; p0 (one queued) is probed again.
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(p0), std::vector<int>{3});
  EXPECT_EQ(requested(p1), std::vector<int>{4});
  EXPECT_EQ(ch.countdown(START + 1), SPBUF_PROBE_COUNTDOWN - 1);
  // A full report older than the time-out is reset for a peer without rate.
  full->tmQueueSizeFull = getNowTime() - 24001 - 500;
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(full), std::vector<int>{5});
  EXPECT_EQ(full->peerQueueSize, 1);
  EXPECT_EQ(full->tmQueueSizeFull, getNowTime() - 18000);
}

TEST_F(Scheduler, SmallWindowIsOneSegmentAndProbesFromItsStart) {
  WindowChannel w;
  w.open(20, 500);
  w.sp->streamCurrent.streamInfo.bps = 8000;
  w.sp->ipExternal = 1;
  speer_tag* s = w.addPeer();
  s->remotePeer.ipExternal = 2;
  s->statistic.dnRunning = 1;
  s->statistic.tmDnStart = getNowTime();
  s->blockInfo.blockMap = (uint8_t*)calloc(20, 1);
  s->blockInfo.nblock = 20;
  s->blockInfo.blockStart = 500;
  s->blockInfo.blockMap[0] = s->blockInfo.blockMap[19] = BLOCK_MAP_HELD;
  w.sp->tmLastQrySchedule = getNowTime() - 500;
  ASSERT_EQ(spbuf_schedule_get_block_data(w.sp), 0);
  ASSERT_NE(s->blockQryMap, nullptr);
  EXPECT_EQ(s->blockQryMap[0], BLOCK_MAP_HELD);  // offset 0 comes first
  EXPECT_EQ(s->blockQryMap[19], 0);
}

TEST_F(Scheduler, FullQueueTimeOutOfAPeerWithRate) {
  speer_tag* s = peer(1000000, {});
  s->peerQueueSize = 30;
  s->tmQueueSizeFull = getNowTime() - 24001;
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(s->peerQueueSize, 30);  // kept: the peer has a rate
  EXPECT_EQ(s->tmQueueSizeFull, getNowTime() - 18000);
}

// ---- the cycle ------------------------------------------------------------------------

TEST_F(Scheduler, CycleRunsOnlyOnItsIntervalAndWithAHeader) {
  ScriptSocket* sock = nullptr;
  speer_tag* s = peer(1000000, {3}, &sock);
  ch.sp->tmLastQrySchedule = getNowTime() - 499;
  EXPECT_EQ(spbuf_schedule_get_block_data(ch.sp), 0);
  EXPECT_EQ(s->blockQryMap, nullptr);
  free(ch.sp->streamCurrent.header);
  ch.sp->streamCurrent.header = nullptr;
  ch.sp->tmLastQrySchedule = getNowTime() - 500;
  EXPECT_EQ(spbuf_schedule_get_block_data(ch.sp), 0);
  EXPECT_EQ(s->blockQryMap, nullptr);
  ch.sp->streamCurrent.header = (uint8_t*)malloc(4);
  EXPECT_EQ(spbuf_schedule_get_block_data(ch.sp), 0);
  EXPECT_EQ(ch.sp->tmLastQrySchedule, getNowTime());
  EXPECT_EQ(requested(s), std::vector<int>{3});
  EXPECT_EQ(sock->sent.size(), 1u);
  EXPECT_EQ(s->blockQryTotalStart, START);
}

TEST_F(Scheduler, AClosedConnectionLeavesItsRequestsToTheOtherHolders) {
  speer_tag* a = peer(1000000, {10, 20});
  speer_tag* b = peer(1000000, {10, 20});
  ASSERT_EQ(cycle(), 0);
  ASSERT_EQ(requested(a), std::vector<int>{10});
  ASSERT_EQ(requested(b), std::vector<int>{20});
  ch.ask(a, START + 20);  // asked of both
  ASSERT_GT(ch.countdown(START + 10), 0);
  for (queue_elm* e = ch.sp->peers.head; e; e = e->next)
    if (e->pdata == a) {
      queue_del(&ch.sp->peers, e);
      break;
    }
  speer_close(a, ch.sp);
  EXPECT_EQ(ch.countdown(START + 10), 0);  // nobody else was asked for it
  EXPECT_GT(ch.countdown(START + 20), 0);  // b still is
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(b), std::vector<int>{10});
}

TEST_F(Scheduler, NoFill100WhileAConnectedPeerHoldsABlockJustAfterThePlayPoint) {
  peer(1000000, {3});
  for (int i = 0; i < N; ++i)
    if (i != 3 && i != 4) ch.hold(START + (uint32_t)i);  // 98 of 100: fill 100 by the count
  speer_stat st;
  auto fill = [&] {
    EXPECT_EQ(spdata_stat(ch.sp, &st), 0);
    return st.bufferFillFactor;
  };
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(fill(), 99u);  // block 3 is missing and the peer holds it
  ch.hold(START + 3);
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(fill(), 100u);  // block 4 is missing too, but nobody holds it
}

TEST_F(Scheduler, HeldBlocksAreNoLongerOutstanding) {
  speer_tag* s = peer(1000000, {});
  ASSERT_EQ(cycle(), 0);  // allocates the maps
  s->blockQryTotalMap[ch.slotOf(START + 7)] = BLOCK_MAP_HELD;
  s->blockQryTotalMap[ch.slotOf(START + 8)] = BLOCK_MAP_HELD;
  s->nblockQryTotal = 2;
  ch.hold(START + 7);
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(s->blockQryTotalMap[ch.slotOf(START + 7)], 0);
  EXPECT_EQ(s->blockQryTotalMap[ch.slotOf(START + 8)], BLOCK_MAP_HELD);
  EXPECT_EQ(s->nblockQryTotal, 1);
}

// A block whose copy waits for a second copy is asked of another holder,
// not of the peer that sent that copy; where nobody else holds it, that peer
// is asked again. The peer is asked for its other blocks as before.
TEST_F(Scheduler, ACopyInDoubtIsAskedOfAnotherHolderFirst) {
  struct Case {
    const char* what;
    bool otherHolds;
  } cases[] = {{"another peer holds the block", true}, {"nobody else holds it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptSocket* sentSock = nullptr;
    ScriptSocket* otherSock = nullptr;
    speer_tag* sent = peer(1000000, {9, 40}, &sentSock);
    speer_tag* other = c.otherHolds ? peer(1000, {9}, &otherSock) : peer(1000, {}, &otherSock);
    sentSock->setPeer(inet_addr("203.0.113.9"), 7000);
    otherSock->setPeer(inet_addr("203.0.113.10"), 7000);
    block_data* bd = &ch.sp->blockInfo.blockData[ch.slotOf(START + 9)];
    bd->suspectIp = inet_addr("203.0.113.9");
    bd->suspectPort = htons(7000);
    bd->verify = 1;
    ASSERT_EQ(cycle(), 0);
    std::vector<int> fromSent = requested(sent);
    EXPECT_NE(std::find(fromSent.begin(), fromSent.end(), 40), fromSent.end()) << "its other block";
    bool nineFromSent = std::find(fromSent.begin(), fromSent.end(), 9) != fromSent.end();
    std::vector<int> fromOther = requested(other);
    bool nineFromOther = std::find(fromOther.begin(), fromOther.end(), 9) != fromOther.end();
    EXPECT_EQ(nineFromSent, !c.otherHolds);
    EXPECT_EQ(nineFromOther, c.otherHolds);
    while (speer_tag* p = (speer_tag*)queue_get(&ch.sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, ch.sp);
    spbuf_slot_set_countdown(&ch.sp->blockInfo, ch.slotOf(START + 9), 0);
    spbuf_slot_set_countdown(&ch.sp->blockInfo, ch.slotOf(START + 40), 0);
  }
}

TEST_F(Scheduler, ConnectionsWithoutMapsGetThemOnTheirFirstCycle) {
  speer_tag* s = ch.addPeer();  // no advertised map, no request maps
  ASSERT_EQ(cycle(), 0);
  ASSERT_NE(s->blockInfo.blockMap, nullptr);
  ASSERT_NE(s->blockQryMap, nullptr);
  ASSERT_NE(s->blockQryTotalMap, nullptr);
  EXPECT_EQ(s->blockInfo.nblock.load(), N);
  EXPECT_TRUE(requested(s).empty());
}

// ---- requests that run out --------------------------------------------------------

// Runs cycles until the countdown of block b has run out (at most `most`).
int run_out(Scheduler& t, uint32_t b, int most) {
  int cycles = 0;
  do {
    VirtualClock::advance(500);
    EXPECT_EQ(t.cycle(), 0);
    ++cycles;
  } while (t.ch.countdown(b) && cycles < most);
  return cycles;
}

// A peer that claims blocks and serves none: probed one block at a time
// with the short countdown (2 s, 4 cycles of 500 ms), each request that runs
// out a miss, and after SPBUF_MISS_MAX of them not asked at all.
TEST_F(Scheduler, AClaimThatIsNeverServedIsAskedNoMore) {
  ch.sp->gcfg.tmQueueSizeTimeout = 10;  // as the loop keeps it: one turn
  speer_tag* c = peer(0, {40, 41, 42, 43, 44});
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(c), std::vector<int>{40});
  EXPECT_EQ(ch.countdown(START + 40), 4);
  for (int miss = 1; miss <= SPBUF_MISS_MAX; ++miss) {
    uint32_t b = START + 39 + (uint32_t)miss;
    // One at a time: nothing more while the probe stands.
    VirtualClock::advance(500);
    ASSERT_EQ(cycle(), 0);
    EXPECT_TRUE(requested(c).empty()) << miss;
    EXPECT_EQ(run_out(*this, b, 10), 3) << miss;
    EXPECT_EQ(c->nBlockMissed, miss);
    EXPECT_EQ(c->blockQryTotalMap[ch.slotOf(b)], BLOCK_MAP_ASKED | SPBUF_QRY_MISSED);
    // The block comes from elsewhere: the entry goes, the miss is not counted twice.
    ch.hold(b);
    VirtualClock::advance(500);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(c->blockQryTotalMap[ch.slotOf(b)], 0);
    EXPECT_EQ(c->nblockQryTotal, miss < SPBUF_MISS_MAX ? 1 : 0);
    EXPECT_EQ(c->nBlockMissed, miss);
    if (miss < SPBUF_MISS_MAX) {
      EXPECT_EQ(requested(c), std::vector<int>{(int)(b - START) + 1}) << miss;
    }
  }
  for (int k = 0; k < 30; ++k) {
    VirtualClock::advance(500);
    ASSERT_EQ(cycle(), 0);
    ASSERT_TRUE(requested(c).empty()) << k;
  }
  EXPECT_EQ(ch.countdown(START + 43), 0);
}

// Its claims hold a block back from other holders for the short countdown
// only, and once it is asked no more they count for no holder: a block that
// it and one honest peer advertise is as rare as one the honest peer alone
// holds.
TEST_F(Scheduler, AClaimHoldsABlockBackBrieflyAndThenCountsForNoHolder) {
  speer_tag* c = peer(0, {80});
  speer_tag* h = peer(1000000, {80});
  h->peerQueueSize = 100;  // full for the first cycle: the block goes to the probe
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(c), std::vector<int>{80});
  h->peerQueueSize = 0;
  EXPECT_EQ(run_out(*this, START + 80, 10), 4);
  EXPECT_EQ(c->nBlockMissed, 1);
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(h), std::vector<int>{80});  // 2 s after the probe, not 10
  EXPECT_TRUE(requested(c).empty());

  // Rarest first: 70 (both) and 71 (the honest peer alone) are equally rare
  // once the claimer is asked no more; the random pick then takes the first.
  WindowChannel w;
  w.open(N, START);
  speer_tag* d = w.addPeer();
  speer_tag* e = w.addPeer();
  for (speer_tag* s : {d, e}) {
    s->remotePeer.ipExternal = inet_addr("203.0.113.7");
    s->tmQueueSizeFull = getNowTime();
    s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    s->blockInfo.nblock = N;
    s->blockInfo.blockStart = START;
    s->blockInfo.blockMap[71] = BLOCK_MAP_HELD;
  }
  e->blockInfo.blockMap[70] = BLOCK_MAP_HELD;
  e->blockInfo.blockMap[71] = 0;
  d->blockInfo.blockMap[70] = BLOCK_MAP_HELD;  // d: the honest peer, 70 and 71
  e->statistic.downloadRate = 0;
  d->statistic.downloadRate = 1000000;
  d->statistic.dnRunning = 1;
  for (int missed : {0, SPBUF_MISS_MAX}) {
    e->nBlockMissed = missed;
    w.sp->tmLastQrySchedule = getNowTime() - w.sp->gcfg.tmQueryInterval;
    d->statistic.tmDnStart = getNowTime();
    ASSERT_EQ(spbuf_schedule_get_block_data(w.sp), 0);
    // With the claim counted, 71 is the rarer and goes first.
    EXPECT_EQ(requested(d), std::vector<int>{missed ? 70 : 71}) << missed;
    for (int b : {70, 71}) spbuf_slot_set_countdown(&w.sp->blockInfo, w.slotOf(START + b), 0);
    memset(d->blockQryTotalMap, 0, N);
    d->nblockQryTotal = 0;
    d->peerQueueSize = 0;
    VirtualClock::advance(500);
  }
}

// The listed source's requests that run out count no misses: a source that
// lets some requests lapse under load is still asked, where any other peer
// would be asked no more after SPBUF_MISS_MAX of them.
TEST_F(Scheduler, TheListedSourceIsAskedThoughItsRequestsRunOut) {
  ch.sp->gcfg.tmQueueSizeTimeout = 10;  // as the loop keeps it: one turn
  ScriptSocket* sock = nullptr;
  speer_tag* src = peer(0, {40, 41, 42, 43, 44}, &sock);
  sock->setPeer(inet_addr("203.0.113.9"), 3960);
  ch.sp->ipSource = inet_addr("203.0.113.9");
  ch.sp->portSource = htons(3960);
  ASSERT_EQ(cycle(), 0);
  ASSERT_EQ(requested(src), std::vector<int>{40});
  for (int k = 0; k <= SPBUF_MISS_MAX; ++k) {
    uint32_t b = START + 40 + (uint32_t)k;
    EXPECT_LT(run_out(*this, b, 20), 20) << k;
    EXPECT_EQ(src->nBlockMissed, 0) << k;
    ch.hold(b);  // from elsewhere
    VirtualClock::advance(500);
    ASSERT_EQ(cycle(), 0);
    EXPECT_EQ(src->nBlockMissed, 0) << k;
    EXPECT_EQ(requested(src), std::vector<int>{41 + k}) << k;
  }
}

// A block whose probe ran out is probed only by peers that served before:
// new connections that claim and never serve do not hold it back one after
// another.
TEST_F(Scheduler, ABlockWhoseProbeRanOutIsProbedOnlyByAPeerThatServed) {
  speer_tag* c1 = peer(0, {80});
  speer_tag* c2 = peer(0, {80});
  speer_tag* h = peer(1000000, {80});
  h->peerQueueSize = 100;  // full: the block goes to a probe
  ASSERT_EQ(cycle(), 0);
  ASSERT_EQ(requested(c1).size() + requested(c2).size(), 1u);
  EXPECT_LT(run_out(*this, START + 80, 10), 10);
  EXPECT_EQ(ch.countdown(START + 80), 0) << "the other claimer probed it at once";
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(ch.countdown(START + 80), 0) << "probed again";
  EXPECT_TRUE(requested(c1).empty() && requested(c2).empty());
  // A peer without a rate that served before (a relay gone quiet) may
  // still be asked for it: the block does not wait for a rate.
  c2->tmLastUseful = getNowTime();
  c2->nBlockMissed = 0;
  VirtualClock::advance(500);
  ASSERT_EQ(cycle(), 0);
  EXPECT_EQ(requested(c2), std::vector<int>{80});
}

// Misses in a row halve a peer's request limit each; a whole block it
// delivers forgives them.
TEST_F(Scheduler, MissesHalveTheLimitAndADeliveryForgivesThem) {
  struct M {
    int missed, queue;
    bool wantRequest;
  } ms[] = {{0, 11, true}, {1, 5, true}, {1, 6, false}, {2, 2, true}, {2, 3, false}, {SPBUF_MISS_MAX, 0, false}};
  for (const M& m : ms) {
    WindowChannel w;
    w.open(N, START);
    w.sp->streamCurrent.streamInfo.bps = 8000;  // the rate below passes the zero-rate test
    speer_tag* s = w.addPeer();
    s->remotePeer.ipExternal = inet_addr("203.0.113.7");
    s->statistic.downloadRate = 1000;  // 1000 ms a block: limit 12
    s->statistic.dnRunning = 1;
    s->statistic.tmDnStart = getNowTime();
    s->tmQueueSizeFull = getNowTime();
    s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    s->blockInfo.nblock = N;
    s->blockInfo.blockStart = START;
    s->blockInfo.blockMap[60] = BLOCK_MAP_HELD;
    s->nBlockMissed = m.missed;
    s->peerQueueSize = m.queue;
    w.sp->tmLastQrySchedule = getNowTime() - w.sp->gcfg.tmQueryInterval;
    ASSERT_EQ(spbuf_schedule_get_block_data(w.sp), 0);
    EXPECT_EQ(s->nBlockQueueSize, 12);
    EXPECT_EQ(requested(s).size(), m.wantRequest ? 1u : 0u) << m.missed << " " << m.queue;
  }

  // An empty block it was asked for (taken: the window holds no block with
  // send times) forgives its misses and answers its request.
  speer_tag* s = peer(0, {30});
  s->nBlockMissed = 2;
  ASSERT_EQ(cycle(), 0);
  ASSERT_EQ(requested(s), std::vector<int>{30});
  Bytes body;
  append32(body, START + 30);
  append32(body, 0);
  body.push_back(0);
  hold_message(s, peer_msg(MSG_PUT_BLOCK_DATA, body));
  ASSERT_EQ(save_msg_put_block_data(s, ch.sp, s->pmsg), 0);
  EXPECT_TRUE(ch.isHeld(START + 30));
  EXPECT_EQ(s->nBlockMissed, 0);
  EXPECT_EQ(s->nblockQryTotal, 0);
  EXPECT_NE(s->tmLastUseful, 0u);
}

}  // namespace
