// Hosts: creation, the service loop, dispatch, building and sending datagrams.
#include <stdio.h>

#include "internal.h"

using namespace rudp_detail;

// Builds a host around the given I/O table. It allocates the slot array and two index arrays, plus
// ping slots and, only when the I/O offers a batch call, the batch state. It then creates the
// socket and gives each slot its index as its incoming ID and a reset state. If the socket cannot
// be created, what was allocated is freed and null is returned.
RudpHost* rudp_host_create_io(const RudpIo* io, const RudpAddress* address, const RudpAddress* addressExternal,
                              size_t peerCount, size_t pingCount, uint32_t incomingBandwidth,
                              uint32_t outgoingBandwidth) {
  // Slot indices run from 0 to peerCount - 1, so no slot ever has the ID
  // RUDP_PROTOCOL_MAXIMUM_PEER_ID. That is the ID send_keepalive writes into its headers.
  if (peerCount > RUDP_PROTOCOL_MAXIMUM_PEER_ID) return nullptr;
  RudpHost* host = (RudpHost*)rudp_calloc(1, sizeof(RudpHost));
  host->io = io;
  host->peers = (RudpPeer*)rudp_calloc(peerCount, sizeof(RudpPeer));
  // Each index array holds at most one pointer per slot: host_add_active refuses a slot already
  // marked inUse, and a send pass adds each visited slot at most once. The minimum of one entry
  // keeps the size passed to rudp_calloc above zero when peerCount is 0.
  host->activePeers = (RudpPeer**)rudp_calloc(peerCount > 0 ? peerCount : 1, sizeof(RudpPeer*));
  host->sendingPeers = (RudpPeer**)rudp_calloc(peerCount > 0 ? peerCount : 1, sizeof(RudpPeer*));
  host->pings = (RudpPing*)rudp_calloc(pingCount, sizeof(RudpPing));
  // Batch state exists only when the I/O can send or receive several datagrams per call; every
  // later batch path first checks host->batch for null.
  if (io->socket_send_batch != nullptr || io->socket_receive_batch != nullptr)
    host->batch = (RudpHostBatch*)rudp_calloc(1, sizeof(RudpHostBatch));
  host->socket = io->socket_create(io->context, address);
  if (host->socket == RUDP_SOCKET_NULL) {
    rudp_free(host->batch);
    rudp_free(host->activePeers);
    rudp_free(host->sendingPeers);
    rudp_free(host->peers);
    rudp_free(host->pings);
    rudp_free(host);
    return nullptr;
  }
  if (address != nullptr) host->address = *address;
  RudpAddress bound;
  // When the I/O can name the bound address and the caller asked for port 0, the port the system
  // picked is recorded, so service_error can report it. A chosen port stays as given.
  if (io->socket_name != nullptr && io->socket_name(io->context, host->socket, &bound) == 0) {
    if (host->address.port == 0) host->address.port = bound.port;
  }
  if (addressExternal != nullptr) host->addressExternal = *addressExternal;
  host->incomingBandwidth = 0;
  host->outgoingBandwidth = 0;
  host->bandwidthThrottleEpoch = 0;
  host->recalculateBandwidthLimits = 0;
  host->mtu = RUDP_HOST_DEFAULT_MTU;
  rudp_log("rudp_host_create:MTU=%d\n", (int)host->mtu);
  host->peerCount = peerCount;
  host->pingCount = pingCount;
  // The round-robin in dispatch starts after this slot's ID (0), so on the first dispatch slot 0
  // is visited last.
  host->lastServicedPeer = host->peers;
  host->commandCount = 0;
  host->bufferCount = 0;
  host->receivedAddress.host = 0;
  host->receivedAddress.port = 0;
  host->receivedDataLength = 0;
  // The five command lists are made valid empty lists before rudp_peer_reset runs, because the
  // reset frees whatever those lists hold and a zeroed list would not be walkable.
  for (size_t i = 0; i < peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    peer->host = host;
    peer->incomingPeerID = (uint16_t)i;
    peer->data = nullptr;
    peer->channels = nullptr;
    peer->channelCount = 0;
    rudp_list_clear(&peer->acknowledgements);
    rudp_list_clear(&peer->sentReliableCommands);
    rudp_list_clear(&peer->sentUnreliableCommands);
    rudp_list_clear(&peer->outgoingReliableCommands);
    rudp_list_clear(&peer->outgoingUnreliableCommands);
    rudp_peer_reset(peer);
  }
  // Every ping slot starts disconnected, so rudp_host_connect_ping can hand out any of them.
  for (size_t i = 0; i < pingCount; ++i) {
    host->pings[i].host = host;
    rudp_ping_disconnect(&host->pings[i]);
  }
  host->startTime = host_time(host);
  host->timeCurrent = host->startTime;
  return host;
}

RudpHost* rudp_host_create(const RudpAddress* address, const RudpAddress* addressExternal, size_t peerCount,
                           size_t pingCount, uint32_t incomingBandwidth, uint32_t outgoingBandwidth) {
  return rudp_host_create_io(rudp_io_default(), address, addressExternal, peerCount, pingCount, incomingBandwidth,
                             outgoingBandwidth);
}

// The socket is closed first, then each slot is reset to free its queued commands and packets, and
// only then are the arrays holding those slots released.
void rudp_host_destroy(RudpHost* host) {
  if (host == nullptr) return;
  host->io->socket_destroy(host->io->context, host->socket);
  for (size_t i = 0; i < host->peerCount; ++i) rudp_peer_reset(&host->peers[i]);
  rudp_free(host->batch);
  rudp_free(host->activePeers);
  rudp_free(host->sendingPeers);
  rudp_free(host->peers);
  rudp_free(host->pings);
  rudp_free(host);
}

// --- the index of slots in use ------------------------------------------------------

void rudp_detail::host_add_active(RudpHost* host, RudpPeer* peer) {
  // Keeps activePeers sorted by incomingPeerID with one insertion step. For example, with IDs
  // [2,5,9], adding 7 shifts 9 up one place and writes 7 at index 2, giving [2,5,7,9]. The inUse
  // flag makes a second add a no-op. Dispatch's round-robin search depends on this order.
  if (peer->inUse) return;
  size_t at = host->activeCount;
  while (at > 0 && host->activePeers[at - 1]->incomingPeerID > peer->incomingPeerID) {
    host->activePeers[at] = host->activePeers[at - 1];
    --at;
  }
  host->activePeers[at] = peer;
  host->activeCount++;
  peer->inUse = true;
}

// Finds the slot by a linear scan and shifts the later entries down one place, so the remaining
// entries stay sorted by ID.
void rudp_detail::host_remove_active(RudpHost* host, RudpPeer* peer) {
  if (!peer->inUse) return;
  size_t at = 0;
  while (at < host->activeCount && host->activePeers[at] != peer) ++at;
  for (; at + 1 < host->activeCount; ++at) host->activePeers[at] = host->activePeers[at + 1];
  host->activeCount--;
  peer->inUse = false;
}

// Hands out the lowest-indexed completed incoming connection that has not yet been handed out.
// acceptPending counts the slots carrying the ACCEPT flag, so at zero no scan is made. The slot
// moves from ACCEPT to SEIZED, which marks it as owned for incoming_slot's takeover rules.
RudpPeer* rudp_host_accept(RudpHost* host) {
  if (host->acceptPending == 0) return nullptr;
  for (size_t i = 0; i < host->peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    if (peer->stateExtra & RUDP_PEER_STATE_EXTRA_ACCEPT) {
      host->acceptPending--;
      peer->stateExtra &= ~(uint32_t)RUDP_PEER_STATE_EXTRA_ACCEPT;
      peer->stateExtra |= RUDP_PEER_STATE_EXTRA_SEIZED;
      return peer;
    }
  }
  return nullptr;
}

