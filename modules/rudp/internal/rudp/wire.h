// The transport's datagram format: command codes, the fixed layouts of the
// datagram header and of every command, and the codec between those layouts
// and the bytes on the wire.
//
// Every multi-byte integer is big-endian on the wire, except IPv4 addresses
// (kept in network order in memory and copied unchanged) and the header's
// challenge (4 opaque bytes, never converted).  The structures hold decoded
// values: ports and counters in host order, addresses in network order, the
// challenge as its raw 4 bytes.  They are never laid over received bytes;
// the codec reads and writes every field at its offset.
//
// A leaf: this header and codec.cpp depend on nothing else of the transport.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum RudpProtocolCommand {
  RUDP_PROTOCOL_COMMAND_NONE = 0,
  RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE = 1,
  RUDP_PROTOCOL_COMMAND_CONNECT = 2,
  RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT = 3,
  RUDP_PROTOCOL_COMMAND_DISCONNECT = 4,
  RUDP_PROTOCOL_COMMAND_PING = 5,
  RUDP_PROTOCOL_COMMAND_SEND_RELIABLE = 6,
  RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE = 7,
  RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT = 8,
  RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT = 9,
  RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE = 10,
  RUDP_PROTOCOL_COMMAND_RELAY_CONNECT = 11,
  RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW = 12,
  RUDP_PROTOCOL_COMMAND_SYNC_TIME = 13,
  RUDP_PROTOCOL_COMMAND_LAST_CMD = 14,  // codes from here on end the reading of a datagram
};

enum RudpProtocolFlag {
  RUDP_PROTOCOL_FLAG_ACKNOWLEDGE = 1,  // bit 0 of a command's flags: the receiver must acknowledge it
};

enum {
  RUDP_PROTOCOL_MINIMUM_MTU = 576,
  RUDP_PROTOCOL_MAXIMUM_MTU = 4096,
  RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS = 32,  // commands in a datagram this system builds
  RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE = 4096,
  RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE = 4096,
  RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT = 1,
  RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT = 255,
  RUDP_PROTOCOL_MAXIMUM_PEER_ID = 0xFFFF,  // peerID of a connection-less datagram
  RUDP_PROTOCOL_HEADER_SIZE = 12,
  RUDP_PROTOCOL_COMMAND_HEADER_SIZE = 12,
  RUDP_PROTOCOL_RECEIVE_BUFFER_SIZE = 4096,
};

#pragma pack(push, 1)
struct RudpProtocolHeader {
  uint16_t peerID;       // receiver's slot index; 0xFFFF without a slot
  uint8_t flags;         // sent as 0, not interpreted
  uint8_t commandCount;  // commands that follow
  uint32_t sentTime;     // sender's clock when built; echoed by acknowledgements
  uint32_t challenge;    // raw 4 bytes, never converted
};

struct RudpProtocolCommandHeader {
  uint8_t command;                  // RudpProtocolCommand
  uint8_t channelID;                // data channel, 0xFF for connection-level commands
  uint8_t flags;                    // RUDP_PROTOCOL_FLAG_ACKNOWLEDGE
  uint8_t reserved;                 // not interpreted
  uint32_t commandLength;           // header, body and payload bytes
  uint32_t reliableSequenceNumber;  // sequence number of the command
};

struct RudpProtocolAcknowledge {
  RudpProtocolCommandHeader header;
  uint32_t receivedReliableSequenceNumber;
  uint32_t receivedSentTime;
};

struct RudpProtocolConnect {
  RudpProtocolCommandHeader header;
  uint16_t outgoingPeerID;
  uint16_t mtu;
  uint32_t windowSize;
  uint32_t channelCount;
  uint32_t incomingBandwidth;
  uint32_t outgoingBandwidth;
  uint32_t packetThrottleInterval;
  uint32_t packetThrottleAcceleration;
  uint32_t packetThrottleDeceleration;
};

