// The peer and broker message format: byte access, the two headers and the
// shared records, one writer and one reader per message body, and the
// dispatch pair speer_msg_parse / speer_msg_write over every type and form.
#include "speer-io.h"

#include <string.h>

// Swaps all eight bytes whatever the host order is, so 0x0102030405060708 comes back as
// 0x0807060504030201.
uint64_t hton64(uint64_t value) { return __builtin_bswap64(value); }

// Reads the length field in whatever byte order it holds now. It gives the true length only after
// msg_len_to_host has rewritten the first two bytes of this same buffer.
uint16_t msg_len_host(const uint8_t* msg) { return raw16_get(msg); }
// Rewrites the two-byte length field in place, from big-endian to host order. On a little-endian
// host each call swaps the bytes, so a second call with no msg_len_to_net in between turns the
// field back to wire order.
void msg_len_to_host(uint8_t* msg) { raw16_put(msg, be16_get(msg)); }
// Inverse of msg_len_to_host: takes the host-order length from the first two bytes and stores it
// back big-endian, ready to send.
void msg_len_to_net(uint8_t* msg) {
  uint16_t v = raw16_get(msg);
  be16_put(msg, v);
}

// ---- headers and shared records -----------------------------------------

int msg_type(const uint8_t* msg, size_t len) {
  // Plain header layout: bytes 0-1 length, byte 2 version, byte 3 type. Returns the type byte, or
  // -1 for a null buffer or one shorter than the header; no other byte is checked.
  return (msg && len >= MSG_HEADER_SIZE) ? msg[3] : -1;
}

// The broker header puts an 8-byte peer ID at bytes 2-9, which moves the version to byte 10 and
// the type to byte 11.
int msg_type_broker(const uint8_t* msg, size_t len) {
  return (msg && len >= MSG_HEADER_BROKER_SIZE) ? msg[11] : -1;
}

// Fills h from a received buffer of len bytes. Returns -1 for a null buffer, one shorter than the
// header, or one longer than MSG_MAX_SIZE.
int msg_header_read(const uint8_t* msg, size_t len, msg_header* h) {
  if (!msg || len < MSG_HEADER_SIZE || len > MSG_MAX_SIZE) return -1;
  // msgLen is taken from the caller's len, not from the length field in bytes 0-1, so a mismatch
  // between the two is not detected here.
  h->msgLen = (uint16_t)len;
  h->version = msg[2];
  h->msgType = msg[3];
  return 0;
}

// Same as msg_header_read for the 12-byte broker header; the peer ID is copied out as 8 raw bytes.
int msg_header_broker_read(const uint8_t* msg, size_t len, msg_header_broker* h) {
  if (!msg || len < MSG_HEADER_BROKER_SIZE || len > MSG_MAX_SIZE) return -1;
  h->msgLen = (uint16_t)len;
  memcpy(h->peerID, msg + 2, 8);
  h->version = msg[10];
  h->msgType = msg[11];
  return 0;
}

// Writes the 4-byte plain header with the version byte always set to MSG_HEADER_VERSION. Nothing
// is checked here, so callers must confirm there is room first.
void msg_header_put(uint8_t* buf, uint16_t msgLen, uint8_t msgType) {
  be16_put(buf, msgLen);
  buf[2] = MSG_HEADER_VERSION;
  buf[3] = msgType;
}

// Broker counterpart. peerID must point at 8 readable bytes, because it is copied without a null
// check.
void msg_header_broker_put(uint8_t* buf, uint16_t msgLen, const uint8_t peerID[8], uint8_t msgType) {
  be16_put(buf, msgLen);
  memcpy(buf + 2, peerID, 8);
  buf[10] = MSG_HEADER_VERSION;
  buf[11] = msgType;
}

// Lays out a 28-byte address record: peer ID at 0, external address at 8-13, internal address at
// 14-19, link type at 20, SN address at 22-27.
void peerAddr_put(uint8_t* p, const peerAddr* a) {
  memcpy(p, a->peerID, 8);
  // Addresses, ports and link type go through raw32/raw16, which store the struct's bytes without
  // swapping. They reach the wire in whatever order the struct already holds them, and
  // peerAddr_get reads them back the same way.
  raw32_put(p + 8, a->ipExternal);
  raw16_put(p + 12, a->portExternal);
  raw32_put(p + 14, a->ipInternal);
  raw16_put(p + 18, a->portInternal);
  raw16_put(p + 20, a->linkType);
  raw32_put(p + 22, a->ipSN);
  raw16_put(p + 26, a->portSN);
}

// Mirrors peerAddr_put offset for offset, so a put followed by a get returns the same field
// values.
void peerAddr_get(const uint8_t* p, peerAddr* a) {
  memcpy(a->peerID, p, 8);
  a->ipExternal = raw32_get(p + 8);
  a->portExternal = raw16_get(p + 12);
  a->ipInternal = raw32_get(p + 14);
  a->portInternal = raw16_get(p + 18);
  a->linkType = raw16_get(p + 20);
  a->ipSN = raw32_get(p + 22);
  a->portSN = raw16_get(p + 26);
}

// Packs a 24-byte stream description with every field big-endian: four 32-bit values at 0-15, two
// 16-bit values at 16-19, and blockStart at 20.
void stream_info_put(uint8_t* p, const stream_info* s) {
  // type is read with load() and restored with store(), so it is an atomic field; the other fields
  // are plain copies.
  be32_put(p, s->type.load());
  be32_put(p + 4, s->bps);
  be32_put(p + 8, s->blockSize);
  be32_put(p + 12, s->blockTime);
  be16_put(p + 16, s->blockBufferRatio);
  be16_put(p + 18, s->blockBufferSize);
  be32_put(p + 20, s->blockStart);
}

// Inverse of stream_info_put, using the same offsets and big-endian order.
void stream_info_get(const uint8_t* p, stream_info* s) {
  s->type.store(be32_get(p));
  s->bps = be32_get(p + 4);
  s->blockSize = be32_get(p + 8);
  s->blockTime = be32_get(p + 12);
  s->blockBufferRatio = be16_get(p + 16);
  s->blockBufferSize = be16_get(p + 18);
  s->blockStart = be32_get(p + 20);
}

// Byte-swaps every field of a stream_info in place. It suits a struct whose bytes were copied
// straight from the wire instead of decoded with stream_info_get. Running it twice restores the
// original values, and on a struct already filled by stream_info_get it would swap them.
void stream_info_ntoh(stream_info* s) {
  s->type.store(__builtin_bswap32(s->type.load()));
  s->bps = __builtin_bswap32(s->bps);
  s->blockSize = __builtin_bswap32(s->blockSize);
  s->blockTime = __builtin_bswap32(s->blockTime);
  s->blockBufferRatio = __builtin_bswap16(s->blockBufferRatio);
  s->blockBufferSize = __builtin_bswap16(s->blockBufferSize);
  s->blockStart = __builtin_bswap32(s->blockStart);
}