// --- lines strangers can trigger -------------------------------------------------

static const char* const logKindNames[RUDP_LOG_KINDS] = {"CONNECT_FW", "RELAY_CONNECT", "PING keepalive", "freepacket"};

// Prints how many lines of this kind were suppressed in the window just ended, then opens a new
// window at the current time with both counters at zero.
static void log_report(RudpHost* host, RudpLogKind kind) {
  RudpLogLimit* limit = &host->logLimits[kind];
  if (limit->leftOut > 0) rudp_log("%s: %u more lines left out\n", logKindNames[kind], limit->leftOut);
  limit->leftOut = 0;
  limit->printed = 0;
  limit->windowStart = host->timeCurrent;
}

// Rate-limits one kind of log line to RUDP_HOST_LOG_LINES_PER_SECOND per window of 1000 ticks of
// the host clock. Within a window, the call after the limit is reached returns 0 and only counts
// itself. The first call after the window ends reports that count and starts a new window.
int rudp_host_log_allowed(RudpHost* host, RudpLogKind kind) {
  RudpLogLimit* limit = &host->logLimits[kind];
  if (rudp_time_difference(host->timeCurrent, limit->windowStart) >= 1000) log_report(host, kind);
  if (limit->printed < RUDP_HOST_LOG_LINES_PER_SECOND) {
    limit->printed++;
    return 1;
  }
  limit->leftOut++;
  return 0;
}

// Reports suppressed counts whose window has ended, even when no new line of that kind came in to
// trigger log_report. service calls this once per call.
void rudp_host_log_flush(RudpHost* host) {
  for (int kind = 0; kind < RUDP_LOG_KINDS; ++kind) {
    RudpLogLimit* limit = &host->logLimits[kind];
    if (limit->leftOut > 0 && rudp_time_difference(host->timeCurrent, limit->windowStart) >= 1000)
      log_report(host, (RudpLogKind)kind);
  }
}

// --- keep-alive ping slots ----------------------------------------------------

RudpPing* rudp_host_connect_ping(RudpHost* host, const RudpAddress* address, uint32_t intervalTime) {
  // Takes the first disconnected ping slot. An interval of 0 selects the default. lastSendTime 0
  // makes service_pings send a keepalive on its next run. Returns null when every ping slot is in
  // use.
  for (size_t i = 0; i < host->pingCount; ++i) {
    RudpPing* ping = &host->pings[i];
    if (ping->state != RUDP_PEER_STATE_DISCONNECTED) continue;
    ping->state = RUDP_PEER_STATE_CONNECTED;
    ping->intervalTime = intervalTime != 0 ? intervalTime : RUDP_PING_DEFAULT_INTERVAL;
    ping->lastSendTime = 0;
    ping->lastReceiveTime = 0;
    ping->address = *address;
    return ping;
  }
  return nullptr;
}

void rudp_ping_disconnect(RudpPing* ping) {
  ping->state = RUDP_PEER_STATE_DISCONNECTED;
  ping->intervalTime = RUDP_PING_DEFAULT_INTERVAL;
  ping->lastSendTime = 0;
  ping->lastReceiveTime = 0;
}

// A keepalive is one datagram holding a single PING command, built on the stack and sent straight
// through host_send, so it bypasses the staging area and the batch.
static void send_keepalive(RudpHost* host, RudpPing* ping) {
  uint8_t bytes[RUDP_PROTOCOL_HEADER_SIZE + sizeof(RudpProtocolPing)];
  // Header fields: the peer ID no slot can have, a command count of 1, the current time, and a
  // challenge of 0.
  RudpProtocolHeader header = {RUDP_PROTOCOL_MAXIMUM_PEER_ID, 0, 1, host->timeCurrent, 0};
  rudp_protocol_encode_header(&header, bytes);
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_PING, 0xFF, RUDP_PROTOCOL_FLAG_ACKNOWLEDGE, sizeof(RudpProtocolPing));
  rudp_protocol_encode_command(&command, bytes + RUDP_PROTOCOL_HEADER_SIZE);
  RudpBuffer buffer = {bytes, sizeof bytes};
  host_send(host, &ping->address, &buffer, 1);
}

// Sends a keepalive to each connected ping slot once per interval. A lastSendTime of 0 means no
// keepalive has gone out yet, so one goes out at once.
static void service_pings(RudpHost* host) {
  for (size_t i = 0; i < host->pingCount; ++i) {
    RudpPing* ping = &host->pings[i];
    if (ping->state != RUDP_PEER_STATE_CONNECTED) continue;
    if (ping->lastSendTime != 0 && rudp_time_difference(host->timeCurrent, ping->lastSendTime) < ping->intervalTime)
      continue;
    // A slot that has heard nothing for more than eight intervals is marked disconnected (for
    // example, interval 1000 with more than 8000 ticks since the last receive). A lastReceiveTime
    // of 0 is never treated as silence. The product is taken in 64 bits so that eight times a
    // large interval cannot wrap.
    if (ping->lastReceiveTime != 0 &&
        (uint64_t)rudp_time_difference(host->timeCurrent, ping->lastReceiveTime) > 8 * (uint64_t)ping->intervalTime)
      rudp_ping_disconnect(ping);
    send_keepalive(host, ping);
    ping->lastSendTime = host->timeCurrent;
  }
}

// --- bandwidth --------------------------------------------------------------------

void rudp_host_bandwidth(RudpHost* host) {
  // Re-estimates each connected slot's rates and the host's rates. The first call only sets the
  // epoch and zeroes every slot's byte counters. After that, the work runs only once
  // RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL ticks have passed since the epoch.
  uint32_t now = host_time(host);
  if (host->bandwidthThrottleEpoch == 0) {
    host->bandwidthThrottleEpoch = now;
    for (size_t i = 0; i < host->peerCount; ++i) {
      host->peers[i].incomingDataTotal = 0;
      host->peers[i].outgoingDataTotal = 0;
    }
    return;
  }
  uint32_t elapsed = rudp_time_difference(now, host->bandwidthThrottleEpoch);
  if (elapsed < RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL) return;
  // Each new estimate is (old × weight + bytes × 100 / hundredths) / 5, where weight is 5 minus
  // the whole thousands of ticks elapsed, floored at 0. For example, 1000 ticks elapsed gives
  // hundredths 100 and weight 4; an old rate of 10000 and 3000 new bytes give (40000 + 3000) / 5 =
  // 8600.
  uint64_t seconds = elapsed / 1000, hundredths = elapsed / 10;
  uint64_t weight = seconds >= 5 ? 0 : 5 - seconds;
  uint64_t sumIn = 0, sumOut = 0;
  size_t connected = 0;
  // Only slots in the active index are visited, so counters of slots outside it are not cleared
  // here.
  for (size_t i = 0; i < host->activeCount; ++i) {
    RudpPeer* peer = host->activePeers[i];
    if (peer->state != RUDP_PEER_STATE_CONNECTED) continue;
    ++connected;
    if (peer->incomingBandwidth != 0) {
      peer->incomingBandwidth =
          saturate((peer->incomingBandwidth * weight + (uint64_t)peer->incomingDataTotal * 100 / hundredths) / 5,
                   0xFFFFFFFFu);
      peer->outgoingBandwidth =
          saturate((peer->outgoingBandwidth * weight + (uint64_t)peer->outgoingDataTotal * 100 / hundredths) / 5,
                   0xFFFFFFFFu);
      sumIn += peer->incomingDataTotal;
      sumOut += peer->outgoingDataTotal;
    } else {
      // A slot whose incomingBandwidth is 0 gets half its window's byte counts as its rates, and
      // its traffic is left out of the host's sums.
      peer->incomingBandwidth = peer->incomingDataTotal / 2;
      peer->outgoingBandwidth = peer->outgoingDataTotal / 2;
    }
    peer->incomingDataTotalSum += peer->incomingDataTotal;
    peer->outgoingDataTotalSum += peer->outgoingDataTotal;
    peer->incomingDataTotal = 0;
    peer->outgoingDataTotal = 0;
  }
  // The epoch advances only when some slot is connected. Otherwise the elapsed time keeps growing,
  // and after 5000 ticks or more the weight is 0, so the old host rates no longer count.
  if (connected > 0) {
    host->incomingBandwidth =
        saturate((weight * host->incomingBandwidth + sumIn * 100 / hundredths) / 5, 0xFFFFFFFFu);
    host->outgoingBandwidth =
        saturate((weight * host->outgoingBandwidth + sumOut * 100 / hundredths) / 5, 0xFFFFFFFFu);
    host->incomingDataTotalSum += sumIn;
    host->outgoingDataTotalSum += sumOut;
    host->bandwidthThrottleEpoch = now;
  }
}

