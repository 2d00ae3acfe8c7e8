// The block window: opening on the synchronised clock, the derived tuning
// values, the slot transitions and their invariant, the slide with its stall
// limit, the parking of blocks still being sent, and the program switch.
#include <gtest/gtest.h>

#include <random>

#include "splayer.h"
#include "window_fixture.h"

namespace {

struct Window : ::testing::Test {
  WindowChannel ch;
  block_info* bi() { return &ch.sp->blockInfo; }
  void SetUp() override { set_now(1000000); }
};

// ---- opening -------------------------------------------------------------------

struct OpenCase {
  uint32_t now, blockTime, headerStart, wantStart;
};

TEST_F(Window, OpensAtTheBlockOfThePresentTime) {
  const OpenCase cases[] = {
      {1000000, 1000, 1000, 1000},            // header on time
      {1000000, 1000, 900, 1000},             // header behind: counted forward
      {1000000, 1000, 1100, 1000},            // header ahead: counted back
      {1000999, 1000, 900, 1000},             // now truncated to a whole block time
      {1001000, 1000, 900, 1001},
      {1000000, 40, 25000, 25000},
      {1000020, 40, 0, 25000},
      {2000, 1000, 536870910, 536870914},     // t0 = 2^32 - 2000 wraps: now is later
      {4294967216u, 8, 5, 4294967286u},       // t0 = 40 just after the wrap: now is earlier
      {5000, 1000, 4294968, 4294972},         // t0 wraps to 704
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "now " << c.now << " bt " << c.blockTime << " start "
                                      << c.headerStart);
    WindowChannel w;
    set_now(c.now);
    ASSERT_EQ(getNowTime(), c.now);
    w.header(c.blockTime, 100, c.headerStart);
    ASSERT_EQ(spdata_init_block_sc(w.sp), 0);
    const block_info* b = &w.sp->blockInfo;
    EXPECT_EQ(b->blockStart, c.wantStart);
    EXPECT_EQ(b->posStart, (int32_t)(c.wantStart % 100));
    EXPECT_EQ(b->nblock.load(), 100);
    EXPECT_EQ(b->nblockAvailable.load(), 0);
    EXPECT_EQ(w.sp->tmLastSlide, c.now);  // not rounded
    EXPECT_EQ(w.sp->streamCurrent.streamInfo.blockStart, c.headerStart);  // header unchanged
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(b->blockMap[i], 0);
      EXPECT_EQ(b->blockData[i].pdata, nullptr);
    }
  }
}

TEST_F(Window, RefusesParametersItCannotCarryAndLeavesNothingOpen) {
  struct Bad {
    uint32_t blockTime;
    uint16_t nblock;
    uint32_t blockSize;
    uint32_t type;
  } bad[] = {{0, 100, 1000, 1},    {1, 100, 1000, 1},    {3600001, 100, 1000, 1},
             {1000, 0, 1000, 1},   {1000, 1, 1000, 1},   {1000, 929, 1000, 1},
             {1000, 100, SPEER_BLOCK_SIZE_MAX, 1},       {1000, 100, 1000, 0},
             {1000, 100, 1000, 5}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(::testing::Message() << b.blockTime << " " << b.nblock << " " << b.blockSize << " " << b.type);
    WindowChannel w;
    w.header(b.blockTime, b.nblock, 1000, b.blockSize);
    w.sp->streamCurrent.streamInfo.type = b.type;
    uint32_t before = w.sp->tmLastSlide;
    EXPECT_EQ(spdata_init_block_so(w.sp), -1);
    EXPECT_EQ(spdata_init_block_sc(w.sp), -1);
    EXPECT_EQ(w.sp->blockInfo.blockMap, nullptr);
    EXPECT_EQ(w.sp->blockInfo.blockData, nullptr);
    EXPECT_EQ(w.sp->blockInfo.nblock.load(), 0);
    EXPECT_EQ(w.sp->tmLastSlide, before);
    // The slide and the cycle do nothing and divide by nothing.
    w.sp->FM = 9;
    VirtualClock::advance(5000);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
    EXPECT_EQ(spbuf_schedule_get_block_data(w.sp), 0);
  }
  // The largest window opens; a second opening leaves the first as it was.
  WindowChannel w;
  w.header(1000, SPEER_NBLOCK_MAX, 1000);
  ASSERT_EQ(spdata_init_block_sc(w.sp), 0);
  uint8_t* map = w.sp->blockInfo.blockMap;
  w.hold(w.sp->blockInfo.blockStart);
  EXPECT_EQ(spdata_init_block_sc(w.sp), -1);
  EXPECT_EQ(w.sp->blockInfo.blockMap, map);
  EXPECT_EQ(w.sp->blockInfo.nblockAvailable.load(), 1);
}

