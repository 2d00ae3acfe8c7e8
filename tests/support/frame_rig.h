// Framing rig: a channel slot whose block window is built straight into its
// records, media streams (synthetic ASF and RealMedia, and an ASF file made
// by the ffmpeg command-line tool), a socket pair with a small send buffer and
// a reader that can pause, and a driver that runs a sender until it stops
// making progress.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datatype.h"
#include "slot_record.h"
#include "speer-io.h"
#include "speer_state.h"
#include "spframe.h"
#include "splayer.h"
#include "sptime.h"
#include "test_window.h"

typedef std::vector<uint8_t> Bytes;

// ---- streams ----

// A media stream: its header and its packets in order.
struct Stream {
  Bytes header;
  std::vector<Bytes> packets;
  uint32_t type = 0;  // stream_info.type
  Bytes payload() const {
    Bytes b;
    for (auto& p : packets) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
};

inline void put_le32(Bytes& b, size_t off, uint32_t v) { le32_put(b.data() + off, v); }
inline void put_le64(Bytes& b, size_t off, uint64_t v) {
  le32_put(b.data() + off, (uint32_t)v);
  le32_put(b.data() + off + 4, (uint32_t)(v >> 32));
}

// An ASF header: Header Object with a File Properties Object (MinSizePacket
// = MaxSizePacket = minSize), then the 50-byte head of the Data Object.
inline Bytes asf_header(uint32_t minSize, bool video = true) {
  Bytes h(30, 0);
  memcpy(h.data(), asf_guid_header, 6);
  Bytes fp(ASF_FILE_HEADER_OBJECT_SIZE, 0);
  memcpy(fp.data(), asf_guid_file_props, 6);
  put_le64(fp, 16, ASF_FILE_HEADER_OBJECT_SIZE);
  put_le32(fp, 92, minSize);
  put_le32(fp, 96, minSize);
  h.insert(h.end(), fp.begin(), fp.end());
  if (video) {
    Bytes sp(40, 0x11);
    memcpy(sp.data() + 24, asf_guid_video_media, 6);
    h.insert(h.end(), sp.begin(), sp.end());
  }
  put_le64(h, 16, h.size());
  Bytes d(50, 0);
  memcpy(d.data(), asf_guid_data, 6);
  h.insert(h.end(), d.begin(), d.end());
  return h;
}

// One ASF packet of size bytes: 82 00 00, flags 0x08 (1-byte padding
// length), property flags 0x5D, padding length, send time, duration, then
// payload bytes that never hold 0x82 and that name the packet's index.
inline Bytes asf_packet(uint32_t size, uint32_t index, uint32_t sendTime) {
  Bytes p(size, 0);
  p[0] = 0x82;
  p[3] = 0x08;
  p[4] = 0x5D;
  p[5] = 0;
  le32_put(p.data() + 6, sendTime);
  p[10] = 40;
  for (uint32_t i = 12; i < size; ++i) p[i] = (uint8_t)(((index * 7 + i) % 120) + 1);
  if (size >= 16) be32_put(p.data() + 12, index);
  for (uint32_t i = 12; i < size && i < 16; ++i)
    if (p[i] == 0x82) p[i] = 0x7f;
  return p;
}

inline Stream asf_stream(uint32_t packetSize, uint32_t count, uint32_t t0 = 1000, uint32_t step = 40) {
  Stream s;
  s.type = 1;
  s.header = asf_header(packetSize);
  for (uint32_t i = 0; i < count; ++i) s.packets.push_back(asf_packet(packetSize, i, t0 + i * step));
  return s;
}

// A RealMedia header: ".RMF", a PROP chunk with MaxPacketSize, "DATA" + 18.
inline Bytes rm_header(uint32_t maxPacket, uint16_t numStreams = 2) {
  Bytes h(18, 0);
  memcpy(h.data(), ".RMF", 4);
  be32_put(h.data() + 4, 18);
  Bytes pr(RM_PROP_SIZE, 0);
  memcpy(pr.data(), "PROP", 4);
  be32_put(pr.data() + 4, RM_PROP_SIZE);
  be32_put(pr.data() + 18, maxPacket);
  be32_put(pr.data() + 38, 12345);
  be16_put(pr.data() + 46, numStreams);
  h.insert(h.end(), pr.begin(), pr.end());
  Bytes d(18, 0);
  memcpy(d.data(), "DATA", 4);
  h.insert(h.end(), d.begin(), d.end());
  return h;
}

inline Bytes rm_packet(uint16_t length, uint16_t stream, uint32_t ts, uint32_t index) {
  Bytes p(length, 0);
  be16_put(p.data() + 2, length);
  be16_put(p.data() + 4, stream);
  be32_put(p.data() + 6, ts);
  p[11] = 2;
  // Payload without 00 00 pairs, so that nothing inside looks like a start.
  for (uint32_t i = 12; i < length; ++i) p[i] = (uint8_t)(((index * 13 + i) % 200) + 1);
  if (length >= 16) {
    be32_put(p.data() + 12, index | 0x01010101u);
  }
  return p;
}

// Packets of varying length (lenMin..lenMax), two streams, timestamps that
// never go back.
inline Stream rm_stream(uint32_t count, uint16_t lenMin, uint16_t lenMax, uint32_t seed, uint32_t maxPacket = 0) {
  std::mt19937 rng(seed);
  Stream s;
  s.type = 3;
  s.header = rm_header(maxPacket ? maxPacket : lenMax);
  uint32_t ts = 100;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len = (uint16_t)(lenMin + rng() % (uint32_t)(lenMax - lenMin + 1));
    s.packets.push_back(rm_packet(len, (uint16_t)(i % 2), ts, i));
    ts += rng() % 30;
  }
  return s;
}

