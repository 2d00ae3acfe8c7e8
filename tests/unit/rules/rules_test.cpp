// The peer rules on a virtual clock: the silent-peer drop, admission of one
// new connection a turn and the transport it takes, the candidate rules, the
// discard table and its spacing, peersLog, the report every 100 s, the
// time-drift check, and the small predicates and election helpers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "psocket_udp.h"
#include "rules_fixture.h"
#include "speer_cand.h"
#include "speer_broker.h"
#include "speer_state.h"

namespace {

// Each test runs with RulesClock installed and restores the real time base afterwards, so no test
// leaves the virtual clock in place for the next one, and the millisecond boundaries below are
// counted on that clock alone.
struct Rules : ::testing::Test {
  void SetUp() override { RulesClock::install(); }
  void TearDown() override { RulesClock::restore(); }
};

peerAddr loopbackCandidate(uint32_t i, uint16_t port, uint16_t linkType = 0) {
  peerAddr a = Slot::addrOf(i);
  a.ipExternal = htonl(INADDR_LOOPBACK);
  a.portExternal = port;
  a.linkType = htons(linkType);
  return a;
}

// Builds the stdout line a dial to a loopback candidate is expected to print. The address is
// written as fixed hex text and the port in decimal after ntohs, so htons(5000) gives
// "check_peers:7f000001:5000:\n".
std::string hexPortLine(uint16_t portNet) { return "check_peers:7f000001:" + std::to_string(ntohs(portNet)) + ":\n"; }

// ---- silent peers -------------------------------------------------------------

TEST_F(Rules, SilentPeersAreDroppedWithoutLogEntry) {
  // Each row is one connection. The rows test each limit in pairs: a map 31 s old against one 30 s
  // old, no map at 30001 ms against 30000 ms of age, and a phase-0 connection at 45 s against a
  // phase-2 connection at 1 s.
  struct Case {
    const char* name;
    int mapAgeS;         // seconds since the last block map; -1: none yet
    uint32_t createdMs;  // ms since the connection was created
    int fm;
    bool dropped;
  } cases[] = {
      {"last map 31 s old", 31, 600000, 9, true},
      {"last map 30 s old", 30, 600000, 9, false},
      {"fresh map, old connection", 0, 600000, 10, false},
      {"no map, created 30001 ms ago", -1, 30001, 9, true},
      {"no map, created 30000 ms ago", -1, 30000, 9, false},
      {"no map, still in the handshake", -1, 45000, 0, true},
      {"no map, young handshake", -1, 1000, 2, false},
  };
  // Counts the rows of the array, seven here, so a new row needs no other edit.
  const int n = (int)(sizeof cases / sizeof cases[0]);
  // All rows share one Slot, so a single spsc_check_peers call decides every row. The peer id of
  // each row is its index, which is how hasPeer and logged find it again.
  Slot s;
  for (int i = 0; i < n; ++i) {
    // addPeer turns createdMs into tmCreate = now - createdMs.
    speer_tag* p = s.addPeer((uint32_t)i, cases[i].fm, cases[i].createdMs);
    // A map age of -1 leaves tmLastBlockStatus at 0, which stands for "no block map yet". Any
    // other age is counted back from now, so 31 gives now - 31000.
    p->tmLastBlockStatus = cases[i].mapAgeS < 0 ? 0 : getNowTime() - (uint32_t)cases[i].mapAgeS * 1000u;
  }
  // No candidate was added, so the call returns SPSC_ENOCAND even though it has already dropped
  // the silent peers on the same turn.
  int r = spsc_check_peers(s.sp);
  EXPECT_EQ(r, SPSC_ENOCAND);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(s.hasPeer((uint32_t)i), !cases[i].dropped);
    // A silent drop must not go into peersLog, so the same peer can be dialled again at once if it
    // is reported.
    EXPECT_FALSE(s.logged((uint32_t)i));
  }
  // Checks that the kept rows left no entry in the log either.
  EXPECT_EQ(s.sp->peersLog.size, 0);
}

// ---- admission ------------------------------------------------------------------

TEST_F(Rules, OneNewConnectionAtFortyNoneAtFortyOne) {
  // Forty connections is the default nTotalPeers, which the DiscardTable rows also take as their
  // default. With two candidates waiting, a single turn is expected to open exactly one
  // connection.
  Slot s;
  // A local TCP endpoint that the TCP dial can reach.
  TcpListener ep;
  s.addPeers(0, 40);
  s.addCandidate(loopbackCandidate(100, ep.port));
  s.addCandidate(loopbackCandidate(101, ep.port));

  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_peers(s.sp), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // addPeer appends at the tail, so the forty test peers sit at indexes 0..39 and the new
  // connection at index 40.
  ASSERT_EQ(s.sp->peers.size, 41);
  speer_tag* fresh = s.peerAt(40);
  EXPECT_TRUE(s.hasPeer(100));
  EXPECT_EQ(fresh->psock->gettype(), 6);  // TCP: no link type allows UDP
  EXPECT_EQ(fresh->hook, &hook_sc_connect);
  EXPECT_EQ(out, hexPortLine(ep.port));
  // Candidates are taken from the head of peersList, so 100 was used up and 101 is the only one
  // left.
  ASSERT_EQ(s.sp->peersList.size, 1);
  EXPECT_EQ(memcmp(s.candidateAt(0)->pAddr.peerID, Slot::addrOf(101).peerID, 8), 0);

  // At 41 nothing is opened, however often it runs.
  for (int turn = 0; turn < 3; ++turn) {
    // After three turns the clock has moved 15 s. Every connection is still under 20 s old, so
    // none of them can be discarded. Every connection's map is also under 30 s old, so none is
    // dropped as silent, and the count must stay at 41 only because admission stops at this size.
    RulesClock::advance(5000);
    EXPECT_EQ(spsc_check_peers(s.sp), 0);
    EXPECT_EQ(s.sp->peers.size, 41);
    EXPECT_EQ(s.sp->peersList.size, 1);
  }
}

// The transport of a new connection: reliable UDP through the reporting peer
// when both link types have the UDP bit, TCP otherwise.
TEST_F(Rules, TransportFollowsBothLinkTypes) {
  // mine goes into glb->linkType and theirs into the candidate's linkType. The rows use 0x20 for
  // the UDP bit and 0x10 for TCP only, as their names say.
  struct Case {
    const char* name;
    uint32_t mine;
    uint16_t theirs;
    int type;  // 17 reliable UDP, 6 TCP
  } cases[] = {
      {"both UDP", 0x20, 0x20, 17},
      {"both UDP, more bits", 0x30, 0x21, 17},
      {"candidate only TCP", 0x20, 0x10, 6},
      {"this process only TCP", 0x10, 0x20, 6},
      {"neither", 0, 0, 6},
  };
  // Each row gets a fresh Slot and its own loopback host, so no set-up from one row can reach the
  // next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    BoundHost h(s.sp);
    ASSERT_TRUE(h.ok);
    TcpListener tcp;
    // target is the candidate's own UDP port. reporter stands at the ipFrom/portFrom of the
    // candidate, the peer that reported it, through which the relayed set-up must go.
    UdpProbe target, reporter;
    s.glb->linkType = c.mine;
    // The candidate's port follows the expected transport, so the printed dial line names the
    // endpoint the chosen transport actually uses.
    uint16_t port = c.type == 17 ? target.port : tcp.port;
    s.addCandidate(loopbackCandidate(100, port, c.theirs), htonl(INADDR_LOOPBACK), reporter.port);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spsc_check_peers(s.sp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), hexPortLine(port));
    ASSERT_EQ(s.sp->peers.size, 1);
    EXPECT_EQ(s.peerAt(0)->psock->gettype(), c.type);
    // For reliable UDP the reporting peer must receive a set-up datagram, so a direct dial alone
    // does not pass this row.
    if (c.type == 17) {
      EXPECT_TRUE(reporter.got(2000)) << "set up through the reporting peer";
    }
    // In every row the candidate is used up, whichever transport it took.
    EXPECT_EQ(s.sp->peersList.size, 0);
  }
}

