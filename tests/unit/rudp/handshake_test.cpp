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

}  // namespace
