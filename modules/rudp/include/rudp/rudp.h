// Reliable UDP transport: datagram format, hosts and their service loop,
// connection set-up (direct and relayed), reliability, flow and congestion
// control, and the support layer (packets, lists, memory, clock, sockets).
//
// Plain functions over plain structures.  A host does all of its network I/O
// and reads all of its time through an RudpIo table (see below); the default
// table uses real UDP sockets and the real clocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Support: addresses, buffers, packets, lists
// ---------------------------------------------------------------------------

typedef int RudpSocket;  // a socket descriptor; -1 means none
#define RUDP_SOCKET_NULL (-1)

enum RudpSocketType {
  RUDP_SOCKET_TYPE_STREAM = 1,
  RUDP_SOCKET_TYPE_DATAGRAM = 2,
};

// Wait conditions (a bit set).
enum RudpSocketWait {
  RUDP_SOCKET_WAIT_NONE = 0,
  RUDP_SOCKET_WAIT_SEND = 1,
  RUDP_SOCKET_WAIT_RECEIVE = 2,
};

#define RUDP_HOST_ANY 0u
#define RUDP_HOST_BROADCAST 0xFFFFFFFFu

struct RudpAddress {
  uint32_t host;  // IPv4 address, network byte order
  uint16_t port;  // host byte order
};

// A gather/scatter element, laid out exactly like struct iovec.
struct RudpBuffer {
  void* data;
  size_t dataLength;
};

enum RudpPacketFlag {
  RUDP_PACKET_FLAG_RELIABLE = 1,
};

struct RudpPacket {
  uint32_t referenceCount;  // queued commands holding the packet
  uint32_t flags;           // bit 0: reliable
  uint8_t* data;            // owned by the packet
  uint32_t dataLength;
};

struct RudpListNode {
  RudpListNode* next;
  RudpListNode* previous;
};
typedef RudpListNode* RudpListIterator;

struct RudpList {
  RudpListNode sentinel;
};

void rudp_list_clear(RudpList* list);
RudpListIterator rudp_list_insert(RudpListIterator position, void* data);
void* rudp_list_remove(RudpListIterator position);
size_t rudp_list_size(RudpList* list);

inline RudpListIterator rudp_list_begin(RudpList* list) { return list->sentinel.next; }
inline RudpListIterator rudp_list_end(RudpList* list) { return &list->sentinel; }
inline bool rudp_list_empty(const RudpList* list) { return list->sentinel.next == &list->sentinel; }
inline RudpListIterator rudp_list_next(RudpListIterator it) { return it->next; }
inline RudpListIterator rudp_list_previous(RudpListIterator it) { return it->previous; }
inline void* rudp_list_front(RudpList* list) { return list->sentinel.next; }
inline void* rudp_list_back(RudpList* list) { return list->sentinel.previous; }

// Memory: the process ends (abort) when the C library gives no memory.
void* rudp_malloc(size_t size);
void* rudp_calloc(size_t count, size_t size);
void* rudp_realloc(void* memory, size_t size);
void rudp_free(void* memory);

RudpPacket* rudp_packet_create(const void* data, size_t dataLength, uint32_t flags);
RudpPacket* rudp_packet_create_vector(const RudpBuffer* buffers, size_t bufferCount, uint32_t flags);
void rudp_packet_destroy(RudpPacket* packet);
void rudp_packet_detach(RudpPacket* packet);  // frees the record only; the caller keeps data
int rudp_packet_resize(RudpPacket* packet, size_t dataLength);

// ---------------------------------------------------------------------------
// Clock.  The transport's own clock (timers, sentTime) is monotonic
// milliseconds, low 32 bits; the wall clock is kept for SYNC_TIME.
// ---------------------------------------------------------------------------

extern uint32_t timeBase;  // subtracted by rudp_time_get; 0 unless rudp_time_set is called

uint32_t rudp_time_get(void);           // monotonic ms - timeBase
uint32_t rudp_time_get_unixtime(void);  // wall-clock ms (seconds*1000 + usec/1000), low 32 bits
void rudp_time_set(uint32_t newTimeBase);

