// The channel loop's timers over whole runs against the stand-in broker, on
// a time base that runs twenty times faster than the steady clock: the broker
// asked again 4.5 s after a turn without peers or candidates and only after
// 30 s with peers (each time for the peers list), the peer-info report 100 s
// into the run, a join again when a restarted broker refuses that report,
// and a broker that answers later than the next ask; then, on the steady
// clock, the runs of an address with several stream ids, and the broker
// port an address without one gets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "free_port.h"
#include "loopback.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "splog.h"
#include "sptime.h"

namespace {

// The loop's time runs this much faster than the steady clock. A turn that
// comes late by d steady milliseconds is late by kScale * d on the loop's
// clock; the bounds below leave 4 s of the loop's time (200 steady ms).
constexpr uint32_t kScale = 20;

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
int quiet_hook(speer_tag* sio, void*, fd_set*) {
  sio->tmLastBlockStatus = getNowTime();
  return 0;
}

// A message the broker reported.
struct Seen {
  uint32_t at;  // the loop's time when the channel sent it, from the run's start
  int type;
  uint32_t stream;
  int len;
  uint32_t notBefore;  // the loop's time before the broker that got it listened
};

// The channel's log while a run goes on, stamped with the loop's time as it
// is written (on the loop's thread, as the loop acts): the start of the
// run's timers ("localaddr:") and each message a TCP link sent. The times of
// the broker's messages come from these stamps, not from when the test read
// the broker's lines, so a test or a broker that runs late on a loaded
// machine moves nothing.
class StampedLog {
 public:
  StampedLog() {
    cookie_io_functions_t io = {nullptr, &StampedLog::write, nullptr, nullptr};
    f_ = fopencookie(this, "w", io);
    setvbuf(f_, nullptr, _IONBF, 0);
    sp_log_set(f_);
  }
  ~StampedLog() {
    sp_log_set(nullptr);
    fclose(f_);
  }
  // Gives each message the time of the first send of its length not taken
  // yet (and not made before its broker listened); false when one has none.
  bool stamp(std::vector<Seen>* seen) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<bool> used(sends_.size(), false);
    for (Seen& m : *seen) {
      size_t i = 0;
      while (i < sends_.size() &&
             (used[i] || sends_[i].first != m.len || (int32_t)(sends_[i].second - m.notBefore) < 0))
        ++i;
      if (i == sends_.size()) return false;
      used[i] = true;
      m.at = sends_[i].second - start_;
    }
    return started_;
  }

 private:
  static ssize_t write(void* c, const char* buf, size_t n) {
    StampedLog* l = (StampedLog*)c;
    uint32_t now = getNowTime();
    fwrite(buf, 1, n, stdout);  // the test's output keeps the lines
    std::lock_guard<std::mutex> g(l->lock_);
    l->part_.append(buf, n);
    for (size_t nl; (nl = l->part_.find('\n')) != std::string::npos; l->part_.erase(0, nl + 1)) {
      std::string line = l->part_.substr(0, nl);
      int full = 0, len = 0;
      if (line.compare(0, 10, "localaddr:") == 0 && !l->started_) {
        l->start_ = now;
        l->started_ = true;
      } else if (sscanf(line.c_str(), "TCP:sendpacket:full=%d:msgLen=%d", &full, &len) == 2 && full == len) {
        l->sends_.push_back({len, now});
      }
    }
    return (ssize_t)n;
  }

  FILE* f_;
  std::mutex lock_;
  std::string part_;
  bool started_ = false;
  uint32_t start_ = 0;
  std::vector<std::pair<int, uint32_t>> sends_;  // length, loop time
};

