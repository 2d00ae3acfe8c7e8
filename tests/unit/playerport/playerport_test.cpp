// The player port over loopback: the listener, classification of requests,
// the reply and the header (exactly once, whatever the reader does), packets
// from the block after the window start, the limits on clients, and ffprobe
// reading a fixture through it.
#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <stddef.h>

#include <atomic>
#include <thread>

#include "child_program.h"
#include "port_rig.h"
#include "test_clock.h"

namespace {

const char kRequest[] =
    "GET / HTTP/1.1\r\nUser-Agent: Lavf/59.27.100\r\nAccept: */*\r\nRange: bytes=0-\r\n"
    "Connection: close\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
const std::string kStatus = "HTTP/1.0 200 OK\r\n\r\n";

// A port whose slot holds an ASF stream of 4-packet blocks from block ws on.
struct StreamPort : PortRig {
  Stream st;
  const uint32_t ws = 300;
  int nblocks = 0;
  explicit StreamPort(uint32_t packets = 40, Bytes header = Bytes()) : st(asf_stream(400, packets)) {
    if (!header.empty()) st.header = header;
    s.setHeader(st.header, 1);
    std::vector<size_t> sizes(packets / 4, 1600);
    s.openWindow((int)sizes.size() + 4, ws);
    nblocks = s.fill(ws, st.payload(), sizes);
  }
  Bytes expected(size_t fromPacket) const {
    Bytes b = bytes_of(kStatus);
    b.insert(b.end(), st.header.begin(), st.header.end());
    for (size_t i = fromPacket; i < st.packets.size(); ++i) b.insert(b.end(), st.packets[i].begin(), st.packets[i].end());
    return b;
  }
  // Turns while the client reads, until it holds n bytes.
  bool readUntil(Client& c, size_t n, int ms = 10000) {
    return until(
        [&] {
          c.read();
          return c.got.size() >= n || c.eof;
        },
        ms);
  }
};

}  // namespace

TEST(PlayerPortListen, BindsLoopbackAndRebindsAtOnce) {
  splayer_tag* l = sply_listen("0.0.0.0", 0);
  ASSERT_NE(l, nullptr);
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(l->sockfd, (sockaddr*)&sa, &len);
  EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  uint16_t port = sa.sin_port;
  EXPECT_EQ(l->hook, hook_sply_listen);
  EXPECT_NE(fcntl(l->sockfd, F_GETFL, 0) & O_NONBLOCK, 0);
  {
    // A connection that the port closed first leaves the address in use.
    Slot s;
    Client c(ntohs(port));
    fd_set r;
    FD_ZERO(&r);
    FD_SET(l->sockfd, &r);
    for (int i = 0; i < 100 && queue_size(&s.sp->players) == 0; ++i) {
      usleep(1000);
      hook_sply_listen(l, s.sp, &r);
    }
    ASSERT_EQ(queue_size(&s.sp->players), 1);
    sply_close((splayer_tag*)queue_get(&s.sp->players, nullptr, QUEUE_HEAD));
  }
  sply_close(l);
  l = sply_listen("127.0.0.1", port);
  EXPECT_NE(l, nullptr);
  sply_close(l);
  EXPECT_EQ(sply_listen("not an address", port), nullptr);
}

