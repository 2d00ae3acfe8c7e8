// The scripted fake of the core's channel control functions (see fake_core.h).
#include "fake_core.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "spchannel.h"
#include "speer_na.h"

// Returns one process-wide FakeCore, created on the first call and never deleted, so bridge
// threads still polling while the process exits find it alive.
FakeCore& fakeCore() {
  static FakeCore* f = new FakeCore();
  return *f;
}

// Puts the script and the record back to the defaults of fake_core.h under the lock. userId
// returns to 1, not 0, so a test can tell that ClearUserId ran.
void resetFakeCore() {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.initResult = 0;
  f.fills.clear();
  f.endAfterScript = false;
  f.endCode = 0;
  f.restartAdvice = 0;
  f.initCalls = f.scheduleInitCalls = f.stopTimeSyncCalls = f.genUrlCalls = f.quitCalls = f.statCalls = 0;
  f.selfPort = f.playerPort = 0;
  f.host.clear();
  f.port = 0;
  f.ids.clear();
  f.password.clear();
  f.userId = 1;
  f.quit = 0;
  f.ended = false;
}

// Counts the call and keeps the password, or an empty string for null, so a test can check what
// the bridge handed over. Returns the scripted initResult; a test sets it to -1 to make Initialize
// fail.
int spchannel_init_sc(speer_global_data* spglb, const char* self, const char* username, const char* password,
                      uint64_t userID, const char* peerID, const char* sessKey, int32_t version) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.initCalls++;
  f.password = password ? password : "";
  return f.initResult;
}

// Starts a fresh channel. The poll count goes back to 0 so the fill script plays from its first
// step. The quit and ended flags of the previous channel are cleared here and in spdatas[0], so
// the new channel is not ended at once.
int spchannel_schedule_sc_init(speer_global_data* spglb, const char* self, int self_port, int ply_port, int n_out,
                               int n_total) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.scheduleInitCalls++;
  f.selfPort = self_port;
  f.playerPort = ply_port;
  f.statCalls = 0;
  f.quit = 0;
  f.ended = false;
  spglb->spdatas[0].quit.store(0);
  spglb->spdatas[0].sperrno.store(0);
  spglb->spdatas[0].playPathSet.store(0);
  return 0;
}

// The address is recorded in an inner block so the lock is released before the wait below.
// spchannel_quit and spchannel_stat take the same lock to set quit or ended, and only they can end
// that wait.
int spchannel_schedule_address(speer_global_data* spglb, const stream_address* addr, uint16_t externalport,
                               const misc_cfg* misc) {
  {
    FakeCore& f = fakeCore();
    std::lock_guard<std::mutex> g(f.lock);
    f.host = addr && addr->host ? addr->host : "";
    f.port = addr ? addr->port : 0;
    f.ids.clear();
    for (int i = 0; addr && i < addr->nStrmID; ++i) f.ids.push_back(addr->strmIDs[i]);
  }
  // The channel runs until it is told to quit or its script ends it.
  while (!fakeCore().quit.load() && !fakeCore().ended.load()) usleep(2000);
  return 0;
}

// Each call is one poll step. With fills {0, 37} and endAfterScript set, steps 0 and 1 report 0
// and 37. Step 2 stores endCode as sperrno, sets ended and quit=1, and returns -1. A quit already
// requested ends the channel the same way but with sperrno 0.
int spchannel_stat(speer_global_data* spglb, speer_stat* spstat) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  *spstat = speer_stat{};
  int step = f.statCalls++;
  if (f.quit.load() || (f.endAfterScript && step >= (int)f.fills.size())) {
    spglb->spdatas[0].sperrno.store(f.quit.load() ? 0 : f.endCode);
    f.ended = true;
    spstat->quit = 1;
    return -1;
  }
  // Past the script's end the last fill repeats, so {100} reports 100 on every poll.
  if (!f.fills.empty()) spstat->bufferFillFactor = (uint32_t)f.fills[std::min<size_t>(step, f.fills.size() - 1)];
  return 0;
}

int spchannel_stat_restartPlayer(speer_global_data* spglb) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  int v = f.restartAdvice;  // read and cleared, as the core does
  f.restartAdvice = 0;
  return v;
}

// Sets both the fake's quit, which releases the wait in spchannel_schedule_address and makes the
// next poll end with sperrno 0, and the channel data's quit flag.
int spchannel_quit(speer_global_data* spglb) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.quitCalls++;
  f.quit = 1;
  spglb->spdatas[0].quit.store(1);
  return 0;
}

// Names the class by the code, so that a test sees which code it was given.
const char* spchannel_reason(const speer_global_data* spglb) {
  // The buffer is per thread, so concurrent callers do not overwrite each other; the pointer holds
  // until the same thread calls again. Sperrno -39 gives "class of -39".
  static thread_local char text[32];
  snprintf(text, sizeof text, "class of %d", (int)spglb->spdatas[0].sperrno.load());
  return text;
}

// Marks the play path set and returns "/", which appears as the tail of the printed "Local
// URL=<player port>/".
const char* GenLocalPlayUrl(speer_data* spdata) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.genUrlCalls++;
  spdata->playPathSet.store(1);
  return "/";
}

void SetUserId(speer_global_data* spglb, uint64_t userid) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.userId = userid;
}

void ClearUserId(speer_global_data* spglb) {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.userId = 0;
}

void stop_time_sync() {
  FakeCore& f = fakeCore();
  std::lock_guard<std::mutex> g(f.lock);
  f.stopTimeSyncCalls++;
}