// Runs slot 0 of `s` on stream 0x1000 against the broker on its own thread,
// for at most boundMs of the loop's time (ended sooner by end()).
class TimedRun {
 public:
  TimedRun(Slot& s, uint16_t brokerPort, uint32_t boundMs) : s_(s), misc_{boundMs} {
    global_config* cfg = &s.sp->gcfg;
    cfg->socketTimeout = 4;  // a turn is about 80 ms of the loop's time
    cfg->tmNoPeersTimeout = 100000000;
    cfg->tmNoBlocksTimeout = 100000000;
    run_ = std::thread([this, brokerPort] {
      retv_ = sprd_schedule(s_.sp, "127.0.0.1", brokerPort, 0x1000, nullptr, nullptr, "127.0.0.1", free_port_both(), 0,
                            free_port(), &misc_);
      done_ = true;
    });
  }
  ~TimedRun() { end(); }
  // Takes the broker's reports into seen until want holds for them or the
  // run ends (or, as a last bound, a minute of the steady clock passes).
  bool collect(BrokerProcess& b, const std::function<bool(const std::vector<Seen>&)>& want, uint32_t notBefore = 0) {
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!want(seen)) {
      if (done_.load() || std::chrono::steady_clock::now() > bound) return false;
      take(b, 20, notBefore);
    }
    return true;
  }
  // Takes the rest once the run has ended: what comes until the broker is
  // quiet for half a second.
  void collectRest(BrokerProcess& b, uint32_t notBefore = 0) {
    while (take(b, 500, notBefore)) {
    }
  }
  // Ends the run and gives every message taken its time; the run's result.
  int32_t end() {
    if (run_.joinable()) {
      s_.sp->quit = 1;
      run_.join();
    }
    return retv_;
  }
  bool stamped() { return log_.stamp(&seen); }
  // The loop's time now, for a broker about to listen.
  static uint32_t now() { return getNowTime(); }
  bool ended() const { return done_.load(); }

  std::vector<Seen> seen;

 private:
  bool take(BrokerProcess& b, int ms, uint32_t notBefore) {
    std::string line;
    Bytes bytes;
    if (!b.nextMessage(&line, &bytes, ms)) return false;
    Seen m = {0, 0, 0, 0, notBefore};
    unsigned stream = 0;
    sscanf(line.c_str(), "recv type=%d len=%d stream=%u", &m.type, &m.len, &stream);
    m.stream = stream;
    seen.push_back(m);
    return true;
  }

  Slot& s_;
  StampedLog log_;
  misc_cfg misc_;
  std::atomic<bool> done_{false};
  int32_t retv_ = -99;
  std::thread run_;
};

size_t count_of(const std::vector<Seen>& seen, int type, int orType = -1) {
  size_t n = 0;
  for (const Seen& m : seen) n += m.type == type || m.type == orType;
  return n;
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
  uint32_t gapMs;  // between two asks
  size_t asks;     // the join and the asks again the test waits for
};

void PrintTo(const ReaskCase& c, std::ostream* os) { *os << c.name; }

class LoopTimers : public ::testing::TestWithParam<ReaskCase> {};

// As long as a run may go on at the most (a minute of the steady clock); the
// tests end it once they have seen what they wait for.
constexpr uint32_t kLongRun = 60000 * kScale;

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
    speer_tag* sio = speer_new(new ScriptSocket(), &a, SPEER_STATE_IN);
    sio->hook = quiet_hook;
    ASSERT_GE(queue_insert(&s.sp->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL), 0);
  }
  TimedRun run(s, b.port(), kLongRun);
  bool enough = run.collect(
      b, [&](const std::vector<Seen>& v) { return count_of(v, MSG_START_STREAM, MSG_GET_STREAM_PEERSLIST) >= c.asks; });
  EXPECT_GE(run.end(), 0);
  ASSERT_TRUE(run.stamped()) << "a message the broker got was not in the channel's log";
  // The join first, then each ask again for the peers list.
  std::vector<uint32_t> asks = times_of(run.seen, MSG_START_STREAM, MSG_GET_STREAM_PEERSLIST);
  ASSERT_TRUE(enough) << listed(asks);
  ASSERT_EQ(1u, times_of(run.seen, MSG_START_STREAM).size());
  EXPECT_EQ(asks[0], times_of(run.seen, MSG_START_STREAM)[0]) << listed(asks);
  // The times are the loop's own, taken as the channel sent: a loaded
  // machine only makes the turn that asks come late, by up to 4 s of the
  // loop's time here (200 steady ms).
  for (size_t i = 1; i < asks.size(); ++i) {
    EXPECT_GE(asks[i] - asks[i - 1], c.gapMs - 1000) << listed(asks);
    EXPECT_LT(asks[i] - asks[i - 1], c.gapMs + 4000) << listed(asks);
  }
}