TEST_F(Window, OriginatorWindowStartsAtTheHeader) {
  ch.header(1000, 50, 77);
  ASSERT_EQ(spdata_init_block_so(ch.sp), 0);
  EXPECT_EQ(bi()->blockStart, 77u);
  EXPECT_EQ(bi()->posStart, 27);
}

TEST_F(Window, DerivedTuningValues) {
  struct Case {
    uint32_t bt, slide;
    int32_t exSlide, exDiff;
    uint32_t query;
  } cases[] = {{1000, 2000, 2, 1, 500}, {100, 200, 5, 5, 50}, {2, 4, 256, 256, 1},
               {513, 1026, 2, 1, 256}, {3600000, 7200000, 2, 1, 1800000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bt);
    WindowChannel w;
    w.header(c.bt, 100, 0);
    spdata_init_config(w.sp);
    EXPECT_EQ(w.sp->gcfg.tmSlideInterval, c.slide);
    EXPECT_EQ(w.sp->gcfg.nExchangeSlide, c.exSlide);
    EXPECT_EQ(w.sp->gcfg.nExchangeDiff, c.exDiff);
    EXPECT_EQ(w.sp->gcfg.tmQueryInterval, c.query);
  }
  // Without a block time the defaults stay.
  spdata_init_config(ch.sp);
  EXPECT_EQ(ch.sp->gcfg.tmSlideInterval, 1000u);
  EXPECT_EQ(ch.sp->gcfg.tmQueryInterval, 300u);
}

// ---- slot transitions ------------------------------------------------------------

TEST_F(Window, SlotTransitionsKeepTheHeldCount) {
  ch.open(10, 500);
  block_info* b = bi();
  spbuf_slot_set_countdown(b, 3, 70);  // clamped
  EXPECT_EQ(spbuf_slot_countdown(b, 3), 63);
  spbuf_slot_set_countdown(b, 3, -4);
  EXPECT_EQ(b->blockMap[3], 0);
  spbuf_slot_set_countdown(b, 3, 5);
  spbuf_slot_mark_held(b, 3);
  spbuf_slot_mark_held(b, 3);  // counted once
  EXPECT_EQ(b->blockMap[3], BLOCK_MAP_HELD);
  EXPECT_EQ(b->nblockAvailable.load(), 1);
  spbuf_slot_set_countdown(b, 3, 7);  // a held slot keeps its byte
  EXPECT_EQ(b->blockMap[3], BLOCK_MAP_HELD);
  EXPECT_EQ(spbuf_slot_countdown(b, 3), 0);
  spbuf_slot_mark_empty(b, 3);
  spbuf_slot_mark_empty(b, 3);
  EXPECT_EQ(b->nblockAvailable.load(), 0);
  ch.hold(505, 40);
  EXPECT_EQ(spbuf_count_held(b), 1);
  spbuf_slot_free(b, ch.slotOf(505));
  EXPECT_EQ(b->blockData[ch.slotOf(505)].pdata, nullptr);
  EXPECT_EQ(b->blockData[ch.slotOf(505)].blockSize, 0u);
  EXPECT_EQ(b->nblockAvailable.load(), 0);
}

