// The channel loop: the read set and its wait, the peer port and its
// fallback ports, and every way a run ends against the stand-in broker
// (tools/qem-broker, started per test as a child), with shortened time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "free_port.h"
#include "private_net.h"
#include "psocket.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "speer_broker.h"
#include "speer_peer.h"
#include "sptime.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A process record on loopback, its slots set up, as the start-up leaves it.
struct Glb {
  std::unique_ptr<speer_global_data> g{new speer_global_data()};
  explicit Glb(uint32_t linkType = 0x710) {
    initTime();
    memset((void*)g.get(), 0, sizeof *g);
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spdata_init_sc(&g->spdatas[i], g.get());
    g->linkType = linkType;
    g->ipExternal = inet_addr("127.0.0.1");
    g->ipInternal = inet_addr("127.0.0.1");
    g->version = 300;
    memcpy(g->peerID, "\x7f\x00\x00\x01\x10\x20\x30\x40", 8);
  }
  ~Glb() {
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
      spdata_host_release(&g->spdatas[i]);
      spdata_uninit_sc(&g->spdatas[i]);
    }
  }
  speer_data* sp() { return &g->spdatas[0]; }
  int32_t run(uint16_t brokerPort, uint16_t selfPort = 0, uint16_t plyPort = 0, const misc_cfg* misc = nullptr,
              const char* broker = "127.0.0.1") {
    if (!selfPort) selfPort = free_port_both();
    if (!plyPort) plyPort = free_port();
    return sprd_schedule(sp(), broker, brokerPort, 0x1000, nullptr, nullptr, "127.0.0.1", selfPort, 0, plyPort, misc);
  }
};

// A TCP socket bound on every address of a port; -1 when the port is taken.
int hold_port(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- the read set ------------------------------------------------------------

speer_tag* tcp_sio(int fd) {
  PSOCKET* s = new PSOCKET(nullptr);
  s->m_sockfd = fd;
  s->m_type = 6;
  return speer_new(s, nullptr, SPEER_STATE_IN);
}

void drop_sio(speer_tag* sio) {
  sio->psock->m_sockfd = -1;  // the descriptor is the test's
  speer_close(sio, nullptr);
}

TEST(LoopSelect, ReadSetHoldsTcpDescriptorsThatFit) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  int lsnfd = dup(sv[0]);
  queue peers;
  queue_init(&peers);
  speer_tag* a = tcp_sio(sv[0]);
  speer_tag* big = tcp_sio(FD_SETSIZE + 10);  // must never enter the set
  queue_insert(&peers, a, 0, QUEUE_TAIL);
  queue_insert(&peers, big, 0, QUEUE_TAIL);
  speer_tag* lsn = tcp_sio(lsnfd);
  splayer_tag ply;
  memset(&ply, 0, sizeof ply);
  ply.sockfd = FD_SETSIZE;  // also out of range

  fd_set set;
  EXPECT_EQ(0, spsc_select_read(&peers, nullptr, lsn, nullptr, &ply, &set, 20));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  int r = spsc_select_read(&peers, nullptr, lsn, nullptr, &ply, &set, 1000);
  EXPECT_EQ(2, r);  // the peer and the listener share the readable socket
  EXPECT_TRUE(FD_ISSET(sv[0], &set));
  EXPECT_TRUE(FD_ISSET(lsnfd, &set));
  EXPECT_EQ(6, speer_type(a));
  EXPECT_EQ(sv[0], speer_sockfd(a));

  while (queue_get(&peers, nullptr, QUEUE_HEAD)) {
  }
  drop_sio(a);
  drop_sio(big);
  drop_sio(lsn);
  close(sv[0]);
  close(sv[1]);
  close(lsnfd);
}

void on_alarm(int) {}

TEST(LoopSelect, SignalDoesNotEndTheWait) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;  // no SA_RESTART: select sees EINTR
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  itimerval it;
  memset(&it, 0, sizeof it);
  it.it_value.tv_usec = 50000;
  it.it_interval.tv_usec = 50000;
  setitimer(ITIMER_REAL, &it, nullptr);
  queue peers;
  queue_init(&peers);
  fd_set set;
  auto t0 = Clock::now();
  int r = spsc_select_read(&peers, nullptr, nullptr, nullptr, nullptr, &set, 400);
  double took = seconds_since(t0);
  memset(&it, 0, sizeof it);
  setitimer(ITIMER_REAL, &it, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(0, r);
  EXPECT_GE(took, 0.3);
}

// ---- the peer port -------------------------------------------------------------

