// The two senders over a window built straight into the slot's records,
// read through a socket pair with a small send buffer and a pausing reader:
// random cuttings deliver one contiguous run of whole packets; resync,
// waiting, the -27 and -32 rules, the header checks and the search memo.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "frame_rig.h"

namespace {

// Index of the first packet a new player gets: the first that starts in a
// block from `from` on with at least `least` bytes of its block from it.
size_t expected_first(const Stream& st, const std::vector<size_t>& sizes, size_t fromBlock, size_t least) {
  std::vector<size_t> blockStartOff(sizes.size() + 1, 0);
  for (size_t i = 0; i < sizes.size(); ++i) blockStartOff[i + 1] = blockStartOff[i] + sizes[i];
  size_t off = 0, b = 0;
  for (size_t k = 0; k < st.packets.size(); ++k) {
    while (b + 1 < blockStartOff.size() && blockStartOff[b + 1] <= off) ++b;
    if (b >= fromBlock && blockStartOff[b + 1] - off >= least) return k;
    off += st.packets[k].size();
  }
  return st.packets.size();
}

struct RoundTrip {
  const char* name;
  int source;  // 0 synthetic ASF, 1 synthetic RM, 2 ffmpeg ASF
  size_t cutLo, cutHi;
  bool aligned;  // ASF: blocks of whole packets
  bool rmSplit;  // RM: a block boundary inside every packet header
  int sndbuf;
};

void run_round_trip(const RoundTrip& c, const Stream& st, uint32_t seed) {
  SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
  Slot s;
  s.setHeader(st.header, st.type);
  Bytes payload = st.payload();
  std::vector<size_t> sizes;
  bool rm = st.type >= 3;
  if (c.aligned) {
    size_t ps = st.packets[0].size();
    sizes.assign(payload.size() / ps / 3, ps * 3);
    if (payload.size() % (ps * 3)) sizes.push_back(payload.size() % (ps * 3));
  } else if (c.rmSplit) {
    // Every second packet header is cut 1..11 bytes in, so that the packets
    // between them can still be found by the boundary search.
    size_t off = 0, last = 0;
    for (size_t i = 0; i < st.packets.size(); ++i) {
      size_t cut = off + 1 + (i / 2) % 11;
      if (i % 2 == 1) {
        sizes.push_back(cut - last);
        last = cut;
      }
      off += st.packets[i].size();
    }
    sizes.push_back(payload.size() - last);
  } else {
    sizes = random_cuts(payload.size(), c.cutLo, c.cutHi, seed);
  }
  const uint32_t ws = 7000;
  s.openWindow((int)sizes.size() + 2, ws);
  s.fill(ws, payload, sizes);
  Pipe p(c.sndbuf);
  ASSERT_NE(p.sply, nullptr);
  p.startAt(ws + 1, asf_header_packet_size(st.header.data(), (int32_t)st.header.size()));
  int r = run_sender(p, s, rm ? rm_send_block : asf_send_block, seed);
  EXPECT_EQ(r, 0);
  size_t count = 0;
  int k = match_run(st, p.got, &count);
  ASSERT_GE(k, 0) << "not one contiguous run of whole packets (" << p.got.size() << " bytes)";
  if (c.source == 2) {
    // Real media: nearly everything after the first boundary arrives.
    EXPECT_GE(count * 100, (st.packets.size() - (size_t)k) * 95);
  } else {
    size_t first = expected_first(st, sizes, 1, rm ? RM_PACKET_HEADER_SIZE : 17);
    EXPECT_EQ((size_t)k, first);
    EXPECT_EQ(count, st.packets.size() - first);
  }
}

}  // namespace