// A connection seen at 127.0.0.3 claims in its connect message to be at a
// third party's UDP port (127.0.0.1) and names a candidate: the relayed
// set-up must not go to the claimed address (one hostile peer would have
// every channel it talks to send set-up datagrams at its victim).
TEST_F(Rules, NamedCandidateIsNotSetUpThroughAClaimedAddress) {
  // Both link types carry the UDP bit, so a named candidate would be set up over relayed UDP. The
  // only question left is where the relay datagram goes.
  Slot s;
  BoundHost h(s.sp);
  ASSERT_TRUE(h.ok);
  s.glb->linkType = 0x20;
  s.glb->ipExternal = htonl(0x7f000009);  // loopback candidates may be dialled
  // The slot keeps its own copy of the external address, as the Slot constructor does, and the two
  // are kept equal here.
  s.sp->ipExternal = s.glb->ipExternal;
  UdpProbe victim, target;
  speer_tag* hostile = s.addPeer(7);
  ((ScriptSocket*)hostile->psock)->peer.sin_addr.s_addr = htonl(0x7f000003);
  hostile->remotePeer.ipExternal = htonl(INADDR_LOOPBACK);
  hostile->remotePeer.portExternal = victim.port;
  peerAddr named = loopbackCandidate(100, target.port, 0x20);
  // Stores the named address as a candidate reported by this connection. The list must grow by
  // exactly one entry, or the rest of the test checks nothing.
  ASSERT_EQ(save_resource_peers(hostile, s.sp, &named, 1), 0);
  ASSERT_EQ(s.sp->peersList.size, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_peers(s.sp), 0);
  // Only whether the victim probe hears anything matters here, so the dial output is read and
  // thrown away.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(victim.got(1000)) << "a set-up datagram reached the address the peer only claimed";
}

// Each setup adds a first candidate, and the loop then appends candidate 100 at a local TCP
// listener. Expect says what the turn does with the first candidate. CONNECTS_100 means it is
// skipped and 100 is dialled. PUT_BACK means nothing is dialled and it goes back behind 100. NONE
// means it fails and is dropped.
TEST_F(Rules, CandidateChoice) {
  enum Expect { CONNECTS_100, PUT_BACK, NONE };
  struct Case {
    const char* name;
    // The port is given to setup, but no row uses it.
    std::function<void(Slot&, uint16_t port)> setup;  // adds the first candidate(s)
    int result;
    Expect expect;
  } cases[] = {
      {"this process by its id at its own local address",
       [](Slot& s, uint16_t) {
         // This process's own id at its own internal address and port, ipSelf/portSelf from the
         // Slot constructor.
         peerAddr a = Slot::addrOf(1);
         memcpy(a.peerID, s.glb->peerID, 8);
         a.ipInternal = s.sp->ipSelf;
         a.portInternal = s.sp->portSelf;
         s.addCandidate(a);
       },
       0, CONNECTS_100},
      {"this process by its public address",
       [](Slot& s, uint16_t) {
         peerAddr a = Slot::addrOf(1);
         a.ipExternal = s.sp->ipExternal;
         a.portExternal = s.sp->portExternal;
         s.addCandidate(a);
       },
       0, CONNECTS_100},
      {"already connected",
       [](Slot& s, uint16_t) {
         // The candidate is the very peer already in the list.
         s.addPeer(1);
         s.addCandidate(Slot::addrOf(1));
       },
       0, CONNECTS_100},
      {"connected at the same public address under another id",
       [](Slot& s, uint16_t) {
         s.addPeer(1);
         peerAddr a = Slot::addrOf(1);
         memcpy(a.peerID, "OTHERID!", 8);
         s.addCandidate(a);
       },
       0, CONNECTS_100},
      {"relayed set-up under way",
       [](Slot& s, uint16_t) {
         // stat_connect 0 marks peer 1's connection as still being set up, since addPeer sets it
         // to 1. Only with both a UDP link type and a relay address is the candidate put back to
         // wait.
         s.addPeer(1)->stat_connect = 0;
         peerAddr a = Slot::addrOf(1);
         a.linkType = htons(0x20);
         s.addCandidate(a, inet_addr("192.0.2.99"), htons(3902));
       },
       0, PUT_BACK},
      {"set-up under way without a relay address",
       [](Slot& s, uint16_t) {
         // Same set-up under way but with no ipFrom/portFrom. The candidate is used up without a
         // dial, and candidate 100 is dialled.
         s.addPeer(1)->stat_connect = 0;
         peerAddr a = Slot::addrOf(1);
         a.linkType = htons(0x20);
         s.addCandidate(a);
       },
       0, CONNECTS_100},
      {"set-up under way, candidate without UDP",
       [](Slot& s, uint16_t) {
         // Same as the put-back row but without the UDP bit, so nothing holds the candidate back.
         s.addPeer(1)->stat_connect = 0;
         peerAddr a = Slot::addrOf(1);
         a.linkType = htons(0x10);
         s.addCandidate(a, inet_addr("192.0.2.99"), htons(3902));
       },
       0, CONNECTS_100},
      {"lately closed peer while others are connected",
       [](Slot& s, uint16_t) {
         // Peer 2 gives the channel a connection, so candidate 1, logged as lately closed, is
         // skipped. LatelyClosedPeerIsDialledWhenTheChannelHasNoPeers shows the opposite case.
         s.addPeer(2);
         peerAddr a = Slot::addrOf(1);
         speer_peersLog_add(s.sp, a.peerID);
         s.addCandidate(a);
       },
       0, CONNECTS_100},
      {"connection cannot be started",
       [](Slot& s, uint16_t) {
         // Reliable UDP on a slot without a host fails at once.
         s.glb->linkType = 0x20;
         // Port 9 is never reached; starting the connection fails before any dial.
         s.addCandidate(loopbackCandidate(1, htons(9), 0x20));
       },
       SPSC_ECONNECT, NONE},
  };
  // Every row starts from a fresh Slot and listener, so no peer or candidate carries over.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    TcpListener ep;
    c.setup(s, ep.port);
    s.addCandidate(loopbackCandidate(100, ep.port));
    // Both counts are taken after candidate 100 is added, so candidates includes it.
    int before = s.sp->peers.size;
    int candidates = s.sp->peersList.size;
    testing::internal::CaptureStdout();
    EXPECT_EQ(spsc_check_peers(s.sp), c.result);
    std::string out = testing::internal::GetCapturedStdout();
    // Each branch also checks stdout. A dial prints exactly one line, and the put-back and failure
    // branches must print nothing.
    switch (c.expect) {
      case CONNECTS_100:
        EXPECT_EQ(s.sp->peers.size, before + 1);
        EXPECT_TRUE(s.hasPeer(100));
        EXPECT_EQ(s.sp->peersList.size, 0);
        EXPECT_EQ(out, hexPortLine(ep.port));
        break;
      case PUT_BACK:
        EXPECT_EQ(s.sp->peers.size, before);
        ASSERT_EQ(s.sp->peersList.size, candidates);
        // The put-back candidate went from the head to the tail, so 100 is now first and 1 second.
        EXPECT_EQ(memcmp(s.candidateAt(0)->pAddr.peerID, Slot::addrOf(100).peerID, 8), 0);
        EXPECT_EQ(memcmp(s.candidateAt(1)->pAddr.peerID, Slot::addrOf(1).peerID, 8), 0);
        // tmCheckPeers is set 300 ms (1200 / 4) before now, not to now.
        EXPECT_EQ(s.sp->tmCheckPeers, getNowTime() - 1200 / 4);
        EXPECT_EQ(out, "");
        break;
      case NONE:
        EXPECT_EQ(s.sp->peers.size, before);
        ASSERT_EQ(s.sp->peersList.size, candidates - 1);  // the failed one is dropped
        EXPECT_EQ(memcmp(s.candidateAt(0)->pAddr.peerID, Slot::addrOf(100).peerID, 8), 0);
        EXPECT_EQ(out, "");
        break;
    }
  }
}

