// qem-source: the stream source of a channel for runs on one machine. It reads
// an ASF stream made by the ffmpeg command-line tool (a file, which it plays
// round and round, or a pipe), cuts its data packets into blocks of the block
// time on the synchronised clock, holds the blocks from the present one up to
// nblock blocks ahead (so that a joining client's window lies inside what it
// holds), registers at the broker as a source and serves the header, block
// maps and blocks to every peer that connects, through the core's writers,
// state functions and send pump. It prints one line per peer that connects or
// leaves and a summary of what it served every 10 s; the core's own lines go
// to standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "psocket.h"
#include "settings.h"
#include "spbuf.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "speer_broker.h"
#include "speer_na.h"
#include "speer_peer.h"
// speer_rules.h names the link-type bit again, with the same value.
#undef SPEER_LINK_UDP
#include "speer_rules.h"
#include "speer_state.h"
#include "spframe.h"
#include "sptime.h"
#include "streamid.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_out = stdout;  // our own lines; the core's go to standard error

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
};

void usage() {
  fprintf(stderr,
          "usage: qem-source [-b ADDR] [-p PORT] [--broker HOST:PORT] [--id STREAMID] [--block-time MS]\n"
          "                  [--nblock N] [--rate BYTES/S] FILE|-\n");
}