// ---- sliding -----------------------------------------------------------------------

TEST_F(Window, FirstCallEntersTheWindowPhaseOnly) {
  ch.open(100, 1000);
  ch.sp->FM = 0;
  ch.sp->gcfg.tmSlideDelayStart = 500;
  VirtualClock::advance(499);
  EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(ch.sp->FM, 0);
  VirtualClock::advance(1);
  uint32_t now = getNowTime();
  EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(ch.sp->FM, 9);
  EXPECT_EQ(ch.sp->tmLastSlide, now);
  EXPECT_EQ(bi()->blockStart, 1000u);
}

TEST_F(Window, SlidesByWholeBlocksAndCarriesTheRemainder) {
  ch.open(100, 1000);  // bt 1000, slide interval 2000
  uint32_t t0 = ch.sp->tmLastSlide;
  VirtualClock::advance(1999);
  EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(bi()->blockStart, 1000u);
  VirtualClock::advance(501);  // e = 2500
  EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(bi()->blockStart, 1002u);
  EXPECT_EQ(bi()->posStart, 2);
  EXPECT_EQ(ch.sp->tmLastSlide, t0 + 2000);
  // The nforward branch advances by nforward - 1 at once.
  EXPECT_EQ(spbuf_slide(ch.sp, 5), 0);
  EXPECT_EQ(bi()->blockStart, 1006u);
  EXPECT_EQ(bi()->posStart, 6);
}

TEST_F(Window, StallOfExactlySixteenIntervalsStillSlides) {
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    WindowChannel w;
    w.open(100, 1000);
    VirtualClock::advance(16 * 2000 + extra);
    int r = spbuf_slide(w.sp, 0);
    if (extra == 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(w.sp->blockInfo.blockStart, 1032u);
    } else {
      EXPECT_EQ(r, SPBUF_STALL);
      EXPECT_EQ(w.sp->blockInfo.blockStart, 1000u);
    }
  }
}

// After any sequence of slides, holds and requests the slot of block b is
// b mod nblock, nblockAvailable counts the held map bytes, and every
// connection's nblockQryTotal counts its outstanding slots.
TEST_F(Window, RandomSlidesKeepTheInvariants) {
  std::mt19937 rng(20261215);
  for (int n : {2, 7, 31, 100, 928}) {
    SCOPED_TRACE(n);
    WindowChannel w;
    w.open(n, 123457);
    speer_tag* a = w.addPeer();
    speer_tag* c = w.addPeer();
    for (speer_tag* s : {a, c}) s->blockQryTotalMap = (uint8_t*)calloc((size_t)n, 1);
    c->blockQryTotalMap[0] = 0;
    speer_tag* none = w.addPeer();  // a connection without maps is skipped
    (void)none;
    block_info* b = &w.sp->blockInfo;
    for (int step = 0; step < 200; ++step) {
      for (int j = 0; j < 5; ++j) {
        uint32_t blk = b->blockStart + rng() % (uint32_t)n;
        if (rng() % 3 == 0) {
          if (!w.isHeld(blk)) w.hold(blk, rng() % 2 ? 50 : 0);
        } else {
          speer_tag* s = rng() % 2 ? a : c;
          int32_t slot = w.slotOf(blk);
          if (!(s->blockQryTotalMap[slot] & BLOCK_MAP_HELD)) {
            s->blockQryTotalMap[slot] = BLOCK_MAP_HELD;
            s->nblockQryTotal++;
          }
        }
      }
      VirtualClock::advance(2000 + rng() % 8000);
      ASSERT_EQ(spbuf_slide(w.sp, 0), 0);
      ASSERT_EQ(b->posStart, (int32_t)(b->blockStart % (uint32_t)n));
      ASSERT_EQ(b->nblockAvailable.load(), spbuf_count_held(b));
      for (speer_tag* s : {a, c}) {
        int total = 0;
        for (int i = 0; i < n; ++i) total += (s->blockQryTotalMap[i] & BLOCK_MAP_HELD) ? 1 : 0;
        ASSERT_EQ(s->nblockQryTotal, total);
      }
      for (int i = 0; i < n; ++i) {
        const block_data& d = b->blockData[i];
        if (!(b->blockMap[i] & BLOCK_MAP_HELD)) {
          ASSERT_EQ(d.pdata, nullptr);
        } else if (d.pdata) {
          ASSERT_EQ(d.blockStart % (uint32_t)n, (uint32_t)i);  // block b sits in slot b mod n
          ASSERT_TRUE(block_in_window(b, d.blockStart));
        }
      }
    }
  }
}

