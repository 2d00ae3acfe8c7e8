// A listener under a steady flood of CONNECTs from spoofed addresses still
// accepts a real peer, carries its data, and connects out itself.
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kD = rudp_sim_address(203, 0, 113, 2, 4000);    // the flooded listener
const RudpAddress kL = rudp_sim_address(203, 0, 113, 1, 4000);    // a real peer connecting to it
const RudpAddress kO = rudp_sim_address(203, 0, 113, 3, 4000);    // a host it connects to
const RudpAddress kS = rudp_sim_address(203, 0, 113, 66, 4000);   // one busy source

std::vector<uint8_t> connectDatagram(uint32_t challenge) {
  RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_CONNECT, 0xFF, 1, 44, 1);
  c.connect.outgoingPeerID = 0;
  c.connect.mtu = 1300;
  c.connect.windowSize = 1300;
  c.connect.channelCount = 2;
  c.connect.packetThrottleInterval = 5000;
  c.connect.packetThrottleAcceleration = 2;
  c.connect.packetThrottleDeceleration = 2;
  std::vector<uint8_t> bytes(12 + 44);
  RudpProtocolHeader h = {0xFFFF, 0, 1, 1000, challenge};
  rudp_protocol_encode_header(&h, bytes.data());
  rudp_protocol_encode_command(&c, bytes.data() + 12);
  return bytes;
}

struct Flood {
  World w;
  RudpHost* d;
  RudpHost* l;
  RudpHost* o;
  uint32_t rate;  // CONNECTs a second
  uint64_t injected = 0;
  uint32_t elapsed = 0;

  explicit Flood(uint32_t perSecond) : rate(perSecond) {
    d = w.add(kD, 128);
    l = w.add(kL, 8);
    o = w.add(kO, 8);
  }
  // One virtual millisecond: the CONNECTs due, then every host serviced.
  void tick() {
    uint64_t due = (uint64_t)(elapsed + 1) * rate / 1000;
    for (; injected < due; ++injected) {
      uint32_t i = (uint32_t)injected;
      RudpAddress from = rudp_sim_address(198, 51, (uint8_t)(i / 250 % 250), (uint8_t)(i % 250 + 1),
                                          (uint16_t)(1024 + i % 50000));
      std::vector<uint8_t> bytes = connectDatagram(0x9E3779B9u * (i + 1));
      rudp_sim_inject(w.sim, &from, &kD, bytes.data(), bytes.size());
    }
    ++elapsed;
    w.step(1);
  }
  bool runUntil(const std::function<bool()>& done, uint32_t limit) {
    for (uint32_t i = 0; i < limit; ++i) {
      if (done()) return true;
      tick();
    }
    return done();
  }
  // A real peer connects, sends 1 MB in 60000-byte packets and disconnects;
  // true when the listener accepted it and took every byte.
  bool peerConnectsAndSends() {
    RudpPeer* pl = rudp_host_connect(l, &kD, 2);
    if (pl == nullptr) return false;
    RudpPeer* pd = nullptr;
    bool ok = runUntil([&] { return (pd = pd ? pd : rudp_host_accept(d)) != nullptr && pl->state == RUDP_PEER_STATE_CONNECTED; }, 10000);
    size_t got = 0;
    if (ok) {
      const uint32_t kPackets = 18, kSize = 60000;  // 1,080,000 bytes
      uint32_t sent = 0;
      size_t first = w.events.size();
      ok = runUntil(
          [&] {
            while (sent < kPackets && rudp_peer_send_ready(pl)) {
              RudpPacket* p = makePacket(kSize, (uint8_t)sent);
              if (rudp_peer_send(pl, 1, p) != 0) {
                rudp_packet_destroy(p);
                break;
              }
              ++sent;
            }
            got = 0;
            for (size_t k = first; k < w.events.size(); ++k)
              if (w.events[k].host == d && w.events[k].peer == pd && w.events[k].type == RUDP_EVENT_TYPE_RECEIVE)
                got += w.events[k].data.size();
            return got == (size_t)kPackets * kSize;
          },
          30000);
    }
    rudp_peer_disconnect(pl);
    if (pd != nullptr) rudp_peer_disconnect(pd);
    runUntil([] { return false; }, 200);
    return ok;
  }
  // The flooded host connects out; true when the connection completes.
  bool listenerConnectsOut() {
    RudpPeer* pd = rudp_host_connect(d, &kO, 2);
    if (pd == nullptr) return false;
    RudpPeer* po = nullptr;
    bool ok = runUntil([&] { return (po = po ? po : rudp_host_accept(o)) != nullptr && pd->state == RUDP_PEER_STATE_CONNECTED; }, 10000);
    rudp_peer_disconnect(pd);
    if (po != nullptr) rudp_peer_disconnect(po);
    runUntil([] { return false; }, 200);
    return ok;
  }
};

