// qem-source: the stream source of a channel for runs on one machine. It reads
// an ASF or RealMedia stream made by the ffmpeg command-line tool (a file,
// which it plays round and round, or a pipe, which it reads as far as it has
// bytes), skips damaged bytes up to the next packet and says so, cuts the data
// packets into blocks of the block time on the synchronised clock and holds
// the blocks from the present one up to nblock blocks ahead (so that a joining
// client's window lies inside what it holds). The packets' send times follow
// the block clock, so they rise across the file's loops and across a restart,
// and the presentation times move with them one loop at a time (a RealMedia
// packet's one time moves on at each loop). For tests it can also send what
// an encoder gives as it gives it: the file's own times, empty blocks, a
// clock that restarts or jumps, and a program switch to a second stream,
// announced to its peers while a header request still gets the current
// header only. It registers at the broker as a
// source and serves the header and blocks to every peer that connects: the
// core runs its turn in the source's role (spsource.h), and this program
// gives it the blocks and its supply policy; its block maps are its own
// (handout.h): each new block is shown to one peer at a time, in
// turn among the peers that fetch from it, so that the swarm takes one copy
// and spreads it, and a block near the play point to every peer that still
// lacks it. At a full slot a newcomer is let in by dropping the connection
// that took the fewest of the blocks it was shown. Only packets whose whole
// layout holds together are passed on (packet.h).
// It prints one line per peer that connects or leaves and a summary of what
// it served every 10 s; the core's own lines go to standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "handout.h"
#include "packet.h"
#include "qem_tool.h"
#include "spchannel.h"
#include "spsource.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_out = stdout;  // our own lines; the core's go to standard error

const uint32_t kSourceReportMs = 10000;  // between two reports to the broker

struct Options {
  std::string bind = "127.0.0.1";
  uint16_t port = 3960;
  std::string brokerHost = "127.0.0.1";
  uint16_t brokerPort = 3940;
  uint32_t streamID = 1200u * 4096u;  // 1200.0.0.0
  uint32_t blockTime = 1000;
  int nblock = 100;
  uint32_t rate = 40000;  // bytes per second of the stream
  const char* input = nullptr;
  // A source that sends what its encoder gave, as it gave it (for tests):
  bool fileTimes = false;                                  // --file-times: no time is rewritten
  uint32_t emptyEvery = 0;                                 // --empty-every N: every Nth block empty
  std::vector<std::pair<uint32_t, uint32_t>> emptySpells;  // --empty-at S:COUNT (ms into the stream, blocks)
  // --clock-restart S and --clock-jump S[:MS]: at S (ms into the stream)
  // the times start again from 0 (step 0) or jump step ms forward.
  std::vector<std::pair<uint32_t, uint32_t>> clockSteps;
  const char* switchTo = nullptr;  // --switch-to FILE: the next program's stream
  uint32_t switchAtMs = 30000;     // --switch-at S: when it is announced (ms of the run)
  uint32_t switchAhead = 2;        // --switch-ahead N: blocks between the announcement and its first block
};

const char kUsage[] =
    "usage: qem-source [-b ADDR] [-p PORT] [--broker HOST:PORT] [--id STREAMID] [--block-time MS]\n"
    "                  [--nblock N] [--rate BYTES/S] FILE|-\n"
    "  the originator of one channel: cuts the ASF or RealMedia stream in FILE (or standard input)\n"
    "  into blocks and serves them to the peers that connect, announced to the broker\n"
    "  -b ADDR             the IPv4 address to listen on (default 127.0.0.1)\n"
    "  -p PORT             the peer port, TCP and reliable UDP (default 3960; 0 picks a free one, and the\n"
    "                      line \"qem-source listening on ADDR:PORT\" says which)\n"
    "  --broker HOST:PORT  the broker to announce the channel to (default 127.0.0.1:3940)\n"
    "  --id STREAMID       the stream id, dotted (a.b.c.d) or a number (default 1200.0.0.0)\n"
    "  --block-time MS     the time one block covers, 2..60000 ms (default 1000)\n"
    "  --nblock N          the blocks held ahead, 2..928 (default 100)\n"
    "  --rate BYTES/S      the stream's rate, which with the block time gives the block size (default 40000)\n"
    "  what a source sends as its encoder gives it (\"S seconds into the stream\": the block that many\n"
    "  seconds after the first block it made):\n"
    "  --file-times        the packets keep the send and presentation times the file has (by default the\n"
    "                      send times follow the block clock and the presentation times keep their distance\n"
    "                      to them); a file played again from its start steps back to its first time\n"
    "  --empty-every N     every Nth block (2..1000) is empty (size 0: the block exists and is empty), as\n"
    "                      when the encoder gave nothing for a block time; the block before ends at a packet\n"
    "  --empty-at S:COUNT  COUNT blocks (1..1000) from S seconds into the stream are empty; repeatable\n"
    "  --clock-restart S   from S seconds into the stream the send and presentation times start again from\n"
    "                      0, as after an encoder restart; repeatable\n"
    "  --clock-jump S[:MS] from S seconds into the stream the times run MS ms (default 60000) ahead;\n"
    "                      repeatable\n"
    "  --switch-to FILE    a program switch: a second ASF or RealMedia stream (another packet size may be),\n"
    "                      announced with MSG_NEW_RESOURCE_HEADER to every connection; a header request is\n"
    "                      answered with the current header only, the new one once the window reaches the\n"
    "                      new program's first block\n"
    "  --switch-at S       when the switch is announced, S seconds after the start (default 30)\n"
    "  --switch-ahead N    the new program's first block: N blocks (0..1000, default 2) after the last block\n"
    "                      made when it is announced; the old program's last block ends at a packet\n"
    "  -h, --help          this text\n";