// Only stores the new limits and sets a flag. rudp_host_bandwidth_throttle sends the
// BANDWIDTH_LIMIT commands on its next run.
void rudp_host_bandwidth_limit(RudpHost* host, uint32_t incomingBandwidth, uint32_t outgoingBandwidth) {
  host->incomingBandwidth = incomingBandwidth;
  host->outgoingBandwidth = outgoingBandwidth;
  host->recalculateBandwidthLimits = 1;
}

// Splits the host's outgoing bandwidth evenly over the connected slots and caps each slot's packet
// throttle by how far it exceeds its share. For example, 100000 over 4 slots gives a share of
// 25000, and a slot sending 50000 gets a limit of half of RUDP_PEER_PACKET_THROTTLE_SCALE. The
// limit is never below 1, and an outgoing bandwidth of 0 leaves the full scale.
void rudp_host_bandwidth_throttle(RudpHost* host) {
  uint32_t now = host_time(host);
  size_t connected = 0;
  for (size_t i = 0; i < host->peerCount; ++i)
    if (host->peers[i].state == RUDP_PEER_STATE_CONNECTED) ++connected;
  if (connected == 0) return;
  uint64_t share = host->outgoingBandwidth / connected;
  for (size_t i = 0; i < host->peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    if (peer->state != RUDP_PEER_STATE_CONNECTED) continue;
    // Each slot is revised at most once per throttle interval, timed by its own epoch. An epoch of
    // 0 means the slot has not been revised yet.
    if (peer->outgoingBandwidthThrottleEpoch != 0 &&
        rudp_time_difference(now, peer->outgoingBandwidthThrottleEpoch) < RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL)
      continue;
    peer->outgoingBandwidthThrottleEpoch = now;
    uint32_t limit = RUDP_PEER_PACKET_THROTTLE_SCALE;
    if (host->outgoingBandwidth != 0 && peer->outgoingBandwidth > share) {
      limit = (uint32_t)(share * RUDP_PEER_PACKET_THROTTLE_SCALE / peer->outgoingBandwidth);
      if (limit == 0) limit = 1;
    }
    peer->packetThrottleLimit = limit;
    // A throttle above the new limit is lowered at once rather than left to decay.
    if (peer->packetThrottle > limit) peer->packetThrottle = limit;
  }
  // The flag is cleared before the loop, so each change of limits queues exactly one
  // BANDWIDTH_LIMIT per connected slot. Each command carries the host's incoming limit and this
  // run's per-slot share.
  if (host->recalculateBandwidthLimits) {
    host->recalculateBandwidthLimits = 0;
    for (size_t i = 0; i < host->peerCount; ++i) {
      RudpPeer* peer = &host->peers[i];
      if (peer->state != RUDP_PEER_STATE_CONNECTED) continue;
      RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT, 0xFF, RUDP_PROTOCOL_FLAG_ACKNOWLEDGE, sizeof(RudpProtocolBandwidthLimit));
      command.bandwidthLimit.incomingBandwidth = host->incomingBandwidth;
      command.bandwidthLimit.outgoingBandwidth = (uint32_t)share;
      rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
    }
  }
}

// Queues the packet on every connected slot. If no slot took a reference, the packet is destroyed
// here, so the caller must not use it after this call in that case.
void rudp_host_broadcast(RudpHost* host, uint8_t channelID, RudpPacket* packet) {
  for (size_t i = 0; i < host->peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    if (peer->state == RUDP_PEER_STATE_CONNECTED) rudp_peer_send(peer, channelID, packet);
  }
  if (packet->referenceCount == 0) rudp_packet_destroy(packet);
}

// --- dispatch -----------------------------------------------------------------------

int rudp_protocol_dispatch_incoming_commands(RudpHost* host, RudpEvent* event) {
  // The slots in use, round-robin from the one after lastServicedPeer.
  size_t count = host->activeCount;
  // No slot holds a received command and none waits for its DISCONNECT.
  if (count == 0 || (host->incomingCommands == 0 && host->zombieCount == 0)) return 0;
  // Only the ID of the last serviced slot is used, so that slot need not still be active. Because
  // activePeers is sorted by ID, start becomes the index of the first active slot with a greater
  // ID.
  uint16_t last = host->lastServicedPeer->incomingPeerID;
  size_t start = 0;
  while (start < count && host->activePeers[start]->incomingPeerID <= last) ++start;
  // Visits the slots in rotated order. For example, with IDs [1,4,7] and last 4, start is 2 and
  // the order is 7, 1, 4. With last 7, start is 3 and the modulo wraps to index 0.
  for (size_t k = 0; k < count; ++k) {
    RudpPeer* peer = host->activePeers[(start + k) % count];
    // Only connected slots and zombies have anything to report.
    if (peer->state != RUDP_PEER_STATE_CONNECTED && peer->state != RUDP_PEER_STATE_ZOMBIE) continue;
    // Nothing received and held (every incoming command holds a packet).
    if (peer->incomingDataQueued == 0 && peer->state == RUDP_PEER_STATE_CONNECTED) continue;
    // Channels are tried in index order. A channel holding commands for which peek returns no
    // packet is passed over, and the next channel is tried.
    for (size_t ch = 0; ch < peer->channelCount; ++ch) {
      RudpChannel* channel = &peer->channels[ch];
      if (rudp_list_empty(&channel->incomingReliableCommands) && rudp_list_empty(&channel->incomingUnreliableCommands))
        continue;
      RudpPacket* packet = rudp_peer_peek(peer, (uint8_t)ch);
      if (packet != nullptr) {
        event->type = RUDP_EVENT_TYPE_RECEIVE;
        event->peer = peer;
        event->channelID = (uint8_t)ch;
        event->packet = packet;
        // Recording the slot that produced the event makes the next call begin after it, so one
        // busy slot cannot starve the others.
        host->lastServicedPeer = peer;
        return 1;
      }
    }
    // A zombie reports its DISCONNECT only once none of its channels has a packet left to deliver.
    // The slot is reset here, so event->peer points at a slot already back in its initial state.
    // The bandwidth flag makes the throttle redistribute shares on its next run.
    if (peer->state == RUDP_PEER_STATE_ZOMBIE) {
      host->recalculateBandwidthLimits = 1;
      event->type = RUDP_EVENT_TYPE_DISCONNECT;
      event->peer = peer;
      rudp_peer_reset(peer);
      host->lastServicedPeer = peer;
      return 1;
    }
  }
  return 0;
}

