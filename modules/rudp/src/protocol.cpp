// The reader of received datagrams and the datagrams sent at once (relay
// forwards, keep-alive answers, time samples).
#include "internal.h"

using namespace rudp_detail;

// --- sending single-command datagrams -----------------------------------------

// Sends one datagram holding one command (fixed part only).
int rudp_detail::send_single(RudpHost* host, const RudpAddress* to, uint16_t peerID, uint32_t sentTime,
                       uint32_t challenge, const RudpProtocol* command) {
  uint8_t header[RUDP_PROTOCOL_HEADER_SIZE];
  uint8_t body[sizeof(RudpProtocol)];
  RudpProtocolHeader h = {peerID, 0, 1, sentTime, challenge};
  rudp_protocol_encode_header(&h, header);
  size_t length = rudp_protocol_encode_command(command, body);
  RudpBuffer buffers[2] = {{header, sizeof header}, {body, length}};
  return host_send(host, to, buffers, 2);
}

// Sends only to a CONNECTED peer and returns -1 otherwise or when sending fails, else 0. The
// datagram carries the peer's outgoingPeerID and challenge, which is what the receiving side
// checks when it looks up the slot, and the host's current time as the sent time.
int rudp_protocol_send_sync_time(RudpHost* host, RudpPeer* peer, uint32_t T1, uint32_t T2, uint32_t T3) {
  if (peer->state != RUDP_PEER_STATE_CONNECTED) return -1;
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_SYNC_TIME, 0, 0, sizeof(RudpProtocolSyncTime));
  command.syncTime.T1 = T1;
  command.syncTime.T2 = T2;
  command.syncTime.T3 = T3;
  int sent = send_single(host, &peer->address, peer->outgoingPeerID, host_time(host), peer->challenge, &command);
  return sent < 0 ? -1 : 0;
}

// --- handlers -------------------------------------------------------------------

