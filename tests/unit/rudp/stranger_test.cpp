// What datagrams from anyone can make a host do: a relay names the public
// sender it sees as the source and never forwards to itself, and the
// diagnostic lines strangers trigger are bounded.
#include <cstring>
#include <string>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kRelay = rudp_sim_address(203, 0, 113, 10, 5000);
const RudpAddress kDest = rudp_sim_address(203, 0, 113, 2, 4000);
const RudpAddress kVictim = rudp_sim_address(198, 51, 100, 66, 7000);

std::vector<uint8_t> datagram(uint16_t peerID, uint32_t challenge, const std::vector<RudpProtocol>& commands) {
  std::vector<uint8_t> bytes(12);
  RudpProtocolHeader h = {peerID, 0, (uint8_t)commands.size(), 1000, challenge};
  rudp_protocol_encode_header(&h, bytes.data());
  for (const RudpProtocol& c : commands) {
    uint8_t out[sizeof(RudpProtocol)];
    size_t n = rudp_protocol_encode_command(&c, out);
    bytes.insert(bytes.end(), out, out + n);
  }
  return bytes;
}

RudpProtocol relayRequest(RudpAddress source, RudpAddress destination) {
  RudpProtocol c = cmd(RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW, 0xFF, 1, 62, 1);
  c.relayConnect.connect.outgoingPeerID = 0;
  c.relayConnect.connect.mtu = 1300;
  c.relayConnect.connect.windowSize = 1300;
  c.relayConnect.connect.channelCount = 2;
  c.relayConnect.connect.packetThrottleInterval = 5000;
  c.relayConnect.connect.packetThrottleAcceleration = 2;
  c.relayConnect.connect.packetThrottleDeceleration = 2;
  c.relayConnect.hostRelay = kRelay.host;
  c.relayConnect.portRelay = kRelay.port;
  c.relayConnect.hostSource = source.host;
  c.relayConnect.portSource = source.port;
  c.relayConnect.hostDestination = destination.host;
  c.relayConnect.portDestination = destination.port;
  return c;
}

// Every datagram on the simulated wire, by destination.
struct Tap {
  std::vector<std::pair<RudpAddress, std::vector<uint8_t>>> seen;
  static int hook(void* context, const RudpAddress*, const RudpAddress* to, const uint8_t* data, size_t length) {
    ((Tap*)context)->seen.push_back({*to, std::vector<uint8_t>(data, data + length)});
    return 0;
  }
  size_t to(uint32_t host) const {
    size_t n = 0;
    for (auto& s : seen) n += s.first.host == host;
    return n;
  }
};

size_t busy(RudpHost* h) {
  size_t n = 0;
  for (size_t i = 0; i < h->peerCount; ++i) n += h->peers[i].state != RUDP_PEER_STATE_DISCONNECTED;
  return n;
}

