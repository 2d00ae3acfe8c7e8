// The stand-in broker (tools/qem-broker): its member table, where a join,
// report or quit naming a live member's id from another address changes
// nothing of that member and the source mark goes only to a join from the
// source's address and port, before and after a restart; the same rules over TCP against the program, with the
// refusal that tells an unknown reporter to join again; and its pick of one
// port for TCP and UDP when the UDP port of the system's first pick is taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "broker_table.h"
#include "child_program.h"
#include "private_net.h"
#include "speer-io.h"

namespace {

const uint32_t kStream = 0x4b0000;

peerAddr record(const char* id, const char* ip, uint16_t port) {
  peerAddr a;
  memset(&a, 0, sizeof a);
  memcpy(a.peerID, id, 8);
  a.ipExternal = a.ipInternal = inet_addr(ip);
  a.portExternal = a.portInternal = htons(port);
  a.linkType = htons(0x710);
  return a;
}

// A source's id: the mark is the top bit of byte 2.
const char kSourceId[9] = "\x7f\x00\x80\x01SRCE";
const char kOtherMarked[9] = "\x7f\x00\x80\x02EVIL";

// ---- the table ---------------------------------------------------------------

// A table told that the source is at 127.0.0.1:3960.
BrokerTable with_source(uint32_t forgetMs = 300000) {
  BrokerTable t(forgetMs);
  t.add_source(inet_addr("127.0.0.1"), htons(3960));
  return t;
}

bool listed_marked(const BrokerTable& t, const char* id) {
  for (const peerAddr& a : t.list(kStream, (const uint8_t*)"ASKER---", 50))
    if (memcmp(a.peerID + 3, id + 3, 5) == 0 && a.peerID[2] & 0x80) return true;
  return false;
}

TEST(BrokerTable, JoinFromAnotherAddressLeavesTheMemberAndItsMark) {
  BrokerTable t = with_source();
  uint32_t src = inet_addr("127.0.0.1"), evil = inet_addr("127.0.0.2");
  ASSERT_EQ(BROKER_JOINED, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, htons(5000), 0));
  // The forged join: the source's id with the attacker's own address.
  EXPECT_EQ(BROKER_KEPT, t.join(kStream, record(kSourceId, "127.0.0.2", 4000), evil, htons(6000), 10));
  const BrokerMember* m = t.find(kStream, (const uint8_t*)kSourceId);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(src, m->addr.ipExternal);
  EXPECT_EQ(htons(3960), m->addr.portExternal);
  EXPECT_EQ(m, t.source(kStream));
  EXPECT_EQ(1u, t.size());
  // Nor may the attacker keep the record alive or remove it.
  EXPECT_FALSE(t.report(kStream, (const uint8_t*)kSourceId, evil, 20));
  EXPECT_FALSE(t.quit(kStream, (const uint8_t*)kSourceId, evil));
  EXPECT_NE(nullptr, t.find(kStream, (const uint8_t*)kSourceId));
  // The real source's own address: refreshed, and it may join again.
  EXPECT_TRUE(t.report(kStream, (const uint8_t*)kSourceId, src, 30));
  EXPECT_EQ(BROKER_REJOINED, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, htons(5001), 40));
  EXPECT_EQ(t.find(kStream, (const uint8_t*)kSourceId), t.source(kStream));
  EXPECT_TRUE(t.quit(kStream, (const uint8_t*)kSourceId, src));
  EXPECT_EQ(0u, t.size());
}

