// Connection slots: queues, delivery, acknowledgements, windows, disconnect.
#include "internal.h"

using namespace rudp_detail;

// --- freeing ------------------------------------------------------------------

static void release_packet(RudpPacket* packet) {
  // A null packet is ignored. One reference is dropped, and the packet is destroyed once none are
  // left, so a packet already at zero references is destroyed too.
  if (packet == nullptr) return;
  if (packet->referenceCount > 0) packet->referenceCount--;
  if (packet->referenceCount == 0) rudp_packet_destroy(packet);
}

// Frees each command from the front and drops the reference it holds on its packet. The byte
// counters the commands fed are not touched here; rudp_peer_reset_outgoing_queues zeroes them
// after its four lists are emptied.
static void free_outgoing_list(RudpList* list) {
  while (!rudp_list_empty(list)) {
    RudpOutgoingCommand* command = (RudpOutgoingCommand*)rudp_list_remove(rudp_list_begin(list));
    release_packet(command->packet);
    rudp_free(command);
  }
}

// Undoes exactly what rudp_peer_queue_incoming_command added: the host's command count, the slot's
// heldBytes share (clamped at 0) and one unit of the channel's held count. It does not release the
// packet; each caller either releases it or hands it to the application.
void rudp_detail::peer_remove_incoming(RudpPeer* peer, RudpIncomingCommand* command) {
  rudp_list_remove(&command->incomingCommandList);
  peer->host->incomingCommands--;
  uint32_t length = command->heldBytes;
  peer->incomingDataQueued = peer->incomingDataQueued > length ? peer->incomingDataQueued - length : 0;
  uint8_t channelID = command->command.header.channelID;
  // The channel lookup is skipped when the channel array is already gone or the ID is out of
  // range, so only the counters outside the channel change.
  if (peer->channels != nullptr && channelID < peer->channelCount) {
    RudpChannel* channel = &peer->channels[channelID];
    // Picks the same counter the queueing step raised: only the unreliable path stores a nonzero
    // unreliableSequenceNumber, and every other command stores 0.
    uint32_t* held = command->unreliableSequenceNumber != 0 ? &channel->unreliableHeld : &channel->reliableHeld;
    if (*held > 0) --*held;
  }
  rudp_free(command->fragments);
  rudp_free(command);
}

// The number a list is sorted by: the unreliable number in a channel's unreliable list, the
// reliable number in its reliable list.
static uint32_t incoming_key(const RudpIncomingCommand* c, bool unreliable) {
  return unreliable ? c->unreliableSequenceNumber : c->reliableSequenceNumber;
}

// Example with keys 3, 5, 9. n=4: 4-3=1 < 9-4=5, so it walks forward and returns the 3 (same
// false), and the caller inserts after it. n=8: 8-3=5 is not below 9-8=1, so it walks back and
// returns the 5. n=10 returns the 9. n=9 returns the 9 with same true. n=2 returns end.
RudpListIterator rudp_detail::incoming_position(RudpList* list, uint32_t n, bool unreliable, bool* same) {
  *same = false;
  RudpListIterator end = rudp_list_end(list);
  if (rudp_list_empty(list)) return end;
  uint32_t first = incoming_key((const RudpIncomingCommand*)rudp_list_front(list), unreliable);
  uint32_t last = incoming_key((const RudpIncomingCommand*)rudp_list_back(list), unreliable);
  // At or below the head, only an exact match is a position. Anything smaller returns end, and
  // inserting after end places the command at the front.
  if (n <= first) {
    *same = n == first;
    return *same ? rudp_list_begin(list) : end;
  }
  // The forward walk runs only when n is strictly inside the list and nearer the head. A tie, or
  // any n at or past the tail, walks backward from the tail.
  if (n < last && n - first < last - n) {
    RudpListIterator below = end;
    for (RudpListIterator it = rudp_list_begin(list); it != end; it = rudp_list_next(it)) {
      uint32_t k = incoming_key((const RudpIncomingCommand*)it, unreliable);
      if (k == n) {
        *same = true;
        return it;
      }
      if (k > n) break;
      below = it;
    }
    return below;
  }
  // Because n is above the head key here, the backward walk always meets a key no larger than n
  // before it wraps around to end.
  for (RudpListIterator it = rudp_list_previous(end); it != end; it = rudp_list_previous(it)) {
    uint32_t k = incoming_key((const RudpIncomingCommand*)it, unreliable);
    if (k <= n) {
      *same = k == n;
      return it;
    }
  }
  return end;
}

