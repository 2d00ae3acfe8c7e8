// Transfer statistics on a virtual clock.
#include <gtest/gtest.h>

#include "peer_fixture.h"

namespace {

// Installs the virtual clock before the peer is added, so every window below opens and closes only
// through VirtualClock::advance.
struct PeersStatistics : ::testing::Test {
  Channel ch;
  speer_tag* sio = nullptr;
  void SetUp() override {
    VirtualClock::install();
    sio = ch.addPeer();
  }
};

TEST_F(PeersStatistics, ConnectionUploadWindow) {
  speer_statistic_upload(sio, 1500);
  VirtualClock::advance(400);
  speer_statistic_upload(sio, 1500);
  EXPECT_EQ(sio->statistic.uploadRate, 0u);  // the window is shorter than 1000 ms
  // Reaching 1000 ms since the first call closes the window with both 1500-byte uploads; the
  // connection upload rate is an eight-step average, so a first window starting from 0 reports
  // only an eighth of 3000.
  VirtualClock::advance(600);
  speer_statistic_upload(sio, 0);
  EXPECT_EQ(sio->statistic.uploadRate, 375u);  // (0 * 7 + 3000) >> 3
  EXPECT_EQ(sio->statistic.upSum, 3000u);
  speer_statistic_upload(sio, 0xFFFFFFFFu);  // adds nothing
  EXPECT_EQ(sio->statistic.upSum, 3000u);
}

TEST_F(PeersStatistics, ConnectionDownloadSeedsItsAverage) {
  speer_statistic_download(sio, 0, 0);  // starts the window
  EXPECT_EQ(sio->statistic.dnRunning, 1);
  VirtualClock::advance(1000);
  // A full 1000 ms window of 8000 bytes puts 8000 straight into downloadRate, where the upload
  // average would give 1000; the 0xFFFFFFFF call after it adds nothing to dnSum.
  speer_statistic_download(sio, 8000, 0);
  EXPECT_EQ(sio->statistic.downloadRate, 8000u);
  speer_statistic_download(sio, 0xFFFFFFFFu, 0);
  EXPECT_EQ(sio->statistic.dnSum, 8000u);
}

TEST_F(PeersStatistics, ChannelWindowsAndPeaks) {
  spdata_statistic_upload(ch.sp, 3000);
  // Channel windows last 1500 ms and are scaled to one second: 3000 bytes closing at 1500 ms give
  // 3000 * 1000 / 1500 = 2000.
  VirtualClock::advance(1499);
  spdata_statistic_upload(ch.sp, 0);
  EXPECT_EQ(ch.sp->statistic.uploadRate.load(), 0);  // 1499 ms: still open
  VirtualClock::advance(1);
  spdata_statistic_upload(ch.sp, 0);
  EXPECT_EQ(ch.sp->statistic.uploadRate.load(), 2000);  // 3000 bytes over 1500 ms
  EXPECT_EQ(ch.sp->statistic.uploadBand.load(), 2000);
  VirtualClock::advance(1500);
  spdata_statistic_upload(ch.sp, 0);
  EXPECT_EQ(ch.sp->statistic.uploadRate.load(), 0);
  EXPECT_EQ(ch.sp->statistic.uploadBand.load(), 2000);  // the peak stays

  spdata_statistic_download(ch.sp, 1500);
  // Download works alike: 1500 bytes over 1500 ms give 1000, and the closing 0xFFFFFFFF size
  // leaves dnSum at 1500.
  VirtualClock::advance(1500);
  spdata_statistic_download(ch.sp, 0xFFFFFFFFu);
  EXPECT_EQ(ch.sp->statistic.downloadRate.load(), 1000);
  EXPECT_EQ(ch.sp->statistic.dnSum.load(), 1500u);
}

// 5 MB/s on a fast link: the products must not wrap at 2^32.
TEST_F(PeersStatistics, FiveMegabytesPerSecondDoNotWrap) {
  speer_statistic_upload(sio, 1);
  spdata_statistic_upload(ch.sp, 1);
  speer_statistic_download(sio, 1, 0);
  spdata_statistic_download(ch.sp, 1);
  // Fifteen 100 ms steps of 500000 bytes; at 1500 ms the channel holds 7,500,000 bytes, and
  // 7,500,000 * 1000 is far above 2^32, so 5000000 comes out only if nothing wraps.
  for (int i = 0; i < 15; ++i) {
    VirtualClock::advance(100);
    speer_statistic_upload(sio, 500000);
    spdata_statistic_upload(ch.sp, 500000);
    speer_statistic_download(sio, 500000, 0);
    spdata_statistic_download(ch.sp, 500000);
  }
  // The connection windows closed at 1000 ms with 5,000,000 bytes.
  EXPECT_EQ(sio->statistic.downloadRate, 5000000u);
  EXPECT_EQ(sio->statistic.uploadRate, 5000000u / 8);
  // The channel windows closed at 1500 ms with 7,500,000 bytes.
  EXPECT_EQ(ch.sp->statistic.uploadRate.load(), 5000000);
  EXPECT_EQ(ch.sp->statistic.downloadRate.load(), 5000000);
  EXPECT_EQ(ch.sp->statistic.downloadBand.load(), 5000000);
}

TEST_F(PeersStatistics, NegligibleRateBecomesZero) {
  ch.openWindow(100, 0);
  ch.sp->streamCurrent.streamInfo.bps = 800000;  // 100000 bytes/s
  // At 100000 bytes/s, 1086 is cleared and 1087 kept, so the cut lies between them; 0 stays 0 and
  // a rate above the stream's own is left alone.
  struct Case { uint32_t rate, want; } cases[] = {{1086, 0}, {1087, 1087}, {0, 0}, {900000, 900000}};
  for (auto& c : cases) {
    sio->statistic.downloadRate = c.rate;
    speer_statistic_download_check_zero(sio, ch.sp);
    EXPECT_EQ(sio->statistic.downloadRate, c.want) << c.rate;
  }
}

}  // namespace
