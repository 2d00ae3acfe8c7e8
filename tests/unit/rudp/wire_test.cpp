// Whole datagrams as the hosts build them, byte for byte: the direct and the
// relayed hand-shake, a reliable packet and its acknowledgement, the
// disconnect, and the datagrams sent at once.  The expected bytes are
// written out by hand from the wire layout, not produced by the encoder.
#include <cstring>
#include <string>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);  // cb007101:0fa0
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);  // cb007102:0fa0
const RudpAddress kR = rudp_sim_address(203, 0, 113, 3, 3902);  // cb007103:0f3e

struct Wire {
  struct Item {
    uint32_t time;
    RudpAddress from, to;
    std::vector<uint8_t> bytes;
  };
  RudpSim* sim;
  std::vector<Item> items;
  uint32_t dropFrom = 0, dropTo = 0;
  static int hook(void* context, const RudpAddress* from, const RudpAddress* to, const uint8_t* data, size_t length) {
    Wire* w = (Wire*)context;
    w->items.push_back({rudp_sim_now(w->sim), *from, *to, std::vector<uint8_t>(data, data + length)});
    return w->dropFrom != 0 && from->host == w->dropFrom && to->host == w->dropTo;
  }
  explicit Wire(RudpSim* s) : sim(s) { rudp_sim_set_hook(s, hook, this); }
  std::vector<const Item*> between(const RudpAddress& from, const RudpAddress& to) const {
    std::vector<const Item*> out;
    for (const Item& i : items)
      if (i.from.host == from.host && i.from.port == from.port && i.to.host == to.host && i.to.port == to.port)
        out.push_back(&i);
    return out;
  }
};

std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

std::string strip(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ') s += c;
  return s;
}

