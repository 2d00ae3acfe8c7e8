// The player end to end on loopback: qem-portd serves fixtures that ffmpeg
// makes at test time (ASF with wmv2 and wmav2, RealMedia with rv20 and ac3),
// the player draws on SDL's dummy screen at 32 bpp and writes its sound
// through SDL's disk audio driver into a file that the tests read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CAVPlay.h"
#include "child_program.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

double now_s() { return av_gettime_relative() / 1e6; }

std::string g_dir;

const std::string& tmpDir() {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/qem-playback-XXXXXX";
    char* d = mkdtemp(tmpl);
    g_dir = d ? d : "/tmp";
  }
  return g_dir;
}

// Runs ffmpeg with the given arguments into DIR/name; true on success.
bool makeFixture(const std::string& name, const std::string& args) {
  std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + tmpDir() + "/" + name + "'";
  return system(cmd.c_str()) == 0;
}

const char kBarsLeft440Right1000[] =
    "-f lavfi -i pal75bars=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
    "-f lavfi -i sine=frequency=1000:sample_rate=44100 -filter_complex '[1:a][2:a]amerge=inputs=2[a]' "
    "-map 0:v -map '[a]'";

// qem-portd on an ephemeral loopback port, ended by the destructor.
class Portd {
 public:
  explicit Portd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QEM_PORTD, "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    if (!child_.start(argv) || !child_.nextLine(&line)) return;
    size_t colon = line.rfind(':');
    if (colon != std::string::npos) port = atoi(line.c_str() + colon + 1);
  }
  std::string url() const { return "http://localhost:" + std::to_string(port); }
  int port = 0;

 private:
  ChildProgram child_;  // its log is read (and dropped) as it comes
};

struct Shown {
  double wall, pts;
  SDL_Rect rect;
};