bool parse_u(const char* s, unsigned long lo, unsigned long hi, unsigned long* v) {
  return qem_tool_number(s, hi, v) && *v >= lo;
}

// ---- the ASF or RealMedia input ------------------------------------------------

// Reads ASF data packets of the stream's fixed size, or RealMedia packets of
// their own lengths. A file is played round and round (from its first packet
// to the end of its Data Object, or of a RealMedia file's packets, so that an
// index behind the packets is left out); a pipe is read without waiting, as
// far as it has bytes. Bytes that do not begin a packet where one is due
// (damaged input) are skipped up to the next place that looks like a packet
// start followed by another one; the skip is counted for the caller to say.
struct Input {
  int fd = -1;
  bool seekable = false;
  int64_t dataStart = 0;  // file offset of the first data packet
  int64_t dataEnd = -1;   // file offset where the packets end, -1: at the end of the file
  std::vector<uint8_t> header;
  int type = 1;
  int32_t packetSize = 0;       // ASF: every packet's; RealMedia: the largest one's
  asf_stream_set streams = {};  // ASF: the streams the header names
  bool realMedia = false;       // packets of their own lengths after a RealMedia header
  std::vector<uint8_t> raw;     // bytes read and not yet taken, from raw[rawOff]
  size_t rawOff = 0;
  int64_t rawPos = 0;     // stream offset of raw[rawOff]
  bool eof = false;       // nothing more to read (a pipe closed, or the end of a file's packets)
  bool ended = false;     // a pipe that ended: no packet will come any more
  bool wrapped = false;   // a file started over: set when its first packet is taken again
  bool aligned = false;   // the last packet taken ended where the next one begins
  uint64_t skipped = 0;   // damaged bytes skipped since the caller last looked
  int64_t skippedAt = 0;  // stream offset where that skip began
  uint64_t skippedAll = 0;
  int err = 0;  // the errno of an open or read that failed, 0: the bytes were read

  size_t avail() const { return raw.size() - rawOff; }