namespace {

// Tells the command loop what to do after a handler. HANDLED lets a flagged command be
// acknowledged. NO_ACKNOWLEDGE withholds the acknowledgement, so the sender has to send the
// command again later. STOP drops the rest of the datagram.
enum HandleResult {
  HANDLED = 0,      // acknowledgement rule applies
  NO_ACKNOWLEDGE,   // command ignored without acknowledgement
  STOP,             // reading of the datagram ends here
};

// State for reading one datagram. peer is the slot the commands act on and may change as CONNECT
// or RELAY_CONNECT commands create one. The three flags cap ping answers, relay forwards and
// accepted relayed connects at one each per datagram.
struct ReadContext {
  RudpHost* host;
  RudpEvent* event;
  RudpProtocolHeader header;
  RudpPeer* peer;
  bool pingAnswered;
  bool forwarded;
  bool relayHandled;
};

bool data_state_ok(const RudpPeer* peer) {
  return peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT || peer->state == RUDP_PEER_STATE_CONNECTED;
}

// Reliable commands far ahead of what the channel expects are not taken.
bool reliable_too_far(const RudpChannel* channel, uint32_t sequenceNumber) {
  // Both sides are widened to 64 bits so adding the look-ahead to a number near the top of the
  // 32-bit range cannot wrap. With incomingReliableSequenceNumber 10 and a look-ahead of N,
  // numbers up to 10+N are allowed.
  return (uint64_t)sequenceNumber > (uint64_t)channel->incomingReliableSequenceNumber +
                                        RUDP_PROTOCOL_MAXIMUM_RELIABLE_AHEAD;
}

// Received data a slot may still buffer (bytes, and commands held on the
// channel); the next deliverable command is always taken so a full buffer
// cannot block the gap that holds it up.
bool incoming_full(const RudpPeer* peer, const RudpChannel* channel, uint32_t sequenceNumber, uint32_t bytes,
                   uint32_t fragmentCount = 0) {
  // With incomingReliableSequenceNumber 41, command 42 is taken even when the byte budget or the
  // held-command limit is reached. Any other number first checks the held-command limit and then
  // the byte budget.
  if (sequenceNumber == channel->incomingReliableSequenceNumber + 1) return false;
  if (reliable_held_full(channel, sequenceNumber)) return true;
  return (uint64_t)peer->incomingDataQueued + incoming_cost(bytes, fragmentCount) >
         RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA;
}

// data points at the start of the command, so the payload begins after the fixed part. A command
// needs at least one payload byte. A malformed command, a bad channel or a wrong peer state
// returns HANDLED, so a flagged command is still acknowledged and is not sent again.
HandleResult handle_send_reliable(ReadContext& ctx, const RudpProtocol& command, const uint8_t* data) {
  RudpPeer* peer = ctx.peer;
  uint32_t length = command.header.commandLength;
  if (length < sizeof(RudpProtocolSendReliable) + 1) return HANDLED;
  if (command.header.channelID >= peer->channelCount || !data_state_ok(peer)) return HANDLED;
  peer->dataCarried = true;
  RudpChannel* channel = &peer->channels[command.header.channelID];
  uint32_t sequenceNumber = command.header.reliableSequenceNumber;
  // A command beyond the look-ahead is not acknowledged, so the sender repeats it after this
  // side's window has moved on.
  if (reliable_too_far(channel, sequenceNumber)) return NO_ACKNOWLEDGE;
  // Already delivered: drop it here (it is acknowledged again).
  if (sequenceNumber <= channel->incomingReliableSequenceNumber) return HANDLED;
  // The payload is whatever the command length holds past the fixed part. For example, a 20-byte
  // command with a 12-byte fixed part has 8 payload bytes.
  uint32_t payload = length - (uint32_t)sizeof(RudpProtocolSendReliable);
  if (incoming_full(peer, channel, sequenceNumber, payload)) return NO_ACKNOWLEDGE;
  RudpPacket* packet =
      rudp_packet_create(data + sizeof(RudpProtocolSendReliable), payload, RUDP_PACKET_FLAG_RELIABLE);
  rudp_peer_queue_incoming_command(peer, &command, packet, 0);
  // If queueing took no reference, for example because it dropped the command, nothing else owns
  // the packet, so it is freed here.
  if (packet->referenceCount == 0) rudp_packet_destroy(packet);
  return HANDLED;
}

HandleResult handle_send_unreliable(ReadContext& ctx, const RudpProtocol& command, const uint8_t* data) {
  RudpPeer* peer = ctx.peer;
  uint32_t length = command.header.commandLength;
  if (length < sizeof(RudpProtocolSendUnreliable) + 1) return HANDLED;
  if (command.header.channelID >= peer->channelCount || !data_state_ok(peer)) return HANDLED;
  peer->dataCarried = true;
  RudpChannel* channel = &peer->channels[command.header.channelID];
  uint32_t payload = length - (uint32_t)sizeof(RudpProtocolSendUnreliable);
  // Over the incoming budget, an unreliable command is silently dropped but still returns HANDLED:
  // losing it is allowed, and no resend is asked for.
  if ((uint64_t)peer->incomingDataQueued + incoming_cost(payload, 0) > RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA)
    return HANDLED;
  // Whatever its own number, it waits for its reliable one: that must lie
  // within the reliable look-ahead.
  if (reliable_too_far(channel, command.header.reliableSequenceNumber)) return HANDLED;
  RudpPacket* packet = rudp_packet_create(data + sizeof(RudpProtocolSendUnreliable), payload, 0);
  rudp_peer_queue_incoming_command(peer, &command, packet, 0);
  if (packet->referenceCount == 0) rudp_packet_destroy(packet);
  return HANDLED;
}

HandleResult handle_send_fragment(ReadContext& ctx, const RudpProtocol& command, const uint8_t* data) {
  RudpPeer* peer = ctx.peer;
  uint32_t length = command.header.commandLength;
  if (length < sizeof(RudpProtocolSendFragment) + 1) return HANDLED;
  if (command.header.channelID >= peer->channelCount || !data_state_ok(peer)) return HANDLED;
  peer->dataCarried = true;
  RudpChannel* channel = &peer->channels[command.header.channelID];
  const RudpProtocolSendFragment& f = command.sendFragment;
  uint32_t bytes = length - (uint32_t)sizeof(RudpProtocolSendFragment);
  // Rejects fragments that do not fit their packet. The offset must lie inside totalLength and the
  // fragment's end must not pass it: with total 1000, offset 900 and 200 bytes, the end is 1100,
  // so the fragment is dropped. The fragment number must be below the count, and the start
  // sequence must not already be delivered.
  if (f.fragmentOffset >= f.totalLength || (uint64_t)f.fragmentOffset + bytes > f.totalLength ||
      f.fragmentNumber >= f.fragmentCount || f.startSequenceNumber <= channel->incomingReliableSequenceNumber)
    return HANDLED;
  // Both the packet's start number and this fragment's own number must be inside the look-ahead.
  // Otherwise the fragment goes unacknowledged so it is sent again later.
  if (reliable_too_far(channel, f.startSequenceNumber) ||
      reliable_too_far(channel, command.header.reliableSequenceNumber))
    return NO_ACKNOWLEDGE;

  RudpIncomingCommand* record = nullptr;
  bool held = false;
  // Finds a held command at the packet's start number. It is reused only if it is a fragment
  // record, and then its buffer gets this fragment.
  RudpListIterator at = incoming_position(&channel->incomingReliableCommands, f.startSequenceNumber, false, &held);
  if (held && ((RudpIncomingCommand*)at)->command.header.command == RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT)
    record = (RudpIncomingCommand*)at;
  if (record != nullptr) {
    // Later fragments must agree with the record made from the first one on total length and
    // fragment count. A mismatching fragment is dropped but acknowledged.
    if (record->packet->dataLength != f.totalLength || record->fragmentCount != f.fragmentCount) return HANDLED;
  } else {
    // A first fragment announces the packet: keep it within what a packet
    // of this transport can be.
    if (f.totalLength < 1 || f.totalLength > RUDP_PROTOCOL_MAXIMUM_FRAGMENTED_PACKET || f.fragmentCount < 1 ||
        f.fragmentCount > f.totalLength)
      return HANDLED;
    // Budget is checked against the whole packet being built, not just this fragment, so the full
    // buffer is accounted for as soon as the record exists.
    if (incoming_full(peer, channel, f.startSequenceNumber, f.totalLength, f.fragmentCount)) return NO_ACKNOWLEDGE;
    // The record is queued under the start sequence number, so the assembled packet is ordered by
    // its first fragment whatever number this fragment carries.
    RudpProtocol copy = command;
    copy.header.reliableSequenceNumber = f.startSequenceNumber;
    // The packet is allocated empty at full length, and each fragment is copied into it at its
    // offset.
    RudpPacket* packet = rudp_packet_create(nullptr, f.totalLength, RUDP_PACKET_FLAG_RELIABLE);
    record = rudp_peer_queue_incoming_command(peer, &copy, packet, f.fragmentCount);
    // A null record means the queue refused the command. The fresh packet is freed unless
    // something took a reference to it.
    if (record == nullptr) {
      if (packet->referenceCount == 0) rudp_packet_destroy(packet);
      return HANDLED;
    }
  }
  // A bitmap of 32-bit words marks the fragments already received. Fragment 37, for example, is
  // bit 1<<5 of word 1.
  uint32_t word = f.fragmentNumber / 32, bit = 1u << (f.fragmentNumber % 32);
  // A repeated fragment finds its bit already set and is skipped, so fragmentsRemaining counts
  // each fragment once.
  if ((record->fragments[word] & bit) == 0) {
    record->fragmentsRemaining--;
    record->fragments[word] |= bit;
    uint32_t copyLength = bytes;
    // The copy is cut at the packet's own length, so it never writes past the buffer allocated at
    // the first fragment.
    if ((uint64_t)f.fragmentOffset + copyLength > record->packet->dataLength)
      copyLength = record->packet->dataLength - f.fragmentOffset;
    memcpy(record->packet->data + f.fragmentOffset, data + sizeof(RudpProtocolSendFragment), copyLength);
  }
  return HANDLED;
}

// Only a CONNECTING slot takes a VERIFY_CONNECT. If the channel count or throttle settings differ
// from what this side asked for, the slot becomes a zombie instead of connecting.
HandleResult handle_verify_connect(ReadContext& ctx, const RudpProtocol& command) {
  RudpHost* host = ctx.host;
  RudpPeer* peer = ctx.peer;
  if (command.header.commandLength < sizeof(RudpProtocolVerifyConnect)) return HANDLED;
  if (peer->state != RUDP_PEER_STATE_CONNECTING) return HANDLED;
  const RudpProtocolVerifyConnect& v = command.verifyConnect;
  if (v.channelCount != peer->channelCount || v.packetThrottleInterval != peer->packetThrottleInterval ||
      v.packetThrottleAcceleration != peer->packetThrottleAcceleration ||
      v.packetThrottleDeceleration != peer->packetThrottleDeceleration) {
    peer_become_zombie(peer);
    return HANDLED;
  }
  peer->outgoingPeerID = v.outgoingPeerID;
  uint32_t mtu = v.mtu;
  // The announced MTU is clamped to the protocol range and can only lower the slot's MTU. An
  // announced 400 below the minimum becomes the minimum, and a larger value leaves a smaller
  // current MTU unchanged.
  if (mtu < RUDP_PROTOCOL_MINIMUM_MTU) mtu = RUDP_PROTOCOL_MINIMUM_MTU;
  if (mtu > RUDP_PROTOCOL_MAXIMUM_MTU) mtu = RUDP_PROTOCOL_MAXIMUM_MTU;
  if (mtu < peer->mtu) peer->mtu = (uint16_t)mtu;
  uint32_t windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;  // the announced value, forced to the window limits
  if (windowSize < peer->windowSize) peer->windowSize = windowSize;
  peer->incomingBandwidth = v.incomingBandwidth;
  peer->outgoingBandwidth = v.outgoingBandwidth;
  // Records this host's address as the peer saw it. The first such report also becomes the host's
  // external address, which is_own_address uses to refuse forwarding relay connects to itself.
  peer->myExternal.host = v.ipReceived;
  peer->myExternal.port = v.portReceived;
  if (host->addressExternal.host == 0) host->addressExternal = peer->myExternal;
  host->recalculateBandwidthLimits = 1;
  rudp_peer_reset_outgoing_queues(peer);
  peer->state = RUDP_PEER_STATE_CONNECTED;
  // The connect event is reported only when the caller passed an event to fill.
  if (ctx.event != nullptr) {
    ctx.event->type = RUDP_EVENT_TYPE_CONNECT;
    ctx.event->peer = peer;
  }
  rudp_log("VERIFY_CONNECT mtu = %d\n", (int)peer->mtu);
  return HANDLED;
}

// Ignored once the slot is disconnected or a zombie. A flagged DISCONNECT moves to
// ACKNOWLEDGING_DISCONNECT, and in that state the loop still acknowledges this command. An
// unflagged one turns the slot into a zombie at once.
HandleResult handle_disconnect(ReadContext& ctx, const RudpProtocol& command) {
  RudpPeer* peer = ctx.peer;
  if (command.header.commandLength < sizeof(RudpProtocolDisconnect)) return HANDLED;
  if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE) return HANDLED;
  rudp_log("rudp_protocol_handle_disconnect\n");
  rudp_peer_reset_outgoing_queues(peer);
  if (command.header.flags & RUDP_PROTOCOL_FLAG_ACKNOWLEDGE) {
    rudp_log("ACK DISC\n");
    peer->state = RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT;
  } else {
    peer_become_zombie(peer);
  }
  return HANDLED;
}

