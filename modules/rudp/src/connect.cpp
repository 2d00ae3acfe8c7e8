// Connection set-up: direct and relayed connects, the accepting side.
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

#include "internal.h"

using namespace rudp_detail;

int is_private_ip(uint32_t ip) {
  const uint8_t* o = (const uint8_t*)&ip;
  if (o[0] == 10) return 1;
  if (o[0] == 192 && o[1] == 168) return 1;
  if (o[0] == 169 && o[1] == 254) return 1;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 1;
  return 0;
}

uint32_t rudp_detail::random_challenge() {
  uint32_t value = 0;
  size_t have = 0;
  while (have < sizeof value) {
    ssize_t n = getrandom((uint8_t*)&value + have, sizeof value - have, 0);
    if (n > 0) {
      have += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      abort();  // no random source: refuse to make guessable tokens
    }
  }
  return value;
}

static bool is_free(const RudpPeer* peer) {
  return peer->state == RUDP_PEER_STATE_DISCONNECTED &&
         (peer->stateExtra & (RUDP_PEER_STATE_EXTRA_ACCEPT | RUDP_PEER_STATE_EXTRA_SEIZED)) == 0;
}

// The first free slot, for this host's own connects: they may take any.
static RudpPeer* free_slot(RudpHost* host) {
  for (size_t i = 0; i < host->peerCount; ++i)
    if (is_free(&host->peers[i])) return &host->peers[i];
  return nullptr;
}

// Slots an incoming connection may not take: one in eight stays for this
// host's own connects, so that a flood of CONNECTs cannot keep it from
// reaching anyone.
static size_t reserved_slots(const RudpHost* host) { return host->peerCount / RUDP_HOST_RESERVED_SLOT_SHARE; }

// A slot that accepted a CONNECT and has heard nothing since: what a CONNECT
// from a spoofed address leaves behind.
static bool is_half_open(const RudpPeer* peer) {
  return peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT && peer->datagramsReceived == 0 &&
         (peer->stateExtra & (RUDP_PEER_STATE_EXTRA_ACCEPT | RUDP_PEER_STATE_EXTRA_SEIZED)) == 0;
}

// A completed incoming connection that has carried no data either way for
// RUDP_HOST_SILENT_TAKEOVER_TIME since its hand-shake, and that is not on
// its way out on the other side's word: what a peer that completes
// hand-shakes and then says nothing leaves behind. Its owner, if any, may
// have closed it already (DISCONNECTING, waiting for an acknowledgement that
// such a peer never sends).
static bool is_silent(const RudpHost* host, const RudpPeer* peer) {
  return peer->incomingConnected && !peer->dataCarried &&
         (peer->state == RUDP_PEER_STATE_CONNECTED || peer->state == RUDP_PEER_STATE_DISCONNECTING) &&
         rudp_time_difference(host->timeCurrent, peer->connectedTime) >= RUDP_HOST_SILENT_TAKEOVER_TIME;
}

// The slot is handed out to an owner, who holds it until it disconnects it.
static bool is_owned(const RudpPeer* peer) { return (peer->stateExtra & RUDP_PEER_STATE_EXTRA_SEIZED) != 0; }

static bool older(const RudpPeer* a, const RudpPeer* b) {
  return b == nullptr || rudp_time_less(a->startTime, b->startTime);
}

// Tells the other side of a connection taken over that it is gone: one
// DISCONNECT that asks for no acknowledgement.
static void send_disconnect(RudpHost* host, RudpPeer* peer) {
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_DISCONNECT, 0xFF, 0, sizeof(RudpProtocolDisconnect));
  command.header.reliableSequenceNumber = peer->outgoingReliableSequenceNumber + 1;
  send_single(host, &peer->address, peer->outgoingPeerID, host->timeCurrent, peer->challenge, &command);
}