// --- building datagrams ------------------------------------------------------------------

static uint8_t* staged_bytes(RudpHost* host) { return host->commands[host->commandCount]; }

// Turns each queued acknowledgement into an ACKNOWLEDGE command in its own staging row, until the
// command limit, the buffer limit or the mtu (with a 20-byte margin) stops it. Acknowledgements
// not sent stay queued for the next datagram.
static void send_acknowledgements(RudpHost* host, RudpPeer* peer) {
  while (!rudp_list_empty(&peer->acknowledgements) && host->commandCount < RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS &&
         host->bufferCount < RUDP_BUFFER_MAXIMUM && (size_t)peer->mtu >= host->packetSize + 20) {
    RudpAcknowledgement* ack = (RudpAcknowledgement*)rudp_list_remove(rudp_list_begin(&peer->acknowledgements));
    RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE, ack->command.header.channelID, 0, sizeof(RudpProtocolAcknowledge));
    command.header.reliableSequenceNumber = 0;
    command.acknowledge.receivedReliableSequenceNumber = ack->command.header.reliableSequenceNumber;
    command.acknowledge.receivedSentTime = ack->sentTime;
    uint8_t* bytes = staged_bytes(host);
    size_t length = rudp_protocol_encode_command(&command, bytes);
    host->buffers[host->bufferCount].data = bytes;
    host->buffers[host->bufferCount].dataLength = length;
    host->bufferCount++;
    host->commandCount++;
    host->packetSize += length;
    // Acknowledging the other side's DISCONNECT makes the slot a zombie, which dispatch later
    // reports as a DISCONNECT event.
    if (ack->command.header.command == RUDP_PROTOCOL_COMMAND_DISCONNECT) peer_become_zombie(peer);
    rudp_free(ack);
  }
}

// Sends a relayed connect request in a datagram of its own to the relay.
static int send_relay_request(RudpHost* host, RudpPeer* peer, RudpOutgoingCommand* outgoing) {
  // The relayed connect goes to the relay address carried inside the command, not to the slot's
  // address. It is sent at once in a datagram of its own with a command count of 1, bypassing the
  // staging area and the batch. host_send's result is returned.
  uint8_t header[RUDP_PROTOCOL_HEADER_SIZE];
  uint8_t body[sizeof(RudpProtocol)];
  RudpProtocolHeader h = {peer->outgoingPeerID, 0, 1, host->timeCurrent, peer->challenge};
  rudp_protocol_encode_header(&h, header);
  size_t length = rudp_protocol_encode_command(&outgoing->command, body);
  RudpBuffer buffers[2] = {{header, sizeof header}, {body, length}};
  RudpAddress relay = {outgoing->command.relayConnect.hostRelay, outgoing->command.relayConnect.portRelay};
  return host_send(host, &relay, buffers, 2);
}

// RTT plus four times its variance, saturated. For example, RTT 100 and variance 25 give 200.
static uint32_t first_timeout(const RudpPeer* peer) {
  return saturate((uint64_t)peer->roundTripTime + 4 * (uint64_t)peer->roundTripTimeVariance, kTimeSpanMax);
}

// Moves reliable commands from the outgoing queue into the staging area in queue order. At the
// first command that does not fit, it stops rather than skipping ahead, so the order is kept. The
// checks are: command count, room for two buffers (the command and its fragment), the mtu for the
// command and for its fragment, and the send window for the fragment plus data already in transit.
int rudp_protocol_send_reliable_outgoing_commands(RudpHost* host, RudpPeer* peer) {
  RudpListIterator it = rudp_list_begin(&peer->outgoingReliableCommands);
  while (it != rudp_list_end(&peer->outgoingReliableCommands)) {
    RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)it;
    size_t commandSize = rudp_protocol_command_size(outgoing->command.header.command);
    if (commandSize == 0) commandSize = RUDP_PROTOCOL_COMMAND_HEADER_SIZE;
    if (host->commandCount >= RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS || host->bufferCount + 2 > RUDP_BUFFER_MAXIMUM)
      break;
    if ((size_t)peer->mtu < host->packetSize + commandSize) break;
    if (outgoing->packet != nullptr) {
      if ((size_t)peer->mtu < host->packetSize + commandSize + outgoing->fragmentLength) break;
      if ((uint64_t)outgoing->fragmentLength + peer->reliableDataInTransit > peer->windowSize) break;
    }
    // The iterator advances before the command is unlinked, because the command moves to the sent
    // list below.
    it = rudp_list_next(it);

    // A relayed connect joins the sent list like any reliable command, so check_timeouts
    // retransmits it. Its limit is always 32 times its first time-out. If the send fails, the loop
    // ends and the command waits in the sent list for its time-out.
    if (outgoing->command.header.command == RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW) {
      if (outgoing->roundTripTimeout == 0) {
        outgoing->roundTripTimeout = first_timeout(peer);
        outgoing->roundTripTimeoutLimit = saturate(32 * (uint64_t)outgoing->roundTripTimeout, kTimeSpanMax);
        outgoing->firstSentTime = host->timeCurrent;
      }
      // nextTimeout is set only when the sent list was empty, so it follows the head of the sent
      // list; check_timeouts moves it when the head changes.
      if (rudp_list_empty(&peer->sentReliableCommands))
        peer->nextTimeout = host->timeCurrent + outgoing->roundTripTimeout;
      rudp_list_insert(rudp_list_end(&peer->sentReliableCommands),
                       rudp_list_remove(&outgoing->outgoingCommandList));
      outgoing->sentTime = host->timeCurrent;
      peer->lastSendTime = host->timeCurrent;
      peer->packetsSent++;
      if (send_relay_request(host, peer, outgoing) < 0) break;
      continue;
    }

    // Only a first send fixes the time-out and its limit; a retransmission keeps the doubled value
    // check_timeouts left. The limit is 1024 times the first time-out once connected and 32 times
    // before. For example, starting at 200 with limit 6400, the time-outs double 200→400→…→6400,
    // and the sixth time-out ends the connection.
    if (outgoing->roundTripTimeout == 0) {
      outgoing->roundTripTimeout = first_timeout(peer);
      uint64_t factor = peer->state == RUDP_PEER_STATE_CONNECTED ? 1024 : 32;
      outgoing->roundTripTimeoutLimit = saturate(factor * outgoing->roundTripTimeout, kTimeSpanMax);
      outgoing->firstSentTime = host->timeCurrent;
    }
    if (rudp_list_empty(&peer->sentReliableCommands))
      peer->nextTimeout = host->timeCurrent + outgoing->roundTripTimeout;
    rudp_list_insert(rudp_list_end(&peer->sentReliableCommands), rudp_list_remove(&outgoing->outgoingCommandList));
    outgoing->sentTime = host->timeCurrent;

    uint8_t* bytes = staged_bytes(host);
    // A copy of the command is encoded so that the queued command keeps its fields. Its length
    // covers the command header plus the fragment.
    RudpProtocol wire = outgoing->command;
    wire.header.commandLength = (uint32_t)commandSize + (outgoing->packet != nullptr ? outgoing->fragmentLength : 0);
    rudp_protocol_encode_command(&wire, bytes);
    host->buffers[host->bufferCount].data = bytes;
    host->buffers[host->bufferCount].dataLength = commandSize;
    host->bufferCount++;
    host->packetSize += commandSize;
    // The fragment is not copied: the buffer points into the packet's data, so the packet must
    // stay alive until the datagram has left.
    if (outgoing->packet != nullptr) {
      host->buffers[host->bufferCount].data = outgoing->packet->data + outgoing->fragmentOffset;
      host->buffers[host->bufferCount].dataLength = outgoing->fragmentLength;
      host->bufferCount++;
      host->packetSize += outgoing->fragmentLength;
      // The fragment's bytes move from the outgoing count to the in-transit count. check_timeouts
      // moves them back when the command times out.
      peer->reliableDataInTransit += outgoing->fragmentLength;
      peer->reliableDataInOutgoing -= outgoing->fragmentLength;
    }
    host->commandCount++;
    peer->packetsSent++;
  }
  return 0;
}