TEST(FrameRoundTrip, RandomCuttingsGiveOneContiguousRunOfWholePackets) {
  static const RoundTrip cases[] = {
      {"asf random 1..2P", 0, 1, 3200, false, false, 4096},
      {"asf random small blocks", 0, 1, 700, false, false, 4096},
      {"asf random large blocks", 0, 2000, 20000, false, false, 65536},
      {"asf aligned", 0, 0, 0, true, false, 4096},
      {"rm random", 1, 1, 6000, false, false, 4096},
      {"rm small blocks", 1, 1, 300, false, false, 4096},
      {"rm header split 1..11", 1, 0, 0, false, true, 4096},
  };
  for (const RoundTrip& c : cases) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      Stream st = c.source == 0 ? asf_stream(1600, 60) : rm_stream(120, 12, 3000, seed);
      run_round_trip(c, st, seed);
      if (c.aligned || c.rmSplit) break;
    }
  }
}

TEST(FrameRoundTrip, FfmpegAsfFileRandomCuttings) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  Stream st = ffmpeg_asf_stream();
  ASSERT_GT(st.packets.size(), 20u);
  ASSERT_EQ(st.packets[0].size(), 1600u);
  RoundTrip c = {"ffmpeg asf", 2, 1, 9000, false, false, 4096};
  for (uint32_t seed = 1; seed <= 16; ++seed) run_round_trip(c, st, seed);
}

// ---- waiting, resync and the rules that end a connection ----

namespace {

struct AsfRig {
  Slot s;
  Stream st;
  Pipe p;
  const uint32_t ws = 500;
  explicit AsfRig(uint32_t count = 12, int sndbuf = 65536) : st(asf_stream(400, count)), p(sndbuf) {
    s.setHeader(st.header, 1);
    s.openWindow(16, ws);
  }
  Bytes packets(size_t from, size_t to) const {
    Bytes b;
    for (size_t i = from; i < to; ++i) b.insert(b.end(), st.packets[i].begin(), st.packets[i].end());
    return b;
  }
};

}  // namespace

// What the ASF sender sends of blocks laid out around packet starts: each
// row holds blocks from ws on, starts the reader at ws+1, byte 400, and
// expects the packets [from, to) after 20 sends; some rows then hold one
// more block and expect [from, thenTo).
struct AsfResyncCase {
  const char* name;
  std::function<void(AsfRig&)> hold;
  size_t from, to;
  std::function<void(AsfRig&)> thenHold;  // may be empty
  size_t thenTo;
};

TEST(FrameRules, AsfSendsWholePacketsAndResynchronisesAtPacketStarts) {
  const AsfResyncCase cases[] = {
      // ws+1 holds bytes without any packet start; ws+2 holds packets 0-1
      // and half of packet 2, whose rest lies in ws+3, not held yet: the
      // partial packet waits for it.
      {"blocks without a packet start are skipped, a missing block is waited for",
       [](AsfRig& r) {
         r.s.hold(r.ws, Bytes(100, 0x11));
         r.s.hold(r.ws + 1, Bytes(300, 0x22));
         Bytes b2 = r.packets(0, 3);
         b2.resize(b2.size() - 200);
         r.s.hold(r.ws + 2, b2);
       },
       0, 2,
       [](AsfRig& r) {
         Bytes b2 = r.packets(0, 3);
         Bytes b3(b2.end() - 200, b2.end());
         Bytes more = r.packets(3, 5);
         b3.insert(b3.end(), more.begin(), more.end());
         r.s.hold(r.ws + 3, b3);
       },
       5},
      {"a run followed by garbage is dropped, sending resumes in the next block",
       [](AsfRig& r) {
         Bytes b1 = r.packets(0, 2);
         b1.insert(b1.end(), 50, 0x33);  // not a packet start after the run
         r.s.hold(r.ws + 1, b1);
         r.s.hold(r.ws + 2, r.packets(2, 4));
       },
       2, 4, nullptr, 0},
      {"a packet spanning blocks whose end is no packet start is dropped",
       [](AsfRig& r) {
         Bytes b1 = r.packets(0, 1);
         b1.resize(300);  // packet 0 runs 100 bytes into ws+2 ...
         r.s.hold(r.ws + 1, b1);
         Bytes b2(100, 0x44);  // ... where garbage, not a packet start, follows it
         Bytes rest = r.packets(1, 3);
         b2.insert(b2.end(), 30, 0x55);
         b2.insert(b2.end(), rest.begin(), rest.end());
         r.s.hold(r.ws + 2, b2);
       },
       1, 3, nullptr, 0},
  };
  for (const AsfResyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    AsfRig r;
    c.hold(r);
    r.p.startAt(r.ws + 1, 400);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(asf_send_block(r.p.sply, r.s.sp), 0);
    r.p.drain();
    EXPECT_EQ(r.p.got, r.packets(c.from, c.to));
    if (!c.thenHold) continue;
    c.thenHold(r);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(asf_send_block(r.p.sply, r.s.sp), 0);
    r.p.drain();
    EXPECT_EQ(r.p.got, r.packets(c.from, c.thenTo));
  }
}