HandleResult handle_bandwidth_limit(ReadContext& ctx, const RudpProtocol& command) {
  RudpPeer* peer = ctx.peer;
  if (command.header.commandLength < sizeof(RudpProtocolBandwidthLimit)) return HANDLED;
  peer->incomingBandwidth = command.bandwidthLimit.incomingBandwidth;
  peer->outgoingBandwidth = command.bandwidthLimit.outgoingBandwidth;
  uint64_t windowSize;
  // Zero bandwidth means unlimited. When both sides are unlimited, the window is the maximum.
  if (peer->incomingBandwidth == 0 && ctx.host->outgoingBandwidth == 0) {
    windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
  } else {
    uint32_t smaller = peer->incomingBandwidth < ctx.host->outgoingBandwidth ? peer->incomingBandwidth
                                                                            : ctx.host->outgoingBandwidth;
    // If only one side is zero, the other side's limit decides, so a zero never counts as the
    // smaller value.
    if (peer->incomingBandwidth == 0) smaller = ctx.host->outgoingBandwidth;
    if (ctx.host->outgoingBandwidth == 0) smaller = peer->incomingBandwidth;
    // The integer division drops the remainder: a bandwidth of 3.5 times the scale gives 3 times
    // the minimum window. The result is then clamped to the window range.
    windowSize = ((uint64_t)smaller / RUDP_PEER_WINDOW_SIZE_SCALE) * RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
  }
  if (windowSize < RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE) windowSize = RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
  if (windowSize > RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE) windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
  peer->windowSize = (uint32_t)windowSize;
  return HANDLED;
}