// Stages unreliable commands from the front of the queue until one does not fit. Each command that
// carries a packet advances the throttle counter by 7 modulo RUDP_PEER_PACKET_THROTTLE_SCALE and
// is dropped, not sent, when the counter exceeds packetThrottle. A throttle at the full scale
// therefore drops nothing, since the counter stays below the scale.
static void send_unreliable_outgoing_commands(RudpHost* host, RudpPeer* peer) {
  while (!rudp_list_empty(&peer->outgoingUnreliableCommands)) {
    RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)rudp_list_front(&peer->outgoingUnreliableCommands);
    size_t commandSize = rudp_protocol_command_size(outgoing->command.header.command);
    if (commandSize == 0) commandSize = RUDP_PROTOCOL_COMMAND_HEADER_SIZE;
    if (host->commandCount >= RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS || host->bufferCount + 2 > RUDP_BUFFER_MAXIMUM)
      break;
    if ((size_t)peer->mtu < host->packetSize + commandSize) break;
    size_t payload = outgoing->packet != nullptr ? outgoing->packet->dataLength : 0;
    if (outgoing->packet != nullptr && (size_t)peer->mtu < host->packetSize + commandSize + payload) break;
    rudp_list_remove(&outgoing->outgoingCommandList);
    if (outgoing->packet != nullptr) {
      peer->packetThrottleCounter = (peer->packetThrottleCounter + 7) % RUDP_PEER_PACKET_THROTTLE_SCALE;
      if (peer->packetThrottleCounter > peer->packetThrottle) {
        RudpPacket* packet = outgoing->packet;
        if (--packet->referenceCount == 0) rudp_packet_destroy(packet);
        rudp_free(outgoing);
        continue;
      }
    }
    uint8_t* bytes = staged_bytes(host);
    RudpProtocol wire = outgoing->command;
    wire.header.commandLength = (uint32_t)(commandSize + payload);
    rudp_protocol_encode_command(&wire, bytes);
    host->buffers[host->bufferCount].data = bytes;
    host->buffers[host->bufferCount].dataLength = commandSize;
    host->bufferCount++;
    host->packetSize += commandSize;
    host->commandCount++;
    // Commands with a packet are parked in sentUnreliableCommands because the datagram's buffer
    // points at their packet data. Those without a packet are freed at once, since their bytes are
    // already in the staging row.
    if (outgoing->packet != nullptr) {
      host->buffers[host->bufferCount].data = outgoing->packet->data;
      host->buffers[host->bufferCount].dataLength = payload;
      host->bufferCount++;
      host->packetSize += payload;
      rudp_list_insert(rudp_list_end(&peer->sentUnreliableCommands), outgoing);
    } else {
      rudp_free(outgoing);
    }
  }
}

// Drops each parked command's packet reference, destroying the packet at zero, once the datagram
// that pointed at it is sent or copied.
static void free_sent_unreliable(RudpPeer* peer) {
  while (!rudp_list_empty(&peer->sentUnreliableCommands)) {
    RudpOutgoingCommand* outgoing =
        (RudpOutgoingCommand*)rudp_list_remove(rudp_list_begin(&peer->sentUnreliableCommands));
    if (outgoing->packet != nullptr && --outgoing->packet->referenceCount == 0) rudp_packet_destroy(outgoing->packet);
    rudp_free(outgoing);
  }
}

// Copies a datagram whole into the batch; false when it is larger than the
// batch could ever hold (the mtu's bound rules that out).
static bool batch_copy(RudpHostBatch* batch, const RudpAddress* address, const RudpBuffer* buffers, size_t count,
                       RudpHost* host) {
  // The pieces are gathered into one contiguous buffer, so each batched datagram has a single
  // buffer.
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += buffers[i].dataLength;
  if (length > kSendBatchBytes) return false;
  // A batch full by count or by bytes is sent first and emptied, so the copy below always fits.
  if (batch->sendingCount == kSendBatchDatagrams || kSendBatchBytes - batch->used < length) {
    host->io->socket_send_batch(host->io->context, host->socket, batch->sending, batch->sendingCount);
    batch->sendingCount = 0;
    batch->used = 0;
  }
  uint8_t* at = batch->bytes + batch->used;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (buffers[i].dataLength == 0) continue;
    memcpy(at + offset, buffers[i].data, buffers[i].dataLength);
    offset += buffers[i].dataLength;
  }
  RudpBuffer* buffer = &batch->sendBuffers[batch->sendingCount];
  buffer->data = at;
  buffer->dataLength = length;
  RudpDatagram* datagram = &batch->sending[batch->sendingCount];
  datagram->address = *address;
  datagram->buffers = buffer;
  datagram->bufferCount = 1;
  datagram->result = 0;
  batch->used += length;
  batch->sendingCount++;
  return true;
}

// Moves the held datagram into the batch (copied whole), or, with `alone`,
// sends it by itself when nothing else is waiting; then its slot's sent
// unreliable commands, which it pointed at, are freed.
static void release_held(RudpHost* host, bool alone) {
  // With nothing held, there is nothing to do. The held datagram's packet data is still
  // referenced, so the slot's parked unreliable commands are freed only after the send or the
  // copy.
  RudpHostBatch* batch = host->batch;
  RudpPeer* peer = batch->heldPeer;
  if (peer == nullptr) return;
  batch->heldPeer = nullptr;
  // When the held datagram is the only one, it is sent straight from its gather list and no copy
  // is made.
  if (alone && batch->sendingCount == 0) {
    host->io->socket_send(host->io->context, host->socket, &batch->heldAddress, batch->heldBuffers,
                          batch->heldBufferCount);
  } else if (!batch_copy(batch, &batch->heldAddress, batch->heldBuffers, batch->heldBufferCount, host)) {
    host_send(host, &batch->heldAddress, batch->heldBuffers, batch->heldBufferCount);
  }
  free_sent_unreliable(peer);
}

// Ends a send step: the held datagram goes out first, then the whole batch, and the batch counters
// return to zero for the next step.
void rudp_detail::host_send_pending(RudpHost* host) {
  RudpHostBatch* batch = host->batch;
  if (batch == nullptr) return;
  release_held(host, true);
  if (batch->sendingCount == 0) return;
  // Refused datagrams are lost like a refused single send: their reliable
  // commands go out again after their time-out.
  host->io->socket_send_batch(host->io->context, host->socket, batch->sending, batch->sendingCount);
  batch->sendingCount = 0;
  batch->used = 0;
}