  bool open(const char* path) {
    fd = strcmp(path, "-") == 0 ? 0 : ::open(path, O_RDONLY);
    if (fd < 0) {
      err = errno;
      return false;
    }
    struct stat st;
    seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_SET) == 0;
    // The header and the first packet lie in the first bytes of the stream;
    // until they are found the read waits.
    uint8_t chunk[16384];
    while (raw.size() < (1u << 22)) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      raw.insert(raw.end(), chunk, chunk + n);
      uint8_t* h = nullptr;
      int32_t hlen = 0;
      int32_t po = asf_seek_header(raw.data(), (int32_t)raw.size(), &h, &hlen);
      if (po < 0) {
        if (raw.size() >= 4 && memcmp(raw.data(), ".RMF", 4) == 0) {
          if (open_real_media(st)) return true;
          if (realMedia) return false;
        }
        continue;
      }
      header.assign(h, h + hlen);
      packetSize = asf_header_packet_size(header.data(), (int32_t)header.size());
      type = asf_stream_type(header.data(), (int32_t)header.size());
      asf_header_streams(header.data(), (int32_t)header.size(), &streams);
      if (packetSize <= 0) return false;
      dataStart = po;
      // The Data Object (50 bytes before the first packet) gives the end of
      // the packets of a file; a stream written to a pipe leaves it open.
      const uint8_t* d = po >= 50 ? raw.data() + po - 50 : nullptr;
      if (d && memcmp(d, asf_guid_data, ASF_GUID_PREFIX_SIZE) == 0) {
        uint64_t size = le64_get(d + 16);
        if (seekable && size > 50 && (int64_t)size <= st.st_size - (po - 50)) dataEnd = po - 50 + (int64_t)size;
      }
      rawOff = (size_t)po;
      rawPos = po;
      if (!seekable) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return true;
    }
    return false;
  }

  // A RealMedia stream: the header runs to the data chunk's own header; the
  // packets follow. False while the header is not all read yet, or (with
  // realMedia set) when it gives no type or packet size.
  bool open_real_media(const struct stat& st) {
    uint8_t* h = nullptr;
    int32_t hlen = 0;
    const uint8_t* prop = rm_seek_prop(raw.data(), (int32_t)raw.size());
    uint32_t index = prop ? be32_get(prop + 38) : 0;  // the index chunk's offset, cleared in the header kept
    if (rm_seek_header(raw.data(), (int32_t)raw.size(), &h, &hlen) != 0 || h != raw.data()) return false;
    realMedia = true;
    header.assign(h, h + hlen);
    type = rm_stream_type(header.data(), (int32_t)header.size(), nullptr);
    rm_PROP pr;
    rm_PROP_read(rm_seek_prop(header.data(), (int32_t)header.size()), &pr);
    packetSize = (int32_t)std::min<uint32_t>(pr.MaxPacketSize, 65535);
    if (type < 0 || packetSize < RM_PACKET_HEADER_SIZE) return false;
    dataStart = hlen;
    if (seekable && index > (uint32_t)hlen && (int64_t)index <= st.st_size) dataEnd = index;
    rawOff = (size_t)hlen;
    rawPos = hlen;
    if (!seekable) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads what there is, up to a little more than the bytes wanted.
  void fill(size_t want) {
    if (rawOff > (1u << 16) && rawOff * 2 > raw.size()) {
      raw.erase(raw.begin(), raw.begin() + (long)rawOff);
      rawOff = 0;
    }
    uint8_t chunk[65536];
    while (!eof && avail() < want) {
      size_t room = sizeof chunk;
      if (dataEnd >= 0) {
        int64_t left = dataEnd - (rawPos + (int64_t)avail());
        if (left <= 0) {
          eof = true;
          break;
        }
        if ((int64_t)room > left) room = (size_t)left;
      }
      ssize_t n = ::read(fd, chunk, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        eof = true;
        break;
      }
      raw.insert(raw.end(), chunk, chunk + n);
    }
  }

  static bool starts_packet(const uint8_t* p) { return p[0] == 0x82 && p[1] == 0 && p[2] == 0 && (p[3] & 0x80) == 0; }

  // A file starts over at its first packet.
  bool rewind() {
    if (!seekable || lseek(fd, (off_t)dataStart, SEEK_SET) != (off_t)dataStart) return false;
    raw.clear();
    rawOff = 0;
    rawPos = dataStart;
    eof = false;
    wrapped = true;
    aligned = false;
    return true;
  }

  // The bytes ran out: what is left is skipped, and a file starts over (once
  // per packet asked for); false when there is no packet.
  bool start_over(bool* restarted) {
    if (avail() > 0) skip(avail());
    if (*restarted || !rewind()) {
      ended = !seekable;
      return false;
    }
    *restarted = true;
    return true;
  }

  // The next packet, in out. False while a pipe has not delivered it yet, or
  // when the input ended.
  bool next(std::vector<uint8_t>* out) { return realMedia ? next_real_media(out) : next_asf(out); }

  bool next_asf(std::vector<uint8_t>* out) {
    size_t ps = (size_t)packetSize;
    bool restarted = false;
    for (;;) {
      fill(ps + 5);
      if (avail() < ps) {
        if (!eof) return false;
        if (!start_over(&restarted)) return false;
        continue;
      }
      const uint8_t* p = raw.data() + rawOff;
      // A packet is taken where it starts, right after the one before it or,
      // after damage, where the next one starts right after it.
      if (starts_packet(p) && (aligned || avail() < ps + 5 || starts_packet(p + ps))) {
        out->assign(p, p + ps);
        rawOff += ps;
        rawPos += (int64_t)ps;
        aligned = true;
        return true;
      }
      aligned = false;
      // Damaged: look for the next place where two packets follow each
      // other, keeping the last bytes in case one begins there.
      size_t k = 1;
      for (; k + ps + 5 <= avail(); ++k)
        if (starts_packet(p + k) && starts_packet(p + k + ps)) break;
      if (k + ps + 5 > avail() && !eof) {
        skip(k);
        continue;
      }
      skip(k + ps + 5 > avail() ? avail() : k);
    }
  }

  // A RealMedia packet header that holds together (version 0, stream 0 or 1,
  // reserved 0, not shorter than itself) at p, and, when n bytes reach past
  // the packet, the header of the one after it too, its time within 10 s of
  // this one's. The length is not held to the header's largest packet: a
  // stream written to a pipe can exceed it.
  static bool rm_packet(const uint8_t* p, size_t n) {
    auto head = [](const uint8_t* q) {
      return be16_get(q) == 0 && be16_get(q + 4) <= 1 && q[10] == 0 && be16_get(q + 2) >= RM_PACKET_HEADER_SIZE;
    };
    if (n < RM_PACKET_HEADER_SIZE || !head(p)) return false;
    size_t len = be16_get(p + 2);
    if (n < len + RM_PACKET_HEADER_SIZE) return true;
    uint32_t step = be32_get(p + len + 6) - be32_get(p + 6);
    return head(p + len) && (step <= 10000 || step >= 0u - 10000);
  }

  // Where the packets end: the index chunk, or the end marker (zero bytes)
  // at the stream's end.
  bool rm_tail(const uint8_t* p, size_t n) const {
    if (n >= 4 && memcmp(p, "INDX", 4) == 0) return true;
    return eof && n <= 16 && std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
  }

  bool next_real_media(std::vector<uint8_t>* out) {
    bool restarted = false;
    for (;;) {
      fill(65535 + RM_PACKET_HEADER_SIZE);
      size_t n = avail();
      const uint8_t* p = raw.data() + rawOff;
      if (n < RM_PACKET_HEADER_SIZE && !eof) return false;
      if (n > 0 && rm_tail(p, n)) {
        // Nothing after the packets is played; a file's end is kept.
        if (seekable && dataEnd < 0) dataEnd = rawPos;
        rawOff = raw.size();
        rawPos += (int64_t)n;
        eof = true;
        n = 0;
      }
      if (n < RM_PACKET_HEADER_SIZE) {
        if (!start_over(&restarted)) return false;
        continue;
      }
      size_t len = be16_get(p + 2);
      if (rm_packet(p, RM_PACKET_HEADER_SIZE) && n < len && !eof) return false;
      if (rm_packet(p, RM_PACKET_HEADER_SIZE) && n >= len) {
        // Taken when the packet after it holds together too (or none follows
        // yet): a damaged length does not carry the packets after it away.
        bool follows = n >= len + RM_PACKET_HEADER_SIZE && !rm_tail(p + len, n - len);
        if (!follows || rm_packet(p, len + RM_PACKET_HEADER_SIZE)) {
          out->assign(p, p + len);
          rawOff += len;
          rawPos += (int64_t)len;
          return true;
        }
      }
      // Damaged: look for the next place where a packet and the one after it
      // hold together, keeping the last bytes in case one begins there.
      size_t k = 1;
      for (; k + RM_PACKET_HEADER_SIZE <= n; ++k) {
        if (!rm_packet(p + k, RM_PACKET_HEADER_SIZE)) continue;
        size_t l = be16_get(p + k + 2);
        if (k + l + RM_PACKET_HEADER_SIZE > n || rm_packet(p + k, l + RM_PACKET_HEADER_SIZE) ||
            rm_tail(p + k + l, n - k - l))
          break;
      }
      skip(k + RM_PACKET_HEADER_SIZE > n && eof ? n : k);
    }
  }

  void skip(size_t n) {
    if (!skipped) skippedAt = rawPos;
    skipped += n;
    skippedAll += n;
    rawOff += n;
    rawPos += (int64_t)n;
  }

  // A packet already taken turned out damaged.
  void dropped(size_t n) {
    if (!skipped) skippedAt = rawPos - (int64_t)n;
    skipped += n;
    skippedAll += n;
  }
};

