// The core's records: defaults of every slot after a dirty run, the
// first-error rule, the fill factor, the window arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "datatype.h"
#include "spchannel.h"
#include "sptime.h"

static_assert(std::is_trivially_copyable<speer_data>::value, "slots are cleared byte by byte");
static_assert(std::is_trivially_copyable<speer_global_data>::value, "the process record is plain");
static_assert(sizeof(global_config) == 59 * 4, "59 tuning values of 32 bits");

namespace {

// The 59 defaults in field order.
const uint32_t kDefaults[59] = {
    10,    5,      40,     30000, 2,     1,    16,    1000,  0,     300,  // socketTimeout .. tmQueryInterval
    2,     100000, 120000, 5000,  90,    1200, 10000, 20000, 40000,       // nProbeBlocks .. tmPeerReconnectTimeout
    40000, 60000,  12000,  24,    24000, 0,                               // tmNoPeersTimeout .. tmPeerInfoTimeout
    90000, 60000,  200,                                                   // tmPeerAddrTimeout .. nPeerAddr
    4,     60000,  20,     2000,  4,     48,   4,     0,     2,     4000, 5000,  // nPeersPerAddress .. tmDisplaceMin
    10,    10000,                                                                // nVerifyBlocks, tmVerifyWait
    0,     0,      0,      0,     0,     0,    9,     0,     0,     0,    0,
    4,     45,     20000,  15,    0,     0,    0,  // the kept ones: tmBlockGenerateInterval .. nBlkDelay
};

std::unique_ptr<speer_global_data> newRecord() {
  // Created zeroed by its owner.
  return std::unique_ptr<speer_global_data>(new speer_global_data());
}

// What a run leaves behind in a slot (its lists already emptied by the
// clean-up, as the run's end does).
void dirty(speer_data* sd) {
  memset(&sd->gcfg, 0xA5, sizeof sd->gcfg);
  sd->quit = 1;
  sd->quiting = 1;
  sd->sperrno = -37;
  sd->restartPlayer = 1;
  sd->playPathSet = 1;
  sd->peerType = 1;
  sd->FM = 9;
  sd->streamID = 0x5000;
  sd->statistic.dnSum = 123456789;
  sd->blockInfo.nblock = 300;
  sd->blockInfo.nblockAvailable = 250;
  sd->tmLastSlide = 1;
  sd->peers.size = 3;  // a count left behind, as if the list had not been reset
  sd->peers.head = (queue_elm*)sd;
  sd->spglb = nullptr;
}

}  // namespace

TEST(CoreRecords, EverySlotHasTheDefaultsAfterADirtyRun) {
  auto g = newRecord();
  for (auto& sd : g->spdatas) spdata_init_sc(&sd, g.get());
  for (auto& sd : g->spdatas) dirty(&sd);
  for (auto& sd : g->spdatas) spdata_init_sc(&sd, g.get());
  uint32_t now = getNowTime();
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    SCOPED_TRACE(i);
    speer_data& sd = g->spdatas[i];
    uint32_t cfg[59];
    memcpy(cfg, &sd.gcfg, sizeof cfg);
    for (int f = 0; f < 59; ++f) EXPECT_EQ(cfg[f], kDefaults[f]) << "field " << f;
    EXPECT_EQ(sd.spglb, g.get());
    EXPECT_EQ(sd.quit, 0);
    EXPECT_EQ(sd.quiting, 0);
    EXPECT_EQ(sd.sperrno, 0);
    EXPECT_EQ(sd.restartPlayer, 0);
    EXPECT_STREQ(spdata_localplayurl(&sd), "");
    EXPECT_EQ(sd.peerType, SPEER_TYPE_CLIENT);
    EXPECT_EQ(sd.FM, 0);
    EXPECT_EQ(sd.host, nullptr);
    EXPECT_EQ(sd.statistic.dnSum, 0u);
    EXPECT_EQ(sd.blockInfo.nblock, 0);
    for (queue* q : {&sd.peers, &sd.peersLog, &sd.peersList, &sd.queBlockPendingDel, &sd.players}) {
      EXPECT_EQ(queue_size(q), 0);
      EXPECT_EQ(q->head, nullptr);
      EXPECT_EQ(q->tail, nullptr);
    }
    for (uint32_t t : {sd.tmLastPutPeerInfo, sd.tmLastCheckTimeDrift, sd.tmLastSlide, sd.tmLastQrySchedule})
      EXPECT_LT(now - t, 10000u);
    // The slot's mutex is live and usable.
    EXPECT_EQ(sd.mutexReady, 1);
    EXPECT_EQ(pthread_mutex_trylock(&sd.mutex_mbuf), 0);
    EXPECT_EQ(pthread_mutex_unlock(&sd.mutex_mbuf), 0);
  }
  for (auto& sd : g->spdatas) spdata_uninit_sc(&sd);
  for (auto& sd : g->spdatas) EXPECT_EQ(sd.mutexReady, 0);
}

TEST(CoreRecords, FirstErrorRule) {
  struct Case {
    int32_t held, code, expect, taken;
  } cases[] = {
      {0, -39, -39, 1},   {-37, -39, -37, 0}, {100, -39, -39, 1}, {100, 0, 0, 1},
      {0, 100, 100, 1},   {-31, 100, -31, 0}, {-50, -37, -50, 0}, {0x10102, -39, 0x10102, 0},
  };
  auto g = newRecord();
  speer_data& sd = g->spdatas[0];
  spdata_init_sc(&sd, g.get());
  for (const Case& c : cases) {
    sd.sperrno = c.held;
    EXPECT_EQ(spdata_set_sperrno(&sd, c.code), c.taken) << c.held << " " << c.code;
    EXPECT_EQ(sd.sperrno, c.expect) << c.held << " " << c.code;
  }
  // Racing writers: exactly one first failure is kept.
  sd.sperrno = 0;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] { taken += spdata_set_sperrno(&sd, -30 - i); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_LE(sd.sperrno, -30);
  EXPECT_GE(sd.sperrno, -33);
  spdata_uninit_sc(&sd);
}