// An ASF file made by ffmpeg at test time (pipe-style header, 1600-byte
// packets); empty when the tool is missing.
inline bool ffmpeg_available() { return system("command -v ffmpeg >/dev/null 2>&1") == 0; }

inline Bytes read_file(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/qem-frame-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string();
}

// Splits a raw ASF file into header and packets with the header parser.
inline Stream asf_from_file(Bytes file) {
  Stream s;
  uint8_t* hdr = nullptr;
  int32_t hlen = 0;
  int32_t po = asf_seek_header(file.data(), (int32_t)file.size(), &hdr, &hlen);
  if (po < 0) return s;
  s.header.assign(hdr, hdr + hlen);
  int32_t ps = asf_header_packet_size(s.header.data(), (int32_t)s.header.size());
  if (ps <= 0) return s;
  s.type = (uint32_t)asf_stream_type(s.header.data(), (int32_t)s.header.size());
  for (size_t off = (size_t)po; off + (size_t)ps <= file.size(); off += (size_t)ps) {
    if (file[off] != 0x82 || file[off + 1] != 0 || file[off + 2] != 0) break;  // the index object
    s.packets.emplace_back(file.begin() + (long)off, file.begin() + (long)off + ps);
  }
  return s;
}

inline Stream ffmpeg_asf_stream(double seconds = 3.0) {
  std::string dir = make_temp_dir();
  if (dir.empty()) return Stream();
  std::string out = dir + "/fixture.asf";
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=15 "
           "-f lavfi -i sine=frequency=440:sample_rate=22050 -t %.1f -c:v wmv2 -c:a wmav2 "
           "-packet_size 1600 -f asf pipe:1 > %s",
           seconds, out.c_str());
  Stream s;
  if (system(cmd) == 0) s = asf_from_file(read_file(out));
  unlink(out.c_str());
  rmdir(dir.c_str());
  return s;
}

// ---- cuttings ----

// Block sizes cutting total bytes: random sizes in [lo, hi].
inline std::vector<size_t> random_cuts(size_t total, size_t lo, size_t hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> sizes;
  size_t done = 0;
  while (done < total) {
    size_t n = lo + rng() % (hi - lo + 1);
    if (n > total - done) n = total - done;
    sizes.push_back(n);
    done += n;
  }
  return sizes;
}

// ---- the slot ----