// Summed in 64 bits and saturated, so a huge payload cannot wrap the total. Example: payload 1000
// with 40 fragments adds (40+31)/32 = 2 words, which is 8 bytes, on top of 1000 and the two record
// sizes.
uint32_t rudp_detail::incoming_cost(uint32_t payload, uint32_t fragmentCount) {
  uint64_t cost = (uint64_t)payload + sizeof(RudpIncomingCommand) + sizeof(RudpPacket) +
                  ((uint64_t)fragmentCount + 31) / 32 * sizeof(uint32_t);
  return cost > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)cost;
}

static void free_incoming_list(RudpPeer* peer, RudpList* list) {
  while (!rudp_list_empty(list)) {
    // The packet is read before peer_remove_incoming frees the command record that points at it.
    RudpIncomingCommand* command = (RudpIncomingCommand*)rudp_list_begin(list);
    RudpPacket* packet = command->packet;
    peer_remove_incoming(peer, command);
    release_packet(packet);
  }
}

// The counters are zeroed because the commands they summed are gone. Pending acknowledgements are
// left alone; rudp_peer_reset_queues frees those.
void rudp_peer_reset_outgoing_queues(RudpPeer* peer) {
  free_outgoing_list(&peer->sentReliableCommands);
  free_outgoing_list(&peer->sentUnreliableCommands);
  free_outgoing_list(&peer->outgoingReliableCommands);
  free_outgoing_list(&peer->outgoingUnreliableCommands);
  peer->reliableDataInTransit = 0;
  peer->reliableDataInOutgoing = 0;
}

void rudp_peer_reset_incoming_queues(RudpPeer* peer) {
  // The lists are emptied while the channel array still exists, because peer_remove_incoming looks
  // up each command's channel through it.
  if (peer->channels != nullptr) {
    for (size_t i = 0; i < peer->channelCount; ++i) {
      free_incoming_list(peer, &peer->channels[i].incomingReliableCommands);
      free_incoming_list(peer, &peer->channels[i].incomingUnreliableCommands);
    }
    rudp_free(peer->channels);
  }
  // Leaving channels null with a count of 0 makes a second call free nothing. rudp_peer_disconnect
  // relies on this, since it calls this function and may then call rudp_peer_reset, which calls it
  // again. It also makes later incoming commands fail the channel range check.
  peer->channels = nullptr;
  peer->channelCount = 0;
  peer->incomingDataQueued = 0;
}

void rudp_peer_reset_queues(RudpPeer* peer) {
  // Acknowledgement records hold no packet, so each one is simply freed.
  while (!rudp_list_empty(&peer->acknowledgements))
    rudp_free(rudp_list_remove(rudp_list_begin(&peer->acknowledgements)));
  rudp_peer_reset_outgoing_queues(peer);
  rudp_peer_reset_incoming_queues(peer);
}

// Returns the slot to DISCONNECTED with default timing, throttle and window values, then frees
// every queue.
void rudp_peer_reset(RudpPeer* peer) {
  RudpHost* host = peer->host;
  peer->outgoingPeerID = RUDP_PROTOCOL_MAXIMUM_PEER_ID;
  peer->challenge = 0;
  peer->address.host = 0;
  peer->address.port = 0;
  peer->myExternal.host = 0;
  peer->myExternal.port = 0;
  // Tested before state is overwritten. It pairs with peer_become_zombie, which raises zombieCount
  // once on entering ZOMBIE, so the count drops exactly once on leaving it.
  if (peer->state == RUDP_PEER_STATE_ZOMBIE) host->zombieCount--;
  peer->state = RUDP_PEER_STATE_DISCONNECTED;
  host_remove_active(host, peer);
  peer->incomingBandwidth = 0;
  peer->outgoingBandwidth = 0;
  peer->incomingBandwidthThrottleEpoch = 0;
  peer->outgoingBandwidthThrottleEpoch = 0;
  peer->incomingDataTotal = 0;
  peer->outgoingDataTotal = 0;
  peer->incomingDataTotalSum = 0;
  peer->outgoingDataTotalSum = 0;
  peer->lastSendTime = 0;
  peer->lastReceiveTime = 0;
  peer->nextTimeout = 0;
  peer->packetLossEpoch = 0;
  peer->packetsSent = 0;
  peer->packetsLost = 0;
  peer->packetLoss = 0;
  peer->packetLossVariance = 0;
  // The throttle starts at full scale and may use all of it.
  peer->packetThrottle = RUDP_PEER_PACKET_THROTTLE_SCALE;
  peer->packetThrottleLimit = RUDP_PEER_PACKET_THROTTLE_SCALE;
  peer->packetThrottleCounter = 0;
  peer->packetThrottleEpoch = 0;
  peer->packetThrottleAcceleration = RUDP_PEER_PACKET_THROTTLE_ACCELERATION;
  peer->packetThrottleDeceleration = RUDP_PEER_PACKET_THROTTLE_DECELERATION;
  peer->packetThrottleInterval = RUDP_PEER_PACKET_THROTTLE_INTERVAL;
  peer->lastRoundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
  peer->lowestRoundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
  peer->lastRoundTripTimeVariance = 0;
  peer->highestRoundTripTimeVariance = 0;
  peer->roundTripTime = RUDP_PEER_DEFAULT_ROUND_TRIP_TIME;
  peer->roundTripTimeVariance = 0;
  // Each slot starts at the host's MTU, stored in 16 bits.
  peer->mtu = (uint16_t)host->mtu;
  peer->reliableDataInTransit = 0;
  peer->reliableDataInOutgoing = 0;
  peer->outgoingReliableSequenceNumber = 0;
  // This is only a starting value: handle_acknowledge sets windowSize to cwnd on every
  // acknowledgement it accepts.
  peer->windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
  peer->datagramsReceived = 0;
  peer->incomingConnected = false;
  peer->connectedTime = 0;
  peer->dataCarried = false;
  // Runs last, since freeing the incoming commands uses peer->host, which is kept, and the host
  // counters it adjusts.
  rudp_peer_reset_queues(peer);
}