// Difference rule with a window of one day.
#define RUDP_TIME_OVERFLOW 86400000u
inline bool rudp_time_less(uint32_t a, uint32_t b) { return a - b >= RUDP_TIME_OVERFLOW; }
inline bool rudp_time_greater(uint32_t a, uint32_t b) { return b - a >= RUDP_TIME_OVERFLOW; }
inline bool rudp_time_less_equal(uint32_t a, uint32_t b) { return !rudp_time_greater(a, b); }
inline bool rudp_time_greater_equal(uint32_t a, uint32_t b) { return !rudp_time_less(a, b); }
inline uint32_t rudp_time_difference(uint32_t a, uint32_t b) {
  return a - b >= RUDP_TIME_OVERFLOW ? b - a : a - b;
}

// ---------------------------------------------------------------------------
// Sockets (the platform's UDP and TCP sockets)
// ---------------------------------------------------------------------------

int rudp_initialize(void);
void rudp_deinitialize(void);

RudpSocket rudp_socket_create(RudpSocketType type, const RudpAddress* address);
int rudp_socket_send(RudpSocket socket, const RudpAddress* address, const RudpBuffer* buffers, size_t bufferCount);
// Bytes received, 0 when nothing is waiting, -1 on an error and when the
// datagram did not fit (it is consumed all the same).
int rudp_socket_receive(RudpSocket socket, RudpAddress* address, RudpBuffer* buffers, size_t bufferCount);
int rudp_socket_wait(RudpSocket socket, uint32_t* condition, uint32_t timeout);
void rudp_socket_destroy(RudpSocket socket);
int rudp_socket_connect(RudpSocket socket, const RudpAddress* address);
RudpSocket rudp_socket_accept(RudpSocket socket, RudpAddress* address);
int rudp_socket_mtu(RudpSocket socket, int maxMTU);
int rudp_address_set_host(RudpAddress* address, const char* name);
int rudp_address_get_host(const RudpAddress* address, char* name, size_t nameLength);

// ---------------------------------------------------------------------------
// The seam: datagram I/O and clocks of a host.
//
// Every function gets `context` first.  Return conventions follow the
// socket functions above, with one addition: receive returns
// RUDP_IO_TRUNCATED for a datagram that did not fit into the buffers and
// RUDP_IO_EMPTY for a datagram of 0 bytes (both consumed and dropped, so
// that neither can be mistaken for "nothing waiting").  `socket_name` fills the bound address (0 or -1).
// ---------------------------------------------------------------------------

#define RUDP_IO_TRUNCATED (-2)
#define RUDP_IO_EMPTY (-3)

struct RudpIo {
  void* context;
  RudpSocket (*socket_create)(void* context, const RudpAddress* address);  // datagram socket, bound when address
  int (*socket_send)(void* context, RudpSocket socket, const RudpAddress* address, const RudpBuffer* buffers,
                     size_t bufferCount);
  int (*socket_receive)(void* context, RudpSocket socket, RudpAddress* address, RudpBuffer* buffers,
                        size_t bufferCount);
  int (*socket_wait)(void* context, RudpSocket socket, uint32_t* condition, uint32_t timeout);
  void (*socket_destroy)(void* context, RudpSocket socket);
  int (*socket_name)(void* context, RudpSocket socket, RudpAddress* address);
  uint32_t (*time_get)(void* context);           // monotonic ms: timers and sentTime
  uint32_t (*time_get_unixtime)(void* context);  // wall-clock ms: SYNC_TIME
};

// Real UDP sockets and the real clocks.
const RudpIo* rudp_io_default(void);

// ---------------------------------------------------------------------------
// Datagram format (all multi-byte integers big-endian on the wire, except
// IPv4 addresses, which stay in network order, and the opaque challenge).
// The structures below hold decoded values (ports, counters in host order;
// addresses in network order; the challenge as its raw 4 bytes).
// ---------------------------------------------------------------------------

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
  RUDP_PROTOCOL_COMMAND_LAST_CMD = 14,
};