class Recorder : public CAVPlayObserver {
 public:
  std::mutex lock;
  std::vector<Shown> shown;
  int dropped = 0;
  long audio_bytes = 0;
  void on_picture(double wall, double pts, const SDL_Rect& rect, const CVideoPicture&) override {
    std::lock_guard<std::mutex> g(lock);
    shown.push_back({wall, pts, rect});
  }
  void on_picture_dropped(double, double) override {
    std::lock_guard<std::mutex> g(lock);
    dropped++;
  }
  void on_audio(double, const unsigned char*, int bytes) override {
    std::lock_guard<std::mutex> g(lock);
    audio_bytes += bytes;
  }
};

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    audioFile = tmpDir() + "/audio.raw";
    unlink(audioFile.c_str());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audioFile.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "23", 1);
  }
  void TearDown() override {
    if (player) {
      player->stream_close();
      delete player;
    }
    if (sdlUp) SDL_Quit();
    std::string cmd = "rm -rf '" + tmpDir() + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    g_dir.clear();
  }

  void startSdl() {
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER)) << SDL_GetError();
    sdlUp = true;
    SDL_InitSubSystem(SDL_INIT_AUDIO);  // may fail: then the player plays video only
    screen = SDL_SetVideoMode(640, 480, 32, SDL_SWSURFACE);
    ASSERT_NE(nullptr, screen);
    SDL_FillRect(screen, nullptr, 0);
  }

  void open(const std::string& url) {
    player = new CAVPlay();
    player->set_observer(&rec);
    ASSERT_EQ(1, player->stream_open(url.c_str()));
  }

  // Dispatches events to the player for `seconds`, or until `until` holds.
  template <class F>
  void pump(double seconds, F until) {
    double end = now_s() + seconds;
    while (now_s() < end && !until()) {
      SDL_Event ev;
      if (!SDL_PollEvent(&ev)) {
        SDL_Delay(0);
        continue;
      }
      if (ev.type == EVENT_REFRESH) refreshes++;
      if (ev.type == EVENT_PLAYER_DONE) done++;
      int r = player ? player->handleEvent(&ev, &area) : 0;
      if (r == 1) drawnRefreshes++;
      if (r == 4) soundRefreshes++;
    }
  }
  void pump(double seconds) {
    pump(seconds, [] { return false; });
  }

  // Closes the player and returns how long stream_close took.
  double closePlayer() {
    double t = now_s();
    player->stream_close();
    return now_s() - t;
  }

  void rgbAt(int x, int y, int* r, int* g, int* b) {
    Uint32 px = ((Uint32*)screen->pixels)[y * (screen->pitch / 4) + x];
    Uint8 R, G, B;
    SDL_GetRGB(px, screen->format, &R, &G, &B);
    *r = R, *g = G, *b = B;
  }

  // EBU colour bars: bar 0 white, the others at 75%: bar 2 cyan, bar 5 red, bar 7
  // black; around the target rectangle everything stays black.
  void expectBarsDrawn() {
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_FALSE(rec.shown.empty());
    const SDL_Rect& r = rec.shown.back().rect;
    EXPECT_EQ(300, r.x);
    EXPECT_EQ(185, r.y);
    EXPECT_EQ(340, r.w);
    EXPECT_EQ(253, r.h);
    int y = 311, bar = 340 / 8;
    int R, G, B;
    rgbAt(300 + bar / 2, y, &R, &G, &B);
    EXPECT_GT(R, 220);
    EXPECT_GT(G, 220);
    EXPECT_GT(B, 220);
    rgbAt(300 + 2 * bar + bar / 2, y, &R, &G, &B);
    EXPECT_LT(R, 50);
    EXPECT_NEAR(191, G, 30);
    EXPECT_NEAR(191, B, 30);
    rgbAt(300 + 5 * bar + bar / 2, y, &R, &G, &B);
    EXPECT_NEAR(191, R, 30);
    EXPECT_LT(G, 50);
    EXPECT_LT(B, 50);
    for (int yy : {150, 183, 439, 475}) {
      rgbAt(470, yy, &R, &G, &B);
      EXPECT_LT(R + G + B, 24) << "outside at y " << yy;
    }
  }

  std::vector<int16_t> readAudio() {
    std::ifstream f(audioFile, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }

  // Both channels equal, and the left input channel's 440 Hz tone.
  void expectLeftToneOnBothChannels() {
    std::vector<int16_t> s = readAudio();
    ASSERT_GT(s.size(), 44100u) << "less than half a second of stereo sound";
    size_t differ = 0, loud = 0, crossings = 0;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      if (s[i] != s[i + 1]) differ++;
      if (abs(s[i]) > 1000) loud++;
      if (i >= 2 && (s[i - 2] < 0) != (s[i] < 0)) crossings++;
    }
    EXPECT_EQ(0u, differ);
    ASSERT_GT(loud, 10000u);
    // Counted over the sound actually played (the rest is silence).
    double seconds = loud / (44100.0 * 0.64);  // |sin| > 1000/8191 ... most of each period
    double hz = crossings / 2.0 / seconds;
    EXPECT_GT(hz, 300);
    EXPECT_LT(hz, 600);
  }

  std::string audioFile;
  bool sdlUp = false;
  SDL_Surface* screen = nullptr;
  SDL_Rect area = {300, 143, 340, 337};
  CAVPlay* player = nullptr;
  Recorder rec;
  int refreshes = 0, drawnRefreshes = 0, soundRefreshes = 0, done = 0;
};

TEST_F(Playback, AsfPicturesAndLeftChannelThenOneDoneAfterClose) {
  ASSERT_TRUE(makeFixture("bars.asf", std::string(kBarsLeft440Right1000) + " -t 3 -c:v wmv2 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/bars.asf"});
  ASSERT_GT(portd.port, 0);
  startSdl();
  open(portd.url());
  // The file is served at once, so the input ends long before the pictures
  // have played out; the end of the input alone posts nothing.
  pump(4.5);
  EXPECT_EQ(0, done);
  EXPECT_GT(drawnRefreshes, 40);
  expectBarsDrawn();
  EXPECT_LT(closePlayer(), 1.0);
  pump(1.0);
  EXPECT_EQ(1, done);
  expectLeftToneOnBothChannels();
}