// The block readers, the cycle and the slide together: whatever arrives, the
// held count is the number of held map bytes and each connection's
// outstanding count is its number of outstanding slots.
TEST_F(Window, AllWritersTogetherKeepTheCounts) {
  std::mt19937 rng(7);
  const int n = 50;
  ch.open(n, 40000);
  ch.sp->streamCurrent.streamInfo.bps = 8000;
  ch.sp->ipExternal = 1;
  std::vector<speer_tag*> peers;
  for (int c = 0; c < 3; ++c) {
    speer_tag* s = ch.addPeer();
    s->remotePeer.ipExternal = 2;
    s->statistic.downloadRate = c == 0 ? 0 : 200000u * (uint32_t)c;
    s->statistic.dnRunning = 1;
    peers.push_back(s);
  }
  block_info* b = bi();
  for (int step = 0; step < 600; ++step) {
    for (speer_tag* s : peers) {
      if (!s->blockInfo.blockMap) continue;
      s->blockInfo.blockStart = b->blockStart;
      for (int i = 0; i < n; ++i) s->blockInfo.blockMap[i] = rng() % 2 ? BLOCK_MAP_HELD : 0;
      s->statistic.tmDnStart = getNowTime();
    }
    speer_tag* from = peers[rng() % peers.size()];
    uint32_t blk = b->blockStart + rng() % (uint32_t)(n + 4) - 2;
    Bytes body;
    append32(body, blk);
    switch (rng() % 6) {
      case 0:  // whole block
        append32(body, 20);
        body.push_back(1);
        body.resize(body.size() + 20, 0x5a);
        break;
      case 1:  // empty block
        append32(body, 0);
        body.push_back(1);
        break;
      case 2:  // not available
        append32(body, SPEER_BLOCK_UNAVAILABLE);
        body.push_back(1);
        break;
      case 3:  // first packet of a longer block
        append32(body, 3000);
        body.push_back(1);
        body.resize(body.size() + 100, 0x5b);
        break;
      case 4:
        ch.sp->tmLastQrySchedule = getNowTime() - ch.sp->gcfg.tmQueryInterval;
        ASSERT_EQ(spbuf_schedule_get_block_data(ch.sp), 0);
        break;
      default:
        VirtualClock::advance(500 + rng() % 3000);
        ASSERT_EQ(spbuf_slide(ch.sp, 0), 0);
        break;
    }
    if (!body.empty() && body.size() > 8) {
      // Most deliveries answer a request to that peer; the others are
      // refused.
      if (block_in_window(b, blk) && rng() % 4) {
        if (!from->blockQryTotalMap) from->blockQryTotalMap = (uint8_t*)calloc((size_t)n, 1);
        uint8_t* m = &from->blockQryTotalMap[block_slot(b, blk)];
        if (!(*m & BLOCK_MAP_HELD)) from->nblockQryTotal++;
        *m = BLOCK_MAP_HELD;
      }
      hold_message(from, peer_msg(MSG_PUT_BLOCK_DATA, body));
      ASSERT_EQ(save_msg_put_block_data(from, ch.sp, from->pmsg), 0);
    }
    ASSERT_EQ(b->nblockAvailable.load(), spbuf_count_held(b));
    for (speer_tag* s : peers) {
      if (!s->blockQryTotalMap) continue;
      int total = 0;
      for (int i = 0; i < n; ++i) total += (s->blockQryTotalMap[i] & BLOCK_MAP_HELD) ? 1 : 0;
      ASSERT_EQ(s->nblockQryTotal, total);
    }
  }
  EXPECT_GT(b->nblockAvailable.load(), 0);
}

