// Honest streams passed on by relays that are not the listed source, as a
// viewer down a chain meets them (the source is listed but out of reach):
// streams made by ffmpeg from several encoders and packet sizes, ASF and
// RealMedia (with a true and an understated packet size), cut by time, by
// size and at packets, with empty blocks among them, a clock that restarts
// or jumps, and a program switch to another packet size, from one relay and
// from two. Every block is held in the end and no relay is banned. Each row
// prints its figures (blocks, held at the first ask, asks in all).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "frame_rig.h"
#include "peer_fixture.h"
#include "spbuf.h"
#include "speer_rules.h"

namespace {

// A stream made by ffmpeg from its test picture and tone: the muxer's
// options in args, the picture size, written to a pipe (an understated
// RealMedia packet size) or to a file; its packets with their send times.
struct Media {
  Stream s;
  std::vector<uint32_t> times;  // per packet, ms
};

// Offset of an ASF packet's send time, from its length-type flags.
size_t asf_time_at(const Bytes& p) {
  auto len = [](int t) { return t == 3 ? 4 : t; };
  uint8_t lt = p[3];
  return 5 + (size_t)len((lt >> 5) & 3) + (size_t)len((lt >> 1) & 3) + (size_t)len((lt >> 3) & 3);
}

uint32_t packet_time(const Stream& s, const Bytes& p) {
  return s.type >= 3 ? be32_get(p.data() + 6) : le32_get(p.data() + asf_time_at(p));
}

void set_packet_time(const Stream& s, Bytes& p, uint32_t t) {
  if (s.type >= 3)
    be32_put(p.data() + 6, t);
  else
    le32_put(p.data() + asf_time_at(p), t);
}

Stream rm_from_file(Bytes file) {
  Stream s;
  uint8_t* hdr = nullptr;
  int32_t hlen = 0;
  if (rm_seek_header(file.data(), (int32_t)file.size(), &hdr, &hlen) < 0) return s;
  s.header.assign(hdr, hdr + hlen);
  s.type = (uint32_t)rm_stream_type(s.header.data(), (int32_t)s.header.size(), nullptr);
  size_t off = (size_t)(hdr - file.data()) + (size_t)hlen;
  while (off + 12 <= file.size() && file[off] == 0 && file[off + 1] == 0) {
    size_t len = be16_get(file.data() + off + 2);
    if (len < 12 || off + len > file.size()) break;
    s.packets.emplace_back(file.begin() + (long)off, file.begin() + (long)(off + len));
    off += len;
  }
  return s;
}

Media make_media(const std::string& args, bool rm, bool toFile, double seconds) {
  Media m;
  std::string dir = make_temp_dir();
  if (dir.empty()) return m;
  std::string out = dir + (rm ? "/s.rm" : "/s.asf");
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=15 "
           "-f lavfi -i sine=frequency=440:sample_rate=22050 -t %.1f %s %s%s",
           seconds, args.c_str(), toFile ? "-y " : "pipe:1 > ", out.c_str());
  if (system(cmd) == 0) m.s = rm ? rm_from_file(read_file(out)) : asf_from_file(read_file(out));
  unlink(out.c_str());
  rmdir(dir.c_str());
  for (const Bytes& p : m.s.packets) m.times.push_back(packet_time(m.s, p));
  return m;
}

// The streams, made once.
const Media& media(const std::string& key) {
  static std::map<std::string, Media> made;
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  static const std::map<std::string, std::pair<std::string, bool>> how = {
      {"asf-wmv2-1600", {"-c:v wmv2 -c:a wmav2 -packet_size 1600 -f asf", false}},
      {"asf-msmpeg4-3200", {"-c:v msmpeg4 -c:a wmav1 -packet_size 3200 -f asf", false}},
      {"asf-mpeg4-2048", {"-c:v mpeg4 -c:a ac3 -packet_size 2048 -f asf", false}},
      {"rm-pipe", {"-c:v rv20 -c:a ac3 -f rm", true}},
      {"rm-file", {"-c:v rv20 -c:a ac3 -f rm", true}},
  };
  const auto& h = how.at(key);
  return made[key] = make_media(h.first, h.second, key == "rm-file", 24.0);
}

enum Cut { BY_TIME, BY_SIZE, AT_PACKETS };
enum Change { NONE, EMPTIES, RESTART, JUMP, SWITCH };

