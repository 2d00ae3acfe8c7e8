// The datagram reader: when it drops a datagram, stops reading, ignores a
// command, and what it acknowledges; and what a hostile sender (a connected
// peer, or a stranger that opens a slot) can make a host hold or keep.
#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define READER_HAVE_ALLOCATED_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define READER_HAVE_ALLOCATED_BYTES 1
#endif
#endif
#ifdef READER_HAVE_ALLOCATED_BYTES
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include <malloc.h>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);
const RudpAddress kS = rudp_sim_address(198, 51, 100, 7, 5000);  // a stranger

RudpProtocol connectCmd(uint32_t channels, uint8_t code = RUDP_PROTOCOL_COMMAND_CONNECT) {
  RudpProtocol c = cmd(code, 0xFF, 1, code == RUDP_PROTOCOL_COMMAND_CONNECT ? 44 : 62, 1);
  RudpProtocolConnect& k = c.connect;
  k.outgoingPeerID = 5;
  k.mtu = 1300;
  k.windowSize = 1300;
  k.channelCount = channels;
  k.packetThrottleInterval = 5000;
  k.packetThrottleAcceleration = 2;
  k.packetThrottleDeceleration = 2;
  return c;
}

struct Datagram {
  std::vector<uint8_t> bytes;
  Datagram(uint16_t peerID, uint32_t challenge, uint8_t count, uint32_t sentTime) : bytes(12) {
    RudpProtocolHeader h = {peerID, 0, count, sentTime, challenge};
    rudp_protocol_encode_header(&h, bytes.data());
  }
  // The fixed part as encoded (commandLength as held), then `payload` bytes.
  Datagram& add(const RudpProtocol& c, size_t payload = 0) {
    uint8_t out[sizeof(RudpProtocol)];
    size_t n = rudp_protocol_encode_command(&c, out);
    bytes.insert(bytes.end(), out, out + n);
    for (size_t i = 0; i < payload; ++i) bytes.push_back((uint8_t)i);
    return *this;
  }
  Datagram& raw(std::vector<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Host B with slot pb connected to host A; datagrams are handed to B's
// reader as if A (or another address) had sent them.
struct RudpReader : ::testing::Test {
  World w;
  RudpHost* a = nullptr;
  RudpHost* b = nullptr;
  RudpPeer* pa = nullptr;
  RudpPeer* pb = nullptr;
  std::vector<std::vector<uint8_t>> sentByB;
  RudpEvent event{};

  static int hook(void* context, const RudpAddress* from, const RudpAddress*, const uint8_t* data, size_t length) {
    RudpReader* r = (RudpReader*)context;
    if (from->host == kB.host) r->sentByB.emplace_back(data, data + length);
    return 0;
  }
  void SetUp() override {
    a = w.add(kA);
    b = w.add(kB);
    pa = rudp_host_connect(a, &kB, 2);
    ASSERT_TRUE(w.runUntil([&] { return (pb = rudp_host_accept(b)) != nullptr && pa->state == RUDP_PEER_STATE_CONNECTED; }, 3000));
    w.step(50);  // let every acknowledgement go out
    rudp_sim_set_hook(w.sim, hook, this);
  }
  Datagram toB(uint8_t count) { return Datagram(pb->incomingPeerID, pb->challenge, count, rudp_sim_now(w.sim) - 5); }
  int feed(const Datagram& d, RudpAddress from = kA) {
    return rudp_host_receive_datagram(b, &from, d.bytes.data(), d.bytes.size(), &event);
  }
  size_t acks() { return rudp_list_size(&pb->acknowledgements); }
  size_t queued(uint8_t channel = 1) {
    return channel < pb->channelCount ? rudp_list_size(&pb->channels[channel].incomingReliableCommands) : 0;
  }
  uint32_t seq(uint32_t k) { return pb->channels[1].incomingReliableSequenceNumber + k; }
  // Takes what is deliverable and forgets queued acknowledgements.
  void clearRow() {
    while (RudpPacket* p = rudp_peer_receive(pb, 1)) rudp_packet_destroy(p);
    while (!rudp_list_empty(&pb->acknowledgements)) rudp_free(rudp_list_remove(rudp_list_begin(&pb->acknowledgements)));
  }
  size_t busySlots(RudpHost* h) {
    size_t n = 0;
    for (size_t i = 0; i < h->peerCount; ++i) n += h->peers[i].state != RUDP_PEER_STATE_DISCONNECTED;
    return n;
  }
};

TEST_F(RudpReader, StopAndIgnoreRules) {
  struct Row {
    const char* name;
    std::function<Datagram(RudpReader&)> make;
    size_t acks, queued;
  };
  const std::vector<Row> rows = {
      {"12 bytes with count 3", [](RudpReader& r) { return r.toB(3); }, 0, 0},
      {"second command has code 20: first kept",
       [](RudpReader& r) {
         Datagram d = r.toB(3);
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(1)), 4);
         d.raw({20, 1, 1, 0, 0, 0, 0, 16, 0, 0, 0, 2, 1, 2, 3, 4});
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(3)), 4);
         return d;
       },
       1, 1},
      {"length 0 is read in place for each count",
       [](RudpReader& r) {
         Datagram d = r.toB(3);
         d.add(cmd(6, 1, 1, 0, 1));
         return d;
       },
       3, 0},
      {"length past the datagram's end stops",
       [](RudpReader& r) {
         Datagram d = r.toB(2);
         d.add(cmd(5, 0xFF, 1, 12, 1));
         d.add(cmd(6, 1, 1, 12 + 50, 1), 4);
         return d;
       },
       1, 0},
      {"command header that does not fit stops",
       [](RudpReader& r) {
         Datagram d = r.toB(2);
         d.add(cmd(5, 0xFF, 1, 12, 1));
         d.raw({6, 1, 1, 0, 0, 0});
         return d;
       },
       1, 0},
      {"SEND_RELIABLE of 12 bytes is ignored but acknowledged",
       [](RudpReader& r) {
         Datagram d = r.toB(1);
         d.add(cmd(6, 1, 1, 12, 1));
         return d;
       },
       1, 0},
      {"code 0 with flag 1 is only acknowledged",
       [](RudpReader& r) {
         Datagram d = r.toB(1);
         d.add(cmd(0, 0xFF, 1, 12, 1));
         return d;
       },
       1, 0},
      {"data on a channel beyond the count is ignored",
       [](RudpReader& r) {
         Datagram d = r.toB(1);
         d.add(cmd(6, 2, 1, 12 + 4, 1), 4);
         return d;
       },
       1, 0},
      {"reliable data far ahead is ignored without acknowledgement",
       [](RudpReader& r) {
         Datagram d = r.toB(2);
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(65537)), 4);
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(65536)), 4);
         return d;
       },
       1, 1},
      {"RELAY_CONNECT below 62 bytes on a slot is ignored, acknowledged, and the slot stays",
       [](RudpReader& r) {
         Datagram d = r.toB(2);
         uint8_t bytes[sizeof(RudpProtocol)];
         RudpProtocol relay = connectCmd(2, RUDP_PROTOCOL_COMMAND_RELAY_CONNECT);
         relay.header.commandLength = 50;
         rudp_protocol_encode_command(&relay, bytes);
         d.raw(std::vector<uint8_t>(bytes, bytes + 50));
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(1)), 4);
         return d;
       },
       2, 1},
      {"ACK below its length is still read past",
       [](RudpReader& r) {
         Datagram d = r.toB(2);
         d.raw({1, 1, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0});
         d.add(cmd(6, 1, 1, 12 + 4, r.seq(1)), 4);
         return d;
       },
       1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearRow();
    size_t before = queued();
    feed(row.make(*this));
    EXPECT_EQ(acks(), row.acks);
    EXPECT_EQ(queued() - before, row.queued);
  }
}