void rudp_detail::peer_allocate_channels(RudpPeer* peer, size_t channelCount) {
  // peer->channels is overwritten without being freed, so the old channels must already have been
  // released, as rudp_peer_reset_incoming_queues does. calloc zeroes every sequence number and
  // held count, but the list heads still need clearing to become valid empty lists.
  peer->channels = (RudpChannel*)rudp_calloc(channelCount, sizeof(RudpChannel));
  peer->channelCount = channelCount;
  for (size_t i = 0; i < channelCount; ++i) {
    rudp_list_clear(&peer->channels[i].incomingReliableCommands);
    rudp_list_clear(&peer->channels[i].incomingUnreliableCommands);
  }
}

// --- queueing -------------------------------------------------------------------

RudpOutgoingCommand* rudp_peer_queue_outgoing_command(RudpPeer* peer, const RudpProtocol* command,
                                                      RudpPacket* packet, uint32_t offset, uint16_t length) {
  // Returns the queued copy and takes a reference on the packet. A channel ID other than 0xFF is
  // used as an index without a check; rudp_peer_send checks it before calling.
  RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)rudp_malloc(sizeof(RudpOutgoingCommand));
  peer->outgoingDataTotal += command->header.commandLength + length;
  uint8_t channelID = command->header.channelID;
  bool reliable = (command->header.flags & RUDP_PROTOCOL_FLAG_ACKNOWLEDGE) != 0;
  // Channel 0xFF carries connection commands. Each one, reliable or not, takes the next number
  // from the slot's own reliable counter.
  if (channelID == 0xFF) {
    outgoing->reliableSequenceNumber = ++peer->outgoingReliableSequenceNumber;
    outgoing->unreliableSequenceNumber = 0;
  } else {
    RudpChannel* channel = &peer->channels[channelID];
    if (reliable) {
      outgoing->reliableSequenceNumber = ++channel->outgoingReliableSequenceNumber;
      outgoing->unreliableSequenceNumber = 0;
    } else {
      outgoing->unreliableSequenceNumber = ++channel->outgoingUnreliableSequenceNumber;
      outgoing->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
    }
  }
  outgoing->command = *command;
  // The caller's reliableSequenceNumber is always replaced by the number assigned here.
  outgoing->command.header.reliableSequenceNumber = outgoing->reliableSequenceNumber;
  outgoing->sentTime = 0;
  outgoing->firstSentTime = 0;
  outgoing->roundTripTimeout = 0;
  outgoing->roundTripTimeoutLimit = 0;
  outgoing->fragmentOffset = offset;
  outgoing->fragmentLength = length;
  outgoing->packet = packet;
  outgoing->queueNumber = peer->outgoingCommandNumber++;
  if (packet != nullptr) packet->referenceCount++;
  // Only commands with the ACKNOWLEDGE flag count toward reliableDataInOutgoing, which the
  // send-room checks read. Commands without a packet add 0 bytes.
  if (reliable) {
    rudp_list_insert(rudp_list_end(&peer->outgoingReliableCommands), outgoing);
    peer->reliableDataInOutgoing += length;
  } else {
    rudp_list_insert(rudp_list_end(&peer->outgoingUnreliableCommands), outgoing);
  }
  return outgoing;
}

RudpAcknowledgement* rudp_peer_queue_acknowledgement(RudpPeer* peer, const RudpProtocol* command,
                                                     uint32_t sentTime) {
  // Keeps the whole command and the time it echoes for the acknowledgement to be built from later.
  // Its size is charged to outgoingDataTotal now.
  RudpAcknowledgement* ack = (RudpAcknowledgement*)rudp_malloc(sizeof(RudpAcknowledgement));
  ack->sentTime = sentTime;
  ack->command = *command;
  peer->outgoingDataTotal += sizeof(RudpProtocolAcknowledge);
  rudp_list_insert(rudp_list_end(&peer->acknowledgements), ack);
  return ack;
}