HandleResult handle_throttle_configure(ReadContext& ctx, const RudpProtocol& command) {
  RudpPeer* peer = ctx.peer;
  if (command.header.commandLength < sizeof(RudpProtocolThrottleConfigure)) return HANDLED;
  // The throttle values are taken as sent, with no range check here.
  peer->packetThrottleInterval = command.throttleConfigure.packetThrottleInterval;
  peer->packetThrottleAcceleration = command.throttleConfigure.packetThrottleAcceleration;
  peer->packetThrottleDeceleration = command.throttleConfigure.packetThrottleDeceleration;
  return HANDLED;
}

HandleResult handle_sync_time(ReadContext& ctx, const RudpProtocol& command) {
  RudpPeer* peer = ctx.peer;
  if (command.header.commandLength < sizeof(RudpProtocolSyncTime)) return HANDLED;
  uint32_t T4 = host_unixtime(ctx.host);
  const RudpProtocolSyncTime& s = command.syncTime;
  // A nonzero T2 or T3 makes this an answer. The offset is ((T2-T1)+(T3-T4))/2, with each term
  // halved first so the sum stays in 32 bits, and unsigned wrap turns into a negative int32. For
  // example, T1=1000, T2=1600, T3=1610, T4=1020 gives 800+805-500-510=595.
  if (s.T2 != 0 || s.T3 != 0) {
    uint32_t diff = s.T2 / 2 + s.T3 / 2 - s.T1 / 2 - T4 / 2;
    peer->Tdiff = (int32_t)diff;
    rudp_log("Tdiff=%x,%dms\t%d:%d:%d:%d\t:%d\n", diff, (int)peer->Tdiff, (int)s.T1, (int)s.T2, (int)s.T3, (int)T4,
           (int)(T4 + diff));
  } else if (T4 == 0) {
    rudp_protocol_send_sync_time(ctx.host, peer, s.T1, 0xFFFFFFFFu, 1);
  } else {
    rudp_protocol_send_sync_time(ctx.host, peer, s.T1, T4, host_unixtime(ctx.host));
  }
  return HANDLED;
}