TEST(LoopPorts, RandomPortWhenNoneGiven) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  glb.sp()->quit = 1;  // set-up, then the end at the first turn
  uint16_t ply = free_port();
  EXPECT_EQ(0, sprd_schedule(glb.sp(), "127.0.0.1", b.port(), 0x1000, "", "", "127.0.0.1", 0, 0, ply, nullptr));
  uint16_t p = ntohs(glb.sp()->portSelf);
  EXPECT_GE(p, 3902);
  EXPECT_LE(p, 13901);
}

// Holds a port, waiting a while when another program has it for the moment
// (a client's ephemeral port can land on one of the fixed ones).
int hold_port_waiting(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = hold_port(port);
    if (fd >= 0) return fd;
    usleep(50 * 1000);
  }
  return -1;
}

TEST(LoopPorts, FallbackListInOrder) {
  private_net();  // where it cannot, the ports are the machine's
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  uint16_t preferred = free_port();
  int held = hold_port(preferred);
  ASSERT_GE(held, 0);
  // The first fallback port this machine has free is the one to be used.
  int expect = -1;
  for (int i = 0; i < SPRD_FALLBACK_PORTS && expect < 0; ++i) {
    int fd = hold_port(sprd_fallback_ports[i]);
    if (fd >= 0) {
      expect = sprd_fallback_ports[i];
      close(fd);
    }
  }
  if (expect < 0) GTEST_SKIP() << "every fallback port is in use here";
  Glb glb;
  glb.sp()->quit = 1;
  EXPECT_EQ(0, glb.run(b.port(), preferred));
  EXPECT_EQ(expect, ntohs(glb.sp()->portSelf));
  EXPECT_EQ(glb.sp()->portSelf, glb.sp()->portExternal);
  close(held);
}

TEST(LoopPorts, AllFifteenTakenEndsWithMinus2) {
  private_net();
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  uint16_t preferred = free_port();
  std::vector<int> held;
  held.push_back(hold_port_waiting(preferred));
  for (int i = 0; i < SPRD_FALLBACK_PORTS; ++i) held.push_back(hold_port_waiting(sprd_fallback_ports[i]));
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i] < 0) {
      for (int fd : held)
        if (fd >= 0) close(fd);
      GTEST_SKIP() << "another program keeps a port of the list (entry " << i << ")";
    }
  Glb glb;
  EXPECT_EQ(-2, glb.run(b.port(), preferred));
  EXPECT_EQ(-37, glb.sp()->sperrno.load());
  EXPECT_EQ(1, glb.sp()->quit.load());
  for (int fd : held)
    if (fd >= 0) close(fd);
}

// ---- set-up failures --------------------------------------------------------------

TEST(LoopSetup, BrokerNameThatDoesNotResolve) {
  Glb glb;
  EXPECT_EQ(-1, glb.run(3940, 0, 0, nullptr, ""));
  EXPECT_EQ(-39, glb.sp()->sperrno.load());
  EXPECT_EQ(1, glb.sp()->quit.load());
}

TEST(LoopSetup, PlayerPortTaken) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  uint16_t ply = free_port();
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ply);
  sa.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(0, bind(held, (sockaddr*)&sa, sizeof sa));
  ASSERT_EQ(0, listen(held, 1));
  Glb glb;
  EXPECT_EQ(-4, glb.run(b.port(), 0, ply));
  EXPECT_EQ(-37, glb.sp()->sperrno.load());
  EXPECT_EQ(1, glb.sp()->quit.load());
  close(held);
  // The peer port was given back: the same port opens again.
  Glb again;
  again.sp()->quit = 1;
  EXPECT_EQ(0, again.run(b.port(), ntohs(glb.sp()->portSelf)));
  EXPECT_EQ(glb.sp()->portSelf, again.sp()->portSelf);
}

// ---- how a run ends -------------------------------------------------------------------

struct EndCase {
  const char* name;
  uint32_t linkType;
  std::vector<std::string> brokerOpts;
  uint32_t noPeersMs, noBlocksMs;
  int32_t retv, sperrno;
};

class LoopEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(LoopEnd, EndsWithItsCodeAndReportsTheQuit) {
  const EndCase& c = GetParam();
  BrokerProcess b;
  ASSERT_TRUE(b.start(c.brokerOpts));
  Glb glb(c.linkType);
  glb.sp()->gcfg.tmNoPeersTimeout = c.noPeersMs;
  glb.sp()->gcfg.tmNoBlocksTimeout = c.noBlocksMs;
  auto t0 = Clock::now();
  EXPECT_EQ(c.retv, glb.run(b.port()));
  EXPECT_LT(seconds_since(t0), 20.0);
  EXPECT_EQ(c.sperrno, glb.sp()->sperrno.load());
  EXPECT_EQ(1, glb.sp()->quit.load());
  EXPECT_EQ(1, glb.sp()->quiting.load());
  // The join went out first, the quit report at the end.
  EXPECT_TRUE(b.waitFor("recv type=20", 5000)) << b.text();
  EXPECT_TRUE(b.waitFor("recv type=6 ", 5000)) << b.text();
  // Everything of the run is gone.
  EXPECT_EQ(0, queue_size(&glb.sp()->peers));
  EXPECT_EQ(0, queue_size(&glb.sp()->peersList));
  EXPECT_EQ(nullptr, glb.sp()->streamCurrent.header);
  EXPECT_EQ(nullptr, glb.sp()->host->m_host);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LoopEnd,
    ::testing::Values(EndCase{"NoPeersTcp", 0x710, {}, 800, 60000, -17, -37},
                      EndCase{"NoPeersUdp", 0x720, {}, 800, 60000, -17, -37},
                      EndCase{"NoBlocks", 0x710, {}, 60000, 800, -18, -37},
                      EndCase{"ProceedThenList", 0x710, {"-p"}, 800, 60000, -17, -37},
                      EndCase{"Refused100", 0x710, {"-r", "100"}, 60000, 60000, -21, -34},
                      EndCase{"RefusedOther", 0x710, {"-r", "7"}, 60000, 60000, -21, 7},
                      EndCase{"RefusedUdp", 0x720, {"-r", "100"}, 60000, 60000, -21, -34},
                      EndCase{"StreamEnded", 0x710, {"-q"}, 60000, 60000, -20, -31}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The class each way a run ends is told as, from real runs against the
// broker stand-in (or nothing at the broker's port), over TCP and reliable UDP.
TEST(LoopEndReason, EachEndGetsItsClass) {
  const struct {
    const char* name;
    uint32_t linkType;
    bool brokerRuns;  // false: nothing listens at the broker's port
    std::vector<std::string> brokerOpts;
    bool playerPortTaken;
    uint32_t noPeersMs, noBlocksMs;
    const char* reason;
  } cases[] = {
      {"nothing listens at the broker, TCP", 0x710, false, {}, false, 1500, 60000, "broker unreachable"},
      {"nothing listens at the broker, UDP", 0x720, false, {}, false, 1500, 60000, "broker unreachable"},
      {"the broker refuses", 0x710, true, {"-r", "7"}, false, 60000, 60000, "broker refused"},
      {"the broker refuses after nothing yet", 0x720, true, {"-r", "100"}, false, 60000, 60000, "broker refused"},
      {"the player port is taken", 0x710, true, {}, true, 60000, 60000, "player port taken"},
      {"the broker has no peers", 0x710, true, {}, false, 800, 60000, "no peers"},
      {"the broker has no peers, UDP", 0x720, true, {}, false, 800, 60000, "no peers"},
      {"no blocks come", 0x710, true, {}, false, 60000, 800, "no blocks"},
      {"the stream ended", 0x710, true, {"-q"}, false, 60000, 60000, "stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerProcess b;
    uint16_t brokerPort = free_port();
    if (c.brokerRuns) {
      ASSERT_TRUE(b.start(c.brokerOpts));
      brokerPort = b.port();
    }
    uint16_t ply = free_port();
    int held = -1;
    if (c.playerPortTaken) {
      held = hold_port(ply);
      ASSERT_GE(held, 0);
    }
    Glb glb(c.linkType);
    glb.sp()->gcfg.tmNoPeersTimeout = c.noPeersMs;
    glb.sp()->gcfg.tmNoBlocksTimeout = c.noBlocksMs;
    int32_t retv = glb.run(brokerPort, 0, ply);
    EXPECT_EQ(retv, glb.sp()->runEnd.load());
    EXPECT_STREQ(c.reason, spchannel_reason(glb.g.get())) << "retv " << retv << " sperrno " << glb.sp()->sperrno.load();
    if (held >= 0) close(held);
  }
}

TEST(LoopEndQuit, QuitBeforeTheFirstTurnStillReportsIt) {
  for (uint32_t link : {0x710u, 0x720u}) {
    BrokerProcess b;
    ASSERT_TRUE(b.start({}));
    Glb glb(link);
    glb.sp()->quit = 1;
    EXPECT_EQ(0, glb.run(b.port()));
    EXPECT_EQ(0, glb.sp()->sperrno.load());
    EXPECT_TRUE(b.waitFor("recv type=6 ", 5000)) << b.text();
  }
}

TEST(LoopEndQuit, QuitFromAnotherThreadWithinBounds) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spchannel_quit(glb.g.get());
  });
  auto t0 = Clock::now();
  EXPECT_EQ(0, glb.run(b.port()));
  stopper.join();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_TRUE(b.waitFor("recv type=6 ", 5000)) << b.text();
}