bool parse_u(const char* s, unsigned long lo, unsigned long hi, unsigned long* v) {
  char* end = nullptr;
  errno = 0;
  unsigned long x = strtoul(s, &end, 10);
  if (errno || end == s || *end || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// ---- the ASF input -----------------------------------------------------------

struct Input {
  FILE* f = nullptr;
  bool seekable = false;
  long dataStart = 0;  // file offset of the first data packet
  std::vector<uint8_t> header;
  int type = 1;
  int32_t packetSize = 0;
  std::vector<uint8_t> pending;  // data bytes read with the header, not yet used
  bool ended = false;

  bool open(const char* path) {
    f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f) return false;
    seekable = f != stdin && fseek(f, 0, SEEK_END) == 0 && fseek(f, 0, SEEK_SET) == 0;
    std::vector<uint8_t> buf;
    uint8_t chunk[16384];
    // The header and the first packet lie in the first bytes of the stream.
    while (buf.size() < (1u << 22)) {
      size_t n = fread(chunk, 1, sizeof chunk, f);
      if (n == 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      uint8_t* h = nullptr;
      int32_t hlen = 0;
      int32_t po = asf_seek_header(buf.data(), (int32_t)buf.size(), &h, &hlen);
      if (po < 0) continue;
      header.assign(h, h + hlen);
      packetSize = asf_header_packet_size(header.data(), (int32_t)header.size());
      type = asf_stream_type(header.data(), (int32_t)header.size());
      if (packetSize <= 0) return false;
      pending.assign(buf.begin() + po, buf.end());
      dataStart = po;
      // What was read with the header ends on a packet boundary, so that
      // every later read starts a packet.
      size_t part = pending.size() % (size_t)packetSize;
      if (part) {
        size_t need = (size_t)packetSize - part;
        size_t old = pending.size();
        pending.resize(old + need);
        if (fread(pending.data() + old, 1, need, f) != need) return false;
      }
      return true;
    }
    return false;
  }

  // The next n stream bytes: whole packets in order; a file starts over at
  // its first packet when it ends (its index is left out).
  bool read(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (!pending.empty()) {
        size_t k = std::min(n - got, pending.size());
        memcpy(out + got, pending.data(), k);
        pending.erase(pending.begin(), pending.begin() + (long)k);
        got += k;
        continue;
      }
      std::vector<uint8_t> pkt((size_t)packetSize);
      size_t r = fread(pkt.data(), 1, pkt.size(), f);
      bool packet = r == pkt.size() && pkt[0] == 0x82 && pkt[1] == 0 && pkt[2] == 0;
      if (!packet) {
        if (!seekable || fseek(f, dataStart, SEEK_SET) != 0) {
          ended = true;
          return false;
        }
        continue;
      }
      pending.swap(pkt);
    }
    return true;
  }
};

// ---- serving peers -------------------------------------------------------------

struct Source {
  Options opt;
  std::unique_ptr<speer_global_data> glb{new speer_global_data()};
  speer_data* sp = nullptr;
  Input in;
  uint32_t blockSize = 0;
  uint32_t nextBlock = 0;  // the next block number to fill with stream bytes
  long peersNow = 0, peersTotal = 0;
};

Source* g_src = nullptr;

void addr_text(speer_tag* sio, char* out, size_t cap) {
  uint32_t ip = 0;
  uint16_t port = 0;
  speer_peername(sio, &ip, &port);
  in_addr a;
  a.s_addr = ip;
  snprintf(out, cap, "%s:%u %s", inet_ntoa(a), ntohs(port), speer_type(sio) == 6 ? "tcp" : "udp");
}

void accept_peers(Source* s, speer_tag* lsn) {
  if (!lsn) return;
  sockaddr_in sa;
  int salen = (int)sizeof sa;
  PSOCKET* ps = lsn->psock->accept((sockaddr*)&sa, &salen);
  if (!ps) return;
  speer_tag* sio = speer_new(ps, nullptr, SPEER_STATE_IN);
  if (!sio) {
    ps->close();
    delete ps;
    return;
  }
  // The core's own inbound hand-shake and the originator's running phase
  // serve the peer (it takes no header and no blocks from peers).
  sio->stat_connect = 1;
  sio->hook = hook_so_accept;
  if (queue_insert(&s->sp->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL) != 0) {
    speer_close(sio, s->sp);
    return;
  }
  char a[64];
  addr_text(sio, a, sizeof a);
  ++s->peersNow;
  ++s->peersTotal;
  fprintf(g_out, "peer connected %s\n", a);
  fflush(g_out);
}

void run_peers(Source* s, fd_set* rfds) {
  speer_data* sp = s->sp;
  queue_elm* e = sp->peers.head;
  while (e) {
    queue_elm* next = e->next;
    speer_tag* sio = (speer_tag*)e->pdata;
    int r = sio->hook(sio, sp, rfds);
    for (int calls = 1; r == 0 && calls < SPRD_MAX_HOOK_CALLS && !speer_is_no_msg(sio); ++calls)
      r = sio->hook(sio, sp, rfds);
    if (r >= 0) r = speer_check_sndque(sio, sp);
    if (r < 0) {
      char a[64];
      addr_text(sio, a, sizeof a);
      fprintf(g_out, "peer left %s (%d)\n", a, r);
      fflush(g_out);
      --s->peersNow;
      queue_del(&sp->peers, e);
      speer_close(sio, sp);
    }
    e = next;
  }
}

// Fills every slot from the window start up to nblock blocks with stream
// bytes, in block order.
void fill_window(Source* s) {
  block_info* bi = &s->sp->blockInfo;
  int32_t n = bi->nblock.load();
  if ((int32_t)(s->nextBlock - bi->blockStart) < 0) s->nextBlock = bi->blockStart;
  while (s->nextBlock - bi->blockStart < (uint32_t)n && !s->in.ended) {
    uint32_t b = s->nextBlock;
    uint8_t* p = (uint8_t*)malloc(BLOCK_DATA_OFFSET + (size_t)s->blockSize);
    if (!p) return;
    if (!s->in.read(p + BLOCK_DATA_OFFSET, s->blockSize)) {
      free(p);
      return;
    }
    uint32_t whole = BLOCK_DATA_OFFSET + s->blockSize;
    be16_put(p, (uint16_t)(whole <= 0xffff ? whole : 0));
    p[2] = MSG_HEADER_VERSION;
    p[3] = MSG_PUT_BLOCK_DATA;
    be32_put(p + 4, b);
    be32_put(p + 8, s->blockSize);
    p[12] = 0;
    int32_t slot = block_slot(bi, b);
    spbuf_slot_take(bi, slot, b, s->blockSize, p);
    spbuf_slot_mark_held(bi, slot);
    blk_diff_mark(s->sp, b);
    ++s->nextBlock;
  }
}

bool open_port(Source* s) {
  speer_data* sp = s->sp;
  in_addr a;
  if (inet_pton(AF_INET, s->opt.bind.c_str(), &a) != 1) return false;
  PHOST* host = spdata_host(sp);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(s->opt.port);
  if (!host || host->bind((sockaddr*)&sa, (int)sizeof sa, 128) != 0) return false;
  sp->portSelf = htons(s->opt.port);
  sp->portExternal = sp->portSelf;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    unsigned long v = 0;
    if (a == "-b" && more) {
      o.bind = argv[++i];
    } else if (a == "-p" && more && parse_u(argv[i + 1], 1, 65535, &v)) {
      o.port = (uint16_t)v, ++i;
    } else if (a == "--broker" && more) {
      std::string hp = argv[++i];
      size_t c = hp.rfind(':');
      if (c == std::string::npos || !parse_u(hp.c_str() + c + 1, 1, 65535, &v)) return usage(), 2;
      o.brokerHost = hp.substr(0, c);
      o.brokerPort = (uint16_t)v;
    } else if (a == "--id" && more) {
      const char* t = argv[++i];
      o.streamID = STREAMID::STRtoINT(t, (int)strlen(t));
    } else if (a == "--block-time" && more && parse_u(argv[i + 1], 2, 60000, &v)) {
      o.blockTime = (uint32_t)v, ++i;
    } else if (a == "--nblock" && more && parse_u(argv[i + 1], 2, 928, &v)) {
      o.nblock = (int)v, ++i;
    } else if (a == "--rate" && more && parse_u(argv[i + 1], 1, 100000000, &v)) {
      o.rate = (uint32_t)v, ++i;
    } else if ((a == "-" || a[0] != '-') && !o.input) {
      o.input = argv[i];
    } else {
      usage();
      return a == "-h" ? 0 : 2;
    }
  }
  if (!o.input) return usage(), 2;
  in_addr bindAddr;
  if (inet_pton(AF_INET, o.bind.c_str(), &bindAddr) != 1 || bindAddr.s_addr == 0) {
    fprintf(stderr, "qem-source: -b takes one dotted IPv4 address\n");
    return 2;
  }
  if (qem_settings_from_env(qem_settings_get()) != 0) return 2;

  int outfd = dup(1);
  g_out = outfd >= 0 ? fdopen(outfd, "w") : nullptr;
  if (!g_out || dup2(2, 1) < 0) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Source s;
  s.opt = o;
  g_src = &s;
  if (!s.in.open(o.input)) {
    fprintf(stderr, "qem-source: %s holds no ASF stream\n", o.input);
    return 1;
  }
  uint64_t bs = (uint64_t)o.rate * o.blockTime / 1000;
  if (bs == 0 || bs > SPEER_BLOCK_SIZE_MAX - 1) {
    fprintf(stderr, "qem-source: rate and block time give a block of %llu bytes\n", (unsigned long long)bs);
    return 2;
  }
  s.blockSize = (uint32_t)bs;

  speer_global_data* g = s.glb.get();
  memset((void*)g, 0, sizeof *g);
  // The same clock as the clients: the start-up probes and synchronises.
  if (spchannel_init_sc(g, o.bind.c_str(), "", "", 0, "", "", 0) != 0) return 1;
  g->peerID[2] |= 0x80;  // marks a source: never discarded by its peers
  spchannel_schedule_sc_init(g, o.bind.c_str(), o.port, 0, 0, 0);
  s.sp = &g->spdatas[0];
  speer_data* sp = s.sp;
  sp->streamID = o.streamID;
  sp->ipSelf = g->ipInternal;
  sp->ipExternal = g->ipExternal;
  sp->gcfg.tmNoPeersTimeout = 0xffffffffu;
  sp->gcfg.tmPeerInfoTimeout = SPEER_PEER_INFO_MS;  // how often the originator asks a peer for its figures

  // The stream: its header, and a window that starts at the present block.
  stream_object* so = &sp->streamCurrent;
  so->header = (uint8_t*)malloc(s.in.header.size());
  if (!so->header) return 1;
  memcpy(so->header, s.in.header.data(), s.in.header.size());
  so->sizeHeader = (int32_t)s.in.header.size();
  so->packetSize = s.in.packetSize;
  so->streamInfo.type = (uint32_t)s.in.type;
  so->streamInfo.bps = o.rate * 8;
  so->streamInfo.blockSize = s.blockSize;
  so->streamInfo.blockTime = o.blockTime;
  so->streamInfo.blockBufferRatio = 0;
  so->streamInfo.blockBufferSize = (uint16_t)o.nblock;
  so->streamInfo.blockStart = getNowTime() / o.blockTime;
  if (spdata_init_block_sc(sp) != 0) {
    fprintf(stderr, "qem-source: the window cannot be opened\n");
    return 1;
  }
  spdata_init_config(sp);
  sp->FM = 9;
  fill_window(&s);

  if (!open_port(&s)) {
    fprintf(stderr, "qem-source: cannot open port %s:%u\n", o.bind.c_str(), o.port);
    return 1;
  }
  speer_tag* lsn = speer_listen(sp, o.bind.c_str(), htons(o.port));
  speer_tag* lsnUdp = speer_listen_udp(sp, o.bind.c_str(), htons(o.port));
  if (!lsn) {
    fprintf(stderr, "qem-source: cannot listen on %s:%u\n", o.bind.c_str(), o.port);
    return 1;
  }
  uint32_t brokerIp = 0;
  if (!_gethostaddr(o.brokerHost.c_str(), &brokerIp)) {
    fprintf(stderr, "qem-source: the broker name does not resolve\n");
    return 1;
  }
  sp->brokerAddr.ipExternal = sp->brokerAddr.ipInternal = brokerIp;
  sp->brokerAddr.portExternal = sp->brokerAddr.portInternal = htons(o.brokerPort);
  bool tcp = (g->linkType & 0x10) != 0;
  speer_tag* broker = tcp ? speer_connect(sp, &sp->brokerAddr) : speer_connect_udp(sp, &sp->brokerAddr, 0);
  if (broker) broker->hook = hook_broker_connect;
  sp->tmLastPutPeerInfo = getNowTime();

  fprintf(g_out, "qem-source: stream %x on %s:%u, blocks of %u bytes every %u ms, window %d, broker %s:%u\n",
          o.streamID, o.bind.c_str(), o.port, s.blockSize, o.blockTime, o.nblock, o.brokerHost.c_str(),
          o.brokerPort);
  fflush(g_out);

  uint32_t tmSummary = getNowTime();
  fd_set rfds;
  int ended = 0;
  while (!g_stop) {
    spsc_select_read(&sp->peers, broker, lsn, lsnUdp, nullptr, &rfds, 10);
    if (broker) {
      int r = broker->hook(broker, sp, &rfds);
      if (r < 0) {
        speer_close(broker, sp);
        broker = nullptr;
        if (r == SPEER_EQUIT || r == SPEER_EREFUSED) {
          fprintf(stderr, "qem-source: the broker %s the stream\n", r == SPEER_EQUIT ? "ended" : "refused");
          ended = 1;
          break;
        }
      }
    }
    run_peers(&s, &rfds);
    accept_peers(&s, lsn);
    accept_peers(&s, lsnUdp);
    if (spbuf_slide(sp, 0) == SPBUF_STALL) sp->tmLastSlide = getNowTime();
    fill_window(&s);
    speer_check_put_peer_info(sp, &broker);
    uint32_t now = getNowTime();
    if (now - tmSummary >= 10000) {
      tmSummary = now;
      fprintf(g_out, "served: peers %ld (%ld in all), %llu bytes up, window %u..%u, %d held\n", s.peersNow,
              s.peersTotal, (unsigned long long)sp->statistic.upSum.load(), sp->blockInfo.blockStart,
              sp->blockInfo.blockStart + (uint32_t)o.nblock - 1, sp->blockInfo.nblockAvailable.load());
      fflush(g_out);
    }
  }

  fprintf(g_out, "served: peers %ld (%ld in all), %llu bytes up, at the end\n", s.peersNow, s.peersTotal,
          (unsigned long long)sp->statistic.upSum.load());
  if (broker) speer_close(broker, sp);
  speer_close(lsn, sp);
  spsc_cleanup(sp);  // the quit report, the peers, the window, the host
  if (lsnUdp) speer_close(lsnUdp, sp);
  fprintf(g_out, "qem-source: stopped\n");
  fclose(g_out);
  stop_time_sync();
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    spdata_host_release(&g->spdatas[i]);
    spdata_uninit_sc(&g->spdatas[i]);
  }
  return ended;
}