// Out-of-order data is buffered up to a bound; the command that fills the
// gap at the head is always taken.
TEST_F(RudpReader, BufferedDataPerSlotIsBounded) {
  uint32_t base = seq(0);
  size_t refused = 0;
  for (uint32_t k = 2; k < 14500; ++k) {
    clearRow();
    Datagram d = toB(1);
    d.add(cmd(6, 1, 1, 12 + 1276, base + k), 1276);
    feed(d);
    refused += acks() == 0;
  }
  // Whichever bound comes first: the bytes (records counted) or the number
  // of commands one channel holds.
  size_t held = rudp_list_size(&pb->channels[1].incomingReliableCommands);
  EXPECT_LE(pb->incomingDataQueued, (uint32_t)RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA);
  EXPECT_LE(held, (size_t)RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS);
  EXPECT_TRUE(held == RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS ||
              pb->incomingDataQueued > (uint32_t)RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA - 2 * 1276);
  EXPECT_GT(refused, 0u);
  clearRow();
  Datagram gap = toB(1);
  gap.add(cmd(6, 1, 1, 12 + 1276, base + 1), 1276);
  feed(gap);
  EXPECT_EQ(acks(), 1u);
  size_t delivered = 0;
  while (RudpPacket* p = rudp_peer_receive(pb, 1)) {
    ++delivered;
    rudp_packet_destroy(p);
  }
  EXPECT_EQ(delivered, 1 + held);
}

