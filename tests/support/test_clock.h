// The core's time base on a clock the test moves: a tick source and a wall
// clock that move together, installed with sptime_set_sources. One clock per
// test program (its counters are static).
#pragma once

#include <stdint.h>

#include "sptime.h"

template <uint32_t StartTicks, uint32_t StartWall>
struct QemTestClock {
  static uint32_t& ticks() {
    static uint32_t t = StartTicks;
    return t;
  }
  static uint32_t& wall() {
    static uint32_t w = StartWall;
    return w;
  }
  static uint32_t tickFn(void*) { return ticks(); }
  static uint32_t wallFn(void*) { return wall(); }
  static void install() {
    sptime_set_sources(tickFn, wallFn, nullptr);
    initTime();
    getNowTime();
  }
  // Moves both clocks in steps the time base takes as steady time.
  static void advance(uint32_t ms) {
    while (ms > 0) {
      uint32_t step = ms > 1000 ? 1000 : ms;
      ticks() += step;
      wall() += step;
      getNowTime();
      ms -= step;
    }
  }
  static void restore() { sptime_set_sources(nullptr, nullptr, nullptr); }
};

// A test clock installed for one scope: the real time base comes back however
// the scope ends, so that a failed assertion does not leave the tests after
// it on the test's clock.
template <class Clock>
struct TestClockScope {
  TestClockScope() { Clock::install(); }
  ~TestClockScope() {
    Clock::restore();
    initTime();
  }
  TestClockScope(const TestClockScope&) = delete;
  TestClockScope& operator=(const TestClockScope&) = delete;
};
