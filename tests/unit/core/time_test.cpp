// The time base driven by injected tick and wall-clock sources.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sptime.h"

namespace {

struct FakeClock {
  uint32_t ticks = 0;
  uint32_t wall = 0;
};

uint32_t fakeTicks(void* c) { return static_cast<FakeClock*>(c)->ticks; }
uint32_t fakeWall(void* c) { return static_cast<FakeClock*>(c)->wall; }

// Each test starts at its own far-apart time, so state that the time base
// keeps across initialisations (the last slewing step) never interferes.
uint32_t g_epoch = 0x10000000u;

class CoreTime : public ::testing::Test {
 protected:
  FakeClock clk;

  void SetUp() override {
    g_epoch += 0x01000000u;
    start(g_epoch, g_epoch);
  }
  void TearDown() override { sptime_set_sources(nullptr, nullptr, nullptr); }

  // Local source and wall clock both at t; offset 0; no request pending.
  void start(uint32_t ticks, uint32_t wall) {
    clk.ticks = ticks;
    clk.wall = wall;
    sptime_set_sources(fakeTicks, fakeWall, &clk);
    initTime();
    getStateTimeSync();
  }
  // Moves the local source (and the wall clock with it) by d ms.
  void advance(int32_t d) {
    clk.ticks += (uint32_t)d;
    clk.wall += (uint32_t)d;
  }
  // Moves only the local source.
  void stepTicks(int32_t d) { clk.ticks += (uint32_t)d; }
};

}  // namespace

TEST_F(CoreTime, SteadySourceReadsLocalTime) {
  EXPECT_EQ(getNowTime(), clk.wall);
  for (int i = 0; i < 20; ++i) {
    advance(10);
    EXPECT_EQ(getNowTime(), clk.wall);
  }
  EXPECT_EQ(getNowTime(), getNowTime());  // same tick, same value
  EXPECT_EQ(getStateTimeSync(), 0);
}