// Packs a 40-byte peer status record, big-endian throughout: streamID at 0, four 16-bit fields at
// 4-11, then seven 32-bit rates, sums, bands and health from 12 to 39.
void peer_info_put(uint8_t* p, const peer_info* pi) {
  be32_put(p, pi->streamID);
  be16_put(p + 4, pi->version);
  be16_put(p + 6, pi->flags);
  be16_put(p + 8, pi->peers);
  be16_put(p + 10, pi->layer);
  be32_put(p + 12, pi->uploadRate);
  be32_put(p + 16, pi->downloadRate);
  be32_put(p + 20, pi->uploadSum);
  be32_put(p + 24, pi->downloadSum);
  be32_put(p + 28, pi->uploadBand);
  be32_put(p + 32, pi->downloadBand);
  be32_put(p + 36, pi->health);
}

// Mirror of peer_info_put at the same offsets.
void peer_info_get(const uint8_t* p, peer_info* pi) {
  pi->streamID = be32_get(p);
  pi->version = be16_get(p + 4);
  pi->flags = be16_get(p + 6);
  pi->peers = be16_get(p + 8);
  pi->layer = be16_get(p + 10);
  pi->uploadRate = be32_get(p + 12);
  pi->downloadRate = be32_get(p + 16);
  pi->uploadSum = be32_get(p + 20);
  pi->downloadSum = be32_get(p + 24);
  pi->uploadBand = be32_get(p + 28);
  pi->downloadBand = be32_get(p + 32);
  pi->health = be32_get(p + 36);
}

// ---- writers ---------------------------------------------------------------

namespace {

// Room check shared by the writers: the whole message must fit in cap and in
// the 16-bit length.
inline bool room(const uint8_t* buf, size_t cap, size_t need) {
  // Both limits must hold. Keeping need within MSG_MAX_SIZE keeps the cast to the uint16_t length
  // in the header writers in range, and a null buf fails here before anything is written.
  return buf && need <= cap && need <= MSG_MAX_SIZE;
}

// Body of the start request at offset o (both forms).
void start_put(uint8_t* p, const msg_start_stream* m) {
  // The request body is 50 bytes. It holds streamID at 0, user, peer and session IDs at 4-27, the
  // external address at 28-33, the internal address at 34-39, linkType at 40, the SN address at
  // 42-47 and version at 48-49. IDs and addresses are raw bytes; streamID, linkType and version
  // are big-endian.
  be32_put(p, m->streamID);
  memcpy(p + 4, m->userID, 8);
  memcpy(p + 12, m->peerID, 8);
  memcpy(p + 20, m->sessKey, 8);
  raw32_put(p + 28, m->ipExternal);
  raw16_put(p + 32, m->portExternal);
  raw32_put(p + 34, m->ipInternal);
  raw16_put(p + 38, m->portInternal);
  be16_put(p + 40, m->linkType);
  raw32_put(p + 42, m->ipSN);
  raw16_put(p + 46, m->portSN);
  be16_put(p + 48, m->version);
}

// Inverse of start_put, with identical offsets and byte orders for each field.
void start_get(const uint8_t* p, msg_start_stream* m) {
  m->streamID = be32_get(p);
  memcpy(m->userID, p + 4, 8);
  memcpy(m->peerID, p + 12, 8);
  memcpy(m->sessKey, p + 20, 8);
  m->ipExternal = raw32_get(p + 28);
  m->portExternal = raw16_get(p + 32);
  m->ipInternal = raw32_get(p + 34);
  m->portInternal = raw16_get(p + 38);
  m->linkType = be16_get(p + 40);
  m->ipSN = raw32_get(p + 42);
  m->portSN = raw16_get(p + 46);
  m->version = be16_get(p + 48);
}

// Writes the 10-byte list head: a big-endian streamID, then the SN address and port as raw bytes.
void peers_head_put(uint8_t* p, const msg_put_stream_peerslist* m) {
  be32_put(p, m->streamID);
  raw32_put(p + 4, m->ipSN);
  raw16_put(p + 8, m->portSN);
}

int peers_write(uint8_t* buf, size_t cap, const uint8_t* peerID, const msg_put_stream_peerslist* m,
                const peerAddr* addrs, int n) {
  // A negative count, or a missing array when there are records to write, fails before any byte of
  // buf is touched.
  if (n < 0 || (n > 0 && !addrs)) return -1;
  // A null peerID selects the plain header and head size; a non-null one selects the broker form.
  size_t head = peerID ? MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD : MSG_PUT_STREAM_PEERSLIST_HEAD;
  // The length is the fixed head plus one PEER_ADDR_SIZE record per address. For n = 3 that is
  // head + 3 * PEER_ADDR_SIZE, and n = 0 gives a head-only message.
  size_t len = head + (size_t)n * PEER_ADDR_SIZE;
  if (!room(buf, cap, len)) return -1;
  if (peerID)
    msg_header_broker_put(buf, (uint16_t)len, peerID, MSG_PUT_STREAM_PEERSLIST);
  else
    msg_header_put(buf, (uint16_t)len, MSG_PUT_STREAM_PEERSLIST);
  // The 10-byte list head sits at the end of the fixed head, directly after whichever header was
  // written. That puts it at head - 10 in both forms, with the records starting at head.
  peers_head_put(buf + head - 10, m);
  // Records are packed back to back with peerAddr_put, with record i at head + i * PEER_ADDR_SIZE.
  for (int i = 0; i < n; ++i) peerAddr_put(buf + head + (size_t)i * PEER_ADDR_SIZE, &addrs[i]);
  return (int)len;
}

// A message with a fixed head followed by a map or data of n bytes.
int tail_write(uint8_t* buf, size_t cap, size_t head, uint8_t type, const uint8_t* tail, int32_t n) {
  // The count and tail pointer are checked before the room check, so bad input writes nothing.
  if (n < 0 || (n > 0 && !tail)) return -1;
  size_t len = head + (size_t)n;
  if (!room(buf, cap, len)) return -1;
  // Only the header and the tail are written here. The fixed fields between byte 4 and head are
  // left to the caller, which fills them only when the result is positive.
  msg_header_put(buf, (uint16_t)len, type);
  // memmove allows the tail to overlap buf already, for example a received map or block being
  // rewritten in place.
  if (n > 0) memmove(buf + head, tail, (size_t)n);
  return (int)len;
}

}  // namespace

