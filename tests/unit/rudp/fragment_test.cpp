// Reassembly of fragmented packets: any order, duplicates, bogus fragments.
#include <algorithm>
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kA = rudp_sim_address(203, 0, 113, 1, 4000);
const RudpAddress kB = rudp_sim_address(203, 0, 113, 2, 4000);

// Fixture with two hosts, a and b, connected on a simulated network created with seed 7; pa is A's
// slot for B and pb is B's slot for A.
struct RudpFragments : ::testing::Test {
  RudpSim* sim = nullptr;
  RudpHost* a = nullptr;
  RudpHost* b = nullptr;
  RudpPeer* pa = nullptr;
  RudpPeer* pb = nullptr;
  size_t acks = 0;

  void SetUp() override {
    sim = rudp_sim_create(7);
    ASSERT_EQ(rudp_sim_connect_pair(sim, &kA, &kB, 4, 2, &a, &pa, &b, &pb), 0);
  }
  void TearDown() override {
    rudp_host_destroy(a);
    rudp_host_destroy(b);
    rudp_sim_destroy(sim);
  }
  // The reliable number B's channel 1 expects next, so each test starts its fragments just past
  // what that channel has already delivered.
  uint32_t next() { return pb->channels[1].incomingReliableSequenceNumber + 1; }
  // Hands B one SEND_FRAGMENT as A would send it.
  void fragment(uint32_t start, uint32_t count, uint32_t number, uint32_t total, uint32_t offset,
                const uint8_t* bytes, uint32_t length, uint32_t seq = 0) {
    // Reserves 12 bytes for the protocol header and 32 for the fragment command; the payload is
    // appended after them, which is why commandLength is 32 plus the payload length.
    std::vector<uint8_t> d(12 + 32);
    // B's own incoming peer ID and challenge make B take the datagram as coming from its connected
    // peer, with a command count of 1.
    RudpProtocolHeader h = {pb->incomingPeerID, 0, 1, rudp_sim_now(sim), pb->challenge};
    rudp_protocol_encode_header(&h, d.data());
    RudpProtocol c;
    memset(&c, 0, sizeof c);
    c.header.command = RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT;
    c.header.channelID = 1;
    c.header.flags = 1;
    c.header.commandLength = 32 + length;
    // Each fragment defaults to its own reliable number, start plus its fragment number; for
    // example, start 5 and fragment 2 gives 7.
    c.header.reliableSequenceNumber = seq ? seq : start + number;
    c.sendFragment.startSequenceNumber = start;
    c.sendFragment.fragmentCount = count;
    c.sendFragment.fragmentNumber = number;
    c.sendFragment.totalLength = total;
    c.sendFragment.fragmentOffset = offset;
    rudp_protocol_encode_command(&c, d.data() + 12);
    d.insert(d.end(), bytes, bytes + length);
    RudpEvent e;
    // Bypasses the simulated link and hands the datagram straight to B's reader, so nothing is
    // lost, delayed or reordered.
    rudp_host_receive_datagram(b, &kA, d.data(), d.size(), &e);
  }
};

TEST_F(RudpFragments, AnyOrderWithDuplicatesGivesOnePacket) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 13 + 1);
  // Three fragments cover 3000 bytes: 1256 + 1256 + 488, starting at offsets 0, 1256 and 2512.
  const uint32_t offsets[3] = {0, 1256, 2512}, lengths[3] = {1256, 1256, 488};
  // Orders include reversed arrival and repeats, such as {2, 0, 0, 1}, where fragment 0 arrives
  // twice before the last one.
  std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 2, 1, 0}, {2, 0, 0, 1}};
  for (const std::vector<int>& order : orders) {
    // Taken again each round, because the previous packet moved the channel's expected number on
    // by three.
    uint32_t start = next();
    for (size_t k = 0; k < order.size(); ++k) {
      int n = order[k];
      // Until every fragment is in, nothing is ready on channel 1, whatever order or duplicates
      // have arrived.
      EXPECT_EQ(rudp_peer_peek(pb, 1), nullptr);
      fragment(start, 3, (uint32_t)n, 3000, offsets[n], &data[offsets[n]], lengths[n]);
    }
    RudpPacket* p = rudp_peer_receive(pb, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dataLength, 3000u);
    EXPECT_EQ(0, memcmp(p->data, data.data(), 3000));
    EXPECT_EQ(p->flags & RUDP_PACKET_FLAG_RELIABLE, (uint32_t)RUDP_PACKET_FLAG_RELIABLE);
    rudp_packet_destroy(p);
    EXPECT_EQ(rudp_peer_receive(pb, 1), nullptr);
    // All three reliable numbers, start to start + 2, have been consumed by the one packet.
    EXPECT_EQ(pb->channels[1].incomingReliableSequenceNumber, start + 2);
    // A late copy of a delivered fragment changes nothing.
    fragment(start, 3, 1, 3000, offsets[1], &data[offsets[1]], lengths[1]);
    EXPECT_EQ(rudp_peer_receive(pb, 1), nullptr);
  }
}

