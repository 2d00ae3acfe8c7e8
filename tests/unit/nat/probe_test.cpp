// The NAT probe and the time synchronisation against the stand-in server
// (tools/qem-natd) on loopback, with one-entry server lists unless a case
// needs more: the link type of each probe outcome with its codes and lines,
// the time samples and their failures, and the time-sync thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "natd.h"
#include "settings.h"
#include "spchannel.h"
#include "speer_na.h"
#include "sptime.h"

namespace {

const uint32_t kOffset = 123456789;  // the stand-in's clock runs this far ahead

// The measured offset is the stand-in's minus a few milliseconds of travel
// and clock reading.
bool near(uint32_t measured, uint32_t expected) {
  int32_t d = (int32_t)(measured - expected);
  return d > -1000 && d < 1000;
}

uint32_t ip(const char* text) { return inet_addr(text); }

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once it is `want`, or after 5 s: a joined thread can stay
// listed in /proc for a moment after the join returns.
int threadCountSettled(int want) {
  int n = threadCount();
  for (int i = 0; i < 500 && n != want; ++i) {
    usleep(10000);
    n = threadCount();
  }
  return n;
}

class NatTest : public ::testing::Test {
 protected:
  speer_global_data* g = nullptr;
  qem_settings saved;
  char self[32] = "127.0.0.1";

  void SetUp() override {
    saved = *qem_settings_get();
    qem_settings* s = qem_settings_get();
    memset(s->natServers, 0, sizeof s->natServers);
    memset(s->timeServers, 0, sizeof s->timeServers);
    g = (speer_global_data*)calloc(1, sizeof *g);
    g->self = self;
    initTime();          // the time base as a start-up leaves it, whatever ran before
    getStateTimeSync();  // no request left from before
  }
  void TearDown() override {
    stop_time_sync();
    *qem_settings_get() = saved;
    free(g);
  }