// A channel whose every peer failed it would otherwise wait out the ban
// with nobody to fetch from (a single source after one cut connection).
TEST_F(Rules, LatelyClosedPeerIsDialledWhenTheChannelHasNoPeers) {
  // The channel has no connections at all, and the only candidate is in peersLog.
  Slot s;
  TcpListener ep;
  peerAddr a = loopbackCandidate(1, ep.port);
  speer_peersLog_add(s.sp, a.peerID);
  s.addCandidate(a);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_peers(s.sp), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), hexPortLine(ep.port));
  ASSERT_EQ(s.sp->peers.size, 1);
  EXPECT_TRUE(s.hasPeer(1));
  EXPECT_EQ(s.sp->peersLog.size, 1);  // the entry stays until it expires
}

// Two copies of this process as candidate, at its own internal address and port.
TEST_F(Rules, OnlyThisProcessAsCandidateEmptiesTheList) {
  Slot s;
  peerAddr me = Slot::addrOf(1);
  memcpy(me.peerID, s.glb->peerID, 8);
  me.ipInternal = s.sp->ipSelf;
  me.portInternal = s.sp->portSelf;
  s.addCandidate(me);
  s.addCandidate(me);
  // Both copies are thrown away on one turn rather than one per turn, and nothing is dialled.
  EXPECT_EQ(spsc_check_peers(s.sp), SPSC_ENOCAND);
  EXPECT_EQ(s.sp->peersList.size, 0);
  EXPECT_EQ(s.sp->peers.size, 0);
}

// ---- discard ---------------------------------------------------------------------

TEST_F(Rules, DiscardTable) {
  // 60 s, well past the 20 s age below which a connection is kept from discard.
  const uint32_t kOld = 60000;
  // The victim is a peer index, which equals its test id, so hasPeer and logged can check it
  // directly.
  struct Case {
    const char* name;
    int nTotal;  // 0: the default 40
    int nPeers;
    std::function<void(Slot&)> tweak;  // after nPeers old running peers with rates 1000 + 10 i
    int victim;                        // -1: none
  } cases[] = {
      {"slowest ordinary peer", 0, 41, [](Slot& s) { s.peerAt(7)->statistic.downloadRate = 5; }, 7},
      {"the larger direction counts", 0, 41,
       [](Slot& s) {
         // Peer 7 downloads at 5 but uploads at 5000, so its rate is 5000. Peer 8 at 50 is then
         // the slowest.
         s.peerAt(7)->statistic.downloadRate = 5;
         s.peerAt(7)->statistic.uploadRate = 5000;
         s.peerAt(8)->statistic.downloadRate = 50;
       },
       8},
      {"equal rates: the smaller lifetime average goes", 0, 41,
       [](Slot& s) {
         // Both have rate 5. Peer 7 has dnSum 600000 against peer 8's upSum 60000 over the same 60
         // s age, so peer 8 has the smaller lifetime total and goes.
         s.peerAt(7)->statistic.downloadRate = 5;
         s.peerAt(7)->statistic.dnSum = 600000;
         s.peerAt(8)->statistic.downloadRate = 0;
         s.peerAt(8)->statistic.uploadRate = 5;
         s.peerAt(8)->statistic.upSum = 60000;
       },
       8},
      {"full tie: the earlier peer goes", 0, 41,
       [](Slot& s) {
         // Same rate and no sums, so list order decides and index 7 goes before index 8.
         s.peerAt(7)->statistic.downloadRate = 5;
         s.peerAt(8)->statistic.downloadRate = 5;
       },
       7},
      {"version 11 at the listed source is a cache", 0, 41,
       [](Slot& s) {
         // Version 11 alone marks a cache. Because the broker lists peer 7's address as the
         // source, the mark is believed and peer 7 is kept, so the next slowest, peer 8 at 5,
         // goes.
         s.peerAt(7)->statistic.downloadRate = 1;
         s.peerAt(7)->remoteVersion = 11;
         s.peerAt(8)->statistic.downloadRate = 5;
         s.listAsSource(7);
       },
       8},
      {"top bit of id byte 2 at the listed source is a source", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         // Sets the top bit of id byte 2, the other mark that IsCacheOrSo accepts.
         s.peerAt(7)->remotePeer.peerID[2] |= 0x80;
         s.peerAt(8)->statistic.downloadRate = 5;
         s.listAsSource(7);
       },
       8},
      {"a cache mark elsewhere than the listed source is only a claim", 0, 41,
       [](Slot& s) {
         // The listed source is peer 8, so peer 7's version 11 earns it nothing and its rate of 1
         // makes it go.
         s.peerAt(7)->statistic.downloadRate = 1;
         s.peerAt(7)->remoteVersion = 11;
         s.peerAt(8)->statistic.downloadRate = 5;
         s.listAsSource(8);
       },
       7},
      {"version 11 with no source listed is only a claim", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         s.peerAt(7)->remoteVersion = 11;
       },
       7},
      {"the listed source's address on an inbound connection is only a claim", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         s.peerAt(7)->remoteVersion = 11;
         // The listed address only counts on a connection this process opened. Marked inbound,
         // peer 7 loses the protection.
         s.peerAt(7)->state = SPEER_STATE_IN;
         s.listAsSource(7);
       },
       7},
      {"younger than 20 s is kept", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         // One millisecond under 20 s, so peer 7 is kept despite the lowest rate.
         s.peerAt(7)->tmCreate = getNowTime() - 19999;
         s.peerAt(8)->statistic.downloadRate = 5;
       },
       8},
      {"20 s old may go", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         // Exactly 20000 ms is old enough, so the limit is inclusive.
         s.peerAt(7)->tmCreate = getNowTime() - 20000;
       },
       7},
      {"39 running connections: none", 0, 41,
       [](Slot& s) {
         s.peerAt(7)->statistic.downloadRate = 1;
         // Phases 2 and 0 take two connections out of the running count, which leaves 39 of the
         // 41, not over the 40 target. Nothing goes, even with a slow peer at hand.
         s.peerAt(0)->FM = 2;
         s.peerAt(1)->FM = 0;
       },
       -1},
      {"running with the header requested counts", 0, 41,
       [](Slot& s) {
         // Phase 10 counts as running just like 9, so the list stays over the target and peer 7
         // goes.
         for (int i = 0; i < 30; ++i) s.peerAt(i)->FM = 10;
         s.peerAt(7)->statistic.downloadRate = 1;
       },
       7},
      {"a handshaking slow peer may go", 0, 42,
       [](Slot& s) {
         // 41 connections still run (above 40). The 42nd, in handshake with rate 0, is the slowest
         // and may be discarded too.
         s.peerAt(41)->FM = 2;
         s.peerAt(41)->statistic.downloadRate = 0;
       },
       41},
      {"running must exceed a third of the list", 3, 9,
       [](Slot& s) {
         // With nTotalPeers 3, three of the nine connections run (indexes 0..2). That is exactly a
         // third, not more, so nothing goes.
         for (int i = 3; i < 9; ++i) s.peerAt(i)->FM = 0;
       },
       -1},
      {"more than a third running", 3, 8,
       [](Slot& s) {
         // Three running of eight is more than a third. Peer 0 has the lowest default rate, 1000,
         // and goes.
         for (int i = 3; i < 8; ++i) s.peerAt(i)->FM = 0;
       },
       0},
      {"no peer old enough", 0, 41,
       [](Slot& s) {
         // Every connection was created now, so none reaches the 20 s age.
         for (int i = 0; i < 41; ++i) s.peerAt(i)->tmCreate = getNowTime();
       },
       -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    // nTotal 0 leaves the record's default target of 40 in place.
    if (c.nTotal) s.sp->gcfg.nTotalPeers = c.nTotal;
    for (int i = 0; i < c.nPeers; ++i)
      s.addPeer((uint32_t)i, 9, kOld)->statistic.downloadRate = 1000 + 10 * (uint32_t)i;
    c.tweak(s);
    // A discard is expected to stamp statisticDiscard.tmStart with now, and no discard must leave
    // it as it was.
    uint32_t before = s.sp->statisticDiscard.tmStart;
    testing::internal::CaptureStdout();
    int r = spsc_check_discard(s.sp);
    testing::internal::GetCapturedStdout();
    if (c.victim < 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(s.sp->peers.size, c.nPeers);
      EXPECT_EQ(s.sp->peersLog.size, 0);
      EXPECT_EQ(s.sp->statisticDiscard.tmStart, before);
      // closes counts the ScriptSocket closes of the slot's own connections. No discard closes
      // none, and a discard closes exactly the victim's socket.
      EXPECT_EQ(s.closes, 0);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(s.sp->peers.size, c.nPeers - 1);
      EXPECT_FALSE(s.hasPeer((uint32_t)c.victim));
      EXPECT_TRUE(s.logged((uint32_t)c.victim));
      EXPECT_EQ(s.sp->peersLog.size, 1);
      EXPECT_EQ(s.sp->statisticDiscard.tmStart, getNowTime());
      EXPECT_EQ(s.closes, 1);
    }
  }
}