TEST(FrameRules, WindowPassingARunEndsTheConnectionWithoutARunItJumps) {
  // A run under way in block ws+1 (bytes 400..1600 still to go) when the
  // window moves past it: the player was too slow and is cut off.
  AsfRig r(40);
  Bytes all = r.packets(0, 40);
  std::vector<size_t> sizes(10, 1600);
  r.s.fill(r.ws, all, sizes);
  r.p.startAt(r.ws + 1, 400);
  r.p.sply->blockEnd = r.ws + 1;
  r.p.sply->dStart = 400;
  r.p.sply->dEnd = 1600;
  r.s.slide(2);
  EXPECT_EQ(asf_send_block(r.p.sply, r.s.sp), SPFRAME_ENOBOUND);
  r.p.drain();
  EXPECT_TRUE(r.p.got.empty());

  // Without a run under way the position moves to the window start.
  AsfRig q(40);
  q.s.fill(q.ws, all, sizes);
  q.p.startAt(q.ws + 1, 400);
  q.s.slide(4);
  EXPECT_EQ(asf_send_block(q.p.sply, q.s.sp), 0);
  q.p.drain();
  EXPECT_EQ(q.p.sply->blockStart >= q.ws + 4, true);
  size_t count = 0;
  EXPECT_EQ(match_run(q.st, q.p.got, &count), 16);  // first packet of block ws+4
}

// The send-time rule of the ASF sender. Each block holds one run of four
// packets; a packet's time is checked when it begins a run. A time that
// steps back restarts the player only when the next two blocks go on from
// it; a lone one is left out. A lone jump ahead does not make the times
// after it look like a step back.
struct TimeStepCase {
  const char* name;
  std::vector<std::vector<uint32_t>> times;  // send times per block, from block 101 on
  uint32_t restartAt;                        // block advised for a restart, 0 none
  std::vector<uint32_t> dropped;             // packets (numbered across blocks) left out
};

TEST(FrameRules, SendTimeSteppingBackRestartsOnlyWhenTheBlocksAfterItGoOnFromIt) {
  const TimeStepCase cases[] = {
      {"steady", {{5000, 5040, 5080, 5120}, {5160, 5200, 5240, 5280}, {5320, 5360, 5400, 5440}}, 0, {}},
      {"restart confirmed by two blocks",
       {{5000, 5040, 5080, 5120}, {2000, 2040, 2080, 2120}, {2160, 2200, 2240, 2280}, {2320, 2360, 2400, 2440}},
       102, {}},
      {"lone damaged time (the reconnect loop seen with flipped bytes)",
       {{2135903960u, 2135904000u, 2135904040u, 2135904080u},
        {1330587758u, 2135904160u, 2135904200u, 2135904240u},
        {2135904280u, 2135904320u, 2135904360u, 2135904400u},
        {2135904440u, 2135904480u, 2135904520u, 2135904560u}},
       0, {4}},
      {"step back that one block confirms and the next does not",
       {{5000, 5040, 5080, 5120}, {2000, 5200, 5240, 5280}, {2100, 5360, 5400, 5440}, {5480, 5520, 5560, 5600}},
       0, {4, 8}},
      {"lone jump ahead, then the times go on",
       {{5000, 5040, 5080, 5120}, {9000000, 5200, 5240, 5280}, {5320, 5360, 5400, 5440}, {5480, 5520, 5560, 5600}},
       0, {}},
  };
  for (const TimeStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    s.setHeader(asf_header(400), 1);
    s.openWindow(12, 100);
    std::vector<Bytes> packets;
    for (size_t b = 0; b < c.times.size(); ++b) {
      Bytes blk;
      for (uint32_t t : c.times[b]) {
        packets.push_back(asf_packet(400, (uint32_t)packets.size(), t));
        blk.insert(blk.end(), packets.back().begin(), packets.back().end());
      }
      s.hold(101 + (uint32_t)b, blk);
    }
    Pipe p(65536);
    p.startAt(101, 400);
    int r = 0;
    for (int i = 0; i < 40 && r == 0; ++i) {
      r = asf_send_block(p.sply, s.sp);
      p.drain();
    }
    Bytes want;
    uint32_t last = c.restartAt ? (c.restartAt - 101) * 4 : (uint32_t)packets.size();
    for (uint32_t k = 0; k < last; ++k)
      if (std::find(c.dropped.begin(), c.dropped.end(), k) == c.dropped.end())
        want.insert(want.end(), packets[k].begin(), packets[k].end());
    if (c.restartAt) {
      EXPECT_EQ(r, SPFRAME_ERESTART);
      EXPECT_EQ(s.sp->playerRestart.restart, 1);
      EXPECT_EQ(s.sp->playerRestart.blockStart, c.restartAt);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(s.sp->playerRestart.restart, 0);
    }
    EXPECT_EQ(p.got, want);
  }
}

