// Disconnects, slot reuse, keep-alives, the service loop's delivery rule and
// time samples.
#include <cstdlib>
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);
const RudpAddress kNobody = rudp_sim_address(203, 0, 113, 9, 4000);

struct Pair : ConnectedPair {
  explicit Pair(size_t peers = 8) : ConnectedPair(kA, kB, peers, 2) { w.events.clear(); }
};

TEST(RudpLifecycle, DisconnectEitherWayAndBothAtOnce) {
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    Pair p;
    ASSERT_NE(p.pb, nullptr);
    if (mode == 0 || mode == 2) rudp_peer_disconnect(p.pa);
    if (mode == 1 || mode == 2) rudp_peer_disconnect(p.pb);
    ASSERT_TRUE(p.w.runUntil([&] {
      return p.w.count(p.a, RUDP_EVENT_TYPE_DISCONNECT) == 1 && p.w.count(p.b, RUDP_EVENT_TYPE_DISCONNECT) == 1;
    }, 3000));
    EXPECT_EQ(p.pa->state, RUDP_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(p.pb->state, RUDP_PEER_STATE_DISCONNECTED);
    // The side that disconnected has let go of its slot; the other still
    // holds it until it disconnects too.
    if (mode != 1) {
      EXPECT_EQ(p.pa->stateExtra, 0u);
    }
    rudp_peer_disconnect(p.pa);
    rudp_peer_disconnect(p.pb);
    EXPECT_EQ(p.pa->stateExtra, 0u);
    EXPECT_EQ(p.pb->stateExtra, 0u);
    p.w.step(1000);
    EXPECT_EQ(p.w.count(p.a, RUDP_EVENT_TYPE_DISCONNECT), 1);
  }
}

TEST(RudpLifecycle, QueuedDataLeavesBeforeTheDisconnectUnreadDataIsDropped) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  p.w.takePackets = false;
  // B holds an unread packet from A.
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(10, 1)), 0);
  ASSERT_TRUE(p.w.runUntil([&] { return rudp_peer_peek(p.pb, 1) != nullptr; }, 1000));
  // A queues data then disconnects; B disconnects with its packet unread.
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(20, 2)), 0);
  rudp_peer_disconnect(p.pa);
  EXPECT_EQ(p.pa->state, RUDP_PEER_STATE_DISCONNECTING);
  p.w.takePackets = true;
  p.w.events.clear();
  ASSERT_TRUE(p.w.runUntil([&] { return p.w.count(p.b, RUDP_EVENT_TYPE_DISCONNECT) == 1; }, 3000));
  // B saw both packets before the DISCONNECT event.
  std::vector<size_t> seen;
  for (const Seen& s : p.w.events)
    if (s.host == p.b && s.type == RUDP_EVENT_TYPE_RECEIVE) seen.push_back(s.data.size());
  EXPECT_EQ(seen, (std::vector<size_t>{10, 20}));
  EXPECT_EQ(p.w.events.back().type, RUDP_EVENT_TYPE_DISCONNECT);

  // Local disconnect with unread data: the data is gone at once.
  Pair q;
  q.w.takePackets = false;
  ASSERT_EQ(rudp_peer_send(q.pa, 1, makePacket(10, 1)), 0);
  ASSERT_TRUE(q.w.runUntil([&] { return rudp_peer_peek(q.pb, 1) != nullptr; }, 1000));
  rudp_peer_disconnect(q.pb);
  EXPECT_EQ(rudp_peer_peek(q.pb, 1), nullptr);
  EXPECT_EQ(q.pb->channelCount, 0u);
}