std::string u32(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

std::string raw(uint32_t v) {  // 4 bytes as held in memory (challenge)
  std::vector<uint8_t> bytes(4);
  memcpy(bytes.data(), &v, 4);
  return hexOf(bytes);
}

// CONNECT body of a fresh slot 0 on a host that has measured nothing:
// outgoingPeerID 0, mtu 1300, window 1300, 2 channels, rates 0 and 0,
// throttle 5000/2/2.
const char* const kBody0 = "0000 0514 00000514 00000002 00000000 00000000 00001388 00000002 00000002";

TEST(RudpWire, DirectHandshakeDataAndDisconnect) {
  World w;
  Wire wire(w.sim);
  RudpHost* a = w.add(kA);
  RudpHost* b = w.add(kB);
  RudpPeer* pa = rudp_host_connect(a, &kB, 2);
  ASSERT_NE(pa, nullptr);
  RudpPeer* pb = nullptr;
  ASSERT_TRUE(w.runUntil([&] { return (pb = pb ? pb : rudp_host_accept(b)) != nullptr; }, 2000));
  std::string ch = raw(pa->challenge);

  auto ab = wire.between(kA, kB);
  auto ba = wire.between(kB, kA);
  ASSERT_GE(ab.size(), 2u);
  ASSERT_GE(ba.size(), 1u);
  // 1. A -> B: CONNECT, sequence number 1, without a slot at B.
  EXPECT_EQ(hexOf(ab[0]->bytes),
            strip("ffff 00 01 " + u32(ab[0]->time) + ch + " 02 ff 01 00 0000002c 00000001 " + kBody0));
  // 2. B -> A: the acknowledgement of the CONNECT (echoing A's sentTime),
  //    then VERIFY_CONNECT with A's address as B saw it.
  EXPECT_EQ(hexOf(ba[0]->bytes),
            strip("0000 00 02 " + u32(ba[0]->time) + ch + " 01 ff 00 00 00000014 00000000 00000001 " +
                  u32(ab[0]->time) + " 03 ff 01 00 00000032 00000001 " + kBody0 + " cb007101 0fa0"));
  // 3. A -> B: the acknowledgement of the VERIFY_CONNECT.
  EXPECT_EQ(hexOf(ab[1]->bytes), strip("0000 00 01 " + u32(ab[1]->time) + ch +
                                       " 01 ff 00 00 00000014 00000000 00000001 " + u32(ba[0]->time)));

  // A reliable packet of 5 bytes on channel 1, and its acknowledgement.
  w.step(20);
  wire.items.clear();
  RudpPacket* p = rudp_packet_create("hello", 5, RUDP_PACKET_FLAG_RELIABLE);
  ASSERT_EQ(rudp_peer_send(pa, 1, p), 0);
  ASSERT_TRUE(w.runUntil([&] { return w.count(b, RUDP_EVENT_TYPE_RECEIVE) == 1; }, 1000));
  w.step(5);
  ab = wire.between(kA, kB);
  ba = wire.between(kB, kA);
  ASSERT_EQ(ab.size(), 1u);
  ASSERT_EQ(ba.size(), 1u);
  EXPECT_EQ(hexOf(ab[0]->bytes),
            strip("0000 00 01 " + u32(ab[0]->time) + ch + " 06 01 01 00 00000011 00000001 68656c6c6f"));
  EXPECT_EQ(hexOf(ba[0]->bytes), strip("0000 00 01 " + u32(ba[0]->time) + ch +
                                       " 01 01 00 00 00000014 00000000 00000001 " + u32(ab[0]->time)));

  // Disconnect: a DISCONNECT with the next connection-level number (2),
  // acknowledged on channel 0xFF.
  wire.items.clear();
  rudp_peer_disconnect(pa);
  ASSERT_TRUE(w.runUntil([&] { return w.count(a, RUDP_EVENT_TYPE_DISCONNECT) == 1; }, 1000));
  ab = wire.between(kA, kB);
  ba = wire.between(kB, kA);
  ASSERT_EQ(ab.size(), 1u);
  ASSERT_EQ(ba.size(), 1u);
  EXPECT_EQ(hexOf(ab[0]->bytes), strip("0000 00 01 " + u32(ab[0]->time) + ch + " 04 ff 01 00 0000000c 00000002"));
  EXPECT_EQ(hexOf(ba[0]->bytes), strip("0000 00 01 " + u32(ba[0]->time) + ch +
                                       " 01 ff 00 00 00000014 00000000 00000002 " + u32(ab[0]->time)));
}

TEST(RudpWire, RelayedHandshake) {
  World w;
  Wire wire(w.sim);
  RudpHost* s = w.add(kA);
  RudpHost* d = w.add(kB);
  RudpHost* r = w.add(kR);
  (void)r;
  wire.dropFrom = kA.host;  // S's direct datagrams to D are lost
  wire.dropTo = kB.host;
  RudpPeer* ps = rudp_host_relay_connect(s, &kB, 2, &kR);
  ASSERT_NE(ps, nullptr);
  ASSERT_TRUE(w.runUntil([&] { return ps->state == RUDP_PEER_STATE_CONNECTED; }, 2000));
  std::string ch = raw(ps->challenge);

  auto sr = wire.between(kA, kR);
  auto sd = wire.between(kA, kB);
  auto rd = wire.between(kR, kB);
  auto ds = wire.between(kB, kA);
  ASSERT_EQ(sr.size(), 1u);
  ASSERT_GE(sd.size(), 2u);
  ASSERT_EQ(rd.size(), 1u);
  ASSERT_GE(ds.size(), 1u);
  // 1. S -> R: RELAY_CONNECT_FW, sequence number 1, in a datagram of its own:
  //    relay R, source unknown (0), destination D.
  const std::string fwBody = std::string(kBody0) + " cb007103 0f3e";
  EXPECT_EQ(hexOf(sr[0]->bytes), strip("ffff 00 01 " + u32(sr[0]->time) + ch + " 0c ff 01 00 0000003e 00000001 " +
                                       fwBody + " 00000000 0000 cb007102 0fa0"));
  // 2. S -> D in the same send step: CONNECT, sequence number 2.
  EXPECT_EQ(sd[0]->time, sr[0]->time);
  EXPECT_EQ(hexOf(sd[0]->bytes),
            strip("ffff 00 01 " + u32(sd[0]->time) + ch + " 02 ff 01 00 0000002c 00000002 " + kBody0));
  // 3. R -> D: RELAY_CONNECT with S's address filled in; peerID, sentTime
  //    and challenge as received.
  EXPECT_EQ(hexOf(rd[0]->bytes), strip("ffff 00 01 " + u32(sr[0]->time) + ch + " 0b ff 01 00 0000003e 00000001 " +
                                       fwBody + " cb007101 0fa0 cb007102 0fa0"));
  // 4. D -> S: acknowledgement of sequence number 1 and VERIFY_CONNECT
  //    reporting S's address.
  EXPECT_EQ(hexOf(ds[0]->bytes),
            strip("0000 00 02 " + u32(ds[0]->time) + ch + " 01 ff 00 00 00000014 00000000 00000001 " +
                  u32(sr[0]->time) + " 03 ff 01 00 00000032 00000001 " + kBody0 + " cb007101 0fa0"));
  // 5. S -> D: acknowledgement of the VERIFY_CONNECT.
  EXPECT_EQ(hexOf(sd[1]->bytes), strip("0000 00 01 " + u32(sd[1]->time) + ch +
                                       " 01 ff 00 00 00000014 00000000 00000001 " + u32(ds[0]->time)));
  (void)d;
}

// The datagrams sent at once: a keep-alive ping and its answer (both
// without a slot, challenge 0), and a time-sample request and its answer on
// a connection.  Fields the receiver never reads are left out of the
// comparison.
TEST(RudpWire, DatagramsSentAtOnce) {
  World w;
  Wire wire(w.sim);
  RudpHost* a = w.add(kA, 2, 1);
  RudpHost* b = w.add(kB, 2, 1);
  ASSERT_NE(rudp_host_connect_ping(a, &kB, 1000), nullptr);
  w.step(1);
  auto ab = wire.between(kA, kB);
  auto ba = wire.between(kB, kA);
  ASSERT_EQ(ab.size(), 1u);
  ASSERT_EQ(ba.size(), 1u);
  ASSERT_EQ(ab[0]->bytes.size(), 24u);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(ab[0]->bytes.begin(), ab[0]->bytes.begin() + 20)),
            strip("ffff 00 01 " + u32(ab[0]->time) + " 00000000 05 ff 01 00 0000000c"));
  ASSERT_EQ(ba[0]->bytes.size(), 32u);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(ba[0]->bytes.begin(), ba[0]->bytes.begin() + 20)),
            strip("ffff 00 01 " + u32(ba[0]->time) + " 00000000 01 ff 00 00 00000014"));

  // Time samples on a connection (the wall clock of the simulator is a
  // fixed offset from its monotonic clock).
  World w2;
  Wire wire2(w2.sim);
  RudpHost* c = w2.add(kA);
  RudpHost* d = w2.add(kB);
  RudpPeer* pc = rudp_host_connect(c, &kB, 2);
  RudpPeer* pd = nullptr;
  ASSERT_TRUE(w2.runUntil([&] { return (pd = pd ? pd : rudp_host_accept(d)) != nullptr; }, 2000));
  w2.step(20);
  wire2.items.clear();
  ASSERT_EQ(rudp_peer_sync_time(pc), 0);
  w2.step(5);
  auto cd = wire2.between(kA, kB);
  auto dc = wire2.between(kB, kA);
  ASSERT_EQ(cd.size(), 1u);
  ASSERT_EQ(dc.size(), 1u);
  std::string ch = raw(pc->challenge);
  ASSERT_EQ(cd[0]->bytes.size(), 36u);
  ASSERT_EQ(dc[0]->bytes.size(), 36u);
  const std::vector<uint8_t>& q = cd[0]->bytes;
  const std::vector<uint8_t>& r = dc[0]->bytes;
  std::string T1 = hexOf(std::vector<uint8_t>(q.begin() + 24, q.begin() + 28));
  EXPECT_EQ(hexOf(std::vector<uint8_t>(q.begin(), q.begin() + 20)) + hexOf(std::vector<uint8_t>(q.begin() + 24, q.end())),
            strip("0000 00 01 " + u32(cd[0]->time) + ch + " 0d 00 00 00 00000018" + T1 + "00000000 00000000"));
  EXPECT_EQ(hexOf(std::vector<uint8_t>(r.begin(), r.begin() + 20)) + hexOf(std::vector<uint8_t>(r.begin() + 24, r.begin() + 28)),
            strip("0000 00 01 " + u32(dc[0]->time) + ch + " 0d 00 00 00 00000018" + T1));
  (void)b;
}

}  // namespace
