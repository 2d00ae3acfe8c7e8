// The host's index of the slots in use and its counts of held commands and
// zombie slots follow every way a slot is taken and let go.
#include <random>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);

// The index is the non-DISCONNECTED slots in slot order; the counts match
// the slots' lists and states.
::testing::AssertionResult consistent(RudpHost* h) {
  std::vector<RudpPeer*> expected;
  size_t held = 0, zombies = 0;
  for (size_t i = 0; i < h->peerCount; ++i) {
    RudpPeer* p = &h->peers[i];
    if (p->state != RUDP_PEER_STATE_DISCONNECTED) expected.push_back(p);
    if (p->state == RUDP_PEER_STATE_ZOMBIE) ++zombies;
    for (size_t c = 0; c < p->channelCount; ++c)
      held += rudp_list_size(&p->channels[c].incomingReliableCommands) +
              rudp_list_size(&p->channels[c].incomingUnreliableCommands);
  }
  if (std::vector<RudpPeer*>(h->activePeers, h->activePeers + h->activeCount) != expected)
    return ::testing::AssertionFailure() << "index holds " << h->activeCount << " slots, " << expected.size()
                                         << " in use";
  if (h->incomingCommands != held)
    return ::testing::AssertionFailure() << "held " << h->incomingCommands << " != " << held;
  if (h->zombieCount != zombies) return ::testing::AssertionFailure() << "zombies " << h->zombieCount << " != " << zombies;
  return ::testing::AssertionSuccess();
}

// Random connects from either side, sends, reads, disconnects from either
// side, silent peers (the other side stops answering, so the slot times out)
// and lossy links, over a few seeds; both hosts stay consistent after every
// step, and a slot with data is still served wherever it sits.
TEST(RudpIndex, FollowsEverySlotChange) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    World w(seed);
    w.takePackets = false;
    w.alwaysIo = true;
    RudpHost* a = w.add(kA, 12);
    RudpHost* b = w.add(kB, 12);
    RudpSimLink link{0.05, 0.02, 0.05, 3, 10};
    rudp_sim_set_default_link(w.sim, &link);
    std::mt19937_64 random(seed);
    std::vector<RudpPeer*> mine;  // slots this test holds (disconnected when let go)
    size_t delivered = 0;
    for (int step = 0; step < 3000; ++step) {
      RudpHost* h = random() % 2 ? a : b;
      RudpHost* other = h == a ? b : a;
      switch (random() % 8) {
        case 0: {
          RudpAddress to = other == a ? kA : kB;
          if (RudpPeer* p = rudp_host_connect(h, &to, 2)) mine.push_back(p);
          break;
        }
        case 1:
          if (RudpPeer* p = rudp_host_accept(h)) mine.push_back(p);
          break;
        case 2:
          if (!mine.empty()) {
            size_t k = random() % mine.size();
            rudp_peer_disconnect(mine[k]);
            mine.erase(mine.begin() + (long)k);
          }
          break;
        case 3:
          for (RudpPeer* p : mine)
            if (p->state == RUDP_PEER_STATE_CONNECTED && rudp_peer_send_ready(p)) {
              RudpPacket* packet = makePacket(1 + random() % 3000, (uint8_t)step);
              if (rudp_peer_send(p, 1, packet) != 0) rudp_packet_destroy(packet);
            }
          break;
        case 4:
          for (RudpHost* x : {a, b})
            for (size_t i = 0; i < x->peerCount; ++i)
              while (RudpPacket* packet = rudp_peer_receive(&x->peers[i], 1)) {
                ++delivered;
                rudp_packet_destroy(packet);
              }
          break;
        default:
          w.step(1 + (uint32_t)(random() % 200));
          break;
      }
      ASSERT_TRUE(consistent(a)) << "step " << step;
      ASSERT_TRUE(consistent(b)) << "step " << step;
    }
    EXPECT_GT(delivered, 0u);
    for (RudpPeer* p : mine) rudp_peer_disconnect(p);
    w.step(30000);
    for (RudpHost* x : {a, b})
      for (size_t i = 0; i < x->peerCount; ++i)
        while (RudpPacket* packet = rudp_peer_receive(&x->peers[i], 1)) rudp_packet_destroy(packet);
    w.step(100000);
    EXPECT_TRUE(consistent(a));
    EXPECT_TRUE(consistent(b));
  }
}

// A connection on the last slot of a large host is served like one on the
// first: the index, not a scan, finds it.
TEST(RudpIndex, LastSlotIsServed) {
  World w;
  RudpHost* a = w.add(kA, 128);
  RudpHost* b = w.add(kB, 128);
  std::vector<RudpPeer*> held;
  for (int i = 0; i < 127; ++i) {
    RudpAddress nowhere = rudp_sim_address(198, 51, 100, (uint8_t)(i + 1), 4000);
    held.push_back(rudp_host_connect(a, &nowhere, 2));
    ASSERT_NE(held.back(), nullptr);
  }
  RudpPeer* last = rudp_host_connect(a, &kB, 2);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->incomingPeerID, 127);
  ASSERT_TRUE(w.runUntil([&] { return last->state == RUDP_PEER_STATE_CONNECTED; }, 3000));
  for (RudpPeer* p : held) rudp_peer_disconnect(p);
  EXPECT_EQ(a->activeCount, 1u);
  EXPECT_TRUE(consistent(a));
  RudpPeer* pb = rudp_host_accept(b);
  ASSERT_NE(pb, nullptr);
  ASSERT_EQ(rudp_peer_send(pb, 1, makePacket(100, 1)), 0);
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_RECEIVE) == 1; }, 3000));
}

}  // namespace