INSTANTIATE_TEST_SUITE_P(Reask, LoopTimers,
                         ::testing::Values(ReaskCase{"NoPeers", false, 4500, 4},
                                           ReaskCase{"WithAPeer", true, 30000, 2}),
                         [](const ::testing::TestParamInfo<ReaskCase>& i) { return std::string(i.param.name); });

// The peer-info report goes to the broker from within the loop, 100 s into
// the run and not before (the run ends by itself 106 s in).
TEST(LoopReport, PeerInfoReportAfterOneHundredSeconds) {
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  ASSERT_EQ(100000u, s.sp->gcfg.tmPutPeerInfoInterval);
  TimedRun run(s, b.port(), 106000);
  run.collect(b, [](const std::vector<Seen>&) { return false; });
  EXPECT_GE(run.end(), 0);
  run.collectRest(b);
  ASSERT_TRUE(run.stamped()) << "a message the broker got was not in the channel's log";
  std::vector<uint32_t> reports = times_of(run.seen, MSG_PUT_PEER_INFO);
  ASSERT_EQ(1u, reports.size()) << listed(reports);
  EXPECT_GE(reports[0], 100000u - 200);
  EXPECT_LT(reports[0], 105000u);  // the turn may come late (see above)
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
  TimedRun run(s, port, 112000);
  bool joined = run.collect(b, [](const std::vector<Seen>& v) { return count_of(v, MSG_START_STREAM) > 0; });
  // The restart, well before the report at 100 s of the loop's time.
  b.stop();
  run.collectRest(b);  // what the first broker still reported
  size_t before = run.seen.size();
  uint32_t restartedAt = TimedRun::now();
  BrokerProcess again;
  bool restarted = joined && again.start({}, port);
  if (restarted)
    run.collect(
        again, [](const std::vector<Seen>&) { return false; }, restartedAt);
  EXPECT_GE(run.end(), 0);
  if (restarted) run.collectRest(again, restartedAt);
  ASSERT_TRUE(joined) << "no join";
  ASSERT_TRUE(restarted) << "the broker's port was taken";
  ASSERT_TRUE(run.stamped()) << "a message the broker got was not in the channel's log";
  std::vector<Seen> later(run.seen.begin() + (long)before, run.seen.end());
  std::vector<uint32_t> reports = times_of(later, MSG_PUT_PEER_INFO);
  std::vector<uint32_t> joins = times_of(later, MSG_START_STREAM);
  ASSERT_EQ(1u, reports.size()) << listed(reports);
  ASSERT_EQ(1u, joins.size()) << "reports at " << listed(reports);
  EXPECT_GE(joins[0], reports[0]);
  EXPECT_LT(joins[0] - reports[0], 4000u) << "the join waited for the next ask";
}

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

// A broker that answers 6 s after each ask (300 ms of the steady clock),
// later than the 4.5 s after which a channel without peers asks again: the
// answer to the first ask is still taken, and the channel dials the member
// it names.
TEST(LoopLateBroker, AnswerAfterTheNextAskIsStillTaken) {
  FastClock clock;
  BrokerProcess b;
  ASSERT_TRUE(b.start({"-d", std::to_string(6000 / kScale)}));
  TcpListener peer;  // stands for a peer: the channel dials it
  ASSERT_NE(0, peer.port);
  ASSERT_TRUE(join_member(b.port(), peer.hostPort()));
  Slot s(0x1000);
  s.glb->linkType = 0x710;
  TimedRun run(s, b.port(), kLongRun);
  bool dialled = run.collect(b, [&](const std::vector<Seen>&) { return peer.dialled(); });
  EXPECT_GE(run.end(), 0);
  run.stamped();
  EXPECT_TRUE(dialled) << "asks at " << listed(times_of(run.seen, MSG_START_STREAM, MSG_GET_STREAM_PEERSLIST));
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