TEST_F(RudpReader, WrongAddressOrChallengeDropsTheDatagramNewPortMovesTheSlot) {
  Datagram d = toB(1);
  d.add(cmd(6, 1, 1, 12 + 4, 1), 4);
  RudpAddress other = rudp_sim_address(203, 0, 113, 9, 4000);
  feed(d, other);
  EXPECT_EQ(acks(), 0u);
  Datagram wrong(pb->incomingPeerID, pb->challenge ^ 1, 1, rudp_sim_now(w.sim));
  wrong.add(cmd(6, 1, 1, 12 + 4, 1), 4);
  feed(wrong);
  EXPECT_EQ(acks(), 0u);
  Datagram bad(b->peerCount, pb->challenge, 1, rudp_sim_now(w.sim));
  bad.add(cmd(6, 1, 1, 12 + 4, 1), 4);
  feed(bad);
  EXPECT_EQ(acks(), 0u);
  RudpAddress moved = kA;
  moved.port = 4444;
  feed(d, moved);
  EXPECT_EQ(acks(), 1u);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(pb->address.port, 4444);
}

TEST_F(RudpReader, ConnectionLessDatagrams) {
  size_t slots = busySlots(b);
  // SEND_RELIABLE ends the reading: the PING after it is not answered.
  Datagram d1(0xFFFF, 0, 2, 1);
  d1.add(cmd(6, 1, 1, 12 + 4, 1), 4).add(cmd(5, 0xFF, 1, 12, 1));
  feed(d1);
  EXPECT_TRUE(sentByB.empty());
  // ACKNOWLEDGE first: nothing after it is read (no slot from the CONNECT).
  Datagram d2(0xFFFF, 0, 2, 1);
  d2.add(cmd(1, 0xFF, 0, 20)).add(connectCmd(2));
  feed(d2, rudp_sim_address(203, 0, 113, 7, 1));
  EXPECT_EQ(busySlots(b), slots);
  // Three PINGs in one datagram get one answer.
  Datagram d3(0xFFFF, 0, 3, 1);
  d3.add(cmd(5, 0xFF, 1, 12)).add(cmd(5, 0xFF, 1, 12)).add(cmd(5, 0xFF, 1, 12));
  feed(d3);
  ASSERT_EQ(sentByB.size(), 1u);
  EXPECT_EQ(sentByB[0].size(), 32u);
  EXPECT_EQ(sentByB[0][12], RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE);
  EXPECT_EQ(sentByB[0][0], 0xFF);
  EXPECT_EQ(sentByB[0][1], 0xFF);
}