// Which marked joins hold the mark: only one from the source's address
// whose record names the source's address and port.
TEST(BrokerTable, SourceMarkGoesToTheSourcesAddressAndPortAlone) {
  struct Case {
    const char* what;
    const char* from;
    const char* ext;  // nullptr: no public address
    uint16_t port;    // the public port, or the local one without a public address
    bool source;
  } cases[] = {
      {"the source", "127.0.0.1", "127.0.0.1", 3960, true},
      {"the source, without a public address", "127.0.0.1", nullptr, 3960, true},
      {"the source's address, another port", "127.0.0.1", "127.0.0.1", 3961, false},
      {"the source's address, another local port", "127.0.0.1", nullptr, 3961, false},
      {"another address naming the source's", "127.0.0.2", "127.0.0.1", 3960, false},
      {"another address and the source's port", "127.0.0.2", "127.0.0.2", 3960, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerTable t = with_source();
    peerAddr rec = record(kOtherMarked, c.ext ? c.ext : "127.0.0.1", c.port);
    if (!c.ext) rec.ipExternal = rec.portExternal = 0;
    EXPECT_EQ(BROKER_JOINED, t.join(kStream, rec, inet_addr(c.from), htons(45000), 0));
    EXPECT_EQ(c.source, t.source(kStream) != nullptr);
    EXPECT_EQ(c.source, listed_marked(t, kOtherMarked));
    if (c.source) {
      // Listed where the source is, not at the port its join came from.
      EXPECT_EQ(inet_addr("127.0.0.1"), t.source(kStream)->addr.ipExternal);
      EXPECT_EQ(htons(3960), t.source(kStream)->addr.portExternal);
    }
    // A broker told of no source lists nobody with the mark.
    BrokerTable none;
    none.join(kStream, rec, inet_addr(c.from), htons(45000), 0);
    EXPECT_EQ(nullptr, none.source(kStream));
  }
}

TEST(BrokerTable, JoinWithTheSourcesIdChangesNothingOfTheSource) {
  BrokerTable t = with_source();
  uint32_t src = inet_addr("127.0.0.1"), evil = inet_addr("127.0.0.2");
  ASSERT_EQ(BROKER_JOINED, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, htons(5000), 0));
  const BrokerMember was = *t.source(kStream);
  auto unchanged = [&] {
    const BrokerMember* m = t.source(kStream);
    return m && memcmp(&m->addr, &was.addr, sizeof was.addr) == 0 && m->seenIp == was.seenIp &&
           m->seenPort == was.seenPort && m->tmLast == was.tmLast;
  };
  // From the source's own address with another port (a peer on the
  // source's machine), and from another address naming the source's.
  EXPECT_EQ(BROKER_KEPT, t.join(kStream, record(kSourceId, "127.0.0.1", 3961), src, htons(5002), 10));
  EXPECT_EQ(BROKER_KEPT, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), evil, htons(5003), 20));
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(1u, t.size());
  // Another marked id from elsewhere is listed, unmarked; the mark stays.
  EXPECT_EQ(BROKER_JOINED, t.join(kStream, record(kOtherMarked, "127.0.0.2", 4000), evil, 0, 30));
  EXPECT_FALSE(listed_marked(t, kOtherMarked));
  EXPECT_TRUE(listed_marked(t, kSourceId));
  // A stream of its own has its own source, from the same address.
  t.join(kStream + 1, record(kOtherMarked, "127.0.0.1", 3960), src, 0, 40);
  EXPECT_NE(nullptr, t.source(kStream + 1));
  EXPECT_TRUE(unchanged());
}

// After a restart the broker knows nobody: whoever joins first with the
// source's id is listed without the mark, and the source's own join takes
// its id and its mark back.
TEST(BrokerTable, AfterARestartTheSourceTakesItsIdAndMarkBack) {
  uint32_t src = inet_addr("127.0.0.1"), evil = inet_addr("127.0.0.2");
  struct Case {
    const char* what;
    uint32_t from;
    const char* ext;
    uint16_t port;
  } cases[] = {
      {"from another address", evil, "127.0.0.2", 3902},
      {"from another address naming the source's", evil, "127.0.0.1", 3960},
      {"from the source's address with another port", src, "127.0.0.1", 3961},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerTable t = with_source();
    ASSERT_EQ(BROKER_JOINED, t.join(kStream, record(kSourceId, c.ext, c.port), c.from, htons(6000), 0));
    EXPECT_EQ(nullptr, t.source(kStream));
    EXPECT_FALSE(listed_marked(t, kSourceId));
    // The source's report is refused (the record under its id is not the
    // source's), so it joins.
    EXPECT_FALSE(t.report(kStream, (const uint8_t*)kSourceId, src, 10));
    EXPECT_NE(BROKER_KEPT, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, htons(5000), 20));
    ASSERT_NE(nullptr, t.source(kStream));
    EXPECT_EQ(htons(3960), t.source(kStream)->addr.portExternal);
    EXPECT_EQ(src, t.source(kStream)->seenIp);
    EXPECT_EQ(1u, t.size());
    std::vector<peerAddr> l = t.list(kStream, (const uint8_t*)"ASKER---", 50);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(0, memcmp(l[0].peerID, kSourceId, 8));
    // The attacker's next join changes nothing.
    EXPECT_EQ(BROKER_KEPT, t.join(kStream, record(kSourceId, c.ext, c.port), c.from, htons(6001), 30));
    EXPECT_EQ(htons(3960), t.source(kStream)->addr.portExternal);
  }
}

