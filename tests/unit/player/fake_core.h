// A scripted fake of the core's channel control functions, for the bridge's
// tests only: spchannel_stat reports one step of a fill script per call (one
// poll every 500 ms), and, when scripted, the channel's end with a sperrno.
#ifndef QEM_TEST_FAKE_CORE_H
#define QEM_TEST_FAKE_CORE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct FakeCore {
  std::mutex lock;
  // Script.
  int initResult = 0;          // what spchannel_init_sc returns
  std::vector<int> fills;      // one fill factor per poll; the last repeats
  bool endAfterScript = false; // after the last step the channel ends with endCode
  int endCode = 0;
  int restartAdvice = 0;       // what spchannel_stat_restartPlayer returns once (it clears it)
  // Record.
  std::atomic<int> initCalls{0}, scheduleInitCalls{0}, stopTimeSyncCalls{0}, genUrlCalls{0}, quitCalls{0};
  std::atomic<int> statCalls{0};  // polls of the current channel
  int selfPort = 0, playerPort = 0;
  std::string host;            // the address the stream thread ran: its broker host,
  int port = 0;                // its port
  std::vector<uint32_t> ids;   // and its stream ids
  std::string password;        // what the bridge handed to spchannel_init_sc
  uint64_t userId = 1;         // last SetUserId value, 0 after ClearUserId
  std::atomic<int> quit{0};
  std::atomic<bool> ended{false};
};

FakeCore& fakeCore();
void resetFakeCore();

#endif