// Limits the other side may set: BANDWIDTH_LIMIT brings the send window to
// 4096 until the next acknowledgement, THROTTLE_CONFIGURE sets the throttle.
TEST_F(RudpReader, LimitsFromTheOtherSide) {
  pb->cwnd = 20000;
  pb->windowSize = 20000;
  RudpProtocol limit = cmd(RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT, 0xFF, 1, 20, 5);
  limit.bandwidthLimit.incomingBandwidth = 700000;
  limit.bandwidthLimit.outgoingBandwidth = 800000;
  RudpProtocol throttle = cmd(RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE, 0xFF, 0, 24, 6);
  throttle.throttleConfigure.packetThrottleInterval = 7000;
  throttle.throttleConfigure.packetThrottleAcceleration = 3;
  throttle.throttleConfigure.packetThrottleDeceleration = 4;
  // Too short: nothing changes.
  RudpProtocol shortLimit = limit, shortThrottle = throttle;
  shortLimit.header.commandLength = 16;
  shortThrottle.header.commandLength = 20;
  Datagram bad = toB(2);
  uint8_t bytes[sizeof(RudpProtocol)];
  rudp_protocol_encode_command(&shortLimit, bytes);
  bad.raw(std::vector<uint8_t>(bytes, bytes + 16));
  rudp_protocol_encode_command(&shortThrottle, bytes);
  bad.raw(std::vector<uint8_t>(bytes, bytes + 20));
  feed(bad);
  EXPECT_EQ(pb->windowSize, 20000u);
  EXPECT_EQ(pb->packetThrottleInterval, 5000u);
  Datagram good = toB(2);
  good.add(limit).add(throttle);
  feed(good);
  EXPECT_EQ(pb->incomingBandwidth, 700000u);
  EXPECT_EQ(pb->outgoingBandwidth, 800000u);
  EXPECT_EQ(pb->windowSize, 4096u);
  EXPECT_EQ(pb->packetThrottleInterval, 7000u);
  EXPECT_EQ(pb->packetThrottleAcceleration, 3u);
  EXPECT_EQ(pb->packetThrottleDeceleration, 4u);
  // The next acknowledgement gives the window back to the congestion window.
  RudpProtocol ack = cmd(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, 1, 0, 20);
  ack.acknowledge.receivedReliableSequenceNumber = 999;
  ack.acknowledge.receivedSentTime = rudp_sim_now(w.sim);
  Datagram d = toB(1);
  d.add(ack);
  feed(d);
  EXPECT_EQ(pb->windowSize, pb->cwnd);
  EXPECT_GT(pb->cwnd, 20000u);
}

// An ACKNOWLEDGE without a slot refreshes the keep-alive slot of its
// sender only when it is a whole ACKNOWLEDGE.
TEST_F(RudpReader, ConnectionLessAcknowledgeRefreshesAPingSlot) {
  RudpHost* h = w.add(rudp_sim_address(203, 0, 113, 30, 4000), 2, 1);
  RudpAddress far = rudp_sim_address(203, 0, 113, 31, 4000);
  RudpPing* ping = rudp_host_connect_ping(h, &far, 1000);
  ASSERT_NE(ping, nullptr);
  for (uint32_t length : {16u, 20u}) {
    Datagram d(0xFFFF, 0, 1, 1);
    uint8_t bytes[sizeof(RudpProtocol)];
    RudpProtocol ack = cmd(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, 0xFF, 0, length);
    rudp_protocol_encode_command(&ack, bytes);
    d.raw(std::vector<uint8_t>(bytes, bytes + length));
    rudp_host_receive_datagram(h, &far, d.bytes.data(), d.bytes.size(), &event);
    EXPECT_EQ(ping->lastReceiveTime != 0, length == 20) << length;
  }
}

