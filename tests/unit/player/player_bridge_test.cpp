// The stream-buffer bridge against the scripted fake of the core: fill
// scripts turned into SDL events, stopping, the entry functions' edge cases,
// the player-port probe, start-up failures, and the exact printed text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CStreamBuffer.h"
#include "fake_core.h"
#include "settings.h"

namespace {

using Events = std::vector<std::pair<int, int>>;  // type, code

const char kAddr[] = "dora://127.0.0.1:3940/1200.0.0.0";

// Steady clock, so the deadlines in collect and the restart timings do not move with the wall
// clock.
double nowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Bridge : public ::testing::Test {
 protected:
  // The dummy video driver lets SDL_Init succeed without a display. The password variable is unset
  // and the settings reset so one test's environment does not reach the next. The thread-create
  // hook goes back to pthread_create in case a failed test left failingCreate in place.
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("QEM_LOGIN_PASSWORD");
    qem_settings_defaults(qem_settings_get());
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    resetFakeCore();
    qem_bridge_thread_create = pthread_create;
  }
  // The bridge is torn down before SDL_Quit, because its threads post SDL events.
  void TearDown() override {
    qem_bridge_thread_create = pthread_create;
    UninitStream();
    SDL_Quit();
  }

  // Collects the bridge's events until `count` have come or `seconds` pass.
  Events collect(size_t count, double seconds) {
    // Keeps only the bridge's event types, dropping SDL_USEREVENT fillers and SDL's own events,
    // and returns as soon as `count` have come. A call with count 1 and a short time therefore
    // checks that nothing follows.
    Events got;
    double end = nowS() + seconds;
    while (got.size() < count && nowS() < end) {
      SDL_Event ev;
      if (SDL_PollEvent(&ev)) {
        if (ev.type >= EVENT_CONNECTING && ev.type <= EVENT_START_PLAYER) got.push_back({ev.type, ev.user.code});
      } else {
        SDL_Delay(2);
      }
    }
    return got;
  }
  // Under the lock, since the bridge's threads read the script through the fake.
  void script(std::vector<int> fills, bool end = false, int code = 0) {
    FakeCore& f = fakeCore();
    std::lock_guard<std::mutex> g(f.lock);
    f.fills = std::move(fills);
    f.endAfterScript = end;
    f.endCode = code;
  }
};

TEST_F(Bridge, FillScriptsBecomeEvents) {
  struct Case {
    const char* what;
    std::vector<int> fills;
    bool end;
    int code;
    Events want;
  };
  const Case cases[] = {
      {"0, 37, 100",
       {0, 37, 100},
       false,
       0,
       {{EVENT_CONNECTING, 0}, {EVENT_BUFFERING, 37}, {EVENT_BUFFERING, 100}, {EVENT_START_PLAYER, 0}}},
      {"first fill already 100",
       {100},
       false,
       0,
       {{EVENT_CONNECTING, 0}, {EVENT_BUFFERING, 100}, {EVENT_BUFFERING, 100}, {EVENT_START_PLAYER, 0}}},
      {"ends with -39", {0, 37}, true, -39, {{EVENT_CONNECTING, 0}, {EVENT_BUFFERING, 37}, {EVENT_CONNECT_ERROR, -39}}},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset fake, because the fixture resets only once per test.
    resetFakeCore();
    script(c.fills, c.end, c.code);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, InitStream()) << c.what;
    ASSERT_EQ(1, StartStreaming(kAddr)) << c.what;
    Events got = collect(c.want.size(), 10);
    // Nothing more follows: the player is started, or the channel ended.
    Events more = collect(1, 1.2);
    got.insert(got.end(), more.begin(), more.end());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The panel says "Connect Error"; the output says why, once.
    std::string line =
        "Channel ended: class of " + std::to_string(c.code) + " (sperrno " + std::to_string(c.code) + ")\n";
    // The line joins spchannel_reason's text with the code. It must appear only for a case that
    // ends, and at most once.
    size_t at = out.find(line);
    EXPECT_EQ(c.end, at != std::string::npos) << c.what << out;
    if (at != std::string::npos) {
      EXPECT_EQ(std::string::npos, out.find(line, at + 1)) << c.what;
    }
    EXPECT_EQ(c.want, got) << c.what;
    // GenLocalPlayUrl is reached only with START_PLAYER, so the count is 1 for a started player
    // and 0 for an ended channel.
    EXPECT_EQ(c.want.back().first == EVENT_START_PLAYER ? 1 : 0, fakeCore().genUrlCalls) << c.what;
    EXPECT_EQ(1, StopStreaming());
    EXPECT_EQ(1, UninitStream());
  }
}