TEST(CoreRecords, FillFactorTable) {
  struct Case {
    int32_t nblock, avail;
    uint32_t fill;
  } cases[] = {
      {0, 0, 0},     {0, 5, 0},       {1, 0, 0},       {1, 1, 100},     {2, 0, 0},   {2, 1, 100},
      {2, 2, 100},   {300, 0, 0},     {300, 134, 50},  {300, 266, 99},  {300, 267, 100},
      {300, 300, 100}, {928, 828, 100}, {928, 827, 99},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sp_fill_factor(c.avail, c.nblock), c.fill) << c.nblock << " " << c.avail;
}

TEST(CoreRecords, WindowArithmetic) {
  block_info bi;
  memset(&bi, 0, sizeof bi);
  bi.nblock = 100;
  bi.blockStart = 1000;
  bi.posStart = 0;
  EXPECT_TRUE(block_in_window(&bi, 1099));
  EXPECT_EQ(block_slot(&bi, 1099), 99);
  EXPECT_FALSE(block_in_window(&bi, 1100));
  EXPECT_FALSE(block_in_window(&bi, 999));
  // posStart follows blockStart mod nblock: the slot is b mod nblock.
  bi.blockStart = 0xFFFFFFF0u;
  bi.posStart = (int32_t)(0xFFFFFFF0u % 100);
  EXPECT_TRUE(block_in_window(&bi, 5));  // across the wrap
  EXPECT_EQ(block_slot(&bi, 0xFFFFFFF5u), (int32_t)(0xFFFFFFF5u % 100));
  bi.nblock = 0;
  EXPECT_FALSE(block_in_window(&bi, 0xFFFFFFF0u));
}

// restartPlayer is read and cleared in one step: a set made by the stream
// thread is seen by exactly one read of the status thread.
TEST(CoreRecords, RestartAdviceIsReadAndClearedAtomically) {
  auto g = newRecord();
  speer_data& sd = g->spdatas[0];
  spdata_init_sc(&sd, g.get());
  std::atomic<bool> done{false};
  std::atomic<int> sets{0}, seen{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      if (sd.restartPlayer.exchange(1) == 0) sets++;
    }
    done = true;
  });
  while (!done.load()) seen += sd.restartPlayer.exchange(0);
  writer.join();
  seen += sd.restartPlayer.exchange(0);
  EXPECT_EQ(seen.load(), sets.load());
  spdata_uninit_sc(&sd);
}

namespace {

// Held blocks of the test window: a pattern that shifts with the window's
// start, so a copy that mixes two publications breaks it.
bool patternHeld(uint32_t b) { return b % 3 != 0 || b % 7 == 0; }

}  // namespace

// The window view: what the stream thread publishes is what another thread
// copies, never a mix of two publications, while the window slides, its
// ring wraps and it closes and opens again (the continuity count of
// qem-peer reads it this way).
TEST(CoreRecords, WindowViewIsAWholeCopyWhileTheWindowMoves) {
  auto glb = newRecord();
  speer_data* sd = &glb->spdatas[0];
  uint32_t start = 0, bits[SPEER_VIEW_WORDS];
  int32_t n = 0;
  EXPECT_EQ(spdata_window_view(sd, &start, &n, bits), 0) << "nothing published yet";

  const int32_t kN = 928;  // the largest window: every word of the view is used
  std::vector<uint8_t> map(kN);
  std::atomic<bool> done{false};
  std::atomic<long> views{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      uint32_t s = 0, h[SPEER_VIEW_WORDS];
      int32_t m = 0;
      if (spdata_window_view(sd, &s, &m, h) != 1) continue;
      ++views;
      bool whole = m == kN || m == kN / 2;
      for (int32_t i = 0; whole && i < m; ++i) whole = ((h[i / 32] >> (i % 32)) & 1u) == patternHeld(s + i);
      if (!whole) ++torn;
    }
  });
  block_info* bi = &sd->blockInfo;
  for (uint32_t step = 0; step < 19000; ++step) {
    // The window closes and opens again with another size now and then.
    int32_t size = (step / 5000) % 2 ? kN / 2 : kN;
    if (step % 5000 == 4999) {
      bi->nblock = 0;
      bi->blockMap = nullptr;
      spdata_window_publish(sd);
      continue;
    }
    bi->nblock = size;
    bi->blockMap = map.data();
    bi->blockStart = 1000 + step;
    bi->posStart = (int32_t)(step % (uint32_t)size);
    for (int32_t i = 0; i < size; ++i)
      map[(bi->posStart + i) % size] = patternHeld(bi->blockStart + i) ? BLOCK_MAP_HELD : 0x05;
    spdata_window_publish(sd);
  }
  done = true;
  reader.join();
  EXPECT_GT(views.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << views.load() << " views";

  ASSERT_EQ(spdata_window_view(sd, &start, &n, bits), 1);
  EXPECT_EQ(start, bi->blockStart);
  EXPECT_EQ(n, bi->nblock.load());
  bi->nblock = 0;
  bi->blockMap = nullptr;
  spdata_window_publish(sd);
  EXPECT_EQ(spdata_window_view(sd, &start, &n, bits), 0) << "the closed window";
}