// The full accept is 20 bytes: version at 4, keepAlive at 6, reserved at 8-11, peer ID at 12-19.
// This writer always produces the full form, while msg_accept_read also takes a shorter one.
int msg_accept_write(uint8_t* buf, size_t cap, const msg_accept* m) {
  if (!room(buf, cap, MSG_ACCEPT_SIZE)) return -1;
  msg_header_put(buf, MSG_ACCEPT_SIZE, MSG_ACCEPT);
  be16_put(buf + 4, m->version);
  be16_put(buf + 6, m->keepAlive);
  be32_put(buf + 8, m->reserved);
  memcpy(buf + 12, m->peerID, 8);
  return MSG_ACCEPT_SIZE;
}

int msg_deny_write(uint8_t* buf, size_t cap, const msg_deny* m) {
  if (!room(buf, cap, MSG_DENY_SIZE)) return -1;
  msg_header_put(buf, MSG_DENY_SIZE, MSG_DENY);
  be32_put(buf + 4, m->reason);
  be32_put(buf + 8, m->reserved);
  return MSG_DENY_SIZE;
}

int msg_deny_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const msg_deny* m) {
  // A broker deny is the header, four zero bytes at 12-15 and the reason at 16; the reserved field
  // of m is not sent in this form.
  if (!room(buf, cap, MSG_DENY_BROKER_MIN)) return -1;
  msg_header_broker_put(buf, MSG_DENY_BROKER_MIN, peerID, MSG_DENY);
  memset(buf + 12, 0, 4);
  be32_put(buf + 16, m->reason);
  return MSG_DENY_BROKER_MIN;
}

// One layout serves whatever type is passed in, and the dispatcher uses it for MSG_CONNECT and
// MSG_GET_STREAM_HEADER. The body holds streamID at 4, the 28-byte address record at 8-35, version
// at 36 and the key from 38.
int msg_connect_write(uint8_t* buf, size_t cap, uint8_t type, const msg_connect* m) {
  if (!room(buf, cap, MSG_CONNECT_SIZE)) return -1;
  msg_header_put(buf, MSG_CONNECT_SIZE, type);
  be32_put(buf + 4, m->streamID);
  peerAddr_put(buf + 8, &m->addr);
  be16_put(buf + 36, m->version);
  memcpy(buf + 38, m->key, SPEER_KEY_SIZE);
  return MSG_CONNECT_SIZE;
}

int msg_quit_write(uint8_t* buf, size_t cap, const msg_quit* m) {
  if (!room(buf, cap, MSG_QUIT_SIZE)) return -1;
  // Plain quit: streamID at 4, the sender's peer ID at 8-15, and the quitting peer's ID at 16-23.
  msg_header_put(buf, MSG_QUIT_SIZE, MSG_QUIT);
  be32_put(buf + 4, m->streamID);
  memcpy(buf + 8, m->peerID, 8);
  memcpy(buf + 16, m->peerIDQuit, 8);
  return MSG_QUIT_SIZE;
}

int msg_quit_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const msg_quit* m) {
  if (!room(buf, cap, MSG_QUIT_BROKER_SIZE)) return -1;
  // Same body as msg_quit_write, shifted by the 8 extra broker header bytes so that every field
  // moves up by 8.
  msg_header_broker_put(buf, MSG_QUIT_BROKER_SIZE, peerID, MSG_QUIT);
  be32_put(buf + 12, m->streamID);
  memcpy(buf + 16, m->peerID, 8);
  memcpy(buf + 24, m->peerIDQuit, 8);
  return MSG_QUIT_BROKER_SIZE;
}

int msg_put_peerid_write(uint8_t* buf, size_t cap, const msg_put_peerid* m) {
  if (!room(buf, cap, MSG_PUT_PEERID_SIZE)) return -1;
  msg_header_put(buf, MSG_PUT_PEERID_SIZE, MSG_PUT_PEERID);
  memcpy(buf + 4, m->peerID, 8);
  return MSG_PUT_PEERID_SIZE;
}

int msg_start_stream_write(uint8_t* buf, size_t cap, const msg_start_stream* m) {
  if (!room(buf, cap, MSG_START_STREAM_SIZE)) return -1;
  msg_header_put(buf, MSG_START_STREAM_SIZE, MSG_START_STREAM);
  // The 50-byte request body follows the 4-byte plain header.
  start_put(buf + 4, m);
  return MSG_START_STREAM_SIZE;
}

int msg_start_stream_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                  const msg_start_stream* m) {
  if (!room(buf, cap, MSG_START_STREAM_BROKER_SIZE)) return -1;
  msg_header_broker_put(buf, MSG_START_STREAM_BROKER_SIZE, peerID, MSG_START_STREAM);
  // Here the body starts after the 12-byte broker header; apart from that offset the two forms are
  // identical.
  start_put(buf + 12, m);
  return MSG_START_STREAM_BROKER_SIZE;
}

int msg_get_stream_peerslist_write(uint8_t* buf, size_t cap, const msg_get_stream_peerslist* m) {
  if (!room(buf, cap, MSG_GET_STREAM_PEERSLIST_SIZE)) return -1;
  msg_header_put(buf, MSG_GET_STREAM_PEERSLIST_SIZE, MSG_GET_STREAM_PEERSLIST);
  // Body: a big-endian streamID at 4 and the version at 8.
  be32_put(buf + 4, m->streamID);
  be16_put(buf + 8, m->version);
  return MSG_GET_STREAM_PEERSLIST_SIZE;
}

int msg_get_stream_peerslist_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                          const msg_get_stream_peerslist* m) {
  if (!room(buf, cap, MSG_GET_STREAM_PEERSLIST_BROKER_SIZE)) return -1;
  msg_header_broker_put(buf, MSG_GET_STREAM_PEERSLIST_BROKER_SIZE, peerID, MSG_GET_STREAM_PEERSLIST);
  be32_put(buf + 12, m->streamID);
  be16_put(buf + 16, m->version);
  return MSG_GET_STREAM_PEERSLIST_BROKER_SIZE;
}

int msg_put_stream_peerslist_write(uint8_t* buf, size_t cap, const msg_put_stream_peerslist* m,
                                   const peerAddr* addrs, int n) {
  // Passing a null peerID makes peers_write use the plain header.
  return peers_write(buf, cap, nullptr, m, addrs, n);
}

int msg_put_stream_peerslist_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                          const msg_put_stream_peerslist* m, const peerAddr* addrs,
                                          int n) {
  // The broker form needs a peer ID for its header. Without this check a null would reach
  // peers_write and silently select the plain form.
  if (!peerID) return -1;
  return peers_write(buf, cap, peerID, m, addrs, n);
}