// Connection-less PING: one answer per datagram.
void answer_ping(ReadContext& ctx) {
  // Several PINGs in one datagram get a single answer.
  if (ctx.pingAnswered) return;
  ctx.pingAnswered = true;
  RudpProtocol answer;
  memset(&answer, 0, sizeof answer);
  answer.header.command = RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE;
  answer.header.channelID = 0xFF;
  answer.header.flags = 0;
  answer.header.commandLength = sizeof(RudpProtocolAcknowledge);
  if (log_allowed(ctx.host, RUDP_LOG_PING)) rudp_log("PING keepalive\n");
  // The answer goes back to the datagram's sender with the maximum peer ID and a zero challenge,
  // the header a sender without a slot uses.
  send_single(ctx.host, &ctx.host->receivedAddress, RUDP_PROTOCOL_MAXIMUM_PEER_ID, ctx.host->timeCurrent, 0,
              &answer);
}

// ACKNOWLEDGE without a slot: refresh the keep-alive slot of that sender.
void refresh_ping_slot(ReadContext& ctx) {
  RudpHost* host = ctx.host;
  // The loop does not stop at the first match: every CONNECTED keep-alive entry for this address
  // and port gets the new receive time.
  for (size_t i = 0; i < host->pingCount; ++i) {
    RudpPing* ping = &host->pings[i];
    if (ping->state == RUDP_PEER_STATE_CONNECTED && ping->address.host == host->receivedAddress.host &&
        ping->address.port == host->receivedAddress.port)
      ping->lastReceiveTime = host->timeCurrent;
  }
}

