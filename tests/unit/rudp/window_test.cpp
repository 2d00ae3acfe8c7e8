// Congestion window and send window.
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);

struct Pair : ConnectedPair {
  bool drop = false;
  static int hook(void* context, const RudpAddress*, const RudpAddress*, const uint8_t*, size_t) {
    return ((Pair*)context)->drop ? 1 : 0;
  }
  Pair() : ConnectedPair(kA, kB) { rudp_sim_set_hook(w.sim, hook, this); }
  // An ACKNOWLEDGE from b of reliable number `sequenceNumber` on channel 1,
  // echoing `sentTime`.
  void ack(uint32_t sequenceNumber, uint32_t sentTime) {
    uint8_t bytes[32];
    RudpProtocolHeader h = {pa->incomingPeerID, 0, 1, rudp_sim_now(w.sim), pa->challenge};
    rudp_protocol_encode_header(&h, bytes);
    RudpProtocol c;
    memset(&c, 0, sizeof c);
    c.header.command = RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE;
    c.header.channelID = 1;
    c.header.commandLength = 20;
    c.acknowledge.receivedReliableSequenceNumber = sequenceNumber;
    c.acknowledge.receivedSentTime = sentTime;
    rudp_protocol_encode_command(&c, bytes + 12);
    RudpEvent e;
    rudp_host_receive_datagram(a, &kB, bytes, sizeof bytes, &e);
  }
  // An ACKNOWLEDGE for a command that was never sent, echoing `now`.
  void feedAck() { ack(999999, rudp_sim_now(w.sim)); }
};

TEST(RudpWindow, AcknowledgementGrowsTheCongestionWindow) {
  struct Row {
    uint32_t cwnd, ssthresh, after;
  } rows[] = {
      {1300, 65535, 1300 + 1276},              // slow start
      {32766, 32767, 32766 + 1276},            // still below the threshold
      {32767, 32767, 32767 + 1276 * 1276 / 32767},  // congestion avoidance
      {65535, 65535, 65535 + 1276 * 1276 / 65535},
      {1276, 32767, 2552},
  };
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  for (const Row& row : rows) {
    p.pa->cwnd = row.cwnd;
    p.pa->ssthresh = row.ssthresh;
    p.feedAck();  // matches nothing: the window grows all the same
    EXPECT_EQ(p.pa->cwnd, row.after) << row.cwnd;
    EXPECT_EQ(p.pa->windowSize, row.after);
  }
}

TEST(RudpWindow, TimeOutsShrinkTheWindow) {
  // One command timing out from 65535; then three in one check.
  struct Row {
    int packets;
    uint32_t ssthresh;
  } rows[] = {{1, 32767}, {3, 2552}};
  for (const Row& row : rows) {
    Pair p;
    ASSERT_NE(p.pb, nullptr);
    p.pa->cwnd = p.pa->windowSize = 65535;
    p.drop = true;
    for (int i = 0; i < row.packets; ++i) ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(100, (uint8_t)i)), 0);
    p.w.step(1);
    ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), (size_t)row.packets);
    ASSERT_TRUE(p.w.runUntil([&] { return p.pa->packetsLost > 0; }, 5000));
    EXPECT_EQ(p.pa->packetsLost, (uint32_t)row.packets);
    EXPECT_EQ(p.pa->ssthresh, row.ssthresh) << row.packets;
    EXPECT_EQ(p.pa->cwnd, 1276u);
    EXPECT_EQ(p.pa->windowSize, 1276u);
    // Each acknowledgement now adds a whole MSS up to the threshold.
    p.drop = false;
    p.feedAck();
    EXPECT_EQ(p.pa->cwnd, 2552u);
  }
}

TEST(RudpWindow, SendWindowRules) {
  struct Row {
    uint32_t window, inTransit, queued;
    int ready;
    uint32_t buffer;
    int send1byte, sendLarge;
  } rows[] = {
      {1300, 1276, 0, 0, 0, -1, -1},
      {1300, 1275, 0, 1, 1, 0, 0},
      {1300, 1000, 275, 1, 1, 0, 0},
      {1300, 1000, 276, 0, 0, -1, -1},
      {20, 0, 0, 0, 0, -1, -1},
      {4096, 0, 0, 1, 4072, 0, 0},
  };
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.window * 100000 + row.inTransit);
    p.pa->windowSize = row.window;
    p.pa->reliableDataInTransit = row.inTransit;
    p.pa->reliableDataInOutgoing = row.queued;
    EXPECT_EQ(rudp_peer_send_ready(p.pa), row.ready);
    EXPECT_EQ(rudp_peer_send_buffer(p.pa), row.buffer);
    RudpPacket* small = makePacket(1, 1);
    int r1 = rudp_peer_send(p.pa, 1, small);
    EXPECT_EQ(r1, row.send1byte);
    if (r1 != 0) rudp_packet_destroy(small);
    rudp_peer_reset_outgoing_queues(p.pa);
    p.pa->reliableDataInTransit = row.inTransit;
    p.pa->reliableDataInOutgoing = row.queued;
    RudpPacket* large = makePacket(10000, 1);
    int r2 = rudp_peer_send(p.pa, 1, large);
    EXPECT_EQ(r2, row.sendLarge);
    if (r2 != 0) rudp_packet_destroy(large);
    rudp_peer_reset_outgoing_queues(p.pa);
  }
  // Refused outright: zero bytes, a channel the connection does not have,
  // a slot that is not connected.
  p.pa->windowSize = 65535;
  RudpPacket* empty = makePacket(0, 0);
  EXPECT_EQ(rudp_peer_send(p.pa, 1, empty), -1);
  rudp_packet_destroy(empty);
  RudpPacket* one = makePacket(1, 0);
  EXPECT_EQ(rudp_peer_send(p.pa, 2, one), -1);
  EXPECT_EQ(rudp_peer_send(&p.a->peers[5], 1, one), -1);
  rudp_packet_destroy(one);
}