int msg_set_stream_originator_write(uint8_t* buf, size_t cap, const uint8_t peerID[8],
                                    const msg_set_stream_originator* m) {
  if (!room(buf, cap, MSG_SET_STREAM_ORIGINATOR_SIZE)) return -1;
  msg_header_broker_put(buf, MSG_SET_STREAM_ORIGINATOR_SIZE, peerID, MSG_SET_STREAM_ORIGINATOR);
  // This is a broker-only message. The 50-byte start body fills bytes 12-61, and stream_info
  // follows directly at 62 (12 + 50), ending at byte 86.
  start_put(buf + 12, &m->start);
  stream_info_put(buf + 62, &m->streamInfo);
  return MSG_SET_STREAM_ORIGINATOR_SIZE;
}

int msg_put_stream_header_write(uint8_t* buf, size_t cap, uint8_t type, const msg_put_stream_header* m) {
  // A negative size fails, and a null header pointer is accepted only when there is nothing to
  // copy.
  if (m->sizeHeader < 0 || (m->sizeHeader > 0 && !m->header)) return -1;
  size_t len = MSG_PUT_STREAM_HEADER_HEAD + (size_t)m->sizeHeader;
  if (!room(buf, cap, len)) return -1;
  msg_header_put(buf, (uint16_t)len, type);
  stream_info_put(buf + 4, &m->streamInfo);
  // The opaque header bytes follow stream_info, which occupies bytes 4-27. memmove allows them to
  // lie inside buf already.
  if (m->sizeHeader > 0) memmove(buf + MSG_PUT_STREAM_HEADER_HEAD, m->header, (size_t)m->sizeHeader);
  return (int)len;
}

// A header-only message of the given type, exactly four bytes long; the dispatcher uses it for the
// request types that have no body.
int msg_empty_write(uint8_t* buf, size_t cap, uint8_t type) {
  if (!room(buf, cap, MSG_HEADER_SIZE)) return -1;
  msg_header_put(buf, MSG_HEADER_SIZE, type);
  return MSG_HEADER_SIZE;
}

int msg_exchange_block_info_write(uint8_t* buf, size_t cap, const msg_exchange_block_info* m) {
  int len = tail_write(buf, cap, MSG_EXCHANGE_BLOCK_INFO_HEAD, MSG_EXCHANGE_BLOCK_INFO, m->map, m->mapLen);
  // blockStart at 4 is written only after tail_write succeeded, so a failed call leaves buf
  // unchanged.
  if (len > 0) be32_put(buf + 4, m->blockStart);
  return len;
}

int msg_get_block_data_write(uint8_t* buf, size_t cap, const msg_get_block_data* m) {
  int len = tail_write(buf, cap, MSG_GET_BLOCK_DATA_HEAD, MSG_GET_BLOCK_DATA, m->map, m->mapLen);
  if (len > 0) {
    be32_put(buf + 4, m->blockStart);
    be32_put(buf + 8, m->blockDiscard);
  }
  return len;
}

int msg_put_block_data_write(uint8_t* buf, size_t cap, const msg_put_block_data* m) {
  int len = tail_write(buf, cap, MSG_PUT_BLOCK_DATA_HEAD, MSG_PUT_BLOCK_DATA, m->data, m->dataLen);
  if (len > 0) {
    be32_put(buf + 4, m->blockStart);
    be32_put(buf + 8, m->blockSize);
    // queueSize takes a single byte at 12, and the data starts at MSG_PUT_BLOCK_DATA_HEAD.
    buf[12] = m->queueSize;
  }
  return len;
}

int msg_put_block_data_offset_write(uint8_t* buf, size_t cap, const msg_put_block_data_offset* m) {
  int len = tail_write(buf, cap, MSG_PUT_BLOCK_DATA_OFFSET_HEAD, MSG_PUT_BLOCK_DATA_OFFSET, m->data,
                       m->dataLen);
  if (len > 0) {
    be32_put(buf + 4, m->blockStart);
    // Unlike msg_put_block_data_write, bytes 8-11 hold one big-endian 32-bit blockOff_queueSize
    // instead of blockSize and a separate queue byte.
    be32_put(buf + 8, m->blockOff_queueSize);
  }
  return len;
}

int msg_put_peer_info_write(uint8_t* buf, size_t cap, const peer_info* m) {
  if (!room(buf, cap, MSG_PUT_PEER_INFO_SIZE)) return -1;
  msg_header_put(buf, MSG_PUT_PEER_INFO_SIZE, MSG_PUT_PEER_INFO);
  peer_info_put(buf + 4, m);
  return MSG_PUT_PEER_INFO_SIZE;
}

int msg_put_peer_info_broker_write(uint8_t* buf, size_t cap, const uint8_t peerID[8], const peer_info* m) {
  if (!room(buf, cap, MSG_PUT_PEER_INFO_BROKER_SIZE)) return -1;
  msg_header_broker_put(buf, MSG_PUT_PEER_INFO_BROKER_SIZE, peerID, MSG_PUT_PEER_INFO);
  // The same 40-byte record as in the plain form, placed after the 12-byte broker header.
  peer_info_put(buf + 12, m);
  return MSG_PUT_PEER_INFO_BROKER_SIZE;
}

int msg_cancel_block_write(uint8_t* buf, size_t cap, const msg_cancel_block* m) {
  int len = tail_write(buf, cap, MSG_CANCEL_BLOCK_HEAD, MSG_CANCEL_BLOCK, m->map, m->mapLen);
  // Same shape as the block info message: blockStart at 4, then the map.
  if (len > 0) be32_put(buf + 4, m->blockStart);
  return len;
}

int msg_sync_time_write(uint8_t* buf, size_t cap, const uint8_t ident[8], const msg_sync_time_broker* m) {
  if (!room(buf, cap, MSG_SYNC_TIME_SIZE)) return -1;
  // ident fills the peer-ID slot of the broker header. The three big-endian timestamps follow at
  // 12, 16 and 20.
  msg_header_broker_put(buf, MSG_SYNC_TIME_SIZE, ident, MSG_SYNC_TIME);
  be32_put(buf + 12, m->T1);
  be32_put(buf + 16, m->T2);
  be32_put(buf + 20, m->T3);
  return MSG_SYNC_TIME_SIZE;
}

int msg_exchange_address_write(uint8_t* buf, size_t cap, const uint8_t ident[8],
                               const msg_exchange_address_broker* m) {
  if (!room(buf, cap, MSG_EXCHANGE_ADDRESS_SIZE)) return -1;
  msg_header_broker_put(buf, MSG_EXCHANGE_ADDRESS_SIZE, ident, MSG_EXCHANGE_ADDRESS);
  // Addresses and ports are copied raw, as in peerAddr_put: the external pair at 12-17 and the
  // internal pair at 18-23.
  raw32_put(buf + 12, m->ipExternal);
  raw16_put(buf + 16, m->portExternal);
  raw32_put(buf + 18, m->ipInternal);
  raw16_put(buf + 22, m->portInternal);
  return MSG_EXCHANGE_ADDRESS_SIZE;
}

