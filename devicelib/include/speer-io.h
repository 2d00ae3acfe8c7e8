// The peer and broker message format of the streaming core: framing, the two
// headers, the shared records peerAddr, stream_info and peer_info, and every
// message body, each with a writer and a reader over explicit big-endian
// accessors at fixed offsets.
//
// Conventions of the decoded structures: integer fields are in host order;
// IPv4 addresses and ports are held in network order, exactly as the core
// keeps them, and travel unchanged; eight-byte identifiers are byte strings.
//
// Writers put a whole message into buf (the header included, msgLen in
// network order) and return its length, or -1 when cap is too small. Readers
// take a message of len bytes: for a received message len is its msgLen in
// host order, which the socket layer has checked against the bytes it holds.
// Readers never look at bytes 0-1 and never read beyond len; every reader
// checks len against its fixed part first and returns -1 when it is shorter.
#ifndef SPEER_IO_H
#define SPEER_IO_H

#include <stddef.h>
#include <stdint.h>

#include "datatype.h"

// Protocol version carried in messages.
static const int SPEER_VERSION = 300;

// Message type codes.
enum {
  MSG_ACCEPT = 1,
  MSG_DENY = 2,
  MSG_CONNECT = 5,
  MSG_QUIT = 6,
  MSG_PUT_PEERID = 9,
  MSG_START_STREAM = 20,
  MSG_GET_STREAM_PEERSLIST = 21,
  MSG_PUT_STREAM_PEERSLIST = 22,
  MSG_SET_STREAM_ORIGINATOR = 26,
  MSG_GET_STREAM_HEADER = 28,
  MSG_PUT_RESOURCE_HEADER = 29,
  MSG_GET_BLOCK_INFO = 40,
  MSG_EXCHANGE_BLOCK_INFO = 41,
  MSG_GET_PEER_INFO = 42,
  MSG_PUT_PEER_INFO = 43,
  MSG_NEW_RESOURCE_HEADER = 45,
  MSG_GET_BLOCK_DATA = 60,
  MSG_PUT_BLOCK_DATA = 61,
  MSG_PUT_BLOCK_DATA_OFFSET = 62,
  MSG_SYNC_TIME = 70,
  MSG_EXCHANGE_ADDRESS = 71,
  MSG_PUT_PEERPRIORITY = 80,
  MSG_PUT_PEERMASTER = 81,
  MSG_PUT_HAVEMASTER = 82,
  MSG_CANCEL_BLOCK = 91,
};

#define MSG_HEADER_SIZE 4
#define MSG_HEADER_BROKER_SIZE 12
#define MSG_MAX_SIZE 65535
#define MSG_HEADER_VERSION 1
#define PEER_ADDR_SIZE 28
#define STREAM_INFO_SIZE 24
#define PEER_INFO_SIZE 40
#define SPEER_KEY_SIZE 16

// Fixed lengths and heads of the messages.
#define MSG_ACCEPT_SIZE 20
#define MSG_ACCEPT_MIN 12  // an accept without the peer id and version is taken
#define MSG_DENY_SIZE 12
#define MSG_DENY_BROKER_MIN 20
#define MSG_CONNECT_SIZE 54  // also MSG_GET_STREAM_HEADER
#define MSG_QUIT_SIZE 24
#define MSG_QUIT_BROKER_SIZE 32
#define MSG_PUT_PEERID_SIZE 12
#define MSG_START_STREAM_SIZE 54
#define MSG_START_STREAM_BROKER_SIZE 62
#define MSG_GET_STREAM_PEERSLIST_SIZE 10
#define MSG_GET_STREAM_PEERSLIST_BROKER_SIZE 18
#define MSG_PUT_STREAM_PEERSLIST_HEAD 14
#define MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD 22
#define MSG_SET_STREAM_ORIGINATOR_SIZE 86
#define MSG_PUT_STREAM_HEADER_HEAD 28  // also MSG_NEW_RESOURCE_HEADER
#define MSG_EXCHANGE_BLOCK_INFO_HEAD 8
#define MSG_GET_PEER_INFO_SIZE 4
#define MSG_GET_BLOCK_INFO_SIZE 4
#define MSG_PUT_PEER_INFO_SIZE 44
#define MSG_PUT_PEER_INFO_BROKER_SIZE 52
#define MSG_GET_BLOCK_DATA_HEAD 12
#define MSG_PUT_BLOCK_DATA_HEAD 13
#define MSG_PUT_BLOCK_DATA_OFFSET_HEAD 12
#define MSG_SYNC_TIME_SIZE 24
#define MSG_EXCHANGE_ADDRESS_SIZE 24
#define MSG_PEER_MASTER_SIZE 8  // 80, 81, 82
#define MSG_CANCEL_BLOCK_HEAD 8