struct Row {
  const char* name;
  const char* stream;
  Cut cut;
  uint32_t blockTime;  // ms
  uint32_t size;       // BY_SIZE: bytes a block; AT_PACKETS: packets a block
  Change change;
  const char* next;    // SWITCH: the next program's stream
};

// The blocks of a stream: its packets (with their times changed as the row
// says) cut as the row says; for a switch, the first half of this stream
// and then the next one's, whose first block is *switchAt.
std::vector<Bytes> cut_blocks(const Row& r, const Media& m, size_t* switchAt) {
  std::vector<Bytes> packets = m.s.packets;
  std::vector<uint32_t> times = m.times;  // as the input came: the source's clock cuts by these
  size_t half = packets.size() / 2;
  for (size_t i = half; i < packets.size(); ++i) {
    if (r.change == RESTART) set_packet_time(m.s, packets[i], times[i] - times[half]);
    if (r.change == JUMP) set_packet_time(m.s, packets[i], times[i] + 60000);
  }
  std::vector<Bytes> blocks;
  auto cut = [&](const std::vector<Bytes>& ps, const std::vector<uint32_t>& ts) {
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& p : ps) {
      starts.push_back(all.size());
      all.insert(all.end(), p.begin(), p.end());
    }
    if (r.cut == BY_SIZE) {
      for (size_t o = 0; o < all.size(); o += r.size)
        blocks.emplace_back(all.begin() + (long)o, all.begin() + (long)std::min(all.size(), o + r.size));
    } else if (r.cut == AT_PACKETS) {
      for (size_t i = 0; i < ps.size(); i += r.size) {
        size_t e = std::min(ps.size(), i + r.size);
        size_t to = e < ps.size() ? starts[e] : all.size();
        blocks.emplace_back(all.begin() + (long)starts[i], all.begin() + (long)to);
      }
    } else {
      // What came in during each block time: the source cuts its input
      // where the clock ticks, here a third into the first packet sent
      // after the tick (a block time with no packet gives an empty block).
      uint32_t t0 = ts.empty() ? 0 : ts[0], late = 0;
      size_t from = 0;
      uint32_t k = 0;
      for (size_t i = 0; i < ps.size(); ++i) {
        late = std::max(late, ts[i] - t0);
        while (late >= (k + 1) * r.blockTime) {
          size_t to = std::max(from, starts[i] + ps[i].size() / 3);
          blocks.emplace_back(all.begin() + (long)from, all.begin() + (long)to);
          from = to;
          ++k;
        }
      }
      blocks.emplace_back(all.begin() + (long)from, all.end());
    }
  };
  if (r.change == SWITCH) {
    std::vector<Bytes> a(packets.begin(), packets.begin() + (long)half);
    std::vector<uint32_t> at(times.begin(), times.begin() + (long)half);
    cut(a, at);
    *switchAt = blocks.size();
    const Media& n = media(r.next);
    std::vector<Bytes> b(n.s.packets.begin(), n.s.packets.begin() + (long)(n.s.packets.size() / 2));
    std::vector<uint32_t> bt(n.times.begin(), n.times.begin() + (long)b.size());
    cut(b, bt);
  } else {
    cut(packets, times);
  }
  if (r.change == EMPTIES) {
    // The encoder fell quiet: an empty block after every fifth, and a spell
    // of six (more than a quarter of the blocks).
    std::vector<Bytes> with;
    for (size_t i = 0; i < blocks.size(); ++i) {
      with.push_back(blocks[i]);
      if (i % 5 == 4) with.emplace_back();
      if (i == blocks.size() / 2)
        for (int k = 0; k < 6; ++k) with.emplace_back();
    }
    blocks.swap(with);
  }
  return blocks;
}

struct HonestTable : ::testing::Test {
  Channel ch;
  static constexpr uint32_t START = 50000;

  void SetUp() override { VirtualClock::install(); }
  void TearDown() override { speer_peersLog_clear(ch.sp); }

