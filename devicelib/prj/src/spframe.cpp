// ASF and RealMedia packet framing: boundary search, packet tests, runs of
// whole packets across blocks, the two senders of the play phase, the
// timestamp restart rule, and the header parsers the stream source uses.
#include "spframe.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "speer-io.h"
#include "splayer.h"
#include "splog.h"

const uint8_t asf_guid_header[ASF_GUID_PREFIX_SIZE] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
const uint8_t asf_guid_data[ASF_GUID_PREFIX_SIZE] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66};
const uint8_t asf_guid_content[ASF_GUID_PREFIX_SIZE] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66};
const uint8_t asf_guid_file_props[ASF_GUID_PREFIX_SIZE] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
const uint8_t asf_guid_video_media[ASF_GUID_PREFIX_SIZE] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B};

static const uint8_t kAsfStart[3] = {0x82, 0x00, 0x00};
static const uint8_t kRmStart[2] = {0x00, 0x00};

// ---- decoders ----

void asf_packet_header_fixed_read(const uint8_t* p, asf_packet_header_fixed* o) {
  o->u82 = p[0];
  o->uzero = le16_get(p + 1);
  o->flags = p[3];
  o->segTypeID = p[4];
}

void asf_packet_time_read(const uint8_t* p, asf_packet_time* o) {
  o->sendTime = le32_get(p);
  o->duration = le16_get(p + 4);
}

void asf_file_header_object_read(const uint8_t* p, asf_file_header_object* o) {
  memcpy(o->ChunkType, p, 16);
  o->ChunkLength = le64_get(p + 16);
  memcpy(o->ClientGUID, p + 24, 16);
  o->FileSize = le64_get(p + 40);
  o->FileCreationTime = le64_get(p + 48);
  o->NumberofPackets = le64_get(p + 56);
  o->TimestampEndPosition = le64_get(p + 64);
  o->DurationPlayback = le64_get(p + 72);
  o->TimestampStartPosition = le32_get(p + 80);
  o->Unknown = le32_get(p + 84);
  o->Flags = le32_get(p + 88);
  o->MinSizePacket = le32_get(p + 92);
  o->MaxSizePacket = le32_get(p + 96);
  o->SizeVideoFrame = le32_get(p + 100);
}

void asf_content_info_read(const uint8_t* p, asf_content_info* o) {
  memcpy(o->ChunkType, p, 16);
  o->ChunkLength = le64_get(p + 16);
  o->c1 = le16_get(p + 24);
  o->c2 = le16_get(p + 26);
  o->c3 = le16_get(p + 28);
  o->c4 = le16_get(p + 30);
  o->c5 = le16_get(p + 32);
}

void rm_packet_header_read(const uint8_t* p, rm_packet_header* o) {
  o->ObjectID = be16_get(p);
  o->Length = be16_get(p + 2);
  o->StreamNumber = be16_get(p + 4);
  o->Timestamp = be32_get(p + 6);
  o->Reserved = p[10];
  o->Flag = p[11];
}

void rm_PROP_read(const uint8_t* p, rm_PROP* o) {
  memcpy(o->ObjectID, p, 4);
  o->Size = be32_get(p + 4);
  o->ObjectVersion = be16_get(p + 8);
  o->MaxBitrate = be32_get(p + 10);
  o->AvgBitrate = be32_get(p + 14);
  o->MaxPacketSize = be32_get(p + 18);
  o->AvgPacketSize = be32_get(p + 22);
  o->NumPackets = be32_get(p + 26);
  o->Duration = be32_get(p + 30);
  o->Preroll = be32_get(p + 34);
  o->IndexOffset = be32_get(p + 38);
  o->DataOffset = be32_get(p + 42);
  o->NumStreams = be16_get(p + 46);
  o->Flags = be16_get(p + 48);
}

// ---- searches and tests ----

const uint8_t* memfind(const uint8_t* area, size_t areaLen, const uint8_t* needle, size_t needleLen) {
  if (!area || !needle || needleLen == 0 || needleLen > areaLen) return nullptr;
  return (const uint8_t*)memmem(area, areaLen, needle, needleLen);
}

static bool asf_prop_flags_ok(uint8_t b) { return b >= 85 && b <= 94; }

int asf_is_valid_packet_strict(const uint8_t* p) {
  sp_log("\n");
  return p[0] == 0x82 && p[1] == 0 && p[2] == 0 && asf_prop_flags_ok(p[4]) ? 1 : 0;
}

int asf_is_valid_packet_loose(const uint8_t* p) { return p[0] == 0x82 && p[1] == 0 && p[2] == 0 ? 1 : 0; }

const uint8_t* asf_seek_file_header_object(const uint8_t* header, int32_t len) {
  if (!header || len <= 0) return nullptr;
  const uint8_t* o = memfind(header, (size_t)len, asf_guid_file_props, ASF_GUID_PREFIX_SIZE);
  if (!o || (header + len) - o < ASF_FILE_HEADER_OBJECT_SIZE) return nullptr;
  return o;
}

int32_t asf_header_packet_size(const uint8_t* header, int32_t len) {
  const uint8_t* o = asf_seek_file_header_object(header, len);
  if (!o) return 0;
  uint32_t v = le32_get(o + 92);
  return v >= 1 && v <= SPFRAME_ASF_PACKET_MAX ? (int32_t)v : 0;
}

// Next acceptable send-time candidate at or after from; none when the scan
// ends. *cand receives the packet start.
static const uint8_t* asf_next_time_candidate(const uint8_t* p, int32_t len, int32_t from, const uint8_t** cand) {
  while (from < len) {
    const uint8_t* c = memfind(p + from, (size_t)(len - from), kAsfStart, 3);
    if (!c) return nullptr;
    if ((p + len) - c < 15) return nullptr;
    asf_packet_walk w;
    if (asf_walk_packet(c, (p + len) - c, 0, nullptr, &w) != ASF_WALK_BAD) {
      if (w.sendAt < 0) return nullptr;  // its time runs past the area
      *cand = c;
      return c + w.sendAt;
    }
    from = (int32_t)(c - p) + 4;
  }
  return nullptr;
}