// An address and port this host itself answers on: its bound address (on
// loopback too when bound to every address) or its public address.
bool is_own_address(const RudpHost* host, uint32_t ip, uint16_t port) {
  // When bound to every address (host 0), a loopback destination on the bound port also counts as
  // this host.
  if (port == host->address.port && (ip == host->address.host || (host->address.host == 0 && is_loopback_ip(ip))))
    return true;
  // The external address only counts once it is known, that is, nonzero.
  return host->addressExternal.host != 0 && ip == host->addressExternal.host && port == host->addressExternal.port;
}

// A relay passes a connect request on to its destination.
void forward_relay_connect(ReadContext& ctx, const RudpProtocol& command) {
  RudpHost* host = ctx.host;
  // The flag is set only after all checks pass, so a rejected request leaves the datagram's single
  // forward for a later request in it.
  if (ctx.forwarded) return;  // one forward per datagram
  const RudpProtocolRelayConnect& r = command.relayConnect;
  const RudpAddress& from = host->receivedAddress;
  if (is_unusable_ip(r.hostDestination) || r.portDestination == 0) return;
  // A loopback destination is accepted only from a loopback sender.
  if (is_loopback_ip(r.hostDestination) && !is_loopback_ip(from.host)) return;
  // Never to itself: it would take its own request as a connect and fill
  // its own slots.
  if (is_own_address(host, r.hostDestination, r.portDestination)) return;
  ctx.forwarded = true;
  if (log_allowed(host, RUDP_LOG_CONNECT_FW)) rudp_log("CONNECT_FW=%x:%d\n", r.hostDestination, (int)r.portDestination);
  // The forward is rewritten as a RELAY_CONNECT with its fixed length, so the destination handles
  // it through accept_relay_connect rather than forwarding it again.
  RudpProtocol forward = command;
  forward.header.command = RUDP_PROTOCOL_COMMAND_RELAY_CONNECT;
  forward.header.commandLength = sizeof(RudpProtocolRelayConnect);
  if (!is_private_ip(from.host) && !is_loopback_ip(from.host)) {
    // From a public address the source is the address the request came
    // from: that is where the destination's answer has to go, and a
    // claimed source would make this relay send connects to any host.
    forward.relayConnect.hostSource = from.host;
    forward.relayConnect.portSource = from.port;
  } else {
    // Source and relay share a network: only the source's own claim of
    // its public address can reach the destination.
    if (forward.relayConnect.hostSource == 0) forward.relayConnect.hostSource = from.host;
    if (forward.relayConnect.portSource == 0) forward.relayConnect.portSource = from.port;
  }
  RudpAddress destination = {r.hostDestination, r.portDestination};
  // The sender's own header peerID, sent time and challenge go out unchanged with the forward.
  send_single(host, &destination, ctx.header.peerID, ctx.header.sentTime, ctx.header.challenge, &forward);
}

// A destination takes a relayed connect request as a CONNECT from the
// source it names.  Returns the new slot or null.
RudpPeer* accept_relay_connect(ReadContext& ctx, const RudpProtocol& command) {
  RudpHost* host = ctx.host;
  // One relayed request per datagram, as a relay forwards them: several
  // claimed sources in one datagram would each get a slot and its
  // VERIFY_CONNECTs.
  if (ctx.relayHandled) return nullptr;
  ctx.relayHandled = true;
  const RudpProtocolRelayConnect& r = command.relayConnect;
  const RudpAddress from = host->receivedAddress;
  if (log_allowed(host, RUDP_LOG_RELAY_CONNECT))
    rudp_log("RELAY_CONNECT=%x:%d  %x:%d\n", from.host, (int)from.port, r.hostSource, (int)r.portSource);
  if (is_unusable_ip(r.hostSource) || r.portSource == 0) return nullptr;
  if (is_loopback_ip(r.hostSource) && !is_loopback_ip(from.host)) return nullptr;
  // receivedAddress is replaced so that rudp_protocol_handle_connect records the named source as
  // the slot's address. It is not restored, so later commands in the same datagram see the source
  // address.
  host->receivedAddress.host = r.hostSource;
  host->receivedAddress.port = r.portSource;
  RudpProtocol connect = command;
  connect.header.command = RUDP_PROTOCOL_COMMAND_CONNECT;
  connect.header.commandLength = sizeof(RudpProtocolConnect);
  return rudp_protocol_handle_connect(host, &ctx.header, &connect);
}

}  // namespace