  void setStream(stream_object* so, const Stream& s, uint32_t bt, uint32_t blockSize, int n, uint32_t from) {
    free(so->header);
    so->header = (uint8_t*)malloc(s.header.size());
    memcpy(so->header, s.header.data(), s.header.size());
    so->sizeHeader = (int32_t)s.header.size();
    so->packetSize = 0;
    stream_info& si = so->streamInfo;
    si.type = s.type;
    si.blockTime = bt;
    si.blockSize = blockSize;
    si.bps = blockSize * 8u * 1000u / bt;
    si.blockBufferSize = (uint16_t)n;
    si.blockStart = from;
  }
  speer_tag* relay(uint32_t ip, int n) {
    ScriptSocket* s = nullptr;
    speer_tag* sio = ch.addPeer(&s);
    s->peer.sin_family = AF_INET;
    s->peer.sin_addr.s_addr = htonl(ip);
    s->peer.sin_port = htons(7000);
    sio->remotePeer.peerID[0] = (uint8_t)ip;
    sio->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
    memset(sio->blockInfo.blockMap, BLOCK_MAP_HELD, (size_t)n);
    sio->blockInfo.nblock = n;
    sio->blockInfo.blockStart = START;
    return sio;
  }
  // Block b from sio, as the block sender cuts it: a first message and
  // further packets of at most 8 KiB.
  int deliver(speer_tag* sio, uint32_t b, const Bytes& data) {
    const size_t piece = 8192;
    size_t first = std::min(piece, data.size());
    Bytes body;
    append32(body, b);
    append32(body, (uint32_t)data.size());
    body.push_back(0);
    body.insert(body.end(), data.begin(), data.begin() + (long)first);
    Bytes m = peer_msg(MSG_PUT_BLOCK_DATA, body);
    int r = save_msg_put_block_data(sio, ch.sp, hold_message(sio, m));
    for (size_t o = first; r == 0 && o < data.size(); o += piece) {
      Bytes more;
      append32(more, b);
      append32(more, (uint32_t)(o << 8));
      more.insert(more.end(), data.begin() + (long)o, data.begin() + (long)std::min(data.size(), o + piece));
      r = save_msg_put_block_data_offset(sio, ch.sp, hold_message(sio, peer_msg(MSG_PUT_BLOCK_DATA_OFFSET, more)));
    }
    return r;
  }
  int announce(speer_tag* sio, const Stream& s, const stream_info& si) {
    Bytes body;
    append32(body, si.type.load());
    append32(body, si.bps);
    append32(body, si.blockSize);
    append32(body, si.blockTime);
    append16(body, 0);
    append16(body, si.blockBufferSize);
    append32(body, si.blockStart);
    body.insert(body.end(), s.header.begin(), s.header.end());
    hold_message(sio, peer_msg(MSG_NEW_RESOURCE_HEADER, body));
    return save_msg_new_resource_header(sio, ch.sp);
  }
};