TEST(PlayerPortDispatch, RequestBeforeThePlayPathIsSetIsClosedWithNothingWritten) {
  StreamPort p;
  Client c(p.port);
  c.send(std::string(kRequest));
  testing::internal::CaptureStdout();
  bool closed = p.readUntil(c, 1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(c.eof);
  EXPECT_TRUE(c.got.empty());
  EXPECT_EQ(p.players(), 0);
  EXPECT_NE(out.find("\n\n\n\n\n\n\n/\n\n\n\n\n\n\n\n\n"), std::string::npos);
  EXPECT_NE(out.find("sply->hook:-17\n"), std::string::npos);
}

TEST(PlayerPortDispatch, RequestsAreClassifiedByTheirFirstBytes) {
  struct Row {
    const char* what;
    std::string request;
    bool pathSet;
    const char* outcome;  // "play", "closed", "waits", "console"
  } rows[] = {
      {"player request", kRequest, true, "play"},
      {"lower-case g, any three bytes", "gxyz/ whatever", true, "play"},
      {"another path", "GET /other HTTP/1.0\r\n\r\n", true, "closed"},
      {"empty path before the path is set", "GET  HTTP/1.0\r\n\r\n", false, "closed"},
      {"empty path after it", "GET  HTTP/1.0\r\n\r\n", true, "closed"},
      {"single g", "g", true, "waits"},
      {"GET/ and nothing after", "GET/", true, "waits"},
      {"no space after the path", "GET /", true, "waits"},
      {"three key characters", std::string(qem_settings_get()->playportkey, 3), true, "waits"},
      {"whole key phrase", qem_settings_get()->playportkey, true, "console"},
      {"anything else", "POST / HTTP/1.0\r\n\r\n", true, "waits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    StreamPort p;
    p.s.sp->playPathSet = r.pathSet ? 1 : 0;
    Client c(p.port);
    c.send(r.request);
    std::string outcome = "waits";
    for (int i = 0; i < 200; ++i) {
      p.turn();
      c.read();
      if (p.players() == 0) {
        outcome = "closed";
        break;
      }
      if (p.player()->hook == hook_sply_play) outcome = "play";
      if (p.player()->hook == hook_sply_control) outcome = "console";
      if (outcome != "waits") break;
    }
    EXPECT_EQ(outcome, r.outcome);
    if (outcome == "closed") {
      EXPECT_TRUE(c.got.empty());
    }
  }
}

// A request is taken once it is whole, however it comes: a play request in
// two pieces plays, and the commands sent in one write with the console's
// key phrase are answered.
TEST(PlayerPortDispatch, RequestsInPiecesAndCommandsAfterTheKeyAreRead) {
  {
    StreamPort p;
    p.s.sp->playPathSet = 1;
    Client c(p.port);
    std::string r(kRequest);
    c.send(r.substr(0, 5));
    for (int i = 0; i < 20; ++i) p.turn();
    ASSERT_EQ(p.players(), 1);
    c.send(r.substr(5));
    EXPECT_TRUE(p.until([&] { return p.players() == 1 && p.player()->hook == hook_sply_play; }))
        << "a play request in two pieces was not taken";
  }
  {
    StreamPort p;
    Client c(p.port);
    c.send(std::string(qem_settings_get()->playportkey) + "s");
    EXPECT_TRUE(p.until([&] {
      c.read();
      return c.text().find("StreamID:") != std::string::npos;
    })) << "the command sent with the key phrase was not answered: " << c.text();
  }
}

TEST(PlayerPortDispatch, RefusedPathIsPrintedWithControlCharactersEscaped) {
  StreamPort p;
  p.s.sp->playPathSet = 1;
  Client c(p.port);
  c.send(std::string("GET /\x1b[2J\x07\\x HTTP/1.0\r\n\r\n"));
  testing::internal::CaptureStdout();
  p.until([&] { return p.players() == 0; });
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n/\\x1b[2J\\x07\\x5cx\n/\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  char buf[16];
  sply_escape("a\tb\xff", buf, sizeof buf);
  EXPECT_STREQ(buf, "a\\x09b\\xff");
  sply_escape("abcdef", buf, 4);
  EXPECT_STREQ(buf, "abc");
}

TEST(PlayerPortPlay, StatusLineHeaderThenPacketsFromTheBlockAfterTheWindowStart) {
  StreamPort p;
  p.s.sp->playPathSet = 1;
  // Two connections in a row (a probe, then the play): both are served alike.
  std::vector<std::unique_ptr<Client>> clients;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clients.emplace_back(new Client(p.port));
    Client& c = *clients.back();
    c.send(std::string(kRequest));
    Bytes want = p.expected(4);  // block ws+1 starts with packet 4
    ASSERT_TRUE(p.readUntil(c, want.size()));
    for (int i = 0; i < 20; ++i) {
      p.turn();
      c.read();
    }
    EXPECT_EQ(c.got, want);
    EXPECT_EQ(p.player(round)->FM, 9);
    EXPECT_EQ(p.player(round)->packetSize, 400);
  }
  // More bytes from the player are read and dropped.
  Client c(p.port);
  c.send(std::string(kRequest));
  ASSERT_TRUE(p.readUntil(c, p.expected(4).size()));
  testing::internal::CaptureStdout();
  c.send(std::string(3000, 'x'));
  for (int i = 0; i < 20; ++i) p.turn();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("RECV len="), std::string::npos);
  EXPECT_EQ(p.players(), 3);
}

TEST(PlayerPortPlay, SlowReaderGetsTheStatusLineAndTheHeaderExactlyOnce) {
  Bytes big = asf_header(400);
  Bytes pad(60000, 0x41);
  big.insert(big.end() - 50, pad.begin(), pad.end());  // inside the Header Object
  StreamPort p(40, big);
  p.s.sp->playPathSet = 1;
  Client c(p.port, 4096);
  ASSERT_TRUE(p.until([&] { return p.players() == 1; }));
  int small = 4096;
  setsockopt(p.player()->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  c.send(std::string(kRequest));
  // The reader does not read for a while: the header goes out in pieces.
  for (int i = 0; i < 300; ++i) p.turn();
  ASSERT_EQ(p.players(), 1);
  EXPECT_EQ(p.player()->FM, 0);
  EXPECT_GT(p.player()->dStart, 0);
  Bytes want = p.expected(4);
  testing::internal::CaptureStdout();
  bool got = p.readUntil(c, want.size(), 20000);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(c.got, want);
  char last[64];
  snprintf(last, sizeof last, "sply->SEDNDDDDDDDDDDDDDDDDDDD %d:%d\n", (int)p.st.header.size(), (int)p.st.header.size());
  EXPECT_NE(out.find(last), std::string::npos);
}

TEST(PlayerPortPlay, HeaderReplacedWhileItIsSentClosesTheConnection) {
  Bytes big = asf_header(400);
  Bytes pad(60000, 0x41);
  big.insert(big.end() - 50, pad.begin(), pad.end());
  StreamPort p(40, big);
  p.s.sp->playPathSet = 1;
  Client c(p.port, 4096);
  ASSERT_TRUE(p.until([&] { return p.players() == 1; }));
  int small = 4096;
  setsockopt(p.player()->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  c.send(std::string(kRequest));
  ASSERT_TRUE(p.until([&] { return p.players() == 1 && p.player()->dStart > SPLY_STATUS_LINE_LEN; }));
  p.s.setHeader(big, 1);  // the same bytes in a new header: another program
  testing::internal::CaptureStdout();
  bool closed = p.until([&] {
    c.read();
    return p.players() == 0;
  });
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("sply->hook:-32\n"), std::string::npos);
}

TEST(PlayerPortPlay, NoHeaderYetWaitsAndOtherStreamTypesSendNothingAfterIt) {
  StreamPort p;
  p.s.sp->playPathSet = 1;
  free(p.s.sp->streamCurrent.header);
  p.s.sp->streamCurrent.header = nullptr;
  p.s.sp->streamCurrent.sizeHeader = 0;
  Client c(p.port);
  c.send(std::string(kRequest));
  for (int i = 0; i < 50; ++i) {
    p.turn();
    c.read();
  }
  EXPECT_TRUE(c.got.empty());
  ASSERT_EQ(p.players(), 1);
  p.s.setHeader(p.st.header, 0);  // a header arrives, of a type without a sender
  ASSERT_TRUE(p.readUntil(c, kStatus.size() + p.st.header.size()));
  for (int i = 0; i < 50; ++i) {
    p.turn();
    c.read();
  }
  Bytes want = bytes_of(kStatus);
  want.insert(want.end(), p.st.header.begin(), p.st.header.end());
  EXPECT_EQ(c.got, want);
  ASSERT_EQ(p.players(), 1);
  // The packet size comes from the header that was sent (none at accept).
  EXPECT_EQ(p.player()->packetSize, 400);
}

TEST(PlayerPortClients, ClientClosingMidStreamLeavesThePortWorking) {
  StreamPort p(400);
  p.s.sp->playPathSet = 1;
  {
    Client c(p.port, 4096);
    c.send(std::string(kRequest));
    ASSERT_TRUE(p.readUntil(c, kStatus.size() + p.st.header.size() + 100));
  }  // closed with data still coming: the next writes fail without SIGPIPE
  ASSERT_TRUE(p.until([&] { return p.players() == 0; }));
  Client again(p.port);
  again.send(std::string(kRequest));
  EXPECT_TRUE(p.readUntil(again, p.expected(4).size()));
}

TEST(PlayerPortClients, FloodingClientDoesNotHoldUpTheLoop) {
  StreamPort p;
  p.s.sp->playPathSet = 1;
  Client c(p.port);
  c.send(std::string(kRequest));
  ASSERT_TRUE(p.readUntil(c, p.expected(4).size()));
  std::atomic<bool> stop(false);
  int fd = c.fd;
  std::thread flood([&] {
    std::string chunk(65536, 'f');
    while (!stop.load()) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  fflush(stdout);  // lines of the turns before are not counted
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) p.turn();  // every turn returns
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  stop = true;
  flood.join();
  EXPECT_EQ(p.players(), 1);
  // A call reads what the client sent up to 64 KiB, in reads of at most
  // 1024 bytes (a short read can make it 65), so a turn takes at most
  // 64 KiB + 1023 bytes.
  size_t reads = 0, bytes = 0;
  const std::string tag = "RECV len=";
  for (size_t at = 0; (at = out.find(tag, at)) != std::string::npos; ++at, ++reads)
    bytes += strtoul(out.c_str() + at + tag.size(), nullptr, 10);
  EXPECT_LE(bytes, 200u * (SPLY_DRAIN_MAX + 1023));
  EXPECT_GT(reads, 0u);
}

namespace {
// The time base on a clock the test moves, for one test at a time.
using PortClock = QemTestClock<1000000, 1000000>;
using PortClockScope = TestClockScope<PortClock>;

// Whether a play client can take nothing more until it reads: all that was
// sent to it is acknowledged and its receive window is shut. Only then do
// the bytes it took stand still; before, the kernel goes on moving bytes as
// it probes a window that is not yet shut, on the real clock, which the test
// does not move (and which a loaded machine stretches).
bool client_stalled(int fd) {
  struct tcp_info ti;
  memset(&ti, 0, sizeof ti);
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  if (len < offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd) return true;  // an older kernel
  return ti.tcpi_unacked == 0 && ti.tcpi_snd_wnd == 0;
}
}  // namespace

TEST(PlayerPortClients, SilentConnectionsAreClosedAfterTenSecondsAndConnectionsAreCapped) {
  PortClockScope clock;
  {
    StreamPort p;
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < SPLY_MAX_PLAYERS; ++i) {
      cs.emplace_back(new Client(p.port));
      ASSERT_TRUE(p.until([&] { return p.players() == i + 1; }));
    }
    // One more than the cap: it is closed on accept.
    cs.emplace_back(new Client(p.port));
    p.until([&] {
      cs.back()->read();
      return cs.back()->eof;
    });
    EXPECT_EQ(p.players(), SPLY_MAX_PLAYERS);
    EXPECT_TRUE(cs.back()->eof);
    PortClock::advance(SPLY_REQUEST_TIMEOUT - 500);
    for (int i = 0; i < 10; ++i) p.turn();
    EXPECT_EQ(p.players(), SPLY_MAX_PLAYERS);
    PortClock::advance(500);
    for (int i = 0; i < 10; ++i) p.turn();
    EXPECT_EQ(p.players(), 0);
  }
}

// Sixteen play clients that stopped reading cannot lock the viewer out: at
// the cap the one idle longest gives way to a new connection. While they
// only pause, nothing closes them. A console that sends no command is closed
// after its own time-out.
TEST(PlayerPortClients, PausedReadersAreKeptAndTheIdleLongestGivesWayAtTheCap) {
  PortClockScope clock;
  {
    StreamPort p(400);
    p.s.sp->playPathSet = 1;
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < SPLY_MAX_PLAYERS; ++i) {
      cs.emplace_back(new Client(p.port, 4096));
      ASSERT_TRUE(p.until([&] { return p.players() == i + 1; }));
      int small = 4096;
      setsockopt(p.player(i)->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      cs.back()->send(std::string(kRequest));
    }
    // Every socket fills up: nobody reads.
    ASSERT_TRUE(p.until(
        [&] {
          for (int i = 0; i < p.players(); ++i)
            if (p.player(i)->FM != 9 || spframe_poll_writable(p.player(i)->sockfd) != 0 ||
                !client_stalled(p.player(i)->sockfd))
              return false;
          return true;
        },
        60000));
    // The first look a period on counts what they took before they stopped.
    PortClock::advance(SPLY_PROGRESS_PERIOD);
    for (int i = 0; i < 5; ++i) p.turn();
    PortClock::advance(SPLY_EVICT_IDLE - 1);
    Client early(p.port);
    ASSERT_TRUE(p.until([&] {
      early.read();
      return early.eof;
    }));  // nobody idle long enough yet: closed on accept
    PortClock::advance(1);
    testing::internal::CaptureStdout();
    Client viewer(p.port);
    viewer.send(std::string(kRequest));
    bool served = p.readUntil(viewer, kStatus.size() + p.st.header.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(served);
    EXPECT_FALSE(viewer.eof);
    EXPECT_NE(out.find("sply idle 2000 ms gives way"), std::string::npos) << out;
    EXPECT_EQ(p.players(), SPLY_MAX_PLAYERS);
    // The stopped readers are paused players: however long they pause
    // (30 s here) none is closed for it; the viewer reads on.
    PortClock::advance(30000);
    for (int i = 0; i < 5; ++i) {
      p.turn();
      viewer.read();
    }
    EXPECT_EQ(p.players(), SPLY_MAX_PLAYERS);
    EXPECT_FALSE(viewer.eof);
    // Still at the cap: each newcomer takes the place of one idle longest,
    // never of the viewer that keeps reading.
    std::vector<std::unique_ptr<Client>> later;
    for (int k = 0; k < 3; ++k) {
      later.emplace_back(new Client(p.port));
      later.back()->send(std::string(kRequest));
      ASSERT_TRUE(p.readUntil(*later.back(), kStatus.size() + p.st.header.size()));
      EXPECT_FALSE(later.back()->eof);
      viewer.read();
      EXPECT_FALSE(viewer.eof);
      EXPECT_EQ(p.players(), SPLY_MAX_PLAYERS);
    }
    cs.clear();
    later.clear();
    ASSERT_TRUE(p.until([&] {
      viewer.read();
      return p.players() == 1;
    }));
    EXPECT_FALSE(viewer.eof);

    Client console(p.port);
    console.send(std::string(qem_settings_get()->playportkey));
    ASSERT_TRUE(p.until([&] { return p.players() == 2 && p.player(1)->hook == hook_sply_control; }));
    PortClock::advance(SPLY_CONSOLE_IDLE_TIMEOUT);
    for (int i = 0; i < 5; ++i) p.turn();
    EXPECT_EQ(p.players(), 2);
    PortClock::advance(1);
    for (int i = 0; i < 5; ++i) p.turn();
    EXPECT_EQ(p.players(), 1);
  }
}

TEST(PlayerPortFfprobe, ReportsTheCodecsOfTheFixture) {
  if (!ffmpeg_available() || system("command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe are not installed";
  Stream st = ffmpeg_asf_stream(4.0);
  ASSERT_GT(st.packets.size(), 20u);
  PortRig p;
  p.s.setHeader(st.header, st.type);
  p.s.sp->playPathSet = 1;
  Bytes payload = st.payload();
  std::vector<size_t> sizes = random_cuts(payload.size(), 2000, 9000, 5);
  const uint32_t ws = 40000;
  p.s.openWindow((int)sizes.size() + 2, ws);
  int nb = p.s.fill(ws, payload, sizes);

  std::string url = "http://127.0.0.1:" + std::to_string(p.port);
  ChildProgram ffprobe;
  ASSERT_TRUE(ffprobe.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url}));
  bool done = p.until(
      [&] {
        // Everything sent: end the stream, as a channel that stops would.
        splayer_tag* pl = p.player();
        if (pl && pl->FM == 9 && pl->blockStart >= ws + (uint32_t)nb) {
          sply_close((splayer_tag*)queue_get(&p.s.sp->players, nullptr, QUEUE_HEAD));
        }
        return ffprobe.exited();
      },
      60000);
  ffprobe.end();
  std::string text = ffprobe.text();
  ASSERT_TRUE(done);
  EXPECT_NE(text.find("wmv2"), std::string::npos) << text;
  EXPECT_NE(text.find("wmav2"), std::string::npos) << text;
}

TEST(PlayerPortPlay, PhaseOneStartsAtTheWindowStartForAsf) {
  for (uint32_t type : {1u, 3u}) {
    SCOPED_TRACE(type);
    Slot s;
    Stream st = asf_stream(400, 8);
    s.setHeader(st.header, type);
    s.openWindow(4, 77);
    s.hold(77, st.payload());
    Pipe p(65536);
    p.sply->FM = 1;
    p.sply->packetSize = 400;
    p.sply->dStart = -1;
    p.sply->dEnd = -1;
    EXPECT_EQ(hook_sply_play(p.sply, s.sp, nullptr), 0);
    EXPECT_EQ(p.sply->FM, type == 1 ? 9 : 1);
    p.drain();
    // ASF: block 77 went out whole and the position moved on.
    EXPECT_EQ(p.sply->blockStart, type == 1 ? 78u : 77u);
    EXPECT_EQ(p.got, type == 1 ? st.payload() : Bytes());
  }
}
