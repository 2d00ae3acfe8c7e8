// Audio conversion to interleaved signed 16-bit samples: planar float in,
// the room of the buffer never exceeded, channels mixed down to two, and the
// stereo rule that both sides carry the left channel.
#include <gtest/gtest.h>

#include <string.h>

#include "CAVPlay.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

// A planar float frame with one constant value per channel.
AVFrame* floatFrame(int channels, int samples, const float* values, int rate = 44100) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->nb_samples = samples;
  f->sample_rate = rate;
  av_channel_layout_default(&f->ch_layout, channels);
  EXPECT_EQ(0, av_frame_get_buffer(f, 0));
  for (int c = 0; c < channels; c++) {
    float* p = (float*)f->extended_data[c];
    for (int i = 0; i < samples; i++) p[i] = values[c];
  }
  return f;
}

TEST(AudioConverter, PlanarFloatBecomesInterleaved16Bit) {
  CAudioConverter conv;
  const float v[2] = {0.5f, -0.25f};
  AVFrame* f = floatFrame(2, 2048, v);
  std::vector<int16_t> out(2048 * 2 + 16);
  ASSERT_EQ(2048 * 4, conv.convert(f, (unsigned char*)out.data(), (int)out.size() * 2, 2, 44100));
  EXPECT_NEAR(16384, out[0], 2);
  EXPECT_NEAR(-8192, out[1], 2);
  EXPECT_NEAR(16384, out[4094], 2);
  EXPECT_NEAR(-8192, out[4095], 2);
  av_frame_free(&f);
}

TEST(AudioConverter, NeverWritesPastTheRoomLeft) {
  CAudioConverter conv;
  const float v[2] = {0.5f, 0.5f};
  AVFrame* f = floatFrame(2, 4096, v);
  std::vector<unsigned char> buf(1100, 0xAB);
  int n = conv.convert(f, buf.data(), 1001, 2, 44100);
  EXPECT_EQ(1000, n) << "250 whole stereo samples";
  for (size_t i = 1000; i < buf.size(); i++) ASSERT_EQ(0xAB, buf[i]) << i;
  // The dropped rest does not come out with the next frame.
  n = conv.convert(f, buf.data(), 1001, 2, 44100);
  EXPECT_EQ(1000, n);
  EXPECT_EQ(-1, conv.convert(f, buf.data(), 3, 2, 44100)) << "no room for one sample";
  av_frame_free(&f);
}

TEST(AudioConverter, MixesDownAndFollowsFormatChanges) {
  CAudioConverter conv;
  const float six[6] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  AVFrame* f = floatFrame(6, 1536, six, 48000);
  std::vector<int16_t> out(1536 * 2);
  EXPECT_EQ(1536 * 4, conv.convert(f, (unsigned char*)out.data(), (int)out.size() * 2, 2, 48000));
  EXPECT_NE(0, out[100]);
  av_frame_free(&f);

  AVFrame* m = av_frame_alloc();
  m->format = AV_SAMPLE_FMT_S16;
  m->nb_samples = 100;
  m->sample_rate = 48000;
  av_channel_layout_default(&m->ch_layout, 1);
  ASSERT_EQ(0, av_frame_get_buffer(m, 0));
  for (int i = 0; i < 100; i++) ((int16_t*)m->data[0])[i] = (int16_t)(i * 10);
  std::vector<int16_t> mono(100);
  EXPECT_EQ(200, conv.convert(m, (unsigned char*)mono.data(), 200, 1, 48000));
  EXPECT_EQ(990, mono[99]);
  av_frame_free(&m);
}

TEST(StereoRule, BothSidesCarryTheLeftChannel) {
  struct Case {
    std::vector<int16_t> in, out;
    int bytes;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 1, 3, 3}, 8},
      {{-5, 7}, {-5, -5}, 4},
      {{1, 2, 3, 4}, {1, 1, 3, 4}, 6},  // a trailing half sample is left alone
      {{9, 8}, {9, 8}, 0},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> s = c.in;
    copy_left_over_right(s.data(), c.bytes);
    EXPECT_EQ(c.out, s);
  }
}

}  // namespace