RudpIncomingCommand* rudp_peer_queue_incoming_command(RudpPeer* peer, const RudpProtocol* command,
                                                      RudpPacket* packet, uint32_t fragmentCount) {
  // Returns null when the channel is out of range, the held cap is reached, the number is a
  // duplicate or the command is stale. In every such case nothing is queued and no reference is
  // taken.
  uint8_t channelID = command->header.channelID;
  if (channelID >= peer->channelCount) return nullptr;
  RudpChannel* channel = &peer->channels[channelID];
  uint32_t reliableSequenceNumber = command->header.reliableSequenceNumber;
  uint32_t unreliableSequenceNumber = 0;
  RudpListIterator position;

  // Only a SEND_UNRELIABLE with a nonzero unreliable number takes the unreliable path. Every other
  // command, including a SEND_UNRELIABLE numbered 0, is ordered in the reliable list by its
  // reliable number.
  bool unreliablePath = command->header.command == RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE &&
                        command->sendUnreliable.unreliableSequenceNumber != 0;
  bool same = false;
  if (!unreliablePath) {
    // The next deliverable command is always taken; others only while the
    // channel holds fewer than the cap.
    if (reliable_held_full(channel, reliableSequenceNumber)) return nullptr;
    // A reliable number already delivered is not rejected here. take_or_peek discards such a
    // command when it reaches the head of the list.
    position = incoming_position(&channel->incomingReliableCommands, reliableSequenceNumber, false, &same);
    if (same) {
      if (log_allowed(peer->host, RUDP_LOG_DUPLICATE))
        rudp_log("freepacket:%d:%d\n", (int)reliableSequenceNumber, (int)reliableSequenceNumber);
      return nullptr;
    }
  } else {
    unreliableSequenceNumber = command->sendUnreliable.unreliableSequenceNumber;
    // Example: a channel that has delivered reliable 5 and unreliable 7 drops an unreliable
    // command carrying reliable 4, or carrying unreliable 7 or below. It accepts reliable 5 with
    // unreliable 8.
    if (reliableSequenceNumber < channel->incomingReliableSequenceNumber ||
        unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber)
      return nullptr;
    if (channel->unreliableHeld >= RUDP_PROTOCOL_MAXIMUM_HELD_COMMANDS) return nullptr;
    position = incoming_position(&channel->incomingUnreliableCommands, unreliableSequenceNumber, true, &same);
    if (same) return nullptr;
  }

  RudpIncomingCommand* incoming = (RudpIncomingCommand*)rudp_malloc(sizeof(RudpIncomingCommand));
  incoming->reliableSequenceNumber = reliableSequenceNumber;
  incoming->unreliableSequenceNumber = unreliableSequenceNumber;
  incoming->command = *command;
  incoming->fragmentCount = fragmentCount;
  incoming->fragmentsRemaining = fragmentCount;
  incoming->packet = packet;
  incoming->fragments = nullptr;
  if (fragmentCount > 0) {
    size_t words = ((size_t)fragmentCount + 31) / 32;
    incoming->fragments = (uint32_t*)rudp_calloc(words, sizeof(uint32_t));
  }
  // The cost is stored so that removal subtracts exactly what was added here.
  incoming->heldBytes = incoming_cost(packet != nullptr ? (uint32_t)packet->dataLength : 0, fragmentCount);
  peer->incomingDataQueued += incoming->heldBytes;
  if (packet != nullptr) packet->referenceCount++;
  if (unreliablePath)
    channel->unreliableHeld++;
  else
    channel->reliableHeld++;
  // Inserting after the returned position keeps the list ascending. For keys 3, 5, 9 and n=4 the
  // result is 3, 4, 5, 9.
  rudp_list_insert(rudp_list_next(position), incoming);
  peer->host->incomingCommands++;
  return incoming;
}

// --- sending --------------------------------------------------------------------

int rudp_peer_send_ready(RudpPeer* peer) {
  // Ready while the bytes in transit plus those queued stay below the window less 24. Computed in
  // 64 bits, so large counters cannot wrap. Example: window 1000, 600 in transit and 300 queued:
  // 976 > 900, so it returns 1. A window of 24 or less is never ready.
  uint64_t used = (uint64_t)peer->reliableDataInTransit + peer->reliableDataInOutgoing;
  return (uint64_t)peer->windowSize > 24 && (uint64_t)peer->windowSize - 24 > used ? 1 : 0;
}