int msg_peer_master_write(uint8_t* buf, size_t cap, uint8_t type, const msg_peer_master* m) {
  if (!room(buf, cap, MSG_PEER_MASTER_SIZE)) return -1;
  msg_header_put(buf, MSG_PEER_MASTER_SIZE, type);
  // Shared by the priority and master types: one big-endian value at 4, with the type byte
  // supplied by the caller.
  be32_put(buf + 4, m->value);
  return MSG_PEER_MASTER_SIZE;
}

// ---- readers ---------------------------------------------------------------

namespace {
inline bool fits(const uint8_t* msg, size_t len, size_t need) {
  // Reader counterpart of room: non-null, at least need bytes, and no longer than MSG_MAX_SIZE.
  // That upper bound keeps each tail length derived below in range for int32_t.
  return msg && len >= need && len <= MSG_MAX_SIZE;
}
}  // namespace

int msg_accept_read(const uint8_t* msg, size_t len, msg_accept* m) {
  // Two lengths are accepted: MSG_ACCEPT_MIN without the peer ID and MSG_ACCEPT_SIZE with it.
  if (!fits(msg, len, MSG_ACCEPT_MIN)) return -1;
  m->version = be16_get(msg + 4);
  m->keepAlive = be16_get(msg + 6);
  m->reserved = be32_get(msg + 8);
  // hasPeerID tells the caller which form arrived. The short form still leaves peerID defined, as
  // eight zero bytes.
  m->hasPeerID = len >= MSG_ACCEPT_SIZE;
  if (m->hasPeerID)
    memcpy(m->peerID, msg + 12, 8);
  else
    memset(m->peerID, 0, 8);
  return 0;
}

int msg_deny_read(const uint8_t* msg, size_t len, msg_deny* m) {
  if (!fits(msg, len, MSG_DENY_SIZE)) return -1;
  m->reason = be32_get(msg + 4);
  m->reserved = be32_get(msg + 8);
  return 0;
}

int msg_deny_broker_read(const uint8_t* msg, size_t len, msg_deny* m) {
  if (!fits(msg, len, MSG_DENY_BROKER_MIN)) return -1;
  // The reason is read from 16, past the four padding bytes at 12-15. reserved is set to 0 because
  // the broker form carries none.
  m->reason = be32_get(msg + 16);
  m->reserved = 0;
  return 0;
}

int msg_connect_read(const uint8_t* msg, size_t len, msg_connect* m) {
  // Reads the layout written by msg_connect_write without checking the type byte; speer_msg_parse
  // decides which types reach this reader.
  if (!fits(msg, len, MSG_CONNECT_SIZE)) return -1;
  m->streamID = be32_get(msg + 4);
  peerAddr_get(msg + 8, &m->addr);
  m->version = be16_get(msg + 36);
  memcpy(m->key, msg + 38, SPEER_KEY_SIZE);
  return 0;
}

int msg_quit_read(const uint8_t* msg, size_t len, msg_quit* m) {
  if (!fits(msg, len, MSG_QUIT_SIZE)) return -1;
  m->streamID = be32_get(msg + 4);
  memcpy(m->peerID, msg + 8, 8);
  memcpy(m->peerIDQuit, msg + 16, 8);
  return 0;
}

int msg_quit_broker_read(const uint8_t* msg, size_t len, msg_quit* m) {
  if (!fits(msg, len, MSG_QUIT_BROKER_SIZE)) return -1;
  // Same fields as msg_quit_read, each 8 bytes further on because of the broker header.
  m->streamID = be32_get(msg + 12);
  memcpy(m->peerID, msg + 16, 8);
  memcpy(m->peerIDQuit, msg + 24, 8);
  return 0;
}

int msg_put_peerid_read(const uint8_t* msg, size_t len, msg_put_peerid* m) {
  if (!fits(msg, len, MSG_PUT_PEERID_SIZE)) return -1;
  memcpy(m->peerID, msg + 4, 8);
  return 0;
}

int msg_start_stream_read(const uint8_t* msg, size_t len, msg_start_stream* m) {
  if (!fits(msg, len, MSG_START_STREAM_SIZE)) return -1;
  start_get(msg + 4, m);
  return 0;
}

int msg_start_stream_broker_read(const uint8_t* msg, size_t len, msg_start_stream* m) {
  if (!fits(msg, len, MSG_START_STREAM_BROKER_SIZE)) return -1;
  start_get(msg + 12, m);
  return 0;
}

int msg_get_stream_peerslist_read(const uint8_t* msg, size_t len, msg_get_stream_peerslist* m) {
  if (!fits(msg, len, MSG_GET_STREAM_PEERSLIST_SIZE)) return -1;
  m->streamID = be32_get(msg + 4);
  m->version = be16_get(msg + 8);
  return 0;
}

int msg_get_stream_peerslist_broker_read(const uint8_t* msg, size_t len, msg_get_stream_peerslist* m) {
  if (!fits(msg, len, MSG_GET_STREAM_PEERSLIST_BROKER_SIZE)) return -1;
  m->streamID = be32_get(msg + 12);
  m->version = be16_get(msg + 16);
  return 0;
}

// Shared list reader for both forms, where head is the fixed head length of the form being read.
// No address record is decoded here.
static int peers_read(const uint8_t* msg, size_t len, size_t head, msg_put_stream_peerslist* m) {
  if (!fits(msg, len, head)) return -1;
  // As in peers_write, the 10-byte list head lies directly before the records, at head - 10.
  const uint8_t* p = msg + head - 10;
  m->streamID = be32_get(p);
  m->ipSN = raw32_get(p + 4);
  m->portSN = raw16_get(p + 8);
  // The count is the number of whole records in the tail, and leftover bytes are dropped. For
  // example, head + 2 * PEER_ADDR_SIZE + 5 bytes gives a count of 2.
  m->count = (int32_t)((len - head) / PEER_ADDR_SIZE);
  // records points into msg, so it stays valid only as long as the received buffer does; decode
  // entries with msg_put_stream_peerslist_record.
  m->records = msg + head;
  return 0;
}

int msg_put_stream_peerslist_read(const uint8_t* msg, size_t len, msg_put_stream_peerslist* m) {
  return peers_read(msg, len, MSG_PUT_STREAM_PEERSLIST_HEAD, m);
}

int msg_put_stream_peerslist_broker_read(const uint8_t* msg, size_t len, msg_put_stream_peerslist* m) {
  return peers_read(msg, len, MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD, m);
}

