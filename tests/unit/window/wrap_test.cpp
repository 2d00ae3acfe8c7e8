// A window whose block numbers cross 2^32: a request the scheduler sends is
// recorded as outstanding at the slot of the block asked, so that the
// answer is taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "window_fixture.h"

namespace {

int zeroRand() { return 0; }

TEST(WindowWrap, RequestAcrossTheWrapIsOutstandingAtItsBlocksSlot) {
  constexpr int N = 100;  // not a divisor of 2^32
  struct Case {
    const char* what;
    uint32_t start;
    int slide;  // blocks the window moves on after opening
    int offset;
  } cases[] = {
      {"window before the wrap", 1000, 0, 60},
      {"block beyond the wrap", 0xFFFFFFFFu - 49, 0, 60},
      {"window slid past the wrap", 0xFFFFFFFFu - 49, 70, 10},
  };
  spbuf_set_rand_source(zeroRand);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowChannel ch;
    ch.open(N, c.start);
    block_info* bi = &ch.sp->blockInfo;
    if (c.slide) {
      ASSERT_EQ(spbuf_slide(ch.sp, c.slide + 1), 0);
      ASSERT_EQ(bi->blockStart, c.start + (uint32_t)c.slide);
    }
    ch.sp->ipExternal = inet_addr("198.51.100.1");
    speer_tag* s = ch.addPeer();
    s->remotePeer.ipExternal = inet_addr("203.0.113.7");
    s->statistic.downloadRate = 1000000;
    s->statistic.dnRunning = 1;
    s->statistic.tmDnStart = getNowTime();
    s->tmQueueSizeFull = getNowTime();
    s->blockInfo.blockMap = (uint8_t*)calloc(N, 1);
    s->blockInfo.nblock = N;
    s->blockInfo.blockStart = bi->blockStart;
    s->blockInfo.blockMap[c.offset] = BLOCK_MAP_HELD;
    ch.sp->tmLastQrySchedule = getNowTime() - ch.sp->gcfg.tmQueryInterval;
    ASSERT_EQ(spbuf_schedule_get_block_data(ch.sp), 0);
    ASSERT_EQ(s->blockQryMap[c.offset], BLOCK_MAP_HELD) << "the block was asked";
    const uint32_t b = bi->blockStart + (uint32_t)c.offset;
    EXPECT_EQ(s->blockQryTotalMap[ch.slotOf(b)], BLOCK_MAP_HELD) << "outstanding at the block's slot";
    EXPECT_EQ(s->nblockQryTotal, 1);
    // The answer is taken.
    Bytes body;
    append32(body, b);
    append32(body, 100);
    body.push_back(0);
    body.resize(body.size() + 100, 0x33);
    uint8_t* p = hold_message(s, peer_msg(MSG_PUT_BLOCK_DATA, body));
    EXPECT_EQ(save_msg_put_block_data(s, ch.sp, p), 0);
    EXPECT_TRUE(ch.isHeld(b));
    EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_UNREQUESTED], 0u);
  }
  spbuf_set_rand_source(nullptr);
}

}  // namespace
