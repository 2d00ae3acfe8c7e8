// The channel loop's timers over whole runs against the stand-in broker, on
// a time base that runs forty times faster than the steady clock: the broker
// asked again 4.5 s after a turn without peers or candidates and only after
// 30 s with peers (each time for the peers list), the peer-info report 100 s
// into the run, a join again when a restarted broker refuses that report,
// and a broker that answers later than the next ask; then, on the steady
// clock, the runs of an address with several stream ids, and the broker
// port an address without one gets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "free_port.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "sptime.h"

namespace {

constexpr uint32_t kScale = 40;

uint32_t fast_ticks(void*) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return (uint32_t)((uint64_t)ms * kScale);
}
uint32_t fast_wall(void*) { return fast_ticks(nullptr) + 1000000000u; }

// The core's time base on the fast clock for one test; read from any thread.
struct FastClock {
  FastClock() {
    sptime_set_sources(fast_ticks, fast_wall, nullptr);
    initTime();
  }
  ~FastClock() {
    sptime_set_sources(nullptr, nullptr, nullptr);
    initTime();
  }
};

// A peer connection that nothing reaches: it takes every message and, like a
// peer that keeps sending block maps, never falls silent.
class QuietPeer : public PSOCKET {
 public:
  int readable() override { return 0; }
  int sendable() override { return 1; }
  int recvpacket(void**) override { return PSOCKET_NOTHING; }
  int sendpacket(const char*, int len, int) override { return len; }
  int close() override { return 0; }
  int gettype() override { return 6; }
  int getsockfd() override { return -1; }
};
int quiet_hook(speer_tag* sio, void*, fd_set*) {
  sio->tmLastBlockStatus = getNowTime();
  return 0;
}

struct Seen {
  uint32_t at;  // the loop's time, from the start of the run
  int type;
  uint32_t stream;
};

// Runs slot 0 of `s` on stream 0x1000 against the broker for `ms` of the
// loop's time and returns each message the broker reported.
std::vector<Seen> run_for(Slot& s, BrokerProcess& b, uint32_t ms, int32_t* retv) {
  global_config* cfg = &s.sp->gcfg;
  cfg->socketTimeout = 4;  // a turn is about 160 ms of the loop's time
  cfg->tmNoPeersTimeout = 100000000;
  cfg->tmNoBlocksTimeout = 100000000;
  misc_cfg misc{ms};
  std::atomic<bool> done{false};
  uint32_t t0 = getNowTime();
  std::thread run([&] {
    *retv = sprd_schedule(s.sp, "127.0.0.1", b.port(), 0x1000, nullptr, nullptr, "127.0.0.1", free_port_both(),
                          0, free_port(), &misc);
    done = true;
  });
  std::vector<Seen> seen;
  std::string line;
  Bytes bytes;
  for (;;) {
    bool ended = done.load();
    while (b.nextMessage(&line, &bytes, ended ? 500 : 5)) {
      int type = 0;
      unsigned stream = 0;
      sscanf(line.c_str(), "recv type=%d len=%*d stream=%u", &type, &stream);
      seen.push_back({getNowTime() - t0, type, stream});
    }
    if (ended) break;
  }
  run.join();
  return seen;
}

std::vector<uint32_t> times_of(const std::vector<Seen>& seen, int type, int orType = -1) {
  std::vector<uint32_t> v;
  for (const Seen& m : seen)
    if (m.type == type || m.type == orType) v.push_back(m.at);
  return v;
}

std::string listed(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t t : v) s += std::to_string(t) + " ";
  return s;
}

struct ReaskCase {
  const char* name;
  bool withPeer;
  uint32_t runMs;
  uint32_t gapMs;  // between two asks
  size_t asks;     // at least
};

void PrintTo(const ReaskCase& c, std::ostream* os) { *os << c.name; }

class LoopTimers : public ::testing::TestWithParam<ReaskCase> {};