uint32_t rudp_peer_send_buffer(RudpPeer* peer) {
  // The same room computed in signed 64 bits and clamped at 0. Example: window 1000 with 600 in
  // transit and 500 queued gives -124, which returns 0.
  int64_t free = (int64_t)peer->windowSize - 24 -
                 ((int64_t)peer->reliableDataInTransit + (int64_t)peer->reliableDataInOutgoing);
  return free > 0 ? (uint32_t)free : 0;
}

int rudp_peer_send(RudpPeer* peer, uint8_t channelID, RudpPacket* packet) {
  if (peer->state != RUDP_PEER_STATE_CONNECTED) return -1;
  if (channelID >= peer->channelCount || packet == nullptr || packet->dataLength == 0) return -1;
  bool reliable = (packet->flags & RUDP_PACKET_FLAG_RELIABLE) != 0;
  // Reliable packets need room in the window. A small unreliable packet is queued without that
  // check; only the fragment path below tests it.
  if (reliable && rudp_peer_send_buffer(peer) == 0) return -1;
  RudpChannel* channel = &peer->channels[channelID];
  RudpProtocol command;
  memset(&command, 0, sizeof command);
  command.header.channelID = channelID;
  uint32_t length = packet->dataLength;
  // A reliable payload up to mtu-24 bytes and an unreliable one up to mtu-28 go as a single
  // command. Anything larger is fragmented.
  if (reliable && length <= (uint32_t)peer->mtu - 24) {
    command.header.command = RUDP_PROTOCOL_COMMAND_SEND_RELIABLE;
    command.header.flags = RUDP_PROTOCOL_FLAG_ACKNOWLEDGE;
    command.header.commandLength = sizeof(RudpProtocolSendReliable);
    peer->dataCarried = true;
    rudp_peer_queue_outgoing_command(peer, &command, packet, 0, (uint16_t)length);
    return 0;
  }
  if (!reliable && length <= (uint32_t)peer->mtu - 28) {
    command.header.command = RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE;
    command.header.flags = 0;
    command.header.commandLength = sizeof(RudpProtocolSendUnreliable);
    // queue_outgoing_command assigns this same value by raising the same counter, so the number
    // written in the command matches the one recorded.
    command.sendUnreliable.unreliableSequenceNumber = channel->outgoingUnreliableSequenceNumber + 1;
    peer->dataCarried = true;
    rudp_peer_queue_outgoing_command(peer, &command, packet, 0, (uint16_t)length);
    return 0;
  }
  if (rudp_peer_send_buffer(peer) == 0) return -1;
  // The other side takes fragmented packets of at most this size.
  if (length > RUDP_PROTOCOL_MAXIMUM_FRAGMENTED_PACKET) return -1;
  peer->dataCarried = true;
  // Example: mtu 1400 with a 3000-byte packet gives fragments of 1356 bytes and (3000+1355)/1356 =
  // 3 of them, at offsets 0, 1356 and 2712, carrying 1356, 1356 and 288 bytes.
  uint32_t fragmentLength = (uint32_t)peer->mtu - 44;
  uint32_t fragmentCount = (length + fragmentLength - 1) / fragmentLength;
  // Each fragment is queued as reliable, so fragment k takes the channel reliable number start+k.
  // The receiver advances past all of them at once.
  uint32_t startSequenceNumber = channel->outgoingReliableSequenceNumber + 1;
  // Fragments are always sent reliably, even when the packet was not marked reliable.
  packet->flags |= RUDP_PACKET_FLAG_RELIABLE;
  uint32_t offset = 0;
  for (uint32_t number = 0; number < fragmentCount; ++number, offset += fragmentLength) {
    uint32_t thisLength = length - offset < fragmentLength ? length - offset : fragmentLength;
    command.header.command = RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT;
    command.header.flags = RUDP_PROTOCOL_FLAG_ACKNOWLEDGE;
    command.header.commandLength = sizeof(RudpProtocolSendFragment);
    command.sendFragment.startSequenceNumber = startSequenceNumber;
    command.sendFragment.fragmentCount = fragmentCount;
    command.sendFragment.fragmentNumber = number;
    command.sendFragment.totalLength = length;
    command.sendFragment.fragmentOffset = offset;
    rudp_peer_queue_outgoing_command(peer, &command, packet, offset, (uint16_t)thisLength);
  }
  return 0;
}

// --- delivery ---------------------------------------------------------------------