// A slot for an incoming connection from `from`, or null: a free slot
// outside the reserve; else the oldest half-open accepting slot or silent
// connection that no owner holds, taken over; else the oldest silent
// connection an owner holds is ended (its owner sees a disconnect and frees
// the slot) and the newcomer borrows a free slot of the reserve meanwhile,
// as long as half of the reserve stays free.
// A source with RUDP_HOST_HALF_OPEN_PER_SOURCE half-open slots gets none.
static RudpPeer* incoming_slot(RudpHost* host, const RudpAddress& from) {
  size_t free = 0, fromSource = 0;
  RudpPeer* first = nullptr;
  RudpPeer* oldest = nullptr;       // half-open, or silent and unowned: taken over at once
  RudpPeer* oldestOwned = nullptr;  // silent and owned: ended
  for (size_t i = 0; i < host->peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    if (is_free(peer)) {
      if (first == nullptr) first = peer;
      ++free;
      continue;
    }
    if (peer->state == RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) {
      if (peer->address.host == from.host) ++fromSource;
      if (is_half_open(peer) && older(peer, oldest)) oldest = peer;
    } else if (is_silent(host, peer)) {
      if (!is_owned(peer)) {
        if (older(peer, oldest)) oldest = peer;
      } else if (older(peer, oldestOwned)) {
        oldestOwned = peer;
      }
    }
  }
  if (fromSource >= RUDP_HOST_HALF_OPEN_PER_SOURCE) return nullptr;
  size_t reserved = reserved_slots(host);
  if (free > reserved) return first;
  if (oldest != nullptr) {
    if (oldest->state != RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT) send_disconnect(host, oldest);
    if (oldest->stateExtra & RUDP_PEER_STATE_EXTRA_ACCEPT) {
      // Completed but never handed out: nobody knows of it.
      oldest->stateExtra &= ~(uint32_t)RUDP_PEER_STATE_EXTRA_ACCEPT;
      host->acceptPending--;
    }
    rudp_peer_reset(oldest);
    return oldest;
  }
  if (oldestOwned == nullptr || free == 0 || free <= reserved / 2) return nullptr;
  // Ended as a DISCONNECT from the other side would end it: the slot's
  // DISCONNECT event goes to the owner, who then frees the slot.
  send_disconnect(host, oldestOwned);
  rudp_peer_reset_outgoing_queues(oldestOwned);
  peer_become_zombie(oldestOwned);
  return first;
}

static size_t clamp_channels(size_t channelCount) {
  if (channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT) return RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT;
  if (channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT) return RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
  return channelCount;
}

static uint32_t initial_window(uint32_t bandwidth) {
  uint64_t windowSize =
      bandwidth == 0 ? (uint64_t)RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE
                     : ((uint64_t)bandwidth / RUDP_PEER_WINDOW_SIZE_SCALE) * RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
  if (windowSize < RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE) windowSize = RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE;
  if (windowSize > RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE) windowSize = RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE;
  return (uint32_t)windowSize;
}

static void fill_connect_body(RudpHost* host, RudpPeer* peer, RudpProtocolConnect* c) {
  c->outgoingPeerID = peer->incomingPeerID;
  c->mtu = peer->mtu;
  c->windowSize = peer->windowSize;
  c->channelCount = (uint32_t)peer->channelCount;
  c->incomingBandwidth = host->incomingBandwidth;
  c->outgoingBandwidth = host->outgoingBandwidth;
  c->packetThrottleInterval = peer->packetThrottleInterval;
  c->packetThrottleAcceleration = peer->packetThrottleAcceleration;
  c->packetThrottleDeceleration = peer->packetThrottleDeceleration;
}

static void queue_connect(RudpHost* host, RudpPeer* peer) {
  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_CONNECT, 0xFF, RUDP_PROTOCOL_FLAG_ACKNOWLEDGE, sizeof(RudpProtocolConnect));
  fill_connect_body(host, peer, &command.connect);
  rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

static bool usable_destination(const RudpAddress* address) {
  return address != nullptr && address->host != 0 && address->port != 0;
}

// Steps shared by both connects: slot, state, channels, challenge, window.
static RudpPeer* start_connect(RudpHost* host, const RudpAddress* address, size_t channelCount) {
  RudpPeer* peer = free_slot(host);
  if (peer == nullptr) return nullptr;
  channelCount = clamp_channels(channelCount);
  peer->state = RUDP_PEER_STATE_CONNECTING;
  host_add_active(host, peer);
  peer->address = *address;
  peer_allocate_channels(peer, channelCount);
  peer->challenge = random_challenge();
  peer->windowSize = initial_window(host->outgoingBandwidth);
  return peer;
}

RudpPeer* rudp_host_connect(RudpHost* host, const RudpAddress* address, size_t channelCount) {
  if (!usable_destination(address)) return nullptr;
  RudpPeer* peer = start_connect(host, address, channelCount);
  if (peer == nullptr) return nullptr;
  peer->cwnd = is_private_ip(address->host) ? RUDP_PEER_DEFAULT_WINDOW : peer->mtu;
  peer->ssthresh = RUDP_PEER_DEFAULT_WINDOW;
  peer->windowSize = peer->cwnd;
  queue_connect(host, peer);
  peer->startTime = host_time(host);
  // The caller holds the slot from now on: keep it out of every search for
  // a free slot until the caller disconnects it.
  peer->stateExtra |= RUDP_PEER_STATE_EXTRA_SEIZED;
  return peer;
}