// A turn of the peer rules that finds nothing to dial asks the broker again
// once its interval has passed since the last ask: 4.5 s while the run has
// no peer, 30 s (the broker interval) while it has one.
TEST_P(LoopTimers, BrokerAskedAgainAfterItsInterval) {
  const ReaskCase& c = GetParam();
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  if (c.withPeer) {
    peerAddr a = cand(0x5a, "127.0.0.2", 4000);
    speer_tag* sio = speer_new(new QuietPeer, &a, SPEER_STATE_IN);
    sio->hook = quiet_hook;
    ASSERT_GE(queue_insert(&s.sp->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL), 0);
  }
  int32_t retv = -99;
  std::vector<Seen> seen = run_for(s, b, c.runMs, &retv);
  EXPECT_GE(retv, 0);
  // The join first, then each ask again for the peers list.
  std::vector<uint32_t> asks = times_of(seen, MSG_START_STREAM, MSG_GET_STREAM_PEERSLIST);
  ASSERT_EQ(1u, times_of(seen, MSG_START_STREAM).size());
  ASSERT_GE(asks.size(), c.asks) << listed(asks);
  // The times are when the test read the broker's lines: on a loaded
  // machine (or a sanitizer build) a line can come some tens of steady
  // milliseconds late, which are a second or more of the loop's time.
  // The join goes out at the set-up, before any ask again (its time on this
  // clock says little: the set-up takes some steady milliseconds).
  EXPECT_EQ(asks[0], times_of(seen, MSG_START_STREAM)[0]) << listed(asks);
  for (size_t i = 1; i < asks.size(); ++i) {
    EXPECT_GE(asks[i] - asks[i - 1], c.gapMs - 1000) << listed(asks);
    EXPECT_LT(asks[i] - asks[i - 1], c.gapMs + 4000) << listed(asks);
  }
}

INSTANTIATE_TEST_SUITE_P(Reask, LoopTimers,
                         ::testing::Values(ReaskCase{"NoPeers", false, 20000, 4500, 4},
                                           ReaskCase{"WithAPeer", true, 40000, 30000, 2}),
                         [](const ::testing::TestParamInfo<ReaskCase>& i) { return std::string(i.param.name); });

// The peer-info report goes to the broker from within the loop, 100 s into
// the run and not before.
TEST(LoopReport, PeerInfoReportAfterOneHundredSeconds) {
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  ASSERT_EQ(100000u, s.sp->gcfg.tmPutPeerInfoInterval);
  int32_t retv = -99;
  std::vector<Seen> seen = run_for(s, b, 106000, &retv);
  EXPECT_GE(retv, 0);
  std::vector<uint32_t> reports = times_of(seen, MSG_PUT_PEER_INFO);
  ASSERT_EQ(1u, reports.size()) << listed(reports);
  EXPECT_GE(reports[0], 100000u - 200);
  EXPECT_LT(reports[0], 105000u);  // the line may be read late (see above)
}

// A broker restarted under a running channel knows nothing of it: it
// refuses the channel's next report, and the channel joins again at once
// (MSG_START_STREAM to the new broker, not only the peers requests of a
// channel that thinks itself joined).
TEST(LoopReport, ReportRefusedByARestartedBrokerJoinsAgain) {
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  uint16_t port = b.port();
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  global_config* cfg = &s.sp->gcfg;
  cfg->socketTimeout = 4;
  cfg->tmNoPeersTimeout = 100000000;
  cfg->tmNoBlocksTimeout = 100000000;
  misc_cfg misc{112000};
  std::atomic<bool> done{false};
  int32_t retv = -99;
  uint32_t t0 = getNowTime();
  std::thread run([&] {
    retv = sprd_schedule(s.sp, "127.0.0.1", port, 0x1000, nullptr, nullptr, "127.0.0.1", free_port_both(), 0,
                         free_port(), &misc);
    done = true;
  });
  std::string line;
  Bytes bytes;
  bool joined = b.nextMessage(&line, &bytes);
  // The restart, well before the report at 100 s of the loop's time.
  b.stop();
  BrokerProcess again;
  bool restarted = joined && again.start({}, port);
  std::vector<Seen> seen;
  while (restarted) {
    bool ended = done.load();
    while (again.nextMessage(&line, &bytes, ended ? 500 : 5)) {
      int type = 0;
      sscanf(line.c_str(), "recv type=%d", &type);
      seen.push_back({getNowTime() - t0, type, 0});
    }
    if (ended) break;
  }
  run.join();
  ASSERT_TRUE(joined) << "no join";
  ASSERT_TRUE(restarted) << "the broker's port was taken";
  EXPECT_GE(retv, 0);
  std::vector<uint32_t> reports = times_of(seen, MSG_PUT_PEER_INFO);
  std::vector<uint32_t> joins = times_of(seen, MSG_START_STREAM);
  ASSERT_EQ(1u, reports.size()) << listed(reports);
  ASSERT_EQ(1u, joins.size()) << "reports at " << listed(reports);
  EXPECT_GE(joins[0], reports[0]);
  EXPECT_LT(joins[0] - reports[0], 4000u) << "the join waited for the next ask";
}

// A TCP listener on loopback that stands for a peer: the channel dials it.
struct PeerListener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  PeerListener() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 8) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~PeerListener() { close(fd); }
  bool dialled() {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }
};