// ---- serving peers -------------------------------------------------------------

struct Source {
  Options opt;
  std::unique_ptr<spsource, void (*)(spsource*)> src{spsource_new(), spsource_free};
  speer_data* sp = nullptr;
  Input in;
  uint32_t blockSize = 0;
  uint32_t nextBlock = 0;  // the next block number to fill with stream bytes
  long peersNow = 0, peersTotal = 0;
  // The stream bytes of the next blocks, their times already set, from the
  // start of block nextBlock on.
  std::vector<uint8_t> ready;
  std::vector<uint8_t> packet;
  std::vector<uint8_t*> ptsAt;
  bool timed = false;     // the first packet was timed
  uint32_t lastSend = 0;  // the last send time written
  uint32_t lastPts = 0;   // the last presentation time written
  uint32_t ptsShift = 0;
  // What it shows to which peer, and what they did with it.
  Handout ho;
  bool endSaid = false;
  uint32_t tmSummary = 0;
  // Where the packets in the ready bytes end (offsets into ready), so that
  // a block can end at a packet.
  std::vector<size_t> ends;
  uint32_t firstBlock = 0;  // the first block made: "S seconds into the stream" count from it
  uint32_t timeOff = 0;     // added to every time written: the clock's restarts and jumps so far
  size_t stepsDone = 0;     // of opt.clockSteps
  // The program switch: the next program's input and header, announced
  // once, then taken at its first block.
  Input next;
  stream_object nextProgram{};
  // The blocks served to each peer that it was not shown: a viewer checks
  // a sample of what it took from other peers against ours (since: when it
  // was first served one, ms; served: how many since).
  struct Samples {
    uint32_t since = 0;
    uint32_t served = 0;
  };
  std::map<speer_tag*, Samples> samples;
  // Each connection's address as it came in: a reliable-UDP slot is reset
  // before the connection is closed, and no longer names its far end.
  std::map<speer_tag*, std::string> names;
  uint32_t tmStarted = 0;
  uint32_t switchBlock = 0;
  bool switchSaid = false;   // announced; blocks from switchBlock on are the next program's
  bool switchInput = false;  // the next program's input is the one read
  bool switchTaken = false;  // the window reached switchBlock: the header answered is the new one
};

// Opens a stream input (what names it on the command line); 0, or says why
// it cannot and gives the exit status: 2 for a file that cannot be read.
int open_input(Input* in, const char* path, const char* what) {
  if (in->open(path)) return 0;
  if (in->err) {
    std::string why = std::string("cannot read ") + what + " (" + strerror(in->err) + ")";
    return qem_tool_bad("qem-source", why.c_str(), path);
  }
  fprintf(stderr, "qem-source: %s holds no ASF or RealMedia stream\n", path);
  return 1;
}

Source* g_src = nullptr;

// A peer left: its plan goes.
// The connection's address text, as it came in.
std::string peer_name(Source* s, speer_tag* sio) {
  auto it = s->names.find(sio);
  if (it != s->names.end()) return it->second;
  char a[64];
  spsource_peer_text(sio, a, sizeof a);
  return a;
}

void on_left(void* self, speer_tag* sio, int r) {
  Source* s = (Source*)self;
  fprintf(g_out, "peer left %s (%d)\n", peer_name(s, sio).c_str(), r);
  s->names.erase(sio);
  fflush(g_out);
  --s->peersNow;
  handout_forget(&s->ho, sio);
  s->samples.erase(sio);
}

void on_joined(void* self, speer_tag* sio) {
  Source* s = (Source*)self;
  char a[64];
  spsource_peer_text(sio, a, sizeof a);
  s->names[sio] = a;
  ++s->peersNow;
  ++s->peersTotal;
  fprintf(g_out, "peer connected %s\n", a);
  fflush(g_out);
}

// At a full slot the connection that did least with what it was shown
// makes room for a newcomer, unless the newcomer's address lost one that
// way a moment ago (a dropped holder does not come straight back by
// dropping another): with nobody named, the newcomer is refused and gets
// the list of the channel's peers.
speer_tag* on_make_room(void* self, uint32_t ip, uint32_t now) {
  Source* s = (Source*)self;
  return handout_victim(&s->ho, ip, now);
}

void on_dropping(void* self, speer_tag* victim, uint32_t vip, uint32_t now) {
  Source* s = (Source*)self;
  fprintf(g_out, "peer dropped %s for a newcomer (took %.1f of %.1f blocks shown)\n", peer_name(s, victim).c_str(),
          s->ho.plans[victim].taken, s->ho.plans[victim].shown);
  fflush(g_out);
  // It leaves at the next turn (on_left).
  handout_note_dropped(&s->ho, vip, now);
}

void on_asked(void* self, speer_tag* sio, uint32_t blockStart, const uint8_t* asked, int32_t n) {
  Source* s = (Source*)self;
  handout_count_request(&s->ho, sio, blockStart, asked, n);
}

// The header was asked for: the map follows it, since a peer without the
// header drops the maps it gets.
void on_header_asked(void* self, speer_tag* sio) {
  Source* s = (Source*)self;
  s->ho.plans[sio].mapDue = true;
}