// Keeps the datagram just built for `peer` as the held one: its gather list,
// with what points into the staging area pointed at copies of those bytes.
static void hold_staged(RudpHost* host, RudpPeer* peer) {
  // The header buffer and the staging rows are rewritten when the next slot's datagram is built,
  // so their bytes are copied into the held copies at the same offsets. Pointers into packet data
  // are kept as they are, because those packets stay referenced until free_sent_unreliable.
  RudpHostBatch* batch = host->batch;
  const uint8_t* commands = &host->commands[0][0];
  const size_t commandBytes = sizeof host->commands;
  for (size_t i = 0; i < host->bufferCount; ++i) {
    RudpBuffer buffer = host->buffers[i];
    const uint8_t* data = (const uint8_t*)buffer.data;
    if (data == host->headerData) {
      memcpy(batch->heldHeader, data, buffer.dataLength);
      buffer.data = batch->heldHeader;
    } else if (data >= commands && data < commands + commandBytes) {
      size_t offset = (size_t)(data - commands);
      memcpy(&batch->heldCommands[0][0] + offset, data, buffer.dataLength);
      buffer.data = &batch->heldCommands[0][0] + offset;
    }
    batch->heldBuffers[i] = buffer;
  }
  batch->heldBufferCount = host->bufferCount;
  batch->heldAddress = peer->address;
  batch->heldPeer = peer;
}

// Sends the datagram just built for `peer`, then frees the slot's sent
// unreliable commands.  A host whose I/O takes batches holds the first
// datagram of a step uncopied and copies the later ones (and the first, once
// a second comes) into the batch; see RudpHostBatch.
static void send_staged(RudpHost* host, RudpPeer* peer) {
  // Without a batch send call, each datagram goes out at once and its parked unreliable commands
  // are freed right after.
  RudpHostBatch* batch = host->batch;
  if (batch == nullptr || host->io->socket_send_batch == nullptr) {
    host_send(host, &peer->address, host->buffers, host->bufferCount);
    free_sent_unreliable(peer);
    return;
  }
  // The first datagram of a step is only held, so a step that builds just one datagram sends it
  // without copying its payload (see release_held).
  if (batch->heldPeer == nullptr && batch->sendingCount == 0) {
    hold_staged(host, peer);
    return;
  }
  // The held one first, so the datagrams go in the order they were built;
  // its slot's unreliable commands are freed only after this one, which may
  // be the same slot's, is copied too.
  RudpPeer* held = batch->heldPeer;
  batch->heldPeer = nullptr;
  // If batch_copy refuses, the datagram is sent by itself, so it is not lost.
  if (held != nullptr && !batch_copy(batch, &batch->heldAddress, batch->heldBuffers, batch->heldBufferCount, host))
    host_send(host, &batch->heldAddress, batch->heldBuffers, batch->heldBufferCount);
  if (!batch_copy(batch, &peer->address, host->buffers, host->bufferCount, host))
    host_send(host, &peer->address, host->buffers, host->bufferCount);
  // When the held datagram and the new one belong to the same slot, that slot's parked commands
  // are freed once, by the line that follows.
  if (held != nullptr && held != peer) free_sent_unreliable(held);
  free_sent_unreliable(peer);
}

// Queue order of two outgoing commands, wrap-safe: true when a was queued
// before b.
static bool queued_before(const RudpOutgoingCommand* a, const RudpOutgoingCommand* b) {
  // The difference is read as signed 32 bits, so the order survives wrap-around while the two
  // numbers are less than 2^31 apart. For example, a = 0xFFFFFFFE and b = 1 give a − b = −3, so a
  // counts as queued first.
  return (int32_t)(a->queueNumber - b->queueNumber) < 0;
}

// Puts commands that timed out back in front of every command never sent,
// in the order they were queued, oldest first, merged with those put back
// earlier and not yet sent again.  The oldest is what the other side waits
// for: a receiver that is full takes only the command that fills its gap,
// so that one has to go out first when the window is one MSS.
static void put_back(RudpPeer* peer, RudpList* timedOut) {
  // Sort the few found in one check by queue order (they come in sending
  // order, which retransmissions can make differ).
  RudpList sorted;
  // Insertion sort from the back. Commands already in order are appended after a single
  // comparison.
  rudp_list_clear(&sorted);
  while (!rudp_list_empty(timedOut)) {
    RudpOutgoingCommand* command = (RudpOutgoingCommand*)rudp_list_remove(rudp_list_begin(timedOut));
    RudpListIterator position = rudp_list_end(&sorted);
    while (rudp_list_previous(position) != rudp_list_end(&sorted) &&
           queued_before(command, (RudpOutgoingCommand*)rudp_list_previous(position)))
      position = rudp_list_previous(position);
    rudp_list_insert(position, command);
  }
  // Merge into the put-back prefix of the queue (roundTripTimeout set),
  // which is kept in the same order.
  RudpListIterator position = rudp_list_begin(&peer->outgoingReliableCommands);
  // Commands put back earlier still have a nonzero roundTripTimeout, while commands never sent
  // have 0. The put-back prefix therefore ends at the first command with 0, and each new command
  // goes in by queue order within that prefix.
  while (!rudp_list_empty(&sorted)) {
    RudpOutgoingCommand* command = (RudpOutgoingCommand*)rudp_list_remove(rudp_list_begin(&sorted));
    while (position != rudp_list_end(&peer->outgoingReliableCommands) &&
           ((RudpOutgoingCommand*)position)->roundTripTimeout != 0 &&
           queued_before((RudpOutgoingCommand*)position, command))
      position = rudp_list_next(position);
    rudp_list_insert(position, command);
  }
}

// 1 when the connection is lost (event given, slot reset), else 0.
static int check_timeouts(RudpHost* host, RudpPeer* peer, RudpEvent* event) {
  // Walks the sent reliable commands and acts on each whose time since its last send has reached
  // its time-out. mss is the mtu less 24 bytes, the unit the congestion window falls back to.
  uint32_t examined = 0;
  uint32_t mss = (uint32_t)peer->mtu - 24;
  RudpList timedOut;
  rudp_list_clear(&timedOut);
  RudpListIterator it = rudp_list_begin(&peer->sentReliableCommands);
  while (it != rudp_list_end(&peer->sentReliableCommands)) {
    RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)it;
    it = rudp_list_next(it);
    ++examined;
    if (rudp_time_difference(host->timeCurrent, outgoing->sentTime) < outgoing->roundTripTimeout) continue;
    // The identifier only appears in the log lines.
    uint32_t identifier = ((uint32_t)outgoing->command.header.channelID << 24) ^ outgoing->reliableSequenceNumber;
    // A command whose time-out has reached its limit ends the connection. Commands already
    // collected are put back into the slot's lists, and the reset frees them. With a null event
    // (from rudp_host_flush), the slot is only reset.
    if (outgoing->roundTripTimeout >= outgoing->roundTripTimeoutLimit) {
      rudp_log("\t\t\tDISC RTOT=%u\tLIMIT=%u   n=%u %u:%u  %u\n", outgoing->roundTripTimeout,
             outgoing->roundTripTimeoutLimit, examined, peer->roundTripTime, peer->roundTripTimeVariance, identifier);
      host->recalculateBandwidthLimits = 1;
      if (event != nullptr) {
        event->type = RUDP_EVENT_TYPE_DISCONNECT;
        event->peer = peer;
      }
      put_back(peer, &timedOut);  // back into the slot's lists, which the reset frees
      rudp_peer_reset(peer);
      return 1;
    }
    // Retransmitted fragments count as outgoing again, which frees window room for them.
    if (outgoing->packet != nullptr) {
      peer->reliableDataInTransit -= outgoing->fragmentLength;
      peer->reliableDataInOutgoing += outgoing->fragmentLength;
    }
    peer->packetsLost++;
    // Each time-out doubles that command's own time-out, saturated.
    outgoing->roundTripTimeout = saturate(2 * (uint64_t)outgoing->roundTripTimeout, kTimeSpanMax);
    rudp_log("\t\tRTO=%u  %u: seq:%d\n", outgoing->roundTripTimeout, identifier, (int)outgoing->reliableSequenceNumber);
    // Loss response: ssthresh becomes the larger of half the window and two mss, and the window
    // drops to one mss. For example, with mtu 1400 (mss 1376): cwnd 20000 gives ssthresh 10000;
    // cwnd 2000 gives ssthresh 2752; in both cases cwnd becomes 1376.
    uint32_t half = peer->cwnd / 2;
    peer->ssthresh = half > 2 * mss ? half : 2 * mss;
    peer->cwnd = mss;
    peer->windowSize = mss;
    rudp_list_insert(rudp_list_end(&timedOut), rudp_list_remove(&outgoing->outgoingCommandList));
    // If the removed command was the head and another command follows, nextTimeout moves to that
    // new head's deadline.
    if (it == rudp_list_begin(&peer->sentReliableCommands) && it != rudp_list_end(&peer->sentReliableCommands)) {
      RudpOutgoingCommand* head = (RudpOutgoingCommand*)it;
      peer->nextTimeout = head->sentTime + head->roundTripTimeout;
    }
  }
  put_back(peer, &timedOut);
  return 0;
}

