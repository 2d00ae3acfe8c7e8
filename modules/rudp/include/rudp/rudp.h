// Reliable UDP transport, its public face: what the socket layer, the core
// and the tools use.  Hosts and their service loop, connection slots and
// their operations (connect, accept, send, receive, disconnect), and the
// support layer (addresses, buffers, packets, lists, memory, clock, sockets).
// The datagram format lives in rudp/wire.h and the protocol steps and
// command records in rudp/protocol.h, both internal to the transport and
// its tests.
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

// One datagram of a batch: its address (where it goes, or where it came
// from), its buffers, and for a received one its length or one of the
// RUDP_IO_ codes above (unused when sending).
struct RudpDatagram {
  RudpAddress address;
  RudpBuffer* buffers;
  size_t bufferCount;
  int result;
};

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
  // Optional (null: the host sends and reads one datagram per call).
  // send_batch hands `count` datagrams to the network in order; one that is
  // refused (would block, or an error towards its address) is lost, as with
  // socket_send.  Returns how many it dealt with (sent or refused; once the
  // socket would block, the rest are not), or -1 when the socket itself
  // failed.  receive_batch reads at most `count` datagrams into the
  // datagrams' buffers, setting each one's address and result; returns how
  // many it read (0: nothing waiting) or -1 on an error.
  int (*socket_send_batch)(void* context, RudpSocket socket, const RudpDatagram* datagrams, size_t count);
  int (*socket_receive_batch)(void* context, RudpSocket socket, RudpDatagram* datagrams, size_t count);
};

// Real UDP sockets and the real clocks.
const RudpIo* rudp_io_default(void);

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
  // Bits of stateExtra, not states.
  RUDP_PEER_STATE_EXTRA_ACCEPT = 16,  // completed incoming connection, not yet handed out
  RUDP_PEER_STATE_EXTRA_SEIZED = 32,  // held by an owner until it disconnects the slot
};

struct RudpChannel;  // a channel's counters and received commands (rudp/protocol.h)
struct RudpHost;
struct RudpHostBatch;  // a host's datagrams built and not yet sent, read and not yet handled

struct RudpPeer {
  RudpHost* host;                         // owning host
  uint16_t outgoingPeerID;                // the other side's slot index, 0xFFFF until announced
  uint16_t incomingPeerID;                // this slot's own index
  uint32_t challenge;                     // connection token, raw 4 bytes
  RudpAddress address;                    // the other side
  RudpAddress myExternal;                 // this host as the other side reported it in VERIFY_CONNECT
  int32_t Tdiff;                          // other side's clock minus ours, ms, from the last SYNC_TIME reply
  void* data;                             // free for the owner; the transport never reads it
  RudpPeerState state;                    // connection state
  uint32_t stateExtra;                    // RUDP_PEER_STATE_EXTRA_ACCEPT / _SEIZED bits
  RudpChannel* channels;                  // channelCount channels, null when none
  size_t channelCount;                    // channels of the connection (0 after a reset)
  uint32_t incomingBandwidth;             // announced at set-up, then measured receive rate, bytes/s
  uint32_t outgoingBandwidth;             // announced at set-up, then measured send rate, bytes/s
  uint32_t incomingBandwidthThrottleEpoch;  // used only by rudp_host_bandwidth_throttle
  uint32_t outgoingBandwidthThrottleEpoch;  // used only by rudp_host_bandwidth_throttle
  uint32_t incomingDataTotal;             // bytes received since the last measurement
  uint32_t outgoingDataTotal;             // bytes queued for sending since the last measurement
  uint64_t incomingDataTotalSum;          // bytes received since the connection began
  uint64_t outgoingDataTotalSum;          // bytes queued since the connection began
  uint32_t startTime;                     // clock at connect or accept
  uint32_t lastSendTime;                  // timeCurrent of the last datagram sent
  uint32_t lastReceiveTime;               // timeCurrent of the last acknowledgement received
  uint32_t nextTimeout;                   // when the head of the sent list may have timed out
  uint32_t packetLossEpoch;               // start of the packet-loss window
  uint32_t packetsSent;                   // reliable commands sent in the window (retransmissions too)
  uint32_t packetsLost;                   // time-outs in the window
  uint32_t packetLoss;                    // smoothed loss rate, 65536 = 100 percent
  uint32_t packetLossVariance;            // its variance
  uint32_t packetThrottle;                // share of unreliable payload let through, in 32ths
  uint32_t packetThrottleLimit;           // upper bound of packetThrottle (32)
  uint32_t packetThrottleCounter;         // counter of the unreliable throttle
  uint32_t packetThrottleEpoch;           // start of the current throttle interval
  uint32_t packetThrottleAcceleration;    // throttle step up (2)
  uint32_t packetThrottleDeceleration;    // throttle step down (2)
  uint32_t packetThrottleInterval;        // throttle interval, ms (5000)
  uint32_t lastRoundTripTime;             // lowest round trip of the last throttle interval, ms
  uint32_t lowestRoundTripTime;           // lowest round trip of the current interval, ms
  uint32_t lastRoundTripTimeVariance;     // highest variance of the last interval, ms
  uint32_t highestRoundTripTimeVariance;  // highest variance of the current interval, ms
  uint32_t roundTripTime;                 // smoothed round-trip time, ms
  uint32_t roundTripTimeVariance;         // its variance, ms
  uint16_t mtu;                           // datagram size limit of the connection
  uint32_t windowSize;                    // send window: reliable payload bytes allowed in flight
  uint32_t cwnd;                          // congestion window, bytes
  uint32_t ssthresh;                      // slow-start threshold, bytes
  uint32_t reliableDataInTransit;         // payload bytes sent and not acknowledged
  uint32_t reliableDataInOutgoing;        // payload bytes queued and not yet sent
  uint32_t outgoingReliableSequenceNumber;  // connection-level counter (channel 0xFF)
  RudpList acknowledgements;              // acknowledgements to send
  RudpList sentReliableCommands;          // sent, waiting for acknowledgement, oldest first
  RudpList sentUnreliableCommands;        // unreliable commands of the datagram just sent
  RudpList outgoingReliableCommands;      // queued reliable commands, in sending order
  RudpList outgoingUnreliableCommands;    // queued unreliable commands, in sending order
  uint32_t incomingDataQueued;            // bytes held in the incoming lists, records included (receive cap)
  uint32_t outgoingCommandNumber;         // commands queued so far: the order they go back in after a time-out
  uint32_t datagramsReceived;             // datagrams accepted for the slot since it was set up
  bool incomingConnected;                 // an incoming connection whose hand-shake completed
  uint32_t connectedTime;                 // timeCurrent when it completed
  bool dataCarried;                       // a data command received, or a packet queued to send, since set-up
  bool inUse;                             // listed in the host's activePeers
};