// Asks the peer for its map once a second, and sends it ours when it
// changed, or when one is due anyway.
int on_send_map(void* self, speer_tag* sio) {
  Source* s = (Source*)self;
  int asked = handout_ask_map(&s->ho, sio, getNowTime());
  if (asked < 0) return asked;
  PeerPlan* pl = &s->ho.plans[sio];
  block_info* bi = &s->sp->blockInfo;
  std::vector<uint8_t> bits;
  handout_plan_map(&s->ho, sio, &bits, getNowTime());
  uint8_t map[SPSOURCE_MAP_BYTES];
  int m = spsource_pack_map(s->src.get(), bits.data(), map);
  if (!pl->mapDue && pl->mapStart == bi->blockStart && pl->map.size() == (size_t)m &&
      memcmp(pl->map.data(), map, (size_t)m) == 0)
    return 0;
  int r = spsource_send_map(s->src.get(), sio, map, m);
  if (r < 0) return r;
  pl->mapStart = bi->blockStart;
  pl->map.assign(map, map + m);
  pl->mapDue = false;
  return 0;
}

// A peer is served the blocks it was shown, and no others; a request for
// a block it was never shown (of the window, or one that left it) from a
// peer that never showed held what it took is not answered, so that a
// flood of such requests costs no upload. One that passes on is told, and
// asks elsewhere at once.
int on_servable(speer_data* sp, speer_tag* sio, uint32_t b) {
  if (!g_src) return 0;
  if (handout_serves(&g_src->ho, sio, b)) return 1;
  // A peer that passes on may ask for blocks it was not shown, to check
  // what it took elsewhere: at most one per nVerifyBlocks block times since
  // its first, and one more (the check's own bound).
  int32_t every = sp->gcfg.nVerifyBlocks;
  if (every > 0 && handout_passes_on(&g_src->ho, sio)) {
    Source::Samples& k = g_src->samples[sio];
    uint32_t now = getNowTime();
    if (k.served == 0) k.since = now;
    uint64_t due = 1 + (uint64_t)(now - k.since) / ((uint64_t)every * g_src->opt.blockTime);
    if (k.served < due) {
      ++k.served;
      return 1;
    }
  }
  return handout_ever_shown(&g_src->ho, sio, b) || handout_passes_on(&g_src->ho, sio) ? 0 : -1;
}

void on_rejoin(void*) {
  fprintf(g_out, "qem-source: joining the broker again\n");
  fflush(g_out);
}

// The clock steps due at block b (the restarts and jumps of the options):
// a restart makes the time t, as it would be written without the steps,
// come out as 0; a jump adds its step.
void clock_steps(Source* s, uint32_t b, uint32_t t) {
  const auto& st = s->opt.clockSteps;
  while (s->stepsDone < st.size() && (int32_t)(b - (s->firstBlock + st[s->stepsDone].first / s->opt.blockTime)) >= 0) {
    uint32_t step = st[s->stepsDone].second;
    s->timeOff = step == 0 ? 0u - t : s->timeOff + step;
    if (step == 0)
      fprintf(g_out, "qem-source: the clock starts again from 0 at block %u\n", b);
    else
      fprintf(g_out, "qem-source: the clock jumps %u ms ahead at block %u\n", step, b);
    fflush(g_out);
    ++s->stepsDone;
  }
}

// Takes packets from the input into the ready bytes, with their times set,
// until n bytes are ready; false when the input has no more for now. With
// --file-times the times stay the file's; the clock steps of the options
// move them all the same.
bool take_stream(Source* s, size_t n) {
  Input& in = s->in;
  uint32_t bt = s->opt.blockTime;
  bool keep = s->opt.fileTimes;
  while (s->ready.size() < n) {
    if (!in.next(&s->packet)) return false;
    uint32_t b = s->nextBlock + (uint32_t)(s->ready.size() / s->blockSize);
    if (in.realMedia) {
      uint32_t t = be32_get(s->packet.data() + 6);
      if (!keep) {
        // A loop begins: its times go on after the last one written.
        if (!s->timed || in.wrapped) s->ptsShift = s->timed ? s->lastPts + 1 - t : 0;
        t += s->ptsShift;
        // The player port takes a time that runs back for a new program:
        // a damaged or out-of-order one is held at the last time written.
        if (s->timed && (int32_t)(t - s->lastPts) < 0) t = s->lastPts;
        if (!s->timed || (int32_t)(t - s->lastPts) > 0) s->lastPts = t;
      }
      in.wrapped = false;
      s->timed = true;
      clock_steps(s, b, t);
      be32_put(s->packet.data() + 6, t + s->timeOff);
      s->ready.insert(s->ready.end(), s->packet.begin(), s->packet.end());
      s->ends.push_back(s->ready.size());
      continue;
    }
    uint8_t* send = nullptr;
    if (!source_asf_packet_times(s->packet.data(), s->packet.size(), &in.streams, &send, &s->ptsAt)) {
      in.dropped(s->packet.size());  // its times cannot be found: damaged
      continue;
    }
    uint32_t old = le32_get(send);
    uint32_t t = old;
    if (!keep) {
      // The send time: the block clock at the packet's place in the stream.
      uint64_t at = s->ready.size();
      t = b * bt + (uint32_t)((at % s->blockSize) * bt / s->blockSize);
      if (s->timed && (int32_t)(t - s->lastSend) <= 0) t = s->lastSend + 1;
      if (!s->timed || in.wrapped) {
        // A loop begins: its presentation times keep their distance to the
        // send times, and never fall below the ones already written.
        uint32_t shift = t - old;
        if (s->timed && !s->ptsAt.empty()) {
          uint32_t p0 = le32_get(s->ptsAt[0]) + shift;
          if ((int32_t)(p0 - s->lastPts) <= 0) shift += s->lastPts + 1 - p0;
        }
        s->ptsShift = shift;
      }
    }
    in.wrapped = false;
    // A restart takes the packet's earliest time to 0.
    uint32_t low = t;
    for (uint8_t* q : s->ptsAt) {
      uint32_t v = le32_get(q) + (keep ? 0 : s->ptsShift);
      le32_put(q, v);
      if ((int32_t)(v - low) < 0) low = v;
      if (!keep && (!s->timed || (int32_t)(v - s->lastPts) > 0)) s->lastPts = v;
    }
    clock_steps(s, b, low);
    for (uint8_t* q : s->ptsAt) le32_put(q, le32_get(q) + s->timeOff);
    le32_put(send, t + s->timeOff);
    s->timed = true;
    s->lastSend = t;
    s->ready.insert(s->ready.end(), s->packet.begin(), s->packet.end());
    s->ends.push_back(s->ready.size());
  }
  return true;
}

