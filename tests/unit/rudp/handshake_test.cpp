// Connection set-up on the simulated network: direct and relayed, the
// retransmission schedule and the set-up time-out.
#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);
const RudpAddress kR = rudp_sim_address(203, 0, 113, 3, 4000);

struct Capture {
  struct Item {
    uint32_t time;
    RudpAddress from, to;
    std::vector<uint8_t> bytes;
  };
  RudpSim* sim = nullptr;
  std::vector<Item> items;
  // Drop datagrams from this host to that host (0 = none).
  uint32_t dropFrom = 0, dropTo = 0;
  bool dropAllFrom = false;

  static int hook(void* context, const RudpAddress* from, const RudpAddress* to, const uint8_t* data, size_t length) {
    Capture* c = (Capture*)context;
    c->items.push_back({rudp_sim_now(c->sim), *from, *to, std::vector<uint8_t>(data, data + length)});
    if (c->dropAllFrom && from->host == c->dropFrom) return 1;
    return c->dropFrom != 0 && from->host == c->dropFrom && to->host == c->dropTo;
  }
  void attach(RudpSim* s) {
    sim = s;
    rudp_sim_set_hook(s, hook, this);
  }
  // Datagrams from -> to whose first command has this code.
  std::vector<uint32_t> times(uint32_t from, uint32_t to, uint8_t code) const {
    std::vector<uint32_t> out;
    for (const Item& i : items)
      if (i.from.host == from && i.to.host == to && i.bytes.size() >= 24 && i.bytes[12] == code) out.push_back(i.time);
    return out;
  }
};

TEST(RudpHandshake, DirectConnectCompletesOnBothSides) {
  World w;
  RudpHost* a = w.add(kA);
  RudpHost* b = w.add(kB);
  RudpPeer* pa = rudp_host_connect(a, &kB, 2);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->state, RUDP_PEER_STATE_CONNECTING);
  EXPECT_EQ(pa->cwnd, 1300u);  // public destination
  EXPECT_EQ(pa->stateExtra & RUDP_PEER_STATE_EXTRA_SEIZED, (uint32_t)RUDP_PEER_STATE_EXTRA_SEIZED);
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_CONNECT) == 1 && w.count(b, RUDP_EVENT_TYPE_CONNECT) == 1; }, 2000));
  RudpPeer* pb = rudp_host_accept(b);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(rudp_host_accept(b), nullptr);
  EXPECT_EQ(pa->state, RUDP_PEER_STATE_CONNECTED);
  EXPECT_EQ(pb->state, RUDP_PEER_STATE_CONNECTED);
  EXPECT_EQ(pb->stateExtra, (uint32_t)RUDP_PEER_STATE_EXTRA_SEIZED);
  EXPECT_EQ(pa->outgoingPeerID, pb->incomingPeerID);
  EXPECT_EQ(pb->outgoingPeerID, pa->incomingPeerID);
  EXPECT_EQ(pa->challenge, pb->challenge);
  EXPECT_EQ(pb->channelCount, 2u);
  // A learns its address as B saw it.
  RudpAddress ext;
  rudp_peer_sockname_external(pa, &ext);
  EXPECT_EQ(ext.host, kA.host);
  EXPECT_EQ(ext.port, kA.port);
  EXPECT_EQ(a->addressExternal.host, kA.host);

  // Data both ways.
  ASSERT_EQ(rudp_peer_send(pa, 1, makePacket(100, 1)), 0);
  ASSERT_EQ(rudp_peer_send(pb, 1, makePacket(3000, 2)), 0);
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_RECEIVE) == 1 && w.count(b, RUDP_EVENT_TYPE_RECEIVE) == 1; }, 2000));
  for (const Seen& s : w.events) {
    if (s.type != RUDP_EVENT_TYPE_RECEIVE) continue;
    EXPECT_EQ(s.channelID, 1);
    EXPECT_EQ(s.data.size(), s.host == a ? 3000u : 100u);
  }
}

// The unanswered set-up: sent at 0, T, 3T, 7T, 15T and 31T (T = 300 ms,
// the first time-out of a fresh slot) and given up at 63T.
TEST(RudpHandshake, UnansweredDirectConnectRetransmitsAndTimesOutAt63T) {
  World w;
  Capture cap;
  cap.attach(w.sim);
  RudpHost* a = w.add(kA);
  RudpPeer* pa = rudp_host_connect(a, &kB, 2);  // nobody at kB
  ASSERT_NE(pa, nullptr);
  uint32_t t0 = rudp_sim_now(w.sim) + 1;
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_DISCONNECT) == 1; }, 30000));
  std::vector<uint32_t> sends = cap.times(kA.host, kB.host, RUDP_PROTOCOL_COMMAND_CONNECT);
  std::vector<uint32_t> expected;
  for (uint32_t k : {0u, 1u, 3u, 7u, 15u, 31u}) expected.push_back(t0 + k * 300);
  EXPECT_EQ(sends, expected);
  EXPECT_EQ(rudp_sim_now(w.sim), t0 + 63 * 300);
  EXPECT_EQ(w.events.back().peer, pa);
  EXPECT_EQ(pa->state, RUDP_PEER_STATE_DISCONNECTED);
  // The socket still holds the slot: it is not free until disconnected.
  EXPECT_NE(rudp_host_connect(a, &kB, 2), pa);
}

