// Connection records: creation, reading, closing, finding peers, the
// deletion mark, address choice over real loopback sockets, and the two
// address helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_program.h"
#include "loopback.h"
#include "peer_fixture.h"
#include "psocket_udp.h"
#include "settings.h"

namespace {

struct PeersConnections : ::testing::Test {
  Channel ch;
  void SetUp() override { VirtualClock::install(); }
};

TEST_F(PeersConnections, NewRecordDefaults) {
  peerAddr a;
  memset(&a, 0, sizeof a);
  a.ipExternal = inet_addr("10.1.1.1");
  uint32_t now = getNowTime();
  speer_tag* sio = speer_new(new ScriptSocket(), &a, SPEER_STATE_IN);
  ASSERT_NE(sio, nullptr);
  EXPECT_EQ(sio->sndqueLimit, 49);
  EXPECT_EQ(sio->sndqueBlockLimit, 100);
  EXPECT_EQ(sio->keepalive, 9);
  EXPECT_EQ(sio->state, SPEER_STATE_IN);
  EXPECT_EQ(sio->remotePeer.ipExternal, a.ipExternal);
  EXPECT_EQ(sio->tmCreate, now);
  EXPECT_EQ(sio->tmLastPutPeerAddr, now - 60000);
  EXPECT_EQ(sio->tmQueueSizeFull, now);
  EXPECT_EQ(sio->hook, nullptr);
  speer_close(sio, ch.sp);
}

TEST_F(PeersConnections, ReadingHoldsOneMessage) {
  ScriptSocket* s = nullptr;
  speer_tag* sio = ch.addPeer(&s);
  s->incoming.push_back(peer_msg(MSG_GET_PEER_INFO, Bytes()));
  s->incoming.push_back(peer_msg(MSG_CANCEL_BLOCK, Bytes(20, 0)));
  EXPECT_EQ(speer_read(sio, nullptr), MSG_GET_PEER_INFO);
  EXPECT_EQ(msg_len_host(sio->pmsg), 4);
  EXPECT_EQ(speer_read(sio, nullptr), MSG_CANCEL_BLOCK);  // the first is freed
  EXPECT_EQ(msg_len_host(sio->pmsg), 24);
  EXPECT_EQ(speer_read(sio, nullptr), PSOCKET_NOTHING);
  EXPECT_EQ(sio->pmsg, nullptr);
  // A reliable-UDP connection that is closing reports 0: closed.
  s->recvResult = 0;
  EXPECT_EQ(speer_read(sio, nullptr), SPEER_ECLOSED);
  s->recvResult = PSOCKET_RECVFAIL;
  EXPECT_EQ(speer_read(sio, nullptr), SPEER_ERECV);
  // A length field that disagrees with what arrived is never handed on.
  Bytes bad = peer_msg(MSG_GET_PEER_INFO, Bytes(8, 0));
  be16_put(bad.data(), 200);
  s->incoming.push_back(bad);
  EXPECT_EQ(speer_read(sio, nullptr), SPEER_ERECV);
  EXPECT_EQ(sio->pmsg, nullptr);
  // Broker messages carry their type at byte 11; shorter ones are not taken.
  Bytes broker = peer_msg(0, Bytes(10, 0));
  broker[11] = MSG_QUIT;
  s->incoming.push_back(broker);
  EXPECT_EQ(speer_read_broker(sio, nullptr), MSG_QUIT);
  s->incoming.push_back(peer_msg(MSG_QUIT, Bytes(4, 0)));
  EXPECT_EQ(speer_read_broker(sio, nullptr), SPEER_EUNEXPECTED);
}

TEST_F(PeersConnections, FindingMarkingAndSweeping) {
  ch.sp->ipExternal = inet_addr("9.9.9.9");
  ch.sp->portExternal = htons(3902);
  memcpy(ch.glb->peerID, "SELFSELF", 8);
  speer_tag* a = ch.addPeer();
  speer_tag* b = ch.addPeer();
  speer_tag* c = ch.addPeer();
  memcpy(a->remotePeer.peerID, "PEER-AAA", 8);
  memcpy(b->remotePeer.peerID, "PEER-BBB", 8);
  memcpy(c->remotePeer.peerID, "PEER-BBB", 8);
  b->remotePeer.ipExternal = inet_addr("5.5.5.5");
  b->remotePeer.portExternal = htons(4000);

  peerAddr q;
  memset(&q, 0, sizeof q);
  memcpy(q.peerID, "PEER-AAA", 8);
  EXPECT_EQ(speer_is_connected(ch.sp, &q), a);
  // Same public address and port, another id (a restarted peer).
  memcpy(q.peerID, "PEER-NEW", 8);
  q.ipExternal = inet_addr("5.5.5.5");
  q.portExternal = htons(4000);
  EXPECT_EQ(speer_is_connected(ch.sp, &q), b);
  q.portExternal = htons(4001);
  EXPECT_EQ(speer_is_connected(ch.sp, &q), nullptr);

  // This process: at its public address under any id, or under its own id
  // at its own local address. Its id at another address is another process
  // (two started at once, or a peer that copied the id) and is dialled.
  ch.sp->ipSelf = inet_addr("192.168.1.5");
  ch.sp->portSelf = htons(3902);
  struct SelfCase {
    const char* id;
    const char* ext;
    uint16_t extPort;
    const char* in;
    uint16_t inPort;
    int self;
  } selfCases[] = {
      {"PEER-NEW", "5.5.5.5", 4001, "10.0.0.1", 3902, 0},
      {"PEER-NEW", "9.9.9.9", 3902, "10.0.0.1", 3902, 1},     // our public address, another id
      {"SELFSELF", "9.9.9.9", 3902, "192.168.1.5", 3902, 1},  // our own record
      {"SELFSELF", "0.0.0.0", 0, "192.168.1.5", 3902, 1},     // ours as a broker saw it without a public address
      {"SELFSELF", "9.9.9.9", 3904, "192.168.1.5", 3904, 0},  // another process behind our NAT, same id
      {"PEER-NEW", "9.9.9.9", 3904, "192.168.1.5", 3902, 0},
  };
  for (const SelfCase& c : selfCases) {
    memcpy(q.peerID, c.id, 8);
    q.ipExternal = inet_addr(c.ext);
    q.portExternal = htons(c.extPort);
    q.ipInternal = inet_addr(c.in);
    q.portInternal = htons(c.inPort);
    EXPECT_EQ(c.self, speer_is_self(ch.sp, &q)) << c.id << " " << c.ext << ":" << c.extPort << " " << c.in;
  }

  // Only the first match is marked; the sweep keeps the others in order.
  memcpy(q.peerID, "PEER-BBB", 8);
  EXPECT_EQ(speer_mark_del_connected(ch.sp, &q), 1);
  EXPECT_TRUE(b->state & SPEER_STATE_DELETE);
  EXPECT_FALSE(c->state & SPEER_STATE_DELETE);
  memcpy(q.peerID, "PEER-ZZZ", 8);
  EXPECT_EQ(speer_mark_del_connected(ch.sp, &q), 0);
  EXPECT_EQ(speer_check_del_connected(ch.sp), 0);
  ASSERT_EQ(queue_size(&ch.sp->peers), 2);
  EXPECT_EQ(ch.sp->peers.head->pdata, a);
  EXPECT_EQ(ch.sp->peers.tail->pdata, c);
}

TEST_F(PeersConnections, CloseFreesEverything) {
  speer_tag* sio = ch.addPeer(nullptr, false);
  ScriptSocket* s = (ScriptSocket*)sio->psock;
  s->sendpacketScript.assign(5, 0);
  uint8_t m[8] = {0, 8, 1, 42, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) speer_send(sio, m, 8, 0);
  ch.openWindow(10, 0);
  ch.holdBlock(1, Bytes(100, 1));
  speer_msg_put_block_data(sio, ch.sp, 1, 0);
  sio->blockInfo.blockMap = (uint8_t*)calloc(10, 1);
  sio->blockReqMap = (uint8_t*)calloc(10, 1);
  sio->blockQryMap = (uint8_t*)calloc(10, 1);
  sio->blockQryTotalMap = (uint8_t*)calloc(10, 1);
  sio->calcelblock = (uint8_t*)calloc(10, 1);
  hold_message(sio, peer_msg(MSG_GET_PEER_INFO, Bytes()));
  speer_close(sio, ch.sp);  // the leak checker sees anything left behind
  EXPECT_FALSE(ch.stored(1).empty());  // the window keeps its block
}

int wait_connected(speer_tag* sio) {
  for (int i = 0; i < 2000; ++i) {
    int r = sio->psock->connect_state();
    if (r != 0) return r;
    usleep(1000);
  }
  return 0;
}

TEST_F(PeersConnections, TcpAddressChoice) {
  TcpListener l;
  ch.glb->ipExternal = inet_addr("203.0.113.9");
  struct Case {
    const char* name;
    uint32_t ext;
    uint16_t extPort;
    uint32_t in;
    uint16_t inPort;
  } cases[] = {
      {"same NAT: internal address", inet_addr("203.0.113.9"), htons(1), htonl(INADDR_LOOPBACK), l.port},
      {"elsewhere: public address", htonl(INADDR_LOOPBACK), l.port, inet_addr("192.0.2.1"), htons(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerAddr cand;
    memset(&cand, 0, sizeof cand);
    cand.ipExternal = c.ext;
    cand.portExternal = c.extPort;
    cand.ipInternal = c.in;
    cand.portInternal = c.inPort;
    speer_tag* sio = speer_connect(ch.sp, &cand);
    ASSERT_NE(sio, nullptr);
    EXPECT_EQ(sio->state, SPEER_STATE_OUT);
    EXPECT_EQ(wait_connected(sio), 1);
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(speer_peername(sio, &ip, &port), 0);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, l.port);
    speer_close(sio, ch.sp);
  }
}

TEST_F(PeersConnections, ListenOnPortInUse) {
  TcpListener l;
  EXPECT_EQ(speer_listen(ch.sp, "127.0.0.1", l.port), nullptr);
  speer_tag* sio = speer_listen(ch.sp, "127.0.0.1", 0);
  ASSERT_NE(sio, nullptr);
  EXPECT_EQ(sio->state, SPEER_STATE_LISTEN);
  speer_close(sio, ch.sp);
  // An address that does not resolve is refused, not bound as any address.
  // (A label over 63 characters fails in the resolver without a query.)
  std::string bad = std::string(70, 'x') + ".invalid";
  EXPECT_EQ(speer_listen(ch.sp, bad.c_str(), 0), nullptr);
}


// Which address a reliable-UDP connect goes to: the relay the candidate was
// reported by, else its super node, else the candidate itself; and, behind
// the same public address, the candidate's internal address.
TEST_F(PeersConnections, UdpRelayAndAddressChoice) {
  PHOST host;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(host.bind((sockaddr*)&sa, sizeof sa, 8), 0);
  ch.sp->host = &host;
  ch.glb->ipExternal = inet_addr("203.0.113.9");
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  UdpProbe from, sn, pub, internal;
  enum Where { FROM, SN, PUB, INTERNAL };
  struct Case {
    const char* name;
    bool sameNat, withFrom, withSn;
    Where sentTo;
    Where peerIs;
    std::vector<int> never;  // reached by nothing (the target itself may be
                             // sent to directly while a relay is asked)
  } cases[] = {
      {"reporting peer even with a super node", false, true, true, FROM, PUB, {SN, INTERNAL}},
      {"super node", false, false, true, SN, PUB, {FROM, INTERNAL}},
      {"neither: direct", false, false, false, PUB, PUB, {FROM, SN, INTERNAL}},
      {"same NAT, direct", true, false, false, INTERNAL, INTERNAL, {FROM, SN, PUB}},
      {"same NAT, through the reporting peer", true, true, false, FROM, INTERNAL, {SN, PUB}},
  };
  UdpProbe* probes[] = {&from, &sn, &pub, &internal};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerAddr cand;
    memset(&cand, 0, sizeof cand);
    cand.ipExternal = c.sameNat ? ch.glb->ipExternal : lo;
    cand.portExternal = pub.port;
    cand.ipInternal = lo;
    cand.portInternal = internal.port;
    if (c.withSn) {
      cand.ipSN = lo;
      cand.portSN = sn.port;
    }
    speer_tag* sio = speer_connect_udp_relay(ch.sp, &cand, c.withFrom ? lo : 0, c.withFrom ? from.port : 0);
    ASSERT_NE(sio, nullptr);
    EXPECT_TRUE(probes[c.sentTo]->got(2000));
    for (int w : c.never) EXPECT_FALSE(probes[w]->got(0)) << "probe " << w;
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(speer_peername(sio, &ip, &port), 0);
    EXPECT_EQ(ip, lo);
    EXPECT_EQ(port, probes[c.peerIs]->port);
    speer_close(sio, ch.sp);
    for (UdpProbe* p : probes) p->got(0);
  }
  host.close();
  ch.sp->host = nullptr;
}

TEST_F(PeersConnections, UdpConnectAndListen) {
  PHOST host;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(host.bind((sockaddr*)&sa, sizeof sa, 8), 0);
  ch.sp->host = &host;
  speer_tag* lis = speer_listen_udp(ch.sp, "ignored", 0);
  ASSERT_NE(lis, nullptr);
  peerAddr cand;
  memset(&cand, 0, sizeof cand);
  cand.ipExternal = htonl(INADDR_LOOPBACK);
  cand.portExternal = htons(9);  // nothing needs to answer
  // No relay known: a direct connect.
  speer_tag* sio = speer_connect_udp_relay(ch.sp, &cand, 0, 0);
  ASSERT_NE(sio, nullptr);
  uint32_t ip = 0;
  uint16_t port = 0;
  EXPECT_EQ(speer_peername(sio, &ip, &port), 0);
  EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(port, htons(9));
  speer_close(sio, ch.sp);
  // Through a relay.
  sio = speer_connect_udp_relay(ch.sp, &cand, htonl(INADDR_LOOPBACK), htons(11));
  ASSERT_NE(sio, nullptr);
  speer_close(sio, ch.sp);
  speer_close(lis, ch.sp);
  host.close();
  ch.sp->host = nullptr;
}

TEST_F(PeersConnections, HostAddresses) {
  uint32_t ip = 0;
  EXPECT_EQ(_gethostaddr("", &ip), 0);
  EXPECT_EQ(_gethostaddr(nullptr, &ip), 0);
  EXPECT_EQ(_gethostaddr("192.0.2.44", &ip), 1);
  EXPECT_EQ(ip, inet_addr("192.0.2.44"));
  EXPECT_EQ(_gethostaddr("localhost", &ip), 1);
  EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
}

// A name that ends in a digit but is not an address goes to the resolver:
// checked in a child with its own hosts file (needs root for the mount).
TEST_F(PeersConnections, NameEndingInDigitIsResolved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private hosts file";
  char path[] = "/tmp/peers-hosts-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "127.0.0.1 localhost\n192.0.2.77 broker1\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
  ::close(fd);
  int status = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 77;
    uint32_t ip = 0;
    int ok = _gethostaddr("broker1", &ip);
    return ok == 1 && ip == inet_addr("192.0.2.77") ? 0 : 1;
  });
  unlink(path);
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST_F(PeersConnections, LocalNameFallsBack) {
  qem_settings* s = qem_settings_get();
  char saved[sizeof s->localTarget];
  memcpy(saved, s->localTarget, sizeof saved);
  uint32_t ip = 0;
  uint16_t port = 1;
  // The target from the settings; whatever the routes, an address comes back.
  EXPECT_EQ(speer_localname(&ip, &port), 0);
  EXPECT_NE(ip, 0u);
  // A target that routes through loopback.
  strcpy(s->localTarget, "127.0.0.1");
  EXPECT_EQ(speer_localname(&ip, &port), 0);
  EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
  EXPECT_NE(port, 0);
  // No usable target: an interface address, else loopback.
  strcpy(s->localTarget, "");
  EXPECT_EQ(speer_localname(&ip, &port), 0);
  EXPECT_NE(ip, 0u);
  EXPECT_EQ(port, 0);
  memcpy(s->localTarget, saved, sizeof saved);
  EXPECT_EQ(speer_localname(nullptr, &port), -1);
}

}  // namespace
