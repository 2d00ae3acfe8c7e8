// Exact bytes of every command, and the decoder reading them back.
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

// Turns a string of hex digit pairs into bytes, skipping spaces, so the expected encodings can be
// grouped by field; each pair gives one byte.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v;
    sscanf(p, "%2x", &v);
    out.push_back((uint8_t)v);
    p += 2;
  }
  return out;
}

// Fills the connect body shared by CONNECT, VERIFY_CONNECT and both relay commands, so one
// expected hex string, kConnectBody, serves all four.
void connectBody(RudpProtocolConnect& c) {
  c.outgoingPeerID = 0x0102;
  c.mtu = 1300;
  c.windowSize = 65535;
  c.channelCount = 2;
  c.incomingBandwidth = 0x11223344;
  c.outgoingBandwidth = 0x55667788;
  c.packetThrottleInterval = 5000;
  c.packetThrottleAcceleration = 2;
  c.packetThrottleDeceleration = 2;
}

// The same values, big-endian, at their field widths: 1300 is 0514, 5000 is 00001388, and
// windowSize takes four bytes, 0000ffff. That makes 2+2+7×4 = 32 bytes, and 12 + 32 = 44, the
// CONNECT size.
const char* const kConnectBody = "0102 0514 0000ffff 00000002 11223344 55667788 00001388 00000002 00000002";

struct Row {
  const char* name;
  RudpProtocol command;
  std::string bytes;
};

std::vector<Row> rows() {
  std::vector<Row> r;
  RudpProtocol c;

  // As every row shows, cmd's first three arguments become the first three bytes and a zero byte
  // follows. The fourth argument is the 32-bit length (20 is 00000014) and the fifth is the 32-bit
  // sequence number.
  c = cmd(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, 1, 0, 20, 0);
  c.acknowledge.receivedReliableSequenceNumber = 7;
  c.acknowledge.receivedSentTime = 0xA1B2C3D4;
  r.push_back({"ACKNOWLEDGE", c, "01 01 00 00 00000014 00000000 00000007 a1b2c3d4"});

  c = cmd(RUDP_PROTOCOL_COMMAND_CONNECT, 0xFF, 1, 44, 1);
  connectBody(c.connect);
  r.push_back({"CONNECT", c, std::string("02 ff 01 00 0000002c 00000001 ") + kConnectBody});

  c = cmd(RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT, 0xFF, 1, 50, 1);
  // Fills verifyConnect's leading fields through the connect layout, so its first 32 body bytes
  // match kConnectBody. The received address and port then add 4+2, making 50.
  connectBody(*(RudpProtocolConnect*)&c.verifyConnect);
  c.verifyConnect.ipReceived = rudp_sim_ip(198, 51, 100, 7);
  c.verifyConnect.portReceived = 4000;
  r.push_back({"VERIFY_CONNECT", c, std::string("03 ff 01 00 00000032 00000001 ") + kConnectBody + " c6336407 0fa0"});

  c = cmd(RUDP_PROTOCOL_COMMAND_DISCONNECT, 0xFF, 1, 12, 3);
  r.push_back({"DISCONNECT", c, "04 ff 01 00 0000000c 00000003"});

  c = cmd(RUDP_PROTOCOL_COMMAND_PING, 0xFF, 1, 12, 4);
  r.push_back({"PING", c, "05 ff 01 00 0000000c 00000004"});

  c = cmd(RUDP_PROTOCOL_COMMAND_SEND_RELIABLE, 1, 1, 12 + 5, 9);
  r.push_back({"SEND_RELIABLE", c, "06 01 01 00 00000011 00000009"});

  c = cmd(RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE, 1, 0, 16 + 5, 9);
  c.sendUnreliable.unreliableSequenceNumber = 0x0A0B0C0D;
  r.push_back({"SEND_UNRELIABLE", c, "07 01 00 00 00000015 00000009 0a0b0c0d"});

  // The length includes the 1256 payload bytes: 32+1256 = 1288, or 0508. Fragment 2 of 3 starts at
  // 2×1256 = 2512 (09d0) of 3000 (0bb8).
  c = cmd(RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT, 1, 1, 32 + 1256, 12);
  c.sendFragment.startSequenceNumber = 10;
  c.sendFragment.fragmentCount = 3;
  c.sendFragment.fragmentNumber = 2;
  c.sendFragment.totalLength = 3000;
  c.sendFragment.fragmentOffset = 2512;
  r.push_back({"SEND_FRAGMENT", c, "08 01 01 00 00000508 0000000c 0000000a 00000003 00000002 00000bb8 000009d0"});

  c = cmd(RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT, 0xFF, 1, 20, 5);
  c.bandwidthLimit.incomingBandwidth = 1000;
  c.bandwidthLimit.outgoingBandwidth = 2000;
  r.push_back({"BANDWIDTH_LIMIT", c, "09 ff 01 00 00000014 00000005 000003e8 000007d0"});

  c = cmd(RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE, 0xFF, 0, 24, 6);
  c.throttleConfigure.packetThrottleInterval = 5000;
  c.throttleConfigure.packetThrottleAcceleration = 3;
  c.throttleConfigure.packetThrottleDeceleration = 4;
  r.push_back({"THROTTLE_CONFIGURE", c, "0a ff 00 00 00000018 00000006 00001388 00000003 00000004"});

  for (uint8_t code : {RUDP_PROTOCOL_COMMAND_RELAY_CONNECT, RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW}) {
    // Three address and port pairs on top of the 44-byte connect: 44 + 3×6 = 62.
    c = cmd(code, 0xFF, 1, 62, 1);
    connectBody(c.relayConnect.connect);
    c.relayConnect.hostRelay = rudp_sim_ip(203, 0, 113, 3);
    c.relayConnect.portRelay = 3902;
    c.relayConnect.hostSource = rudp_sim_ip(198, 51, 100, 1);
    c.relayConnect.portSource = 20000;
    c.relayConnect.hostDestination = rudp_sim_ip(198, 51, 100, 2);
    c.relayConnect.portDestination = 3904;
    char head[64];
    snprintf(head, sizeof head, "%02x ff 01 00 0000003e 00000001 ", code);
    // Only code 11 gets the RELAY_CONNECT name; the other code gets the _FW one.
    r.push_back({code == 11 ? "RELAY_CONNECT" : "RELAY_CONNECT_FW", c,
                 std::string(head) + kConnectBody + " cb007103 0f3e c6336401 4e20 c6336402 0f40"});
  }

  c = cmd(RUDP_PROTOCOL_COMMAND_SYNC_TIME, 0, 0, 24, 0);
  c.syncTime.T1 = 1;
  // An all-ones T2 checks that the full 32-bit range survives encoding.
  c.syncTime.T2 = 0xFFFFFFFF;
  c.syncTime.T3 = 0x01020304;
  r.push_back({"SYNC_TIME", c, "0d 00 00 00 00000018 00000000 00000001 ffffffff 01020304"});
  return r;
}

