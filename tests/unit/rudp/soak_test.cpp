// Loss, duplication and reordering in both directions: every packet arrives
// exactly once and in order.
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);

// Message i of a direction: its length and bytes follow from (i, salt).
size_t messageLength(uint32_t i) {
  static const size_t sizes[] = {1, 7, 100, 1276, 1277, 3000, 9000, 65535, 40, 500};
  return sizes[i % 10];
}
uint8_t messageByte(uint32_t i, size_t k, uint8_t salt) { return (uint8_t)(i * 31 + k * 7 + salt); }

struct Direction {
  RudpPeer* from;
  uint8_t salt;
  uint32_t sent = 0;
  uint32_t received = 0;
  bool ok = true;
};

// `lossBack` is the loss from B to A (the acknowledgements of A's data).
void runSoak(uint64_t seed, double loss, double duplicate, double reorder, uint32_t messages, double lossBack = -1) {
  World w(seed);
  RudpSimLink link{loss, duplicate, reorder, 5, 30};
  RudpSimLink back{lossBack < 0 ? loss : lossBack, duplicate, reorder, 5, 30};
  RudpHost* a = w.add(kA);
  RudpHost* b = w.add(kB);
  RudpPeer* pa = rudp_host_connect(a, &kB, 2);
  RudpPeer* pb = nullptr;
  ASSERT_TRUE(w.runUntil([&] { return (pb = pb ? pb : rudp_host_accept(b)) != nullptr && pa->state == RUDP_PEER_STATE_CONNECTED; }, 5000));
  rudp_sim_set_link(w.sim, kA.host, kB.host, &link);
  rudp_sim_set_link(w.sim, kB.host, kA.host, &back);

  Direction ab{pa, 11}, ba{pb, 99};
  w.takePackets = false;
  auto pump = [&](Direction& d) {
    while (d.sent < messages && rudp_peer_send_ready(d.from)) {
      size_t length = messageLength(d.sent);
      RudpPacket* p = rudp_packet_create(nullptr, length, RUDP_PACKET_FLAG_RELIABLE);
      for (size_t k = 0; k < length; ++k) p->data[k] = messageByte(d.sent, k, d.salt);
      if (rudp_peer_send(d.from, 1, p) != 0) {
        rudp_packet_destroy(p);
        break;
      }
      d.sent++;
    }
  };
  auto take = [&](RudpPeer* at, Direction& d) {
    while (RudpPacket* p = rudp_peer_receive(at, 1)) {
      uint32_t i = d.received++;
      if (p->dataLength != messageLength(i)) {
        d.ok = false;
      } else {
        for (size_t k = 0; k < p->dataLength; ++k)
          if (p->data[k] != messageByte(i, k, d.salt)) {
            d.ok = false;
            break;
          }
      }
      rudp_packet_destroy(p);
    }
  };
  for (uint32_t t = 0; t < 600000 && (ab.received < messages || ba.received < messages); ++t) {
    pump(ab);
    pump(ba);
    rudp_sim_advance(w.sim, 1);
    for (RudpHost* h : {a, b}) {
      RudpEvent e;
      for (int guard = 0; guard < 1000 && rudp_host_service(h, &e, 0) > 0; ++guard) {
        ASSERT_NE(e.type, RUDP_EVENT_TYPE_DISCONNECT) << "connection lost at t=" << t;
        if (e.type == RUDP_EVENT_TYPE_RECEIVE) {
          if (e.peer == pb) take(pb, ab);
          if (e.peer == pa) take(pa, ba);
        }
      }
    }
    ASSERT_TRUE(ab.ok && ba.ok) << "corrupt or out-of-order packet";
  }
  EXPECT_EQ(ab.received, messages);
  EXPECT_EQ(ba.received, messages);
  EXPECT_GT(rudp_sim_datagrams_dropped(w.sim), 0u);
  // Nothing is left behind once everything is through.
  w.step(2000);
  EXPECT_EQ(pa->reliableDataInTransit + pa->reliableDataInOutgoing, 0u);
  EXPECT_EQ(pb->incomingDataQueued, 0u);
  EXPECT_EQ(rudp_peer_receive(pb, 1), nullptr);
}

TEST(RudpSoak, TenPercentLossDuplicationAndReordering) { runSoak(1, 0.10, 0.10, 0.20, 120); }

TEST(RudpSoak, TwentyPercentLossBothWays) { runSoak(2, 0.20, 0.05, 0.30, 100); }

// Heavy loss one way; a command is lost for good only after 11 failed
// sends, so the other way is kept lighter.
TEST(RudpSoak, ThirtyPercentLossOneWay) { runSoak(4, 0.30, 0.05, 0.30, 100, 0.05); }

TEST(RudpSoak, HeavyDuplicationAndReordering) { runSoak(3, 0.02, 0.40, 0.60, 120); }

}  // namespace