// Broker reason that tells the requester to proceed.
#define MSG_DENY_PROCEED 0x00010102u
// Reason of a peer's refusal: the requested stream id is not the channel's.
#define MSG_DENY_WRONG_STREAM 2u

// ---- byte access ---------------------------------------------------------
// The core's one set of wire accessors: be* read and write a big-endian
// integer at a byte position; raw* copy a value that is held in network
// order (addresses, ports) unchanged. Callers check the length first.

static inline uint16_t be16_get(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t be32_get(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void be16_put(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
static inline void be32_put(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
// A value held in network order, copied as it is.
static inline uint32_t raw32_get(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
static inline uint16_t raw16_get(const uint8_t* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
static inline void raw32_put(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
static inline void raw16_put(uint8_t* p, uint16_t v) { __builtin_memcpy(p, &v, 2); }

// The 64-bit value with its eight bytes reversed.
uint64_t hton64(uint64_t value);

// msgLen of a received message (bytes 0-1 in host order) and the two in-place
// conversions of the length field.
uint16_t msg_len_host(const uint8_t* msg);
void msg_len_to_host(uint8_t* msg);
void msg_len_to_net(uint8_t* msg);

// ---- headers and shared records -----------------------------------------

struct msg_header {
  uint16_t msgLen;
  uint8_t version;
  uint8_t msgType;
};

struct msg_header_broker {
  uint16_t msgLen;
  uint8_t peerID[8];
  uint8_t version;
  uint8_t msgType;
};

// Type of a message, or -1 when it is too short to hold its header.
int msg_type(const uint8_t* msg, size_t len);
int msg_type_broker(const uint8_t* msg, size_t len);
int msg_header_read(const uint8_t* msg, size_t len, msg_header* h);
int msg_header_broker_read(const uint8_t* msg, size_t len, msg_header_broker* h);
// Write a header with version 1; msgLen in network order.
void msg_header_put(uint8_t* buf, uint16_t msgLen, uint8_t msgType);
void msg_header_broker_put(uint8_t* buf, uint16_t msgLen, const uint8_t peerID[8], uint8_t msgType);

void peerAddr_put(uint8_t* p, const peerAddr* a);
void peerAddr_get(const uint8_t* p, peerAddr* a);
void stream_info_put(uint8_t* p, const stream_info* s);
void stream_info_get(const uint8_t* p, stream_info* s);
// Swaps the seven fields in place (serves both directions).
void stream_info_ntoh(stream_info* sinfo);
void peer_info_put(uint8_t* p, const peer_info* pi);
void peer_info_get(const uint8_t* p, peer_info* pi);

// ---- bodies ----------------------------------------------------------------

struct msg_accept {  // peer form
  uint16_t version;
  uint16_t keepAlive;
  uint32_t reserved;  // the accepting channel's stream id; 0 for none
  uint8_t peerID[8];
  int hasPeerID;  // reader: 1 when the message carries peerID (20 bytes)
};

struct msg_deny {
  uint32_t reason;
  uint32_t reserved;  // peer form only
};

// MSG_CONNECT and MSG_GET_STREAM_HEADER.
struct msg_connect {
  uint32_t streamID;
  peerAddr addr;
  uint16_t version;
  uint8_t key[SPEER_KEY_SIZE];
};

struct msg_quit {  // both forms
  uint32_t streamID;
  uint8_t peerID[8];
  uint8_t peerIDQuit[8];
};

struct msg_put_peerid {
  uint8_t peerID[8];
};

struct msg_start_stream {  // both forms
  uint32_t streamID;
  uint8_t userID[8];
  uint8_t peerID[8];
  uint8_t sessKey[8];
  uint32_t ipExternal;    // network order
  uint16_t portExternal;  // network order
  uint32_t ipInternal;    // network order
  uint16_t portInternal;  // network order
  uint16_t linkType;
  uint32_t ipSN;    // network order
  uint16_t portSN;  // network order
  uint16_t version;
};

typedef msg_start_stream msg_start_stream_broker;  // the same fields behind msg_header_broker

struct msg_get_stream_peerslist {
  uint32_t streamID;
  uint16_t version;
};

struct msg_put_stream_peerslist {
  uint32_t streamID;
  uint32_t ipSN;    // network order
  uint16_t portSN;  // network order
  int32_t count;    // reader: whole records behind the head
  const uint8_t* records;  // reader: the first record inside the message
};

struct msg_set_stream_originator {
  msg_start_stream start;
  stream_info streamInfo;
};

// MSG_PUT_RESOURCE_HEADER and MSG_NEW_RESOURCE_HEADER.
struct msg_put_stream_header {
  stream_info streamInfo;
  int32_t sizeHeader;
  const uint8_t* header;
};

struct msg_exchange_block_info {
  uint32_t blockStart;
  int32_t mapLen;
  const uint8_t* map;
};

struct msg_get_block_data {
  uint32_t blockStart;
  uint32_t blockDiscard;
  int32_t mapLen;
  const uint8_t* map;
};

struct msg_put_block_data {
  uint32_t blockStart;
  uint32_t blockSize;
  uint8_t queueSize;
  int32_t dataLen;
  const uint8_t* data;
};

struct msg_put_block_data_offset {
  uint32_t blockStart;
  uint32_t blockOff_queueSize;  // offset << 8 | queue size
  int32_t dataLen;
  const uint8_t* data;
};
static inline uint32_t msg_block_offset(uint32_t blockOff_queueSize) { return blockOff_queueSize >> 8; }
static inline uint8_t msg_block_queue(uint32_t blockOff_queueSize) { return (uint8_t)blockOff_queueSize; }

struct msg_cancel_block {
  uint32_t blockStart;
  int32_t mapLen;
  const uint8_t* map;
};

struct msg_sync_time_broker {
  uint32_t T1, T2, T3;
};

struct msg_exchange_address_broker {
  uint32_t ipExternal;    // network order
  uint16_t portExternal;  // network order
  uint32_t ipInternal;    // network order
  uint16_t portInternal;  // network order
};

// Master-election messages (80, 81, 82): one 32-bit value.
struct msg_peer_master {
  uint32_t value;
};

// ---- writers ---------------------------------------------------------------
// The broker forms take the peer id of the header. Each returns the length
// written or -1.

int msg_accept_write(uint8_t* buf, size_t cap, const msg_accept* m);
int msg_deny_write(uint8_t* buf, size_t cap, const msg_deny* m);
int msg_deny_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const msg_deny* m);
// type: MSG_CONNECT or MSG_GET_STREAM_HEADER.
int msg_connect_write(uint8_t* buf, size_t cap, uint8_t type, const msg_connect* m);
int msg_quit_write(uint8_t* buf, size_t cap, const msg_quit* m);
int msg_quit_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const msg_quit* m);
int msg_put_peerid_write(uint8_t* buf, size_t cap, const msg_put_peerid* m);
int msg_start_stream_write(uint8_t* buf, size_t cap, const msg_start_stream* m);
int msg_start_stream_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                  const msg_start_stream* m);
int msg_get_stream_peerslist_write(uint8_t* buf, size_t cap, const msg_get_stream_peerslist* m);
int msg_get_stream_peerslist_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                          const msg_get_stream_peerslist* m);
// Writes the head and n records from addrs.
int msg_put_stream_peerslist_write(uint8_t* buf, size_t cap, const msg_put_stream_peerslist* m,
                                   const peerAddr* addrs, int n);
int msg_put_stream_peerslist_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                          const msg_put_stream_peerslist* m, const peerAddr* addrs,
                                          int n);
int msg_set_stream_originator_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                    const msg_set_stream_originator* m);
// type: MSG_PUT_RESOURCE_HEADER or MSG_NEW_RESOURCE_HEADER.
int msg_put_stream_header_write(uint8_t* buf, size_t cap, uint8_t type, const msg_put_stream_header* m);
// Header-only messages (MSG_GET_BLOCK_INFO, MSG_GET_PEER_INFO).
int msg_empty_write(uint8_t* buf, size_t cap, uint8_t type);
int msg_exchange_block_info_write(uint8_t* buf, size_t cap, const msg_exchange_block_info* m);
int msg_get_block_data_write(uint8_t* buf, size_t cap, const msg_get_block_data* m);
int msg_put_block_data_write(uint8_t* buf, size_t cap, const msg_put_block_data* m);
int msg_put_block_data_offset_write(uint8_t* buf, size_t cap, const msg_put_block_data_offset* m);
int msg_put_peer_info_write(uint8_t* buf, size_t cap, const peer_info* m);
int msg_put_peer_info_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const peer_info* m);
int msg_cancel_block_write(uint8_t* buf, size_t cap, const msg_cancel_block* m);
int msg_sync_time_write(uint8_t* buf, size_t cap, const uint8_t ident[8], const msg_sync_time_broker* m);
int msg_exchange_address_write(uint8_t* buf, size_t cap, const uint8_t ident[8],
                               const msg_exchange_address_broker* m);