TEST_F(RudpReader, ConnectChannelCountsAndRepeats) {
  RudpAddress c = rudp_sim_address(203, 0, 113, 20, 7000);
  size_t slots = busySlots(b);
  for (uint32_t channels : {0u, 256u}) {
    Datagram d(0xFFFF, 0x01020304, 1, 1);
    d.add(connectCmd(channels));
    feed(d, c);
    EXPECT_EQ(busySlots(b), slots) << channels;
  }
  Datagram one(0xFFFF, 0x01020304, 1, 1);
  one.add(connectCmd(1));
  feed(one, c);
  ASSERT_EQ(busySlots(b), slots + 1);
  RudpPeer* created = nullptr;
  for (size_t i = 0; i < b->peerCount; ++i)
    if (b->peers[i].state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) created = &b->peers[i];
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->channelCount, 1u);
  EXPECT_EQ(rudp_list_size(&created->acknowledgements), 1u);
  EXPECT_EQ(rudp_list_size(&created->outgoingReliableCommands), 1u);  // the VERIFY_CONNECT
  // The same CONNECT again: nothing new, not acknowledged.
  feed(one, c);
  EXPECT_EQ(busySlots(b), slots + 1);
  EXPECT_EQ(rudp_list_size(&created->acknowledgements), 1u);
  // Another challenge: a second slot.
  Datagram again(0xFFFF, 0x05060708, 1, 1);
  again.add(connectCmd(1));
  feed(again, c);
  EXPECT_EQ(busySlots(b), slots + 2);
  // Data on channel 1 of a one-channel connection is ignored (acknowledged).
  Datagram data(created->incomingPeerID, created->challenge, 1, 1);
  data.add(cmd(6, 1, 1, 12 + 4, 1), 4);
  feed(data, c);
  EXPECT_EQ(rudp_list_size(&created->acknowledgements), 2u);
  EXPECT_EQ(rudp_peer_peek(created, 1), nullptr);
  EXPECT_EQ(rudp_peer_receive(created, 1), nullptr);
  EXPECT_EQ(rudp_peer_receive(created, 0), nullptr);
}

TEST_F(RudpReader, MismatchedVerifyEndsInZombieWithoutConnectEvent) {
  RudpPeer* pc = rudp_host_connect(b, &kA, 2);  // B connects out; A never answers here
  ASSERT_NE(pc, nullptr);
  RudpProtocol v = cmd(RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT, 0xFF, 1, 50, 1);
  RudpProtocolVerifyConnect& k = v.verifyConnect;
  k.outgoingPeerID = 3;
  k.mtu = 1300;
  k.channelCount = 2;
  k.packetThrottleInterval = 4000;  // differs
  k.packetThrottleAcceleration = 2;
  k.packetThrottleDeceleration = 2;
  Datagram d(pc->incomingPeerID, pc->challenge, 1, rudp_sim_now(w.sim));
  d.add(v);
  EXPECT_EQ(feed(d), 0);
  EXPECT_EQ(event.type, RUDP_EVENT_TYPE_NONE);
  EXPECT_EQ(pc->state, RUDP_PEER_STATE_ZOMBIE);
  EXPECT_NE(pc->outgoingPeerID, 3);
  RudpEvent e;
  ASSERT_EQ(rudp_protocol_dispatch_incoming_commands(b, &e), 1);
  EXPECT_EQ(e.type, RUDP_EVENT_TYPE_DISCONNECT);
  EXPECT_EQ(e.peer, pc);
  EXPECT_EQ(pc->state, RUDP_PEER_STATE_DISCONNECTED);
}

