// The datagram codec: the fixed layouts of the datagram header and of every
// command to and from their wire bytes.  Pure functions, no transport state.
#include "rudp/wire.h"

#include <string.h>

#include "bytes.h"

using namespace rudp_detail;

// Indexed by command code. Code 0 has no command and gives 0, and both relay codes share one
// record size.
static const size_t commandSizes[RUDP_PROTOCOL_COMMAND_LAST_CMD] = {
    0,
    sizeof(RudpProtocolAcknowledge),
    sizeof(RudpProtocolConnect),
    sizeof(RudpProtocolVerifyConnect),
    sizeof(RudpProtocolDisconnect),
    sizeof(RudpProtocolPing),
    sizeof(RudpProtocolSendReliable),
    sizeof(RudpProtocolSendUnreliable),
    sizeof(RudpProtocolSendFragment),
    sizeof(RudpProtocolBandwidthLimit),
    sizeof(RudpProtocolThrottleConfigure),
    sizeof(RudpProtocolRelayConnect),
    sizeof(RudpProtocolRelayConnect),
    sizeof(RudpProtocolSyncTime),
};

// Codes at or beyond the last command give 0.
size_t rudp_protocol_command_size(uint8_t command) {
  return command < RUDP_PROTOCOL_COMMAND_LAST_CMD ? commandSizes[command] : 0;
}

// The header occupies 12 bytes. The challenge goes through the raw helpers, unlike the other
// fields, and must stay paired with getRaw32 in the decoder.
void rudp_protocol_encode_header(const RudpProtocolHeader* header, uint8_t* out) {
  put16(out, header->peerID);
  out[2] = header->flags;
  out[3] = header->commandCount;
  put32(out + 4, header->sentTime);
  putRaw32(out + 8, header->challenge);
}

// Reads 12 bytes without a length check, so the caller must supply at least that many.
void rudp_protocol_decode_header(const uint8_t* in, RudpProtocolHeader* header) {
  header->peerID = get16(in);
  header->flags = in[2];
  header->commandCount = in[3];
  header->sentTime = get32(in + 4);
  header->challenge = getRaw32(in + 8);
}

// The connect body occupies bytes 12 to 43, after the 12-byte command header. It is a template
// because CONNECT, VERIFY_CONNECT and the connect record inside a relay command are distinct types
// with the same fields.
template <typename C>
static void encode_connect_body(const C* c, uint8_t* out) {
  put16(out + 12, c->outgoingPeerID);
  put16(out + 14, c->mtu);
  put32(out + 16, c->windowSize);
  put32(out + 20, c->channelCount);
  put32(out + 24, c->incomingBandwidth);
  put32(out + 28, c->outgoingBandwidth);
  put32(out + 32, c->packetThrottleInterval);
  put32(out + 36, c->packetThrottleAcceleration);
  put32(out + 40, c->packetThrottleDeceleration);
}

// Writes the 12-byte command header and then the body, and returns the bytes written. `out` needs
// room for the largest encoding, 62 bytes for a relay command.
size_t rudp_protocol_encode_command(const RudpProtocol* command, uint8_t* out) {
  const RudpProtocolCommandHeader& h = command->header;
  out[0] = h.command;
  out[1] = h.channelID;
  out[2] = h.flags;
  out[3] = h.reserved;
  put32(out + 4, h.commandLength);
  put32(out + 8, h.reliableSequenceNumber);
  switch (h.command) {
    case RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE:
      put32(out + 12, command->acknowledge.receivedReliableSequenceNumber);
      put32(out + 16, command->acknowledge.receivedSentTime);
      return 20;
    case RUDP_PROTOCOL_COMMAND_CONNECT:
      encode_connect_body(&command->connect, out);
      return 44;
    // The 44-byte connect layout plus a 4-byte raw address and a 2-byte port gives 50.
    case RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT:
      encode_connect_body(&command->verifyConnect, out);
      putRaw32(out + 44, command->verifyConnect.ipReceived);
      put16(out + 48, command->verifyConnect.portReceived);
      return 50;
    case RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE:
      put32(out + 12, command->sendUnreliable.unreliableSequenceNumber);
      return 16;
    case RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT:
      put32(out + 12, command->sendFragment.startSequenceNumber);
      put32(out + 16, command->sendFragment.fragmentCount);
      put32(out + 20, command->sendFragment.fragmentNumber);
      put32(out + 24, command->sendFragment.totalLength);
      put32(out + 28, command->sendFragment.fragmentOffset);
      return 32;
    case RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
      put32(out + 12, command->bandwidthLimit.incomingBandwidth);
      put32(out + 16, command->bandwidthLimit.outgoingBandwidth);
      return 20;
    case RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
      put32(out + 12, command->throttleConfigure.packetThrottleInterval);
      put32(out + 16, command->throttleConfigure.packetThrottleAcceleration);
      put32(out + 20, command->throttleConfigure.packetThrottleDeceleration);
      return 24;
    // The connect body is followed by three host/port pairs of 6 bytes each, at 44, 50 and 56,
    // which ends at 62.
    case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT:
    case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW: {
      const RudpProtocolRelayConnect& r = command->relayConnect;
      encode_connect_body(&r.connect, out);
      putRaw32(out + 44, r.hostRelay);
      put16(out + 48, r.portRelay);
      putRaw32(out + 50, r.hostSource);
      put16(out + 54, r.portSource);
      putRaw32(out + 56, r.hostDestination);
      put16(out + 60, r.portDestination);
      return 62;
    }
    case RUDP_PROTOCOL_COMMAND_SYNC_TIME:
      put32(out + 12, command->syncTime.T1);
      put32(out + 16, command->syncTime.T2);
      put32(out + 20, command->syncTime.T3);
      return 24;
    // Commands without a body encode as the 12-byte header alone.
    default:  // DISCONNECT, PING, SEND_RELIABLE and codes without a body
      return 12;
  }
}

