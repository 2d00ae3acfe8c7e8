// The decoders a peer's stream may reach: what ASF and RealMedia sources
// carry in practice is on the list, the rest (and near-miss names) is off.
#include <gtest/gtest.h>

#include "CAVPlay.h"

TEST(CodecList, WhatAsfAndRealMediaCarryIsOnTheRestIsOff) {
  const char* on[] = {"h264", "mpeg4", "msmpeg4", "msmpeg4v2", "wmv3", "vc1", "rv40", "aac", "mp3", "mp3float",
                      "mp2", "wmav2", "wmapro", "cook", "ac3", "ralf"};
  const char* off[] = {"mjpeg", "png", "gif", "hevc", "prores", "ffv1", "flac", "h26", "h2644", "aac,mp3", "",
                       "H264", "mpeg", "ralf,", ",h264"};
  for (const char* c : on) EXPECT_TRUE(cavplay_codec_allowed(c)) << c;
  for (const char* c : off) EXPECT_FALSE(cavplay_codec_allowed(c)) << c;
  EXPECT_FALSE(cavplay_codec_allowed(nullptr));
}