TEST_F(RudpFragments, RepeatedFragmentCountsOnce) {
  uint8_t bytes[1256] = {};
  uint32_t start = next();
  fragment(start, 2, 0, 2000, 0, bytes, 1256);
  fragment(start, 2, 0, 2000, 0, bytes, 1256);
  // The partly filled packet is the only record on the reliable list, so it sits at the front.
  RudpIncomingCommand* r = (RudpIncomingCommand*)rudp_list_front(&pb->channels[1].incomingReliableCommands);
  // Two fragments were expected; the duplicate of fragment 0 did not lower the remaining count to
  // 0.
  EXPECT_EQ(r->fragmentsRemaining, 1u);
  EXPECT_EQ(rudp_peer_peek(pb, 1), nullptr);
}

TEST_F(RudpFragments, BogusFragmentsAreIgnored) {
  uint8_t bytes[64] = {};
  uint32_t s = next();
  struct Row {
    const char* name;
    uint32_t count, number, total, offset, length;
  } rows[] = {
      {"total 0", 1, 0, 0, 0, 10},
      {"total above 65535", 2, 0, 65536, 0, 10},
      {"count 0", 0, 0, 100, 0, 10},
      {"count wraps the bit-set size", 0xFFFFFFFFu, 0, 100, 0, 10},
      {"count above total", 101, 0, 100, 0, 10},
      {"number not below count", 2, 2, 100, 0, 10},
      {"offset at total", 2, 1, 100, 100, 10},
      {"bytes past total", 2, 1, 100, 95, 10},
      {"offset + bytes wraps", 2, 1, 100, 0xFFFFFFF8u, 10},
  };
  // Every row reuses s, so any row that created a record would show up as a non-empty list.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fragment(s, row.count, row.number, row.total, row.offset, bytes, row.length);
    EXPECT_TRUE(rudp_list_empty(&pb->channels[1].incomingReliableCommands));
  }
  // Against an existing record: another total or count is ignored.
  fragment(s, 2, 0, 100, 0, bytes, 50);
  ASSERT_EQ(rudp_list_size(&pb->channels[1].incomingReliableCommands), 1u);
  // The next two calls each reuse a valid fragment number but change the total or the count; both
  // must leave the record as it was.
  fragment(s, 2, 1, 120, 50, bytes, 50);
  fragment(s, 3, 1, 100, 50, bytes, 50);
  RudpIncomingCommand* r = (RudpIncomingCommand*)rudp_list_front(&pb->channels[1].incomingReliableCommands);
  EXPECT_EQ(r->fragmentsRemaining, 1u);
  // The matching second half completes the record, and the 100-byte packet is delivered.
  fragment(s, 2, 1, 100, 50, bytes, 50);
  RudpPacket* p = rudp_peer_receive(pb, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dataLength, 100u);
  rudp_packet_destroy(p);
}

TEST_F(RudpFragments, LargePacketsEndToEnd) {
  RudpHost* hosts[2] = {a, b};
  // The sizes include 65535; the previous test's rows show 65536 is rejected as a total.
  for (size_t length : {1277u, 20000u, 65535u}) {
    RudpPacket* out = makePacket(length, (uint8_t)length);
    // The check compares against a copy taken before the send rather than against out's own bytes.
    std::vector<uint8_t> copy(out->data, out->data + length);
    pa->windowSize = 65535;
    ASSERT_EQ(rudp_peer_send(pa, 1, out), 0);
    RudpPacket* in = nullptr;
    // Each simulated millisecond, both hosts are serviced until a RECEIVE event appears, for up to
    // 20000 ms.
    for (int t = 0; t < 20000 && in == nullptr; ++t) {
      rudp_sim_advance(sim, 1);
      RudpEvent e;
      for (RudpHost* h : hosts)
        while (rudp_host_service(h, &e, 0) > 0)
          if (e.type == RUDP_EVENT_TYPE_RECEIVE) {
            in = rudp_peer_receive(e.peer, e.channelID);
            // This break leaves only the while loop; the other host is still serviced, then the
            // outer loop stops because in is set.
            break;
          }
    }
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->dataLength, length);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), in->data));
    rudp_packet_destroy(in);
  }
}

}  // namespace