// Joins the broker over TCP as a member of stream 0x1000 at 127.0.0.1:port.
bool join_member(uint16_t brokerPort, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(brokerPort);
  msg_start_stream m;
  memset(&m, 0, sizeof m);
  m.streamID = 0x1000;
  memcpy(m.peerID, "\x7f\x00\x00\x01MEMB", 8);
  m.ipExternal = m.ipInternal = inet_addr("127.0.0.1");
  m.portExternal = m.portInternal = htons(port);
  m.linkType = 0x710;
  m.version = 300;
  uint8_t buf[128];
  int len = msg_start_stream_broker_write(buf, sizeof buf, m.peerID, &m);
  bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0 && len > 0 && send(fd, buf, (size_t)len, MSG_NOSIGNAL) == len;
  close(fd);
  return ok;
}

// A broker that answers 6 s after each ask (150 ms of the steady clock),
// later than the 4.5 s after which a channel without peers asks again: the
// answer to the first ask is still taken, and the channel dials the member
// it names.
TEST(LoopLateBroker, AnswerAfterTheNextAskIsStillTaken) {
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({"-d", "150"}));
  PeerListener peer;
  ASSERT_NE(0, peer.port);
  ASSERT_TRUE(join_member(b.port(), peer.port));
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  int32_t retv = -99;
  std::vector<Seen> seen = run_for(s, b, 40000, &retv);
  EXPECT_GE(retv, 0);
  EXPECT_TRUE(peer.dialled()) << "asks at " << listed(times_of(seen, MSG_START_STREAM, MSG_GET_STREAM_PEERSLIST));
}

// Every slot of an address's runs, released with the record.
struct Record {
  std::unique_ptr<speer_global_data> g{new speer_global_data()};
  Record() {
    initTime();
    memset((void*)g.get(), 0, sizeof *g);
    g->linkType = 0x710;
    g->ipExternal = g->ipInternal = inet_addr("127.0.0.1");
    g->version = 300;
    memcpy(g->peerID, "\x7f\x00\x00\x01\x10\x20\x30\x40", 8);
    spchannel_schedule_sc_init(g.get(), "0", free_port(), free_port(), 0, 0);
    g->self = (char*)"127.0.0.1";
  }
  ~Record() {
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
      spdata_host_release(&g->spdatas[i]);
      spdata_uninit_sc(&g->spdatas[i]);
    }
  }
};

// The joins the broker reported, by stream id, in order.
std::vector<uint32_t> joined_streams(BrokerProcess& b, size_t atLeast) {
  std::vector<uint32_t> v;
  std::string line;
  Bytes bytes;
  while (b.nextMessage(&line, &bytes, v.size() < atLeast ? 5000 : 300)) {
    unsigned type = 0, stream = 0;
    if (sscanf(line.c_str(), "recv type=%u len=%*d stream=%u", &type, &stream) == 2 && type == MSG_START_STREAM)
      v.push_back(stream);
  }
  return v;
}

struct AddressCase {
  const char* path;
  std::vector<uint32_t> streams;
};

// An address with several stream ids runs each in the next slot, one after
// the other, each with its own join at the broker.
TEST(LoopAddress, EachStreamIdRunsInItsOwnSlotInOrder) {
  const AddressCase cases[] = {
      {"/7", {7}},
      {"/1.0.0.0-2.0.0.0", {0x1000, 0x2000}},
      {"/1.0.0.0-2.0.0.0-3", {0x1000, 0x2000, 3}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.path);
    BrokerProcess b;
    ASSERT_TRUE(b.start({}));
    Record r;
    std::string url = "dora://127.0.0.1:" + std::to_string(b.port()) + c.path;
    misc_cfg misc{300};
    EXPECT_EQ(0, spchannel_schedule_sc_misc(r.g.get(), url.c_str(), &misc));
    EXPECT_EQ((int)c.streams.size(), r.g->nStrmID);
    for (size_t i = 0; i < c.streams.size(); ++i) {
      EXPECT_EQ(c.streams[i], r.g->spdatas[i].streamID) << i;
      EXPECT_EQ(1, r.g->spdatas[i].quit.load()) << i;
    }
    EXPECT_EQ(0u, r.g->spdatas[c.streams.size()].streamID) << "a slot past the address's ids ran";
    EXPECT_EQ(c.streams, joined_streams(b, c.streams.size()));
  }
}

// An address that names no port reaches the broker on 3920.
TEST(LoopAddress, BrokerPortDefaultsTo3920) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}, 3920)) << "port 3920 is taken";
  Record r;
  misc_cfg misc{300};
  EXPECT_EQ(0, spchannel_schedule_sc_misc(r.g.get(), "dora://127.0.0.1/1200.0.0.0", &misc));
  EXPECT_EQ(htons(3920), r.g->spdatas[0].brokerAddr.portExternal);
  EXPECT_EQ(std::vector<uint32_t>{1200u * 4096u}, joined_streams(b, 1));
}

}  // namespace