// 20 and 200 CONNECTs a second, each from another spoofed address: after
// the flood has filled every slot it can, five real connects with a 1 MB
// transfer each and five outgoing connects all succeed.
TEST(RudpFlood, ListenerStaysReachableAndCanConnectOut) {
  for (uint32_t rate : {20u, 200u}) {
    SCOPED_TRACE(rate);
    Flood f(rate);
    f.runUntil([] { return false; }, 25000);  // longer than a half-open slot lives
    int in = 0, out = 0;
    for (int k = 0; k < 5; ++k) {
      in += f.peerConnectsAndSends() ? 1 : 0;
      out += f.listenerConnectsOut() ? 1 : 0;
    }
    printf("flood of %u CONNECTs a second: %d of 5 connects with 1 MB succeeded, %d of 5 outgoing connects\n", rate,
           in, out);
    EXPECT_EQ(in, 5);
    EXPECT_EQ(out, 5);
    size_t busy = 0;
    for (size_t i = 0; i < f.d->peerCount; ++i) busy += f.d->peers[i].state != RUDP_PEER_STATE_DISCONNECTED;
    EXPECT_LE(busy, f.d->peerCount - f.d->peerCount / 8);  // the flood never takes the reserve
  }
}

// One source address holds at most 4 half-open slots, however many CONNECTs
// (ports, challenges) it sends; a completed connection does not count.
TEST(RudpFlood, HalfOpenSlotsPerSourceAreCapped) {
  World w;
  RudpHost* d = w.add(kD, 32);
  for (uint32_t i = 0; i < 20; ++i) {
    RudpAddress from = kS;
    from.port = (uint16_t)(5000 + i);
    std::vector<uint8_t> bytes = connectDatagram(100 + i);
    RudpEvent e;
    rudp_host_receive_datagram(d, &from, bytes.data(), bytes.size(), &e);
  }
  size_t halfOpen = 0;
  for (size_t i = 0; i < d->peerCount; ++i) halfOpen += d->peers[i].state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT;
  EXPECT_EQ(halfOpen, 4u);
  // A real host on the same address still gets through once those are gone
  // (they give up after 63 first time-outs).
  RudpHost* s = w.add(rudp_sim_address(203, 0, 113, 66, 4100), 4);
  RudpPeer* ps = nullptr;
  w.step(20000);
  ps = rudp_host_connect(s, &kD, 2);
  ASSERT_NE(ps, nullptr);
  EXPECT_TRUE(w.runUntil([&] { return ps->state == RUDP_PEER_STATE_CONNECTED; }, 5000));
}

// With no free slot outside the reserve, a CONNECT takes over the oldest
// half-open accepting slot; a slot that has heard from its peer since is
// never taken.
TEST(RudpFlood, ConnectTakesOverTheOldestHalfOpenSlot) {
  World w;
  RudpHost* d = w.add(kD, 8);  // 7 for incoming connections, 1 reserved
  RudpHost* l = w.add(kL, 4);
  RudpPeer* pl = rudp_host_connect(l, &kD, 2);
  RudpPeer* pd = nullptr;
  ASSERT_TRUE(w.runUntil([&] { return (pd = pd ? pd : rudp_host_accept(d)) != nullptr && pl->state == RUDP_PEER_STATE_CONNECTED; }, 3000));
  for (uint32_t i = 0; i < 6; ++i) {
    RudpAddress from = rudp_sim_address(198, 51, 100, (uint8_t)(i + 1), 5000);
    std::vector<uint8_t> bytes = connectDatagram(200 + i);
    rudp_sim_inject(w.sim, &from, &kD, bytes.data(), bytes.size());
    w.step(10);
  }
  RudpPeer* oldest = nullptr;
  for (size_t i = 0; i < d->peerCount; ++i)
    if (d->peers[i].state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT && d->peers[i].address.host == rudp_sim_ip(198, 51, 100, 1))
      oldest = &d->peers[i];
  ASSERT_NE(oldest, nullptr);
  RudpAddress late = rudp_sim_address(198, 51, 100, 99, 5000);
  std::vector<uint8_t> bytes = connectDatagram(999);
  rudp_sim_inject(w.sim, &late, &kD, bytes.data(), bytes.size());
  w.step(1);
  EXPECT_EQ(oldest->state, RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT);
  EXPECT_EQ(oldest->address.host, late.host);  // taken over
  EXPECT_EQ(pd->state, RUDP_PEER_STATE_CONNECTED);  // the real connection stays
  // The reserved slot is still free for the host's own connect.
  RudpPeer* out = rudp_host_connect(d, &kO, 2);
  EXPECT_NE(out, nullptr);
}

}  // namespace