// Decodes the header, finds the slot by peer ID, sender host and challenge, then walks the
// commands, dispatching each and queueing acknowledgements. It returns 1 when a handler filled the
// event, else 0.
int rudp_protocol_handle_incoming_commands(RudpHost* host, RudpEvent* event) {
  const uint8_t* data = host->receivedData;
  size_t length = host->receivedDataLength;
  if (length < RUDP_PROTOCOL_HEADER_SIZE) return 0;

  ReadContext ctx;
  ctx.host = host;
  ctx.event = event;
  rudp_protocol_decode_header(data, &ctx.header);
  ctx.peer = nullptr;
  ctx.pingAnswered = false;
  ctx.forwarded = false;
  ctx.relayHandled = false;

  // The maximum peer ID marks a datagram without a slot. Only connection-less commands are read
  // for it.
  if (ctx.header.peerID != RUDP_PROTOCOL_MAXIMUM_PEER_ID) {
    if (ctx.header.peerID >= host->peerCount) return 0;
    RudpPeer* peer = &host->peers[ctx.header.peerID];
    // A datagram for a dead slot, from another host address, or with the wrong challenge is
    // dropped whole.
    if (peer->state == RUDP_PEER_STATE_DISCONNECTED || peer->state == RUDP_PEER_STATE_ZOMBIE ||
        peer->address.host != host->receivedAddress.host || peer->challenge != ctx.header.challenge)
      return 0;
    // Only the port is taken from the datagram, so a sender whose port changes keeps its slot.
    peer->address.port = host->receivedAddress.port;
    peer->incomingDataTotal += (uint32_t)length;
    peer->datagramsReceived++;
    ctx.peer = peer;
  }

  size_t position = RUDP_PROTOCOL_HEADER_SIZE;
  // commandCount caps the loop, and any framing check that fails drops the rest of the datagram.
  for (unsigned count = ctx.header.commandCount; count > 0; --count) {
    if (length - position < RUDP_PROTOCOL_COMMAND_HEADER_SIZE) break;
    const uint8_t* at = data + position;
    uint8_t code = at[0];
    if (code >= RUDP_PROTOCOL_COMMAND_LAST_CMD) break;
    // The command length is read at byte 4 of the command header and covers the whole command,
    // which must fit in what is left of the datagram.
    uint32_t commandLength = get32(at + 4);
    if (commandLength > length - position) break;
    RudpProtocol command;
    // At most one RudpProtocol is decoded, and never less than the command header, which the check
    // above already guarantees is present.
    size_t available = commandLength < sizeof(RudpProtocol) ? commandLength : sizeof(RudpProtocol);
    if (available < RUDP_PROTOCOL_COMMAND_HEADER_SIZE) available = RUDP_PROTOCOL_COMMAND_HEADER_SIZE;
    rudp_protocol_decode_command(at, available, &command);

    HandleResult result = HANDLED;
    if (ctx.peer == nullptr) {
      switch (code) {
        case RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE:
          if (commandLength >= sizeof(RudpProtocolAcknowledge)) refresh_ping_slot(ctx);
          // An ACKNOWLEDGE without a slot ends reading, and nothing after it in the datagram is
          // looked at.
          return 0;
        case RUDP_PROTOCOL_COMMAND_CONNECT:
          // A CONNECT may create a slot, and every later command in the datagram then acts on it.
          ctx.peer = rudp_protocol_handle_connect(host, &ctx.header, &command);
          break;
        case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT:
          if (commandLength >= sizeof(RudpProtocolRelayConnect)) ctx.peer = accept_relay_connect(ctx, command);
          break;
        case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
          if (commandLength >= sizeof(RudpProtocolRelayConnect)) forward_relay_connect(ctx, command);
          // Forward requests are never acknowledged, with or without a slot.
          result = NO_ACKNOWLEDGE;
          break;
        case RUDP_PROTOCOL_COMMAND_PING:
          if (commandLength >= sizeof(RudpProtocolPing)) answer_ping(ctx);
          break;
        default:
          result = STOP;
          break;
      }
    } else {
      // Saved so the loop can tell whether this command disconnected the slot it ran on.
      RudpPeer* before = ctx.peer;
      switch (code) {
        case RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE:
          if (commandLength >= sizeof(RudpProtocolAcknowledge)) handle_acknowledge(host, event, ctx.peer, &command);
          break;
        case RUDP_PROTOCOL_COMMAND_CONNECT:
          ctx.peer = rudp_protocol_handle_connect(host, &ctx.header, &command);
          break;
        case RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT:
          result = handle_verify_connect(ctx, command);
          break;
        case RUDP_PROTOCOL_COMMAND_DISCONNECT:
          result = handle_disconnect(ctx, command);
          break;
        // A PING on a slot does nothing beyond the acknowledgement rule below.
        case RUDP_PROTOCOL_COMMAND_PING:
          break;
        case RUDP_PROTOCOL_COMMAND_SEND_RELIABLE:
          result = handle_send_reliable(ctx, command, at);
          break;
        case RUDP_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          result = handle_send_unreliable(ctx, command, at);
          break;
        case RUDP_PROTOCOL_COMMAND_SEND_FRAGMENT:
          result = handle_send_fragment(ctx, command, at);
          break;
        case RUDP_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
          result = handle_bandwidth_limit(ctx, command);
          break;
        case RUDP_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
          result = handle_throttle_configure(ctx, command);
          break;
        case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT:
          // A short one is an ignored command: the slot stays the datagram's.
          if (commandLength >= sizeof(RudpProtocolRelayConnect)) ctx.peer = accept_relay_connect(ctx, command);
          break;
        case RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
          if (commandLength >= sizeof(RudpProtocolRelayConnect)) forward_relay_connect(ctx, command);
          result = NO_ACKNOWLEDGE;
          break;
        case RUDP_PROTOCOL_COMMAND_SYNC_TIME:
          result = handle_sync_time(ctx, command);
          break;
        default:  // code 0
          break;
      }
      // The slot was reset by an event of this command: nothing after it
      // belongs to a connection any more.
      if (ctx.peer == before && before->state == RUDP_PEER_STATE_DISCONNECTED) {
        ctx.peer = nullptr;
        break;
      }
    }
    if (result == STOP) break;

    RudpPeer* peer = ctx.peer;
    // Only HANDLED commands on a slot that carry the acknowledge flag are acknowledged. A
    // DISCONNECTING slot acknowledges nothing, and an ACKNOWLEDGING_DISCONNECT slot acknowledges
    // only the DISCONNECT itself.
    if (result == HANDLED && peer != nullptr && (command.header.flags & RUDP_PROTOCOL_FLAG_ACKNOWLEDGE)) {
      if (peer->state == RUDP_PEER_STATE_DISCONNECTING) {
        // acknowledges nothing
      } else if (peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT) {
        if (code == RUDP_PROTOCOL_COMMAND_DISCONNECT) {
          rudp_peer_queue_acknowledgement(peer, &command, ctx.header.sentTime);
        }
      } else {
        rudp_peer_queue_acknowledgement(peer, &command, ctx.header.sentTime);
      }
    }
    // Advances by the command's own length, including any payload, to the next command.
    position += commandLength;
  }
  // Reports 1 only when the caller passed an event and a handler set its type.
  return event != nullptr && event->type != RUDP_EVENT_TYPE_NONE ? 1 : 0;
}

int rudp_host_receive_datagram(RudpHost* host, const RudpAddress* address, const void* data, size_t length,
                               RudpEvent* event) {
  // A datagram longer than the host's buffer is cut to the buffer's size before it is read.
  if (length > sizeof host->receivedData) length = sizeof host->receivedData;
  if (length > 0) memcpy(host->receivedData, data, length);
  host->receivedDataLength = length;
  // The sender and the current time are stored before reading because handlers read them from the
  // host instead of taking them as arguments.
  host->receivedAddress = *address;
  host->timeCurrent = host_time(host);
  // The event is cleared first so the return value can tell whether this datagram produced one.
  if (event != nullptr) {
    event->type = RUDP_EVENT_TYPE_NONE;
    event->peer = nullptr;
    event->packet = nullptr;
    event->channelID = 0;
  }
  return rudp_protocol_handle_incoming_commands(host, event);
}