TEST_F(Window, LeavingSlotsDropPartialDataAndOutstandingRequests) {
  ch.open(10, 1000);
  speer_tag* s = ch.addPeer();
  s->blockQryTotalMap = (uint8_t*)calloc(10, 1);
  block_info* b = bi();
  // Block 1000: the first packet arrived (countdown 63, a buffer); 1001 held.
  spbuf_slot_set_countdown(b, ch.slotOf(1000), 63);
  spbuf_slot_take(b, ch.slotOf(1000), 1000, 3000, (uint8_t*)calloc(3013, 1));
  ch.hold(1001, 20);
  s->blockQryTotalMap[ch.slotOf(1000)] = BLOCK_MAP_HELD;
  s->blockQryTotalMap[ch.slotOf(1005)] = BLOCK_MAP_HELD;
  s->nblockQryTotal = 2;
  VirtualClock::advance(2000);
  ASSERT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(b->blockStart, 1002u);
  for (uint32_t blk : {1000u, 1001u}) {
    int32_t slot = (int32_t)(blk % 10);
    EXPECT_EQ(b->blockMap[slot], 0);
    EXPECT_EQ(b->blockData[slot].pdata, nullptr);
    EXPECT_EQ(b->blockData[slot].blockSize, 0u);
  }
  EXPECT_EQ(b->nblockAvailable.load(), 0);
  EXPECT_EQ(s->blockQryTotalMap[ch.slotOf(1005)], BLOCK_MAP_HELD);
  EXPECT_EQ(s->nblockQryTotal, 1);
  EXPECT_EQ(queue_size(&ch.sp->queBlockPendingDel), 0);
}

// ---- parking -------------------------------------------------------------------------

TEST_F(Window, BlockBeingSentIsParkedUntilNobodySendsIt) {
  ch.open(10, 1000);
  ScriptSocket* sending = nullptr;
  ScriptSocket* waiting = nullptr;
  speer_tag* s1 = ch.addPeer(&sending);
  speer_tag* s2 = ch.addPeer(&waiting);
  s1->blockInfo.blockStart = s2->blockInfo.blockStart = 1000;  // no map yet: holds nothing
  ch.hold(1000, 3000);
  ch.hold(1001, 3000);
  uint8_t* data1000 = bi()->blockData[ch.slotOf(1000)].pdata;
  ASSERT_EQ(speer_msg_put_block_data(s1, ch.sp, 1000, 0), 0);
  ASSERT_EQ(speer_msg_put_block_data(s2, ch.sp, 1000, 0), 0);
  ASSERT_EQ(speer_msg_put_block_data(s2, ch.sp, 1001, 0), 0);
  ASSERT_EQ(speer_check_sndque(s1, ch.sp), 0);  // the first packet of 1000 leaves
  ASSERT_EQ(sending->sent.size(), 1u);
  ASSERT_EQ(speer_sndqueBlock_is_sending(s1), 1);

  EXPECT_EQ(spbuf_clear_sndque(ch.sp, 1000), SPBUF_ESENDING);
  EXPECT_EQ(queue_size(&s2->sndqueBlock), 1);  // withdrawn where it had not started

  VirtualClock::advance(2000);
  ASSERT_EQ(spbuf_slide(ch.sp, 0), 0);
  ASSERT_EQ(queue_size(&ch.sp->queBlockPendingDel), 1);
  block_data* parked = (block_data*)ch.sp->queBlockPendingDel.head->pdata;
  EXPECT_EQ(parked->blockStart, 1000u);
  EXPECT_EQ(parked->pdata, data1000);  // the parked copy owns the data
  EXPECT_EQ(bi()->blockData[ch.slotOf(1000)].pdata, nullptr);
  EXPECT_EQ(queue_size(&s2->sndqueBlock), 0);  // 1001 withdrawn and freed
  EXPECT_EQ(bi()->nblockAvailable.load(), 0);

  // Still being sent: the next slide keeps it.
  spbuf_delete_pending(ch.sp);
  EXPECT_EQ(queue_size(&ch.sp->queBlockPendingDel), 1);
  // The sender drops the block that left the window; the next slide frees it.
  ASSERT_EQ(speer_check_sndque(s1, ch.sp), 0);
  EXPECT_EQ(queue_size(&s1->sndqueBlock), 0);
  VirtualClock::advance(2000);
  ASSERT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(queue_size(&ch.sp->queBlockPendingDel), 0);
}