const uint8_t* asf_seek_first_packet_time(const uint8_t* p, int32_t len, int32_t packetSize) {
  (void)packetSize;
  if (!p || len <= 0) return nullptr;
  const uint8_t* cand = nullptr;
  return asf_next_time_candidate(p, len, 0, &cand);
}

int rm_is_valid_packet_strict(const uint8_t* p, int64_t len, uint32_t MaxPacketSize, uint32_t Timestamp) {
  if (!p || len < RM_PACKET_HEADER_SIZE) return 0;
  rm_packet_header h;
  rm_packet_header_read(p, &h);
  if (h.ObjectID != 0) return 0;
  if (h.StreamNumber != 0 && h.StreamNumber != 1) return 0;
  if (h.Reserved != 0) return 0;
  // A packet is never shorter than its own header.
  int64_t limit = (int64_t)MaxPacketSize + ((int64_t)MaxPacketSize >> 2);
  if (h.Length < RM_PACKET_HEADER_SIZE || (int64_t)h.Length > limit) return 0;
  if (h.Timestamp < Timestamp) return 0;
  if ((int64_t)h.Length + RM_PACKET_HEADER_SIZE <= len)
    return rm_is_valid_packet_strict(p + h.Length, RM_PACKET_HEADER_SIZE, MaxPacketSize, h.Timestamp);
  return 1;
}

const uint8_t* rm_seek_first_packet(const uint8_t* p, int64_t len, uint32_t MaxPacketSize, uint32_t Timestamp) {
  if (!p || len <= 0) return nullptr;
  int64_t from = 0;
  while (from < len) {
    const uint8_t* c = memfind(p + from, (size_t)(len - from), kRmStart, 2);
    if (!c) return nullptr;
    int64_t rest = (p + len) - c;
    if (rest < RM_PACKET_HEADER_SIZE) return nullptr;
    if (rm_is_valid_packet_strict(c, rest, MaxPacketSize, Timestamp)) return c;
    from = (c - p) + 1;
  }
  return nullptr;
}

const uint8_t* rm_seek_prop(const uint8_t* header, int32_t len) {
  if (!header || len <= 0) return nullptr;
  const uint8_t* o = memfind(header, (size_t)len, (const uint8_t*)"PROP", 4);
  if (!o || (header + len) - o < RM_PROP_SIZE) return nullptr;
  return o;
}

// ---- one walk over an ASF data packet ----

namespace {

// Bytes of a field of ASF length type t (0 none, 1 byte, 2 word, 3 dword).
int asf_field_len(int t) { return t == 3 ? 4 : t; }
uint32_t asf_field_get(const uint8_t* p, int n) { return n == 1 ? p[0] : n == 2 ? le16_get(p) : n == 4 ? le32_get(p) : 0; }

// Stored first bytes of the ASF Stream Properties Object GUID.
const uint8_t kAsfStreamProps[ASF_GUID_PREFIX_SIZE] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9};

}  // namespace

void asf_header_streams(const uint8_t* h, int32_t len, asf_stream_set* out) {
  memset(out->bits, 0, sizeof out->bits);
  out->any = 0;
  int32_t from = 0;
  while (h && from < len) {
    const uint8_t* o = memfind(h + from, (size_t)(len - from), kAsfStreamProps, ASF_GUID_PREFIX_SIZE);
    if (!o) break;
    // Flags (bits 0-6: the stream number) at 72 in the object.
    if ((h + len) - o >= 74) {
      int n = le16_get(o + 72) & 0x7f;
      out->bits[n / 8] |= (uint8_t)(1u << (n % 8));
      out->any = 1;
    }
    from = (int32_t)(o - h) + 1;
  }
}

int asf_walk_packet(const uint8_t* p, int64_t avail, uint32_t packetSize, const asf_stream_set* streams,
                    asf_packet_walk* w) {
  w->sendAt = -1;
  w->npts = 0;
  w->ptsNarrow = 0;
  if (!p) return ASF_WALK_BAD;
  for (int64_t i = 0; i < 3 && i < avail; ++i)
    if (p[i] != kAsfStart[i]) return ASF_WALK_BAD;
  if (avail < ASF_PACKET_HEADER_FIXED_SIZE) return ASF_WALK_CUT;
  const uint8_t lt = p[3], pf = p[4];
  // A set top bit would make the byte another error-correction start.
  if ((lt & 0x80) || !asf_prop_flags_ok(pf)) return ASF_WALK_BAD;
  const int64_t P = packetSize;
  const bool sized = P > 0;
  const int64_t limit = sized && avail > P ? P : avail;  // what lies in the bytes given
  const bool whole = sized && avail >= P;
  const int lenLen = asf_field_len((lt >> 5) & 3), seqLen = asf_field_len((lt >> 1) & 3);
  const int padLen = asf_field_len((lt >> 3) & 3);
  int64_t at = ASF_PACKET_HEADER_FIXED_SIZE;
  if (at + lenLen + seqLen + padLen + ASF_PACKET_TIME_SIZE > limit) return whole ? ASF_WALK_BAD : ASF_WALK_CUT;
  const int64_t length = asf_field_get(p + at, lenLen);
  at += lenLen + seqLen;
  const int64_t padding = asf_field_get(p + at, padLen);
  at += padLen;
  w->sendAt = (int32_t)at;
  at += ASF_PACKET_TIME_SIZE;
  if (!sized) return ASF_WALK_CUT;
  // The payloads end where the padding begins, counted back from the packet
  // length the packet gives, else from the packet size.
  const int64_t size = lenLen ? length : P;
  if (size > P || padding > size - at) return ASF_WALK_BAD;
  const int64_t end = size - padding;
  const bool multi = (lt & 1) != 0;
  int count = 1, lenT = 0;
  if (multi) {
    if (at >= limit) return ASF_WALK_CUT;
    if (at + 1 > end) return ASF_WALK_BAD;
    count = p[at] & 0x3f;
    lenT = asf_field_len(p[at] >> 6);
    ++at;
    if (count == 0 || lenT == 0) return ASF_WALK_BAD;
  }
  const int repT = asf_field_len(pf & 3), offT = asf_field_len((pf >> 2) & 3), objT = asf_field_len((pf >> 4) & 3);
  for (int i = 0; i < count; ++i) {
    const int64_t fixed = 1 + objT + offT + repT;
    if (at + fixed > end) return ASF_WALK_BAD;
    if (at + fixed > limit) return ASF_WALK_CUT;  // the rest lies beyond the bytes given
    const int stream = p[at] & 0x7f;
    if (stream == 0) return ASF_WALK_BAD;
    if (streams && streams->any && !(streams->bits[stream / 8] & (1u << (stream % 8)))) return ASF_WALK_BAD;
    at += 1 + objT;
    const int64_t offAt = at;
    const uint32_t offset = asf_field_get(p + at, offT);
    at += offT;
    const int64_t rep = asf_field_get(p + at, repT);
    at += repT;
    uint32_t objectSize = 0;
    if (rep == 1) {
      // Compressed: the offset field holds the presentation time, then a time delta.
      if (at + 1 > end) return ASF_WALK_BAD;
      at += 1;
      if (offT == 4)
        w->ptsAt[w->npts++] = (int32_t)offAt;
      else
        w->ptsNarrow += 1;
    } else if (rep >= 2 && rep < 8) {
      return ASF_WALK_BAD;  // replicated data holds the object's size and time, or nothing
    } else {
      if (at + rep > end) return ASF_WALK_BAD;
      if (rep >= 8) {
        if (at + 8 > limit) return ASF_WALK_CUT;
        objectSize = le32_get(p + at);
        w->ptsAt[w->npts++] = (int32_t)(at + 4);
      }
      at += rep;
    }
    int64_t plen;
    if (multi) {
      if (at + lenT > end) return ASF_WALK_BAD;
      if (at + lenT > limit) return ASF_WALK_CUT;
      plen = asf_field_get(p + at, lenT);
      at += lenT;
    } else {
      plen = end - at;
    }
    if (plen == 0 || at + plen > end) return ASF_WALK_BAD;
    if (rep >= 8 && (uint64_t)offset + (uint64_t)plen > objectSize) return ASF_WALK_BAD;
    if (rep == 1) {
      // Sub-payloads, each a length byte and that many bytes, fill the payload exactly.
      int64_t q = at, stop = at + plen;
      while (q < stop) {
        if (q >= limit) return ASF_WALK_CUT;
        if (p[q] == 0) return ASF_WALK_BAD;
        q += 1 + p[q];
      }
      if (q != stop) return ASF_WALK_BAD;
    }
    at += plen;
  }
  if (at != end) return ASF_WALK_BAD;
  return whole ? ASF_WALK_WHOLE : ASF_WALK_CUT;
}