int msg_put_stream_peerslist_record(const msg_put_stream_peerslist* m, int i, peerAddr* a) {
  // Returns -1 when the list has no records or i lies outside 0 to count - 1; otherwise it decodes
  // record i into a.
  if (!m->records || i < 0 || i >= m->count) return -1;
  peerAddr_get(m->records + (size_t)i * PEER_ADDR_SIZE, a);
  return 0;
}

int msg_set_stream_originator_read(const uint8_t* msg, size_t len, msg_set_stream_originator* m) {
  if (!fits(msg, len, MSG_SET_STREAM_ORIGINATOR_SIZE)) return -1;
  // Fixed size, with the start body at 12 and stream_info at 62, the same offsets
  // msg_set_stream_originator_write uses.
  start_get(msg + 12, &m->start);
  stream_info_get(msg + 62, &m->streamInfo);
  return 0;
}

int msg_put_stream_header_read(const uint8_t* msg, size_t len, msg_put_stream_header* m) {
  if (!fits(msg, len, MSG_PUT_STREAM_HEADER_HEAD)) return -1;
  stream_info_get(msg + 4, &m->streamInfo);
  // The opaque header is every byte after the fixed head, so a head-only message gives 0. header
  // points into msg and is not a copy.
  m->sizeHeader = (int32_t)(len - MSG_PUT_STREAM_HEADER_HEAD);
  m->header = msg + MSG_PUT_STREAM_HEADER_HEAD;
  return 0;
}

int msg_exchange_block_info_read(const uint8_t* msg, size_t len, msg_exchange_block_info* m) {
  if (!fits(msg, len, MSG_EXCHANGE_BLOCK_INFO_HEAD)) return -1;
  m->blockStart = be32_get(msg + 4);
  // Same pattern as the other map readers: the fixed fields are decoded, and the map is left in
  // place in msg with mapLen = len - head.
  m->mapLen = (int32_t)(len - MSG_EXCHANGE_BLOCK_INFO_HEAD);
  m->map = msg + MSG_EXCHANGE_BLOCK_INFO_HEAD;
  return 0;
}

int msg_get_block_data_read(const uint8_t* msg, size_t len, msg_get_block_data* m) {
  if (!fits(msg, len, MSG_GET_BLOCK_DATA_HEAD)) return -1;
  m->blockStart = be32_get(msg + 4);
  m->blockDiscard = be32_get(msg + 8);
  m->mapLen = (int32_t)(len - MSG_GET_BLOCK_DATA_HEAD);
  m->map = msg + MSG_GET_BLOCK_DATA_HEAD;
  return 0;
}

int msg_put_block_data_read(const uint8_t* msg, size_t len, msg_put_block_data* m) {
  if (!fits(msg, len, MSG_PUT_BLOCK_DATA_HEAD)) return -1;
  // Offsets match msg_put_block_data_write: blockStart at 4, blockSize at 8, the one-byte
  // queueSize at 12, and data after the head.
  m->blockStart = be32_get(msg + 4);
  m->blockSize = be32_get(msg + 8);
  m->queueSize = msg[12];
  m->dataLen = (int32_t)(len - MSG_PUT_BLOCK_DATA_HEAD);
  m->data = msg + MSG_PUT_BLOCK_DATA_HEAD;
  return 0;
}

int msg_put_block_data_offset_read(const uint8_t* msg, size_t len, msg_put_block_data_offset* m) {
  if (!fits(msg, len, MSG_PUT_BLOCK_DATA_OFFSET_HEAD)) return -1;
  m->blockStart = be32_get(msg + 4);
  m->blockOff_queueSize = be32_get(msg + 8);
  m->dataLen = (int32_t)(len - MSG_PUT_BLOCK_DATA_OFFSET_HEAD);
  m->data = msg + MSG_PUT_BLOCK_DATA_OFFSET_HEAD;
  return 0;
}

int msg_put_peer_info_read(const uint8_t* msg, size_t len, peer_info* m) {
  if (!fits(msg, len, MSG_PUT_PEER_INFO_SIZE)) return -1;
  peer_info_get(msg + 4, m);
  return 0;
}

int msg_put_peer_info_broker_read(const uint8_t* msg, size_t len, peer_info* m) {
  if (!fits(msg, len, MSG_PUT_PEER_INFO_BROKER_SIZE)) return -1;
  peer_info_get(msg + 12, m);
  return 0;
}

int msg_cancel_block_read(const uint8_t* msg, size_t len, msg_cancel_block* m) {
  if (!fits(msg, len, MSG_CANCEL_BLOCK_HEAD)) return -1;
  m->blockStart = be32_get(msg + 4);
  m->mapLen = (int32_t)(len - MSG_CANCEL_BLOCK_HEAD);
  m->map = msg + MSG_CANCEL_BLOCK_HEAD;
  return 0;
}

int msg_sync_time_read(const uint8_t* msg, size_t len, msg_sync_time_broker* m) {
  if (!fits(msg, len, MSG_SYNC_TIME_SIZE)) return -1;
  // The timestamps are at 12, 16 and 20. The header's ident is not returned here; speer_msg_parse
  // copies it into peerID.
  m->T1 = be32_get(msg + 12);
  m->T2 = be32_get(msg + 16);
  m->T3 = be32_get(msg + 20);
  return 0;
}

int msg_exchange_address_read(const uint8_t* msg, size_t len, msg_exchange_address_broker* m) {
  if (!fits(msg, len, MSG_EXCHANGE_ADDRESS_SIZE)) return -1;
  m->ipExternal = raw32_get(msg + 12);
  m->portExternal = raw16_get(msg + 16);
  m->ipInternal = raw32_get(msg + 18);
  m->portInternal = raw16_get(msg + 22);
  return 0;
}

int msg_peer_master_read(const uint8_t* msg, size_t len, msg_peer_master* m) {
  if (!fits(msg, len, MSG_PEER_MASTER_SIZE)) return -1;
  m->value = be32_get(msg + 4);
  return 0;
}

// ---- dispatch --------------------------------------------------------------

