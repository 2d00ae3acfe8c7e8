// The layout check of the ASF data packets the source passes on (packet.h).
#include "packet.h"

#include "spsource.h"

namespace {

// Bytes of a field of length type t (0 none, 1 byte, 2 word, 3 double word).
size_t vlen(int t) { return t == 3 ? 4 : (size_t)t; }

uint32_t get(const uint8_t* q, size_t n) { return n == 1 ? q[0] : n == 2 ? le16_get(q) : n == 4 ? le32_get(q) : 0; }

// Sub-payloads of a compressed payload: a length byte and that many bytes
// each, filling [at, end) exactly.
bool sub_payloads(const uint8_t* p, size_t at, size_t end) {
  if (at >= end) return false;
  while (at < end) {
    size_t n = p[at];
    if (n == 0 || at + 1 + n > end) return false;
    at += 1 + n;
  }
  return true;
}

}  // namespace

bool source_asf_packet_times(uint8_t* p, size_t len, uint8_t** send, std::vector<uint8_t*>* pts) {
  pts->clear();
  if (len < 16 || p[0] != 0x82 || p[1] != 0 || p[2] != 0) return false;
  uint8_t lt = p[3], pf = p[4];
  int multi = lt & 1, seqType = (lt >> 1) & 3, padType = (lt >> 3) & 3, pktType = (lt >> 5) & 3;
  // The player port finds the send time by the packet-length bit 0x40 and
  // the padding bits 0x10 and 0x08 only.
  if ((lt & 0x80) || seqType != 0 || padType == 3 || (pktType != 0 && pktType != 2)) return false;
  size_t repLen = vlen(pf & 3), offLen = vlen((pf >> 2) & 3), objLen = vlen((pf >> 4) & 3);
  if (((pf >> 6) & 3) != 1) return false;  // the stream number is one byte
  size_t at = 5;
  size_t packetLen = len;
  if (pktType == 2) {
    packetLen = le16_get(p + at);
    at += 2;
    if (packetLen > len) return false;
  }
  size_t padLen = vlen(padType);
  size_t pad = get(p + at, padLen);
  at += padLen;
  *send = p + at;
  at += 6;
  // The same place as the player port's reader of send times finds.
  if (asf_seek_first_packet_time(p, (int32_t)len, (int32_t)len) != *send) return false;
  if (pad > packetLen || at > packetLen - pad) return false;
  size_t end = packetLen - pad;  // where the payloads end
  int payloads = 1;
  size_t lenLen = 0;
  if (multi) {
    if (at >= end) return false;
    payloads = p[at] & 0x3f;
    lenLen = vlen(p[at] >> 6);
    ++at;
    if (payloads == 0 || lenLen == 0) return false;
  }
  for (int i = 0; i < payloads; ++i) {
    if (at + 1 + objLen + offLen + repLen > end) return false;
    at += 1 + objLen;
    uint8_t* off = p + at;
    at += offLen;
    uint32_t rep = get(p + at, repLen);
    at += repLen;
    bool compressed = rep == 1;
    if (compressed) {
      // Compressed payloads: the offset field holds the time, then a time delta.
      if (offLen == 4) pts->push_back(off);
      if (at + 1 > end) return false;
      at += 1;
    } else {
      if (rep >= 2 && rep < 8) return false;  // replicated data holds size and time, or nothing
      if (rep > end - at) return false;
      if (rep >= 8) pts->push_back(p + at + 4);
      at += rep;
    }
    size_t dataLen = end - at;
    if (multi) {
      if (at + lenLen > end) return false;
      dataLen = get(p + at, lenLen);
      at += lenLen;
      if (dataLen > end - at) return false;
    }
    if (compressed ? !sub_payloads(p, at, at + dataLen) : dataLen == 0) return false;
    at += dataLen;
  }
  return at == end;
}