TEST_F(Bridge, UserStopPostsNoConnectError) {
  script({0, 37});
  ASSERT_EQ(1, InitStream());
  ASSERT_EQ(1, StartStreaming(kAddr));
  Events got = collect(2, 10);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(EVENT_BUFFERING, got[1].first);
  EXPECT_EQ(1, StopStreaming());
  EXPECT_FALSE(gStrmBuf->running());
  EXPECT_EQ(1, fakeCore().quitCalls);
  // A user stop makes the fake report sperrno 0, and 0.8 s without events shows no CONNECT_ERROR
  // came of it.
  EXPECT_TRUE(collect(1, 0.8).empty());
  // A new channel after one that ended with an error reports nothing stale.
  resetFakeCore();
  script({0}, true, -21);
  ASSERT_EQ(1, StartStreaming(kAddr));
  got = collect(2, 5);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(EVENT_CONNECT_ERROR, got[1].first);
  EXPECT_EQ(-21, got[1].second);
  // Started again without a StopStreaming between: the ended threads are
  // joined first.
  for (int i = 0; i < 500 && gStrmBuf->running(); i++) SDL_Delay(10);
  ASSERT_FALSE(gStrmBuf->running()) << "both threads end with the channel";
  resetFakeCore();
  script({0});
  ASSERT_EQ(1, StartStreaming(kAddr));
  got = collect(3, 1.3);
  // One event in 1.3 s: CONNECTING for fill 0, and no stale CONNECT_ERROR left from the previous
  // channel.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVENT_CONNECTING, got[0].first);
}

TEST_F(Bridge, EntryFunctionsWithoutAndWithABuffer) {
  // Before InitStream there is no gStrmBuf, so every entry function answers 0 or false.
  EXPECT_EQ(0, getPlayerPort());
  EXPECT_EQ(0, StartStreaming(kAddr));
  EXPECT_EQ(0, StopStreaming());
  EXPECT_EQ(0, UninitStream());
  EXPECT_FALSE(isPlaying());

  script({0});
  ASSERT_EQ(1, InitStream());
  EXPECT_EQ(0, StartStreaming(static_cast<const char*>(nullptr)));
  EXPECT_EQ(0, StartStreaming(static_cast<const stream_address*>(nullptr)));
  EXPECT_EQ(1, StartStreaming(kAddr));
  EXPECT_TRUE(isPlaying());
  // A second start while running returns 1 but keeps the first address and does not schedule
  // again; scheduleInitCalls stays 1.
  EXPECT_EQ(1, StartStreaming("dora://127.0.0.1:3940/7.0.0.0"));
  EXPECT_STREQ("127.0.0.1", gStrmBuf->streamAddress().host);
  EXPECT_EQ(1, gStrmBuf->streamAddress().nStrmID);
  EXPECT_EQ(1200u * 4096u, gStrmBuf->streamAddress().strmIDs[0]);
  EXPECT_EQ(1, fakeCore().scheduleInitCalls);
  // Gives the stream thread time to reach spchannel_schedule_address and record the address.
  SDL_Delay(300);
  {
    std::lock_guard<std::mutex> g(fakeCore().lock);
    EXPECT_EQ("127.0.0.1", fakeCore().host);
    EXPECT_EQ(3940, fakeCore().port);
    EXPECT_EQ(std::vector<uint32_t>{1200u * 4096u}, fakeCore().ids);
    EXPECT_EQ(gStrmBuf->localPort(), fakeCore().selfPort);
    EXPECT_EQ(getPlayerPort(), fakeCore().playerPort);
  }
  EXPECT_GE(gStrmBuf->localPort(), 3900);
  EXPECT_LE(gStrmBuf->localPort(), 13899);
  EXPECT_EQ(0u, fakeCore().userId) << "user id 0 is cleared in the core";
  EXPECT_EQ("zuql", fakeCore().password);
  EXPECT_EQ(1, StopStreaming());
  EXPECT_FALSE(isPlaying());
}

// Counts entries of /proc/self/fd, including ".", ".." and the directory's own descriptor. Only
// the difference between two calls is used, so those extras cancel.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// Holds these ports on loopback so the player-port probe finds each busy; the probe must then fall
// back to 8900 and close its own socket.
TEST_F(Bridge, AllPlayerPortsBusyGives8900) {
  std::vector<int> held;
  for (int port : {8901, 8903, 8905, 8907, 8911, 8913, 8915, 8917}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // A port we cannot take is already busy, which serves as well.
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0) held.push_back(fd);
    else close(fd);
  }
  // A bare CStreamBuffer, so the probe runs without InitStream.
  CStreamBuffer b;
  int before = openFds();
  EXPECT_EQ(8900, b.GetPlayerPort());
  EXPECT_EQ(before, openFds()) << "the probe socket is closed";
  for (int fd : held) close(fd);
}