// A held block that drops out of the window's holdings while it waits in
// block queues, behind other blocks or at the head being sent: no queue
// keeps a pointer to its freed data, the one being sent keeps a parked copy.
TEST_F(Window, WithdrawnBlockLeavesNoQueueEntryBehind) {
  ch.open(10, 1000);
  ScriptSocket* sending = nullptr;
  speer_tag* s1 = ch.addPeer(&sending);
  speer_tag* s2 = ch.addPeer();
  s1->blockInfo.blockStart = s2->blockInfo.blockStart = 1000;
  ch.hold(1003, 3000);
  ch.hold(1004, 3000);
  uint8_t* data1004 = bi()->blockData[ch.slotOf(1004)].pdata;
  ASSERT_EQ(speer_msg_put_block_data(s1, ch.sp, 1004, 0), 0);
  ASSERT_EQ(speer_check_sndque(s1, ch.sp), 0);  // 1004 is being sent to s1
  ASSERT_EQ(speer_msg_put_block_data(s2, ch.sp, 1003, 0), 0);
  ASSERT_EQ(speer_msg_put_block_data(s2, ch.sp, 1004, 0), 0);  // behind 1003
  bi()->blockData[ch.slotOf(1004)].verify = 1;

  spbuf_slot_withdraw(ch.sp, ch.slotOf(1004));
  EXPECT_FALSE(ch.isHeld(1004));
  EXPECT_EQ(ch.countdown(1004), 0);
  EXPECT_EQ(bi()->nblockAvailable.load(), 1);
  EXPECT_EQ(bi()->blockData[ch.slotOf(1004)].verify, 1);  // what the slot knows stays
  ASSERT_EQ(queue_size(&s2->sndqueBlock), 1);
  EXPECT_EQ(((put_block_data_info*)s2->sndqueBlock.head->pdata)->blockStart, 1003u);
  ASSERT_EQ(queue_size(&ch.sp->queBlockPendingDel), 1);
  EXPECT_EQ(((block_data*)ch.sp->queBlockPendingDel.head->pdata)->pdata, data1004);
  // When it leaves the window, the slot forgets it.
  VirtualClock::advance(10000);
  ASSERT_EQ(spbuf_slide(ch.sp, 0), 0);
  EXPECT_EQ(bi()->blockData[ch.slotOf(1004)].verify, 0);
}

TEST_F(Window, FreeingTheWindowReleasesParkedBlocks) {
  ch.open(10, 1000);
  block_data bd = {};
  bd.blockStart = 990;
  bd.pdata = (uint8_t*)malloc(64);
  ASSERT_EQ(queue_insert(&ch.sp->queBlockPendingDel, &bd, (int32_t)sizeof bd, QUEUE_COPY | QUEUE_TAIL), 0);
  ch.hold(1003, 70);
  spbuf_free_window(ch.sp);  // ASan reports anything left
  EXPECT_EQ(queue_size(&ch.sp->queBlockPendingDel), 0);
  EXPECT_EQ(bi()->nblock.load(), 0);
  EXPECT_EQ(bi()->nblockAvailable.load(), 0);
  spbuf_free_window(ch.sp);
}