// Another marked peer behind the source's address (a cache sharing its
// NAT) is listed without the mark, and while the source is listed its
// reports keep it listed: it is not sent to join again at every report.
TEST(BrokerTable, MarkedPeerAtTheSourcesAddressIsKeptByItsReports) {
  BrokerTable t = with_source();
  uint32_t src = inet_addr("127.0.0.1");
  ASSERT_EQ(BROKER_JOINED, t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, htons(5000), 0));
  ASSERT_EQ(BROKER_JOINED, t.join(kStream, record(kOtherMarked, "127.0.0.1", 3961), src, htons(5001), 10));
  EXPECT_FALSE(listed_marked(t, kOtherMarked));
  EXPECT_TRUE(t.report(kStream, (const uint8_t*)kOtherMarked, src, 20));
  EXPECT_TRUE(t.report(kStream, (const uint8_t*)kSourceId, src, 20));
  EXPECT_EQ(t.find(kStream, (const uint8_t*)kSourceId), t.source(kStream));
}

TEST(BrokerTable, ASourceStartedAgainWithANewIdReplacesItsRecord) {
  BrokerTable t = with_source();
  uint32_t src = inet_addr("127.0.0.1");
  t.join(kStream, record(kSourceId, "127.0.0.1", 3960), src, 0, 0);
  t.join(kStream, record("CLIENT-1", "127.0.0.1", 5000), src, 0, 10);
  EXPECT_EQ(BROKER_JOINED, t.join(kStream, record(kOtherMarked, "127.0.0.1", 3960), src, 0, 20));
  EXPECT_EQ(t.find(kStream, (const uint8_t*)kOtherMarked), t.source(kStream));
  EXPECT_EQ(nullptr, t.find(kStream, (const uint8_t*)kSourceId));
  EXPECT_EQ(2u, t.size());
}

TEST(BrokerTable, ListsOthersMostRecentFirstAndForgetsTheSilent) {
  BrokerTable t(1000, 3);
  uint32_t ip = inet_addr("127.0.0.1");
  t.join(kStream, record("PEER-AAA", "127.0.0.1", 4001), ip, 0, 0);
  t.join(kStream, record("PEER-BBB", "127.0.0.1", 4002), ip, 0, 100);
  // A record without a public address takes the one the broker saw.
  peerAddr noPublic = record("PEER-CCC", "10.0.0.3", 4003);
  noPublic.ipExternal = 0;
  noPublic.portExternal = 0;
  t.join(kStream, noPublic, inet_addr("127.0.0.9"), htons(7000), 200);
  EXPECT_EQ(BROKER_FULL, t.join(kStream, record("PEER-DDD", "127.0.0.1", 4004), ip, 0, 300));
  std::vector<peerAddr> l = t.list(kStream, (const uint8_t*)"PEER-BBB", 50);
  ASSERT_EQ(2u, l.size());
  EXPECT_EQ(0, memcmp(l[0].peerID, "PEER-CCC", 8));
  EXPECT_EQ(inet_addr("127.0.0.9"), l[0].ipExternal);
  EXPECT_EQ(htons(7000), l[0].portExternal);
  EXPECT_EQ(0, memcmp(l[1].peerID, "PEER-AAA", 8));
  EXPECT_EQ(1u, t.list(kStream, (const uint8_t*)"PEER-BBB", 1).size());
  EXPECT_TRUE(t.list(kStream + 1, (const uint8_t*)"PEER-BBB", 50).empty());
  // An unknown reporter is told so; silence for the forget time drops.
  EXPECT_FALSE(t.report(kStream, (const uint8_t*)"PEER-ZZZ", ip, 400));
  t.report(kStream, (const uint8_t*)"PEER-AAA", ip, 999);
  t.forget_silent(1250);
  EXPECT_EQ(1u, t.size());
  EXPECT_NE(nullptr, t.find(kStream, (const uint8_t*)"PEER-AAA"));
}