// type: MSG_PUT_PEERPRIORITY, MSG_PUT_PEERMASTER or MSG_PUT_HAVEMASTER.
int msg_peer_master_write(uint8_t* buf, size_t cap, uint8_t type, const msg_peer_master* m);

// ---- readers ---------------------------------------------------------------
// Each returns 0, or -1 when len is below the fixed part. Readers do not test
// the type byte; speer_msg_parse below dispatches on it.

int msg_accept_read(const uint8_t* msg, size_t len, msg_accept* m);
int msg_deny_read(const uint8_t* msg, size_t len, msg_deny* m);
int msg_deny_broker_read(const uint8_t* msg, size_t len, msg_deny* m);
int msg_connect_read(const uint8_t* msg, size_t len, msg_connect* m);
int msg_quit_read(const uint8_t* msg, size_t len, msg_quit* m);
int msg_quit_broker_read(const uint8_t* msg, size_t len, msg_quit* m);
int msg_put_peerid_read(const uint8_t* msg, size_t len, msg_put_peerid* m);
int msg_start_stream_read(const uint8_t* msg, size_t len, msg_start_stream* m);
int msg_start_stream_broker_read(const uint8_t* msg, size_t len, msg_start_stream* m);
int msg_get_stream_peerslist_read(const uint8_t* msg, size_t len, msg_get_stream_peerslist* m);
int msg_get_stream_peerslist_broker_read(const uint8_t* msg, size_t len, msg_get_stream_peerslist* m);
int msg_put_stream_peerslist_read(const uint8_t* msg, size_t len, msg_put_stream_peerslist* m);
int msg_put_stream_peerslist_broker_read(const uint8_t* msg, size_t len, msg_put_stream_peerslist* m);
// Record i (0 <= i < count) of a list read above.
int msg_put_stream_peerslist_record(const msg_put_stream_peerslist* m, int i, peerAddr* a);
int msg_set_stream_originator_read(const uint8_t* msg, size_t len, msg_set_stream_originator* m);
int msg_put_stream_header_read(const uint8_t* msg, size_t len, msg_put_stream_header* m);
int msg_exchange_block_info_read(const uint8_t* msg, size_t len, msg_exchange_block_info* m);
int msg_get_block_data_read(const uint8_t* msg, size_t len, msg_get_block_data* m);
int msg_put_block_data_read(const uint8_t* msg, size_t len, msg_put_block_data* m);
int msg_put_block_data_offset_read(const uint8_t* msg, size_t len, msg_put_block_data_offset* m);
int msg_put_peer_info_read(const uint8_t* msg, size_t len, peer_info* m);
int msg_put_peer_info_broker_read(const uint8_t* msg, size_t len, peer_info* m);
int msg_cancel_block_read(const uint8_t* msg, size_t len, msg_cancel_block* m);
int msg_sync_time_read(const uint8_t* msg, size_t len, msg_sync_time_broker* m);
int msg_exchange_address_read(const uint8_t* msg, size_t len, msg_exchange_address_broker* m);
int msg_peer_master_read(const uint8_t* msg, size_t len, msg_peer_master* m);