static RudpPacket* take_or_peek(RudpPeer* peer, uint8_t channelID, bool take) {
  // The unreliable head goes first, but only once the reliable command it follows has been
  // delivered.
  if (channelID >= peer->channelCount) return nullptr;
  RudpChannel* channel = &peer->channels[channelID];
  if (!rudp_list_empty(&channel->incomingUnreliableCommands)) {
    RudpIncomingCommand* head = (RudpIncomingCommand*)rudp_list_front(&channel->incomingUnreliableCommands);
    if (head->reliableSequenceNumber <= channel->incomingReliableSequenceNumber) {
      RudpPacket* packet = head->packet;
      if (!take) return packet;
      // Marks this unreliable number as delivered. The list's reference is dropped without
      // destroying the packet, which passes to the caller.
      channel->incomingUnreliableSequenceNumber = head->unreliableSequenceNumber;
      peer_remove_incoming(peer, head);
      if (packet->referenceCount > 0) packet->referenceCount--;
      return packet;
    }
  }
  RudpList* list = &channel->incomingReliableCommands;
  while (!rudp_list_empty(list)) {
    RudpIncomingCommand* head = (RudpIncomingCommand*)rudp_list_front(list);
    // An unfinished fragment set, or a gap before the head, stops delivery on the channel.
    if (head->fragmentsRemaining > 0) return nullptr;
    if (head->reliableSequenceNumber > channel->incomingReliableSequenceNumber + 1) return nullptr;
    RudpPacket* packet = head->packet;
    // A head at or below the delivered number is a late duplicate and is freed. This happens on a
    // peek as well.
    if (head->reliableSequenceNumber <= channel->incomingReliableSequenceNumber) {
      peer_remove_incoming(peer, head);
      release_packet(packet);
      continue;
    }
    if (!take) return packet;
    // Example: with 4 delivered, a head numbered 5 with 3 fragments moves the delivered number to
    // 7, the number of its last fragment.
    channel->incomingReliableSequenceNumber =
        head->reliableSequenceNumber + (head->fragmentCount > 0 ? head->fragmentCount - 1 : 0);
    peer_remove_incoming(peer, head);
    if (packet->referenceCount > 0) packet->referenceCount--;
    return packet;
  }
  return nullptr;
}

RudpPacket* rudp_peer_receive(RudpPeer* peer, uint8_t channelID) { return take_or_peek(peer, channelID, true); }

RudpPacket* rudp_peer_peek(RudpPeer* peer, uint8_t channelID) { return take_or_peek(peer, channelID, false); }

// --- acknowledgements ----------------------------------------------------------------

int rudp_peer_throttle(RudpPeer* peer, uint32_t rtt) {
  // A last round trip no larger than its variance restores the throttle to its limit and returns
  // 0.
  if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
    peer->packetThrottle = peer->packetThrottleLimit;
    return 0;
  }
  // Example with last round trip 100 and variance 10: a sample of 90 raises the throttle by the
  // acceleration, up to the limit, and returns 1. A sample of 125 exceeds 120, lowers the throttle
  // toward 0 and returns -1. A sample of 110 returns 0.
  if (rtt < peer->lastRoundTripTime) {
    peer->packetThrottle += peer->packetThrottleAcceleration;
    if (peer->packetThrottle > peer->packetThrottleLimit) peer->packetThrottle = peer->packetThrottleLimit;
    return 1;
  }
  if ((uint64_t)rtt > (uint64_t)peer->lastRoundTripTime + 2 * (uint64_t)peer->lastRoundTripTimeVariance) {
    if (peer->packetThrottle > peer->packetThrottleDeceleration)
      peer->packetThrottle -= peer->packetThrottleDeceleration;
    else
      peer->packetThrottle = 0;
    return -1;
  }
  return 0;
}

// The command an acknowledgement names: in flight (sentReliableCommands),
// or put back after a time-out and not yet sent again.  Those sit at the head
// of the outgoing queue, in front of every command never sent, so that search
// ends at the first of these.  *inFlight says which list it is on.
static RudpOutgoingCommand* acknowledged_command(RudpPeer* peer, uint8_t channelID, uint32_t sequenceNumber,
                                                 bool* inFlight) {
  // Matched on channel as well as number, because each channel numbers its commands separately and
  // channel 0xFF uses the slot's counter.
  for (RudpListIterator it = rudp_list_begin(&peer->sentReliableCommands);
       it != rudp_list_end(&peer->sentReliableCommands); it = rudp_list_next(it)) {
    RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)it;
    if (outgoing->reliableSequenceNumber == sequenceNumber && outgoing->command.header.channelID == channelID) {
      *inFlight = true;
      return outgoing;
    }
  }
  *inFlight = false;
  for (RudpListIterator it = rudp_list_begin(&peer->outgoingReliableCommands);
       it != rudp_list_end(&peer->outgoingReliableCommands); it = rudp_list_next(it)) {
    RudpOutgoingCommand* outgoing = (RudpOutgoingCommand*)it;
    // A command that has never been sent has a roundTripTimeout of 0.
    if (outgoing->roundTripTimeout == 0) break;
    if (outgoing->reliableSequenceNumber == sequenceNumber && outgoing->command.header.channelID == channelID)
      return outgoing;
  }
  return nullptr;
}