// The source the relay writes into its forward, by where the request came
// from and what it claims.
TEST(RudpStranger, RelayNamesThePublicSenderAsSource) {
  struct Row {
    const char* name;
    RudpAddress from, claimed, expected;
  } rows[] = {
      {"public sender, claim of another host", rudp_sim_address(203, 0, 113, 1, 4001), kVictim,
       rudp_sim_address(203, 0, 113, 1, 4001)},
      {"public sender, no claim", rudp_sim_address(203, 0, 113, 1, 4001), {0, 0},
       rudp_sim_address(203, 0, 113, 1, 4001)},
      {"private sender, claim stands", rudp_sim_address(10, 0, 0, 5, 4001), rudp_sim_address(203, 0, 113, 7, 4100),
       rudp_sim_address(203, 0, 113, 7, 4100)},
      {"private sender, no claim", rudp_sim_address(192, 168, 1, 5, 4001), {0, 0},
       rudp_sim_address(192, 168, 1, 5, 4001)},
      {"loopback sender, claim stands", rudp_sim_address(127, 0, 0, 1, 4001), rudp_sim_address(203, 0, 113, 7, 4100),
       rudp_sim_address(203, 0, 113, 7, 4100)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    Tap tap;
    RudpHost* relay = w.add(kRelay);
    rudp_sim_set_hook(w.sim, Tap::hook, &tap);
    std::vector<uint8_t> d = datagram(0xFFFF, 0x01020304, {relayRequest(row.claimed, kDest)});
    RudpEvent e;
    rudp_host_receive_datagram(relay, &row.from, d.data(), d.size(), &e);
    ASSERT_EQ(tap.seen.size(), 1u);
    EXPECT_EQ(tap.seen[0].first.host, kDest.host);
    const std::vector<uint8_t>& f = tap.seen[0].second;
    ASSERT_EQ(f.size(), 74u);
    EXPECT_EQ(f[12], RUDP_PROTOCOL_COMMAND_RELAY_CONNECT);
    EXPECT_EQ(0, memcmp(&f[12 + 50], &row.expected.host, 4));
    EXPECT_EQ((f[12 + 54] << 8) | f[12 + 55], (int)row.expected.port);
    EXPECT_EQ(busy(relay), 0u);
  }
}

// A relay never forwards to its own address or its public one.
TEST(RudpStranger, RelayDropsARequestNamingItself) {
  World w;
  Tap tap;
  RudpHost* relay = w.add(kRelay);
  relay->addressExternal = rudp_sim_address(198, 51, 100, 10, 6000);
  rudp_sim_set_hook(w.sim, Tap::hook, &tap);
  RudpAddress from = rudp_sim_address(203, 0, 113, 1, 4001);
  for (RudpAddress self : {kRelay, relay->addressExternal}) {
    std::vector<uint8_t> d = datagram(0xFFFF, 0x01020304, {relayRequest({0, 0}, self)});
    RudpEvent e;
    rudp_host_receive_datagram(relay, &from, d.data(), d.size(), &e);
  }
  w.step(100);
  EXPECT_TRUE(tap.seen.empty());
  EXPECT_EQ(busy(relay), 0u);
  // The same port on another host is served.
  std::vector<uint8_t> d = datagram(0xFFFF, 0x01020304, {relayRequest({0, 0}, rudp_sim_address(203, 0, 113, 11, 5000))});
  RudpEvent e;
  rudp_host_receive_datagram(relay, &from, d.data(), d.size(), &e);
  EXPECT_EQ(tap.seen.size(), 1u);
}

// 200 requests naming a victim as source, from a public address, through a
// real relay to a real destination: the destination answers the sender, and
// the victim gets nothing.
TEST(RudpStranger, ForgedSourceFromAPublicAddressReachesNobody) {
  World w;
  Tap tap;
  RudpHost* relay = w.add(kRelay);
  RudpHost* dest = w.add(kDest, 16);
  RudpAddress attacker = rudp_sim_address(203, 0, 113, 99, 4444);
  rudp_sim_set_hook(w.sim, Tap::hook, &tap);
  for (uint32_t i = 0; i < 200; ++i) {
    std::vector<uint8_t> d = datagram(0xFFFF, 0x5000 + i, {relayRequest(kVictim, kDest)});
    rudp_sim_inject(w.sim, &attacker, &kRelay, d.data(), d.size());
    w.step(5);
  }
  w.step(20000);
  EXPECT_EQ(tap.to(kVictim.host), 0u);
  EXPECT_GT(tap.to(attacker.host), 0u);
  (void)relay;
  (void)dest;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A flood of what strangers can send prints a few lines a second of each
// kind and then one line with the number left out.
TEST(RudpStranger, LinesStrangersTriggerAreBounded) {
  World w;
  RudpHost* h = w.add(kRelay, 4);
  RudpAddress from = rudp_sim_address(203, 0, 113, 1, 4001);
  RudpProtocol ping = cmd(RUDP_PROTOCOL_COMMAND_PING, 0xFF, 1, 12);
  RudpProtocol relayed = relayRequest(rudp_sim_address(203, 0, 113, 7, 4100), kRelay);
  relayed.header.command = RUDP_PROTOCOL_COMMAND_RELAY_CONNECT;
  testing::internal::CaptureStdout();
  for (uint32_t i = 0; i < 50; ++i) {
    RudpEvent e;
    std::vector<uint8_t> p = datagram(0xFFFF, 0, {ping});
    rudp_host_receive_datagram(h, &from, p.data(), p.size(), &e);
    std::vector<uint8_t> f = datagram(0xFFFF, 0, {relayRequest({0, 0}, rudp_sim_address(203, 0, 113, 2, 4000 + i))});
    rudp_host_receive_datagram(h, &from, f.data(), f.size(), &e);
    // Refused: the claimed source is not usable.
    relayed.relayConnect.hostSource = 0;
    std::vector<uint8_t> r = datagram(0xFFFF, i, {relayed});
    rudp_host_receive_datagram(h, &from, r.data(), r.size(), &e);
  }
  std::string burst = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(burst, "PING keepalive\n"), 5u);
  EXPECT_EQ(count(burst, "CONNECT_FW="), 5u);
  EXPECT_EQ(count(burst, "RELAY_CONNECT="), 5u);
  EXPECT_EQ(count(burst, "left out"), 0u);
  testing::internal::CaptureStdout();
  w.step(1000);
  std::string after = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(after, "PING keepalive: 45 more lines left out\n"), 1u);
  EXPECT_EQ(count(after, "CONNECT_FW: 45 more lines left out\n"), 1u);
  EXPECT_EQ(count(after, "RELAY_CONNECT: 45 more lines left out\n"), 1u);
  // A new second prints again.
  testing::internal::CaptureStdout();
  RudpEvent e;
  std::vector<uint8_t> p = datagram(0xFFFF, 0, {ping});
  rudp_host_receive_datagram(h, &from, p.data(), p.size(), &e);
  EXPECT_EQ(count(testing::internal::GetCapturedStdout(), "PING keepalive\n"), 1u);
}

}  // namespace