// Codecs that sources put in ASF in practice play with picture and sound.
TEST_F(Playback, AsfWithH264AndAacOrMpeg4AndMp3PlaysPictureAndSound) {
  struct Case {
    const char* name;
    const char* codecs;
  } cases[] = {
      {"h264.asf", " -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -f asf"},
      {"mpeg4.asf", " -t 3 -c:v mpeg4 -c:a libmp3lame -f asf"},
  };
  startSdl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(makeFixture(c.name, std::string(kBarsLeft440Right1000) + c.codecs));
    Portd portd({tmpDir() + "/" + c.name});
    testing::internal::CaptureStderr();
    open(portd.url());
    pump(3.0);
    std::string err = testing::internal::GetCapturedStderr();
    // Neither the picture's decoder nor the sound's was refused.
    EXPECT_EQ(std::string::npos, err.find("refused")) << err;
    EXPECT_EQ(std::string::npos, err.find("Unsupported codec!")) << err;
    EXPECT_TRUE(player->has_video());
    expectBarsDrawn();
    closePlayer();
    pump(0.5);
    delete player;
    player = nullptr;
    std::lock_guard<std::mutex> g(rec.lock);
    rec.shown.clear();
  }
}

// SDL 1.2 leaves a one-shot timer armed when the timer list changes while
// its callback runs; here another thread adds timers all the time, so the
// refresh timer's callbacks are often caught so. One refresh chain stays
// one: about 20 refreshes in two seconds, not a growing number, and it
// goes on (a slow build, such as a sanitizer's, may give only a few).
TEST_F(Playback, RefreshStaysOneChainWhileOtherTimersComeAndGo) {
  ASSERT_TRUE(makeFixture("tone.asf", "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 4 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/tone.asf"});
  startSdl();
  open(portd.url());
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; i++)
    churn.emplace_back([&] {
      auto none = [](Uint32, void*) -> Uint32 { return 0; };
      while (!stop.load()) {
        SDL_AddTimer(10, none, nullptr);
        SDL_Delay(0);
      }
    });
  pump(0.5);
  int before = refreshes;
  pump(2.0);
  int perTwoSeconds = refreshes - before;
  stop.store(true);
  for (auto& t : churn) t.join();
  EXPECT_GE(perTwoSeconds, 1);
  EXPECT_LE(perTwoSeconds, 25);
  closePlayer();
  pump(0.5);
  EXPECT_EQ(1, done);
}

TEST_F(Playback, RealMediaPicturesAndLeftChannel) {
  ASSERT_TRUE(makeFixture("bars.rm", std::string(kBarsLeft440Right1000) + " -t 3 -c:v rv20 -c:a ac3 -f rm"));
  Portd portd({tmpDir() + "/bars.rm"});
  startSdl();
  open(portd.url());
  pump(3.5);
  EXPECT_EQ(0, done);
  expectBarsDrawn();
  closePlayer();
  pump(1.0);
  EXPECT_EQ(1, done);
  expectLeftToneOnBothChannels();
}

TEST_F(Playback, AudioOnlyPlaysSoundAndRefreshesEvery100ms) {
  ASSERT_TRUE(makeFixture("tone.asf", "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 3 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/tone.asf"});
  startSdl();
  open(portd.url());
  pump(0.5);
  int before = refreshes;
  pump(2.0);
  int perTwoSeconds = refreshes - before;
  // Every 100 ms: about 20 in two seconds (a 1 ms re-arm would give some
  // hundreds); the lower bound leaves room for a loaded machine.
  EXPECT_GE(perTwoSeconds, 8);
  EXPECT_LE(perTwoSeconds, 25);
  EXPECT_EQ(0, drawnRefreshes);
  EXPECT_GT(soundRefreshes, 0) << "playing sound without a picture counts as playback";
  EXPECT_TRUE(rec.shown.empty());
  closePlayer();
  pump(0.5);
  EXPECT_EQ(1, done);
  EXPECT_GT(rec.audio_bytes, 4 * 44100);
  expectLeftToneOnBothChannels();
}

TEST_F(Playback, VideoOnly) {
  ASSERT_TRUE(makeFixture("bars-v.asf", "-f lavfi -i pal75bars=size=320x240:rate=25 -t 3 -c:v wmv2 -f asf"));
  Portd portd({tmpDir() + "/bars-v.asf"});
  startSdl();
  open(portd.url());
  pump(2.5);
  EXPECT_GT(drawnRefreshes, 30);
  expectBarsDrawn();
  closePlayer();
  pump(0.5);
  EXPECT_EQ(1, done);
  EXPECT_EQ(0, rec.audio_bytes);
}