// Any message of either form, decoded by its type.
struct speer_msg {
  int type;
  int broker;  // 1 when read behind msg_header_broker
  uint8_t peerID[8];  // broker form: the header's peer id
  union {
    msg_accept accept;
    msg_deny deny;
    msg_connect connect;
    msg_quit quit;
    msg_put_peerid putPeerID;
    msg_start_stream start;
    msg_get_stream_peerslist getPeers;
    msg_put_stream_peerslist putPeers;
    msg_set_stream_originator originator;
    msg_put_stream_header header;
    msg_exchange_block_info blockInfo;
    msg_get_block_data getBlock;
    msg_put_block_data putBlock;
    msg_put_block_data_offset putBlockOffset;
    peer_info peerInfo;
    msg_cancel_block cancel;
    msg_sync_time_broker syncTime;
    msg_exchange_address_broker exchangeAddress;
    msg_peer_master master;
  } u;
};

// Least length of a message of this type and form that a reader takes; -1
// for a type the form does not have.
int speer_msg_min_len(int type, int broker);
// Decodes msg (len bytes) of the given form. 0, or -1 when the message is
// shorter than its header or its fixed part, or the type is unknown.
int speer_msg_parse(const uint8_t* msg, size_t len, int broker, speer_msg* out);
// Writes a decoded message back into bytes with the writer of its type and
// form: the header (version 1, msgLen in network order), then the body.
// Reading and writing again gives the same bytes up to the fixed layout's
// length, except what the reader does not keep, which is written as zero:
// the four bytes of a broker MSG_DENY before its reason, and the peer id of
// an accept read without one (the accept is written whole, 20 bytes). The
// broker form of MSG_ACCEPT is written as its header alone. buf must not
// overlap the message m was read from (its maps, data and records point
// there). Returns the length, or -1 when cap is too small or the form has no
// such type.
int speer_msg_write(uint8_t* buf, size_t cap, const speer_msg* m);

#endif