TEST_F(RudpReader, VerifyLimitsMtuAndWindow) {
  struct Row {
    uint16_t announcedMtu;
    uint32_t startCwnd;
    uint16_t mtu;
    uint32_t window;
  } rows[] = {{500, 1300, 576, 1300}, {9000, 1300, 1300, 1300}, {1300, 65535, 1300, 4096}};
  for (const Row& row : rows) {
    RudpPeer* pc = rudp_host_connect(b, &kA, 2);
    ASSERT_NE(pc, nullptr);
    pc->cwnd = pc->windowSize = row.startCwnd;
    RudpProtocol v = cmd(RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT, 0xFF, 1, 50, 1);
    RudpProtocolVerifyConnect& k = v.verifyConnect;
    k.outgoingPeerID = 3;
    k.mtu = row.announcedMtu;
    k.windowSize = 100000;
    k.channelCount = 2;
    k.packetThrottleInterval = 5000;
    k.packetThrottleAcceleration = 2;
    k.packetThrottleDeceleration = 2;
    k.ipReceived = rudp_sim_ip(198, 51, 100, (uint8_t)(77 + (&row - rows)));
    k.portReceived = 1234;
    Datagram d(pc->incomingPeerID, pc->challenge, 1, rudp_sim_now(w.sim));
    d.add(v);
    EXPECT_EQ(feed(d), 1);
    EXPECT_EQ(event.type, RUDP_EVENT_TYPE_CONNECT);
    EXPECT_EQ(pc->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_EQ(pc->mtu, row.mtu);
    EXPECT_EQ(pc->windowSize, row.window);
    EXPECT_EQ(pc->myExternal.port, 1234);
    EXPECT_TRUE(rudp_list_empty(&pc->outgoingReliableCommands));
    EXPECT_TRUE(rudp_list_empty(&pc->sentReliableCommands));
    // Each slot keeps its own report; the host keeps the first one.
    EXPECT_EQ(pc->myExternal.host, k.ipReceived);
    EXPECT_EQ(b->addressExternal.host, rudp_sim_ip(198, 51, 100, 77));
    rudp_peer_disconnect(pc);
    rudp_peer_reset(pc);
  }
}

TEST_F(RudpReader, RelayForwardsOncePerDatagramAndOnlyToUsableAddresses) {
  RudpAddress s = rudp_sim_address(198, 51, 100, 1, 5000);
  auto fw = [&](RudpAddress destination) {
    RudpProtocol c = connectCmd(2, RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW);
    c.relayConnect.hostRelay = kB.host;
    c.relayConnect.portRelay = kB.port;
    c.relayConnect.hostDestination = destination.host;
    c.relayConnect.portDestination = destination.port;
    return c;
  };
  RudpAddress d = rudp_sim_address(198, 51, 100, 2, 6000);
  Datagram two(0xFFFF, 0x0A0B0C0D, 2, 77);
  two.add(fw(d)).add(fw(rudp_sim_address(198, 51, 100, 3, 6000)));
  feed(two, s);
  ASSERT_EQ(sentByB.size(), 1u);
  const std::vector<uint8_t>& f = sentByB[0];
  ASSERT_EQ(f.size(), 74u);
  EXPECT_EQ(f[12], RUDP_PROTOCOL_COMMAND_RELAY_CONNECT);
  EXPECT_EQ((f[16] << 24) | (f[17] << 16) | (f[18] << 8) | f[19], 62);
  EXPECT_EQ(0, memcmp(&f[12 + 50], &s.host, 4));           // source filled in
  EXPECT_EQ((f[12 + 54] << 8) | f[12 + 55], (int)s.port);
  EXPECT_EQ((f[4] << 24) | (f[5] << 16) | (f[6] << 8) | f[7], 77);  // sentTime kept
  EXPECT_EQ(busySlots(b), 1u);                              // no slot at the relay
  EXPECT_TRUE(rudp_list_empty(&pb->acknowledgements));

  sentByB.clear();
  for (RudpAddress bad : {rudp_sim_address(0, 0, 0, 0, 6000), rudp_sim_address(224, 0, 0, 1, 6000),
                          rudp_sim_address(255, 255, 255, 255, 6000), rudp_sim_address(198, 51, 100, 2, 0),
                          rudp_sim_address(127, 0, 0, 1, 6000)}) {
    Datagram one(0xFFFF, 1, 1, 1);
    one.add(fw(bad));
    feed(one, s);
  }
  EXPECT_TRUE(sentByB.empty());
  // From loopback, a loopback destination is served.
  Datagram local(0xFFFF, 1, 1, 1);
  local.add(fw(rudp_sim_address(127, 0, 0, 1, 6000)));
  feed(local, rudp_sim_address(127, 0, 0, 1, 5000));
  EXPECT_EQ(sentByB.size(), 1u);
}

TEST_F(RudpReader, DestinationRefusesUnusableRelaySources) {
  RudpAddress relay = rudp_sim_address(198, 51, 100, 9, 3902);
  auto rc = [&](RudpAddress source) {
    RudpProtocol c = connectCmd(2, RUDP_PROTOCOL_COMMAND_RELAY_CONNECT);
    c.relayConnect.hostRelay = relay.host;
    c.relayConnect.portRelay = relay.port;
    c.relayConnect.hostSource = source.host;
    c.relayConnect.portSource = source.port;
    c.relayConnect.hostDestination = kB.host;
    c.relayConnect.portDestination = kB.port;
    return c;
  };
  size_t slots = busySlots(b);
  for (RudpAddress bad : {rudp_sim_address(0, 0, 0, 0, 5000), rudp_sim_address(224, 1, 2, 3, 5000),
                          rudp_sim_address(255, 255, 255, 255, 5000), rudp_sim_address(127, 0, 0, 1, 5000),
                          rudp_sim_address(198, 51, 100, 1, 0)}) {
    Datagram d(0xFFFF, 1, 1, 1);
    d.add(rc(bad));
    feed(d, relay);
  }
  EXPECT_EQ(busySlots(b), slots);
  // A good one, 70 bytes long: the slot is made for the source, and the
  // reader goes on 70 bytes later (the PING after it is acknowledged).
  RudpProtocol good = rc(rudp_sim_address(198, 51, 100, 1, 5000));
  good.header.commandLength = 70;
  Datagram d(0xFFFF, 0x11111111, 2, 1);
  d.add(good, 8).add(cmd(5, 0xFF, 1, 12, 2));
  feed(d, relay);
  ASSERT_EQ(busySlots(b), slots + 1);
  RudpPeer* created = nullptr;
  for (size_t i = 0; i < b->peerCount; ++i)
    if (b->peers[i].state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) created = &b->peers[i];
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->address.host, rudp_sim_ip(198, 51, 100, 1));
  EXPECT_EQ(created->address.port, 5000);
  EXPECT_EQ(rudp_list_size(&created->acknowledgements), 2u);
  RudpAcknowledgement* first = (RudpAcknowledgement*)rudp_list_front(&created->acknowledgements);
  EXPECT_EQ(first->command.header.reliableSequenceNumber, 1u);
  EXPECT_EQ(first->command.header.channelID, 0xFF);

  // Several relayed requests with different sources in one datagram: only
  // the first is taken.
  Datagram many(0xFFFF, 0x22222222, 3, 1);
  for (uint8_t k = 0; k < 3; ++k) many.add(rc(rudp_sim_address(198, 51, 100, (uint8_t)(40 + k), 5000)));
  feed(many, relay);
  EXPECT_EQ(busySlots(b), slots + 2);
}