struct RudpProtocolVerifyConnect {
  RudpProtocolCommandHeader header;
  uint16_t outgoingPeerID;
  uint16_t mtu;
  uint32_t windowSize;
  uint32_t channelCount;
  uint32_t incomingBandwidth;
  uint32_t outgoingBandwidth;
  uint32_t packetThrottleInterval;
  uint32_t packetThrottleAcceleration;
  uint32_t packetThrottleDeceleration;
  uint32_t ipReceived;  // network order
  uint16_t portReceived;
};

struct RudpProtocolDisconnect {
  RudpProtocolCommandHeader header;
};

struct RudpProtocolPing {
  RudpProtocolCommandHeader header;
};

struct RudpProtocolSendReliable {
  RudpProtocolCommandHeader header;
};

struct RudpProtocolSendUnreliable {
  RudpProtocolCommandHeader header;
  uint32_t unreliableSequenceNumber;
};

struct RudpProtocolSendFragment {
  RudpProtocolCommandHeader header;
  uint32_t startSequenceNumber;
  uint32_t fragmentCount;
  uint32_t fragmentNumber;
  uint32_t totalLength;
  uint32_t fragmentOffset;
};

struct RudpProtocolBandwidthLimit {
  RudpProtocolCommandHeader header;
  uint32_t incomingBandwidth;
  uint32_t outgoingBandwidth;
};

struct RudpProtocolThrottleConfigure {
  RudpProtocolCommandHeader header;
  uint32_t packetThrottleInterval;
  uint32_t packetThrottleAcceleration;
  uint32_t packetThrottleDeceleration;
};

struct RudpProtocolRelayConnect {
  RudpProtocolConnect connect;  // command header code 11 or 12, length 62
  uint32_t hostRelay;           // network order
  uint16_t portRelay;
  uint32_t hostSource;
  uint16_t portSource;
  uint32_t hostDestination;
  uint16_t portDestination;
};

struct RudpProtocolSyncTime {
  RudpProtocolCommandHeader header;
  uint32_t T1;
  uint32_t T2;
  uint32_t T3;
};

union RudpProtocol {
  RudpProtocolCommandHeader header;
  RudpProtocolAcknowledge acknowledge;
  RudpProtocolConnect connect;
  RudpProtocolVerifyConnect verifyConnect;
  RudpProtocolDisconnect disconnect;
  RudpProtocolPing ping;
  RudpProtocolSendReliable sendReliable;
  RudpProtocolSendUnreliable sendUnreliable;
  RudpProtocolSendFragment sendFragment;
  RudpProtocolBandwidthLimit bandwidthLimit;
  RudpProtocolThrottleConfigure throttleConfigure;
  RudpProtocolRelayConnect relayConnect;
  RudpProtocolSyncTime syncTime;
};
#pragma pack(pop)

static_assert(sizeof(RudpProtocolHeader) == 12, "datagram header is 12 bytes");
static_assert(sizeof(RudpProtocolCommandHeader) == 12, "command header is 12 bytes");
static_assert(sizeof(RudpProtocolConnect) == 44, "CONNECT is 44 bytes");
static_assert(sizeof(RudpProtocolVerifyConnect) == 50, "VERIFY_CONNECT is 50 bytes");
static_assert(sizeof(RudpProtocolRelayConnect) == 62, "RELAY_CONNECT is 62 bytes");
static_assert(sizeof(RudpProtocol) == 62, "the command union is 62 bytes");

// Fixed length of a command's header and body (0 for codes without a
// layout: NONE and codes from LAST_CMD on).
size_t rudp_protocol_command_size(uint8_t command);
// Writes the 12-byte datagram header.
void rudp_protocol_encode_header(const RudpProtocolHeader* header, uint8_t* out);
// Reads a datagram header from 12 bytes.
void rudp_protocol_decode_header(const uint8_t* in, RudpProtocolHeader* header);
// Writes the fixed part of a command (rudp_protocol_command_size bytes of its
// code; for a code without a layout, the 12-byte command header) and returns
// the number of bytes written.  commandLength is written as held.
size_t rudp_protocol_encode_command(const RudpProtocol* command, uint8_t* out);
// Reads the fixed part of a command from `available` bytes: the command
// header always (available >= 12), the body fields as far as they fit.
void rudp_protocol_decode_command(const uint8_t* in, size_t available, RudpProtocol* command);