TEST(RudpWindow, PacketSizesAndFragmentation) {
  struct Row {
    size_t length;
    size_t commands;
    uint8_t code;
  } rows[] = {{1276, 1, RUDP_PROTOCOL_COMMAND_SEND_RELIABLE},
              {1277, 2, RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT},
              {65535, 53, RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT}};
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  for (const Row& row : rows) {
    p.pa->windowSize = 4096;
    ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(row.length, 1)), 0);
    EXPECT_EQ(rudp_list_size(&p.pa->outgoingReliableCommands), row.commands);
    uint32_t total = 0;
    for (RudpListIterator it = rudp_list_begin(&p.pa->outgoingReliableCommands);
         it != rudp_list_end(&p.pa->outgoingReliableCommands); it = rudp_list_next(it)) {
      RudpOutgoingCommand* c = (RudpOutgoingCommand*)it;
      EXPECT_EQ(c->command.header.command, row.code);
      if (row.code == RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT) {
        EXPECT_LE(c->fragmentLength, 1256u);
      }
      total += c->fragmentLength;
    }
    EXPECT_EQ(total, row.length);
    EXPECT_EQ(p.pa->reliableDataInOutgoing, row.length);
    rudp_peer_reset_outgoing_queues(p.pa);
  }
  // Larger than any packet the other side takes.
  RudpPacket* huge = makePacket(65536, 1);
  EXPECT_EQ(rudp_peer_send(p.pa, 1, huge), -1);
  rudp_packet_destroy(huge);
}

// Commands put back after a time-out and not yet resent are found by their
// acknowledgement; a command never sent is not.
TEST(RudpWindow, AcknowledgementRemovesAPutBackCommand) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  auto ack = [&](uint32_t sequenceNumber) { p.ack(sequenceNumber, rudp_sim_now(p.w.sim)); };
  p.pa->cwnd = p.pa->windowSize = 65535;
  p.pa->roundTripTime = 100;
  p.pa->roundTripTimeVariance = 0;
  p.drop = true;
  uint32_t first = p.pa->channels[1].outgoingReliableSequenceNumber + 1;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(1000, (uint8_t)i)), 0);
  p.w.step(1);
  ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), 3u);
  ASSERT_TRUE(p.w.runUntil([&] { return p.pa->packetsLost == 3; }, 1000));
  // The window is one MSS now: the oldest went out again, the other two
  // wait in the queue in their order.
  ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), 1u);
  EXPECT_EQ(((RudpOutgoingCommand*)rudp_list_front(&p.pa->sentReliableCommands))->reliableSequenceNumber, first);
  ASSERT_EQ(rudp_list_size(&p.pa->outgoingReliableCommands), 2u);
  EXPECT_EQ(((RudpOutgoingCommand*)rudp_list_front(&p.pa->outgoingReliableCommands))->reliableSequenceNumber,
            first + 1);
  EXPECT_EQ(p.pa->reliableDataInOutgoing, 2000u);
  // A fourth packet that has never been sent, behind them.
  p.pa->windowSize = 65535;
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(1000, 9)), 0);
  p.pa->windowSize = 1276;
  ack(first + 1);  // put back: removed
  EXPECT_EQ(rudp_list_size(&p.pa->outgoingReliableCommands), 2u);
  EXPECT_EQ(p.pa->reliableDataInOutgoing, 2000u);
  for (RudpListIterator it = rudp_list_begin(&p.pa->outgoingReliableCommands);
       it != rudp_list_end(&p.pa->outgoingReliableCommands); it = rudp_list_next(it))
    EXPECT_NE(((RudpOutgoingCommand*)it)->reliableSequenceNumber, first + 1);
  ack(first + 3);  // never sent: stays
  EXPECT_EQ(rudp_list_size(&p.pa->outgoingReliableCommands), 2u);
  EXPECT_EQ(p.pa->reliableDataInOutgoing, 2000u);
}