// One RATE line per peer that could go: rate (the larger direction), down, up.
TEST_F(Rules, DiscardPrintsTheRatesOfEligiblePeers) {
  Slot s;
  // A target of 2 with four running connections, so a discard is due.
  s.sp->gcfg.nTotalPeers = 2;
  s.addPeer(0, 9, 60000)->statistic.downloadRate = 700;
  speer_tag* b = s.addPeer(1, 9, 60000);
  b->statistic.downloadRate = 30;
  b->statistic.uploadRate = 400;
  s.addPeer(2, 9, 1000)->statistic.downloadRate = 1;  // too young: no line
  s.addPeer(3, 9, 60000)->remoteVersion = 11;         // the listed cache: no line
  s.listAsSource(3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_discard(s.sp), 1);
  // Peer 0: rate 700, down 700, up 0. Peer 1: the larger direction, 400, then 30 and 400. Peer 1
  // has the lowest rate and is the one removed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RATE:700:700:0\nRATE:400:30:400\n");
  EXPECT_FALSE(s.hasPeer(1));
}

TEST_F(Rules, AtMostOneDiscardPerTenSeconds) {
  Slot s;
  // 43 connections, three over the target, at rates 100+i, so peer 0 and then peer 1 are the
  // slowest.
  for (int i = 0; i < 43; ++i) s.addPeer((uint32_t)i, 9, 60000)->statistic.downloadRate = 100 + (uint32_t)i;
  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_discard(s.sp), 1);
  EXPECT_FALSE(s.hasPeer(0));
  // A second call on the same millisecond must do nothing.
  EXPECT_EQ(spsc_check_discard(s.sp), 0);
  RulesClock::advance(9999);
  // 9999 ms after the first discard is still too soon. At 10000 the next one runs and removes peer
  // 1.
  EXPECT_EQ(spsc_check_discard(s.sp), 0);
  RulesClock::advance(1);
  EXPECT_EQ(spsc_check_discard(s.sp), 1);
  EXPECT_FALSE(s.hasPeer(1));
  testing::internal::GetCapturedStdout();
  // Two discards from 43 leave 41, one still over the target, which shows the spacing and not the
  // target stopped the other calls.
  EXPECT_EQ(s.sp->peers.size, 41);
}

// Above the target the turn's checks are spaced: 1200 ms while the window
// holds at most nBlockPoorHealth blocks, 10 s above that.
TEST_F(Rules, DiscardWaitsForTheSpacingAboveTheTarget) {
  struct Case {
    const char* name;
    int held;
    uint32_t spacing;
  } cases[] = {{"poor window", 0, 1200}, {"at the health mark", 90, 1200}, {"healthy window", 91, 10000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    // 41 connections 60 s old at rates 100+i, so peer 0 is the one a due check removes.
    for (int i = 0; i < 41; ++i) s.addPeer((uint32_t)i, 9, 60000)->statistic.downloadRate = 100 + (uint32_t)i;
    s.sp->blockInfo.nblockAvailable = c.held;
    // The spacing is counted from this stamp of the last check.
    s.sp->tmCheckPeers = getNowTime();
    testing::internal::CaptureStdout();
    // One millisecond short of the spacing, the turn returns without discarding. The connections'
    // maps stay under 30 s old, so none is dropped as silent.
    RulesClock::advance(c.spacing - 1);
    EXPECT_EQ(spsc_check_peers(s.sp), 0);
    EXPECT_TRUE(s.hasPeer(0));
    RulesClock::advance(1);
    EXPECT_EQ(spsc_check_peers(s.sp), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(s.hasPeer(0));
    EXPECT_TRUE(s.logged(0));
    // The turn that ran stamps tmCheckPeers with now, which starts the next spacing.
    EXPECT_EQ(s.sp->tmCheckPeers, getNowTime());
  }
}

// ---- peersLog ----------------------------------------------------------------------

TEST_F(Rules, PeersLogEntriesLastFortySeconds) {
  Slot s;
  uint8_t a[8], b[8];
  Slot::peerId(a, 1);
  Slot::peerId(b, 2);
  ASSERT_EQ(speer_peersLog_add(s.sp, a), 0);
  // b is logged 10 s after a, so the two expire at different times.
  RulesClock::advance(10000);
  ASSERT_EQ(speer_peersLog_add(s.sp, b), 0);
  EXPECT_EQ(speer_peersLog_exist(s.sp, a), 1);
  EXPECT_EQ(speer_peersLog_exist(s.sp, (const uint8_t*)"NOBODY!!"), 0);
  // a is now 39999 ms old and still listed. After 1 ms more it expires at 40000 ms, while b at
  // 30000 ms stays.
  RulesClock::advance(29999);
  speer_peersLog_expire(s.sp);
  EXPECT_EQ(speer_peersLog_exist(s.sp, a), 1);
  RulesClock::advance(1);
  speer_peersLog_expire(s.sp);
  EXPECT_EQ(speer_peersLog_exist(s.sp, a), 0);
  EXPECT_EQ(speer_peersLog_exist(s.sp, b), 1);
  EXPECT_EQ(s.sp->peersLog.size, 1);
}

// Only a peer dropped on evidence keeps its address out, for 40 s and under
// any id or port; other log entries are its id's alone, and the address the
// broker lists for the source is never kept out.
TEST_F(Rules, EvidenceKeepsTheAddressOutUnderAnyIdForFortySeconds) {
  Slot s;
  TcpListener ep;
  uint8_t forger[8], discarded[8], holder[8];
  Slot::peerId(forger, 1);
  Slot::peerId(discarded, 2);
  Slot::peerId(holder, 3);
  uint32_t loop = htonl(INADDR_LOOPBACK), other = inet_addr("192.0.2.44");
  ASSERT_EQ(speer_peersLog_add_evidence(s.sp, forger, loop), 0);
  ASSERT_EQ(speer_peersLog_add(s.sp, discarded), 0);
  ASSERT_EQ(speer_peersLog_add_holder(s.sp, holder, other), 0);
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, loop), 1);
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, other), 0);
  // Address 0 is never kept out.
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, 0), 0);
  EXPECT_EQ(speer_peersLog_exist(s.sp, forger), 1);
  // For the time ipSource names loopback, the evidence entry does not apply; it is cleared again
  // afterwards so the checks below see the entry.
  s.sp->ipSource = loop;
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, loop), 0) << "the listed source's address";
  s.sp->ipSource = 0;

  // A candidate at that address under a new id and port is not dialled.
  s.addPeer(50);
  s.addCandidate(loopbackCandidate(60, ep.port));
  EXPECT_EQ(spsc_check_peers(s.sp), SPSC_ENOCAND);
  EXPECT_FALSE(s.hasPeer(60));
  // The refusal is counted under SPEER_REFUSED_KEPT_OUT, once for the one candidate.
  EXPECT_EQ(s.sp->nRefused[SPEER_REFUSED_KEPT_OUT], 1u);

  // The kept-out period follows gcfg.tmPeerReconnectTimeout. freshMaps keeps peer 50 from being
  // dropped as silent on the turns that follow.
  RulesClock::advance(s.sp->gcfg.tmPeerReconnectTimeout - 1);
  s.freshMaps();
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, loop), 1);
  RulesClock::advance(1);
  s.freshMaps();
  EXPECT_EQ(speer_peersLog_kept_out(s.sp, loop), 0);
  // The earlier candidate was used up by the refusal, so a new one is added.
  s.addCandidate(loopbackCandidate(60, ep.port));
  testing::internal::CaptureStdout();
  EXPECT_EQ(spsc_check_peers(s.sp), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.hasPeer(60));
}