// ---- program switch and player restart -------------------------------------------

struct SwitchCase {
  uint32_t windowStart;
  int32_t newStartFromWindow;  // the new program's start, relative to the window start
  int slidesUntilSwitch;       // slides of 2 blocks until -33
  bool playing;                // a player is playing when the switch comes
};

TEST_F(Window, ProgramSwitchTakesEffectWhenTheWindowReachesIt) {
  const SwitchCase cases[] = {
      {1000, 4, 2, true},   // beyond: after two slides of 2 blocks
      {1000, 3, 2, true},
      {1000, 2, 1, true},   // at the window start after the first slide
      {1000, -5, 1, true},  // already passed: the next slide
      {4294967290u, 10, 5, true},  // across the wrap of block numbers
      {1000, 4, 2, false},  // nobody playing: no advice to open a player
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.windowStart << " " << c.newStartFromWindow);
    WindowChannel w;
    w.open(100, c.windowStart);
    splayer_tag* ply = (splayer_tag*)calloc(1, sizeof(splayer_tag));
    ply->sockfd = -1;
    ply->hook = hook_sply_play;
    ply->FM = 9;
    if (c.playing) {
      ASSERT_EQ(queue_insert(&w.sp->players, ply, (int32_t)sizeof *ply, QUEUE_TAIL), 0);
    }
    uint8_t* oldHeader = w.sp->streamCurrent.header;
    (void)oldHeader;
    stream_object& nw = w.sp->streamNew;
    nw.streamInfo.type = 2;
    nw.streamInfo.bps = 5;
    nw.streamInfo.blockSize = 2000;
    nw.streamInfo.blockTime = 500;
    nw.streamInfo.blockBufferSize = 100;
    nw.streamInfo.blockStart = c.windowStart + (uint32_t)c.newStartFromWindow;
    nw.header = (uint8_t*)malloc(8);
    nw.sizeHeader = 8;
    uint8_t* newHeader = nw.header;
    int slides = 0;
    int r = 0;
    while (slides < 10) {
      VirtualClock::advance(2000);
      r = spbuf_slide(w.sp, 0);
      ++slides;
      if (r != 0) break;
      EXPECT_EQ(w.sp->restartPlayer.load(), 0);
    }
    EXPECT_EQ(r, SPBUF_SWITCHED);
    EXPECT_EQ(slides, c.slidesUntilSwitch);
    EXPECT_EQ(w.sp->restartPlayer.load(), c.playing ? 1 : 0);
    if (c.playing) queue_get(&w.sp->players, nullptr, QUEUE_HEAD);
    sply_close(ply);
    EXPECT_EQ(w.sp->streamCurrent.header, newHeader);
    EXPECT_EQ(w.sp->streamCurrent.sizeHeader, 8);
    EXPECT_EQ(w.sp->streamCurrent.streamInfo.blockTime, 500u);
    EXPECT_EQ(w.sp->streamCurrent.streamInfo.type.load(), 2u);
    EXPECT_EQ(w.sp->streamNew.header, nullptr);
    EXPECT_EQ(w.sp->streamNew.streamInfo.blockTime, 0u);
    EXPECT_EQ(w.sp->blockInfo.nblock.load(), 100);
    EXPECT_EQ(w.sp->gcfg.tmSlideInterval, 1000u);  // derived from the new block time
    EXPECT_EQ(w.sp->gcfg.tmQueryInterval, 250u);
    // Later slides use the new block time: 2000 ms are now 4 blocks.
    uint32_t start = w.sp->blockInfo.blockStart;
    uint32_t e = getNowTime() - w.sp->tmLastSlide;
    VirtualClock::advance(2000 - e);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
    EXPECT_EQ(w.sp->blockInfo.blockStart - start, 4u);
  }
}