TEST_F(HonestTable, EveryBlockHeldAndNoRelayBanned) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const Row rows[] = {
      {"asf wmv2 1600, by time", "asf-wmv2-1600", BY_TIME, 1000, 0, NONE, nullptr},
      {"asf wmv2 1600, by size", "asf-wmv2-1600", BY_SIZE, 1000, 3000, NONE, nullptr},
      {"asf wmv2 1600, at packets", "asf-wmv2-1600", AT_PACKETS, 1000, 3, NONE, nullptr},
      {"asf msmpeg4 3200, by time", "asf-msmpeg4-3200", BY_TIME, 1000, 0, NONE, nullptr},
      {"asf msmpeg4 3200, by size", "asf-msmpeg4-3200", BY_SIZE, 1000, 5000, NONE, nullptr},
      {"asf mpeg4 2048, by time 500 ms", "asf-mpeg4-2048", BY_TIME, 500, 0, NONE, nullptr},
      {"rm understated, by time", "rm-pipe", BY_TIME, 1000, 0, NONE, nullptr},
      {"rm understated, by time 333 ms", "rm-pipe", BY_TIME, 333, 0, NONE, nullptr},
      {"rm understated, by size", "rm-pipe", BY_SIZE, 1000, 4000, NONE, nullptr},
      {"rm understated, at packets", "rm-pipe", AT_PACKETS, 1000, 20, NONE, nullptr},
      {"rm true size, by time", "rm-file", BY_TIME, 1000, 0, NONE, nullptr},
      {"asf, empty blocks among the stream", "asf-wmv2-1600", BY_TIME, 1000, 0, EMPTIES, nullptr},
      {"rm, empty blocks among the stream", "rm-pipe", BY_TIME, 333, 0, EMPTIES, nullptr},
      {"asf, the clock restarts", "asf-wmv2-1600", BY_TIME, 1000, 0, RESTART, nullptr},
      {"rm 333 ms, the clock restarts", "rm-pipe", BY_TIME, 333, 0, RESTART, nullptr},
      {"asf, the times jump 60 s on", "asf-msmpeg4-3200", BY_TIME, 1000, 0, JUMP, nullptr},
      {"asf 1600, a switch to 3200", "asf-wmv2-1600", BY_TIME, 1000, 0, SWITCH, "asf-msmpeg4-3200"},
      {"asf 3200, a switch to 1600 by size", "asf-msmpeg4-3200", BY_SIZE, 1000, 3000, SWITCH, "asf-wmv2-1600"},
  };
  for (const Row& r : rows) {
    const Media& m = media(r.stream);
    ASSERT_FALSE(m.s.packets.empty()) << r.stream << ": ffmpeg made no stream";
    size_t switchAt = 0;
    std::vector<Bytes> blocks = cut_blocks(r, m, &switchAt);
    ASSERT_LE(blocks.size(), 900u);
    int n = (int)blocks.size();
    uint32_t blockSize = 0;
    for (const Bytes& b : blocks) blockSize = std::max(blockSize, (uint32_t)b.size());
    for (int relays = 1; relays <= 2; ++relays) {
      SCOPED_TRACE(std::string(r.name) + (relays == 1 ? ", one relay" : ", two relays"));
      ch.closePeers();
      ch.closeWindow();
      speer_stream_headers_free(ch.sp);
      spbuf_drop_announced(ch.sp);
      speer_peersLog_clear(ch.sp);
      memset(ch.sp->nRefused, 0, sizeof ch.sp->nRefused);
      ch.openWindow(n, START);
      setStream(&ch.sp->streamCurrent, m.s, r.blockTime, blockSize, n, START - 10);
      // The source is listed, out of reach.
      ch.sp->ipSource = htonl(0x0a0000fe);
      ch.sp->portSource = htons(3960);
      std::vector<speer_tag*> rs;
      for (int k = 0; k < relays; ++k) rs.push_back(relay(0x0a000010 + (uint32_t)k, n));
      stream_object next = {};
      if (r.change == SWITCH) setStream(&next, media(r.next).s, r.blockTime, blockSize, n, START + (uint32_t)switchAt);
      // The blocks are asked in an order of their own; an announcement
      // comes half way through the first round, so that some blocks of the
      // next program come before it. A block not held is asked again in the
      // next round, of the other relay where there are two.
      std::vector<int> order(n);
      for (int i = 0; i < n; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      int firstTry = 0, asks = 0;
      for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < n; ++k) {
          if (round == 0 && k == n / 2 && next.header) {
            for (speer_tag* p : rs) EXPECT_EQ(announce(p, media(r.next).s, next.streamInfo), 0);
          }
          uint32_t b = START + (uint32_t)order[k];
          if (ch.held(b)) continue;
          speer_tag* from = rs[(size_t)(order[k] + round) % rs.size()];
          ch.ask(from, b);
          ++asks;
          EXPECT_EQ(deliver(from, b, blocks[(size_t)order[k]]), 0);
          if (round == 0 && ch.held(b)) ++firstTry;
        }
      }
      free(next.header);
      int held = 0;
      for (int i = 0; i < n; ++i) held += ch.held(START + (uint32_t)i) ? 1 : 0;
      int banned = 0;
      for (speer_tag* p : rs) banned += speer_peersLog_exist(ch.sp, p->remotePeer.peerID) == 1 ? 1 : 0;
      printf("honest: %-40s relays %d  blocks %3d  held %3d  at the first ask %3d  asks %3d  banned %d\n", r.name,
             relays, n, held, firstTry, asks, banned);
      EXPECT_EQ(held, n) << "a block never held";
      EXPECT_EQ(banned, 0);
      EXPECT_EQ(ch.sp->nRefused[SPEER_REFUSED_FORGED], 0u);
      if (r.change == SWITCH) {
        EXPECT_NE(ch.sp->streamNew.header, nullptr) << "the switch was taken back";
      }
    }
  }
}

}  // namespace