// Updates the smoothed loss once per RUDP_PEER_PACKET_LOSS_INTERVAL. The first call only sets the
// epoch. With nothing sent, the epoch stays, so the update waits for a later datagram and no
// division by zero happens.
static void update_packet_loss(RudpHost* host, RudpPeer* peer) {
  if (peer->packetLossEpoch == 0) {
    peer->packetLossEpoch = host->timeCurrent;
    return;
  }
  if (rudp_time_difference(host->timeCurrent, peer->packetLossEpoch) < RUDP_PEER_PACKET_LOSS_INTERVAL ||
      peer->packetsSent == 0)
    return;
  // The sample is lost over sent, scaled by RUDP_PEER_PACKET_LOSS_SCALE.
  uint32_t loss = (uint32_t)((uint64_t)peer->packetsLost * RUDP_PEER_PACKET_LOSS_SCALE / peer->packetsSent);
  // The estimate moves one eighth of the way toward the sample. The variance keeps three quarters
  // of its value and adds a quarter of the remaining gap, measured after the estimate has moved.
  // For example, estimate 0 and sample 800 give estimate 100 and a variance increase of (800 −
  // 100) / 4 = 175.
  peer->packetLossVariance -= peer->packetLossVariance / 4;
  if (loss >= peer->packetLoss) {
    peer->packetLoss += (loss - peer->packetLoss) / 8;
    peer->packetLossVariance += (loss - peer->packetLoss) / 4;
  } else {
    peer->packetLoss -= (peer->packetLoss - loss) / 8;
    peer->packetLossVariance += (peer->packetLoss - loss) / 4;
  }
  rudp_log("%d:%d:%d%%\n", (int)peer->packetsLost, (int)peer->packetsSent,
         (int)((uint64_t)peer->packetsLost * 100 / peer->packetsSent));
  peer->packetLossEpoch = host->timeCurrent;
  peer->packetsSent = 0;
  peer->packetsLost = 0;
}

// Builds and sends at most one datagram per slot per pass. Passes repeat over the slots that sent
// in the pass before, until none sends, so a slot with more queued than one datagram holds sends
// several per call. Returns 1 when a time-out ended a connection, and 0 otherwise.
int rudp_protocol_send_outgoing_commands(RudpHost* host, RudpEvent* event, int checkForTimeouts) {
  // The first run visits the slots in use (a slot leaves the index only by
  // a reset, after which this step returns at once); each further run only
  // those that sent in the run before, as a slot that staged nothing has
  // nothing to stage in the next run either.
  RudpPeer** visit = host->activePeers;
  size_t visitCount = host->activeCount;
  size_t sent;
  do {
    sent = 0;
    for (size_t i = 0; i < visitCount; ++i) {
      RudpPeer* peer = visit[i];
      if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE) continue;
      // Buffer 0 is reserved for the header, which is written once the command count is known, so
      // the size starts at the header's size.
      host->commandCount = 0;
      host->bufferCount = 1;
      host->packetSize = RUDP_PROTOCOL_HEADER_SIZE;

      if (!rudp_list_empty(&peer->acknowledgements)) send_acknowledgements(host, peer);

      // Time-outs are checked only when asked, when the acknowledgements left room for a command,
      // and when the head of the sent list is due.
      bool due = checkForTimeouts && host->commandCount < RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS &&
                 !rudp_list_empty(&peer->sentReliableCommands) &&
                 rudp_time_greater_equal(host->timeCurrent, peer->nextTimeout);
      // A time-out may reset the slot and free the packets its held datagram
      // points at: that datagram goes first.
      if (due && host->batch != nullptr && host->batch->heldPeer == peer) host_send_pending(host);
      if (due && check_timeouts(host, peer, event) == 1) {
        host_send_pending(host);  // what the other slots have built still goes
        return 1;
      }

      // With nothing queued and nothing awaiting acknowledgement, a connected slot that has heard
      // nothing for RUDP_PEER_PING_INTERVAL queues a PING and sends it, if it fits, so the
      // connection keeps being probed.
      if (!rudp_list_empty(&peer->outgoingReliableCommands)) {
        rudp_protocol_send_reliable_outgoing_commands(host, peer);
      } else if (rudp_list_empty(&peer->sentReliableCommands) && peer->state == RUDP_PEER_STATE_CONNECTED &&
                 rudp_time_difference(host->timeCurrent, peer->lastReceiveTime) >= RUDP_PEER_PING_INTERVAL &&
                 (size_t)peer->mtu >= host->packetSize + sizeof(RudpProtocolPing)) {
        rudp_peer_ping(peer);
        rudp_protocol_send_reliable_outgoing_commands(host, peer);
      }

      if (host->commandCount < RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS &&
          !rudp_list_empty(&peer->outgoingUnreliableCommands))
        send_unreliable_outgoing_commands(host, peer);

      // A slot that staged nothing sends no datagram and is left out of the next pass.
      if (host->commandCount == 0) continue;

      // Loss is re-estimated only on passes that send, because the sent and lost counts change
      // only then.
      update_packet_loss(host, peer);

      // The header takes the number of staged commands and the slot's challenge. It is written
      // into headerData, which hold_staged copies if the datagram is held.
      RudpProtocolHeader header = {peer->outgoingPeerID, 0, (uint8_t)host->commandCount, host->timeCurrent,
                                   peer->challenge};
      rudp_protocol_encode_header(&header, host->headerData);
      host->buffers[0].data = host->headerData;
      host->buffers[0].dataLength = RUDP_PROTOCOL_HEADER_SIZE;
      peer->lastSendTime = host->timeCurrent;
      // A refused send (would block, or an error towards this address)
      // loses the datagram; its reliable commands go out again after
      // their time-out, and the other slots still send.
      send_staged(host, peer);
      host->sendingPeers[sent++] = peer;  // sent <= i: the list being visited is not overtaken
    }
    // The next pass visits only the slots that sent in this one, reusing sendingPeers as both the
    // list being visited and the list being written.
    visit = host->sendingPeers;
    visitCount = sent;
  } while (sent > 0);
  // After the last pass, whatever is held or batched goes out, then the ping slots are serviced;
  // their keepalives are sent directly.
  host_send_pending(host);
  service_pings(host);
  return 0;
}

// Sends what is queued now, without checking time-outs and without an event, so no connection is
// ended here.
void rudp_host_flush(RudpHost* host) {
  host->timeCurrent = host_time(host);
  rudp_protocol_send_outgoing_commands(host, nullptr, 0);
}

