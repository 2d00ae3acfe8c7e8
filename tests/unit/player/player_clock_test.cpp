// Tables of the playback clocks: the audio clock names the sample being
// heard, the video clock runs on from the picture on the screen, and the
// master clock is the audio clock unless no audio stream is open.
#include <gtest/gtest.h>

#include "CAVPlay.h"

namespace {

// 44.1 kHz stereo, 16-bit: 176400 bytes a second; one device buffer of
// 1024 samples is 4096 bytes, 23.2 ms.
const int kBps = 176400;
const int kDevice = 4096;

struct AudioCase {
  const char* what;
  CAudioClockState s;
  double now;
  double expected;
};

TEST(AudioClock, Table) {
  const double T = (double)kDevice / kBps;  // one device buffer, in seconds
  const AudioCase cases[] = {
      // Right after a callback handed over its 4096 bytes: the device still
      // plays the buffer before, so the sample heard is two buffers back.
      {"just handed over, decode buffer used up", {10.0, 8192, 8192, 5.0, kDevice, kDevice, kBps}, 5.0, 10.0 - 2 * T},
      {"half a buffer later", {10.0, 8192, 8192, 5.0, kDevice, kDevice, kBps}, 5.0 + T / 2, 10.0 - 1.5 * T},
      {"one buffer later, the next callback due", {10.0, 8192, 8192, 5.0, kDevice, kDevice, kBps}, 5.0 + T,
       10.0 - T},
      // Decoded samples not yet handed over are not heard either.
      {"17640 bytes left in the decode buffer", {10.0, 30000, 12360, 5.0, kDevice, kDevice, kBps}, 5.0,
       10.0 - 0.1 - 2 * T},
      {"left over and half a buffer later", {10.0, 30000, 12360, 5.0, kDevice, kDevice, kBps}, 5.0 + T / 2,
       10.0 - 0.1 - 1.5 * T},
      // A late callback: the device runs dry and the clock stops at the end
      // of what it was given, never beyond.
      {"callback late: device empty", {10.0, 8192, 8192, 5.0, kDevice, kDevice, kBps}, 5.0 + 3 * T, 10.0},
      {"callback late, samples left", {10.0, 30000, 12360, 5.0, kDevice, kDevice, kBps}, 7.0, 10.0 - 0.1},
      // A reading taken before the publication it races with.
      {"now before the hand-over", {10.0, 8192, 8192, 5.0, kDevice, kDevice, kBps}, 4.99, 10.0 - 2 * T},
      {"a smaller buffer handed over", {10.0, 100, 100, 5.0, 2048, kDevice, kBps}, 5.0,
       10.0 - (2048.0 + kDevice) / kBps},
      {"no audio yet: the pts itself", {0.0, 0, 0, 0.0, 0, 0, 0}, 3.0, 0.0},
      {"mono at 8 kHz", {2.0, 1600, 0, 1.0, 2048, 2048, 16000}, 1.0, 2.0 - 0.1 - 4096.0 / 16000},
  };
  for (const AudioCase& c : cases) EXPECT_NEAR(c.expected, audio_clock_heard(c.s, c.now), 1e-9) << c.what;
}

TEST(AudioClock, RunsSmoothlyAcrossCallbacks) {
  // Callbacks every buffer, each handing over 4096 bytes of a decode buffer
  // of 3 device buffers: the clock read every millisecond never goes back
  // and advances with the wall clock.
  const double T = (double)kDevice / kBps;
  CAudioClockState s = {0, 0, 0, 0, kDevice, kDevice, kBps};
  double decoded = 0, prev = -1e9, first = 0;
  unsigned size = 0, index = 0;
  int k = 0;
  for (double now = 0; now < 1.0; now += 0.001) {
    while (k * T <= now) {  // the callback of buffer k
      if (index >= size) {
        size = 3 * kDevice;
        index = 0;
        decoded += (double)size / kBps;
      }
      index += kDevice;
      s = {decoded, size, index, k * T, kDevice, kDevice, kBps};
      ++k;
    }
    double c = audio_clock_heard(s, now);
    if (now == 0) first = c;
    EXPECT_GE(c, prev - 1e-9) << "at " << now;
    EXPECT_NEAR(c - first, now, 1e-9) << "at " << now;
    prev = c;
  }
}

TEST(VideoClock, Table) {
  struct Case {
    const char* what;
    double pts;
    int64_t at, now;
    double expected;
  } cases[] = {
      {"just taken", 4.0, 1000000, 1000000, 4.0},
      {"40 ms later", 4.0, 1000000, 1040000, 4.04},
      {"2.5 s later", 0.5, 7000000, 9500000, 3.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.expected, video_clock_at(c.pts, c.at, c.now), 1e-9) << c.what;
}

TEST(MasterClock, Table) {
  struct Case {
    const char* what;
    int chosen;
    bool audio;
    int expected;
  } cases[] = {
      {"audio leads with audio open", CAVPlay::AV_SYNC_AUDIO_MASTER, true, CAVPlay::AV_SYNC_AUDIO_MASTER},
      {"no audio stream: video leads", CAVPlay::AV_SYNC_AUDIO_MASTER, false, CAVPlay::AV_SYNC_VIDEO_MASTER},
      {"video chosen", CAVPlay::AV_SYNC_VIDEO_MASTER, true, CAVPlay::AV_SYNC_VIDEO_MASTER},
      {"wall clock chosen", CAVPlay::AV_SYNC_EXTERNAL_MASTER, false, CAVPlay::AV_SYNC_EXTERNAL_MASTER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, master_clock_type(c.chosen, c.audio)) << c.what;
}

TEST(MasterClock, FreshPlayerLeadsWithTheVideoClock) {
  // A player whose audio stream is not open has no audio clock: the master
  // is the video clock, which starts from the picture pts 0.
  CAVPlay player;
  EXPECT_FALSE(player.has_audio());
  EXPECT_NEAR(player.get_video_clock(), player.get_master_clock(), 0.05);
}

}  // namespace