  // Server lists of the given stand-ins, in order; the ports are the first
  // one's (the others are started on the same ports).
  void useNat(std::vector<const Natd*> list) {
    qem_settings* s = qem_settings_get();
    for (size_t i = 0; i < list.size(); ++i) snprintf(s->natServers[i], QEM_HOST_LEN, "%s", list[i]->addr.c_str());
    s->natUdpPortA = list[0]->portA;
    s->natUdpPortB = list[0]->portB;
    s->natTcpPort = list[0]->tcp;
  }
  void useTime(std::vector<const Natd*> list) {
    qem_settings* s = qem_settings_get();
    for (size_t i = 0; i < list.size(); ++i) snprintf(s->timeServers[i], QEM_HOST_LEN, "%s", list[i]->addr.c_str());
    s->timePort = list[0]->tcp;
  }
  // A second stand-in on another loopback address with the first one's ports.
  static bool startLike(Natd* n, const char* addr, const Natd& like, std::vector<std::string> options) {
    options.insert(options.end(), {"-p", std::to_string(like.tcp), "-u",
                                   std::to_string(like.portA) + "," + std::to_string(like.portB)});
    return n->start(addr, options);
  }
};

// ---- link type, codes and lines of speer_na_init --------------------------

struct InitCase {
  const char* name;
  std::vector<std::string> options;  // of the one stand-in
  int result;
  uint32_t linkType;
  int32_t sperrno;
  const char* ipExternal;  // expected, or null
  const char* ipInternal;
  const char* line;  // a line speer_na_init prints
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class NatInit : public NatTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(NatInit, LinkTypeCodesAndLines) {
  const InitCase& c = GetParam();
  Natd natd;
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-o", std::to_string(kOffset)});
  ASSERT_TRUE(natd.start("127.0.0.1", options));
  useNat({&natd});
  useTime({&natd});

  fflush(stdout);
  testing::internal::CaptureStdout();
  int r = speer_na_init(g);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r, c.result);
  EXPECT_EQ(g->linkType, c.linkType) << std::hex << g->linkType;
  EXPECT_EQ(g->spdatas[0].sperrno.load(), c.sperrno);
  if (c.ipExternal) {
    EXPECT_EQ(g->ipExternal, ip(c.ipExternal));
  }
  if (c.ipInternal) {
    EXPECT_EQ(g->ipInternal, ip(c.ipInternal));
  }
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  if (r == 0) {
    EXPECT_TRUE(near(getTimeDiff(), kOffset)) << getTimeDiff();
    EXPECT_NE(out.find("Average Tdiff="), std::string::npos) << out;
  } else if (c.result != SPEER_NA_ENOPROBE) {
    EXPECT_EQ(getTimeDiff(), 0u) << "a failed first synchronisation leaves offset 0";
  }
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, NatInit,
    ::testing::Values(
        InitCase{"BothPortsNoNat", {}, 0, 0x720, 0, "127.0.0.1", "127.0.0.1",
                 "ipExternal:100007f  Internal:100007f  portLocal:"},
        InitCase{"OnlyPortB", {"-s", "a"}, 0, 0x120, 0, "127.0.0.1", nullptr, "LinkType(guess):120\n"},
        InitCase{"OnlyPortA", {"-s", "b"}, 0, 0x120, 0, "127.0.0.1", nullptr, "LinkType(guess):120\n"},
        InitCase{"TcpOnlyBehindNat", {"-s", "a,b", "-i", "10.9.8.7"}, 0, 0x210, -49, "127.0.0.1", "10.9.8.7",
                 "ipExteran=100007f:  ipInternal=708090a\nlinkType=210\n"},
        InitCase{"TcpOnlyNoNat", {"-s", "a,b", "-i", "127.0.0.1"}, 0, 0x710, -49, "127.0.0.1", "127.0.0.1",
                 "linkType=710\n"},
        InitCase{"Nothing", {"-s", "a,b", "-r", "tcp"}, -101, 0, -50, nullptr, nullptr,
                 "NetAccess Service not available\n"},
        InitCase{"NoTimeServerUdp", {"-r", "70"}, -102, 0x720, -51, nullptr, nullptr,
                 "Time synchronizing service not available\n"},
        InitCase{"NoTimeServerTcpOnly", {"-s", "a,b", "-i", "10.9.8.7", "-r", "70"}, -103, 0x210, -51, nullptr,
                 nullptr, "Time synchronizing service not available\n"}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST_F(NatTest, BothPortsPollEachRoundAndReportTheirAnswers) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {"-s", "a"}));
  useNat({&natd});
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(speer_na_linktype_udp(g), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // Port A never answers; port B is still seen connected (1) while A is
  // waited for, instead of never being asked (0).
  EXPECT_NE(out.find("ret1=0 ret2=1\n"), std::string::npos) << out;
  EXPECT_EQ(natd.count("qem-natd: probe "), 1);
}

TEST_F(NatTest, LaterServerAnsweringBothPortsReplacesTheGuess) {
  Natd first, second;
  ASSERT_TRUE(first.start("127.0.0.2", {"-s", "a"}));
  ASSERT_TRUE(startLike(&second, "127.0.0.3", first, {}));
  useNat({&first, &second});
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(speer_na_linktype_udp(g), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g->linkType, 0x720u);
  EXPECT_EQ(out.find("LinkType(guess)"), std::string::npos) << out;
}

TEST_F(NatTest, SelfAnyAddressBecomesTheInternalAddressText) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {}));
  useNat({&natd});
  useTime({&natd});
  strcpy(self, "0.0.0.0");
  ASSERT_EQ(speer_na_init(g), 0);
  in_addr a;
  a.s_addr = g->ipInternal;
  EXPECT_STRNE(g->self, "0.0.0.0");
  EXPECT_STREQ(g->self, inet_ntoa(a));
  EXPECT_STREQ(self, "0.0.0.0") << "the caller's text is replaced, not overwritten";
}

TEST_F(NatTest, StandInRefusesEveryAddressAndUnknownOptions) {
  Natd any, unknown, good;
  EXPECT_FALSE(any.start("0.0.0.0", {}));
  EXPECT_FALSE(unknown.start("127.0.0.1", {"-s", "c"}));
  EXPECT_TRUE(good.start("127.0.0.1", {"-s", "a,70", "-r", "71", "-t", "70"}));
}

// ---- replies that name an address no host can have -------------------------