// ---- the check of a received block ----

namespace {

struct asf_layout {
  uint32_t packetSize;
  asf_stream_set streams;
};

void times_add(spframe_block_times* t, uint32_t v) {
  if (!t->timed) {
    t->timed = 1;
    t->first = t->last = v;
    return;
  }
  if ((int32_t)(v - t->last) < 0 && t->last - v > t->stepBack) t->stepBack = t->last - v;
  t->last = v;
}

// Every packet from offset o on, one packet size apart.
bool asf_alignment_parses(const asf_layout* L, const uint8_t* d, int64_t size, int64_t o, spframe_block_times* t) {
  spframe_block_times got = {};
  for (int64_t q = o; q < size; q += L->packetSize) {
    asf_packet_walk w;
    if (asf_walk_packet(d + q, size - q, L->packetSize, &L->streams, &w) == ASF_WALK_BAD) return false;
    if (w.sendAt >= 0) times_add(&got, le32_get(d + q + w.sendAt));
  }
  *t = got;
  return true;
}

int asf_check_block(const stream_object* so, const uint8_t* d, int64_t size, spframe_block_times* t) {
  asf_layout L;
  L.packetSize = (uint32_t)asf_header_packet_size(so->header, so->sizeHeader);
  if (L.packetSize == 0 || L.packetSize < ASF_PACKET_HEADER_FIXED_SIZE + ASF_PACKET_TIME_SIZE)
    return SPFRAME_BLOCK_OK;
  asf_header_streams(so->header, so->sizeHeader, &L.streams);
  // Exactly one packet starts in the first packet size of the block.
  int64_t scan = size < (int64_t)L.packetSize ? size : (int64_t)L.packetSize;
  for (int64_t o = 0; o < scan; ++o) {
    if (d[o] != 0x82) continue;
    if (asf_alignment_parses(&L, d, size, o, t)) return SPFRAME_BLOCK_OK;
  }
  // Shorter than a packet and inside one: nothing to check.
  return size < (int64_t)L.packetSize ? SPFRAME_BLOCK_OK : SPFRAME_BLOCK_MALFORMED;
}

// The chain of RealMedia packets from offset o to the block's end; the
// longest packet length in it goes to *longest.
bool rm_chain_parses(const uint8_t* d, int64_t size, int64_t o, uint32_t max, spframe_block_times* t,
                     int64_t* longest) {
  spframe_block_times got = {};
  *longest = 0;
  int64_t q = o;
  while (q < size) {
    int64_t rest = size - q;
    if (rest < RM_PACKET_HEADER_SIZE) {
      // A header cut by the block's end: its version bytes, as far as they lie here.
      for (int64_t i = 0; i < 2 && i < rest; ++i)
        if (d[q + i] != 0) return false;
      break;
    }
    if (!rm_is_valid_packet_strict(d + q, RM_PACKET_HEADER_SIZE, max, 0)) return false;
    times_add(&got, be32_get(d + q + 6));
    int64_t len = be16_get(d + q + 2);
    if (len > *longest) *longest = len;
    q += len;
  }
  *t = got;
  return true;
}

// The longest RealMedia packet a block may be cut inside: what its 16-bit
// length can say. The header's MaxPacketSize bounds no packet here: encoders
// understate it (ffmpeg writing to a pipe gives 4096 beside key frames of
// 12 KB), and the player port skips a longer packet and plays on.
const uint32_t kRmLongest = 0xffff;

int rm_check_block(const stream_object* so, const uint8_t* d, int64_t size, spframe_block_times* t) {
  const uint8_t* prop = rm_seek_prop(so->header, so->sizeHeader);
  if (!prop) return SPFRAME_BLOCK_OK;
  // Passed as MaxPacketSize, whose quarter more bounds a packet's length.
  const uint32_t max = kRmLongest;
  uint32_t said = be32_get(prop + 18);
  int64_t saidLongest = said ? (int64_t)said + ((int64_t)said >> 2) : (int64_t)kRmLongest;
  // The first packet start lies within the packet that runs in from the
  // block before: no longer than the header says, or than the longest
  // packet of the chain from it.
  int64_t scan = size < (int64_t)kRmLongest ? size : (int64_t)kRmLongest;
  for (int64_t o = 0; o < scan; ++o) {
    if (d[o] != 0 || (o + 1 < size && d[o + 1] != 0)) continue;
    if (size - o >= RM_PACKET_HEADER_SIZE && !rm_is_valid_packet_strict(d + o, RM_PACKET_HEADER_SIZE, max, 0)) continue;
    int64_t longest = 0;
    if (rm_chain_parses(d, size, o, max, t, &longest) && (o < saidLongest || o < longest)) return SPFRAME_BLOCK_OK;
  }
  // A block no longer than a packet as the header gives it may lie inside
  // one. (A longer one inside a longer packet is in doubt, and so fetched
  // once more.)
  return size < saidLongest + RM_PACKET_HEADER_SIZE ? SPFRAME_BLOCK_OK : SPFRAME_BLOCK_MALFORMED;
}

}  // namespace