// ---------------------------------------------------------------------------
// Hosts
// ---------------------------------------------------------------------------

struct RudpPing {
  RudpHost* host;            // owning host
  RudpPeerState state;       // 0 free, 3 active
  uint32_t intervalTime;     // ms between pings
  uint32_t lastSendTime;     // last ping sent
  uint32_t lastReceiveTime;  // last answer, 0 = never answered
  RudpAddress address;       // the pinged host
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

// Sizes of a host's staging area and receive buffer, from the datagram
// format's limits (rudp/protocol.h checks that they agree).
enum {
  RUDP_HOST_COMMANDS_PER_DATAGRAM = 32,  // commands staged into one datagram
  RUDP_HOST_COMMAND_SIZE = 62,           // largest fixed part of a command
  RUDP_HOST_HEADER_SIZE = 12,            // datagram header
  RUDP_HOST_RECEIVE_BUFFER_SIZE = 4096,  // largest datagram read
};

#define RUDP_BUFFER_MAXIMUM (1 + 2 * RUDP_HOST_COMMANDS_PER_DATAGRAM)

// Diagnostic lines that datagrams from anyone can trigger; each kind is
// printed at most a few times a second, then one line tells how many were
// left out.
enum RudpLogKind {
  RUDP_LOG_CONNECT_FW = 0,     // a relay forwarding a connect request
  RUDP_LOG_RELAY_CONNECT = 1,  // a relayed connect request arriving
  RUDP_LOG_PING = 2,           // a connection-less PING answered
  RUDP_LOG_DUPLICATE = 3,      // a received command the slot holds already
  RUDP_LOG_KINDS = 4,
};

struct RudpLogLimit {
  uint32_t windowStart;  // host time the current one-second window began
  uint32_t printed;      // lines printed in it
  uint32_t leftOut;      // lines left out since the last report
};

struct RudpHost {
  RudpSocket socket;               // the host's UDP socket
  RudpAddress address;             // bound address (the port also when bound to port 0)
  RudpAddress addressExternal;     // public address as the first verifying peer reported it
  uint32_t incomingBandwidth;      // measured receive rate, bytes/s
  uint32_t outgoingBandwidth;      // measured send rate, bytes/s
  uint32_t bandwidthThrottleEpoch;  // clock of the last bandwidth measurement, 0 = none yet
  uint64_t incomingDataTotalSum;   // bytes received, as the measurements added them up
  uint64_t outgoingDataTotalSum;   // bytes sent, likewise
  uint32_t startTime;              // clock at creation
  uint32_t mtu;                    // datagram size limit each slot starts with (1300)
  uint32_t recalculateBandwidthLimits;  // set when a connection completes or ends
  RudpPeer* peers;                 // the connection slots; index = incomingPeerID
  size_t peerCount;                // number of slots
  RudpPeer* lastServicedPeer;      // where the dispatch round-robin resumes
  RudpPing* pings;                 // keep-alive ping slots
  size_t pingCount;                // number of ping slots
  size_t packetSize;               // bytes of the datagram being built
  uint8_t commands[RUDP_HOST_COMMANDS_PER_DATAGRAM][RUDP_HOST_COMMAND_SIZE];  // wire bytes of the staged commands
  size_t commandCount;             // commands staged
  RudpBuffer buffers[RUDP_BUFFER_MAXIMUM];  // gather list: header, then each command and its payload
  size_t bufferCount;              // buffers staged
  RudpAddress receivedAddress;     // sender of the datagram being read
  uint8_t receivedData[RUDP_HOST_RECEIVE_BUFFER_SIZE];  // receive buffer
  size_t receivedDataLength;       // length of the datagram being read
  uint32_t timeCurrent;            // this host's current time, refreshed by service and flush
  const RudpIo* io;                // datagram I/O and clocks
  uint8_t headerData[RUDP_HOST_HEADER_SIZE];  // header bytes of the datagram being built
  RudpLogLimit logLimits[RUDP_LOG_KINDS];     // rate of the lines strangers can trigger
  RudpPeer** activePeers;          // the slots not DISCONNECTED, in index order: what service visits
  size_t activeCount;              // number of them
  RudpPeer** sendingPeers;         // the slots that sent in the send step's last run
  size_t incomingCommands;         // received commands held by all slots
  size_t zombieCount;              // slots in RUDP_PEER_STATE_ZOMBIE
  size_t acceptPending;            // slots carrying RUDP_PEER_STATE_EXTRA_ACCEPT
  RudpHostBatch* batch;            // datagrams on their way in batches, when the I/O takes them so (else null)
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
// 1 event handed back, 0 none, -1 error.  While a packet waits on any
// channel of a connected or zombie slot, hands back RECEIVE at once and does
// no I/O.
int rudp_host_service(RudpHost* host, RudpEvent* event, uint32_t timeout);
// As rudp_host_service, but always does the I/O cycle first, even while a
// packet is waiting to be taken (the initial dispatch is skipped).
int rudp_host_service_io(RudpHost* host, RudpEvent* event, uint32_t timeout);
// Hands back the next deliverable packet (RECEIVE) or the end of a zombie
// slot (DISCONNECT) without any I/O: 1 event, 0 none.
int rudp_protocol_dispatch_incoming_commands(RudpHost* host, RudpEvent* event);
void rudp_host_flush(RudpHost* host);
RudpPeer* rudp_host_accept(RudpHost* host);
void rudp_host_bandwidth(RudpHost* host);
// Direct and relayed connects: a slot marked RUDP_PEER_STATE_EXTRA_SEIZED,
// or null (no free slot, address or port 0).  Disconnect every slot you got.
RudpPeer* rudp_host_connect(RudpHost* host, const RudpAddress* address, size_t channelCount);
RudpPeer* rudp_host_relay_connect(RudpHost* host, const RudpAddress* address, size_t channelCount,
                                  const RudpAddress* addressRelay);
RudpPing* rudp_host_connect_ping(RudpHost* host, const RudpAddress* address, uint32_t intervalTime);
void rudp_ping_disconnect(RudpPing* ping);
void rudp_host_broadcast(RudpHost* host, uint8_t channelID, RudpPacket* packet);
void rudp_host_bandwidth_limit(RudpHost* host, uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
void rudp_host_bandwidth_throttle(RudpHost* host);

// ---------------------------------------------------------------------------
// Connection slot operations
// ---------------------------------------------------------------------------

int is_private_ip(uint32_t ip);  // IPv4 in network order: 1 for 10/8, 172.16/12, 192.168/16, 169.254/16
void rudp_peer_sockname_external(RudpPeer* peer, RudpAddress* address);

// 0 queued, -1 refused (not connected, no room, 0 bytes, unknown channel,
// a fragmented packet over 65535 bytes).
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
int rudp_peer_sync_time(RudpPeer* peer);
void rudp_peer_throttle_configure(RudpPeer* peer, uint32_t interval, uint32_t acceleration, uint32_t deceleration);

static_assert(sizeof(RudpBuffer) == sizeof(void*) + sizeof(size_t), "RudpBuffer is laid out like struct iovec");