// A discarded peer that is reported again is skipped for 40 s, then
// connected again.
TEST_F(Rules, DiscardedPeerIsReconnectedOnlyAfterFortySeconds) {
  Slot s;
  TcpListener ep;
  // 41 old connections at rates 100+i, so the discard removes and logs peer 0.
  for (int i = 0; i < 41; ++i) s.addPeer((uint32_t)i, 9, 60000)->statistic.downloadRate = 100 + (uint32_t)i;
  testing::internal::CaptureStdout();
  ASSERT_EQ(spsc_check_discard(s.sp), 1);
  ASSERT_TRUE(s.logged(0));
  s.addCandidate(loopbackCandidate(0, ep.port));
  // The refused candidate is still taken off the list, which is why each try below adds it again.
  EXPECT_EQ(spsc_check_peers(s.sp), SPSC_ENOCAND);  // 40 peers: room, but the only candidate is logged
  EXPECT_EQ(s.sp->peersList.size, 0);

  // freshMaps is needed here: without it every connection's map would now be 40 s old and the turn
  // would drop them all as silent.
  RulesClock::advance(39999);
  s.freshMaps();
  s.addCandidate(loopbackCandidate(0, ep.port));
  EXPECT_EQ(spsc_check_peers(s.sp), SPSC_ENOCAND);
  RulesClock::advance(1);
  s.freshMaps();
  s.addCandidate(loopbackCandidate(0, ep.port));
  // At exactly 40000 ms peer 0 is dialled again. That makes 41 connections, and the discard, 40 s
  // after the last one, runs on the same turn.
  EXPECT_EQ(spsc_check_peers(s.sp), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.hasPeer(0));
  // At 41 the discard ran at once: the slowest old peer went, not the new one.
  EXPECT_FALSE(s.hasPeer(1));
  EXPECT_EQ(s.sp->peers.size, 40);
}

// ---- the report to the broker --------------------------------------------------------

TEST_F(Rules, ReportConnectionEveryHundredSeconds) {
  // The link type picks the report transport: 0x10 gives TCP, while 0x20 or an unknown 0 gives
  // reliable UDP.
  struct Case {
    const char* name;
    uint32_t linkType;
    int type;
  } cases[] = {{"only TCP works", 0x10, 6}, {"UDP works", 0x20, 17}, {"link type unknown", 0, 17}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    BoundHost h(s.sp);
    ASSERT_TRUE(h.ok);
    TcpListener tcp;
    UdpProbe udp;
    s.glb->linkType = c.linkType;
    s.sp->brokerAddr.ipExternal = htonl(INADDR_LOOPBACK);
    // The broker's port matches the expected transport, so the report can be started on loopback.
    s.sp->brokerAddr.portExternal = c.type == 6 ? tcp.port : udp.port;
    peerAddr none;
    memset(&none, 0, sizeof none);
    // The connection the caller holds for the broker, on a counting socket so its close shows in
    // s.closes. It is not in sp->peers.
    speer_tag* broker = speer_new(counting_socket(&s.closes), &none, SPEER_STATE_OUT);
    speer_tag* held = broker;

    // At the start and again at 99999 ms no report is due, and the held connection is neither
    // replaced nor closed.
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    EXPECT_EQ(held, broker);
    RulesClock::advance(99999);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    EXPECT_EQ(held, broker);
    EXPECT_EQ(s.closes, 0);
    RulesClock::advance(1);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    // At 100000 ms the held connection is closed and replaced by the report connection, which
    // starts at phase 0.
    EXPECT_EQ(s.closes, 1);  // the loop's broker connection was closed
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->hook, &hook_broker_put_peer_info);
    EXPECT_EQ(held->FM, 0);
    EXPECT_EQ(held->psock->gettype(), c.type);
    // Both tmBroker and tmLastPutPeerInfo take the time of the report.
    EXPECT_EQ(s.sp->tmBroker, getNowTime());
    EXPECT_EQ(s.sp->tmLastPutPeerInfo, getNowTime());

    // The next one replaces the report connection, 100 s later.
    speer_tag* first = held;
    RulesClock::advance(50000);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    // 50 s later the report connection is kept. At 100 s it is replaced by one whose tmCreate is
    // now.
    EXPECT_EQ(held, first);
    RulesClock::advance(50000);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->tmCreate, getNowTime());  // a new connection
    EXPECT_EQ(held->hook, &hook_broker_put_peer_info);
    // The report connection is not in sp->peers, so BoundHost's teardown would not close it; the
    // test closes it here.
    speer_close(held, s.sp);
  }
}

// Both rows must fail on start: TCP to the broadcast address, and reliable UDP with no host bound.
// Each maps to its own result code.
TEST_F(Rules, ReportThatCannotStartLeavesNoBrokerConnection) {
  struct Case {
    const char* name;
    uint32_t linkType;
    int result;
  } cases[] = {{"TCP", 0x10, SPEER_REPORT_ETCP}, {"reliable UDP without a host", 0x20, SPEER_REPORT_EUDP}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    s.glb->linkType = c.linkType;
    s.sp->brokerAddr.ipExternal = htonl(INADDR_BROADCAST);  // TCP to broadcast fails at once
    s.sp->brokerAddr.portExternal = htons(3920);
    peerAddr none;
    memset(&none, 0, sizeof none);
    speer_tag* held = speer_new(counting_socket(&s.closes), &none, SPEER_STATE_OUT);
    uint32_t tmBroker = s.sp->tmBroker;
    RulesClock::advance(100000);
    // The held connection is closed and cleared even though no report connection took its place,
    // and tmBroker keeps its old value.
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), c.result);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.sp->tmBroker, tmBroker);
    // Tried again only after the next full interval.
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    RulesClock::advance(99999);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), 0);
    RulesClock::advance(1);
    EXPECT_EQ(speer_check_put_peer_info(s.sp, &held), c.result);
  }
}

// ---- time drift ------------------------------------------------------------------------