// On a connected slot a command is given up at 2047 times its first
// time-out: sent at 0, T, 3T, ..., 1023T (11 times).
TEST(RudpWindow, ConnectedSlotGivesUpAt2047T) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  struct Sends {
    RudpSim* sim;
    std::vector<uint32_t> times;
    static int hook(void* context, const RudpAddress* from, const RudpAddress*, const uint8_t* data, size_t length) {
      Sends* s = (Sends*)context;
      if (from->host == kA.host && length > 24 && data[12] == RUDP_PROTOCOL_COMMAND_SEND_RELIABLE)
        s->times.push_back(rudp_sim_now(s->sim));
      return 1;  // everything is lost
    }
  } sends{p.w.sim, {}};
  rudp_sim_set_hook(p.w.sim, Sends::hook, &sends);
  const uint32_t T = 10;
  p.pa->roundTripTime = T;
  p.pa->roundTripTimeVariance = 0;
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(10, 1)), 0);
  uint32_t t0 = rudp_sim_now(p.w.sim) + 1;
  ASSERT_TRUE(p.w.runUntil([&] { return p.w.count(p.a, RUDP_EVENT_TYPE_DISCONNECT) == 1; }, 30000));
  std::vector<uint32_t> expected;
  for (uint32_t k = 1; k <= 1024; k *= 2) expected.push_back(t0 + (k - 1) * T);
  EXPECT_EQ(sends.times, expected);
  EXPECT_EQ(rudp_sim_now(p.w.sim), t0 + 2047 * T);
  EXPECT_EQ(p.pa->state, RUDP_PEER_STATE_DISCONNECTED);
}

// The link's delay grows past the time-out (a queue filling up): every
// command times out and goes again, and the acknowledgement that comes back
// first echoes the first sending's time.  That is a true round trip, and the
// only sample that shows the growth; without it the estimate stays where it
// was, and every later command times out again and drops the window to one
// datagram.
TEST(RudpWindow, DelayGrownPastTheTimeOutRaisesTheRoundTrip) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  // What a 20 ms link taught it: a first time-out of 40 ms.
  p.pa->roundTripTime = 20;
  p.pa->roundTripTimeVariance = 5;
  RudpSimLink slow = {0, 0, 0, 400, 0};
  rudp_sim_set_link(p.w.sim, kA.host, kB.host, &slow);
  rudp_sim_set_link(p.w.sim, kB.host, kA.host, &slow);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(100, (uint8_t)i)), 0);
    ASSERT_TRUE(p.w.runUntil([&] {
      return rudp_list_empty(&p.pa->sentReliableCommands) && rudp_list_empty(&p.pa->outgoingReliableCommands);
    }, 30000)) << "packet " << i;
  }
  EXPECT_GE(p.pa->roundTripTime, 400u) << "the link's round trip is 800 ms";
}

// An acknowledgement of a command in flight that echoes a time before the
// command was first sent is the other side's claim, not a round trip.
TEST(RudpWindow, EchoBeforeTheFirstSendingIsNoSample) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  p.drop = true;
  uint32_t sequenceNumber = p.pa->channels[1].outgoingReliableSequenceNumber + 1;
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(100, 1)), 0);
  p.w.step(1);
  ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), 1u);
  uint32_t firstSent = ((RudpOutgoingCommand*)rudp_list_front(&p.pa->sentReliableCommands))->firstSentTime;
  uint32_t rtt = p.pa->roundTripTime, variance = p.pa->roundTripTimeVariance;
  p.ack(sequenceNumber, firstSent - 600000);
  EXPECT_TRUE(rudp_list_empty(&p.pa->sentReliableCommands));  // acknowledged all the same
  EXPECT_EQ(p.pa->roundTripTime, rtt);
  EXPECT_EQ(p.pa->roundTripTimeVariance, variance);
}

TEST(RudpWindow, RoundTripTimeoutArithmeticSaturates) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  // A round-trip estimate near the top of the clock's range.
  p.pa->roundTripTime = 3000000000u;
  p.pa->roundTripTimeVariance = 1000000000u;
  p.drop = true;
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(10, 1)), 0);
  p.w.step(1);
  ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), 1u);
  RudpOutgoingCommand* c = (RudpOutgoingCommand*)rudp_list_front(&p.pa->sentReliableCommands);
  EXPECT_LT(c->roundTripTimeout, 86400000u);
  EXPECT_GE(c->roundTripTimeoutLimit, c->roundTripTimeout);
  // No instant loss of the connection and no retransmission storm.
  p.w.step(1000);
  EXPECT_EQ(p.pa->state, RUDP_PEER_STATE_CONNECTED);
  EXPECT_EQ(p.pa->packetsLost, 0u);
}

}  // namespace