int spframe_header_checkable(const stream_object* so) {
  if (!so || !so->header) return 0;
  uint32_t type = so->streamInfo.type.load();
  if (type == 1 || type == 2) {
    int32_t P = asf_header_packet_size(so->header, so->sizeHeader);
    return P >= ASF_PACKET_HEADER_FIXED_SIZE + ASF_PACKET_TIME_SIZE ? 1 : 0;
  }
  if (type == 3 || type == 4) return rm_seek_prop(so->header, so->sizeHeader) ? 1 : 0;
  return 0;
}

int spframe_check_block(const stream_object* so, const uint8_t* d, int64_t size, spframe_block_times* t) {
  spframe_block_times none = {};
  if (!t) t = &none;
  *t = none;
  if (!so || !so->header || !d || size <= 0) return SPFRAME_BLOCK_OK;
  uint32_t type = so->streamInfo.type.load();
  if (type == 1 || type == 2) return asf_check_block(so, d, size, t);
  if (type == 3 || type == 4) return rm_check_block(so, d, size, t);
  return SPFRAME_BLOCK_OK;
}

// ---- the window as the senders see it ----

static bool window_usable(const block_info* bi) {
  return bi->blockMap && bi->blockData && bi->nblock.load() > 0;
}
// Block b lies before the window start (signed distance, so that numbers
// wrap).
static bool before_window(const block_info* bi, uint32_t b) { return (int32_t)(b - bi->blockStart) < 0; }
// The slot of block b when it is in the window and held; none otherwise.
static const block_data* held_block(const block_info* bi, uint32_t b) {
  if (!window_usable(bi) || !block_in_window(bi, b)) return nullptr;
  int32_t slot = block_slot(bi, b);
  if (!(bi->blockMap[slot] & BLOCK_MAP_HELD)) return nullptr;
  return &bi->blockData[slot];
}
static int64_t blk_size(const block_data* bd) { return bd->pdata ? (int64_t)bd->blockSize : 0; }
static const uint8_t* blk_bytes(const block_data* bd) {
  return bd->pdata ? bd->pdata + BLOCK_DATA_OFFSET : nullptr;
}

// Memo of held blocks a boundary search went through without finding a
// packet start: such a block is not scanned again (its data never change
// while it stays in its slot).
static uint64_t* seek_memo(splayer_tag* sply, const block_info* bi) {
  int32_t n = bi->nblock.load();
  if (sply->seekMemo && sply->seekMemoLen == n) return sply->seekMemo;
  free(sply->seekMemo);
  sply->seekMemo = (uint64_t*)calloc((size_t)n, sizeof(uint64_t));
  sply->seekMemoLen = sply->seekMemo ? n : 0;
  return sply->seekMemo;
}
static bool memo_has(const uint64_t* memo, int32_t slot, uint32_t b) {
  return memo && memo[slot] == ((1ull << 32) | b);
}
static void memo_put(uint64_t* memo, int32_t slot, uint32_t b) {
  if (memo) memo[slot] = (1ull << 32) | b;
}

// Scans one held block for an ASF packet start: its offset, or -1.
static int64_t asf_scan_block(const uint8_t* d, int64_t size) {
  int64_t from = 0;
  while (from < size) {
    const uint8_t* c = memfind(d + from, (size_t)(size - from), kAsfStart, 3);
    if (!c) return -1;
    int64_t off = c - d;
    if (size - off < 17) return -1;
    if (asf_is_valid_packet_strict(c)) return off;
    sp_log("NOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO");
    from = off + 4;
  }
  return -1;
}

typedef int64_t (*block_scan_fn)(const uint8_t* d, int64_t size, uint32_t max);

static int64_t asf_scan(const uint8_t* d, int64_t size, uint32_t) { return asf_scan_block(d, size); }
static int64_t rm_scan(const uint8_t* d, int64_t size, uint32_t max) {
  const uint8_t* c = rm_seek_first_packet(d, size, max, 0);
  return c ? c - d : -1;
}

// The window walk shared by both boundary searches.
static int seek_boundary(splayer_tag* sply, speer_data* spdata, block_scan_fn scan, uint32_t max, const char* fmt) {
  seek_restart(sply);
  const block_info* bi = &spdata->blockInfo;
  if (!window_usable(bi)) return SPFRAME_ENOBOUND;
  if (before_window(bi, sply->blockStart)) sply->blockStart = bi->blockStart;
  uint64_t* memo = seek_memo(sply, bi);
  int32_t n = bi->nblock.load();
  for (int32_t i = 0; i < n; ++i) {
    uint32_t b = sply->blockStart + (uint32_t)i;
    if (!block_in_window(bi, b)) return SPFRAME_ENOBOUND;
    const block_data* bd = held_block(bi, b);
    if (!bd) continue;
    int32_t slot = block_slot(bi, b);
    if (memo_has(memo, slot, b)) continue;
    int64_t off = scan(blk_bytes(bd), blk_size(bd), max);
    if (off >= 0) {
      sply->blockStart = b;
      sply->dStart = (int32_t)off;
      sp_log(fmt, sply->dStart);
      return 0;
    }
    memo_put(memo, slot, b);
  }
  sply->dStart = -1;
  return SPFRAME_ENOBOUND;
}

