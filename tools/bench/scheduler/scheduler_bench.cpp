// Measures the block window's scheduling cycle and slide: microseconds per
// cycle and per slide of two blocks, for 8 and 50 connections and windows of
// 100 and 928 blocks, with half of the window held at random and each peer
// advertising a random half. Prints one line per case, and the cycle's cost
// per connection and window slot in nanoseconds.
//
// The core's own diagnostic lines go to /dev/null (their cost is part of the
// figures); the results go to the original standard output.
//
//   scheduler_bench [iterations]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "psocket.h"
#include "qem_tool.h"
#include "spbuf.h"
#include "speer_peer.h"
#include "sptime.h"

namespace {

// A socket that takes every message at once.
class NullSocket : public PSOCKET {
 public:
  int sendable() override { return 1; }
  int readable() override { return 0; }
  int sendpacket(const char*, int len, int) override { return len; }
  int getmss() override { return 1440; }
  int getsndbuf() override { return 1440; }
  int close() override { return 0; }
};

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

struct Bench {
  std::unique_ptr<speer_global_data> glb{new speer_global_data()};
  speer_data* sp;
  std::vector<speer_tag*> peers;
  std::mt19937 rng{12345};
  int n;

  Bench(int nblock, int conns) : n(nblock) {
    memset((void*)glb.get(), 0, sizeof(speer_global_data));
    sp = &glb->spdatas[0];
    spdata_init_sc(sp, glb.get());
    stream_info& si = sp->streamCurrent.streamInfo;
    si.type = 1;
    si.bps = 400000;
    si.blockSize = 50000;
    si.blockTime = 1000;
    si.blockBufferSize = (uint16_t)n;
    si.blockStart = getNowTime() / 1000;
    sp->streamCurrent.header = (uint8_t*)calloc(64, 1);
    sp->streamCurrent.sizeHeader = 64;
    if (spdata_init_block_sc(sp) != 0) abort();
    spdata_init_config(sp);
    sp->FM = 9;
    sp->ipExternal = 0x01020304;
    for (int i = 0; i < n; ++i)
      if (rng() % 2) hold(sp->blockInfo.blockStart + (uint32_t)i);
    for (int c = 0; c < conns; ++c) {
      peerAddr a;
      memset(&a, 0, sizeof a);
      a.ipExternal = 0x0a000001u + (uint32_t)c;
      speer_tag* s = speer_new(new NullSocket(), &a, SPEER_STATE_OUT);
      s->stat_connect = 1;
      s->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
      s->blockInfo.nblock = n;
      queue_insert(&sp->peers, s, (int)sizeof *s, QUEUE_TAIL);
      peers.push_back(s);
    }
    advertise();
  }
  ~Bench() {
    for (speer_tag* s : peers) {
      queue_get(&sp->peers, nullptr, QUEUE_HEAD);
      speer_close(s, sp);
    }
    spbuf_free_window(sp);
    free(sp->streamCurrent.header);
    spdata_uninit_sc(sp);
  }
  void hold(uint32_t b) {
    block_info* bi = &sp->blockInfo;
    int32_t slot = block_slot(bi, b);
    uint8_t* p = (uint8_t*)calloc(64, 1);
    spbuf_slot_take(bi, slot, b, 51, p);
    spbuf_slot_mark_held(bi, slot);
  }
  // Each peer advertises a random half of the window; rates are known.
  void advertise() {
    for (speer_tag* s : peers) {
      s->blockInfo.blockStart = sp->blockInfo.blockStart;
      for (int i = 0; i < n; ++i) s->blockInfo.blockMap[i] = rng() % 2 ? BLOCK_MAP_HELD : 0;
      s->statistic.downloadRate = 50000 + rng() % 950000;
      s->statistic.dnRunning = 1;
    }
  }
  // Undoes what a cycle changed, so that every cycle plans the same kind of
  // window: queues empty, nothing outstanding, no countdowns.
  void reset() {
    block_info* bi = &sp->blockInfo;
    for (int i = 0; i < n; ++i)
      if (!spbuf_slot_is_held(bi, i)) spbuf_slot_set_countdown(bi, i, 0);
    uint32_t now = getNowTime();
    for (speer_tag* s : peers) {
      s->peerQueueSize = 0;
      s->nblockQryTotal = 0;
      if (s->blockQryTotalMap) memset(s->blockQryTotalMap, 0, (size_t)n);
      s->statistic.tmDnStart = now;
      s->tmQueueSizeFull = now;
    }
    sp->tmLastQrySchedule = now - sp->gcfg.tmQueryInterval;
  }
  double cycle_us(int iters) {
    double total = 0;
    for (int it = 0; it < iters; ++it) {
      reset();
      double t0 = now_us();
      if (spbuf_schedule_get_block_data(sp) != 0) abort();
      total += now_us() - t0;
    }
    return total / iters;
  }
  // A slide of two blocks; the window's tail is refilled to half held
  // outside the measurement.
  double slide_us(int iters) {
    double total = 0;
    for (int it = 0; it < iters; ++it) {
      sp->tmLastSlide = getNowTime() - sp->gcfg.tmSlideInterval;
      uint32_t before = sp->blockInfo.blockStart;
      double t0 = now_us();
      if (spbuf_slide(sp, 0) != 0) abort();
      total += now_us() - t0;
      uint32_t moved = sp->blockInfo.blockStart - before;
      for (uint32_t i = 0; i < moved; ++i)
        if (rng() % 2) hold(sp->blockInfo.blockStart + (uint32_t)n - 1 - i);
      for (speer_tag* s : peers) s->blockInfo.blockStart = sp->blockInfo.blockStart;
    }
    return total / iters;
  }
};

const char kUsage[] =
    "usage: scheduler_bench [ITERATIONS]\n"
    "  prints the cost of the block window's scheduling cycle and of its slide, for 8 and 50\n"
    "  connections and windows of 100 and 928 blocks\n"
    "  ITERATIONS  cycles measured per figure, 1..100000000 (default 2000)\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  int iters = 2000;
  if (argc > 2) return qem_tool_bad("scheduler_bench", "unexpected argument", argv[2]);
  if (argc == 2) {
    char* end = nullptr;
    long v = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end || v <= 0 || v > 100000000) return qem_tool_bad("scheduler_bench", "bad ITERATIONS", argv[1]);
    iters = (int)v;
  }
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (!out || !freopen("/dev/null", "w", stdout)) return 1;
  initTime();
  fprintf(out, "%-6s %-6s %14s %14s %22s\n", "conns", "nblock", "cycle_us", "slide_us",
          "cycle_ns_per_conn_slot");
  for (int conns : {8, 50}) {
    for (int n : {100, 928}) {
      Bench b(n, conns);
      b.cycle_us(iters / 10 + 1);  // warm up
      double c = b.cycle_us(iters);
      double s = b.slide_us(iters);
      fprintf(out, "%-6d %-6d %14.2f %14.2f %22.2f\n", conns, n, c, s, c * 1000.0 / (conns * n));
    }
  }
  fclose(out);
  return 0;
}