// A switch to a block time far longer than the old one: the slide waits for
// whole new blocks and never calls the wait a stall; and a clock set back
// holds the window instead of ending the channel.
TEST_F(Window, SlideFollowsTheBlockTimeInForceAndHoldsOnABackwardClock) {
  WindowChannel w;
  w.open(100, 1000, 100);  // 100 ms blocks
  stream_object& nw = w.sp->streamNew;
  nw.streamInfo.type = 1;
  nw.streamInfo.blockSize = 2000;
  nw.streamInfo.blockTime = 4000;
  nw.streamInfo.blockBufferSize = 100;
  nw.streamInfo.blockStart = 1002;
  nw.header = (uint8_t*)malloc(8);
  nw.sizeHeader = 8;
  VirtualClock::advance(200);
  ASSERT_EQ(spbuf_slide(w.sp, 0), SPBUF_SWITCHED);
  EXPECT_EQ(w.sp->gcfg.tmSlideInterval, 8000u);
  uint32_t start = w.sp->blockInfo.blockStart;
  // 3.5 s used to be more than 16 intervals of the old block time.
  for (int i = 0; i < 7; ++i) {
    VirtualClock::advance(1000);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
  }
  EXPECT_EQ(w.sp->blockInfo.blockStart, start);
  VirtualClock::advance(1000);  // 8 s: two new blocks
  EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
  EXPECT_EQ(w.sp->blockInfo.blockStart, start + 2);

  // The synchronised clock steps back by 5 s.
  set_now(getNowTime() - 5000);
  for (int i = 0; i < 20; ++i) {
    VirtualClock::advance(1000);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
  }
  EXPECT_EQ(w.sp->blockInfo.blockStart, start + 2 + 4);  // 20 s after the step: 2 slides of 2 blocks
}

TEST_F(Window, RefusedProgramNeverTakesEffect) {
  for (int badCase = 0; badCase < 2; ++badCase) {
    WindowChannel w;
    w.open(100, 1000);
    stream_object& nw = w.sp->streamNew;
    nw.streamInfo.blockTime = badCase == 0 ? 0 : 1000;
    nw.streamInfo.blockBufferSize = badCase == 0 ? 100 : 50;  // another window size
    nw.streamInfo.blockStart = 1001;
    nw.header = (uint8_t*)malloc(8);
    VirtualClock::advance(2000);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
    EXPECT_EQ(w.sp->restartPlayer.load(), 0);
    EXPECT_EQ(w.sp->streamCurrent.streamInfo.blockTime, 1000u);
    EXPECT_EQ(w.sp->streamNew.header, nullptr);
    VirtualClock::advance(2000);
    EXPECT_EQ(spbuf_slide(w.sp, 0), 0);
    EXPECT_EQ(w.sp->blockInfo.blockStart, 1004u);
  }
}

TEST_F(Window, PlayerRestartIsHonouredAtItsBlock) {
  ch.open(100, 4294967290u);
  ch.sp->playerRestart.restart = 1;
  ch.sp->playerRestart.blockStart = 2;  // beyond the window start, across the wrap
  for (uint32_t start : {4294967292u, 4294967294u, 0u}) {
    VirtualClock::advance(2000);
    EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);
    EXPECT_EQ(bi()->blockStart, start);
    EXPECT_EQ(ch.sp->restartPlayer.load(), 0);
    EXPECT_EQ(ch.sp->playerRestart.restart, 1);
  }
  VirtualClock::advance(2000);
  EXPECT_EQ(spbuf_slide(ch.sp, 0), 0);  // start 2: reached
  EXPECT_EQ(ch.sp->restartPlayer.load(), 1);
  EXPECT_EQ(ch.sp->playerRestart.restart, 0);
}

}  // namespace