// Whether the options leave block b empty.
bool block_empty(const Source* s, uint32_t b) {
  uint32_t i = b - s->firstBlock;  // blocks into the stream
  uint32_t every = s->opt.emptyEvery;
  if (every && i % every == every - 1) return true;
  for (const auto& sp : s->opt.emptySpells)
    if (i - sp.first / s->opt.blockTime < sp.second) return true;
  return false;
}

// The end of the last packet of the ready bytes that ends within size
// bytes; size when none does.
size_t packet_end(const Source* s, size_t size) {
  size_t cut = 0;
  for (size_t e : s->ends)
    if (e <= size) cut = e;
  return cut ? cut : size;
}

// The first size ready bytes are stored.
void take_ready(Source* s, size_t size) {
  s->ready.erase(s->ready.begin(), s->ready.begin() + (long)size);
  std::vector<size_t> left;
  for (size_t e : s->ends)
    if (e > size) left.push_back(e - size);
  s->ends.swap(left);
}

// Stores block b with size bytes of data, held (size 0: the block exists
// and is empty). 0, or -1 for want of memory.
int put_block(Source* s, uint32_t b, const uint8_t* data, size_t size) {
  if (size == s->blockSize) return spsource_put_block(s->src.get(), b, data);
  block_info* bi = &s->sp->blockInfo;
  uint8_t* p = nullptr;
  if (size > 0) {
    p = (uint8_t*)malloc(BLOCK_DATA_OFFSET + size);
    if (!p) return -1;
    memcpy(p + BLOCK_DATA_OFFSET, data, size);
    // The head of its MSG_PUT_BLOCK_DATA, then the data.
    be16_put(p, (uint16_t)(BLOCK_DATA_OFFSET + size));
    p[2] = MSG_HEADER_VERSION;
    p[3] = MSG_PUT_BLOCK_DATA;
    be32_put(p + 4, b);
    be32_put(p + 8, (uint32_t)size);
    p[12] = 0;
  }
  int32_t slot = block_slot(bi, b);
  spbuf_slot_take(bi, slot, b, (uint32_t)size, p);
  spbuf_slot_mark_held(bi, slot);
  return 0;
}

// The next program's input takes over at its first block.
void begin_program(Source* s) {
  if (s->in.fd > 0) close(s->in.fd);
  s->in = std::move(s->next);
  s->ready.clear();
  s->ends.clear();
  s->timed = false;
  s->ptsShift = 0;
  s->switchInput = true;
}

// At the time of --switch-at the next program is announced to every
// connection; its first block is the one --switch-ahead blocks after the
// last one made.
void announce_program(Source* s) {
  if (!s->opt.switchTo || s->switchSaid || getNowTime() - s->tmStarted < s->opt.switchAtMs) return;
  stream_object* nw = &s->nextProgram;
  nw->header = (uint8_t*)malloc(s->next.header.size());
  if (!nw->header) return;
  memcpy(nw->header, s->next.header.data(), s->next.header.size());
  nw->sizeHeader = (int32_t)s->next.header.size();
  nw->packetSize = s->next.packetSize;
  nw->streamInfo = s->sp->streamCurrent.streamInfo;
  nw->streamInfo.type = (uint32_t)s->next.type;
  s->switchBlock = s->nextBlock + s->opt.switchAhead;
  nw->streamInfo.blockStart = s->switchBlock;
  s->switchSaid = true;
  speer_new_program(s->sp, nullptr, nw);
  fprintf(g_out, "qem-source: new program announced: %s from block %u (header %d bytes, packets of %d bytes)\n",
          s->opt.switchTo, s->switchBlock, nw->sizeHeader, nw->packetSize);
  fflush(g_out);
}

// The window reached the next program: a header request is answered with it.
void take_program(Source* s) {
  speer_data* sp = s->sp;
  if (!s->switchSaid || s->switchTaken || (int32_t)(sp->blockInfo.blockStart - s->switchBlock) < 0) return;
  free(sp->streamCurrent.header);
  sp->streamCurrent = s->nextProgram;
  s->nextProgram = stream_object{};
  s->switchTaken = true;
  fprintf(g_out, "qem-source: the new program begins at block %u\n", s->switchBlock);
  fflush(g_out);
}

// Fills every slot from the window start up to nblock blocks with stream
// bytes, in block order.
void fill_window(Source* s) {
  block_info* bi = &s->sp->blockInfo;
  int32_t n = bi->nblock.load();
  if ((int32_t)(s->nextBlock - bi->blockStart) < 0) {
    // The input fell behind the window (a pipe that paused): the bytes
    // already timed go on from the window start.
    s->nextBlock = bi->blockStart;
  }
  while (s->nextBlock - bi->blockStart < (uint32_t)n && !s->in.ended) {
    uint32_t b = s->nextBlock;
    if (s->switchSaid && !s->switchInput && (int32_t)(b - s->switchBlock) >= 0) begin_program(s);
    if (block_empty(s, b)) {
      // No input for a block time: the media clock runs on.
      if (put_block(s, b, nullptr, 0) != 0) break;
      if (!s->opt.fileTimes) s->ptsShift += s->opt.blockTime;
    } else {
      if (!take_stream(s, s->blockSize)) break;
      // The block before an empty one, and the old program's last block,
      // end at a packet.
      bool last = s->switchSaid && !s->switchInput && b + 1 == s->switchBlock;
      size_t size = last || block_empty(s, b + 1) ? packet_end(s, s->blockSize) : s->blockSize;
      if (put_block(s, b, s->ready.data(), size) != 0) break;
      take_ready(s, size);
      if (last) {
        s->ready.clear();
        s->ends.clear();
      }
    }
    handout_new_block(&s->ho, b, getNowTime());
    ++s->nextBlock;
  }
  if (s->in.skipped) {
    fprintf(g_out,
            "qem-source: damaged input: skipped %llu bytes, the first at offset %lld; going on at the next packet\n",
            (unsigned long long)s->in.skipped, (long long)s->in.skippedAt);
    fflush(g_out);
    s->in.skipped = 0;
  }
  if (s->in.ended && !s->endSaid) {
    s->endSaid = true;
    fprintf(g_out, "qem-source: the input ended; serving what the window holds\n");
    fflush(g_out);
  }
}