TEST_F(Playback, NoAudioDeviceVideoPlaysOn) {
  ASSERT_TRUE(makeFixture("bars.asf", std::string(kBarsLeft440Right1000) + " -t 3 -c:v wmv2 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/bars.asf"});
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(2.5);
  std::string err = testing::internal::GetCapturedStderr();
  // SDL's reason, not an empty one.
  EXPECT_NE(std::string::npos, err.find("SDL_OpenAudio: No available audio device\n")) << err;
  // And one line on what it means and what to do.
  EXPECT_NE(std::string::npos,
            err.find("no sound: the picture plays without it; SDL_AUDIODRIVER chooses the sound driver"))
      << err;
  EXPECT_GT(drawnRefreshes, 30);
  expectBarsDrawn();
  closePlayer();
  pump(0.5);
  EXPECT_EQ(1, done);
}

TEST_F(Playback, ServerStalledAfterTheHeaderStillClosesPromptly) {
  ASSERT_TRUE(makeFixture("bars.asf", std::string(kBarsLeft440Right1000) + " -t 3 -c:v wmv2 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/bars.asf", "--stall-after", "1200"});
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(1.5);
  EXPECT_EQ(0, done);
  EXPECT_LT(closePlayer(), 1.0);
  testing::internal::GetCapturedStderr();
  pump(1.0);
  EXPECT_EQ(1, done);
  EXPECT_TRUE(rec.shown.empty());
}

TEST_F(Playback, StallMidStreamThenRealTimeShowsPicturesAgain) {
  // Video only: with sound, the correction against the audio clock would
  // also pull a lagging frame timer forward, hiding what this test is for.
  ASSERT_TRUE(makeFixture("bars.asf", "-f lavfi -i pal75bars=size=320x240:rate=25 -t 8 -c:v wmv2 -b:v 300k -f asf"));
  std::ifstream f(tmpDir() + "/bars.asf", std::ios::binary | std::ios::ate);
  long size = (long)f.tellg();
  ASSERT_GT(size, 0);
  long rate = size / 8;
  Portd portd(
      {tmpDir() + "/bars.asf", "--rate", std::to_string(rate), "--stall-after", std::to_string(size / 3) + ":2"});
  startSdl();
  open(portd.url());
  pump(12.0, [&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return !rec.shown.empty() && rec.shown.back().pts > 7.5;
  });
  std::lock_guard<std::mutex> g(rec.lock);
  ASSERT_FALSE(rec.shown.empty());
  // Find the stall: the longest gap between two pictures shown.
  size_t gapAt = 0;
  double gap = 0;
  for (size_t i = 1; i < rec.shown.size(); i++) {
    double d = rec.shown[i].wall - rec.shown[i - 1].wall;
    if (d > gap) gap = d, gapAt = i;
  }
  // What the player had read ahead plays during the stall; the rest of it
  // shows as a gap.
  EXPECT_GT(gap, 0.25) << "the stall shows as a gap";
  size_t after = rec.shown.size() - gapAt;
  double mediaAfter = rec.shown.back().pts - rec.shown[gapAt].pts;
  EXPECT_GT(mediaAfter, 3.0);
  // Most pictures after the stall go on the screen, not all dropped.
  EXPECT_GT((double)after, 0.6 * 25 * mediaAfter) << after << " shown, " << rec.dropped << " dropped";
}