// The second Uninitialize and the UninitStream add no text and no second stop_time_sync;
// UninitStream also clears gStrmBuf.
TEST_F(Bridge, UninitializeTwicePrintsOneLineAndStopsTimeSyncOnce) {
  ASSERT_EQ(1, InitStream());
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(gStrmBuf->Uninitialize());
  EXPECT_TRUE(gStrmBuf->Uninitialize());
  EXPECT_EQ(1, UninitStream());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("StopBuffering - Threads exited. Buffering stopped.Uninitialize - QemCore unitialized.", out);
  EXPECT_EQ(1, fakeCore().stopTimeSyncCalls);
  EXPECT_EQ(nullptr, gStrmBuf);
}

// With init failing, the printed text shows one try and then the retry limit of 1. StartStreaming
// still returns 1 but starts no thread and never reaches spchannel_schedule_sc_init.
TEST_F(Bridge, ScriptedInitFailure) {
  fakeCore().initResult = -1;
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, InitStream());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Initialize - Peers initialize failed. Try 1"
                                        "Initialize - Peers initialize failed: Reach max retry count = 1."))
      << out;
  ASSERT_NE(nullptr, gStrmBuf) << "the buffer exists even when Initialize failed";
  EXPECT_EQ(1, StartStreaming(kAddr));
  EXPECT_FALSE(gStrmBuf->running());
  EXPECT_EQ(0, fakeCore().scheduleInitCalls);
  EXPECT_TRUE(collect(1, 0.3).empty());
}

int g_creates = 0;
int g_failAt = -1;
// Refuses with EAGAIN the create whose index equals g_failAt and passes the others through; -1
// matches none.
int failingCreate(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  if (g_creates++ == g_failAt) return EAGAIN;
  return pthread_create(t, a, fn, arg);
}

TEST_F(Bridge, ThreadThatCannotStartLeavesNothingRunning) {
  script({0});
  ASSERT_EQ(1, InitStream());
  for (int failAt : {0, 1}) {  // the stream thread, then the status thread
    g_creates = 0;
    g_failAt = failAt;
    qem_bridge_thread_create = failingCreate;
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, StartStreaming(kAddr)) << failAt;
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Can't create streaming thread!\n")) << out;
    EXPECT_FALSE(gStrmBuf->running()) << failAt;
    // When the status thread is refused (failAt 1), the stream thread that did start is quit once;
    // when the stream thread is refused, nothing is quit.
    EXPECT_EQ(failAt, fakeCore().quitCalls) << "a stream thread that started is stopped";
    EXPECT_TRUE(collect(1, 0.2).empty()) << "no CONNECTING for a channel that did not start";
    qem_bridge_thread_create = pthread_create;
    resetFakeCore();
    script({0});
  }
  EXPECT_EQ(1, StartStreaming(kAddr)) << "a later start works";
  Events got = collect(1, 2);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVENT_CONNECTING, got[0].first);
}

TEST_F(Bridge, EventsRefusedByAFullQueueArePostedAgain) {
  script({0, 37, 100});
  ASSERT_EQ(1, InitStream());
  ASSERT_EQ(1, StartStreaming(kAddr));
  ASSERT_EQ(2u, collect(2, 5).size());
  // Fill SDL's queue before the poll that reaches 100.
  SDL_Event filler = {};
  filler.type = SDL_USEREVENT;
  int pushed = 0;
  while (SDL_PushEvent(&filler) == 0 && pushed < 1000) pushed++;
  ASSERT_LT(pushed, 1000);
  // 1.1 s covers the next 500 ms poll, which reaches 100 while the queue is still full.
  SDL_Delay(1100);
  EXPECT_EQ(1, fakeCore().genUrlCalls) << "the poll at 100 ran";
  // Drain: only the fillers are there.
  SDL_Event ev;
  int others = 0;
  while (SDL_PollEvent(&ev))
    if (ev.type != SDL_USEREVENT) others++;
  EXPECT_EQ(0, others);
  // START_PLAYER arrives only after the drain, so the bridge kept the refused event and posted it
  // again.
  Events got = collect(1, 2);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVENT_START_PLAYER, got[0].first);
  EXPECT_TRUE(collect(1, 0.8).empty()) << "posted once";
  EXPECT_EQ(1, fakeCore().genUrlCalls);
}