TEST(RudpLifecycle, ServiceHandsOutAWaitingPacketWithoutIoUntilTaken) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(10, 1)), 0);
  ASSERT_EQ(rudp_peer_send(p.pa, 0, makePacket(10, 2)), 0);
  RudpEvent e;
  for (int t = 0; t < 50 && rudp_peer_peek(p.pb, 0) == nullptr; ++t) {
    rudp_sim_advance(p.w.sim, 1);
    rudp_host_service(p.a, &e, 0);
    rudp_host_service_io(p.b, &e, 0);
  }
  ASSERT_NE(rudp_peer_peek(p.pb, 0), nullptr);
  uint64_t sent = rudp_sim_datagrams_sent(p.w.sim);
  for (int i = 0; i < 3; ++i) {
    rudp_sim_advance(p.w.sim, 100);
    ASSERT_EQ(rudp_host_service(p.b, &e, 0), 1);
    EXPECT_EQ(e.type, RUDP_EVENT_TYPE_RECEIVE);
    EXPECT_EQ(e.peer, p.pb);
    EXPECT_EQ(e.channelID, 0);
  }
  EXPECT_EQ(rudp_sim_datagrams_sent(p.w.sim), sent);
  // The variant that always runs the I/O keeps the connection going.
  rudp_sim_advance(p.w.sim, 20000);
  rudp_host_service_io(p.b, &e, 0);
  EXPECT_GT(rudp_sim_datagrams_sent(p.w.sim), sent);
  // Taking the packets lets the ordinary service go on.
  RudpPacket* q = rudp_peer_receive(p.pb, 0);
  ASSERT_NE(q, nullptr);
  rudp_packet_destroy(q);
  q = rudp_peer_receive(p.pb, 1);
  ASSERT_NE(q, nullptr);
  rudp_packet_destroy(q);
  EXPECT_EQ(rudp_host_service(p.b, &e, 0), 0);
}

TEST(RudpLifecycle, ZombieOffersItsPacketsThenDisconnects) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  p.w.takePackets = false;
  p.w.alwaysIo = true;  // keep reading while the packets wait
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(10, 1)), 0);
  ASSERT_EQ(rudp_peer_send(p.pa, 1, makePacket(11, 2)), 0);
  rudp_peer_disconnect(p.pa);
  ASSERT_TRUE(p.w.runUntil([&] { return p.pb->state == RUDP_PEER_STATE_ZOMBIE; }, 2000));
  RudpEvent e;
  for (size_t expected : {10u, 11u}) {
    ASSERT_EQ(rudp_host_service(p.b, &e, 0), 1);
    ASSERT_EQ(e.type, RUDP_EVENT_TYPE_RECEIVE);
    RudpPacket* q = rudp_peer_receive(e.peer, e.channelID);
    EXPECT_EQ(q->dataLength, expected);
    rudp_packet_destroy(q);
  }
  ASSERT_EQ(rudp_host_service(p.b, &e, 0), 1);
  EXPECT_EQ(e.type, RUDP_EVENT_TYPE_DISCONNECT);
  EXPECT_EQ(p.pb->state, RUDP_PEER_STATE_DISCONNECTED);
}

// A slot reset under its owner (here: a connect that timed out) stays out
// of every search for a free slot until the owner disconnects it.
TEST(RudpLifecycle, ResetSlotIsNotReusedWhileItsOwnerHoldsIt) {
  World w;
  RudpHost* a = w.add(kA, 2);
  RudpHost* c = w.add(rudp_sim_address(203, 0, 113, 3, 4000), 2);
  RudpPeer* lost = rudp_host_connect(a, &kNobody, 2);
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(w.runUntil([&] { return lost->state == RUDP_PEER_STATE_DISCONNECTED; }, 30000));
  EXPECT_EQ(lost->stateExtra, (uint32_t)RUDP_PEER_STATE_EXTRA_SEIZED);
  // An incoming connection takes the other slot, not the held one.
  RudpPeer* in = rudp_host_connect(c, &kA, 2);
  RudpPeer* accepted = nullptr;
  ASSERT_TRUE(w.runUntil([&] { return in->state == RUDP_PEER_STATE_CONNECTED && (accepted = rudp_host_accept(a)); }, 3000));
  ASSERT_NE(accepted, nullptr);
  EXPECT_NE(accepted, lost);
  // No slot is free now.
  EXPECT_EQ(rudp_host_connect(a, &kNobody, 2), nullptr);
  // The owner lets go: the slot can be used again.
  rudp_peer_disconnect(lost);
  EXPECT_EQ(rudp_host_connect(a, &kNobody, 2), lost);
}

TEST(RudpLifecycle, PingAfterFifteenSecondsOfSilence) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  // Silence B: A's datagrams still arrive, B's never leave.
  struct Drop {
    static int hook(void*, const RudpAddress* from, const RudpAddress*, const uint8_t*, size_t) {
      return from->host == kB.host;
    }
  };
  rudp_sim_set_hook(p.w.sim, Drop::hook, nullptr);
  uint32_t last = p.pa->lastReceiveTime;
  ASSERT_NE(last, 0u);
  RudpEvent e;
  while (rudp_sim_now(p.w.sim) != last + 14999) rudp_sim_advance(p.w.sim, 1);
  rudp_host_service(p.a, &e, 0);
  EXPECT_TRUE(rudp_list_empty(&p.pa->sentReliableCommands));
  rudp_sim_advance(p.w.sim, 1);
  rudp_host_service(p.a, &e, 0);
  ASSERT_EQ(rudp_list_size(&p.pa->sentReliableCommands), 1u);
  EXPECT_EQ(((RudpOutgoingCommand*)rudp_list_front(&p.pa->sentReliableCommands))->command.header.command,
            RUDP_PROTOCOL_COMMAND_PING);
}