// Zeroes the whole record first, so any field whose bytes lie beyond `available` reads as 0. For
// example, an ACKNOWLEDGE with available 18 gets its field at 12 (12+4 ≤ 18), while the one at 16
// needs 20 bytes and stays 0. The 12 header bytes are read unconditionally.
void rudp_protocol_decode_command(const uint8_t* in, size_t available, RudpProtocol* command) {
  memset(command, 0, sizeof *command);
  RudpProtocolCommandHeader& h = command->header;
  h.command = in[0];
  h.channelID = in[1];
  h.flags = in[2];
  h.reserved = in[3];
  h.commandLength = get32(in + 4);
  h.reliableSequenceNumber = get32(in + 8);
// Fields of packed records are assigned directly (no pointers to them).
#define RUDP_U32(offset, field) \
  if ((offset) + 4 <= available) field = get32(in + (offset))
#define RUDP_U16(offset, field) \
  if ((offset) + 2 <= available) field = get16(in + (offset))
// Address fields use the raw reader, mirroring putRaw32 in the encoder.
#define RUDP_RAW(offset, field) \
  if ((offset) + 4 <= available) field = getRaw32(in + (offset))
// With a short buffer, the connect body fills only the fields that fit, and the rest stay zero.
#define RUDP_CONNECT_BODY(c)                          \
  RUDP_U16(12, (c).outgoingPeerID);                   \
  RUDP_U16(14, (c).mtu);                              \
  RUDP_U32(16, (c).windowSize);                       \
  RUDP_U32(20, (c).channelCount);                     \
  RUDP_U32(24, (c).incomingBandwidth);                \
  RUDP_U32(28, (c).outgoingBandwidth);                \
  RUDP_U32(32, (c).packetThrottleInterval);           \
  RUDP_U32(36, (c).packetThrottleAcceleration);       \
  RUDP_U32(40, (c).packetThrottleDeceleration)
  // An unknown code leaves only the header filled in.
  switch (h.command) {
    case RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE:
      RUDP_U32(12, command->acknowledge.receivedReliableSequenceNumber);
      RUDP_U32(16, command->acknowledge.receivedSentTime);
      break;
    case RUDP_PROTOCOL_COMMAND_CONNECT:
      RUDP_CONNECT_BODY(command->connect);
      break;
    case RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT:
      RUDP_CONNECT_BODY(command->verifyConnect);
      RUDP_RAW(44, command->verifyConnect.ipReceived);
      RUDP_U16(48, command->verifyConnect.portReceived);
      break;
    case RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE:
      RUDP_U32(12, command->sendUnreliable.unreliableSequenceNumber);
      break;
    case RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT:
      RUDP_U32(12, command->sendFragment.startSequenceNumber);
      RUDP_U32(16, command->sendFragment.fragmentCount);
      RUDP_U32(20, command->sendFragment.fragmentNumber);
      RUDP_U32(24, command->sendFragment.totalLength);
      RUDP_U32(28, command->sendFragment.fragmentOffset);
      break;
    case RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
      RUDP_U32(12, command->bandwidthLimit.incomingBandwidth);
      RUDP_U32(16, command->bandwidthLimit.outgoingBandwidth);
      break;
    case RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
      RUDP_U32(12, command->throttleConfigure.packetThrottleInterval);
      RUDP_U32(16, command->throttleConfigure.packetThrottleAcceleration);
      RUDP_U32(20, command->throttleConfigure.packetThrottleDeceleration);
      break;
    case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT:
    case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
      RUDP_CONNECT_BODY(command->relayConnect.connect);
      RUDP_RAW(44, command->relayConnect.hostRelay);
      RUDP_U16(48, command->relayConnect.portRelay);
      RUDP_RAW(50, command->relayConnect.hostSource);
      RUDP_U16(54, command->relayConnect.portSource);
      RUDP_RAW(56, command->relayConnect.hostDestination);
      RUDP_U16(60, command->relayConnect.portDestination);
      break;
    case RUDP_PROTOCOL_COMMAND_SYNC_TIME:
      RUDP_U32(12, command->syncTime.T1);
      RUDP_U32(16, command->syncTime.T2);
      RUDP_U32(20, command->syncTime.T3);
      break;
    default:
      break;
  }
#undef RUDP_CONNECT_BODY
#undef RUDP_RAW
#undef RUDP_U16
#undef RUDP_U32
}

