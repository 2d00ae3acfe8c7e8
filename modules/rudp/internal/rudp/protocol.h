// The transport's protocol, internal to it and its tests: the records of
// queued, sent and received commands, the receiver's limits, the defaults of
// a slot, and the protocol steps the service loop is built from.
#pragma once

#include "rudp/rudp.h"
#include "rudp/wire.h"

static_assert((int)RUDP_HOST_COMMANDS_PER_DATAGRAM == (int)RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS, "staging area size");
static_assert(RUDP_HOST_COMMAND_SIZE == sizeof(RudpProtocol), "staged command size");
static_assert((int)RUDP_HOST_HEADER_SIZE == (int)RUDP_PROTOCOL_HEADER_SIZE, "datagram header size");
static_assert((int)RUDP_HOST_RECEIVE_BUFFER_SIZE == (int)RUDP_PROTOCOL_RECEIVE_BUFFER_SIZE, "receive buffer size");

// Limits a receiving host keeps for itself.
enum {
  // Largest packet a first fragment may announce (the largest message the
  // socket layer carries).
  RUDP_PROTOCOL_MAXIMUM_FRAGMENTED_PACKET = 65535,
  // Reliable commands further ahead than this are ignored, unacknowledged.
  RUDP_PROTOCOL_MAXIMUM_RELIABLE_AHEAD = 65536,
  // Bytes of received data a slot may hold queued, each held command's
  // record counted with its payload.
  RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA = 16 * 1024 * 1024,
  // Commands one channel holds out of order (or waiting behind a missing
  // reliable one) at most, in each of its two lists; the next deliverable
  // command is always taken.
  RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS = 8192,
  // Datagrams one receive step reads at most.
  RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP = 256,
  // Half-open accepting slots one source address may hold.
  RUDP_HOST_HALF_OPEN_PER_SOURCE = 4,
  // One slot in this many is kept for the host's own connects.
  RUDP_HOST_RESERVED_SLOT_SHARE = 8,
  // A completed incoming connection that has carried no data this long
  // after its hand-shake may be taken over at a full host, ms.
  RUDP_HOST_SILENT_TAKEOVER_TIME = 5000,
  // Lines of one RudpLogKind printed per second at most.
  RUDP_HOST_LOG_LINES_PER_SECOND = 5,
};

#define RUDP_HOST_DEFAULT_MTU 1300
#define RUDP_PEER_DEFAULT_ROUND_TRIP_TIME 300
#define RUDP_PEER_PING_INTERVAL 15000
#define RUDP_PEER_PACKET_THROTTLE_SCALE 32
#define RUDP_PEER_PACKET_THROTTLE_INTERVAL 5000
#define RUDP_PEER_PACKET_THROTTLE_ACCELERATION 2
#define RUDP_PEER_PACKET_THROTTLE_DECELERATION 2
#define RUDP_PEER_PACKET_LOSS_SCALE 65536
#define RUDP_PEER_PACKET_LOSS_INTERVAL 10000
#define RUDP_PEER_WINDOW_SIZE_SCALE 65536
#define RUDP_PEER_DEFAULT_WINDOW 65535
#define RUDP_PING_DEFAULT_INTERVAL 15000
#define RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL 1000

struct RudpChannel {
  uint32_t outgoingReliableSequenceNumber;    // last reliable number sent
  uint32_t outgoingUnreliableSequenceNumber;  // last unreliable number sent
  uint32_t incomingReliableSequenceNumber;    // last reliable number delivered
  uint32_t incomingUnreliableSequenceNumber;  // last unreliable number delivered
  RudpList incomingReliableCommands;          // RudpIncomingCommand, ascending
  RudpList incomingUnreliableCommands;        // RudpIncomingCommand, ascending
  uint32_t reliableHeld;                      // commands in incomingReliableCommands
  uint32_t unreliableHeld;                    // commands in incomingUnreliableCommands
};

struct RudpAcknowledgement {
  RudpListNode acknowledgementList;
  uint32_t sentTime;     // sentTime of the datagram that brought the command
  RudpProtocol command;  // the acknowledged command (fixed part)
};

struct RudpOutgoingCommand {
  RudpListNode outgoingCommandList;
  uint32_t reliableSequenceNumber;
  uint32_t unreliableSequenceNumber;
  uint32_t sentTime;              // timeCurrent at the last sending
  uint32_t firstSentTime;         // timeCurrent at the first sending
  uint32_t roundTripTimeout;      // 0 until first sent, doubled at each time-out
  uint32_t roundTripTimeoutLimit;
  uint32_t fragmentOffset;        // payload offset in the packet
  uint16_t fragmentLength;        // payload bytes
  RudpProtocol command;  // fixed part only; values in host order
  RudpPacket* packet;    // payload, or none
  uint32_t queueNumber;  // the slot's outgoingCommandNumber when queued
};

struct RudpIncomingCommand {
  RudpListNode incomingCommandList;
  uint32_t reliableSequenceNumber;
  uint32_t unreliableSequenceNumber;
  RudpProtocol command;  // fixed part only; values in host order
  uint32_t fragmentCount;
  uint32_t fragmentsRemaining;
  uint32_t* fragments;   // bit set of received fragment numbers
  RudpPacket* packet;
  uint32_t heldBytes;    // what it adds to the slot's incomingDataQueued
};

// Protocol steps of the service loop.
int rudp_protocol_send_outgoing_commands(RudpHost* host, RudpEvent* event, int checkForTimeouts);
// Reads the datagram held in host->receivedData (receivedDataLength bytes,
// from host->receivedAddress).  1 when it produced an event, else 0.
int rudp_protocol_handle_incoming_commands(RudpHost* host, RudpEvent* event);
// Feeds one raw datagram to the host's reader as if it had arrived from
// `address` (copies at most the receive buffer's size).  1 event, 0 none.
int rudp_host_receive_datagram(RudpHost* host, const RudpAddress* address, const void* data, size_t length,
                               RudpEvent* event);
RudpPeer* rudp_protocol_handle_connect(RudpHost* host, const RudpProtocolHeader* header,
                                       const RudpProtocol* command);
int rudp_protocol_send_reliable_outgoing_commands(RudpHost* host, RudpPeer* peer);
int rudp_protocol_send_sync_time(RudpHost* host, RudpPeer* peer, uint32_t T1, uint32_t T2, uint32_t T3);

// Queues of a slot.
void rudp_peer_reset_queues(RudpPeer* peer);
void rudp_peer_reset_outgoing_queues(RudpPeer* peer);
void rudp_peer_reset_incoming_queues(RudpPeer* peer);
RudpOutgoingCommand* rudp_peer_queue_outgoing_command(RudpPeer* peer, const RudpProtocol* command,
                                                      RudpPacket* packet, uint32_t offset, uint16_t length);
RudpIncomingCommand* rudp_peer_queue_incoming_command(RudpPeer* peer, const RudpProtocol* command,
                                                      RudpPacket* packet, uint32_t fragmentCount);
RudpAcknowledgement* rudp_peer_queue_acknowledgement(RudpPeer* peer, const RudpProtocol* command,
                                                     uint32_t sentTime);
int rudp_peer_throttle(RudpPeer* peer, uint32_t rtt);

// 1 when a line of `kind` may be printed now (counts it), 0 when it is left
// out; reports the count left out of an ended one-second window first.
int rudp_host_log_allowed(RudpHost* host, RudpLogKind kind);
// Reports the lines left out of every ended window (the service loop calls it).
void rudp_host_log_flush(RudpHost* host);