TEST_F(Rules, TimeDriftTable) {
  // The peer's start block, and how many of its first map entries are marked held.
  struct PeerMap {
    uint32_t start;
    int held;
  };
  // This slot always starts at block 1000 with a 100-block window. avail is its own held count and
  // blockTime the milliseconds per block.
  struct Case {
    const char* name;
    std::vector<PeerMap> peers;
    int avail;           // blocks this slot holds
    uint32_t blockTime;  // ms
    bool sync;
  } cases[] = {
      {"6 blocks ahead: 6000 ms", {{1006, 10}}, 10, 1000, true},
      {"6 blocks behind", {{994, 10}}, 10, 1000, true},
      {"5 blocks: 5000 ms is no drift", {{1005, 10}}, 10, 1000, false},
      {"a window size apart", {{1100, 10}}, 10, 1000, false},
      {"held plus distance reaches the window", {{1006, 95}}, 94, 1000, false},
      {"held plus distance just below it", {{1006, 93}}, 93, 1000, true},
      {"the peer holds fewer blocks", {{1006, 9}}, 10, 1000, false},
      {"a map without a start block is skipped", {{0, 50}}, 10, 1000, false},
      {"the nearest peer decides", {{1050, 10}, {1006, 10}}, 10, 1000, true},
      {"the nearest peer decides, against", {{1006, 0}, {1050, 10}}, 10, 1000, false},
      {"equal distances: the first peer", {{1006, 0}, {994, 10}}, 10, 1000, false},
      {"no peers", {}, 10, 1000, false},
      {"drift beyond 32 bits", {{1002, 10}}, 10, 0x80000000u, true},
  };
  // Worked example: start 1006 is 6 blocks ahead; at 1000 ms a block that is 6000 ms, over 5000,
  // so a sync is asked. At 1005 it is 5000 ms, which is not over. In the last row 2 blocks times
  // 0x80000000 ms is 2^32, which wraps to 0 in 32 bits, yet a sync must still be asked.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    block_info* mine = &s.sp->blockInfo;
    mine->blockStart = 1000;
    mine->nblock = 100;
    mine->nblockAvailable = c.avail;
    s.sp->streamCurrent.streamInfo.blockTime = c.blockTime;
    // Peer ids follow row order, so the first PeerMap is the first connection in the list, which
    // decides ties.
    uint32_t id = 0;
    for (const PeerMap& m : c.peers) {
      speer_tag* p = s.addPeer(id++);
      p->blockInfo.blockStart = m.start;
      p->blockInfo.nblock = 100;
      // Each peer gets a zeroed 100-entry map; only its first m.held entries are marked held.
      p->blockInfo.blockMap = (uint8_t*)calloc(100, 1);
      for (int k = 0; k < m.held; ++k) p->blockInfo.blockMap[k] = BLOCK_MAP_HELD;
    }
    getStateTimeSync();  // clears the request
    // 120 s is when the two-minute check first falls due; TimeDriftCheckedEveryTwoMinutes shows
    // that 119999 ms is too early.
    RulesClock::advance(120000);
    spdata_check_time_drift(s.sp);
    EXPECT_EQ(getStateTimeSync(), c.sync ? 1 : 0);
    // The check is stamped with now whether or not it asked for a sync.
    EXPECT_EQ(s.sp->tmLastCheckTimeDrift, getNowTime());
  }
}

TEST_F(Rules, TimeDriftCheckedEveryTwoMinutes) {
  Slot s;
  s.sp->blockInfo.blockStart = 1000;
  s.sp->blockInfo.nblock = 100;
  s.sp->streamCurrent.streamInfo.blockTime = 1000;
  speer_tag* p = s.addPeer(1);
  // Ten blocks at 1000 ms is a 10000 ms drift, which is enough to ask for a sync once the check is
  // due.
  p->blockInfo.blockStart = 1010;
  getStateTimeSync();
  // One millisecond before the two minutes, the call does nothing.
  RulesClock::advance(119999);
  spdata_check_time_drift(s.sp);
  EXPECT_EQ(getStateTimeSync(), 0);
  RulesClock::advance(1);
  spdata_check_time_drift(s.sp);
  EXPECT_EQ(getStateTimeSync(), 1);
  // Only 60 s after the last check, so no new request. The previous read cleared the old one, so 0
  // is read.
  RulesClock::advance(60000);
  spdata_check_time_drift(s.sp);
  EXPECT_EQ(getStateTimeSync(), 0);
}

// ---- predicates and the election helpers -------------------------------------------------

TEST_F(Rules, CacheOrSourceAndHeldBlocks) {
  // A connection counts as a cache or source on version 11 or on the top bit of id byte 2. Version
  // 300 in the other rows keeps the version path out of play.
  struct Case {
    const char* name;
    int version;
    int idByte;  // index of the id byte to set to value
    uint8_t value;
    bool cache;
  } cases[] = {
      {"version 11", 11, 2, 0x45, true},
      {"version 10", 10, 2, 0x45, false},
      {"id byte 2 top bit", 300, 2, 0x80, true},
      {"id byte 2 below it", 300, 2, 0x7f, false},
      {"top bit of another byte", 300, 1, 0xff, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    speer_tag t;
    memset(&t, 0, sizeof t);
    t.remoteVersion = c.version;
    // An id with a known value in every byte; one byte is then overwritten per row.
    memcpy(t.remotePeer.peerID, "PEERPEER", 8);
    t.remotePeer.peerID[c.idByte] = c.value;
    EXPECT_EQ(IsCacheOrSo(&t), c.cache);
  }

  speer_tag t;
  memset(&t, 0, sizeof t);
  // Without a map the count is 0 whatever nblock says.
  EXPECT_EQ(speer_count_nblockavailable(&t), 0);  // no map
  uint8_t map[] = {0x80, 0x81, 0x3f, 0x00, 0xff, 0x7f};
  t.blockInfo.blockMap = map;
  t.blockInfo.nblock = 6;
  EXPECT_EQ(speer_count_nblockavailable(&t), 3);
  // Only the first nblock entries are counted: with 2 the count is 2, and with 0 it is 0 even with
  // a map present.
  t.blockInfo.nblock = 2;
  EXPECT_EQ(speer_count_nblockavailable(&t), 2);
  t.blockInfo.nblock = 0;
  EXPECT_EQ(speer_count_nblockavailable(&t), 0);
}

TEST_F(Rules, MasterElectionHelpers) {
  Slot s;
  struct Case {
    const char* name;
    const char* ext;
    const char* internal;
    int priority;
  } cases[] = {
      {"another public address", "203.0.113.1", "10.0.0.1", SPEER_PRIORITY_NONE},
      {"same NAT, higher internal address", "198.51.100.7", "10.0.0.9", SPEER_PRIORITY_MASTER},
      {"same NAT, lower internal address", "198.51.100.7", "10.0.0.3", SPEER_PRIORITY_LOW},
      {"same NAT, same internal address", "198.51.100.7", "10.0.0.7", SPEER_PRIORITY_HIGH},
      {"compared in host order", "198.51.100.7", "9.0.0.8", SPEER_PRIORITY_LOW},
  };
  int internalPeers = 0;
  uint32_t id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    speer_tag* p = s.addPeer(id++);
    p->remotePeer.ipExternal = inet_addr(c.ext);
    p->remotePeer.ipInternal = inet_addr(c.internal);
    EXPECT_EQ(judgeputpriority(s.sp, p), c.priority);
    if (c.priority != SPEER_PRIORITY_NONE) ++internalPeers;
  }
  // Every row except the one at another public address counts as an internal peer, so the count is
  // 4.
  EXPECT_EQ(internalpeer_size(s.sp), internalPeers);

  // elevatemaster returns SPEER_PRIORITY_MASTER and records this process's own id and internal
  // address as pMaster.
  EXPECT_EQ(elevatemaster(s.sp), SPEER_PRIORITY_MASTER);
  EXPECT_EQ(s.sp->pMaster.ipInternal, s.sp->ipSelf);
  EXPECT_EQ(memcmp(s.sp->pMaster.peerID, s.glb->peerID, 8), 0);

  int closes = 0;
  peerAddr none;
  memset(&none, 0, sizeof none);
  ScriptSocket* sock = counting_socket(&closes);
  // A separate connection outside sp->peers, used only to capture the three messages; the test
  // closes it itself.
  speer_tag* sio = speer_new(sock, &none, SPEER_STATE_OUT);
  struct Msg {
    int (*write)(speer_tag*, speer_data*);
    uint8_t type;
    uint32_t value;
  } msgs[] = {{speer_msg_put_peer_priority, MSG_PUT_PEERPRIORITY, 48},
              {speer_msg_put_peer_master, MSG_PUT_PEERMASTER, 48},
              {speer_msg_put_have_master, MSG_PUT_HAVEMASTER, 1}};
  for (auto& m : msgs) {
    ASSERT_EQ(m.write(sio, s.sp), 0);
    // Each message is eight bytes. Across the three, only the type byte and the last byte differ,
    // and the expected values (48 and 1) fit in that last byte.
    const uint8_t want[8] = {0, 8, 1, m.type, 0, 0, 0, (uint8_t)m.value};
    EXPECT_EQ(last_sent(sock), std::string((const char*)want, 8)) << (int)m.type;
  }
  // After demoteself the priority is SPEER_PRIORITY_NONE, and the have-master message then carries
  // 0 in its last byte.
  EXPECT_EQ(demoteself(s.sp), 0);
  EXPECT_EQ(s.sp->peerpriority, SPEER_PRIORITY_NONE);
  ASSERT_EQ(speer_msg_put_have_master(sio, s.sp), 0);
  EXPECT_EQ((uint8_t)last_sent(sock)[7], 0);
  speer_close(sio, s.sp);
}

}  // namespace

