// What a hostile remote party can make a host do with datagrams it is
// allowed to send: a connected peer, or a stranger that opens a slot.
#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_HAVE_ALLOCATED_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_HAVE_ALLOCATED_BYTES 1
#endif
#endif
#ifdef HOSTILE_HAVE_ALLOCATED_BYTES
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include <malloc.h>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);
const RudpAddress kS = rudp_sim_address(198, 51, 100, 7, 5000);  // a stranger

// Bytes the process holds on the heap now.
size_t heapInUse() {
#ifdef HOSTILE_HAVE_ALLOCATED_BYTES
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

struct Datagram {
  std::vector<uint8_t> bytes;
  Datagram(uint16_t peerID, uint32_t challenge, uint8_t count, uint32_t sentTime) : bytes(12) {
    RudpProtocolHeader h = {peerID, 0, count, sentTime, challenge};
    rudp_protocol_encode_header(&h, bytes.data());
  }
  Datagram& add(const RudpProtocol& c, size_t payload = 0) {
    uint8_t out[sizeof(RudpProtocol)];
    size_t n = rudp_protocol_encode_command(&c, out);
    bytes.insert(bytes.end(), out, out + n);
    bytes.insert(bytes.end(), payload, (uint8_t)0x5A);
    return *this;
  }
};

// An ACKNOWLEDGE for a command that was never sent, echoing a sent time
// almost a day old (the oldest the one-day rule still takes).
RudpProtocol forgedAck(RudpSim* sim, uint8_t channel) {
  RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, channel, 0, sizeof(RudpProtocolAcknowledge));
  c.acknowledge.receivedReliableSequenceNumber = 777777;
  c.acknowledge.receivedSentTime = rudp_sim_now(sim) - 86000000u;
  return c;
}

RudpProtocol connectCmd(uint32_t channels) {
  RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_CONNECT, 0xFF, 1, sizeof(RudpProtocolConnect), 1);
  c.connect.outgoingPeerID = 0;
  c.connect.mtu = 1300;
  c.connect.windowSize = 1300;
  c.connect.channelCount = channels;
  c.connect.packetThrottleInterval = 5000;
  c.connect.packetThrottleAcceleration = 2;
  c.connect.packetThrottleDeceleration = 2;
  return c;
}

// Moves the world on in coarse steps (time-outs here are minutes long).
void runFor(World& w, uint32_t ms, const std::function<bool()>& done) {
  for (uint32_t t = 0; t < ms && !done(); t += 50) {
    rudp_sim_advance(w.sim, 50);
    w.serviceAll();
  }
}

// A round-trip sample is whatever sent time the other side echoes, and it
// is taken from acknowledgements that match nothing.  One forged sample
// pushes every later retransmission time-out to a day: a slot whose peer
// has gone silent is kept for a day instead of minutes.
TEST(RudpHostile, ForgedRoundTripDoesNotKeepASilentSlot) {
  // A stranger's CONNECT with the forged acknowledgement in the same
  // datagram, then one datagram on the new slot (so it is not half-open any
  // more and cannot be taken over), then silence.  Without the forged
  // acknowledgement the slot gives up after 63 first time-outs (~19 s).
  {
    SCOPED_TRACE("accepting slot");
    World w;
    RudpHost* d = w.add(kB, 8);
    const uint32_t challenge = 0x11223344u;
    Datagram first(0xFFFF, challenge, 2, rudp_sim_now(w.sim));
    first.add(connectCmd(2)).add(forgedAck(w.sim, 0xFF));
    rudp_sim_inject(w.sim, &kS, &kB, first.bytes.data(), first.bytes.size());
    w.step(1);
    RudpPeer* slot = nullptr;
    for (size_t i = 0; i < d->peerCount; ++i)
      if (d->peers[i].state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) slot = &d->peers[i];
    ASSERT_NE(slot, nullptr);
    Datagram second(slot->incomingPeerID, challenge, 1, rudp_sim_now(w.sim));
    second.add(cmd(RUDP_PROTOCOL_COMMAND_PING, 0xFF, 0, sizeof(RudpProtocolPing)));
    rudp_sim_inject(w.sim, &kS, &kB, second.bytes.data(), second.bytes.size());
    w.step(1);
    ASSERT_EQ(slot->datagramsReceived, 1u);
    runFor(w, 120000, [&] { return slot->state == RUDP_PEER_STATE_DISCONNECTED; });
    EXPECT_EQ(slot->state, RUDP_PEER_STATE_DISCONNECTED)
        << "still held after 2 minutes; round trip " << slot->roundTripTime << " ms";
  }
  // A connected peer sends one forged acknowledgement and goes silent.
  // Without it the slot pings after 15 s and gives up ~10 minutes later.
  {
    SCOPED_TRACE("connected slot");
    ConnectedPair p(kA, kB);
    ASSERT_NE(p.pb, nullptr);
    Datagram d(p.pa->incomingPeerID, p.pa->challenge, 1, rudp_sim_now(p.w.sim));
    d.add(forgedAck(p.w.sim, 1));
    RudpEvent e;
    rudp_host_receive_datagram(p.a, &kB, d.bytes.data(), d.bytes.size(), &e);
    rudp_sim_set_hook(p.w.sim, [](void*, const RudpAddress*, const RudpAddress*, const uint8_t*, size_t) { return 1; },
                      nullptr);
    runFor(p.w, 30 * 60000, [&] { return p.pa->state == RUDP_PEER_STATE_DISCONNECTED; });
    EXPECT_EQ(p.pa->state, RUDP_PEER_STATE_DISCONNECTED)
        << "still connected after 30 silent minutes; round trip " << p.pa->roundTripTime << " ms";
  }
}