TEST(RudpLifecycle, KeepAlivePingSlots) {
  World w;
  RudpHost* a = w.add(kA, 2, 2);
  RudpHost* b = w.add(kB, 2, 2);
  RudpPing* answered = rudp_host_connect_ping(a, &kB, 1000);
  RudpPing* silent = rudp_host_connect_ping(a, &kNobody, 0);
  ASSERT_NE(answered, nullptr);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->intervalTime, 15000u);
  EXPECT_EQ(rudp_host_connect_ping(a, &kB, 0), nullptr);
  w.step(3500);
  EXPECT_NE(answered->lastReceiveTime, 0u);  // B answered
  // B goes away: after more than 8 intervals without an answer the slot is
  // freed (one last ping goes out).
  rudp_host_destroy(b);
  w.hosts.erase(w.hosts.begin() + 1);
  w.step(10000);
  EXPECT_EQ(answered->state, RUDP_PEER_STATE_DISCONNECTED);
  EXPECT_EQ(silent->state, RUDP_PEER_STATE_CONNECTED);  // never answered: pings forever
  w.step(60000);
  EXPECT_EQ(silent->state, RUDP_PEER_STATE_CONNECTED);
  rudp_ping_disconnect(silent);
  EXPECT_EQ(silent->state, RUDP_PEER_STATE_DISCONNECTED);
}

TEST(RudpLifecycle, TimeSamples) {
  Pair p;
  ASSERT_NE(p.pb, nullptr);
  ASSERT_EQ(rudp_peer_sync_time(p.pa), 0);
  p.w.step(5);
  // Same wall clock on both: the offset is 0, give or take the halving.
  EXPECT_LE(std::abs(p.pa->Tdiff), 1);
  // A reply is turned into Tdiff = T2/2 + T3/2 - T1/2 - T4/2.
  uint8_t bytes[36];
  RudpProtocolHeader h = {p.pa->incomingPeerID, 0, 1, rudp_sim_now(p.w.sim), p.pa->challenge};
  rudp_protocol_encode_header(&h, bytes);
  RudpProtocol c;
  memset(&c, 0, sizeof c);
  c.header.command = RUDP_PROTOCOL_COMMAND_SYNC_TIME;
  c.header.commandLength = 24;
  uint32_t T4 = rudp_sim_now(p.w.sim) + 500000000;
  c.syncTime.T1 = T4 - 10;
  c.syncTime.T2 = T4 + 1001;
  c.syncTime.T3 = T4 + 1003;
  rudp_protocol_encode_command(&c, bytes + 12);
  RudpEvent e;
  rudp_host_receive_datagram(p.a, &kB, bytes, sizeof bytes, &e);
  EXPECT_EQ(p.pa->Tdiff, (int32_t)((T4 + 1001) / 2 + (T4 + 1003) / 2 - (T4 - 10) / 2 - T4 / 2));
  // A request with T4 = 0 is answered with 0xFFFFFFFF and 1.
  rudp_sim_set_wall_offset(p.w.sim, 0u - rudp_sim_now(p.w.sim));
  struct Cap {
    static int hook(void* ctx, const RudpAddress* from, const RudpAddress*, const uint8_t* d, size_t n) {
      if (from->host == kA.host && n == 36 && d[12] == RUDP_PROTOCOL_COMMAND_SYNC_TIME)
        *(std::vector<uint8_t>*)ctx = std::vector<uint8_t>(d, d + n);
      return 0;
    }
  };
  std::vector<uint8_t> answer;
  rudp_sim_set_hook(p.w.sim, Cap::hook, &answer);
  c.syncTime.T1 = 77;
  c.syncTime.T2 = 0;
  c.syncTime.T3 = 0;
  rudp_protocol_encode_command(&c, bytes + 12);
  rudp_host_receive_datagram(p.a, &kB, bytes, sizeof bytes, &e);
  ASSERT_EQ(answer.size(), 36u);
  const uint8_t expected[12] = {0, 0, 0, 77, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
  EXPECT_EQ(0, memcmp(&answer[24], expected, 12));
}

}  // namespace