TEST(RudpHandshake, UnansweredRelayedConnectRetransmitsAndTimesOutAt63T) {
  World w;
  Capture cap;
  cap.attach(w.sim);
  RudpHost* a = w.add(kA);
  RudpPeer* pa = rudp_host_relay_connect(a, &kB, 2, &kR);  // no relay, no destination
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->cwnd, 1300u);
  uint32_t t0 = rudp_sim_now(w.sim) + 1;
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_DISCONNECT) == 1; }, 30000));
  std::vector<uint32_t> expected;
  for (uint32_t k : {0u, 1u, 3u, 7u, 15u, 31u}) expected.push_back(t0 + k * 300);
  EXPECT_EQ(cap.times(kA.host, kR.host, RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW), expected);
  EXPECT_EQ(cap.times(kA.host, kB.host, RUDP_PROTOCOL_COMMAND_CONNECT), expected);
  EXPECT_EQ(rudp_sim_now(w.sim), t0 + 63 * 300);
  // Every request to the relay is a datagram of its own: 12 + 62 bytes.
  for (const Capture::Item& i : cap.items)
    if (i.to.host == kR.host) {
      EXPECT_EQ(i.bytes.size(), 74u);
    }
}

// Three hosts on public addresses; S's direct datagrams to D are dropped, so
// only the relay path can bring the connection up.
TEST(RudpHandshake, RelayedConnectThroughRelayWhenDirectPathDrops) {
  World w;
  Capture cap;
  cap.attach(w.sim);
  RudpHost* s = w.add(kA);
  RudpHost* d = w.add(kB);
  RudpHost* r = w.add(kR);
  cap.dropFrom = kA.host;
  cap.dropTo = kB.host;
  RudpPeer* ps = rudp_host_relay_connect(s, &kB, 2, &kR);
  ASSERT_NE(ps, nullptr);
  ASSERT_TRUE(w.runUntil([&] { return w.count(s, RUDP_EVENT_TYPE_CONNECT) == 1; }, 5000));
  // S is connected; D completes once S's acknowledgement reaches it, which
  // needs the direct path: open it now.
  cap.dropFrom = 0;
  ASSERT_TRUE(w.runUntil([&] { return w.count(d, RUDP_EVENT_TYPE_CONNECT) == 1; }, 5000));
  RudpPeer* pd = rudp_host_accept(d);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->address.host, kA.host);
  EXPECT_EQ(pd->address.port, kA.port);
  EXPECT_EQ(ps->myExternal.host, kA.host);  // as the relay reported it
  EXPECT_EQ(ps->myExternal.port, kA.port);
  EXPECT_EQ(w.count(r, RUDP_EVENT_TYPE_CONNECT), 0);  // the relay keeps no slot
  for (size_t i = 0; i < r->peerCount; ++i) EXPECT_EQ(r->peers[i].state, RUDP_PEER_STATE_DISCONNECTED);
  // The relay forwarded exactly one request, as RELAY_CONNECT with S's
  // address filled in, keeping S's challenge.
  std::vector<const Capture::Item*> forwards;
  for (const Capture::Item& i : cap.items)
    if (i.from.host == kR.host && i.to.host == kB.host) forwards.push_back(&i);
  ASSERT_EQ(forwards.size(), 1u);
  const std::vector<uint8_t>& f = forwards[0]->bytes;
  ASSERT_EQ(f.size(), 74u);
  EXPECT_EQ(f[12], RUDP_PROTOCOL_COMMAND_RELAY_CONNECT);
  EXPECT_EQ(0, memcmp(&f[12 + 50], &kA.host, 4));
  EXPECT_EQ((f[12 + 54] << 8) | f[12 + 55], kA.port);
  EXPECT_EQ(0, memcmp(&f[8], &ps->challenge, 4));
  // Data flows.
  ASSERT_EQ(rudp_peer_send(ps, 1, makePacket(10, 3)), 0);
  ASSERT_EQ(rudp_peer_send(pd, 1, makePacket(10, 4)), 0);
  ASSERT_TRUE(w.runUntil([&] { return w.count(s, RUDP_EVENT_TYPE_RECEIVE) == 1 && w.count(d, RUDP_EVENT_TYPE_RECEIVE) == 1; }, 3000));
}

