// Helpers shared by the transport's source files (not seen outside them).
#pragma once

#include <stdio.h>
#include <string.h>

#include "rudp/log.h"
#include "rudp/protocol.h"

#include "bytes.h"

namespace rudp_detail {

// Largest time span the one-day difference rule can still order.
constexpr uint32_t kTimeSpanMax = RUDP_TIME_OVERFLOW - 1;

inline uint32_t saturate(uint64_t v, uint32_t limit) { return v > limit ? limit : (uint32_t)v; }

inline uint32_t host_time(RudpHost* host) { return host->io->time_get(host->io->context); }
inline uint32_t host_unixtime(RudpHost* host) { return host->io->time_get_unixtime(host->io->context); }

// Sizes of a host's batches.
enum {
  kSendBatchDatagrams = 64,   // datagrams handed to the network in one call at most
  kSendBatchBytes = 65536,    // their bytes at most
  kReceiveBatchDatagrams = 16,  // datagrams read in one call at most
};

// Hands the datagrams the send step has built to the network in one call.
void host_send_pending(RudpHost* host);

// Sends one datagram now, after those built before it.
inline int host_send(RudpHost* host, const RudpAddress* address, const RudpBuffer* buffers, size_t count) {
  host_send_pending(host);
  return host->io->socket_send(host->io->context, host->socket, address, buffers, count);
}

// A command with its header filled and every other field 0.
inline RudpProtocol command_make(uint8_t code, uint8_t channelID, uint8_t flags, uint32_t length) {
  RudpProtocol command;
  memset(&command, 0, sizeof command);
  command.header.command = code;
  command.header.channelID = channelID;
  command.header.flags = flags;
  command.header.commandLength = length;
  return command;
}

// IPv4 classes, address in network order.
inline uint8_t first_octet(uint32_t ip) { return ((const uint8_t*)&ip)[0]; }
inline bool is_loopback_ip(uint32_t ip) { return first_octet(ip) == 127; }
inline bool is_multicast_ip(uint32_t ip) { return (first_octet(ip) & 0xF0) == 0xE0; }
inline bool is_unusable_ip(uint32_t ip) {
  return ip == 0 || ip == RUDP_HOST_BROADCAST || is_multicast_ip(ip) || first_octet(ip) == 0;
}

inline bool log_allowed(RudpHost* host, RudpLogKind kind) { return rudp_host_log_allowed(host, kind) == 1; }

// In a list of received commands sorted ascending by the number key gives,
// the command with number n (*same set), else the last one below n, else the
// list's end. It walks from whichever end of the list is nearer to n, so
// numbers at either end cost one step.
RudpListIterator incoming_position(RudpList* list, uint32_t n, bool unreliable, bool* same);
// The channel holds as many reliable commands as it may, and the one numbered
// sequenceNumber is not the next deliverable (which is always taken).
inline bool reliable_held_full(const RudpChannel* channel, uint32_t sequenceNumber) {
  return channel->reliableHeld >= RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS &&
         sequenceNumber != channel->incomingReliableSequenceNumber + 1;
}
// Bytes a held command adds to its slot's incomingDataQueued: its payload,
// its record, its packet and its fragment bit set.
uint32_t incoming_cost(uint32_t payload, uint32_t fragmentCount);

// The index of slots in use: a slot joins it when it leaves DISCONNECTED
// and leaves it on reset.  Kept in slot order, so that visiting it is
// visiting every slot in order and skipping the DISCONNECTED ones.
void host_add_active(RudpHost* host, RudpPeer* peer);
void host_remove_active(RudpHost* host, RudpPeer* peer);

// Every change to ZOMBIE goes through here, so that the host knows whether
// any slot waits for its DISCONNECT event.
inline void peer_become_zombie(RudpPeer* peer) {
  if (peer->state == RUDP_PEER_STATE_ZOMBIE) return;
  peer->state = RUDP_PEER_STATE_ZOMBIE;
  peer->host->zombieCount++;
}

// Internal entry points.
void peer_remove_incoming(RudpPeer* peer, RudpIncomingCommand* command);
int handle_acknowledge(RudpHost* host, RudpEvent* event, RudpPeer* peer, const RudpProtocol* command);
void peer_allocate_channels(RudpPeer* peer, size_t channelCount);
uint32_t random_challenge();
// Sends one datagram holding one command (fixed part only) at once.
int send_single(RudpHost* host, const RudpAddress* to, uint16_t peerID, uint32_t sentTime, uint32_t challenge,
                const RudpProtocol* command);

}  // namespace rudp_detail

// What a host whose I/O takes batches keeps between the calls: the
// datagrams of the send step, until they go in one call; and the datagrams
// of one read, until each has been handled (a datagram that produces an
// event ends the receive step, and the rest wait for the next one).
//
// The first datagram of a send step is held as it was built: its gather
// list, with the header and command bytes it points at kept aside (the
// staging area is built over by the next one) and its payloads left in
// their packets.  When no second datagram comes it goes alone, as a host
// without batches would send it, with nothing copied; a second one has the
// first copied whole into `bytes` beside it, and so on for every later one.
struct RudpHostBatch {
  RudpPeer* heldPeer;  // whose datagram is held (its sent unreliable commands wait for it); nullptr: none
  RudpAddress heldAddress;
  RudpBuffer heldBuffers[RUDP_BUFFER_MAXIMUM];
  size_t heldBufferCount;
  uint8_t heldHeader[RUDP_HOST_HEADER_SIZE];
  uint8_t heldCommands[RUDP_HOST_COMMANDS_PER_DATAGRAM][RUDP_HOST_COMMAND_SIZE];
  uint8_t bytes[rudp_detail::kSendBatchBytes];
  size_t used;  // bytes of `bytes` taken
  RudpBuffer sendBuffers[rudp_detail::kSendBatchDatagrams];
  RudpDatagram sending[rudp_detail::kSendBatchDatagrams];
  size_t sendingCount;
  uint8_t received[rudp_detail::kReceiveBatchDatagrams][RUDP_HOST_RECEIVE_BUFFER_SIZE];
  RudpBuffer receiveBuffers[rudp_detail::kReceiveBatchDatagrams];
  RudpDatagram receiving[rudp_detail::kReceiveBatchDatagrams];
  size_t receivedCount;  // datagrams of the last read
  size_t receivedNext;   // the first of them not yet handled
};