TEST(RudpCodec, EveryCommandHasItsExactBytes) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> expected = hex(row.bytes.c_str());
    // sizeof(RudpProtocol) is 62, the largest command size, so any command fits.
    uint8_t out[sizeof(RudpProtocol)] = {};
    size_t n = rudp_protocol_encode_command(&row.command, out);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(n, rudp_protocol_command_size(row.command.header.command));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);
    // And back.
    RudpProtocol back;
    rudp_protocol_decode_command(expected.data(), expected.size(), &back);
    // Compares only the first n bytes of the decoded struct, which checks the fields in their
    // memory layout.
    EXPECT_EQ(0, memcmp(&back, &row.command, n));
  }
}

TEST(RudpCodec, DatagramHeaderKeepsTheChallengeAsRawBytes) {
  RudpProtocolHeader h;
  h.peerID = 0xFFFF;
  h.flags = 0;
  h.commandCount = 3;
  h.sentTime = 0x01020304;
  const uint8_t challenge[4] = {'Q', 'E', 'M', '1'};
  memcpy(&h.challenge, challenge, 4);
  uint8_t out[12];
  // 12 bytes: 2 for peerID, 1 for flags, 1 for commandCount, 4 for sentTime big-endian, and then
  // the challenge copied byte for byte with no swap.
  rudp_protocol_encode_header(&h, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), hex("ffff 00 03 01020304 51454d31"));
  RudpProtocolHeader back;
  rudp_protocol_decode_header(out, &back);
  EXPECT_EQ(back.peerID, 0xFFFF);
  EXPECT_EQ(back.commandCount, 3);
  EXPECT_EQ(back.sentTime, 0x01020304u);
  EXPECT_EQ(0, memcmp(&back.challenge, challenge, 4));
}

TEST(RudpCodec, FixedSizesOfTheCommandSet) {
  // Indexed by command code; codes 0, 14 and 15 have size 0, while 11 and 12, the relay pair,
  // share 62.
  const size_t sizes[] = {0, 20, 44, 50, 12, 12, 12, 16, 32, 20, 24, 62, 62, 24, 0, 0};
  for (uint8_t code = 0; code < 16; ++code) EXPECT_EQ(rudp_protocol_command_size(code), sizes[code]) << (int)code;
  EXPECT_EQ(sizeof(RudpProtocol), 62u);
}

}  // namespace