// Two private networks behind NAT boxes and a public relay.  D keeps a
// connection to R, so D's box maps D towards R; S connects to D's public
// address through R.
struct NatWorld {
  World w;
  RudpAddress sIn = rudp_sim_address(10, 0, 1, 2, 5000);
  RudpAddress dIn = rudp_sim_address(192, 168, 7, 2, 6000);
  uint32_t sPub = rudp_sim_ip(198, 51, 100, 1);
  uint32_t dPub = rudp_sim_ip(198, 51, 100, 2);
  RudpSimNat* natS;
  RudpSimNat* natD;
  RudpHost* s;
  RudpHost* d;
  RudpHost* r;
  RudpAddress dPublic{};

  explicit NatWorld(RudpSimNatType sType) {
    natS = rudp_sim_nat_create(w.sim, sPub, sType);
    rudp_sim_nat_add_inside(natS, sIn.host);
    natD = rudp_sim_nat_create(w.sim, dPub, RUDP_SIM_NAT_PORT_RESTRICTED);
    rudp_sim_nat_add_inside(natD, dIn.host);
    s = w.add(sIn);
    d = w.add(dIn);
    r = w.add(kR);
  }
  // D (and S) hold connections to R; D learns its public address from R.
  void reachRelay() {
    RudpPeer* dr = rudp_host_connect(d, &kR, 2);
    RudpPeer* sr = rudp_host_connect(s, &kR, 2);
    ASSERT_TRUE(w.runUntil([&] {
      return dr->state == RUDP_PEER_STATE_CONNECTED && sr->state == RUDP_PEER_STATE_CONNECTED;
    }, 3000));
    dPublic = d->addressExternal;
    ASSERT_EQ(dPublic.host, dPub);
    while (rudp_host_accept(r) != nullptr) {
    }
  }
};

TEST(RudpHandshake, NatBoxesDirectConnectFailsRelayedSucceeds) {
  NatWorld n(RUDP_SIM_NAT_PORT_RESTRICTED);
  n.reachRelay();
  // Direct: D's box drops S's CONNECT, S gives up.
  RudpPeer* direct = rudp_host_connect(n.s, &n.dPublic, 2);
  ASSERT_TRUE(n.w.runUntil([&] { return direct->state == RUDP_PEER_STATE_DISCONNECTED; }, 30000));
  EXPECT_EQ(n.w.count(n.d, RUDP_EVENT_TYPE_CONNECT), 1);  // only its own connection to R
  rudp_peer_disconnect(direct);

  RudpPeer* ps = rudp_host_relay_connect(n.s, &n.dPublic, 2, &kR);
  ASSERT_NE(ps, nullptr);
  ASSERT_TRUE(n.w.runUntil([&] { return n.w.count(n.d, RUDP_EVENT_TYPE_CONNECT) == 2; }, 5000));
  EXPECT_EQ(ps->state, RUDP_PEER_STATE_CONNECTED);
  RudpPeer* pd = rudp_host_accept(n.d);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->address.host, n.sPub);
  // S learns its public address (the box's) from D's VERIFY_CONNECT.
  EXPECT_EQ(ps->myExternal.host, n.sPub);
  EXPECT_EQ(ps->myExternal.port, pd->address.port);
  ASSERT_EQ(rudp_peer_send(ps, 1, makePacket(2000, 5)), 0);
  ASSERT_EQ(rudp_peer_send(pd, 1, makePacket(2000, 6)), 0);
  ASSERT_TRUE(n.w.runUntil([&] {
    return n.w.count(n.s, RUDP_EVENT_TYPE_RECEIVE) == 1 && n.w.count(n.d, RUDP_EVENT_TYPE_RECEIVE) == 1;
  }, 3000));
}

TEST(RudpHandshake, SymmetricNatDefeatsTheRelayedConnect) {
  NatWorld n(RUDP_SIM_NAT_SYMMETRIC);
  n.reachRelay();
  RudpPeer* ps = rudp_host_relay_connect(n.s, &n.dPublic, 2, &kR);
  ASSERT_NE(ps, nullptr);
  ASSERT_TRUE(n.w.runUntil([&] { return ps->state == RUDP_PEER_STATE_DISCONNECTED; }, 30000));
  EXPECT_EQ(n.w.count(n.s, RUDP_EVENT_TYPE_DISCONNECT), 1);
  EXPECT_EQ(rudp_sim_nat_mapping_count(n.natS), 2u);  // one towards R, one towards D
}

}  // namespace