namespace {

// ---- one peer's share of the slots ----------------------------------------------

// Who comes in, and who gives way, at a slot of 10 (8 + 2 inbound) with
// nPeersPerAddress 2: any address while there is room; at a full slot an
// address to its fair share (the slots over the addresses), and for a
// newcomer below it the heaviest address gives way, else whoever has done
// least lately. Connections are given by address letter (A..Z are
// 192.0.2.1..26); every connection is 60 s old, has a rate of 1000 B/s and
// was of use 1 s ago unless its row says otherwise.
TEST_F(Rules, AdmissionAtAFullSlot) {
  // Rows build connections as Conn{letter, rate, usedAgo, age, source, marked} in field order, and
  // omitted fields keep the defaults.
  struct Conn {
    char at;
    uint32_t rate = 1000;
    uint32_t usedAgo = 1000;   // ms since it delivered or was served a block
    uint32_t age = 60000;
    bool source = false;       // the source the broker listed
    bool marked = false;       // marked for deletion already
  };
  // holderDroppedAt 0 means no holder entry is logged.
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    char newcomer;
    int result;
    int victim;  // index in conns of the one that gives way, -1 none
    char holderDroppedAt = 0;  // peersLog holds a holder dropped at this address
  };
  // One connection per letter, with all defaults.
  auto many = [](std::string at) {
    std::vector<Conn> v;
    for (char c : at) v.push_back(Conn{c});
    return v;
  };
  // Takes the vector by value and returns a copy with entry i replaced, so calls can be nested.
  auto with = [](std::vector<Conn> v, int i, Conn c) {
    v[(size_t)i] = c;
    return v;
  };
  // Worked example for the fair share: with addresses A..E the ten slots give 2 each. A's seven
  // connections are the heaviest, and its least used, index 4 at rate 500, gives way instead of C
  // at rate 10. With AAAAABBBBB and A arriving the share is 5, which A already holds, so A is
  // refused.
  const std::string seven = "AAAAAAA";
  std::vector<Case> cases = {
      {"room: one address past any cap", many("AAAAAAAAA"), 'A', SPSC_ADMIT_ROOM, -1},
      {"room: a marked connection holds no slot", with(many("ABCDEFGHIJ"), 3, Conn{'D', 1000, 1000, 60000, false, true}),
       'A', SPSC_ADMIT_ROOM, -1},
      {"full: the heaviest address gives way, its least used first",
       with(with(many(seven + "BCD"), 4, Conn{'A', 500}), 8, Conn{'C', 10}), 'E', SPSC_ADMIT_GAVE_WAY, 4},
      {"full: an address at its fair share is refused", many("AAAAABBBBB"), 'A', SPSC_REFUSE_SHARE, -1},
      {"full: below its share, the heaviest still gives way", many("AAAAABBBBC"), 'C', SPSC_ADMIT_GAVE_WAY, 0},
      {"full, addresses even: whoever has done least lately",
       with(many("ABCDEFGHIJ"), 6, Conn{'G', 20}), 'K', SPSC_ADMIT_GAVE_WAY, 6},
      {"a rate not used lately counts for nothing",
       with(with(many("ABCDEFGHIJ"), 6, Conn{'G', 20}), 2, Conn{'C', 90000, 5001}), 'K', SPSC_ADMIT_GAVE_WAY, 2},
      {"on equal rates the one unused the longest",
       with(many("ABCDEFGHIJ"), 8, Conn{'I', 1000, 3000}), 'K', SPSC_ADMIT_GAVE_WAY, 8},
      {"young connections do not give way", with(many("ABCDEFGHIJ"), 1, Conn{'B', 0, 1000, 4999}), 'K',
       SPSC_ADMIT_GAVE_WAY, 0},
      {"nor does the listed source", with(many("ABCDEFGHIJ"), 5, Conn{'F', 0, 1000, 60000, true}), 'K',
       SPSC_ADMIT_GAVE_WAY, 0},
      {"all young: refused", [] {
         std::vector<Conn> v;
         for (char c : std::string("ABCDEFGHIJ")) v.push_back(Conn{c, 1000, 1000, 100});
         return v;
       }(),
       'K', SPSC_REFUSE_FULL, -1},
      {"young ones at an address over its share give way", [] {
         std::vector<Conn> v;
         for (char c : std::string("AAAAAAABCD")) v.push_back(Conn{c, 1000, 1000, c == 'A' ? 100u : 60000u});
         v[3].rate = 10;
         return v;
       }(),
       'E', SPSC_ADMIT_GAVE_WAY, 3},
      {"a dropped holder's address cannot take a place straight back", many("ABCDEFGHIJ"), 'K', SPSC_REFUSE_FULL, -1,
       'K'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    // 8 + 2 makes a slot of ten. nPeersPerAddress 2 does not cap the "room" row, where one address
    // holds nine.
    s.sp->gcfg.nTotalPeers = 8;
    s.sp->gcfg.nConnectPeers = 2;
    s.sp->gcfg.nPeersPerAddress = 2;
    std::vector<speer_tag*> made;
    for (size_t i = 0; i < c.conns.size(); ++i) {
      const Conn& k = c.conns[i];
      speer_tag* p = s.addPeer((uint32_t)(100 + i), 9, k.age);
      // Every connection is inbound unless it is the source; a marked one also has
      // SPEER_STATE_DELETE and no longer holds a slot.
      p->state = SPEER_STATE_IN | (k.marked ? SPEER_STATE_DELETE : 0);
      ((ScriptSocket*)p->psock)->peer.sin_addr.s_addr = htonl(0xC0000200u + (uint32_t)(k.at - 'A' + 1));
      p->statistic.downloadRate = k.rate;
      p->tmLastUseful = getNowTime() - k.usedAgo;
      // The source must be an outbound connection with the cache mark, listed at its socket's
      // address and port.
      if (k.source) {
        p->state = SPEER_STATE_OUT;
        p->remoteVersion = 11;
        ScriptSocket* cs = (ScriptSocket*)p->psock;
        s.sp->ipSource = cs->peer.sin_addr.s_addr;
        s.sp->portSource = cs->peer.sin_port;
      }
      made.push_back(p);
    }
    uint32_t ip = htonl(0xC0000200u + (uint32_t)(c.newcomer - 'A' + 1));
    // The entry uses a fixed id; only its address matters to admission.
    if (c.holderDroppedAt)
      speer_peersLog_add_holder(s.sp, (const uint8_t*)"HOLDER!!",
                                htonl(0xC0000200u + (uint32_t)(c.holderDroppedAt - 'A' + 1)));
    int logBefore = s.sp->peersLog.size;
    // spsc_admit gets no connection, only the newcomer's address.
    EXPECT_EQ(spsc_admit(s.sp, nullptr, ip), c.result);
    // Giving way marks the connection for deletion and leaves it in the list. So exactly the
    // victim plus any row already marked must carry the flag.
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ((made[i]->state & SPEER_STATE_DELETE) != 0, (int)i == c.victim || c.conns[i].marked) << "connection " << i;
    // The one that gave way is logged with its address: it does not take a
    // place back at once.
    EXPECT_EQ(s.sp->peersLog.size, logBefore + (c.victim >= 0 ? 1 : 0));
    if (c.victim >= 0) {
      uint32_t vip = ((ScriptSocket*)made[(size_t)c.victim]->psock)->peer.sin_addr.s_addr;
      // The new log entry is appended at the tail of peersLog and carries the victim's socket
      // address.
      EXPECT_EQ(((const peerAddrLog*)s.sp->peersLog.tail->pdata)->ip, vip);
    }
  }
}

// The connections a channel opens itself: while the slot has room for its
// connections and the candidates of other addresses, any address is dialled
// (peers behind our own NAT); past that an address gets its fair share of
// nTotalPeers, so a peer that names many ports of one address cannot fill
// the slot once other addresses compete. Connections not yet connected count by the
// address dialled; the source the broker listed is dialled all the same.
TEST_F(Rules, OutboundConnectionsPerAddress) {
  struct Case {
    const char* name;
    // The rows place loopback against many other addresses: with 38 others, 2 connections at
    // loopback is its fair share and 1 is below it. With one other address or twenty, the slot
    // still has room for all, so loopback may go past nPeersPerAddress.
    int outbound;       // connections we opened to 127.0.0.1, connected
    int dialling;       // ... still being set up (no peer address yet)
    int inbound;        // connections from 127.0.0.1
    int others;         // connections at as many other addresses
    bool listedSource;  // the candidate is the listed source
    bool dialled;
  } cases[] = {
      {"few addresses: past nPeersPerAddress", 5, 0, 0, 1, false, true},
      {"at its fair share, room for all", 2, 0, 0, 20, false, true},
      {"many addresses: at its fair share", 2, 0, 0, 38, false, false},
      {"many addresses: below it", 1, 0, 0, 38, false, true},
      {"one still being set up counts", 1, 1, 0, 38, false, false},
      {"inbound ones count", 1, 0, 1, 38, false, false},
      {"the listed source", 2, 0, 0, 38, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    s.sp->gcfg.nPeersPerAddress = 2;
    TcpListener ep;
    uint32_t id = 0;
    // Every connection names loopback in remotePeer. Connected ones also have a loopback socket
    // address. Ones still dialling have an AF_UNSPEC socket, so only the dialled address in
    // remotePeer ties them to loopback.
    auto add = [&](int n, int state, bool connected) {
      for (int k = 0; k < n; ++k) {
        speer_tag* p = s.addPeer(id++);
        p->state = state;
        p->remotePeer.ipExternal = htonl(INADDR_LOOPBACK);
        ScriptSocket* sock = (ScriptSocket*)p->psock;
        if (connected)
          sock->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
          sock->peer.sin_family = AF_UNSPEC;
      }
    };
    add(c.outbound, SPEER_STATE_OUT, true);
    add(c.dialling, SPEER_STATE_OUT, false);
    add(c.inbound, SPEER_STATE_IN, true);
    // Ids 200..237 give 192.0.2.200..237 through addrOf, one distinct address per connection.
    for (int k = 0; k < c.others; ++k) s.addPeer(200 + (uint32_t)k);  // 192.0.2.x
    int before = s.sp->peers.size;
    peerAddr cand = loopbackCandidate(100, ep.port);
    if (c.listedSource) {
      s.sp->ipSource = cand.ipExternal;
      s.sp->portSource = cand.portExternal;
    }
    s.addCandidate(cand);
    testing::internal::CaptureStdout();
    int r = spsc_check_peers(s.sp);
    testing::internal::GetCapturedStdout();
    // The candidate is used up either way. A refusal is counted under SPEER_REFUSED_ADDRESS and a
    // dial is not.
    EXPECT_EQ(r, c.dialled ? 0 : SPSC_ENOCAND);
    EXPECT_EQ(s.sp->peers.size, before + (c.dialled ? 1 : 0));
    EXPECT_EQ(s.sp->peersList.size, 0);
    EXPECT_EQ(s.sp->nRefused[SPEER_REFUSED_ADDRESS], c.dialled ? 0u : 1u);
  }
}

// While the slot holds nTotalPeers connections, a running peer that for
// tmPeerIdleTimeout neither delivered a block nor had one served is dropped,
// whatever maps it sends; the source the broker listed is kept.
TEST_F(Rules, IdlePeersGoWhileTheSlotIsFull) {
  struct Case {
    const char* name;
    // peers is the slot's size, against the default target of 40; idleMs is how long since peer 5
    // was last of use.
    int peers;
    uint32_t idleMs;
    int fm;
    bool listedSource;
    bool dropped;
  } cases[] = {
      {"idle past the limit in a full slot", 40, 60001, 9, false, true},
      {"idle just at the limit", 40, 60000, 9, false, false},
      {"a slot with room keeps it", 39, 600000, 9, false, false},
      {"a connection still in its hand-shake", 40, 600000, 2, false, false},
      {"the listed source", 40, 600000, 9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    // All connections are 600 s old and were of use just now, so only peer 5, changed below, can
    // be idle.
    for (int i = 0; i < c.peers; ++i) s.addPeer((uint32_t)i, 9, 600000);
    speer_tag* p = s.peerAt(5);
    p->FM = c.fm;
    // Fresh maps keep peer 5 from the silent drop, so only the idle rule can remove it.
    p->tmLastBlockStatus = getNowTime();  // its maps are fresh
    p->tmLastUseful = getNowTime() - c.idleMs;
    if (c.listedSource) {
      p->remoteVersion = 11;
      s.listAsSource(5);
    }
    // Only the drop rules run, with no admission or discard.
    spsc_drop_silent(s.sp);
    EXPECT_EQ(s.hasPeer(5), !c.dropped);
    EXPECT_EQ(s.sp->peers.size, c.peers - (c.dropped ? 1 : 0));
    // An idle drop is counted under SPEER_REFUSED_IDLE.
    EXPECT_EQ(s.sp->nRefused[SPEER_REFUSED_IDLE], c.dropped ? 1u : 0u);
  }
  // Without any block yet, the age of the connection counts.
  Slot s;
  // tmLastUseful 0 means no block yet, so idleness is counted from tmCreate. Every connection is
  // 60001 ms old except peer 0, which becomes 1000 ms old on the next line.
  for (int i = 0; i < 40; ++i) s.addPeer((uint32_t)i, 9, 60001)->tmLastUseful = 0;
  s.peerAt(0)->tmCreate = getNowTime() - 1000;
  spsc_drop_silent(s.sp);
  EXPECT_TRUE(s.hasPeer(0));
  // The slot was full at 40, so exactly one idle connection goes; at 39 it has room and the rest
  // stay.
  EXPECT_EQ(s.sp->peers.size, 39) << "dropped until the slot had room";
}

}  // namespace