// A server that names such an address as ours, on its probe ports (-v) and
// in message 71 (-e), counts as one that did not answer: the probe goes on
// to the next server. A good public address is taken as it comes.
TEST_F(NatTest, ReplyNamingAnAddressNoHostCanHaveIsNoReply) {
  struct Row {
    const char* named;
    bool taken;
  } rows[] = {
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"203.0.113.7", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.named);
    Natd lying, honest;
    ASSERT_TRUE(lying.start("127.0.0.2", {"-v", r.named, "-e", r.named}));
    ASSERT_TRUE(startLike(&honest, "127.0.0.3", lying, {}));
    useNat({&lying, &honest});
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(speer_na_linktype_udp(g), 0);
    EXPECT_EQ(g->ipExternal, ip(r.taken ? r.named : "127.0.0.1"));
    EXPECT_EQ(g->linkType, r.taken ? 0x120u : 0x720u) << std::hex << g->linkType;
    g->ipExternal = 0;
    EXPECT_EQ(speer_na_linktype_tcp(g), 0);
    EXPECT_EQ(g->ipExternal, ip(r.taken ? r.named : "127.0.0.1"));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (r.taken) {
      EXPECT_EQ(out.find("not taken"), std::string::npos) << out;
      EXPECT_EQ(honest.count("qem-natd: "), 1) << "only its line of ports";
    } else {
      EXPECT_NE(out.find("NAT probe: server 7f000002 named"), std::string::npos) << out;
      EXPECT_TRUE(honest.waitCount("qem-natd: probe ", 2));
      EXPECT_TRUE(honest.waitCount("qem-natd: 71 from", 1));
    }
  }

  // Alone, such a server is no server: the UDP probe fails as on silence,
  // the TCP probe too, and the start-up says so.
  Natd lying;
  ASSERT_TRUE(lying.start("127.0.0.2", {"-v", "224.0.0.1", "-e", "255.255.255.255"}));
  useNat({&lying});
  useTime({&lying});
  EXPECT_EQ(speer_na_init(g), SPEER_NA_ENOPROBE);
  EXPECT_EQ(g->linkType, 0u);
  EXPECT_EQ(g->spdatas[0].sperrno.load(), -50);
}

// ---- refused and short replies --------------------------------------------

TEST_F(NatTest, TcpProbeSkipsRefusingClosingAndShortServers) {
  Natd refusing, closing, shortReply, good;
  ASSERT_TRUE(refusing.start("127.0.0.2", {"-r", "tcp"}));
  ASSERT_TRUE(startLike(&closing, "127.0.0.3", refusing, {"-r", "71"}));
  ASSERT_TRUE(startLike(&shortReply, "127.0.0.4", refusing, {"-t", "71"}));
  ASSERT_TRUE(startLike(&good, "127.0.0.5", refusing, {"-i", "10.9.8.7"}));
  useNat({&refusing, &closing, &shortReply, &good});
  EXPECT_EQ(speer_na_linktype_tcp(g), 0);
  EXPECT_EQ(g->linkType, 0x210u);
  EXPECT_EQ(g->ipExternal, ip("127.0.0.1"));
  EXPECT_EQ(g->ipInternal, ip("10.9.8.7"));
  EXPECT_EQ(closing.count("qem-natd: 71 from"), 1);
  EXPECT_EQ(shortReply.count("qem-natd: 71 from"), 1);
}

TEST_F(NatTest, ServerEntriesThatAreNoAddressAreSkipped) {
  Natd good;
  ASSERT_TRUE(good.start("127.0.0.1", {"-i", "10.9.8.7"}));
  useNat({&good});
  qem_settings* s = qem_settings_get();
  // Ending in a digit makes an entry a dotted-decimal address; one that does
  // not parse as such is skipped, not taken as 255.255.255.255.
  snprintf(s->natServers[0], QEM_HOST_LEN, "%s", "300.1.2.3");
  snprintf(s->natServers[1], QEM_HOST_LEN, "%s", "probe1");
  snprintf(s->natServers[2], QEM_HOST_LEN, "%s", "127.0.0.1");
  EXPECT_EQ(speer_na_linktype_tcp(g), 0);
  EXPECT_EQ(g->linkType, 0x210u);
  EXPECT_EQ(good.count("qem-natd: 71 from"), 1);
}

TEST_F(NatTest, TcpProbeWithOnlyShortRepliesFails) {
  Natd shortReply;
  ASSERT_TRUE(shortReply.start("127.0.0.1", {"-t", "71"}));
  useNat({&shortReply});
  EXPECT_EQ(speer_na_linktype_tcp(g), -1);
  EXPECT_EQ(g->linkType, 0u);
}