int asf_seek_packet_boundry(splayer_tag* sply, speer_data* spdata) {
  return seek_boundary(sply, spdata, asf_scan, 0, "====Found packet START offset=%d====\n");
}

int rm_seek_packet_boundry(splayer_tag* sply, speer_data* spdata) {
  seek_restart(sply);
  stream_object* sc = &spdata->streamCurrent;
  if (sc->packetSize == 0) {
    const uint8_t* prop = rm_seek_prop(sc->header, sc->sizeHeader);
    if (!prop) return SPFRAME_ENOPROP;
    rm_PROP pr;
    rm_PROP_read(prop, &pr);
    sc->packetSize = pr.MaxPacketSize > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)pr.MaxPacketSize;
  }
  return seek_boundary(sply, spdata, rm_scan, (uint32_t)sc->packetSize,
                       "====Found RM packet START offset=%d====\n");
}

// Judges the bytes at off of a block where a spanning packet ends.
typedef bool (*follow_ok_fn)(const uint8_t* d, int64_t size, int64_t off, uint32_t max);

static bool asf_follow_ok(const uint8_t* d, int64_t size, int64_t off, uint32_t) {
  return !(size > off + 3 && !asf_is_valid_packet_loose(d + off));
}
static bool rm_follow_ok(const uint8_t* d, int64_t size, int64_t off, uint32_t max) {
  return !(size > off + RM_PACKET_HEADER_SIZE && !rm_is_valid_packet_strict(d + off, size - off, max, 0));
}

static int seek_span(splayer_tag* sply, speer_data* spdata, int64_t lenNeed, follow_ok_fn ok, uint32_t max) {
  const block_info* bi = &spdata->blockInfo;
  if (!window_usable(bi) || lenNeed <= 0) return SPFRAME_EWAIT;
  int32_t n = bi->nblock.load();
  for (int32_t i = 1; i <= n - 2; ++i) {
    uint32_t b = sply->blockStart + (uint32_t)i;
    const block_data* bd = held_block(bi, b);
    if (!bd) return SPFRAME_EWAIT;
    int64_t size = blk_size(bd);
    if (size >= lenNeed) {
      if (!ok(blk_bytes(bd), size, lenNeed, max)) {
        sply->blockStart += (uint32_t)i;
        seek_restart(sply);
        return 0;
      }
      sply->blockEnd = b;
      sply->dEnd = (int32_t)lenNeed;
      return 0;
    }
    lenNeed -= size;
  }
  return SPFRAME_EWAIT;
}

int asf_seek_one_span_packet(splayer_tag* sply, speer_data* spdata, int64_t lenNeed) {
  return seek_span(sply, spdata, lenNeed, asf_follow_ok, 0);
}

int rm_seek_one_span_packet(splayer_tag* sply, speer_data* spdata, int64_t lenNeed) {
  return seek_span(sply, spdata, lenNeed, rm_follow_ok, (uint32_t)spdata->streamCurrent.packetSize);
}

int rm_seek_span_packet_header(splayer_tag* sply, speer_data* spdata, int64_t lenNeed, uint8_t* hdr) {
  const block_info* bi = &spdata->blockInfo;
  if (!window_usable(bi) || lenNeed <= 0 || lenNeed > RM_PACKET_HEADER_SIZE) return SPFRAME_EWAIT;
  int32_t n = bi->nblock.load();
  int64_t copied = 0;
  for (int32_t i = 1; i <= n - 2; ++i) {
    const block_data* bd = held_block(bi, sply->blockStart + (uint32_t)i);
    if (!bd) return SPFRAME_EWAIT;
    int64_t size = blk_size(bd);
    int64_t take = lenNeed < size ? lenNeed : size;
    if (take > 0) memcpy(hdr + copied, blk_bytes(bd), (size_t)take);
    copied += take;
    if (take == lenNeed) return 0;
    lenNeed -= take;
  }
  return SPFRAME_EWAIT;
}

// ---- shared steps of the senders ----

int spframe_poll_writable(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLOUT;
  p.revents = 0;
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : SPFRAME_ESOCK;
  if (r == 0) return 0;
  // A client that hung up can read nothing more of what we would send.
  if (p.revents & (POLLERR | POLLNVAL | POLLHUP)) return SPFRAME_ESOCK;
  return (p.revents & POLLOUT) ? 1 : 0;
}

// The window check of a turn: 0 go on, 1 end the call with 0, -27.
static int window_check(splayer_tag* sply, const block_info* bi) {
  if (before_window(bi, sply->blockStart)) {
    if (sply->dEnd > 0) {
      sp_log("OUTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT RANGE\n");
      return SPFRAME_ENOBOUND;
    }
    sply->blockStart = bi->blockStart;
    seek_restart(sply);
  }
  if (!block_in_window(bi, sply->blockStart)) return 1;
  return 0;
}

// A new program begins at or before the send position.
static bool program_changed(const splayer_tag* sply, const speer_data* spdata) {
  const stream_object* sn = &spdata->streamNew;
  return sn->header && (int32_t)(sply->blockStart - sn->streamInfo.blockStart) >= 0;
}

// The position reached the new program while the connection was playing:
// the player is advised to open the stream again once the window switches.
static int new_program(splayer_tag* sply, speer_data* spdata) {
  spdata->playerRestart.restart = 1;
  spdata->playerRestart.blockStart = sply->blockStart;
  return SPFRAME_ERESTART;
}

// The header this connection was given is no longer the channel's: the
// program switched before the connection reached the new program's blocks,
// which must not follow the old header. (A new header is always allocated
// while the old one is still held, so its address differs.)
static bool header_replaced(const splayer_tag* sply, const speer_data* spdata) {
  const stream_object* sc = &spdata->streamCurrent;
  return sply->sentHeader != 0 &&
         (sply->sentHeader != (uintptr_t)sc->header || sply->sentHeaderSize != sc->sizeHeader);
}