struct Slot : SlotRecord {
  ~Slot() {
    closeWindow();
    speer_stream_headers_free(sp);
  }
  void setHeader(const Bytes& h, uint32_t type) {
    // The new copy is made before the old one is freed, so that it never
    // takes the old one's address.
    uint8_t* copy = (uint8_t*)malloc(h.size() ? h.size() : 1);
    if (!h.empty()) memcpy(copy, h.data(), h.size());
    free(sp->streamCurrent.header);
    sp->streamCurrent.header = copy;
    sp->streamCurrent.sizeHeader = (int32_t)h.size();
    sp->streamCurrent.streamInfo.type = type;
    sp->streamCurrent.packetSize = 0;
  }
  void openWindow(int n, uint32_t start) { qem_test_open_window(&sp->blockInfo, n, start); }
  void closeWindow() { qem_test_close_window(&sp->blockInfo); }
  // Stores block b (data after the 13 message bytes) as held.
  void hold(uint32_t b, const Bytes& data) { qem_test_hold_block(&sp->blockInfo, b, data.data(), data.size()); }
  void unhold(uint32_t b) {
    block_info* bi = &sp->blockInfo;
    int slot = block_slot(bi, b);
    if (bi->blockMap[slot] & BLOCK_MAP_HELD) bi->nblockAvailable--;
    bi->blockMap[slot] = 0;
  }
  // Moves the window start forward by k blocks (slots keep their blocks).
  void slide(uint32_t k) {
    block_info* bi = &sp->blockInfo;
    for (uint32_t i = 0; i < k; ++i) unhold(bi->blockStart + i);
    bi->blockStart += k;
    bi->posStart = (int32_t)(bi->blockStart % (uint32_t)bi->nblock.load());
  }
  // Cuts bytes into blocks first, first + 1, ... of the given sizes and
  // holds them all; returns the number of blocks.
  int fill(uint32_t first, const Bytes& bytes, const std::vector<size_t>& sizes, bool holdAll = true) {
    size_t off = 0;
    int n = 0;
    for (size_t s : sizes) {
      Bytes blk(bytes.begin() + (long)off, bytes.begin() + (long)(off + s));
      if (holdAll) hold(first + (uint32_t)n, blk);
      off += s;
      ++n;
    }
    return n;
  }
};

// ---- the connection ----

// A play connection over a socket pair: the sender end with a small send
// buffer (non-blocking), the reader end read by the test.
struct Pipe {
  int fds[2] = {-1, -1};
  splayer_tag* sply = nullptr;
  Bytes got;

  explicit Pipe(int sndbuf = 4096) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
    sply = sply_new(fds[0], nullptr);
  }
  ~Pipe() {
    if (sply) sply_close(sply);  // closes fds[0]
    if (fds[1] >= 0) close(fds[1]);
  }
  // Reads what is waiting (at most max bytes); returns the count.
  size_t drain(size_t max = SIZE_MAX) {
    size_t total = 0;
    uint8_t buf[65536];
    while (total < max) {
      size_t want = max - total < sizeof buf ? max - total : sizeof buf;
      ssize_t n = read(fds[1], buf, want);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      total += (size_t)n;
    }
    return total;
  }
  // Position as after the header: the block after the window start.
  void startAt(uint32_t block, int32_t packetSize) {
    sply->blockStart = block;
    seek_restart(sply);
    sply->packetSize = packetSize;
    sply->FM = 9;
  }
};

typedef int (*sender_fn)(splayer_tag*, speer_data*);

// Runs the sender against a reader that reads in bursts and pauses, until
// the sender has made no progress for many calls or fails. Returns the last
// negative result, or 0.
inline int run_sender(Pipe& p, Slot& s, sender_fn send, uint32_t seed, int maxCalls = 200000) {
  std::mt19937 rng(seed);
  int idle = 0;
  for (int call = 0; call < maxCalls && idle < 64; ++call) {
    int r = send(p.sply, s.sp);
    if (r < 0) {
      p.drain();
      return r;
    }
    if (rng() % 4 == 0) continue;  // the reader pauses
    size_t n = p.drain(1 + rng() % 6000);
    if (n == 0) n = p.drain();
    idle = n == 0 ? idle + 1 : 0;
  }
  p.drain();
  return 0;
}

// Where got lies in the packet sequence: the index of its first packet when
// it is one contiguous run of whole packets, else -1. *count receives the
// number of packets.
inline int match_run(const Stream& s, const Bytes& got, size_t* count) {
  *count = 0;
  if (got.empty()) return 0;
  for (size_t k = 0; k < s.packets.size(); ++k) {
    const Bytes& first = s.packets[k];
    if (got.size() < first.size() || memcmp(got.data(), first.data(), first.size()) != 0) continue;
    size_t off = 0, i = k;
    while (off < got.size() && i < s.packets.size()) {
      const Bytes& pk = s.packets[i];
      if (got.size() - off < pk.size() || memcmp(got.data() + off, pk.data(), pk.size()) != 0) break;
      off += pk.size();
      ++i;
    }
    if (off == got.size()) {
      *count = i - k;
      return (int)k;
    }
  }
  return -1;
}