// ---- the program over TCP --------------------------------------------------

// A TCP connection to the broker from a chosen loopback address.
class Client {
 public:
  Client(uint16_t port, const char* from) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(from);
    ok_ = bind(fd_, (sockaddr*)&a, sizeof a) == 0;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(port);
    ok_ = ok_ && connect(fd_, (sockaddr*)&a, sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }
  bool send(const uint8_t* b, int len) { return len > 0 && ::send(fd_, b, (size_t)len, MSG_NOSIGNAL) == len; }
  // One whole message, or empty after 10 s.
  Bytes read() {
    Bytes m;
    size_t want = 2;
    while (m.size() < want) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return Bytes();
      uint8_t buf[4096];
      ssize_t n = recv(fd_, buf, want - m.size(), 0);
      if (n <= 0) return Bytes();
      m.insert(m.end(), buf, buf + n);
      if (m.size() == 2) want = be16_get(m.data());
      if (want < 12) return Bytes();
    }
    return m;
  }

 private:
  int fd_;
  bool ok_;
};

int write_join(uint8_t* buf, size_t cap, const peerAddr& a) {
  msg_start_stream s;
  memset(&s, 0, sizeof s);
  s.streamID = kStream;
  memcpy(s.peerID, a.peerID, 8);
  s.ipExternal = a.ipExternal;
  s.portExternal = a.portExternal;
  s.ipInternal = a.ipInternal;
  s.portInternal = a.portInternal;
  s.linkType = 0x710;
  s.version = 300;
  return msg_start_stream_broker_write(buf, cap, a.peerID, &s);
}

// The records of a broker-form peers list.
std::vector<peerAddr> records_of(const Bytes& m) {
  std::vector<peerAddr> v;
  speer_msg pm;
  if (m.size() < 12 || m[11] != MSG_PUT_STREAM_PEERSLIST) return v;
  if (speer_msg_parse(m.data(), m.size(), 1, &pm) != 0) return v;
  for (int i = 0; i < pm.u.putPeers.count; ++i) {
    peerAddr a;
    if (msg_put_stream_peerslist_record(&pm.u.putPeers, i, &a) == 0) v.push_back(a);
  }
  return v;
}

Bytes join(uint16_t port, const char* from, const peerAddr& a) {
  Client c(port, from);
  EXPECT_TRUE(c.ok()) << from;
  uint8_t buf[128];
  EXPECT_TRUE(c.send(buf, write_join(buf, sizeof buf, a)));
  return c.read();
}

Bytes report(uint16_t port, const char* from, const char* id) {
  Client c(port, from);
  peer_info info;
  memset(&info, 0, sizeof info);
  info.streamID = kStream;
  uint8_t buf[128];
  EXPECT_TRUE(c.send(buf, msg_put_peer_info_broker_write(buf, sizeof buf, (const uint8_t*)id, &info)));
  return c.read();
}