TEST_F(NatTest, TimeSampleSkipsRefusingAndShortServers) {
  Natd refusing, shortReply, good;
  ASSERT_TRUE(refusing.start("127.0.0.2", {"-r", "tcp"}));
  ASSERT_TRUE(startLike(&shortReply, "127.0.0.3", refusing, {"-t", "70"}));
  ASSERT_TRUE(startLike(&good, "127.0.0.4", refusing, {"-o", std::to_string(kOffset)}));
  useTime({&refusing, &shortReply, &good});
  uint32_t d = 0;
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(speer_na_sync_time(g, 6, &d), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(near(d, kOffset)) << d;
  EXPECT_NE(out.find("\nTdiff=" + std::to_string(d) + ":  "), std::string::npos) << out;
  EXPECT_EQ(shortReply.count("qem-natd: 70 from"), 1);
}

TEST_F(NatTest, TimeReplyOfAnotherTypeEndsTheSample) {
  Natd wrong, good;
  ASSERT_TRUE(wrong.start("127.0.0.2", {"-w"}));
  ASSERT_TRUE(startLike(&good, "127.0.0.3", wrong, {}));
  useTime({&wrong, &good});
  uint32_t d = 0;
  EXPECT_EQ(speer_na_sync_time(g, 6, &d), -1);
  EXPECT_EQ(wrong.count("qem-natd: 70 from"), 1);
  EXPECT_EQ(good.count("qem-natd: 70 from"), 0) << "no further server is tried";
}

TEST_F(NatTest, TimeSampleOverReliableUdp) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {"-U", "-o", std::to_string(kOffset)}));
  useTime({&natd});
  uint32_t d = 0;
  EXPECT_EQ(speer_na_sync_time(g, 17, &d), 0);
  EXPECT_TRUE(near(d, kOffset)) << d;
}

// ---- synchronisation ------------------------------------------------------

TEST_F(NatTest, PartialSynchronisationAppliesWhatCameAndAsksAgain) {
  for (int answered = 1; answered <= 2; ++answered) {
    SCOPED_TRACE(answered);
    Natd natd;
    ASSERT_TRUE(natd.start("127.0.0.1", {"-n", std::to_string(answered), "-o", std::to_string(kOffset)}));
    useTime({&natd});
    initTime();
    getStateTimeSync();
    EXPECT_EQ(time_sync(g, false), 0);
    EXPECT_TRUE(near(getTimeDiffNew(), kOffset)) << getTimeDiffNew();
    EXPECT_EQ(getTimeDiff(), 0u) << "a later synchronisation slews";
    EXPECT_EQ(getStateTimeSync(), 1) << "a new measurement is asked for";
  }
}

TEST_F(NatTest, FullSynchronisationLeavesNoRequest) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {"-o", std::to_string(kOffset)}));
  useTime({&natd});
  initTime();
  getStateTimeSync();
  EXPECT_EQ(time_sync(g, false), 0);
  EXPECT_TRUE(near(getTimeDiffNew(), kOffset));
  EXPECT_EQ(getStateTimeSync(), 0);
  EXPECT_EQ(natd.count("qem-natd: 70 from"), 3);
}

TEST_F(NatTest, FirstPartialSynchronisationAppliesAtOnceAndTheThreadRetries) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {"-n", "1", "-o", std::to_string(kOffset)}));
  useTime({&natd});
  EXPECT_EQ(time_sync(g, true), 0);
  EXPECT_TRUE(near(getTimeDiff(), kOffset)) << getTimeDiff();
  // Sample 2 was refused; the thread sees the request and measures again.
  EXPECT_TRUE(natd.waitCount("qem-natd: 70 from", 3));
}