// Steps of the local source: how far the clock moves and whether a new
// measurement is asked for.
TEST_F(CoreTime, StepsOfTheLocalSource) {
  struct Case {
    int32_t step;
    uint32_t advance;
    int resync;
  } cases[] = {
      {10, 10, 0},   {-100, 2, 0}, {-255, 2, 0}, {-256, 2, 1}, {-300, 2, 1},
      {1500, 1500, 0}, {2000, 2000, 0}, {2001, 2, 1}, {2500, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    advance(1000);
    uint32_t before = getNowTime();
    getStateTimeSync();
    stepTicks(c.step);
    uint32_t after = getNowTime();
    EXPECT_EQ(after - before, c.advance);
    EXPECT_EQ(getStateTimeSync(), c.resync);
    EXPECT_EQ(getStateTimeSync(), 0);  // read once, then cleared
    // Afterwards the clock follows the source again.
    stepTicks(10);
    EXPECT_EQ(getNowTime() - after, 10u);
  }
}

TEST_F(CoreTime, SlewsUpInStepsOfTwenty) {
  getNowTime();
  setTimeDiffNew(100);
  std::vector<uint32_t> diffs;
  for (int i = 0; i < 7; ++i) {
    advance(100);
    getNowTime();
    diffs.push_back(getTimeDiff());
  }
  EXPECT_EQ(diffs, (std::vector<uint32_t>{20, 40, 60, 80, 100, 100, 100}));
  EXPECT_EQ(getTimeDiffNew(), 100u);

  // Readings every 50 ms: a step on every second reading.
  setTimeDiffNew(160);
  diffs.clear();
  for (int i = 0; i < 6; ++i) {
    advance(50);
    getNowTime();
    diffs.push_back(getTimeDiff());
  }
  EXPECT_EQ(diffs, (std::vector<uint32_t>{120, 120, 140, 140, 160, 160}));
}

TEST_F(CoreTime, SlewsDownWithoutGoingBack) {
  uint32_t prev = getNowTime();
  setTimeDiffNew((uint32_t)-100);
  for (int i = 0; i < 5; ++i) {
    advance(100);
    uint32_t now = getNowTime();
    EXPECT_EQ(now - prev, 80u);
    prev = now;
  }
  EXPECT_EQ(getTimeDiff(), (uint32_t)-100);
  // Many quick readings while slewing: never a value below the previous.
  setTimeDiffNew((uint32_t)-1100);
  for (int i = 0; i < 1000; ++i) {
    advance(7);
    uint32_t now = getNowTime();
    EXPECT_GE((int32_t)(now - prev), 0);
    prev = now;
  }
}

TEST_F(CoreTime, HourlyResyncRequest) {
  std::vector<int> raisedAt;
  for (int i = 1; i <= 7200; ++i) {
    advance(1000);
    getNowTime();
    if (getStateTimeSync()) raisedAt.push_back(i);
  }
  EXPECT_EQ(raisedAt, (std::vector<int>{3600, 7200}));
}

TEST_F(CoreTime, WrapsAtTwoToThe32) {
  // Wall clock near the wrap.
  start(5000, 0xFFFFFF00u);
  uint32_t prev = getNowTime();
  for (int i = 0; i < 60; ++i) {
    advance(10);
    uint32_t now = getNowTime();
    EXPECT_EQ(now - prev, 10u);
    prev = now;
  }
  EXPECT_LT(prev, 0x1000u);  // wrapped
  EXPECT_EQ(getStateTimeSync(), 0);

  // Tick counter near the wrap: a wrap of the counter is a small step.
  start(0xFFFFFFF0u, 1000000);
  EXPECT_EQ(GetRealTimeByTick(), 1000000u);
  stepTicks(0x20);
  EXPECT_EQ(GetRealTimeByTick(), 1000032u);
  EXPECT_EQ(getNowTime(), 1000032u);
}

TEST_F(CoreTime, InitTimeDiffAppliesAtOnce) {
  initTimeDiff(5000);
  EXPECT_EQ(getNowTime(), clk.wall + 5000);
  EXPECT_EQ(getTimeDiff(), 5000u);
  EXPECT_EQ(getTimeDiffNew(), 5000u);
}

// A channel start completes a pending slew at once. Upward the clock jumps
// ahead; downward the floor is re-based, so the clock keeps moving instead
// of standing still for the whole slew distance.
TEST_F(CoreTime, ResetCompletesPendingSlew) {
  getNowTime();
  setTimeDiffNew(500);
  advance(100);
  resetTimeDiff();
  EXPECT_EQ(getNowTime(), clk.wall + 500);

  setTimeDiffNew(0);
  advance(100);
  resetTimeDiff();
  uint32_t first = getNowTime();
  EXPECT_EQ(first, clk.wall);
  advance(10);
  EXPECT_EQ(getNowTime(), first + 10);
  advance(10);
  EXPECT_EQ(getNowTime(), first + 20);
}

TEST_F(CoreTime, ResetAsksForResync) {
  getNowTime();
  // Wall clock behind the last local reading.
  clk.wall -= 50;
  resetTimeDiff();
  EXPECT_EQ(getStateTimeSync(), 1);
  clk.wall += 50;
  // Half an hour after the last request.
  advance(1800100);
  resetTimeDiff();
  EXPECT_EQ(getStateTimeSync(), 1);
  advance(1000);
  resetTimeDiff();
  EXPECT_EQ(getStateTimeSync(), 0);
  setStateTimeSync(1);
  EXPECT_EQ(getStateTimeSync(), 1);
}

// The wall clock changed while the process ran (the local source, carried
// forward by elapsed time, does not follow it). A channel start or a new
// offset then neither freezes the clock for the size of the change nor moves
// it by that much; a wall clock set back asks for a new measurement.
TEST_F(CoreTime, WallClockChangeBeforeAChannelStart) {
  struct Case {
    int32_t wallStep;
    int resync;
  } cases[] = {{-3600000, 1}, {-300, 1}, {300, 0}, {3600000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallStep);
    advance(1000);
    uint32_t before = getNowTime();
    getStateTimeSync();
    clk.wall += (uint32_t)c.wallStep;
    resetTimeDiff();
    EXPECT_EQ(getStateTimeSync(), c.resync);
    for (int i = 1; i <= 5; ++i) {
      advance(10);
      EXPECT_EQ(getNowTime(), before + 10u * (uint32_t)i);
    }
    EXPECT_EQ(getStateTimeSync(), 0);  // no step of the local source seen
    clk.wall -= (uint32_t)c.wallStep;
  }
  // The first measurement applies to the local source the samples were
  // taken with, whatever the wall clock says.
  advance(1000);
  uint32_t local = GetRealTimeByTick();
  clk.wall -= 3600000;
  initTimeDiff(5000);
  EXPECT_EQ(getNowTime(), local + 5000);
  advance(10);
  EXPECT_EQ(getNowTime(), local + 5010);
}

TEST(CoreTimeHelpers, SubtimeAndSystemSources) {
  timeval a{10, 900000}, b{12, 100000};
  EXPECT_EQ(subtime(&a, &b), 1200);
  EXPECT_EQ(subtime(&b, &a), -1200);
  timeval c{10, 0}, d{10, 1500};
  EXPECT_EQ(subtime(&c, &d), 1);
  EXPECT_EQ(subtime(&d, &c), -1);  // truncates towards zero

  sptime_set_sources(nullptr, nullptr, nullptr);
  uint32_t t0 = getTicks();
  uint32_t w0 = getSysTime();
  EXPECT_LT(getTicks() - t0, 1000u);
  EXPECT_LT(getSysTime() - w0, 1000u);
}

// Two threads read the clock while a third plays the time-sync thread: every
// thread sees values that never decrease. Built with -DQEM_TSAN=ON this also
// checks the time base for data races.
TEST(CoreTimeThreads, NeverDecreasesUnderTwoThreads) {
  sptime_set_sources(nullptr, nullptr, nullptr);
  initTime();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto reader = [&] {
    uint32_t prev = getNowTime();
    for (int i = 0; i < 50000; ++i) {
      uint32_t now = getNowTime();
      if ((int32_t)(now - prev) < 0) failures++;
      prev = now;
    }
  };
  std::thread syncer([&] {
    uint32_t k = 0;
    while (!stop.load()) {
      GetRealTimeByTick();
      setTimeDiffNew((k++ & 1) ? 300u : (uint32_t)-300);
      getStateTimeSync();
      (void)getTimeDiff();
      (void)getTimeDiffNew();
      std::this_thread::yield();
    }
  });
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  stop = true;
  syncer.join();
  EXPECT_EQ(failures.load(), 0);
  initTime();
}