// A step back is decided only once the blocks after it are held: until
// then nothing more is sent and the player is not restarted.
TEST(FrameRules, SendTimeStepWaitsForTheBlocksAfterIt) {
  Slot s;
  s.setHeader(asf_header(400), 1);
  s.openWindow(12, 100);
  Stream a = asf_stream(400, 4, 5000);
  Stream b = asf_stream(400, 4, 2000);
  Stream c = asf_stream(400, 4, 2160);
  Stream d = asf_stream(400, 4, 2320);
  s.hold(101, a.payload());
  s.hold(102, b.payload());
  s.hold(104, d.payload());
  Pipe p(65536);
  p.startAt(101, 400);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(asf_send_block(p.sply, s.sp), 0);
    p.drain();
  }
  EXPECT_EQ(p.got, a.payload());
  EXPECT_EQ(s.sp->playerRestart.restart, 0);
  s.hold(103, c.payload());
  int r = 0;
  for (int i = 0; i < 5 && r == 0; ++i) r = asf_send_block(p.sply, s.sp);
  EXPECT_EQ(r, SPFRAME_ERESTART);
  EXPECT_EQ(s.sp->playerRestart.blockStart, 102u);
}

// RealMedia: a run that ended on the block's end, then a block whose second
// packet is older than its first. Blocks after it that go on from the older
// time make it a restart; blocks that go on from the newer time leave the
// rest of that block out.
TEST(FrameRules, RealMediaTimestampsRunningBackwards) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "lone");
    Slot s;
    s.setHeader(rm_header(2000), 3);
    s.openWindow(8, 100);
    Bytes b1 = rm_packet(300, 0, 900, 1);
    Bytes b2 = rm_packet(200, 0, 1000, 2);
    Bytes old = rm_packet(200, 1, 950, 3);
    b2.insert(b2.end(), old.begin(), old.end());
    Bytes b3 = rm_packet(300, 0, confirmed ? 960 : 1100, 4);
    Bytes b4 = rm_packet(300, 0, confirmed ? 970 : 1140, 5);
    s.hold(101, b1);
    s.hold(102, b2);
    s.hold(103, b3);
    s.hold(104, b4);
    Pipe p(65536);
    p.startAt(101, 0);
    int r = 0;
    for (int i = 0; i < 10 && r == 0; ++i) r = rm_send_block(p.sply, s.sp);
    p.drain();
    if (confirmed) {
      EXPECT_EQ(r, SPFRAME_ERESTART);
      EXPECT_EQ(s.sp->playerRestart.restart, 1);
      EXPECT_EQ(s.sp->playerRestart.blockStart, 102u);
      EXPECT_EQ(p.got, b1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(s.sp->playerRestart.restart, 0);
      Bytes want = b1;
      want.insert(want.end(), b3.begin(), b3.end());
      want.insert(want.end(), b4.begin(), b4.end());
      EXPECT_EQ(p.got, want);
    }
  }
}

