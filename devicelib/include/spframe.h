// ASF and RealMedia packet framing of the player port.
//
// A channel's stream is cut into blocks at arbitrary points, so a media
// packet may start anywhere in a block and run on into the next ones. The
// senders here give a play connection (splayer_tag, in the play phase) only
// whole packets in stream order: they find a packet boundary in the block
// window, work out the run of whole packets that can go in one write, follow
// a packet across blocks, check that the bytes after a run again look like a
// packet start (and resynchronise on the next boundary when they do not),
// watch the media timestamps and advise a player restart when they run
// backwards. Bytes are written straight from the window's block buffers with
// the don't-wait flag; nothing here blocks.
//
// The window is read directly: block b is held when bit 0x80 of its map byte
// is set, its data are blockSize bytes from pdata + 13 (a held slot without
// pdata counts as empty). Offsets count from the start of a block's data.
//
// ASF structures are little-endian, RealMedia structures big-endian, as the
// two formats lay them out. The records below hold decoded values; the
// *_read functions fill them from bytes the caller has checked to be there.
//
// Everything runs on the channel's stream thread.
#ifndef SPFRAME_H
#define SPFRAME_H

#include <stddef.h>
#include <stdint.h>

#include "datatype.h"

// Result codes of the framing.
#define SPFRAME_ESOCK (-17)      // socket error while polling or writing
#define SPFRAME_ENOBOUND (-27)   // no packet boundary, or the position left the window inside a run
#define SPFRAME_ENOPROP (-28)    // RealMedia header without a (whole) PROP chunk
#define SPFRAME_EWAIT (-29)      // internal: a following block is missing or not yet held
#define SPFRAME_ERESTART (-32)   // restart advice recorded, or a new program begins

// A send time below the one recorded restarts the player only when the
// first packets of the next SPFRAME_STEP_CONFIRM_BLOCKS blocks that carry
// one (looked for among the next SPFRAME_STEP_LOOK_BLOCKS) lie between it
// and the recorded time: the stream's times restarted. Otherwise the packet
// is a lone one out of order and is left out. A time that falls back to the
// one recorded before the last (the last was a lone jump ahead) goes on.
#define SPFRAME_STEP_CONFIRM_BLOCKS 2
#define SPFRAME_STEP_LOOK_BLOCKS 6u

// Largest ASF packet size taken from a header (MinSizePacket 1..16 MiB).
#define SPFRAME_ASF_PACKET_MAX (16u * 1024u * 1024u)

#define ASF_PACKET_HEADER_FIXED_SIZE 5
#define ASF_PACKET_TIME_SIZE 6
#define ASF_FILE_HEADER_OBJECT_SIZE 104
#define ASF_CONTENT_INFO_SIZE 34
#define ASF_GUID_PREFIX_SIZE 6
#define RM_PACKET_HEADER_SIZE 12
#define RM_PROP_SIZE 50

// First six bytes of the ASF object GUIDs as stored in a stream.
extern const uint8_t asf_guid_header[ASF_GUID_PREFIX_SIZE];        // Header Object
extern const uint8_t asf_guid_data[ASF_GUID_PREFIX_SIZE];          // Data Object
extern const uint8_t asf_guid_content[ASF_GUID_PREFIX_SIZE];       // Content Description Object
extern const uint8_t asf_guid_file_props[ASF_GUID_PREFIX_SIZE];    // File Properties Object
extern const uint8_t asf_guid_video_media[ASF_GUID_PREFIX_SIZE];   // Video Media stream type