static int advise_restart(splayer_tag* sply, speer_data* spdata, uint32_t t) {
  sp_log("PLAYER RESTARTTTTTTTTTTTTTTTTTTTTTTT%d:%d\n", (int)sply->tmLastSendTime, (int)t);
  spdata->playerRestart.restart = 1;
  spdata->playerRestart.blockStart = sply->blockStart;
  return SPFRAME_ERESTART;
}

// Send time of the first packet of a block's data, by the stream's format;
// false when the block holds none.
typedef bool (*first_time_fn)(const uint8_t* d, int64_t size, uint32_t max, uint32_t* t);

static bool asf_first_time(const uint8_t* d, int64_t size, uint32_t, uint32_t* t) {
  const uint8_t* tp = asf_seek_first_packet_time(d, (int32_t)size, 0);
  if (!tp) return false;
  *t = le32_get(tp);
  return true;
}
static bool rm_first_time(const uint8_t* d, int64_t size, uint32_t max, uint32_t* t) {
  const uint8_t* c = rm_seek_first_packet(d, size, max, 0);
  if (!c) return false;
  *t = be32_get(c + 6);
  return true;
}

// A send time t below the one recorded: whether the blocks after the
// position go on from t (a restart of the stream's times) or from the
// recorded time (t is a lone damaged or stray packet). 1 they go on from t,
// 0 not, -1 not known yet (a block is not held yet).
static int time_step_confirmed(const splayer_tag* sply, const speer_data* spdata, uint32_t t, first_time_fn first,
                               uint32_t max) {
  const block_info* bi = &spdata->blockInfo;
  int found = 0;
  for (uint32_t i = 1; i <= SPFRAME_STEP_LOOK_BLOCKS && found < SPFRAME_STEP_CONFIRM_BLOCKS; ++i) {
    uint32_t b = sply->blockStart + i;
    if (!block_in_window(bi, b)) return -1;
    const block_data* bd = held_block(bi, b);
    if (!bd) return -1;
    uint32_t t2 = 0;
    if (!first(blk_bytes(bd), blk_size(bd), max, &t2)) continue;
    if (t2 < t || t2 >= sply->tmLastSendTime) return 0;
    ++found;
  }
  return found >= SPFRAME_STEP_CONFIRM_BLOCKS ? 1 : 0;
}

static void record_send_time(splayer_tag* sply, uint32_t t) {
  sply->tmPrevSendTime = sply->tmLastSendTime;
  sply->tmLastSendTime = t;
  if (sply->nSendTimes < 2) sply->nSendTimes += 1;
}

// The timestamp rule for a packet of send time t: 0 go on (t recorded),
// 1 drop the packet, 2 wait (decided once more blocks are held), -32 the
// stream's times restarted (advice recorded).
static int time_rule(splayer_tag* sply, speer_data* spdata, uint32_t t, first_time_fn first, uint32_t max) {
  if (sply->nSendTimes == 0 || t >= sply->tmLastSendTime) {
    record_send_time(sply, t);
    return 0;
  }
  if (sply->nSendTimes >= 2 && t >= sply->tmPrevSendTime) {
    // The time recorded last was a lone jump ahead: t goes on from the one
    // before it.
    sp_log("sply send time %u goes on from %u past a jump to %u\n", t, sply->tmPrevSendTime, sply->tmLastSendTime);
    sply->tmLastSendTime = t;
    return 0;
  }
  int c = time_step_confirmed(sply, spdata, t, first, max);
  if (c < 0) return 2;
  if (c > 0) return advise_restart(sply, spdata, t);
  sp_log("sply drops a packet whose send time %u steps back from %u\n", t, sply->tmLastSendTime);
  return 1;
}

// ASF timestamp rule over [from, to) of the current block's data, for the
// first packet there: 0 go on, 1 the call ends with 0 (the packet was
// dropped, or the rule waits for blocks), -32.
static int asf_time_check(splayer_tag* sply, speer_data* spdata, const uint8_t* d, int64_t from, int64_t to) {
  const uint8_t* tp = asf_seek_first_packet_time(d + from, (int32_t)(to - from), sply->packetSize);
  if (!tp) return 0;
  asf_packet_time pt;
  asf_packet_time_read(tp, &pt);
  int r = time_rule(sply, spdata, pt.sendTime, asf_first_time, 0);
  if (r <= 0) return r;
  if (r == 1) {
    // The packet is left out: the run is worked out again after it.
    if (sply->blockEnd == sply->blockStart) {
      sply->dStart += sply->packetSize;
      const block_data* bd = held_block(&spdata->blockInfo, sply->blockStart);
      if (!bd || sply->dStart >= blk_size(bd)) {
        sply->blockStart += 1;
        sply->dStart = 0;
      }
    } else {
      sply->blockStart = sply->blockEnd;
      sply->dStart = sply->dEnd;
    }
  }
  sply->dEnd = -1;
  return 1;
}

// Step 7 of a turn: writes towards dEnd. 0 sent or nothing to send, 1 would
// block (end the call with 0), -17.
static int send_run(splayer_tag* sply, const block_info* bi) {
  if (sply->dEnd <= 0) return 0;
  const block_data* bd = held_block(bi, sply->blockStart);
  if (!bd) return 0;
  int64_t size = blk_size(bd);
  const uint8_t* d = blk_bytes(bd);
  int64_t to = sply->blockStart == sply->blockEnd ? sply->dEnd : size;
  if (to > size || sply->dStart < 0 || sply->dStart > to) {
    // The run no longer fits the block it was worked out for.
    seek_restart(sply);
    return 0;
  }
  if (to > sply->dStart) {
    int w = sply_write(sply->sockfd, d + sply->dStart, (size_t)(to - sply->dStart));
    if (w < 0) return SPFRAME_ESOCK;
    if (w == 0) return 1;
    sply->dStart += w;
  }
  if (sply->dStart < to) return 0;
  if (sply->blockStart == sply->blockEnd) {
    if (sply->dEnd == size) {
      sply->blockStart += 1;
      sply->dStart = 0;
      sply->dEnd = -1;
    } else {
      sply->dStart = sply->dEnd;
      sply->dEnd = -1;
    }
  } else {
    sply->blockStart += 1;
    sply->dStart = 0;
  }
  return 0;
}

// ---- ASF sender ----