TEST_F(Bridge, ExactOutputOfOneRun) {
  setenv("QEM_LOGIN_PASSWORD", "s3cret-pass", 1);
  ASSERT_EQ(0, qem_settings_from_env(qem_settings_get()));
  script({0, 37, 100});
  fflush(stdout);
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, InitStream());
  // Read before the start because both ports appear in the first printed line.
  int local = gStrmBuf->localPort(), player = getPlayerPort();
  // The window's way in: the record of the channel, no text to read.
  stream_address addr;
  ASSERT_EQ(0, stream_address_channel("127.0.0.1", 3940, 1200, &addr));
  ASSERT_EQ(1, StartStreaming(&addr));
  stream_address_release(&addr);
  Events got = collect(4, 5);
  EXPECT_EQ(4u, got.size());
  EXPECT_EQ(1, StopStreaming());  // within the sleep after the poll at 100
  EXPECT_EQ(1, UninitStream());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("s3cret-pass", fakeCore().password);
  EXPECT_EQ(std::string::npos, out.find("s3cret")) << "the password is never printed";
  // The stream thread's line may come anywhere after the start.
  const std::string streaming = "StreamingProc\n";
  size_t at = out.find(streaming);
  ASSERT_NE(std::string::npos, at);
  // The stream thread prints concurrently, so its line is cut out before the exact compare.
  out.erase(at, streaming.size());
  char head[160];
  snprintf(head, sizeof head, "Core: Initialzed successfully - local port=%d; player port=%d", local, player);
  // Most printed lines end without a newline and run together. The two "lower than 50" lines match
  // fills 0 and 37, and the Local URL ends with the "/" from GenLocalPlayUrl.
  std::string want = std::string(head) +
                     "Initialize - Peers has been initialized."
                     "Streaming status thread has been started."
                     "UpdateStatusProc - Buffer is lower than 50, need to m_bRestart player."
                     "UpdateStatusProc - UI updating status message..."
                     "UpdateStatusProc - Buffer is lower than 50, need to m_bRestart player."
                     "UpdateStatusProc - UI updating status message..."
                     "UpdateStatusProc - UI updating status message..."
                     "UpdateStatus - Buffer rate ==100 100%, starting player..."
                     "Local URL=" +
                     std::to_string(player) +
                     "/\n"
                     "StopBuffering - Threads exited. Buffering stopped."
                     "StopBuffering - Threads exited. Buffering stopped."
                     "Uninitialize - QemCore unitialized.";
  EXPECT_EQ(want, out);
}

// The core closes the player's connection when the stream's times restart
// or a new program begins, and advises a restart of the player once. It must
// bring the player back on the player port, but not before 10 s have passed
// since the player started (a player still opening is not replaced), and
// then at once: advice that came too soon is kept, not lost. Without advice
// the player is not opened again.
TEST_F(Bridge, RestartAdviceAfterThePlayerStartedOpensThePlayerAgain) {
  // With fill 100 on the first poll, the player starts at once and the fill stays at 100.
  script({100});
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, InitStream());
  ASSERT_EQ(1, StartStreaming(kAddr));
  Events first = collect(4, 10);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(EVENT_START_PLAYER, first.back().first);
  double started = nowS();
  // No advice: no new player.
  for (auto& e : collect(3, 3)) EXPECT_NE(EVENT_START_PLAYER, e.first);
  {
    std::lock_guard<std::mutex> g(fakeCore().lock);
    // Set a few seconds after the start; the fake hands it out on one poll and then clears it.
    fakeCore().restartAdvice = 1;  // taken once, within the first 10 s
  }
  double again = -1;
  // Polls in 1 s slices until a new START_PLAYER comes or 30 s pass from the first start.
  while (again < 0 && nowS() < started + 30) {
    for (auto& e : collect(1, 1))
      if (e.first == EVENT_START_PLAYER) again = nowS();
  }
  {
    std::lock_guard<std::mutex> g(fakeCore().lock);
    // Cleared so no further advice is offered before StopStreaming.
    fakeCore().restartAdvice = 0;
  }
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(again, 0) << "no new EVENT_START_PLAYER after the restart advice; output: " << out;
  // 9 s rather than 10 leaves slack, because started and again are read after their events arrive.
  EXPECT_GE(again - started, 9.0) << "the player was replaced while it was still opening";
  EXPECT_NE(std::string::npos, out.find("too quick to restart player")) << out;
  EXPECT_NE(std::string::npos, out.find("need to restart player")) << out;
  EXPECT_EQ(1, StopStreaming());
}

}  // namespace