enum RudpProtocolFlag {
  RUDP_PROTOCOL_FLAG_ACKNOWLEDGE = 1,
};

enum {
  RUDP_PROTOCOL_MINIMUM_MTU = 576,
  RUDP_PROTOCOL_MAXIMUM_MTU = 4096,
  RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS = 32,
  RUDP_PROTOCOL_MINIMUM_WINDOW_SIZE = 4096,
  RUDP_PROTOCOL_MAXIMUM_WINDOW_SIZE = 4096,
  RUDP_PROTOCOL_MINIMUM_CHANNEL_COUNT = 1,
  RUDP_PROTOCOL_MAXIMUM_CHANNEL_COUNT = 255,
  RUDP_PROTOCOL_MAXIMUM_PEER_ID = 0xFFFF,
  RUDP_PROTOCOL_HEADER_SIZE = 12,
  RUDP_PROTOCOL_COMMAND_HEADER_SIZE = 12,
  RUDP_PROTOCOL_RECEIVE_BUFFER_SIZE = 4096,
  // Largest packet a first fragment may announce (the largest message the
  // socket layer carries).
  RUDP_PROTOCOL_MAXIMUM_FRAGMENTED_PACKET = 65535,
  // Reliable commands further ahead than this are ignored, unacknowledged.
  RUDP_PROTOCOL_MAXIMUM_RELIABLE_AHEAD = 65536,
  // Bytes of received data a slot may hold queued.
  RUDP_PROTOCOL_MAXIMUM_INCOMING_DATA = 16 * 1024 * 1024,
  // Datagrams one receive step reads at most.
  RUDP_PROTOCOL_MAXIMUM_RECEIVES_PER_STEP = 256,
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

#pragma pack(push, 1)
struct RudpProtocolHeader {
  uint16_t peerID;
  uint8_t flags;
  uint8_t commandCount;
  uint32_t sentTime;
  uint32_t challenge;  // raw 4 bytes, never converted
};

struct RudpProtocolCommandHeader {
  uint8_t command;
  uint8_t channelID;
  uint8_t flags;
  uint8_t reserved;
  uint32_t commandLength;
  uint32_t reliableSequenceNumber;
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

// Codec.  Fixed length of a command's header and body (0 for codes without
// a layout: NONE and codes from LAST_CMD on).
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

// ---------------------------------------------------------------------------
// Connection slots
// ---------------------------------------------------------------------------

enum RudpPeerState {
  RUDP_PEER_STATE_DISCONNECTED = 0,
  RUDP_PEER_STATE_CONNECTING = 1,
  RUDP_PEER_STATE_ACKNOWLEDGING_CONNECT = 2,
  RUDP_PEER_STATE_CONNECTED = 3,
  RUDP_PEER_STATE_DISCONNECTING = 4,
  RUDP_PEER_STATE_ACKNOWLEDGING_DISCONNECT = 5,
  RUDP_PEER_STATE_ZOMBIE = 6,
  RUDP_PEER_STATE_EXTRA_ACCEPT = 16,
  RUDP_PEER_STATE_EXTRA_SEIZED = 32,
};

struct RudpChannel {
  uint32_t outgoingReliableSequenceNumber;
  uint32_t outgoingUnreliableSequenceNumber;
  uint32_t incomingReliableSequenceNumber;
  uint32_t incomingUnreliableSequenceNumber;
  RudpList incomingReliableCommands;
  RudpList incomingUnreliableCommands;
};

struct RudpAcknowledgement {
  RudpListNode acknowledgementList;
  uint32_t sentTime;
  RudpProtocol command;
};

struct RudpOutgoingCommand {
  RudpListNode outgoingCommandList;
  uint32_t reliableSequenceNumber;
  uint32_t unreliableSequenceNumber;
  uint32_t sentTime;
  uint32_t roundTripTimeout;
  uint32_t roundTripTimeoutLimit;
  uint32_t fragmentOffset;
  uint16_t fragmentLength;
  RudpProtocol command;  // fixed part only; values in host order
  RudpPacket* packet;
};

struct RudpIncomingCommand {
  RudpListNode incomingCommandList;
  uint32_t reliableSequenceNumber;
  uint32_t unreliableSequenceNumber;
  RudpProtocol command;  // fixed part only; values in host order
  uint32_t fragmentCount;
  uint32_t fragmentsRemaining;
  uint32_t* fragments;
  RudpPacket* packet;
};

struct RudpHost;

struct RudpPeer {
  RudpHost* host;
  uint16_t outgoingPeerID;
  uint16_t incomingPeerID;
  uint32_t challenge;
  RudpAddress address;
  RudpAddress myExternal;
  int32_t Tdiff;
  void* data;
  RudpPeerState state;
  uint32_t stateExtra;
  RudpChannel* channels;
  size_t channelCount;
  uint32_t incomingBandwidth;
  uint32_t outgoingBandwidth;
  uint32_t incomingBandwidthThrottleEpoch;
  uint32_t outgoingBandwidthThrottleEpoch;
  uint32_t incomingDataTotal;
  uint32_t outgoingDataTotal;
  uint64_t incomingDataTotalSum;
  uint64_t outgoingDataTotalSum;
  uint32_t startTime;
  uint32_t lastSendTime;
  uint32_t lastReceiveTime;
  uint32_t nextTimeout;
  uint32_t packetLossEpoch;
  uint32_t packetsSent;
  uint32_t packetsLost;
  uint32_t packetLoss;
  uint32_t packetLossVariance;
  uint32_t packetThrottle;
  uint32_t packetThrottleLimit;
  uint32_t packetThrottleCounter;
  uint32_t packetThrottleEpoch;
  uint32_t packetThrottleAcceleration;
  uint32_t packetThrottleDeceleration;
  uint32_t packetThrottleInterval;
  uint32_t lastRoundTripTime;
  uint32_t lowestRoundTripTime;
  uint32_t lastRoundTripTimeVariance;
  uint32_t highestRoundTripTimeVariance;
  uint32_t roundTripTime;
  uint32_t roundTripTimeVariance;
  uint16_t mtu;
  uint32_t windowSize;
  uint32_t cwnd;
  uint32_t ssthresh;
  uint32_t reliableDataInTransit;
  uint32_t reliableDataInOutgoing;
  uint32_t outgoingReliableSequenceNumber;
  RudpList acknowledgements;
  RudpList sentReliableCommands;
  RudpList sentUnreliableCommands;
  RudpList outgoingReliableCommands;
  RudpList outgoingUnreliableCommands;
  // Bookkeeping of this implementation.
  uint32_t incomingDataQueued;  // packet bytes held in the incoming lists
};

// ---------------------------------------------------------------------------
// Hosts
// ---------------------------------------------------------------------------

struct RudpPing {
  RudpHost* host;
  RudpPeerState state;  // 0 free, 3 active
  uint32_t intervalTime;
  uint32_t lastSendTime;
  uint32_t lastReceiveTime;
  RudpAddress address;
};

enum RudpEventType {
  RUDP_EVENT_TYPE_NONE = 0,
  RUDP_EVENT_TYPE_CONNECT = 1,
  RUDP_EVENT_TYPE_DISCONNECT = 2,
  RUDP_EVENT_TYPE_RECEIVE = 3,
};

struct RudpEvent {
  RudpEventType type;
  RudpPeer* peer;
  uint8_t channelID;
  RudpPacket* packet;  // head of that channel; it stays queued
};

#define RUDP_BUFFER_MAXIMUM (1 + 2 * RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS)

struct RudpHost {
  RudpSocket socket;
  RudpAddress address;
  RudpAddress addressExternal;
  uint32_t incomingBandwidth;
  uint32_t outgoingBandwidth;
  uint32_t bandwidthThrottleEpoch;
  uint64_t incomingDataTotalSum;
  uint64_t outgoingDataTotalSum;
  uint32_t startTime;
  uint32_t mtu;
  uint32_t recalculateBandwidthLimits;
  RudpPeer* peers;
  size_t peerCount;
  RudpPeer* lastServicedPeer;
  RudpPing* pings;
  size_t pingCount;
  size_t packetSize;
  RudpProtocol commands[RUDP_PROTOCOL_MAXIMUM_PACKET_COMMANDS];  // wire bytes of the staged commands
  size_t commandCount;
  RudpBuffer buffers[RUDP_BUFFER_MAXIMUM];
  size_t bufferCount;
  RudpAddress receivedAddress;
  uint8_t receivedData[RUDP_PROTOCOL_RECEIVE_BUFFER_SIZE];
  size_t receivedDataLength;
  // Per host (one clock per host keeps hosts on different threads apart).
  uint32_t timeCurrent;
  const RudpIo* io;
  uint8_t headerData[RUDP_PROTOCOL_HEADER_SIZE];
};

// Creates a host on the default I/O (real UDP, real clocks).  `address` may
// be null (unbound socket), `addressExternal` may be null.
RudpHost* rudp_host_create(const RudpAddress* address, const RudpAddress* addressExternal, size_t peerCount,
                           size_t pingCount, uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
// The same over the given I/O table (which must outlive the host).
RudpHost* rudp_host_create_io(const RudpIo* io, const RudpAddress* address, const RudpAddress* addressExternal,
                              size_t peerCount, size_t pingCount, uint32_t incomingBandwidth,
                              uint32_t outgoingBandwidth);
void rudp_host_destroy(RudpHost* host);
// 1 event handed back, 0 none, -1 error.
int rudp_host_service(RudpHost* host, RudpEvent* event, uint32_t timeout);
// As rudp_host_service, but always does the I/O cycle first, even while a
// packet is waiting to be taken (the initial dispatch is skipped).
int rudp_host_service_io(RudpHost* host, RudpEvent* event, uint32_t timeout);
void rudp_host_flush(RudpHost* host);
RudpPeer* rudp_host_accept(RudpHost* host);
void rudp_host_bandwidth(RudpHost* host);
RudpPeer* rudp_host_connect(RudpHost* host, const RudpAddress* address, size_t channelCount);
RudpPeer* rudp_host_relay_connect(RudpHost* host, const RudpAddress* address, size_t channelCount,
                                  const RudpAddress* addressRelay);
RudpPing* rudp_host_connect_ping(RudpHost* host, const RudpAddress* address, uint32_t intervalTime);
void rudp_ping_disconnect(RudpPing* ping);
void rudp_host_broadcast(RudpHost* host, uint8_t channelID, RudpPacket* packet);
void rudp_host_bandwidth_limit(RudpHost* host, uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
void rudp_host_bandwidth_throttle(RudpHost* host);

// Protocol steps of the service loop.
int rudp_protocol_dispatch_incoming_commands(RudpHost* host, RudpEvent* event);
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

// ---------------------------------------------------------------------------
// Connection slot operations
// ---------------------------------------------------------------------------

int is_private_ip(uint32_t ip);
void rudp_peer_sockname_external(RudpPeer* peer, RudpAddress* address);

int rudp_peer_send(RudpPeer* peer, uint8_t channelID, RudpPacket* packet);
int rudp_peer_send_ready(RudpPeer* peer);
uint32_t rudp_peer_send_buffer(RudpPeer* peer);
RudpPacket* rudp_peer_receive(RudpPeer* peer, uint8_t channelID);
RudpPacket* rudp_peer_peek(RudpPeer* peer, uint8_t channelID);
void rudp_peer_disconnect(RudpPeer* peer);
void rudp_peer_disconnect_now(RudpPeer* peer);
void rudp_peer_reset(RudpPeer* peer);
void rudp_peer_ping(RudpPeer* peer);
void rudp_peer_sockname(RudpPeer* peer, RudpAddress* address);
void rudp_peer_peername(RudpPeer* peer, RudpAddress* address);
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
int rudp_peer_sync_time(RudpPeer* peer);
void rudp_peer_throttle_configure(RudpPeer* peer, uint32_t interval, uint32_t acceleration, uint32_t deceleration);

static_assert(sizeof(RudpBuffer) == sizeof(void*) + sizeof(size_t), "RudpBuffer is laid out like struct iovec");