// Steps 1-6 of an ASF turn: 0 go on to the sending, 1 end the call with 0,
// or a negative result.
static int asf_turn_prepare(splayer_tag* sply, speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  int r = spframe_poll_writable(sply->sockfd);
  if (r < 0) return r;
  if (r == 0) return 1;
  r = window_check(sply, bi);
  if (r != 0) return r;
  if (program_changed(sply, spdata)) return new_program(sply, spdata);
  if (sply->dStart < 0 && asf_seek_packet_boundry(sply, spdata) < 0) return 1;
  const block_data* bd = held_block(bi, sply->blockStart);
  if (!bd) return 1;
  if (sply->dEnd >= 0 || sply->packetSize <= 0) return 0;

  int64_t size = blk_size(bd);
  const uint8_t* d = blk_bytes(bd);
  int64_t start = sply->dStart;
  if (start > size) {
    seek_restart(sply);
    return 1;
  }
  int64_t ps = sply->packetSize;
  int64_t n = (size - start) / ps;
  if (n > 0) {
    sply->blockEnd = sply->blockStart;
    int64_t end = start + n * ps;
    sply->dEnd = (int32_t)end;
    if (size > end + 3 && !asf_is_valid_packet_loose(d + end)) {
      sply->blockStart += 1;
      seek_restart(sply);
      return 0;
    }
    return asf_time_check(sply, spdata, d, start, end);
  }
  r = asf_seek_one_span_packet(sply, spdata, ps - (size - start));
  if (r == SPFRAME_EWAIT) return 1;
  if (r < 0) return r;
  if (sply->dStart >= 0 && sply->dEnd >= 0 && size - sply->dStart > 14) {
    r = asf_time_check(sply, spdata, d, sply->dStart, size);
    if (r != 0) return r;
  }
  sp_log("\t\t\tNOT FULLLLLLLLLLLLLLLL PAC\n");
  return 0;
}

int asf_send_block(splayer_tag* sply, speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  if (header_replaced(sply, spdata)) return SPFRAME_ERESTART;
  if (bi->nblockAvailable.load() <= 0 || !window_usable(bi)) return 0;
  int w = window_check(sply, bi);
  if (w < 0) return w;
  if (w > 0 || !held_block(bi, sply->blockStart)) return 0;
  int turns = 1;
  if (sply->started == 0) {
    sply->started = 1;
    turns = 3;
  }
  for (int t = 0; t < turns; ++t) {
    int r = asf_turn_prepare(sply, spdata);
    if (r < 0) return r;
    if (r > 0) return 0;
    r = send_run(sply, bi);
    if (r < 0) return r;
    if (r > 0) return 0;
  }
  return 0;
}

// ---- RealMedia sender ----

static int rm_turn_prepare(splayer_tag* sply, speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  if (!window_usable(bi)) return 1;
  int r = spframe_poll_writable(sply->sockfd);
  if (r < 0) return r;
  if (r == 0) return 1;
  r = window_check(sply, bi);
  if (r != 0) return r;
  if (program_changed(sply, spdata)) return new_program(sply, spdata);
  if (sply->dStart < 0) {
    r = rm_seek_packet_boundry(sply, spdata);
    if (r == SPFRAME_ENOPROP) return r;
    if (r < 0) return 1;
  }
  const block_data* bd = held_block(bi, sply->blockStart);
  if (!bd) return 1;
  if (sply->dEnd >= 0) return 0;

  uint32_t max = (uint32_t)spdata->streamCurrent.packetSize;
  int64_t size = blk_size(bd);
  const uint8_t* d = blk_bytes(bd);
  int64_t start = sply->dStart;
  if (start > size) {
    seek_restart(sply);
    return 1;
  }
  if (start + RM_PACKET_HEADER_SIZE > size) {
    sp_log("\t\tBEGIN NOT FULL HEADER\n");
    uint8_t hdr[RM_PACKET_HEADER_SIZE];
    int64_t lbuf = size - start;
    if (lbuf > 0) memcpy(hdr, d + start, (size_t)lbuf);
    r = rm_seek_span_packet_header(sply, spdata, RM_PACKET_HEADER_SIZE - lbuf, hdr + lbuf);
    if (r == SPFRAME_EWAIT) return 1;
    if (r < 0) return r;
    // The gathered header must itself look like one before it is followed.
    if (!rm_is_valid_packet_strict(hdr, RM_PACKET_HEADER_SIZE, max, 0)) {
      sply->blockStart += 1;
      seek_restart(sply);
      return 0;
    }
    r = rm_seek_one_span_packet(sply, spdata, (int64_t)be16_get(hdr + 2) - lbuf);
    if (r == SPFRAME_EWAIT) return 1;
    if (r < 0) return r;
    sp_log("\t\t\tNOT FULL RM PACKET HEADER\n");
    return 0;
  }
  // The packet at the send position must look like one (it was not tested
  // when a run or a spanning packet ended on the block's end).
  if (!rm_is_valid_packet_strict(d + start, RM_PACKET_HEADER_SIZE, max, 0)) {
    sply->blockStart += 1;
    seek_restart(sply);
    return 0;
  }
  int count = 0;
  int64_t p = start;
  for (;;) {
    sply->tmLastSendTime = be32_get(d + p + 6);
    int64_t len = be16_get(d + p + 2);
    if (p + len > size) break;
    count += 1;
    p += len;
    if (size - p < RM_PACKET_HEADER_SIZE) break;
    if (!rm_is_valid_packet_strict(d + p, size - p, max, 0)) {
      sply->blockStart += 1;
      seek_restart(sply);
      sp_log("\t\t\t\tCAN NOT Pass validition--%d:%d\n", count, (int)spdata->streamCurrent.packetSize);
      return 0;
    }
    uint32_t ts = be32_get(d + p + 6);
    if (sply->tmLastSendTime > ts) {
      int c = time_step_confirmed(sply, spdata, ts, rm_first_time, max);
      if (c > 0) return advise_restart(sply, spdata, ts);
      if (c < 0) return 1;
      // A lone packet out of time order: the rest of the block is left out,
      // as for a packet that fails the test.
      sp_log("sply drops a packet whose send time %u steps back from %u\n", ts, sply->tmLastSendTime);
      sply->blockStart += 1;
      seek_restart(sply);
      return 0;
    }
  }
  if (count > 0) {
    sply->blockEnd = sply->blockStart;
    sply->dEnd = (int32_t)p;
    return 0;
  }
  r = rm_seek_one_span_packet(sply, spdata, (int64_t)be16_get(d + start + 2) - (size - start));
  if (r == SPFRAME_EWAIT) return 1;
  if (r < 0) return r;
  sp_log("\t\t\tNOT FULLLLLLLLLLLLLLLL PAC\n");
  return 0;
}