TEST(FrameRules, NewProgramOrChangedHeaderEndsTheConnection) {
  // A program announced for block ws+3: the connection ends on reaching it.
  {
    AsfRig r;
    for (uint32_t b = 1; b <= 4; ++b) r.s.hold(r.ws + b, r.packets(2 * b - 2, 2 * b));
    r.s.sp->streamNew.header = (uint8_t*)malloc(8);
    r.s.sp->streamNew.sizeHeader = 8;
    r.s.sp->streamNew.streamInfo.blockStart = r.ws + 3;
    r.p.startAt(r.ws + 1, 400);
    int res = 0;
    for (int i = 0; i < 20 && res == 0; ++i) res = asf_send_block(r.p.sply, r.s.sp);
    EXPECT_EQ(res, SPFRAME_ERESTART);
    EXPECT_EQ(r.p.sply->blockStart, r.ws + 3);
    // The player that was playing is advised to open the new program once
    // the window reaches it.
    EXPECT_EQ(r.s.sp->playerRestart.restart, 1);
    EXPECT_EQ(r.s.sp->playerRestart.blockStart, r.ws + 3);
    r.p.drain();
    EXPECT_EQ(r.p.got, r.packets(0, 4));
  }
  // The header the connection was given is replaced (the switch took
  // effect before the connection reached the new program).
  for (int rm = 0; rm < 2; ++rm) {
    Slot s;
    Stream st = rm ? rm_stream(10, 100, 200, 3) : asf_stream(400, 10);
    s.setHeader(st.header, st.type);
    s.openWindow(8, 10);
    s.hold(11, st.payload());
    Pipe p(65536);
    p.startAt(11, 400);
    p.sply->sentHeader = (uintptr_t)s.sp->streamCurrent.header;
    p.sply->sentHeaderSize = s.sp->streamCurrent.sizeHeader;
    sender_fn send = rm ? rm_send_block : asf_send_block;
    EXPECT_EQ(send(p.sply, s.sp), 0);
    s.setHeader(st.header, st.type);  // same bytes, another header
    EXPECT_EQ(send(p.sply, s.sp), SPFRAME_ERESTART);
  }
}

TEST(FrameRules, RealMediaWithoutWholePropChunkEndsWithMinus28) {
  Slot s;
  Bytes h = rm_header(1000);
  // "PROP" in the last bytes of a header only: no whole chunk.
  Bytes bad(40, 0x20);
  memcpy(bad.data() + 30, "PROP", 4);
  s.setHeader(bad, 3);
  s.openWindow(4, 0);
  s.hold(1, rm_packet(100, 0, 5, 0));
  Pipe p(65536);
  p.startAt(1, 0);
  EXPECT_EQ(rm_send_block(p.sply, s.sp), SPFRAME_ENOPROP);
  EXPECT_EQ(rm_seek_prop(h.data(), (int32_t)h.size()), h.data() + 18);
  EXPECT_EQ(rm_seek_prop(h.data(), 18 + RM_PROP_SIZE - 1), nullptr);
}