// ---- little-endian access (ASF) ----
static inline uint16_t le16_get(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t le32_get(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t le64_get(const uint8_t* p) {
  return (uint64_t)le32_get(p) | ((uint64_t)le32_get(p + 4) << 32);
}
static inline void le32_put(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// ---- decoded structures ----

// Start of every ASF data packet as this system expects it.
struct asf_packet_header_fixed {
  uint8_t u82;        // error-correction flags, 0x82
  uint16_t uzero;     // error-correction data, 0
  uint8_t flags;      // length types: 0x40 packet length is 2 bytes; 0x10 padding 2 bytes, else 0x08 1 byte
  uint8_t segTypeID;  // property flags, 0x55..0x5E in a strict test
};

struct asf_packet_time {
  uint32_t sendTime;  // ms
  uint16_t duration;
};

// The ASF File Properties Object (104 bytes).
struct asf_file_header_object {
  uint8_t ChunkType[16];
  uint64_t ChunkLength;
  uint8_t ClientGUID[16];
  uint64_t FileSize;
  uint64_t FileCreationTime;
  uint64_t NumberofPackets;
  uint64_t TimestampEndPosition;
  uint64_t DurationPlayback;
  uint32_t TimestampStartPosition;
  uint32_t Unknown;
  uint32_t Flags;
  uint32_t MinSizePacket;  // the fixed packet size of the stream
  uint32_t MaxSizePacket;
  uint32_t SizeVideoFrame;
};

// Fixed part of the ASF Content Description Object (34 bytes).
struct asf_content_info {
  uint8_t ChunkType[16];
  uint64_t ChunkLength;
  uint16_t c1, c2, c3, c4, c5;  // lengths of its five strings
};

// Start of every RealMedia media packet (12 bytes).
struct rm_packet_header {
  uint16_t ObjectID;      // object version, 0
  uint16_t Length;        // whole packet, this header included
  uint16_t StreamNumber;  // 0 or 1
  uint32_t Timestamp;     // ms
  uint8_t Reserved;       // 0
  uint8_t Flag;
};

// The RealMedia PROP chunk (50 bytes).
struct rm_PROP {
  uint8_t ObjectID[4];  // "PROP"
  uint32_t Size;
  uint16_t ObjectVersion;
  uint32_t MaxBitrate;
  uint32_t AvgBitrate;
  uint32_t MaxPacketSize;
  uint32_t AvgPacketSize;
  uint32_t NumPackets;
  uint32_t Duration;
  uint32_t Preroll;
  uint32_t IndexOffset;
  uint32_t DataOffset;
  uint16_t NumStreams;
  uint16_t Flags;
};

// Decoders over bytes known to hold the whole structure.
void asf_packet_header_fixed_read(const uint8_t* p, asf_packet_header_fixed* out);
void asf_packet_time_read(const uint8_t* p, asf_packet_time* out);
void asf_file_header_object_read(const uint8_t* p, asf_file_header_object* out);
void asf_content_info_read(const uint8_t* p, asf_content_info* out);
void rm_packet_header_read(const uint8_t* p, rm_packet_header* out);
void rm_PROP_read(const uint8_t* p, rm_PROP* out);

// ---- searches and tests ----

// First position in area at which the whole needle lies; none when absent.
const uint8_t* memfind(const uint8_t* area, size_t areaLen, const uint8_t* needle, size_t needleLen);

// ASF packet start tests over at least 5 (strict) or 3 (loose) bytes: 82 00 00,
// and for the strict test byte 4 in 85..94. The strict test also writes an
// empty line to standard output. 1 or 0.
int asf_is_valid_packet_strict(const uint8_t* p);
int asf_is_valid_packet_loose(const uint8_t* p);

// The File Properties Object of a header: its first occurrence, when all its
// 104 bytes lie inside the header; else none.
const uint8_t* asf_seek_file_header_object(const uint8_t* header, int32_t len);
// The fixed packet size a header gives: MinSizePacket of its File Properties
// Object when that is 1..16 MiB, else 0 (nothing can be framed).
int32_t asf_header_packet_size(const uint8_t* header, int32_t len);

// The send time record of the first acceptable packet start in an area (82 00
// 00 with at least 15 bytes from it whose fields up to the send time hold,
// byte 4 in 85..94), where its length types put it; none when there is no
// such start, or when the first one's record runs past the area.
// packetSize is not read.
const uint8_t* asf_seek_first_packet_time(const uint8_t* p, int32_t len, int32_t packetSize);

// RealMedia packet test: at least 12 bytes, version 0, stream 0 or 1,
// reserved 0, 12 <= Length <= Max + Max/4, timestamp not below ts; and, when
// the next header lies inside len, the same test on it (len 12, its own
// timestamp as the floor). 1 or 0.
int rm_is_valid_packet_strict(const uint8_t* p, int64_t len, uint32_t MaxPacketSize, uint32_t Timestamp);
// First position in an area (00 00 with at least 12 bytes from it) that meets
// the RealMedia test, or none.
const uint8_t* rm_seek_first_packet(const uint8_t* p, int64_t len, uint32_t MaxPacketSize, uint32_t Timestamp);
// The PROP chunk of a RealMedia header, when all its 50 bytes lie inside it.
const uint8_t* rm_seek_prop(const uint8_t* header, int32_t len);

// ---- one walk over an ASF data packet ----
//
// The fields of a data packet as the ASF format lays them out: the
// error-correction start 82 00 00; the length-type flags (bit 0 several
// payloads; two bits each for the sizes of the sequence 0x06, the padding
// length 0x18 and the packet length 0x60: none, a byte, a word, a double
// word; bit 0x80 never set); the property flags (byte 4, 85..94: the sizes
// of the replicated data length, the offset and the object number, a
// one-byte stream number); the packet length, sequence and padding length;
// the send time and duration; then the payloads, each with its stream
// number, object number, offset, replicated data (none, 1 for a compressed
// payload, or 8 or more: the object's size and presentation time first) and,
// with several payloads, its length; then the padding. The block check, the
// player port's senders and the stream source all read packets through this
// one walk.

// The stream numbers an ASF header names, by its Stream Properties Objects.
struct asf_stream_set {
  uint8_t bits[16];  // bit n % 8 of byte n / 8: stream n is named
  int any;           // 1 when the header names one or more (none named: every stream counts)
};
// Fills out from the Stream Properties Objects of an ASF header.
void asf_header_streams(const uint8_t* header, int32_t len, asf_stream_set* out);

#define ASF_WALK_PAYLOADS_MAX 63  // payloads a packet can count

// What a walk found; offsets count from the packet start.
struct asf_packet_walk {
  int32_t sendAt;  // the send time record (asf_packet_time); -1 when it does not lie in the bytes given
  int32_t npts;    // presentation times found, ptsAt[0..npts)
  int32_t ptsAt[ASF_WALK_PAYLOADS_MAX];  // each 4 bytes: after a payload's object size, or a compressed payload's time
  int32_t ptsNarrow;                     // compressed payloads whose time field is shorter than 4 bytes
};

// Results of asf_walk_packet.
#define ASF_WALK_BAD 0    // the fields do not hold together
#define ASF_WALK_WHOLE 1  // the whole packet parses
#define ASF_WALK_CUT 2    // what lies in the bytes given parses; the packet runs on past them

// Walks the packet at p, of which avail bytes are given, in a stream of
// packets of packetSize bytes: every field must lie inside the packet, the
// padding and the packet length given inside the packet size (a packet
// length below it leaves the rest as padding too), payloads of named streams
// (streams none: any of 1..127), none of them empty, a fragment inside its
// media object, a compressed payload filled exactly by sub-payloads of one
// byte or more, and the payloads ending exactly where the padding begins.
// packetSize 0 (not known): only the fields up to the send time are read
// (never WHOLE). *w gets what was found (sendAt also for a BAD packet
// whose fields up to the send time hold).
int asf_walk_packet(const uint8_t* p, int64_t avail, uint32_t packetSize, const asf_stream_set* streams,
                    asf_packet_walk* w);

// ---- the check of a received block ----

// What the packets of a block say of its place in the stream: the send times
// of the first and of the last packet whose time lies in it, and the largest
// step back between two of its packets in a row (0 when they never fall).
struct spframe_block_times {
  int timed;  // 1 when at least one packet's send time lies in the block
  uint32_t first, last;
  uint32_t stepBack;
};

// Results of spframe_check_block.
#define SPFRAME_BLOCK_OK 0
#define SPFRAME_BLOCK_MALFORMED (-1)  // packets that do not parse whole with the stream's packet size

// Checks the data of one block of the stream so (its type, and its header
// for the packet size and the stream numbers) before it is held. A block may
// begin and end inside a packet; every packet that starts in it must parse
// whole as far as it lies in the block: ASF packets of the header's fixed
// size as asf_walk_packet reads them, of the streams the header names; RealMedia
// packets each followed by the next one up to the block's end (however long,
// as far as their 16-bit lengths go). A block too
// short to hold a packet start passes untimed. A stream whose header gives
// no packet size (nothing could be played) is not checked. The send times
// go to *t (which may be none).
int spframe_check_block(const stream_object* so, const uint8_t* d, int64_t size, spframe_block_times* t);
// 1 when the header of so lets its blocks be checked (and played): an ASF
// header that gives the packet size, a RealMedia header with its PROP chunk.
int spframe_header_checkable(const stream_object* so);

// ---- the senders and their steps (sply in the play phase, spdata the slot) ----

// One call of the ASF sender: 0, -17, -27 or -32.
// Writability of a player connection, polled with a zero time-out: 1
// writable, 0 not yet, SPFRAME_ESOCK on an error or a hang-up.
int spframe_poll_writable(int fd);
int asf_send_block(splayer_tag* sply, speer_data* spdata);
// One call of the RealMedia sender: 0, -17, -27, -28 or -32.
int rm_send_block(splayer_tag* sply, speer_data* spdata);

// Sets the position to the first strict ASF packet start from blockStart on:
// 0, or -27 (dStart -1) when the window holds none.
int asf_seek_packet_boundry(splayer_tag* sply, speer_data* spdata);
// Follows a packet of which lenNeed bytes lie beyond block blockStart: sets
// blockEnd and dEnd where it ends, or resynchronises when the bytes after it
// are no packet start. 0, or -29 while a block it runs through is not held.
int asf_seek_one_span_packet(splayer_tag* sply, speer_data* spdata, int64_t lenNeed);

// RealMedia boundary search: 0, -27 or -28.
int rm_seek_packet_boundry(splayer_tag* sply, speer_data* spdata);
// RealMedia packet that runs past its block: as the ASF one, 0 or -29.
int rm_seek_one_span_packet(splayer_tag* sply, speer_data* spdata, int64_t lenNeed);
// Gathers the lenNeed bytes of a packet header that lie beyond block
// blockStart into hdr. 0 or -29.
int rm_seek_span_packet_header(splayer_tag* sply, speer_data* spdata, int64_t lenNeed, uint8_t* hdr);

// ---- header parsers (nothing in the channel calls them; the stream source does) ----

// First 82 00 00 with at least 17 bytes from it and byte 4 in 85..94; packet
// size not read.
const uint8_t* asf_seek_first_packet(const uint8_t* buf, int32_t len, int32_t packetSize);
// Finds the Header Object, the Data Object after it and the first 82 00 00 at
// least 50 bytes after the Data Object's start. Returns that packet's offset
// from buf, with *header the Header Object's start and *headerLen the bytes
// up to the packet; -1 when one of them is missing. Fills the strings of a
// Content Description Object inside the header with zero bytes.
int32_t asf_seek_header(uint8_t* buf, int32_t len, uint8_t** header, int32_t* headerLen);
// The send time record of the last acceptable packet start in the area.
const uint8_t* asf_seek_last_packet_time(const uint8_t* buf, int32_t len, int32_t packetSize);
// 1 when the header names a video stream, else 2.
int asf_stream_type(const uint8_t* header, int32_t len);
// From the first valid packet on, walks the valid packets that follow and
// sums the timestamp increases between packets of stream streamNumber;
// *timestamp holds that stream's last timestamp (in: of an earlier area, 0 for
// none; out: the last one seen). With estimate set, the step from the
// timestamp passed in to the first packet of the stream counts too.
uint32_t rm_sum_packet_time(const uint8_t* buf, int64_t len, uint32_t MaxPacketSize, uint32_t* timestamp,
                            int streamNumber, int estimate);
// 4 when the PROP chunk (found in the header when prop is none) counts fewer
// than two streams, else 3; -28 without a PROP chunk.
int rm_stream_type(const uint8_t* header, int32_t len, const uint8_t* prop);
// The header runs from ".RMF" to 18 bytes past the "DATA" chunk id; sets the
// PROP chunk's IndexOffset to 0. 0, or -1 when ".RMF", "DATA" or a whole
// PROP chunk is missing.
int rm_seek_header(uint8_t* buf, int32_t len, uint8_t** header, int32_t* headerLen);

#endif
