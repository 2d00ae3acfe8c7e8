// Builders of the bytes of messages, as a peer or the broker sends them
// (network-order length first).
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "spbuf.h"
#include "speer-io.h"
#include "speer_peer.h"

typedef std::vector<uint8_t> Bytes;

// Appends b to m. A plain range insert into a short vector trips a false
// array-bounds warning of g++ 12 at -O2, so the bytes are copied into room
// made first.
inline void bytes_append(Bytes& m, const Bytes& b) {
  size_t at = m.size();
  m.resize(at + b.size());
  if (!b.empty()) memcpy(m.data() + at, b.data(), b.size());
}

inline void append32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void append16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
inline Bytes put16(Bytes b, uint16_t v) {
  append16(b, v);
  return b;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  be32_put(b.data() + at, v);
}

// A message whose head is headLen bytes (the length first, version 1 and the
// type last), then the body; optionally padded to total.
inline Bytes framed_msg(size_t headLen, uint8_t type, const Bytes& body, size_t total) {
  Bytes m(headLen, 0);
  bytes_append(m, body);
  if (total) m.resize(total, 0);
  be16_put(m.data(), (uint16_t)m.size());
  m[headLen - 2] = 1;
  m[headLen - 1] = type;
  return m;
}

// A peer message: length, version 1, type, body.
inline Bytes peer_msg(uint8_t type, const Bytes& body = {}, size_t total = 0) {
  return framed_msg(4, type, body, total);
}

// A broker message: length, peer id (zeros), version 1, type, body.
inline Bytes broker_msg(uint8_t type, const Bytes& body, size_t total = 0) { return framed_msg(12, type, body, total); }

// Decodes the stream parameters of a MSG_PUT_RESOURCE_HEADER or
// MSG_NEW_RESOURCE_HEADER (host order) into *out and checks them with the
// window's one check, speer_stream_info_fits, as the connection's reader
// does: 0 when they may be adopted, SPEER_ESHORT otherwise. With
// requiredNblock above 0 the window size must equal it.
inline int speer_stream_info_check(const unsigned char* msg, int msgLen, stream_info* out, int requiredNblock) {
  msg_put_stream_header h;
  if (msgLen < MSG_PUT_STREAM_HEADER_HEAD) return SPEER_ESHORT;
  if (msg_put_stream_header_read(msg, (size_t)msgLen, &h) < 0) return SPEER_ESHORT;
  if (speer_stream_info_fits(&h.streamInfo, requiredNblock) < 0) return SPEER_ESHORT;
  if (out) *out = h.streamInfo;
  return 0;
}
