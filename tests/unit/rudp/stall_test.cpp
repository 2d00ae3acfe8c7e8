// A receiver that is full but reading always lets the transfer go on: the
// command that fills its gap is sent again first after a time-out.
#include <cstring>
#include <random>
#include <set>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);

const size_t kMessage = 60000;  // fragmented: 48 commands each

uint8_t messageByte(uint32_t i, size_t k) { return (uint8_t)(i * 29 + k * 13 + (k >> 9)); }

// A sends `messages` packets of kMessage bytes to B; B takes them only while
// `reading` says so.  While `dropArmed` is set, the hook drops the first
// sending of every fragment of the packet whose first sequence number is
// `dropStart`; their retransmissions pass.
struct Transfer : ConnectedPair {
  uint32_t messages;
  uint32_t sent = 0, received = 0;
  bool intact = true;
  bool lost = false;
  bool dropArmed = false;
  uint32_t dropStart = 0;
  std::set<uint32_t> droppedOnce;

  explicit Transfer(uint32_t count) : ConnectedPair(kA, kB), messages(count) {
    rudp_sim_set_hook(w.sim, hook, this);
  }
  static int hook(void* context, const RudpAddress* from, const RudpAddress*, const uint8_t* data, size_t length) {
    Transfer* t = (Transfer*)context;
    if (!t->dropArmed || from->host != kA.host) return 0;
    for (size_t at = RUDP_PROTOCOL_HEADER_SIZE; at + sizeof(RudpProtocolSendFragment) <= length;) {
      RudpProtocol c;
      rudp_protocol_decode_command(data + at, sizeof(RudpProtocolSendFragment), &c);
      if (c.header.command == RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT && c.sendFragment.startSequenceNumber == t->dropStart)
        return t->droppedOnce.insert(c.header.reliableSequenceNumber).second ? 1 : 0;
      if (c.header.commandLength < RUDP_PROTOCOL_COMMAND_HEADER_SIZE) break;
      at += c.header.commandLength;
    }
    return 0;
  }
  void send() {
    while (sent < messages && rudp_peer_send_ready(pa)) {
      RudpPacket* p = rudp_packet_create(nullptr, kMessage, RUDP_PACKET_FLAG_RELIABLE);
      for (size_t k = 0; k < kMessage; ++k) p->data[k] = messageByte(sent, k);
      if (rudp_peer_send(pa, 1, p) != 0) {
        rudp_packet_destroy(p);
        return;
      }
      sent++;
    }
  }
  void take() {
    while (RudpPacket* p = rudp_peer_receive(pb, 1)) {
      uint32_t i = received++;
      if (p->dataLength != kMessage) intact = false;
      for (size_t k = 0; k < p->dataLength && intact; ++k)
        if (p->data[k] != messageByte(i, k)) intact = false;
      rudp_packet_destroy(p);
    }
  }
  // One virtual millisecond.  B is serviced with the I/O always done, as
  // the socket layer does, so that unread packets do not stop its host.
  void tick(bool reading, bool serviced = true) {
    send();
    rudp_sim_advance(w.sim, 1);
    if (!serviced) return;
    RudpEvent e;
    for (int guard = 0; guard < 1000 && rudp_host_service(a, &e, 0) > 0; ++guard)
      if (e.type == RUDP_EVENT_TYPE_DISCONNECT) lost = true;
    for (int guard = 0; guard < 1000 && rudp_host_service_io(b, &e, 0) > 0; ++guard) {
      if (e.type == RUDP_EVENT_TYPE_DISCONNECT) lost = true;
      if (e.type != RUDP_EVENT_TYPE_RECEIVE || !reading) break;
      take();
    }
    if (reading) take();
  }
};

// The first packet is lost at its first sending, at a time when the
// sender's round-trip estimate is long (as after a reader that did not
// service its host for a while), so that everything behind it fills the
// receiver's 16 MiB before the lost fragments time out.  The receiver, full
// but reading, then refuses every command but the lost ones, and the
// sender's window is one MSS: only if those go out first does the transfer
// go on.
TEST(RudpStall, FullReceiverGetsItsGapFilled) {
  const uint32_t kMessages = 400;  // about 23 MiB
  Transfer t(kMessages);
  ASSERT_NE(t.pb, nullptr);
  RudpSimLink link{0, 0, 0, 1, 0};
  rudp_sim_set_link(t.w.sim, kA.host, kB.host, &link);
  rudp_sim_set_link(t.w.sim, kB.host, kA.host, &link);
  // A window's worth of traffic first, so that the sender runs far ahead.
  uint32_t clock = 0;
  while (t.received < 20 && clock++ < 10000) t.tick(true);
  ASSERT_EQ(t.received, 20u);
  t.pa->roundTripTime = 30000;
  t.pa->roundTripTimeVariance = 0;
  t.dropStart = t.pa->channels[1].outgoingReliableSequenceNumber + 1;
  t.dropArmed = true;
  const uint32_t kFull = RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA - kMessage;
  uint32_t full = 0;
  while (t.received < kMessages && !t.lost && clock++ < 120000) {
    t.tick(true);
    if (full == 0 && t.pb->incomingDataQueued >= kFull) full = clock;
  }
  ASSERT_NE(full, 0u) << "the receiver never filled up behind the gap";
  EXPECT_FALSE(t.lost) << "connection given up";
  EXPECT_EQ(t.received, kMessages) << "stalled";
  EXPECT_TRUE(t.intact);
}

// The same as a soak: a little loss, and a receiving program that now and
// then pauses for a short while, either only not reading (its queue fills)
// or stopping altogether (its acknowledgements come late and the sender's
// round-trip estimate grows), over several seeds.  Every transfer completes
// intact.
TEST(RudpStall, SoakWithReadPauses) {
  const uint32_t kMessages = 360;  // about 20 MiB
  int completed = 0, tried = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Transfer t(kMessages);
    ASSERT_NE(t.pb, nullptr);
    RudpSimLink link{0.003, 0.0, 0.01, 1, 5};
    rudp_sim_set_link(t.w.sim, kA.host, kB.host, &link);
    std::mt19937_64 random(seed);
    uint32_t pauseLeft = 0;
    bool stopped = false;  // this pause also stops the servicing of the host
    uint32_t clock = 0;
    ++tried;
    while (t.received < kMessages && !t.lost && clock++ < 300000) {
      if (pauseLeft == 0 && random() % 300 == 0) {
        stopped = random() % 2 == 0;
        pauseLeft = stopped ? 50 + (uint32_t)(random() % 1500) : 200 + (uint32_t)(random() % 3000);
      }
      bool reading = pauseLeft == 0;
      if (pauseLeft > 0) --pauseLeft;
      t.tick(reading, reading || !stopped);
    }
    EXPECT_FALSE(t.lost);
    EXPECT_EQ(t.received, kMessages);
    EXPECT_TRUE(t.intact);
    if (!t.lost && t.received == kMessages && t.intact) ++completed;
  }
  printf("transfers completed: %d of %d\n", completed, tried);
}

}  // namespace