TEST(FrameRules, CutRealMediaHeaderThatIsNoHeaderIsSkipped) {
  // A header cut 5 + 7 across two blocks, with Length 0..11 (shorter than a
  // header): the rest of the block is dropped and sending goes on at the next
  // packet start; nothing is read outside the blocks.
  for (uint16_t len = 0; len < 12; ++len) {
    SCOPED_TRACE(len);
    Slot s;
    s.setHeader(rm_header(2000), 3);
    s.openWindow(8, 40);
    Bytes b1 = rm_packet(100, 0, 10, 1);
    Bytes bad(12, 0);
    be16_put(bad.data() + 2, len);
    be32_put(bad.data() + 6, 20);
    b1.insert(b1.end(), bad.begin(), bad.begin() + 5);
    Bytes b2(bad.begin() + 5, bad.end());
    Bytes good = rm_packet(150, 1, 30, 2);
    Bytes b3 = good;
    s.hold(41, b1);
    s.hold(42, b2);
    s.hold(43, b3);
    Pipe p(65536);
    p.startAt(41, 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(rm_send_block(p.sply, s.sp), 0);
    p.drain();
    Bytes want = rm_packet(100, 0, 10, 1);
    want.insert(want.end(), good.begin(), good.end());
    EXPECT_EQ(p.got, want);
  }
}

TEST(FrameRules, HostileAsfPacketSizes) {
  struct Row {
    uint32_t minSize;
    int32_t taken;
  } rows[] = {{0, 0}, {1, 1}, {1600, 1600}, {16u << 20, 16 << 20}, {(16u << 20) + 1, 0}, {0x7FFFFFFF, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.minSize);
    Bytes h = asf_header(row.minSize);
    EXPECT_EQ(asf_header_packet_size(h.data(), (int32_t)h.size()), row.taken);
    // The connection takes the size from the header; 0 sends nothing and
    // never fails.
    Slot s;
    s.setHeader(h, 1);
    s.openWindow(4, 0);
    Stream st = asf_stream(400, 4);
    s.hold(1, st.payload());
    Pipe p(65536);
    p.startAt(1, asf_header_packet_size(h.data(), (int32_t)h.size()));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(asf_send_block(p.sply, s.sp), 0);
    p.drain();
    if (row.taken == 0) {
      EXPECT_TRUE(p.got.empty());
    }
  }
  // The File Properties Object must lie whole inside the header.
  Bytes h = asf_header(1600);
  const uint8_t* fp = asf_seek_file_header_object(h.data(), (int32_t)h.size());
  ASSERT_NE(fp, nullptr);
  int32_t cut = (int32_t)(fp - h.data()) + ASF_FILE_HEADER_OBJECT_SIZE - 1;
  EXPECT_EQ(asf_seek_file_header_object(h.data(), cut), nullptr);
  EXPECT_EQ(asf_header_packet_size(h.data(), cut), 0);
}

TEST(FrameRules, FailedBoundarySearchDoesNotRescanTheSameBlocks) {
  Slot s;
  Stream st = asf_stream(400, 4);
  s.setHeader(st.header, 1);
  s.openWindow(8, 20);
  s.hold(21, Bytes(500, 0x10));
  s.hold(22, Bytes(500, 0x20));
  Pipe p(65536);
  p.startAt(21, 400);
  EXPECT_EQ(asf_seek_packet_boundry(p.sply, s.sp), SPFRAME_ENOBOUND);
  ASSERT_NE(p.sply->seekMemo, nullptr);
  EXPECT_EQ(p.sply->seekMemo[block_slot(&s.sp->blockInfo, 21)], (1ull << 32) | 21u);
  EXPECT_EQ(p.sply->seekMemo[block_slot(&s.sp->blockInfo, 22)], (1ull << 32) | 22u);
  // A block that arrives later is searched; the memo keeps the others out.
  s.hold(23, st.payload());
  p.sply->blockStart = 21;
  EXPECT_EQ(asf_seek_packet_boundry(p.sply, s.sp), 0);
  EXPECT_EQ(p.sply->blockStart, 23u);
  EXPECT_EQ(p.sply->dStart, 0);
  // A slot that holds another block number is searched afresh.
  s.slide(8);
  s.hold(29, st.payload());  // slot of 21
  p.sply->blockStart = 29;
  EXPECT_EQ(asf_seek_packet_boundry(p.sply, s.sp), 0);
  EXPECT_EQ(p.sply->blockStart, 29u);
}

TEST(FrameRules, ClosedReaderGivesSocketErrorWithoutSignal) {
  AsfRig r;
  r.s.hold(r.ws + 1, r.packets(0, 3));
  r.p.startAt(r.ws + 1, 400);
  close(r.p.fds[1]);
  r.p.fds[1] = -1;
  int res = 0;
  for (int i = 0; i < 5 && res == 0; ++i) res = asf_send_block(r.p.sply, r.s.sp);
  EXPECT_EQ(res, SPFRAME_ESOCK);  // and no SIGPIPE
}

TEST(FrameRules, RealMediaBlockThatStartsWithoutAPacketIsSkipped) {
  // A run ends exactly on its block's end; the next block begins with bytes
  // that are no packet header, though their length field spans the block:
  // nothing of that block is sent, and sending resumes at the next packet
  // start.
  Slot s;
  s.setHeader(rm_header(2000), 3);
  s.openWindow(8, 60);
  Bytes first = rm_packet(200, 0, 10, 1);
  s.hold(61, first);
  Bytes bad(40, 0x07);
  be16_put(bad.data() + 2, 40);
  s.hold(62, bad);
  Bytes next = rm_packet(120, 1, 20, 2);
  s.hold(63, next);
  Pipe p(65536);
  p.startAt(61, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rm_send_block(p.sply, s.sp), 0);
  p.drain();
  Bytes want = first;
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(p.got, want);
}

TEST(FrameRules, SpanSearchesFollowHeldBlocksOnly) {
  // Block 11 ends with a packet whose last 250 bytes lie in 12 (100 bytes)
  // and 13 (150 bytes, then a packet start).
  struct Row {
    const char* what;
    bool hold13;
    bool startAfter;  // 13 continues with a packet start
    int result;
    uint32_t blockEnd;
    int32_t dEnd;
  } rows[] = {
      {"ends in 13", true, true, 0, 13, 150},
      {"13 missing", false, true, SPFRAME_EWAIT, 0, -1},
      {"no packet start after it", true, false, 0, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int rm = 0; rm < 2; ++rm) {
      Slot s;
      s.setHeader(rm ? rm_header(2000) : asf_header(400), rm ? 3 : 1);
      s.openWindow(8, 10);
      s.hold(11, Bytes(50, 1));
      s.hold(12, Bytes(100, 2));
      Bytes b13(150, 3);
      Bytes after = rm ? rm_packet(100, 0, 1, 1) : asf_packet(400, 1, 1);
      if (!r.startAfter) after.assign(100, 9);
      b13.insert(b13.end(), after.begin(), after.end());
      if (r.hold13) s.hold(13, b13);
      if (rm) s.sp->streamCurrent.packetSize = 2000;
      Pipe p(65536);
      p.startAt(11, 400);
      p.sply->dStart = 0;
      int res = rm ? rm_seek_one_span_packet(p.sply, s.sp, 250) : asf_seek_one_span_packet(p.sply, s.sp, 250);
      EXPECT_EQ(res, r.result);
      EXPECT_EQ(p.sply->dEnd, r.dEnd);
      if (r.dEnd > 0) {
        EXPECT_EQ(p.sply->blockEnd, r.blockEnd);
      }
      if (r.hold13 && !r.startAfter) {
        EXPECT_EQ(p.sply->blockStart, 13u);  // resynchronised where the packet ended
        EXPECT_EQ(p.sply->dStart, -1);
      }
    }
  }
  // Gathering a cut RealMedia header: 3 bytes from 12 (which holds only
  // 2), the rest from 13.
  Slot s;
  s.setHeader(rm_header(2000), 3);
  s.openWindow(8, 10);
  s.hold(11, Bytes(9, 1));
  s.hold(12, Bytes{0xA1, 0xA2});
  s.hold(13, Bytes{0xB1, 0xB2, 0xB3});
  Pipe p(65536);
  p.startAt(11, 0);
  uint8_t hdr[RM_PACKET_HEADER_SIZE] = {0};
  EXPECT_EQ(rm_seek_span_packet_header(p.sply, s.sp, 3, hdr + 9), 0);
  EXPECT_EQ(hdr[9], 0xA1);
  EXPECT_EQ(hdr[10], 0xA2);
  EXPECT_EQ(hdr[11], 0xB1);
  s.unhold(13);
  EXPECT_EQ(rm_seek_span_packet_header(p.sply, s.sp, 3, hdr + 9), SPFRAME_EWAIT);
}