// The source's phases: the blocks that left the window are counted, the
// window is filled; then blocks are handed out; last, the summary.
void on_fill(void* self, uint32_t old) {
  Source* s = (Source*)self;
  handout_blocks_left(&s->ho, old);
  take_program(s);
  announce_program(s);
  fill_window(s);
}

void on_hand_out(void* self) {
  Source* s = (Source*)self;
  handout_give(&s->ho, getNowTime());
  handout_decay(&s->ho, getNowTime());
}

void on_turn_done(void* self) {
  Source* s = (Source*)self;
  speer_data* sp = s->sp;
  uint32_t now = getNowTime();
  if (now - s->tmSummary >= 10000) {
    s->tmSummary = now;
    fprintf(g_out,
            "served: peers %ld (%ld in all), %llu bytes up, window %u..%u, %d held, %llu blocks out, %llu copies\n",
            s->peersNow, s->peersTotal, (unsigned long long)sp->statistic.upSum.load(), sp->blockInfo.blockStart,
            sp->blockInfo.blockStart + (uint32_t)s->opt.nblock - 1, sp->blockInfo.nblockAvailable.load(),
            (unsigned long long)s->ho.blocksOut, (unsigned long long)s->ho.copiesOut);
    fflush(g_out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    unsigned long v = 0;
    const char* value = more ? argv[i + 1] : nullptr;
    bool option = a == "-b" || a == "-p" || a == "--broker" || a == "--id" || a == "--block-time" || a == "--nblock" ||
                  a == "--rate" || a == "--empty-every" || a == "--empty-at" || a == "--clock-restart" ||
                  a == "--clock-jump" || a == "--switch-to" || a == "--switch-at" || a == "--switch-ahead";
    if (option && !more) return qem_tool_bad("qem-source", "a value must follow", argv[i]);
    if (a == "-b") {
      o.bind = argv[++i];
    } else if (a == "-p") {
      if (!parse_u(value, 0, 65535, &v)) return qem_tool_bad("qem-source", "bad -p PORT", value);
      o.port = (uint16_t)v, ++i;
    } else if (a == "--broker") {
      std::string hp = argv[++i];
      size_t c = hp.rfind(':');
      if (c == std::string::npos || !parse_u(hp.c_str() + c + 1, 1, 65535, &v))
        return qem_tool_bad("qem-source", "bad --broker HOST:PORT", value);
      o.brokerHost = hp.substr(0, c);
      o.brokerPort = (uint16_t)v;
    } else if (a == "--id") {
      const char* t = argv[++i];
      o.streamID = spsource_stream_id(t);
    } else if (a == "--block-time") {
      if (!parse_u(value, 2, 60000, &v)) return qem_tool_bad("qem-source", "bad --block-time (2..60000)", value);
      o.blockTime = (uint32_t)v, ++i;
    } else if (a == "--nblock") {
      if (!parse_u(value, 2, 928, &v)) return qem_tool_bad("qem-source", "bad --nblock (2..928)", value);
      o.nblock = (int)v, ++i;
    } else if (a == "--rate") {
      if (!parse_u(value, 1, 100000000, &v)) return qem_tool_bad("qem-source", "bad --rate", value);
      o.rate = (uint32_t)v, ++i;
    } else if (a == "--file-times") {
      o.fileTimes = true;
    } else if (a == "--empty-every") {
      if (!parse_u(value, 2, 1000, &v)) return qem_tool_bad("qem-source", "bad --empty-every (2..1000)", value);
      o.emptyEvery = (uint32_t)v, ++i;
    } else if (a == "--empty-at" || a == "--clock-jump") {
      // S:N, the seconds into the stream and a count (blocks, or ms ahead)
      bool jump = a == "--clock-jump";
      std::string t = argv[++i];
      size_t c = t.find(':');
      unsigned long at = 0, n = jump ? 60000 : 0;
      bool ok = parse_u(t.substr(0, c).c_str(), 0, 86400, &at) &&
                (c == std::string::npos ? jump : parse_u(t.c_str() + c + 1, 1, jump ? 86400000 : 1000, &n));
      if (!ok)
        return qem_tool_bad("qem-source", jump ? "bad --clock-jump S[:MS]" : "bad --empty-at S:COUNT (1..1000)", value);
      if (jump)
        o.clockSteps.emplace_back((uint32_t)at * 1000u, (uint32_t)n);
      else
        o.emptySpells.emplace_back((uint32_t)at * 1000u, (uint32_t)n);
    } else if (a == "--clock-restart") {
      if (!parse_u(value, 0, 86400, &v)) return qem_tool_bad("qem-source", "bad --clock-restart S", value);
      o.clockSteps.emplace_back((uint32_t)v * 1000u, 0u), ++i;
    } else if (a == "--switch-to") {
      o.switchTo = argv[++i];
    } else if (a == "--switch-at") {
      if (!parse_u(value, 0, 86400, &v)) return qem_tool_bad("qem-source", "bad --switch-at S", value);
      o.switchAtMs = (uint32_t)v * 1000u, ++i;
    } else if (a == "--switch-ahead") {
      if (!parse_u(value, 0, 1000, &v)) return qem_tool_bad("qem-source", "bad --switch-ahead (0..1000)", value);
      o.switchAhead = (uint32_t)v, ++i;
    } else if ((a == "-" || a[0] != '-') && !o.input) {
      o.input = argv[i];
    } else {
      return qem_tool_bad("qem-source", a[0] == '-' ? "unknown option" : "unexpected argument", argv[i]);
    }
  }
  if (!o.input) return qem_tool_bad("qem-source", "no FILE given", nullptr);
  std::stable_sort(
      o.clockSteps.begin(), o.clockSteps.end(),
      [](const std::pair<uint32_t, uint32_t>& x, const std::pair<uint32_t, uint32_t>& y) { return x.first < y.first; });
  in_addr bindAddr;
  if (inet_pton(AF_INET, o.bind.c_str(), &bindAddr) != 1 || bindAddr.s_addr == 0)
    return qem_tool_bad("qem-source", "-b takes one dotted IPv4 address", o.bind.c_str());
  if (spsource_settings_from_env() != 0) return qem_tool_bad("qem-source", "a QEM_* setting was refused", nullptr);

  int outfd = dup(1);
  g_out = outfd >= 0 ? fdopen(outfd, "w") : nullptr;
  if (!g_out || dup2(2, 1) < 0) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qem_tool_signals(on_signal);

  Source s;
  s.opt = o;
  g_src = &s;
  if (int bad = open_input(&s.in, o.input, "FILE")) return bad;
  if (o.switchTo)
    if (int bad = open_input(&s.next, o.switchTo, "--switch-to FILE")) return bad;
  uint64_t bs = (uint64_t)o.rate * o.blockTime / 1000;
  if (!spsource_block_fits(bs)) {
    fprintf(stderr, "qem-source: rate and block time give a block of %llu bytes\n", (unsigned long long)bs);
    return 2;
  }
  s.blockSize = (uint32_t)bs;

  spsource_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.bind = s.opt.bind.c_str();
  cfg.port = o.port;
  cfg.brokerHost = s.opt.brokerHost.c_str();
  cfg.brokerPort = o.brokerPort;
  cfg.streamID = o.streamID;
  cfg.blockTime = o.blockTime;
  cfg.nblock = o.nblock;
  cfg.rate = o.rate;
  cfg.blockSize = s.blockSize;
  cfg.header = s.in.header.data();
  cfg.sizeHeader = (int32_t)s.in.header.size();
  cfg.packetSize = s.in.packetSize;
  cfg.type = (uint32_t)s.in.type;
  cfg.reportMs = kSourceReportMs;
  // In the record's order: the program, its stop flag, its phases, its
  // hooks on each connection, the broker's rejoin and what is served.
  const spsource_handlers h = {&s,          &g_stop,   on_fill, on_hand_out,  on_turn_done, on_asked,  on_header_asked,
                               on_send_map, on_joined, on_left, on_make_room, on_dropping,  on_rejoin, on_servable};
  spsource* src = s.src.get();
  int started = spsource_start(src, &cfg, &h);
  if (started == SPSOURCE_EWINDOW) fprintf(stderr, "qem-source: the window cannot be opened\n");
  if (started != 0) return 1;
  s.sp = spsource_slot(src);
  speer_data* sp = s.sp;
  handout_init(&s.ho, sp, o.blockTime, o.nblock, getNowTime());
  s.nextBlock = s.firstBlock = sp->blockInfo.blockStart;
  s.tmStarted = getNowTime();
  fill_window(&s);

  int opened = spsource_open(src);
  if (opened == SPSOURCE_EPORT) {
    fprintf(stderr, "qem-source: cannot open port %s:%u\n", o.bind.c_str(), o.port);
    return 1;
  }
  if (opened == SPSOURCE_ENOPORT) {
    fprintf(stderr, "qem-source: cannot listen on %s:0: no port free for TCP and reliable UDP in %d tries\n",
            o.bind.c_str(), SPSOURCE_PORT_TRIES);
    return 1;
  }
  if (opened == SPSOURCE_EBROKER_LINK) {
    fprintf(stderr, "qem-source: the broker link cannot be started\n");
    return 1;
  }
  if (opened == SPSOURCE_EBROKER_NAME) {
    fprintf(stderr, "qem-source: the broker name does not resolve\n");
    return 1;
  }

  o.port = spsource_port(src);
  fprintf(g_out, "qem-source listening on %s:%u\n", o.bind.c_str(), o.port);
  fprintf(g_out, "qem-source: stream %x on %s:%u, blocks of %u bytes every %u ms, window %d, broker %s:%u\n",
          o.streamID, o.bind.c_str(), o.port, s.blockSize, o.blockTime, o.nblock, o.brokerHost.c_str(), o.brokerPort);
  fflush(g_out);

  s.tmSummary = getNowTime();
  int32_t end = spsource_run(src);
  int ended = 0;
  if (end == SPRD_END_BROKER_QUIT || end == SPRD_END_REFUSED) {
    fprintf(stderr, "qem-source: the broker %s the stream\n", end == SPRD_END_BROKER_QUIT ? "ended" : "refused");
    ended = 1;
  }

  fprintf(g_out, "served: peers %ld (%ld in all), %llu bytes up, at the end\n", s.peersNow, s.peersTotal,
          (unsigned long long)sp->statistic.upSum.load());
  spsource_end(src);
  free(s.nextProgram.header);  // a switch announced and not yet taken
  fprintf(g_out, "qem-source: stopped\n");
  fclose(g_out);
  spsource_release(src);
  return ended;
}