// Folds one round-trip sample into the slot's estimate and throttle.
static void round_trip_sample(RudpHost* host, RudpPeer* peer, uint32_t rtt) {
  // The throttle compares the sample with the last interval's values, before this sample changes
  // anything.
  rudp_peer_throttle(peer, rtt);

  // The variance decays by a quarter, then gains a quarter of the sample's distance from the
  // estimate after that estimate moves an eighth of the way. Example: estimate 100, variance 20,
  // sample 180: variance 15, estimate 110, then variance 15 + 70/4 = 32.
  peer->roundTripTimeVariance -= peer->roundTripTimeVariance / 4;
  if (rtt >= peer->roundTripTime) {
    peer->roundTripTime += (rtt - peer->roundTripTime) / 8;
    peer->roundTripTimeVariance += (rtt - peer->roundTripTime) / 4;
  } else {
    peer->roundTripTime -= (peer->roundTripTime - rtt) / 8;
    peer->roundTripTimeVariance += (peer->roundTripTime - rtt) / 4;
  }
  if (peer->roundTripTime < peer->lowestRoundTripTime) peer->lowestRoundTripTime = peer->roundTripTime;
  if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance)
    peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
  // Once per throttle interval, or on the first sample, the interval's lowest round trip and
  // highest variance become the last values the throttle uses, and tracking restarts from the
  // current estimate.
  if (peer->packetThrottleEpoch == 0 ||
      rudp_time_difference(host->timeCurrent, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
    peer->lastRoundTripTime = peer->lowestRoundTripTime;
    peer->lastRoundTripTimeVariance = peer->highestRoundTripTimeVariance;
    peer->lowestRoundTripTime = peer->roundTripTime;
    peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
    peer->packetThrottleEpoch = host->timeCurrent;
  }
}

int rudp_detail::handle_acknowledge(RudpHost* host, RudpEvent* event, RudpPeer* peer, const RudpProtocol* command) {
  uint32_t receivedSentTime = command->acknowledge.receivedSentTime;
  // An echoed time later than now is ignored entirely and does not count as hearing from the other
  // side.
  if (rudp_time_less(host->timeCurrent, receivedSentTime)) return 0;
  peer->lastReceiveTime = host->timeCurrent;
  uint8_t channelID = command->header.channelID;
  uint32_t sequenceNumber = command->acknowledge.receivedReliableSequenceNumber;
  bool inFlight = false;
  RudpOutgoingCommand* found = acknowledged_command(peer, channelID, sequenceNumber, &inFlight);
  // A round-trip sample only from an acknowledgement of a command we still
  // hold that echoes a time within its sendings, first to last: any other
  // echoed time is the other side's claim, and one old enough would stretch
  // every time-out.  The echo of an earlier sending is a true round trip of
  // that datagram: on a link whose delay grew past the time-out it is the
  // only sample that shows the growth, and without it every later command
  // times out again and the window falls to one datagram each time.
  if (found != nullptr && !rudp_time_less(receivedSentTime, found->firstSentTime) &&
      !rudp_time_less(found->sentTime, receivedSentTime))
    round_trip_sample(host, peer, host->timeCurrent - receivedSentTime);

  // The window grows on each accepted acknowledgement, even one naming no held command. Below
  // ssthresh it grows by one segment; above it, by segment²/cwnd. Example: mtu 1400 gives a
  // segment of 1376, and a cwnd of 13760 grows by 137.
  uint32_t mss = (uint32_t)peer->mtu - 24;
  uint64_t cwnd = peer->cwnd;
  if (cwnd < peer->ssthresh || cwnd == 0)
    cwnd += mss;
  else
    cwnd += (uint64_t)mss * mss / cwnd;
  peer->cwnd = saturate(cwnd, 0xFFFFFFFFu);
  peer->windowSize = peer->cwnd;

  if (found == nullptr) return 0;
  // The command code is saved now because the record is freed below.
  uint8_t code = found->command.header.command;
  rudp_list_remove(&found->outgoingCommandList);
  if (inFlight) {
    peer->reliableDataInTransit -= found->packet != nullptr ? found->fragmentLength : 0;
    release_packet(found->packet);
    rudp_free(found);
    // The next time-out follows the oldest command still in flight. It is left unchanged when none
    // remain.
    if (!rudp_list_empty(&peer->sentReliableCommands)) {
      RudpOutgoingCommand* head = (RudpOutgoingCommand*)rudp_list_front(&peer->sentReliableCommands);
      peer->nextTimeout = head->sentTime + head->roundTripTimeout;
    }
  } else {
    peer->reliableDataInOutgoing -= found->packet != nullptr ? found->fragmentLength : 0;
    rudp_log("sending reliable deleted:%d channelID=%d seqnum=%d\n", (int)code, (int)channelID, (int)sequenceNumber);
    release_packet(found->packet);
    rudp_free(found);
  }

  // Acknowledging VERIFY_CONNECT completes an incoming connection. The state changes even when
  // event is null, and 1 reports an event.
  if (peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT && code == RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT) {
    host->recalculateBandwidthLimits = 1;
    peer->state = RUDP_PEER_STATE_CONNECTED;
    peer->stateExtra |= RUDP_PEER_STATE_EXTRA_ACCEPT;
    peer->incomingConnected = true;
    peer->connectedTime = host->timeCurrent;
    host->acceptPending++;
    if (event != nullptr) {
      event->type = RUDP_EVENT_TYPE_CONNECT;
      event->peer = peer;
    }
    return 1;
  }
  // Acknowledging DISCONNECT ends the slot. The event names the peer, which is then reset to
  // DISCONNECTED.
  if (peer->state == RUDP_PEER_STATE_DISCONNECTING && code == RUDP_PROTOCOL_COMMAND_DISCONNECT) {
    host->recalculateBandwidthLimits = 1;
    if (event != nullptr) {
      event->type = RUDP_EVENT_TYPE_DISCONNECT;
      event->peer = peer;
    }
    rudp_peer_reset(peer);
    return 1;
  }
  return 0;
}