// B with slot pb connected to A; datagrams are handed straight to B's reader.
struct Hostile : ::testing::Test {
  World w;
  RudpHost* a = nullptr;
  RudpHost* b = nullptr;
  RudpPeer* pa = nullptr;
  RudpPeer* pb = nullptr;
  RudpEvent event{};
  void SetUp() override {
    a = w.add(kA);
    b = w.add(kB);
    pa = rudp_host_connect(a, &kB, 2);
    ASSERT_TRUE(w.runUntil([&] { return (pb = rudp_host_accept(b)) != nullptr && pa->state == RUDP_PEER_STATE_CONNECTED; }, 3000));
    w.step(50);
  }
  void feed(const Datagram& d) { rudp_host_receive_datagram(b, &kA, d.bytes.data(), d.bytes.size(), &event); }
  Datagram toB(uint8_t count) { return Datagram(pb->incomingPeerID, pb->challenge, count, rudp_sim_now(w.sim)); }
  uint32_t delivered(uint8_t channel) { return pb->channels[channel].incomingReliableSequenceNumber; }
};

// The per-slot cap on held data counts payload bytes only.  Commands of one
// byte each, held back behind a reliable number that never comes, cost a
// record, a packet and its data each: the slot holds far more memory than
// the cap lets it account for (at the cap, 16 MB of one-byte commands are
// gigabytes).
TEST_F(Hostile, HeldCommandsCostAboutWhatTheCapCounts) {
  const uint32_t kDatagrams = 1500, kPerDatagram = 240;  // 240 commands of 17 bytes fit in 4096
  const uint32_t blocker = delivered(1) + 1;            // never sent
  size_t before = heapInUse();
  uint32_t unreliable = 1;
  for (uint32_t n = 0; n < kDatagrams; ++n) {
    Datagram d = toB((uint8_t)kPerDatagram);
    for (uint32_t k = 0; k < kPerDatagram; ++k) {
      RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE, 1, 0, sizeof(RudpProtocolSendUnreliable) + 1, blocker);
      c.sendUnreliable.unreliableSequenceNumber = unreliable++;
      d.add(c, 1);
    }
    ASSERT_LE(d.bytes.size(), 4096u);
    feed(d);
  }
  size_t grown = heapInUse() - before;
  printf("held: %u bytes of payload in %zu commands, heap grew by %zu bytes\n", pb->incomingDataQueued,
         b->incomingCommands, grown);
  ASSERT_GT(pb->incomingDataQueued, 0u);
  EXPECT_LE(grown, 4 * (size_t)pb->incomingDataQueued + (1u << 20));
}

// Received commands are kept in sorted lists. A peer that fills a channel
// with out-of-order commands gets at most a bounded number held (the next
// deliverable one is still taken), and repeats of what is held, at either
// end or in the middle, change nothing and print a bounded number of lines.
TEST_F(Hostile, OneChannelHoldsABoundedNumberOfCommands) {
  const uint32_t base = delivered(1);
  const uint32_t cap = RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS;
  auto one = [](uint32_t n) {
    return cmd(RUDP_PROTOCOL_COMMAND_SEND_RELIABLE, 1, 0, sizeof(RudpProtocolSendReliable) + 1, n);
  };
  // One-byte reliable commands base+2 .. base+cap (one short of the cap),
  // ascending, behind base+1, which does not come yet.
  for (uint32_t next = base + 2; next <= base + cap;) {
    uint32_t n = std::min<uint32_t>(160, base + cap - next + 1);
    Datagram d = toB((uint8_t)n);
    for (uint32_t k = 0; k < n; ++k) d.add(one(next++), 1);
    feed(d);
  }
  ASSERT_EQ(pb->channels[1].reliableHeld, cap - 1);

  // Repeats of the lowest, a middle and the highest number held.
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  for (uint32_t at : {base + 2, base + 2 + cap / 2, base + cap}) {
    Datagram repeat = toB(160);
    for (uint32_t k = 0; k < 160; ++k) repeat.add(one(at), 1);
    for (int n = 0; n < 20; ++n) feed(repeat);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string out = testing::internal::GetCapturedStdout();
  printf("60 datagrams of 160 repeats took %.3f s\n", seconds);  // a figure, not a bound
  EXPECT_EQ(pb->channels[1].reliableHeld, cap - 1);
  size_t lines = 0;
  for (size_t p = out.find("freepacket:"); p != std::string::npos; p = out.find("freepacket:", p + 1)) ++lines;
  EXPECT_LE(lines, (size_t)RUDP_HOST_LOG_LINES_PER_SECOND + 1);

  // One more is held; beyond the cap a command is neither held nor
  // acknowledged (its sender sends it again later).
  for (uint32_t n : {base + cap + 1, base + cap + 2}) {
    Datagram d = toB(1);
    d.add(one(n), 1);
    feed(d);
  }
  EXPECT_EQ(pb->channels[1].reliableHeld, cap);
  EXPECT_EQ(rudp_list_size(&pb->channels[1].incomingReliableCommands), (size_t)cap);

  // The command that fills the gap is still taken, and everything held is
  // delivered behind it.
  Datagram gap = toB(1);
  gap.add(one(base + 1), 1);
  feed(gap);
  size_t got = 0;
  while (RudpPacket* p = rudp_peer_receive(pb, 1)) {
    ++got;
    rudp_packet_destroy(p);
  }
  EXPECT_EQ(got, (size_t)cap + 1);
  EXPECT_EQ(pb->channels[1].reliableHeld, 0u);
  EXPECT_EQ(pb->incomingDataQueued, 0u);
}

}  // namespace
