// The time base: never-decreasing u32 milliseconds from a local tick source,
// slewed towards the offset the time-sync servers measured.

#include "sptime.h"

#include <atomic>
#include <chrono>

namespace {

// Monotonic milliseconds, wrapping at 2^32.
uint32_t systemTicks(void*) {
  using namespace std::chrono;
  return (uint32_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t systemWall(void*) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

sptime_clock_fn g_ticks = systemTicks;
sptime_clock_fn g_wall = systemWall;
void* g_ctx = nullptr;

// The local source's base: the wall clock and the tick count of its first
// reading. Set once (under g_baseMutex), then only read.
pthread_mutex_t g_baseMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_baseReady{false};
std::atomic<uint32_t> g_baseTime{0};
std::atomic<uint32_t> g_baseTick{0};

struct TimeBase {
  std::atomic<uint32_t> dtimeDiff{0};     // written under the mutex, read without it
  std::atomic<uint32_t> dtimeDiffNew{0};  // likewise
  uint32_t stimeLast = 0;
  uint32_t stimeLastAdjust = 0;
  uint32_t stimeLastSync = 0;
  uint32_t utimeLast = 0;
  int stateTimeSync = 0;
  time_config tmcfg = {2000, 2, 256, 3600000, 100, 20};
  pthread_mutex_t mutex;
};

TimeBase g_tb;
pthread_once_t g_mutexOnce = PTHREAD_ONCE_INIT;

void initMutexOnce() { mutex_init_label(&g_tb.mutex, "sptime"); }

struct Lock {
  Lock() {
    pthread_once(&g_mutexOnce, initMutexOnce);
    mutex_lock(&g_tb.mutex);
  }
  ~Lock() { mutex_unlock(&g_tb.mutex); }
};

inline bool negative(uint32_t x) { return (int32_t)x < 0; }

void setConfig(time_config* c) {
  c->maxInterval = 2000;
  c->estInterval = 2;
  c->ignoreInterval = 256;
  c->syncInterval = 3600000;
  c->creepInterval = 100;
  c->creepStep = 20;
}

// The last local reading is taken from the local source itself: the offset is
// measured against it, and the wall clock may have been changed since that
// source took its base, so a wall reading here would show up at the next
// getNowTime as a step of that size (a clock frozen for as long when the
// wall clock went back, one that runs ahead by as much when it went forward).
void initTimeDiffLocked(uint32_t Tdiff) {
  setConfig(&g_tb.tmcfg);
  g_tb.stimeLast = GetRealTimeByTick();
  g_tb.stimeLastSync = g_tb.stimeLast;
  g_tb.dtimeDiff.store(Tdiff, std::memory_order_relaxed);
  g_tb.dtimeDiffNew.store(Tdiff, std::memory_order_relaxed);
  g_tb.utimeLast = g_tb.stimeLast + Tdiff;
}

}  // namespace

int mutex_init(pthread_mutex_t* mutex) { return pthread_mutex_init(mutex, nullptr); }
int mutex_init_label(pthread_mutex_t* mutex, const char*) { return mutex_init(mutex); }
int mutex_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int mutex_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
void mutex_uninit(pthread_mutex_t* mutex) { pthread_mutex_destroy(mutex); }

uint32_t getTicks() { return g_ticks(g_ctx); }
uint32_t getSysTime() { return g_wall(g_ctx); }

int subtime(const struct timeval* tv1, const struct timeval* tv2) {
  long ms = (long)(tv2->tv_sec - tv1->tv_sec) * 1000L + (long)(tv2->tv_usec - tv1->tv_usec) / 1000L;
  return (int)ms;
}

uint32_t GetRealTimeByTick() {
  if (!g_baseReady.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&g_baseMutex);
    if (!g_baseReady.load(std::memory_order_relaxed)) {
      g_baseTime.store(getSysTime(), std::memory_order_relaxed);
      g_baseTick.store(getTicks(), std::memory_order_relaxed);
      g_baseReady.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_baseMutex);
  }
  // The sum of all tick differences since the first reading, modulo 2^32,
  // is the difference from the first tick count: no state to update.
  uint32_t ticks = getTicks();
  return g_baseTime.load(std::memory_order_relaxed) +
         (ticks - g_baseTick.load(std::memory_order_relaxed));
}

void initTime() {
  Lock lock;
  initTimeDiffLocked(0);
}

void initTimeDiff(uint32_t Tdiff) {
  Lock lock;
  initTimeDiffLocked(Tdiff);
}

uint32_t getNowTime() {
  Lock lock;
  TimeBase& t = g_tb;
  const time_config& c = t.tmcfg;
  uint32_t s = GetRealTimeByTick();
  uint32_t diff = t.dtimeDiff.load(std::memory_order_relaxed);
  uint32_t diffNew = t.dtimeDiffNew.load(std::memory_order_relaxed);

  if (negative(s - t.stimeLast)) {
    if (t.stimeLast - s >= c.ignoreInterval) {
      t.stateTimeSync = 1;
      t.stimeLastAdjust = s;
    }
    diff += c.estInterval + t.stimeLast - s;
    diffNew += c.estInterval + t.stimeLast - s;
  } else if (s - t.stimeLast > c.maxInterval) {
    t.stateTimeSync = 1;
    t.stimeLastAdjust = s;
    diff += c.estInterval + t.stimeLast - s;
    diffNew += c.estInterval + t.stimeLast - s;
  }

  if (s - t.stimeLastSync >= c.syncInterval) {
    t.stateTimeSync = 1;
    t.stimeLastSync = s;
    t.stimeLastAdjust = s;
  }

  uint32_t value;
  if (diff == diffNew || s - t.stimeLastAdjust < c.creepInterval) {
    value = diff + s;
  } else {
    t.stimeLastAdjust = s;
    if (negative(diff - diffNew)) {
      uint32_t step = diffNew - diff;
      if (step > c.creepStep) step = c.creepStep;
      value = diff + s + step;
      diff += step;
    } else {
      uint32_t step = diff - diffNew;
      if (step > c.creepStep) step = c.creepStep;
      value = diff + s - step;
      diff -= step;
    }
  }
  t.dtimeDiff.store(diff, std::memory_order_relaxed);
  t.dtimeDiffNew.store(diffNew, std::memory_order_relaxed);
  t.stimeLast = s;

  if (negative(value - t.utimeLast)) value = t.utimeLast;
  t.utimeLast = value;
  return value;
}

void setTimeDiffNew(uint32_t Tdiff) {
  Lock lock;
  g_tb.dtimeDiffNew.store(Tdiff, std::memory_order_relaxed);
}

void resetTimeDiff() {
  uint32_t s = getSysTime();
  Lock lock;
  TimeBase& t = g_tb;
  uint32_t l = GetRealTimeByTick();
  // A wall clock behind the last local reading: it was set back, ask for a
  // new measurement.
  if (negative(s - t.stimeLast)) {
    t.stateTimeSync = 1;
    t.stimeLastAdjust = l;
  }
  if (l - t.stimeLastSync >= t.tmcfg.syncInterval / 2) {
    t.stateTimeSync = 1;
    t.stimeLastSync = l;
    t.stimeLastAdjust = l;
  }
  t.stimeLast = l;
  uint32_t diff = t.dtimeDiff.load(std::memory_order_relaxed);
  uint32_t diffNew = t.dtimeDiffNew.load(std::memory_order_relaxed);
  // A pending downward slew completed at once would leave the never-decreasing
  // floor up to the whole slew distance ahead of the clock, which would then
  // stand still for that long. Re-base the floor on the new reading instead.
  if (negative(diffNew - diff)) t.utimeLast = l + diffNew;
  t.dtimeDiff.store(diffNew, std::memory_order_relaxed);
}

int getStateTimeSync() {
  Lock lock;
  int state = g_tb.stateTimeSync;
  g_tb.stateTimeSync = 0;
  return state;
}

void setStateTimeSync(int newState) {
  Lock lock;
  g_tb.stateTimeSync = newState;
}

uint32_t getTimeDiff() { return g_tb.dtimeDiff.load(std::memory_order_relaxed); }
uint32_t getTimeDiffNew() { return g_tb.dtimeDiffNew.load(std::memory_order_relaxed); }

void sptime_set_sources(sptime_clock_fn ticks, sptime_clock_fn wall, void* ctx) {
  pthread_mutex_lock(&g_baseMutex);
  g_ticks = ticks ? ticks : systemTicks;
  g_wall = wall ? wall : systemWall;
  g_ctx = ctx;
  g_baseReady.store(false, std::memory_order_release);
  pthread_mutex_unlock(&g_baseMutex);
}