RudpPeer* rudp_host_relay_connect(RudpHost* host, const RudpAddress* address, size_t channelCount,
                                  const RudpAddress* addressRelay) {
  if (!usable_destination(address) || !usable_destination(addressRelay)) return nullptr;
  RudpPeer* peer = start_connect(host, address, channelCount);
  if (peer == nullptr) return nullptr;
  peer->cwnd = peer->mtu;
  peer->ssthresh = RUDP_PEER_DEFAULT_WINDOW;
  peer->windowSize = peer->cwnd;

  RudpProtocol command = command_make(RUDP_PROTOCOL_COMMAND_RELAY_CONNECT_FW, 0xFF, RUDP_PROTOCOL_FLAG_ACKNOWLEDGE, sizeof(RudpProtocolRelayConnect));
  fill_connect_body(host, peer, &command.relayConnect.connect);
  command.relayConnect.hostRelay = addressRelay->host;
  command.relayConnect.portRelay = addressRelay->port;
  command.relayConnect.hostSource = host->addressExternal.host;
  command.relayConnect.portSource = host->addressExternal.port;
  command.relayConnect.hostDestination = address->host;
  command.relayConnect.portDestination = address->port;
  rudp_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);

  queue_connect(host, peer);
  peer->startTime = host_time(host);
  peer->stateExtra |= RUDP_PEER_STATE_EXTRA_SEIZED;
  return peer;
}

RudpPeer* rudp_protocol_handle_connect(RudpHost* host, const RudpProtocolHeader* header,
                                       const RudpProtocol* command) {
  const RudpProtocolConnect& c = command->connect;
  if (command->header.commandLength < sizeof(RudpProtocolConnect)) return nullptr;
  if (c.channelCount < RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT || c.channelCount > RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
    return nullptr;
  const RudpAddress& from = host->receivedAddress;
  if (from.host == 0 || from.port == 0) return nullptr;
  for (size_t i = 0; i < host->peerCount; ++i) {
    RudpPeer* peer = &host->peers[i];
    if (peer->state != RUDP_PEER_STATE_DISCONNECTED && peer->address.host == from.host &&
        peer->address.port == from.port && peer->challenge == header->challenge)
      return nullptr;
  }
  RudpPeer* peer = incoming_slot(host, from);
  if (peer == nullptr) return nullptr;

  peer->state = RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT;
  host_add_active(host, peer);
  peer->challenge = header->challenge;
  peer->address = from;
  peer->outgoingPeerID = c.outgoingPeerID;
  peer->incomingBandwidth = c.incomingBandwidth;
  peer->outgoingBandwidth = c.outgoingBandwidth;
  peer->packetThrottleInterval = c.packetThrottleInterval;
  peer->packetThrottleAcceleration = c.packetThrottleAcceleration;
  peer->packetThrottleDeceleration = c.packetThrottleDeceleration;
  peer_allocate_channels(peer, c.channelCount);

  uint32_t mtu = c.mtu;
  if (mtu < RUDP_PROTOCOL_MINIMUM_MTU) mtu = RUDP_PROTOCOL_MINIMUM_MTU;
  if (mtu > RUDP_PROTOCOL_MAXIMUM_MTU) mtu = RUDP_PROTOCOL_MAXIMUM_MTU;
  peer->mtu = (uint16_t)mtu;

  uint32_t bandwidth;
  if (host->outgoingBandwidth == 0 && peer->incomingBandwidth == 0)
    bandwidth = 0;
  else if (host->outgoingBandwidth == 0 || peer->incomingBandwidth == 0)
    bandwidth = 1;  // the smaller of the two is 0: the window floor
  else
    bandwidth = host->outgoingBandwidth < peer->incomingBandwidth ? host->outgoingBandwidth : peer->incomingBandwidth;
  peer->windowSize = initial_window(bandwidth);

  peer->cwnd = is_private_ip(from.host) ? RUDP_PEER_DEFAULT_WINDOW : peer->mtu;
  peer->ssthresh = RUDP_PEER_DEFAULT_WINDOW;

  RudpProtocol verify;
  memset(&verify, 0, sizeof verify);
  verify.header.command = RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT;
  verify.header.channelID = 0xFF;
  verify.header.flags = RUDP_PROTOCOL_FLAG_ACKNOWLEDGE;
  verify.header.commandLength = sizeof(RudpProtocolVerifyConnect);
  RudpProtocolVerifyConnect& v = verify.verifyConnect;
  v.outgoingPeerID = peer->incomingPeerID;
  v.mtu = peer->mtu;
  v.windowSize = peer->cwnd;
  v.channelCount = (uint32_t)peer->channelCount;
  v.incomingBandwidth = host->incomingBandwidth;
  v.outgoingBandwidth = host->outgoingBandwidth;
  v.packetThrottleInterval = peer->packetThrottleInterval;
  v.packetThrottleAcceleration = peer->packetThrottleAcceleration;
  v.packetThrottleDeceleration = peer->packetThrottleDeceleration;
  v.ipReceived = from.host;
  v.portReceived = from.port;
  rudp_peer_queue_outgoing_command(peer, &verify, nullptr, 0, 0);
  peer->startTime = host_time(host);
  return peer;
}