// --- the service loop ----------------------------------------------------------------------

// Handles one datagram taken from a batch read; 1 event, 0 none.
static int handle_batched(RudpHost* host, RudpEvent* event, const RudpDatagram* datagram, size_t* received) {
  // Too large for any command of ours, or empty: dropped, and reading goes on.
  if (datagram->result <= 0) return 0;
  // The datagram is copied into receivedData, clipped to its size, so the command handler reads it
  // in the same place as a single read.
  size_t length = (size_t)datagram->result;
  if (length > sizeof host->receivedData) length = sizeof host->receivedData;
  memcpy(host->receivedData, datagram->buffers[0].data, length);
  host->receivedAddress = datagram->address;
  host->receivedDataLength = length;
  ++*received;
  return rudp_protocol_handle_incoming_commands(host, event);
}

// The receive step over batch reads: what a previous step left unhandled
// first, then reads of up to a batch each; a read that fills less than its
// batch found the socket drained.
static int receive_batched(RudpHost* host, RudpEvent* event, size_t* received) {
  // Handles at most RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP datagrams per call. Datagrams left
  // from an earlier read are handled before a new read. When a datagram yields an event, the rest
  // stay pending for the next call.
  RudpHostBatch* batch = host->batch;
  size_t handled = 0;
  bool drained = false;
  while (handled < RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP) {
    if (batch->receivedNext == batch->receivedCount) {
      if (drained) return 0;
      // Each read asks for no more than the remaining allowance and no more than the batch holds.
      size_t want = RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP - handled;
      if (want > kReceiveBatchDatagrams) want = kReceiveBatchDatagrams;
      for (size_t i = 0; i < want; ++i) {
        batch->receiveBuffers[i].data = batch->received[i];
        batch->receiveBuffers[i].dataLength = sizeof batch->received[i];
        batch->receiving[i].buffers = &batch->receiveBuffers[i];
        batch->receiving[i].bufferCount = 1;
        batch->receiving[i].result = 0;
      }
      int n = host->io->socket_receive_batch(host->io->context, host->socket, batch->receiving, want);
      // The counters are cleared before the result is checked, so an error or an empty read leaves
      // nothing pending.
      batch->receivedCount = 0;
      batch->receivedNext = 0;
      if (n < 0) return -1;
      if (n == 0) return 0;
      // A count above what was asked for is clipped. A read that returns fewer datagrams than
      // asked for marks the socket as drained, and the step ends once those datagrams are handled.
      batch->receivedCount = (size_t)n > want ? want : (size_t)n;
      drained = batch->receivedCount < want;
    }
    const RudpDatagram* datagram = &batch->receiving[batch->receivedNext++];
    ++handled;
    if (handle_batched(host, event, datagram, received) == 1) return 1;
  }
  return 0;
}

// True while datagrams from an earlier batch read still wait to be handled.
static bool receive_pending(const RudpHost* host) {
  return host->batch != nullptr && host->batch->receivedNext < host->batch->receivedCount;
}

// Reads at most a bounded number of datagrams.  1 event, 0 none, -1 error;
// *received counts the datagrams handled.
static int receive_incoming_commands(RudpHost* host, RudpEvent* event, size_t* received) {
  // Without batch reads, one datagram is read per call. Truncated or empty reads are skipped but
  // still count toward the per-step limit.
  if (host->batch != nullptr && host->io->socket_receive_batch != nullptr)
    return receive_batched(host, event, received);
  for (int i = 0; i < RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP; ++i) {
    RudpBuffer buffer = {host->receivedData, sizeof host->receivedData};
    int length = host->io->socket_receive(host->io->context, host->socket, &host->receivedAddress, &buffer, 1);
    // Too large for any command of ours, or empty: dropped, and reading goes on.
    if (length == RUDP_IO_TRUNCATED || length == RUDP_IO_EMPTY) continue;
    if (length < 0) return -1;
    if (length == 0) return 0;
    host->receivedDataLength = (size_t)length;
    ++*received;
    if (rudp_protocol_handle_incoming_commands(host, event) == 1) return 1;
  }
  return 0;
}

// The service loop's system-error line, with the host it concerns in words.
static void service_error(RudpHost* host, const char* what) {
  // Builds the text naming the host by the port recorded at creation, and passes it with the
  // message to rudp_log_perror.
  char detail[64];
  snprintf(detail, sizeof detail, "reliable-UDP host on port %u", (unsigned)host->address.port);
  rudp_log_perror(what, detail);
}

// Runs until an event is produced (1), an error occurs (−1), or the deadline passes with nothing
// to report (0). Each round checks the bandwidth when due, sends (checking time-outs), receives,
// sends again if anything arrived so acknowledgements go out promptly, dispatches, and then waits
// for the socket up to the remaining time. A timeout of 0 makes one round and returns.
static int service(RudpHost* host, RudpEvent* event, uint32_t timeout, bool dispatchFirst) {
  event->type = RUDP_EVENT_TYPE_NONE;
  event->peer = nullptr;
  event->packet = nullptr;
  event->channelID = 0;
  // Packets received in earlier calls are delivered before any I/O when dispatchFirst is set.
  if (dispatchFirst && rudp_protocol_dispatch_incoming_commands(host, event) == 1) return 1;
  host->timeCurrent = host_time(host);
  rudp_host_log_flush(host);
  // The deadline may wrap around; it is compared only through the wrap-safe time helpers.
  uint32_t deadline = host->timeCurrent + timeout;
  for (;;) {
    // An epoch of 0 lets rudp_host_bandwidth set its starting point on the first round.
    if (host->bandwidthThrottleEpoch == 0 ||
        rudp_time_difference(host->timeCurrent, host->bandwidthThrottleEpoch) >= RUDP_HOST_BANDWIDTH_THROTTLE_INTERVAL)
      rudp_host_bandwidth(host);
    int result = rudp_protocol_send_outgoing_commands(host, event, 1);
    if (result == 1) return 1;
    if (result < 0) {
      service_error(host, "Error sending outgoing packets");
      return -1;
    }
    size_t received = 0;
    result = receive_incoming_commands(host, event, &received);
    if (result == 1) return 1;
    if (result < 0) {
      service_error(host, "Error receiving incoming packets");
      return -1;
    }
    if (received > 0) {
      result = rudp_protocol_send_outgoing_commands(host, event, 1);
      if (result == 1) return 1;
      if (result < 0) {
        service_error(host, "Error sending outgoing packets");
        return -1;
      }
    }
    if (rudp_protocol_dispatch_incoming_commands(host, event) == 1) return 1;
    host->timeCurrent = host_time(host);
    if (rudp_time_greater_equal(host->timeCurrent, deadline)) return 0;
    if (receive_pending(host)) continue;  // read already, not yet handled: no wait
    uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
    if (host->io->socket_wait(host->io->context, host->socket, &condition,
                              rudp_time_difference(deadline, host->timeCurrent)) != 0)
      return -1;
    host->timeCurrent = host_time(host);
    // When the wait ends without the socket becoming readable, the time has run out and the call
    // returns 0.
    if ((condition & RUDP_SOCKET_WAIT_RECEIVE) == 0) return 0;
  }
}

// The usual entry point: delivers packets already received before doing any I/O.
int rudp_host_service(RudpHost* host, RudpEvent* event, uint32_t timeout) {
  return service(host, event, timeout, true);
}

// Starts with I/O: sends, receives and checks time-outs before anything already received is
// delivered.
int rudp_host_service_io(RudpHost* host, RudpEvent* event, uint32_t timeout) {
  return service(host, event, timeout, false);
}