// A time server 30 s off among two that agree: its offset is logged and not
// applied, at start-up too (it used to set the clock ahead of the stream).
TEST_F(NatTest, ServerThatDisagreesWithTheOthersIsNotFollowed) {
  Natd liar, b, c;
  ASSERT_TRUE(liar.start("127.0.0.1", {"-o", "30000"}));
  ASSERT_TRUE(startLike(&b, "127.0.0.2", liar, {}));
  ASSERT_TRUE(startLike(&c, "127.0.0.3", liar, {}));
  useTime({&liar, &b, &c});
  testing::internal::CaptureStdout();
  EXPECT_EQ(time_sync(g, true), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(near(getTimeDiff(), 0)) << getTimeDiff();
  EXPECT_NE(out.find("Time server 127.0.0.1 disagrees: Tdiff="), std::string::npos) << out;
  EXPECT_EQ(b.count("qem-natd: 70 from"), 1);
  EXPECT_EQ(c.count("qem-natd: 70 from"), 1);
}

// Two servers that disagree at start-up (40 s and 10 s ahead of the local
// clock): the one nearer the local clock is applied, whichever is listed
// first (they used to leave the clock local).
TEST_F(NatTest, TwoServersThatDisagreeSettleOnTheOneNearerTheLocalClock) {
  for (bool aheadFirst : {true, false}) {
    SCOPED_TRACE(aheadFirst ? "40 s ahead listed first" : "40 s ahead listed second");
    Natd ahead, honest;
    ASSERT_TRUE(ahead.start("127.0.0.1", {"-o", "40000"}));
    ASSERT_TRUE(startLike(&honest, "127.0.0.2", ahead, {"-o", "10000"}));
    memset(qem_settings_get()->timeServers, 0, sizeof qem_settings_get()->timeServers);
    if (aheadFirst)
      useTime({&ahead, &honest});
    else
      useTime({&honest, &ahead});
    testing::internal::CaptureStdout();
    EXPECT_EQ(time_sync(g, true), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(near(getTimeDiff(), 10000)) << getTimeDiff();
    EXPECT_NE(out.find("Time server 127.0.0.1 disagrees: Tdiff="), std::string::npos) << out;
    stop_time_sync();
  }
}

// A second server that accepts and never answers: the start-up applies the
// first one's offset without it, and the time-sync thread asks every server
// again (the start-up waited for it only briefly; the figures are in
// tools/bench/timesync.sh).
TEST_F(NatTest, SilentSecondServerLeavesTheCheckToTheThread) {
  Natd first, silent;
  ASSERT_TRUE(first.start("127.0.0.1", {"-o", std::to_string(kOffset)}));
  ASSERT_TRUE(startLike(&silent, "127.0.0.2", first, {"-s", "70"}));
  useTime({&first, &silent});
  EXPECT_EQ(time_sync(g, true), 0);
  EXPECT_TRUE(near(getTimeDiff(), kOffset)) << getTimeDiff();
  EXPECT_EQ(first.count("qem-natd: 70 from"), 3);
  EXPECT_TRUE(silent.waitCount("qem-natd: 70 from", 2)) << "the thread asks the silent server again";
  EXPECT_TRUE(first.waitCount("qem-natd: 70 from", 6));
  EXPECT_TRUE(near(getTimeDiffNew(), kOffset)) << getTimeDiffNew();
}

// The reference a lone server is held to belongs to the process record and
// is taken afresh at a channel start: a new record starts without one, and
// a channel start holds a lone server to the clock the channel starts with.
TEST_F(NatTest, TheReferenceIsTheRecordsAndEachChannelStartSetsIt) {
  Natd first;
  ASSERT_TRUE(first.start("127.0.0.1", {}));
  useTime({&first});
  ASSERT_EQ(time_sync(g, true), 0);
  stop_time_sync();
  qem_settings* s = qem_settings_get();
  auto lone = [&](speer_global_data* rec, uint32_t offset, const char* addr) {
    Natd liar;
    EXPECT_TRUE(startLike(&liar, addr, first, {"-o", std::to_string(offset)}));
    memset(s->timeServers, 0, sizeof s->timeServers);
    useTime({&liar});
    EXPECT_EQ(time_sync(rec, false), 0);
    return getTimeDiffNew();
  };
  EXPECT_TRUE(near(lone(g, 4000, "127.0.0.11"), 4000)) << "within the bound of the start";
  EXPECT_TRUE(near(lone(g, 8000, "127.0.0.12"), 4000)) << "8 s from where the run started";

  // A channel starts: the slew completes and the reference is its clock.
  spchannel_schedule_sc_init(g, "0", 0, 0, 0, 0);
  EXPECT_TRUE(near(getTimeDiff(), 4000)) << getTimeDiff();
  EXPECT_TRUE(near(lone(g, 8000, "127.0.0.13"), 8000)) << "4 s from where this channel started";
  spchannel_uninit_sc(g);

  // Another record (a new start-up) has no reference of its own yet.
  speer_global_data* other = (speer_global_data*)calloc(1, sizeof *other);
  other->self = self;
  EXPECT_TRUE(near(lone(other, kOffset, "127.0.0.14"), kOffset));
  free(other);
}

// With one server a later sample may not move the clock beyond the bound on
// its own; with a second server backing it, it may.
TEST_F(NatTest, LaterSampleBeyondTheBoundNeedsAgreement) {
  Natd first, moved, backer;
  ASSERT_TRUE(first.start("127.0.0.1", {}));
  ASSERT_TRUE(startLike(&moved, "127.0.0.2", first, {"-o", "60000"}));
  ASSERT_TRUE(startLike(&backer, "127.0.0.3", first, {"-o", "60000"}));
  useTime({&first});
  ASSERT_EQ(time_sync(g, true), 0);
  ASSERT_TRUE(near(getTimeDiff(), 0));
  stop_time_sync();
  qem_settings* s = qem_settings_get();
  memset(s->timeServers, 0, sizeof s->timeServers);
  useTime({&moved});
  testing::internal::CaptureStdout();
  EXPECT_EQ(time_sync(g, false), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(near(getTimeDiffNew(), 0)) << getTimeDiffNew();
  EXPECT_NE(out.find("not applied: it moves the clock by"), std::string::npos) << out;
  useTime({&moved, &backer});
  EXPECT_EQ(time_sync(g, false), 0);
  EXPECT_TRUE(near(getTimeDiffNew(), 60000)) << getTimeDiffNew();
}

// Nor can one server walk the clock away in steps each within the bound:
// the bound holds against the clock the run started with (or the last one
// two servers agreed on), not only against the step before (a server that
// answers one sample of three gets a new synchronisation a second later,
// again and again).
TEST_F(NatTest, OneServerCannotWalkTheClockAwayInSteps) {
  Natd first;
  ASSERT_TRUE(first.start("127.0.0.1", {}));
  useTime({&first});
  ASSERT_EQ(time_sync(g, true), 0);
  ASSERT_TRUE(near(getTimeDiff(), 0));
  stop_time_sync();
  qem_settings* s = qem_settings_get();
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    Natd liar;
    std::string addr = "127.0.0." + std::to_string(10 + step);
    ASSERT_TRUE(startLike(&liar, addr.c_str(), first, {"-n", "1", "-o", std::to_string(4000 * step)}));
    memset(s->timeServers, 0, sizeof s->timeServers);
    useTime({&liar});
    EXPECT_EQ(time_sync(g, false), 0);
  }
  EXPECT_LE(speer_na_offset_distance(getTimeDiffNew(), 0), SPEER_NA_TIME_BOUND + 1000u)
      << "the clock's target moved by " << (int32_t)getTimeDiffNew() << " ms";
}

TEST_F(NatTest, SecondStartReplacesTheThreadAndStopEndsIt) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {}));
  useTime({&natd});
  stop_time_sync();  // none running: nothing to do
  // Once started and stopped, so that threads the run-time starts along
  // with the first one (a sanitizer's) are counted in the base.
  ASSERT_EQ(time_sync(g, true), 0);
  stop_time_sync();
  int before = threadCount();
  ASSERT_EQ(time_sync(g, true), 0);
  EXPECT_EQ(threadCount(), before + 1);
  ASSERT_EQ(time_sync(g, true), 0);
  EXPECT_EQ(threadCountSettled(before + 1), before + 1) << "the old thread was stopped first";
  stop_time_sync();
  EXPECT_EQ(threadCountSettled(before), before);
  stop_time_sync();
  EXPECT_EQ(threadCountSettled(before), before);
}

TEST_F(NatTest, StopEndsTheThreadInTheMiddleOfASample) {
  Natd natd;
  // Three samples answered, then silence: the thread's next sample waits.
  ASSERT_TRUE(natd.start("127.0.0.1", {"-n", "3", "-s", "70", "-o", std::to_string(kOffset)}));
  useTime({&natd});
  ASSERT_EQ(time_sync(g, true), 0);
  uint32_t target = getTimeDiffNew();
  setStateTimeSync(1);
  ASSERT_TRUE(natd.waitCount("qem-natd: 70 from", 4));
  int running = threadCount();
  stop_time_sync();  // the sample's socket is freed (the leak check would tell)
  EXPECT_EQ(threadCountSettled(running - 1), running - 1);
  EXPECT_EQ(getTimeDiffNew(), target);
}

}  // namespace