int speer_msg_min_len(int type, int broker) {
  // Gives the smallest length each type may have in the chosen form, or -1 for a type that form
  // does not carry. speer_msg_parse rejects anything shorter before any reader runs.
  if (broker) {
    switch (type) {
      case MSG_ACCEPT: return MSG_HEADER_BROKER_SIZE;  // only its type is read
      case MSG_DENY: return MSG_DENY_BROKER_MIN;
      case MSG_QUIT: return MSG_QUIT_BROKER_SIZE;
      case MSG_START_STREAM: return MSG_START_STREAM_BROKER_SIZE;
      case MSG_GET_STREAM_PEERSLIST: return MSG_GET_STREAM_PEERSLIST_BROKER_SIZE;
      // For list and map types the minimum is the fixed head, because the tail may be empty.
      case MSG_PUT_STREAM_PEERSLIST: return MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD;
      case MSG_SET_STREAM_ORIGINATOR: return MSG_SET_STREAM_ORIGINATOR_SIZE;
      case MSG_PUT_PEER_INFO: return MSG_PUT_PEER_INFO_BROKER_SIZE;
      case MSG_SYNC_TIME: return MSG_SYNC_TIME_SIZE;
      case MSG_EXCHANGE_ADDRESS: return MSG_EXCHANGE_ADDRESS_SIZE;
      default: return -1;
    }
  }
  // The plain form carries more types than the broker form, including the header-only requests and
  // the block transfer messages.
  switch (type) {
    case MSG_ACCEPT: return MSG_ACCEPT_MIN;
    case MSG_DENY: return MSG_DENY_SIZE;
    case MSG_CONNECT:
    case MSG_GET_STREAM_HEADER: return MSG_CONNECT_SIZE;
    case MSG_QUIT: return MSG_QUIT_SIZE;
    case MSG_PUT_PEERID: return MSG_PUT_PEERID_SIZE;
    case MSG_START_STREAM: return MSG_START_STREAM_SIZE;
    case MSG_GET_STREAM_PEERSLIST: return MSG_GET_STREAM_PEERSLIST_SIZE;
    case MSG_PUT_STREAM_PEERSLIST: return MSG_PUT_STREAM_PEERSLIST_HEAD;
    case MSG_PUT_RESOURCE_HEADER:
    case MSG_NEW_RESOURCE_HEADER: return MSG_PUT_STREAM_HEADER_HEAD;
    case MSG_GET_BLOCK_INFO:
    // These have no body, so the 4-byte header is the whole message.
    case MSG_GET_PEER_INFO: return MSG_HEADER_SIZE;
    case MSG_EXCHANGE_BLOCK_INFO: return MSG_EXCHANGE_BLOCK_INFO_HEAD;
    case MSG_PUT_PEER_INFO: return MSG_PUT_PEER_INFO_SIZE;
    case MSG_GET_BLOCK_DATA: return MSG_GET_BLOCK_DATA_HEAD;
    case MSG_PUT_BLOCK_DATA: return MSG_PUT_BLOCK_DATA_HEAD;
    case MSG_PUT_BLOCK_DATA_OFFSET: return MSG_PUT_BLOCK_DATA_OFFSET_HEAD;
    case MSG_PUT_PEERPRIORITY:
    case MSG_PUT_PEERMASTER:
    case MSG_PUT_HAVEMASTER: return MSG_PEER_MASTER_SIZE;
    case MSG_CANCEL_BLOCK: return MSG_CANCEL_BLOCK_HEAD;
    default: return -1;
  }
}

int speer_msg_parse(const uint8_t* msg, size_t len, int broker, speer_msg* out) {
  // out is cleared first, so every -1 return leaves it all zeros with no stale pointers; out
  // itself must not be null.
  memset(out, 0, sizeof *out);
  // The type comes from byte 3 or byte 11 depending on the form; a null or short buffer yields -1
  // here.
  int type = broker ? msg_type_broker(msg, len) : msg_type(msg, len);
  if (type < 0 || len > MSG_MAX_SIZE) return -1;
  int min = speer_msg_min_len(type, broker);
  // Unknown types and messages shorter than their minimum stop here, so the reader called below
  // always sees at least its minimum length.
  if (min < 0 || len < (size_t)min) return -1;
  out->type = type;
  out->broker = broker ? 1 : 0;
  if (broker) {
    // Broker messages keep the sender's peer ID from header bytes 2-9, and speer_msg_write puts it
    // back into the header.
    memcpy(out->peerID, msg + 2, 8);
    switch (type) {
      // A broker accept has no body, so only its type and peer ID are kept.
      case MSG_ACCEPT: return 0;
      case MSG_DENY: return msg_deny_broker_read(msg, len, &out->u.deny);
      case MSG_QUIT: return msg_quit_broker_read(msg, len, &out->u.quit);
      case MSG_START_STREAM: return msg_start_stream_broker_read(msg, len, &out->u.start);
      case MSG_GET_STREAM_PEERSLIST: return msg_get_stream_peerslist_broker_read(msg, len, &out->u.getPeers);
      case MSG_PUT_STREAM_PEERSLIST: return msg_put_stream_peerslist_broker_read(msg, len, &out->u.putPeers);
      case MSG_SET_STREAM_ORIGINATOR: return msg_set_stream_originator_read(msg, len, &out->u.originator);
      case MSG_PUT_PEER_INFO: return msg_put_peer_info_broker_read(msg, len, &out->u.peerInfo);
      case MSG_SYNC_TIME: return msg_sync_time_read(msg, len, &out->u.syncTime);
      case MSG_EXCHANGE_ADDRESS: return msg_exchange_address_read(msg, len, &out->u.exchangeAddress);
    }
    return -1;
  }
  switch (type) {
    case MSG_ACCEPT: return msg_accept_read(msg, len, &out->u.accept);
    case MSG_DENY: return msg_deny_read(msg, len, &out->u.deny);
    case MSG_CONNECT:
    case MSG_GET_STREAM_HEADER: return msg_connect_read(msg, len, &out->u.connect);
    case MSG_QUIT: return msg_quit_read(msg, len, &out->u.quit);
    case MSG_PUT_PEERID: return msg_put_peerid_read(msg, len, &out->u.putPeerID);
    case MSG_START_STREAM: return msg_start_stream_read(msg, len, &out->u.start);
    case MSG_GET_STREAM_PEERSLIST: return msg_get_stream_peerslist_read(msg, len, &out->u.getPeers);
    // The parsed list's records still point into msg, as explained in peers_read.
    case MSG_PUT_STREAM_PEERSLIST: return msg_put_stream_peerslist_read(msg, len, &out->u.putPeers);
    case MSG_PUT_RESOURCE_HEADER:
    case MSG_NEW_RESOURCE_HEADER: return msg_put_stream_header_read(msg, len, &out->u.header);
    case MSG_GET_BLOCK_INFO:
    // These header-only requests set only the type; the rest of out stays zero.
    case MSG_GET_PEER_INFO: return 0;
    case MSG_EXCHANGE_BLOCK_INFO: return msg_exchange_block_info_read(msg, len, &out->u.blockInfo);
    case MSG_PUT_PEER_INFO: return msg_put_peer_info_read(msg, len, &out->u.peerInfo);
    case MSG_GET_BLOCK_DATA: return msg_get_block_data_read(msg, len, &out->u.getBlock);
    case MSG_PUT_BLOCK_DATA: return msg_put_block_data_read(msg, len, &out->u.putBlock);
    case MSG_PUT_BLOCK_DATA_OFFSET: return msg_put_block_data_offset_read(msg, len, &out->u.putBlockOffset);
    case MSG_PUT_PEERPRIORITY:
    case MSG_PUT_PEERMASTER:
    case MSG_PUT_HAVEMASTER: return msg_peer_master_read(msg, len, &out->u.master);
    case MSG_CANCEL_BLOCK: return msg_cancel_block_read(msg, len, &out->u.cancel);
  }
  return -1;
}