TEST(LoopEndQuit, SilentBrokerEndsTheWaitWithinItsBound) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({"-s"}));
  Glb glb;
  glb.sp()->quit = 1;
  auto t0 = Clock::now();
  EXPECT_EQ(0, glb.run(b.port()));
  double took = seconds_since(t0);
  // Ten unanswered polls of 100 ms end the quit link before the 1.5 s bound.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 6.0);
}

TEST(LoopEndLimit, RunLimitReturnsTheBlocksHeld) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  misc_cfg misc{300};
  auto t0 = Clock::now();
  EXPECT_EQ(0, glb.run(b.port(), 0, 0, &misc));
  EXPECT_GE(seconds_since(t0), 0.29);
  EXPECT_EQ(0, glb.sp()->sperrno.load());
}

// Two stream ids: a quit request during the first run ends the address.
TEST(LoopSchedule, QuitReachesEveryRun) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  spchannel_schedule_sc_init(glb.g.get(), "0", free_port(), free_port(), 0, 0);
  glb.g->self = (char*)"127.0.0.1";
  std::string url = "dora://127.0.0.1:" + std::to_string(b.port()) + "/1.0.0.0-2.0.0.0";
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spchannel_quit(glb.g.get());
  });
  auto t0 = Clock::now();
  EXPECT_EQ(0, spchannel_schedule_sc(glb.g.get(), url.c_str(), 0));
  stopper.join();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(2, glb.g->nStrmID);
  EXPECT_EQ(0x1000u, glb.g->strmIDs[0]);
  // The second run never started.
  EXPECT_EQ(0, glb.g->spdatas[1].quit.load());
}

}  // namespace

namespace {

TEST(LoopSchedule, MiscRunLimitForEveryRun) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  spchannel_schedule_sc_init(glb.g.get(), "0", free_port(), free_port(), 0, 0);
  glb.g->self = (char*)"127.0.0.1";
  std::string url = "dora://127.0.0.1:" + std::to_string(b.port()) + "/7";
  misc_cfg misc{250};
  auto t0 = Clock::now();
  EXPECT_EQ(0, spchannel_schedule_sc_misc(glb.g.get(), url.c_str(), &misc));
  EXPECT_GE(seconds_since(t0), 0.24);
  EXPECT_EQ(7u, glb.sp()->streamID);
  EXPECT_NE(0, glb.sp()->portExternal);
}

// The quit report link opens only for the codes that ask for it.
TEST(LoopQuitLink, OpensForItsCodesOnly) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  speer_data* sp = glb.sp();
  sp->brokerAddr.ipExternal = sp->brokerAddr.ipInternal = inet_addr("127.0.0.1");
  sp->brokerAddr.portExternal = sp->brokerAddr.portInternal = htons(b.port());
  struct {
    int retv;
    bool opens;
  } cases[] = {{-14, true}, {-9, true}, {-15, true}, {0, false}, {-13, false}, {-20, false}};
  for (const auto& c : cases) {
    speer_tag* link = nullptr;
    EXPECT_EQ(0, spsc_broker_send_quit(sp, &link, nullptr, c.retv)) << c.retv;
    EXPECT_EQ(c.opens, link != nullptr) << c.retv;
    if (link) {
      EXPECT_EQ(6, speer_type(link));
      EXPECT_TRUE(link->hook == hook_broker_send_quit);
      // A second call replaces (closes) the link it is given.
      EXPECT_EQ(0, spsc_broker_send_quit(sp, &link, nullptr, c.retv));
      ASSERT_NE(nullptr, link);
      speer_close(link, sp);
    }
  }
  // A peer connection with no peer id asks for nothing.
  speer_tag* anon = speer_new(nullptr, nullptr, SPEER_STATE_IN);
  speer_tag* link = nullptr;
  EXPECT_EQ(0, spsc_broker_send_quit(sp, &link, anon, -14));
  EXPECT_EQ(nullptr, link);
  free(anon);
}

}  // namespace

namespace {

// The status thread polls while the stream thread runs and ends the run.
TEST(LoopThreads, StatusPollDuringARun) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Glb glb;
  glb.sp()->gcfg.tmNoPeersTimeout = 600;
  std::atomic<bool> done{false};
  int polls = 0, ended = 0;
  std::thread status([&] {
    while (!done) {
      speer_stat st;
      if (spchannel_stat(glb.g.get(), &st) < 0) ++ended;
      spchannel_stat_restartPlayer(glb.g.get());
      if (polls == 10) GenLocalPlayUrl(glb.sp());
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(-17, glb.run(b.port()));
  done = true;
  status.join();
  EXPECT_GT(polls, 10);
  speer_stat st;
  EXPECT_EQ(-1, spchannel_stat(glb.g.get(), &st));
  EXPECT_EQ(1, st.quit);
}

}  // namespace