// The ASF file cut as the player port serves a channel joined mid-stream:
// its header and data object header, then its packets from the given
// fraction of them on.
bool cutAsf(const std::string& in, const std::string& out, double fraction) {
  std::ifstream f(in, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  static const unsigned char kData[16] = {0x36, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                          0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
  size_t at = d.find(std::string((const char*)kData, 16));
  if (at == std::string::npos || at + 50 > d.size()) return false;
  auto le64 = [&](size_t o) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | (unsigned char)d[o + i];
    return v;
  };
  uint64_t size = le64(at + 16), count = le64(at + 40);
  if (count == 0 || at + size > d.size() || size < 50 || (size - 50) % count) return false;
  uint64_t packet = (size - 50) / count, from = (uint64_t)(count * fraction);
  std::ofstream o(out, std::ios::binary);
  o << d.substr(0, at + 50) << d.substr(at + 50 + from * packet, (count - from) * packet);
  return (bool)o;
}

TEST_F(Playback, JoinedInsideAGroupOfPicturesShowsNothingBeforeTheKeyFrame) {
  // Key frames every 2 s; the cut starts at about 2.3 s, where the decoder
  // makes grey smears of the pictures up to the key frame at 4 s. The sound
  // from the cut on plays meanwhile.
  ASSERT_TRUE(makeFixture("gop.asf",
                          "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                          "-t 6 -g 50 -c:v wmv2 -c:a wmav2 -f asf"));
  ASSERT_TRUE(cutAsf(tmpDir() + "/gop.asf", tmpDir() + "/cut.asf", 0.4));
  Portd portd({tmpDir() + "/cut.asf"});
  startSdl();
  open(portd.url());
  double firstAudio = 0;
  pump(6.0, [&] {
    double a = player->get_audio_clock();
    if (firstAudio == 0 && a > 0) firstAudio = a;
    std::lock_guard<std::mutex> g(rec.lock);
    return !rec.shown.empty() && rec.shown.back().pts > 5.5;
  });
  std::lock_guard<std::mutex> g(rec.lock);
  ASSERT_FALSE(rec.shown.empty());
  EXPECT_GT(rec.shown.front().pts, 3.9) << "a picture before the key frame was shown";
  EXPECT_LT(rec.shown.front().pts, 4.2);
  EXPECT_GT(rec.shown.size(), 25u);  // and the pictures after it play
  EXPECT_GT(firstAudio, 2.0);
  EXPECT_LT(firstAudio, 3.0) << "the sound waited for the key frame";
}

TEST_F(Playback, RefusedRequestEndsThePlayerByItself) {
  ASSERT_TRUE(makeFixture("bars.asf", std::string(kBarsLeft440Right1000) + " -t 1 -c:v wmv2 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/bars.asf", "--refuse"});
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(5.0, [&] { return done > 0; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, done);
  EXPECT_NE(std::string::npos, err.find("can not open av input file\n")) << err;
  EXPECT_LT(closePlayer(), 1.0);
  pump(0.3);
  EXPECT_EQ(1, done);
}

// A header asking for a huge picture: refused with its line before any
// decoder allocates for it; the sound plays on and counts as playback.
TEST_F(Playback, HugePictureIsRefusedAndTheSoundPlays) {
  ASSERT_TRUE(makeFixture("huge.asf",
                          "-f lavfi -i color=size=4112x64:rate=5 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                          "-ac 2 -t 3 -c:v wmv2 -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/huge.asf"});
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(2.5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("picture size 4112x64 is above 4096x4096: the video is not played\n")) << err;
  EXPECT_EQ(0, drawnRefreshes);
  EXPECT_GT(soundRefreshes, 0);
  EXPECT_FALSE(player->has_video());
}

// A video codec that ASF and RealMedia channels do not carry never reaches
// its decoder; the sound of the channel plays.
TEST_F(Playback, DecoderOffTheWhitelistIsNotOpened) {
  ASSERT_TRUE(makeFixture("mjpeg.asf",
                          "-f lavfi -i pal75bars=size=320x240:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                          "-ac 2 -t 3 -c:v mjpeg -c:a wmav2 -f asf"));
  Portd portd({tmpDir() + "/mjpeg.asf"});
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(2.5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("codec mjpeg is refused: not on the player's list of codecs\n")) << err;
  EXPECT_NE(std::string::npos, err.find("Unsupported codec!\n")) << err;
  EXPECT_FALSE(player->has_video());
  EXPECT_TRUE(rec.shown.empty());
  EXPECT_GT(soundRefreshes, 0);
}

TEST_F(Playback, StreamThatIsNotAsfOrRealMediaIsRefused) {
  ASSERT_TRUE(makeFixture("bars.ts", "-f lavfi -i pal75bars=size=320x240:rate=25 -t 1 -f mpegts"));
  Portd portd({tmpDir() + "/bars.ts"});
  startSdl();
  testing::internal::CaptureStderr();
  open(portd.url());
  pump(5.0, [&] { return done > 0; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, done);
  EXPECT_NE(std::string::npos, err.find("Format not on whitelist")) << err;
  EXPECT_NE(std::string::npos, err.find("can not open av input file\n")) << err;
  EXPECT_TRUE(rec.shown.empty());
}

}  // namespace

// Read by ThreadSanitizer at start (unused otherwise). SDL 1.2 starts its
// timer thread before it makes the mutex that thread then takes, and hands it
// over through a plain variable the thread polls: a race inside the library
// that no caller can order.
extern "C" const char* __tsan_default_suppressions() { return "race:SDL_mutexP\n"; }