// A list's head and its records as they lie in the received message; the
// records travel unchanged, so they are copied as bytes.
static int peers_write_records(uint8_t* buf, size_t cap, const uint8_t* peerID,
                            const msg_put_stream_peerslist* m) {
  // Same count and pointer checks as in peers_write, applied to the parsed form, whose records are
  // already bytes in wire layout.
  if (m->count < 0 || (m->count > 0 && !m->records)) return -1;
  size_t head = peerID ? MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD : MSG_PUT_STREAM_PEERSLIST_HEAD;
  size_t len = head + (size_t)m->count * PEER_ADDR_SIZE;
  // The full length including the records is checked here, because the writers below are called
  // with n = 0 and only check room for the head.
  if (!buf || len > cap || len > MSG_MAX_SIZE) return -1;
  // Writes the header and list head with a head-only length; the broker writer is used when peerID
  // is given.
  int n = peerID ? msg_put_stream_peerslist_broker_write(buf, cap, peerID, m, nullptr, 0)
                 : msg_put_stream_peerslist_write(buf, cap, m, nullptr, 0);
  if (n < 0) return -1;
  // memmove allows m->records to overlap buf, as when a list is rewritten in the buffer it was
  // parsed from.
  if (m->count > 0) memmove(buf + head, m->records, (size_t)m->count * PEER_ADDR_SIZE);
  // Replaces the head-only length the writer put in bytes 0-1 with the full length, for example
  // head + 2 * PEER_ADDR_SIZE for a count of 2. This must come after the writer call, which would
  // otherwise overwrite it.
  be16_put(buf, (uint16_t)len);
  return (int)len;
}

int speer_msg_write(uint8_t* buf, size_t cap, const speer_msg* m) {
  // Inverse of speer_msg_parse: encodes m in the form chosen by m->broker and returns the byte
  // count or -1. Broker forms take their header peer ID from m->peerID.
  if (!m) return -1;
  const auto& u = m->u;
  if (m->broker) {
    switch (m->type) {
      case MSG_ACCEPT:
        // A broker accept is a bare 12-byte header, so only buf and cap need checking.
        if (!buf || cap < MSG_HEADER_BROKER_SIZE) return -1;
        msg_header_broker_put(buf, MSG_HEADER_BROKER_SIZE, m->peerID, MSG_ACCEPT);
        return MSG_HEADER_BROKER_SIZE;
      case MSG_DENY: return msg_deny_broker_write(buf, cap, m->peerID, &u.deny);
      case MSG_QUIT: return msg_quit_broker_write(buf, cap, m->peerID, &u.quit);
      case MSG_START_STREAM: return msg_start_stream_broker_write(buf, cap, m->peerID, &u.start);
      case MSG_GET_STREAM_PEERSLIST:
        return msg_get_stream_peerslist_broker_write(buf, cap, m->peerID, &u.getPeers);
      // A parsed list is re-sent from its stored records instead of decoded addresses, so a parse
      // followed by a write keeps each record byte for byte.
      case MSG_PUT_STREAM_PEERSLIST: return peers_write_records(buf, cap, m->peerID, &u.putPeers);
      case MSG_SET_STREAM_ORIGINATOR: return msg_set_stream_originator_write(buf, cap, m->peerID, &u.originator);
      case MSG_PUT_PEER_INFO: return msg_put_peer_info_broker_write(buf, cap, m->peerID, &u.peerInfo);
      case MSG_SYNC_TIME: return msg_sync_time_write(buf, cap, m->peerID, &u.syncTime);
      case MSG_EXCHANGE_ADDRESS: return msg_exchange_address_write(buf, cap, m->peerID, &u.exchangeAddress);
    }
    return -1;
  }
  switch (m->type) {
    case MSG_ACCEPT: return msg_accept_write(buf, cap, &u.accept);
    case MSG_DENY: return msg_deny_write(buf, cap, &u.deny);
    case MSG_CONNECT:
    // The type is passed through so both connect-style types share one writer, just as they share
    // one reader.
    case MSG_GET_STREAM_HEADER: return msg_connect_write(buf, cap, (uint8_t)m->type, &u.connect);
    case MSG_QUIT: return msg_quit_write(buf, cap, &u.quit);
    case MSG_PUT_PEERID: return msg_put_peerid_write(buf, cap, &u.putPeerID);
    case MSG_START_STREAM: return msg_start_stream_write(buf, cap, &u.start);
    case MSG_GET_STREAM_PEERSLIST: return msg_get_stream_peerslist_write(buf, cap, &u.getPeers);
    case MSG_PUT_STREAM_PEERSLIST: return peers_write_records(buf, cap, nullptr, &u.putPeers);
    case MSG_PUT_RESOURCE_HEADER:
    case MSG_NEW_RESOURCE_HEADER: return msg_put_stream_header_write(buf, cap, (uint8_t)m->type, &u.header);
    case MSG_GET_BLOCK_INFO:
    // The type byte is passed through, so both header-only requests come out as four bytes with
    // their own type.
    case MSG_GET_PEER_INFO: return msg_empty_write(buf, cap, (uint8_t)m->type);
    case MSG_EXCHANGE_BLOCK_INFO: return msg_exchange_block_info_write(buf, cap, &u.blockInfo);
    case MSG_PUT_PEER_INFO: return msg_put_peer_info_write(buf, cap, &u.peerInfo);
    case MSG_GET_BLOCK_DATA: return msg_get_block_data_write(buf, cap, &u.getBlock);
    case MSG_PUT_BLOCK_DATA: return msg_put_block_data_write(buf, cap, &u.putBlock);
    case MSG_PUT_BLOCK_DATA_OFFSET: return msg_put_block_data_offset_write(buf, cap, &u.putBlockOffset);
    case MSG_PUT_PEERPRIORITY:
    case MSG_PUT_PEERMASTER:
    case MSG_PUT_HAVEMASTER: return msg_peer_master_write(buf, cap, (uint8_t)m->type, &u.master);
    case MSG_CANCEL_BLOCK: return msg_cancel_block_write(buf, cap, &u.cancel);
  }
  // Any type not handled above is not carried in the plain form, so it fails here.
  return -1;
}