int rm_send_block(splayer_tag* sply, speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  if (header_replaced(sply, spdata)) return SPFRAME_ERESTART;
  for (int t = 0; t < 20; ++t) {
    int r = rm_turn_prepare(sply, spdata);
    if (r < 0) return r;
    if (r > 0) return 0;
    r = send_run(sply, bi);
    if (r < 0) return r;
    if (r > 0) return 0;
  }
  return 0;
}

// ---- header parsers ----

const uint8_t* asf_seek_first_packet(const uint8_t* buf, int32_t len, int32_t packetSize) {
  (void)packetSize;
  if (!buf || len <= 0) return nullptr;
  int32_t from = 0;
  while (from < len) {
    const uint8_t* c = memfind(buf + from, (size_t)(len - from), kAsfStart, 3);
    if (!c || (buf + len) - c < 17) return nullptr;
    if (asf_prop_flags_ok(c[4])) return c;
    from = (int32_t)(c - buf) + 4;
  }
  return nullptr;
}

int32_t asf_seek_header(uint8_t* buf, int32_t len, uint8_t** header, int32_t* headerLen) {
  if (!buf || len <= 0) return -1;
  const uint8_t* h = memfind(buf, (size_t)len, asf_guid_header, ASF_GUID_PREFIX_SIZE);
  if (!h) return -1;
  int32_t ho = (int32_t)(h - buf);
  const uint8_t* dobj = memfind(h, (size_t)(len - ho), asf_guid_data, ASF_GUID_PREFIX_SIZE);
  if (!dobj) return -1;
  int32_t dof = (int32_t)(dobj - buf);
  if ((int64_t)dof + 50 >= len) return -1;
  const uint8_t* pk = memfind(buf + dof + 50, (size_t)(len - dof - 50), kAsfStart, 3);
  if (!pk) return -1;
  int32_t po = (int32_t)(pk - buf);
  // Blank the strings of a Content Description Object inside the header.
  const uint8_t* ci = memfind(h, (size_t)(po - ho), asf_guid_content, ASF_GUID_PREFIX_SIZE);
  if (ci && (buf + po) - ci >= ASF_CONTENT_INFO_SIZE) {
    asf_content_info info;
    asf_content_info_read(ci, &info);
    int64_t avail = (buf + po) - ci - ASF_CONTENT_INFO_SIZE;
    int64_t n = info.ChunkLength > ASF_CONTENT_INFO_SIZE ? (int64_t)(info.ChunkLength - ASF_CONTENT_INFO_SIZE) : 0;
    if (info.ChunkLength > (uint64_t)INT32_MAX || n > avail) n = avail;
    memset(buf + (ci - buf) + ASF_CONTENT_INFO_SIZE, 0, (size_t)n);
  }
  if (header) *header = buf + ho;
  if (headerLen) *headerLen = po - ho;
  return po;
}

const uint8_t* asf_seek_last_packet_time(const uint8_t* buf, int32_t len, int32_t packetSize) {
  (void)packetSize;
  if (!buf || len <= 0) return nullptr;
  const uint8_t* last = nullptr;
  int32_t from = 0;
  for (;;) {
    const uint8_t* cand = nullptr;
    const uint8_t* t = asf_next_time_candidate(buf, len, from, &cand);
    if (!t) return last;
    last = t;
    from = (int32_t)(cand - buf) + 4;
  }
}

int asf_stream_type(const uint8_t* header, int32_t len) {
  if (header && len > 0 && memfind(header, (size_t)len, asf_guid_video_media, ASF_GUID_PREFIX_SIZE)) return 1;
  return 2;
}

uint32_t rm_sum_packet_time(const uint8_t* buf, int64_t len, uint32_t MaxPacketSize, uint32_t* timestamp,
                            int streamNumber, int estimate) {
  const uint8_t* p = rm_seek_first_packet(buf, len, MaxPacketSize, 0);
  if (!p) return 0;
  uint32_t last = timestamp ? *timestamp : 0;
  bool have = last != 0 && estimate;
  uint32_t sum = 0;
  const uint8_t* end = buf + len;
  while (p && end - p >= RM_PACKET_HEADER_SIZE && rm_is_valid_packet_strict(p, end - p, MaxPacketSize, 0)) {
    rm_packet_header h;
    rm_packet_header_read(p, &h);
    if ((int)h.StreamNumber == streamNumber) {
      if (have && h.Timestamp > last) sum += h.Timestamp - last;
      last = h.Timestamp;
      have = true;
    }
    if (end - p < h.Length) break;
    p += h.Length;
  }
  if (timestamp) *timestamp = last;
  return sum;
}

int rm_stream_type(const uint8_t* header, int32_t len, const uint8_t* prop) {
  if (!prop) prop = rm_seek_prop(header, len);
  if (!prop) return SPFRAME_ENOPROP;
  return be16_get(prop + 46) < 2 ? 4 : 3;
}

int rm_seek_header(uint8_t* buf, int32_t len, uint8_t** header, int32_t* headerLen) {
  if (!buf || len <= 0) return -1;
  const uint8_t* r = memfind(buf, (size_t)len, (const uint8_t*)".RMF", 4);
  if (!r) return -1;
  int32_t ro = (int32_t)(r - buf);
  const uint8_t* d = memfind(r, (size_t)(len - ro), (const uint8_t*)"DATA", 4);
  if (!d) return -1;
  int32_t end = (int32_t)(d - buf) + 18;
  if (end > len) return -1;
  const uint8_t* prop = rm_seek_prop(r, end - ro);
  if (!prop) return -1;
  be32_put(buf + (prop - buf) + 38, 0);
  if (header) *header = buf + ro;
  if (headerLen) *headerLen = end - ro;
  return 0;
}
