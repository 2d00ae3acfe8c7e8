// Transfer statistics per connection and per channel.
//
// Every data message adds its length to a 64-bit sum; a rate is recomputed
// when its window has run long enough. The rates are computed in 64 bits and
// clamped, so that fast links do not wrap.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>

#include "speer_peer.h"
#include "splog.h"
#include "sptime.h"

// Zero and SPEER_BLOCK_UNAVAILABLE add nothing to a sum. A call with either still moves the clock
// on, so it can close a window and lower the rate.
static inline bool counts(uint32_t bytes) { return bytes != 0 && bytes != SPEER_BLOCK_UNAVAILABLE; }

// The window opens on the first call and closes after more than 999 ms. Because now - tmUpStart is
// unsigned, the elapsed time stays right across a clock wrap.
void speer_statistic_upload(speer_tag* sio, uint32_t bytes) {
  transfering_statistic* st = &sio->statistic;
  uint32_t now = getNowTime();
  if (st->tmUpStart == 0) st->tmUpStart = now;
  if (counts(bytes)) st->upSum += bytes;
  uint32_t T = now - st->tmUpStart;
  if (T <= 999) return;
  uint32_t R = speer_rate_of(st->upSum - st->upSumStart, T, UINT32_MAX);
  st->uploadRate = speer_rate_smooth(st->uploadRate, R);
  st->tmUpStart = now;
  st->upSumStart = st->upSum;
}

void speer_statistic_download(speer_tag* sio, uint32_t bytes, int queueSize) {
  (void)queueSize;
  transfering_statistic* st = &sio->statistic;
  uint32_t now = getNowTime();
  if (counts(bytes)) st->dnSum += bytes;
  uint32_t T = now - st->tmDnStart;
  // The download window opens on the first call only; after that, each window starts where the
  // last one closed.
  if (st->dnRunning == 0) {
    st->tmDnStart = now;
    st->dnSumStart = st->dnSum;
    st->dnRunning = 1;
  }
  if (T > 999) {
    uint32_t R = speer_rate_of(st->dnSum - st->dnSumStart, T, UINT32_MAX);
    // The first measured rate seeds the smoothed value, so the average does not start climbing
    // from zero.
    if (st->downloadRate == 0) st->downloadRate = R;
    st->downloadRate = speer_rate_smooth(st->downloadRate, R);
    st->tmDnStart = now;
    st->dnSumStart = st->dnSum;
  }
  sp_log("[");
  sp_log("]: downRate=%d %4s upRate=%d  QSize=%d/%d  %x:%d\n", (int)st->downloadRate, "",
         (int)st->uploadRate, sio->peerQueueSize, sio->nBlockQueueSize,
         (unsigned)sio->remotePeer.ipExternal, (int)ntohs(sio->remotePeer.portExternal));
}

// The channel windows: a plain rate over at least 1500 ms, and the peak.
static void channel_window(sp_atomic_u64* sum, uint64_t* sumStart, uint32_t* tmStart,
                           sp_atomic_i32* rate, sp_atomic_i32* band, uint32_t bytes,
                           const char* line) {
  uint32_t now = getNowTime();
  if (*tmStart == 0) *tmStart = now;
  if (counts(bytes)) *sum += (uint64_t)bytes;
  uint32_t T = now - *tmStart;
  // Channel windows run at least 1500 ms, longer than the 1000 ms of a connection's windows.
  if (T <= 1499) return;
  uint64_t total = sum->load();
  int32_t r = (int32_t)speer_rate_of(total - *sumStart, T, INT32_MAX);
  *rate = r;
  *tmStart = now;
  *sumStart = total;
  sp_log(line, (int)r, (long long)total);
  // The band keeps the highest rate any window has given; nothing here lowers it.
  if (band->load() < r) *band = r;
}

void spdata_statistic_upload(speer_data* spdata, uint32_t bytes) {
  global_transfering_statistic* st = &spdata->statistic;
  channel_window(&st->upSum, &st->upSumStart, &st->tmUpStart, &st->uploadRate, &st->uploadBand,
                 bytes, "GLOBAL uploadRate=%d\tupSum=%lld\n");
}

void spdata_statistic_download(speer_data* spdata, uint32_t bytes) {
  global_transfering_statistic* st = &spdata->statistic;
  channel_window(&st->dnSum, &st->dnSumStart, &st->tmDnStart, &st->downloadRate,
                 &st->downloadBand, bytes, "GLOBAL downloadRate=%d\tdnSum=%lld\n");
}

// A slow peer's rate is reset to 0. Example: bps 800000 gives B 100000, and nblock 40 gives m 32,
// so any rate up to 3125 is zeroed. With nblock 0 or less, m is 0 and any rate up to bps is
// zeroed.
void speer_statistic_download_check_zero(speer_tag* sio, speer_data* spdata) {
  uint32_t r = sio->statistic.downloadRate;
  uint32_t bps = spdata->streamCurrent.streamInfo.bps;
  if (r > bps) return;
  uint64_t B = bps / 8;
  int32_t n = spdata->blockInfo.nblock.load();
  uint64_t m = (uint64_t)(n > 8 ? n - 8 : (n > 0 ? n : 0));
  if ((uint64_t)r * m <= B) sio->statistic.downloadRate = 0;
}