TEST(BrokerProgram, ForgedJoinLeavesTheSourceListedWhereItIs) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({"-o", "127.0.0.1:3960"}));
  join(b.port(), "127.0.0.1", record(kSourceId, "127.0.0.1", 3960));
  // The attacker read the source's id from a peers list and joins with it
  // from its own address.
  join(b.port(), "127.0.0.2", record(kSourceId, "127.0.0.2", 4000));
  // A client that joins afterwards is given the source where it was, marked.
  std::vector<peerAddr> l = records_of(join(b.port(), "127.0.0.1", record("CLIENT-1", "127.0.0.1", 5000)));
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(0, memcmp(l[0].peerID, kSourceId, 8));
  EXPECT_EQ(inet_addr("127.0.0.1"), l[0].ipExternal);
  EXPECT_EQ(htons(3960), l[0].portExternal);
  // The attacker's report does not pass for the source's.
  Bytes r = report(b.port(), "127.0.0.2", kSourceId);
  ASSERT_GE(r.size(), 20u);
  EXPECT_EQ(MSG_DENY, r[11]);
}

// A broker started afresh, whose first join with the source's id is the
// attacker's: the source's report is refused, its join again takes the
// mark, and new clients are given the source where it is.
TEST(BrokerProgram, AfterARestartTheSourceJoinsAndHoldsTheMark) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({"-o", "127.0.0.1:3960"}));
  join(b.port(), "127.0.0.2", record(kSourceId, "127.0.0.2", 4000));
  Bytes r = report(b.port(), "127.0.0.1", kSourceId);
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(MSG_DENY, r[11]);
  join(b.port(), "127.0.0.1", record(kSourceId, "127.0.0.1", 3960));
  EXPECT_EQ(MSG_DENY, report(b.port(), "127.0.0.2", kSourceId).at(11));
  join(b.port(), "127.0.0.2", record(kSourceId, "127.0.0.2", 4000));
  EXPECT_TRUE(b.waitFor("join kept"));
  std::vector<peerAddr> l = records_of(join(b.port(), "127.0.0.3", record("CLIENT-1", "127.0.0.3", 5000)));
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(0, memcmp(l[0].peerID, kSourceId, 8)) << "listed with the mark";
  EXPECT_EQ(inet_addr("127.0.0.1"), l[0].ipExternal);
  EXPECT_EQ(htons(3960), l[0].portExternal);
}

TEST(BrokerProgram, ReportFromAnUnknownSenderIsRefusedSoThatItJoins) {
  BrokerProcess b;
  ASSERT_TRUE(b.start({}));
  // A broker that was restarted knows nobody: the report is refused.
  Bytes r = report(b.port(), "127.0.0.1", "CLIENT-1");
  ASSERT_GE(r.size(), 20u);
  EXPECT_EQ(MSG_DENY, r[11]);
  EXPECT_NE(MSG_DENY_PROCEED, be32_get(r.data() + 16));
  join(b.port(), "127.0.0.1", record("CLIENT-1", "127.0.0.1", 5000));
  r = report(b.port(), "127.0.0.1", "CLIENT-1");
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(MSG_ACCEPT, r[11]);
}

// ---- one port for both transports ---------------------------------------------

// In a namespace of its own whose ephemeral range is a few ports, with the
// UDP side of all of them but one taken, the broker started on port 0 must
// end up on that one: a broker that tries again on the port of its first
// pick never gets there. Runs in a child, which keeps the namespace to
// itself; exit status 0 pass, 77 no namespace here, others fail.
int port_pick_child() {
  if (!private_net()) return 77;
  const int first = 40100, count = 8, freeOne = first + 5;
  FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  if (!f) return 77;
  fprintf(f, "%d %d\n", first, first + count - 1);
  if (fclose(f) != 0) return 77;
  std::vector<int> held;
  for (int p = first; p < first + count; ++p) {
    if (p == freeOne) continue;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons((uint16_t)p);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) return 3;
    held.push_back(fd);
  }
  BrokerProcess b;
  if (!b.start({})) return 4;
  return b.port() == freeOne ? 0 : 5;
}

TEST(BrokerPort, PortZeroPicksAgainWhenTheUdpPortIsTaken) {
  // The broker's start-up is tried a few times: the system may hand out the
  // one free port at any of the picks, and the broker has 20.
  int st = run_in_child(port_pick_child);
  if (st == 77) GTEST_SKIP() << "no network namespace here (needs root)";
  EXPECT_EQ(0, st) << "3: a port of the range was taken; 4: the broker did not start; 5: wrong port";
}

}  // namespace