// --- connection control -------------------------------------------------------------

void rudp_peer_ping(RudpPeer* peer) {
  // A reliable, empty command on channel 0xFF. Its acknowledgement gives a round-trip sample.
  if (peer->state != RUDP_PEER_STATE_CONNECTED) return;
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_PING, 0xFF, RUDP_PROTOCOL_FLAG_ACKNOWLEDGE, sizeof(RudpProtocolPing));
  rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

static void queue_disconnect(RudpPeer* peer, bool acknowledge) {
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_DISCONNECT, 0xFF, acknowledge ? RUDP_PROTOCOL_FLAG_ACKNOWLEDGE : 0, sizeof(RudpProtocolDisconnect));
  rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

void rudp_peer_disconnect(RudpPeer* peer) {
  // Incoming data is dropped and the SEIZED bit cleared in every state, including the ones that
  // return just below.
  rudp_peer_reset_incoming_queues(peer);
  peer->stateExtra &= ~(uint32_t)RUDP_PEER_STATE_EXTRA_SEIZED;
  if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECTING ||
      peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT || peer->state == RUDP_PEER_STATE_ZOMBIE)
    return;
  bool connected = peer->state == RUDP_PEER_STATE_CONNECTED;
  queue_disconnect(peer, connected);
  // A connected slot waits for its DISCONNECT to be acknowledged, and handle_acknowledge then
  // resets it. Any other state sends the unacknowledged DISCONNECT now. It must be flushed before
  // the reset, because the reset frees the queue that holds it.
  if (connected) {
    peer->state = RUDP_PEER_STATE_DISCONNECTING;
  } else {
    rudp_host_flush(peer->host);
    rudp_peer_reset(peer);
  }
}

void rudp_peer_disconnect_now(RudpPeer* peer) {
  if (peer->state == RUDP_PEER_STATE_DISCONNECTED) return;
  // Queues are cleared first, so the flush sends only the DISCONNECT, which is not acknowledged.
  // No event is produced here.
  rudp_peer_reset_queues(peer);
  queue_disconnect(peer, false);
  rudp_host_flush(peer->host);
  rudp_peer_reset(peer);
}

void rudp_peer_throttle_configure(RudpPeer* peer, uint32_t interval, uint32_t acceleration, uint32_t deceleration) {
  // The new values apply locally at once. The command is sent without the ACKNOWLEDGE flag on
  // channel 0xFF.
  peer->packetThrottleInterval = interval;
  peer->packetThrottleAcceleration = acceleration;
  peer->packetThrottleDeceleration = deceleration;
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE, 0xFF, 0, sizeof(RudpProtocolThrottleConfigure));
  command.throttleConfigure.packetThrottleInterval = interval;
  command.throttleConfigure.packetThrottleAcceleration = acceleration;
  command.throttleConfigure.packetThrottleDeceleration = deceleration;
  rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

int rudp_peer_sync_time(RudpPeer* peer) {
  // Passes the host's Unix time through the protocol layer's time-sync send; the other arguments
  // are 0.
  return rudp_protocol_send_sync_time(peer->host, peer, host_unixtime(peer->host), 0, 0);
}

// Every slot reports the host's own bound address.
void rudp_peer_sockname(RudpPeer* peer, RudpAddress* address) { *address = peer->host->address; }

void rudp_peer_peername(RudpPeer* peer, RudpAddress* address) { *address = peer->address; }

// Reports myExternal, which rudp_peer_reset sets to 0.
void rudp_peer_sockname_external(RudpPeer* peer, RudpAddress* address) { *address = peer->myExternal; }
