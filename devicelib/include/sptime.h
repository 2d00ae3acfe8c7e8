// The core's time base: unsigned 32-bit milliseconds that never decrease,
// following the local elapsed time plus an offset that brings them to the
// time-sync servers' time. Values wrap at 2^32; compare them by their
// unsigned difference.
#ifndef SPTIME_H
#define SPTIME_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

struct time_config {
  uint32_t maxInterval;     // forward step of the local source above this is a jump
  uint32_t estInterval;     // how far the clock advances across a jump
  uint32_t ignoreInterval;  // backward step at least this large asks for a resync
  uint32_t syncInterval;    // resync asked for after this long (half at a channel start)
  uint32_t creepInterval;   // least local time between two slewing steps
  uint32_t creepStep;       // largest change of the offset per slewing step
};

void initTime();
void initTimeDiff(uint32_t Tdiff);
uint32_t getNowTime();
void setTimeDiffNew(uint32_t Tdiff);
void resetTimeDiff();
int getStateTimeSync();
void setStateTimeSync(int newState);
uint32_t getTimeDiff();
uint32_t getTimeDiffNew();

// Local time source: the wall clock of its first reading carried forward by
// elapsed real time (the tick count), low 32 bits. Safe from any thread.
uint32_t GetRealTimeByTick();
// Elapsed real time in milliseconds from a monotonic clock, wrapping at 2^32.
uint32_t getTicks();
// Wall clock: seconds * 1000 + microseconds / 1000, truncated to 32 bits.
uint32_t getSysTime();
// (tv2 - tv1) in milliseconds, signed.
int subtime(const struct timeval* tv1, const struct timeval* tv2);

// Thin wrappers over the POSIX mutex calls.
int mutex_init(pthread_mutex_t* mutex);
int mutex_init_label(pthread_mutex_t* mutex, const char* label);
int mutex_lock(pthread_mutex_t* mutex);
int mutex_unlock(pthread_mutex_t* mutex);
void mutex_uninit(pthread_mutex_t* mutex);

// Seam for tests: replaces the tick and wall-clock sources (none restores the
// system's) and forgets the local source's first reading, so the next reading
// takes a new base. Call it only while no other thread uses the time base.
typedef uint32_t (*sptime_clock_fn)(void* ctx);
void sptime_set_sources(sptime_clock_fn ticks, sptime_clock_fn wall, void* ctx);

#endif