// ---- what a hostile sender can make a host hold or keep ----------------------

// Bytes the process holds on the heap now.
size_t heapInUse() {
#ifdef READER_HAVE_ALLOCATED_BYTES
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// An ACKNOWLEDGE for a command that was never sent, echoing a sent time
// almost a day old (the oldest the one-day rule still takes).
RudpProtocol forgedAck(RudpSim* sim, uint8_t channel) {
  RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, channel, 0, sizeof(RudpProtocolAcknowledge));
  c.acknowledge.receivedReliableSequenceNumber = 777777;
  c.acknowledge.receivedSentTime = rudp_sim_now(sim) - 86000000u;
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

// The per-slot cap on held data counts payload bytes only.  Commands of one
// byte each, held back behind a reliable number that never comes, cost a
// record, a packet and its data each: the slot holds far more memory than
// the cap lets it account for (at the cap, 16 MB of one-byte commands are
// gigabytes).
TEST_F(RudpReader, HeldCommandsCostAboutWhatTheCapCounts) {
  const uint32_t kDatagrams = 1500, kPerDatagram = 240;  // 240 commands of 17 bytes fit in 4096
  const uint32_t blocker = seq(0) + 1;            // never sent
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
TEST_F(RudpReader, OneChannelHoldsABoundedNumberOfCommands) {
  const uint32_t base = seq(0);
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
