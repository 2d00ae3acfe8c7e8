// qem-peer: a headless client of one channel. It drives the core as the
// player's stream bridge does (start-up, preparation, the run on its own
// thread, a status poll every 500 ms, the play path at fill 100), prints its
// progress and ends with one JSON line of figures. The core's diagnostic
// lines go to the log that QEM_LOG names ("-": standard error); standard
// output carries only the player line and the JSON line.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "qem_tool.h"
#include "settings.h"
#include "spchannel.h"
#include "splog.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: qem-peer [-t SECONDS] [-p PLAYPORT] [-l LOCALPORT] [-b ADDR] STREAM-ADDRESS\n"
    "  opens the channel of STREAM-ADDRESS (SCHEME://HOST[:PORT]/ID[-ID...]) as the player does, prints\n"
    "  \"player URL\" on standard output once the buffer is full and a JSON line of figures at the end\n"
    "  -t SECONDS    end the run after this long (default: run until SIGINT or SIGTERM)\n"
    "  -p PLAYPORT   the player port (default the first free of the player's list, from 8901)\n"
    "  -l LOCALPORT  the peer port (default the core's own choice)\n"
    "  -b ADDR       the local address the peer port binds (default all, as the player)\n"
    "  -h, --help    this text\n"
    "  e.g. qem-peer -t 60 dora://127.0.0.1:3940/1200.0.0.0\n"
    "  servers and keys come from the QEM_* settings variables; exit status 0 when the run ended\n"
    "  well, 1 when it failed, 2 for bad arguments or settings\n";

bool port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, (sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

// The player port the bridge would take: the first free of its list.
uint16_t default_play_port() {
  static const uint16_t ports[] = {8901, 8903, 8905, 8907, 8911, 8913, 8915, 8917};
  for (uint16_t p : ports)
    if (port_free(p)) return p;
  return 8900;
}

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Follows the window from outside the stream thread, through the view the
// core publishes (never the window itself, which the stream thread writes,
// moves and frees): which blocks were seen held, and how many left the
// window since fill 100 without being held.
struct Continuity {
  std::set<uint32_t> held;  // held blocks at or after the window start
  bool tracking = false;
  uint32_t lastStart = 0;
  long left = 0;
  long missed = 0;

  void sample(const speer_data* sp) {
    uint32_t start = 0;
    int32_t n = 0;
    uint32_t bits[SPEER_VIEW_WORDS];
    if (spdata_window_view(sp, &start, &n, bits) != 1) return;
    if (tracking) {
      // Blocks that left since the last look.
      uint32_t gone = start - lastStart;
      if (gone < 1000000u) {
        for (uint32_t b = lastStart; b != start; ++b) {
          ++left;
          if (!held.count(b)) {
            ++missed;
            fprintf(stderr, "qem-peer: block %u left the window unheld\n", b);
          }
        }
      }
    }
    held.erase(held.begin(), held.lower_bound(start));
    for (int32_t i = 0; i < n; ++i)
      if (bits[i / 32] & (1u << (i % 32))) held.insert(start + (uint32_t)i);
    lastStart = start;
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned long seconds = 0, playPort = 0, localPort = 0;
  const char* self = "0";
  int c;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (int bad = qem_tool_long_option(argc, argv, "t:p:l:b:", "qem-peer")) return bad;
  while ((c = getopt(argc, argv, "t:p:l:b:")) != -1) {
    switch (c) {
      case 't':
        if (!qem_tool_number(optarg, 86400 * 365, &seconds)) return qem_tool_bad("qem-peer", "bad -t SECONDS", optarg);
        break;
      case 'p':
        if (!qem_tool_number(optarg, 65535, &playPort) || playPort == 0)
          return qem_tool_bad("qem-peer", "bad -p PLAYPORT", optarg);
        break;
      case 'l':
        if (!qem_tool_number(optarg, 65535, &localPort)) return qem_tool_bad("qem-peer", "bad -l LOCALPORT", optarg);
        break;
      case 'b': self = optarg; break;
      default: return qem_tool_usage_error("qem-peer");
    }
  }
  if (optind == argc) return qem_tool_bad("qem-peer", "no STREAM-ADDRESS given", nullptr);
  if (optind + 1 != argc) return qem_tool_bad("qem-peer", "unexpected argument", argv[optind + 1]);
  const char* url = argv[optind];

  // Our own lines go to standard output (the player URL, the closing JSON)
  // and standard error (fill N); the lines of the core, the transport and
  // the socket layer go to the log (QEM_LOG), which opens before the address
  // and the settings are read, since reading them prints too.
  FILE* out = stdout;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char where[512];
  bool logOpen = sp_log_open(getenv("QEM_LOG"), "qem-peer", where, sizeof where) == 0;
  // The address is read once, before the core starts: one the core could
  // not run is refused here, not after the start-up; the run takes the record.
  stream_address addr;
  if (stream_address_parse(url, &addr) != 0)
    return qem_tool_bad("qem-peer", "cannot read the stream address (want SCHEME://HOST[:PORT]/ID[-ID...])", url);
  std::unique_ptr<stream_address, void (*)(stream_address*)> addrOwner(&addr, stream_address_release);
  if (qem_settings_from_env(qem_settings_get()) != 0) return qem_tool_bad("qem-peer", "a QEM_* setting was refused", nullptr);
  // Where the log is, said once the arguments are taken.
  if (!logOpen)
    fprintf(stderr, "qem-peer: cannot open the log %s; the core's lines go to standard error\n", where);
  else if (strcmp(where, "-") != 0)
    fprintf(stderr, "qem-peer: the core's lines are in %s\n", where);

  qem_tool_signals(on_signal);

  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<speer_global_data> glb(new speer_global_data());
  memset((void*)glb.get(), 0, sizeof *glb);
  if (spchannel_init_sc(glb.get(), self, "", "", 0, "", "", 0) != 0) {
    fprintf(out,
            "{\"first_block_ms\":-1,\"fill100_ms\":-1,\"missed_after_fill\":0,\"left_after_fill\":0,"
            "\"up_bytes\":0,\"down_bytes\":0,\"sperrno\":%d,\"result\":-1,\"reason\":\"%s\"}\n",
            spchannel_sperrno(glb.get()), spchannel_reason(glb.get()));
    fflush(out);
    stop_time_sync();
    return 1;
  }
  if (!playPort) playPort = default_play_port();
  spchannel_schedule_sc_init(glb.get(), self, (int)localPort, (int)playPort, 0, 0);

  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::thread stream([&] {
    result = spchannel_schedule_address(glb.get(), &addr, 0, nullptr);
    done = true;
  });

  speer_data* sp = &glb->spdatas[0];
  long firstBlock = -1, fill100 = -1;
  uint64_t up = 0, down = 0;
  Continuity cont;
  uint64_t nextStat = 0;
  bool quitAsked = false;
  while (!done) {
    uint64_t now = ms_since(t0);
    if (!quitAsked && (g_stop || (seconds && now >= seconds * 1000))) {
      spchannel_quit(glb.get());
      quitAsked = true;
    }
    if (!quitAsked) {
      if (firstBlock < 0 && sp->blockInfo.nblockAvailable.load() > 0) firstBlock = (long)now;
      if (fill100 >= 0) cont.sample(sp);
    }
    if (now >= nextStat) {
      nextStat = now + 500;
      speer_stat st;
      if (spchannel_stat(glb.get(), &st) == 0) {
        up = st.uploadSum;
        down = st.downloadSum;
        fprintf(stderr, "fill %u\n", st.bufferFillFactor);
        if (fill100 < 0 && st.bufferFillFactor >= 100) {
          fill100 = (long)now;
          const char* path = GenLocalPlayUrl(sp);
          fprintf(out, "player http://127.0.0.1:%lu%s\n", playPort, path);
          fflush(out);
          cont.tracking = false;
          cont.sample(sp);
          cont.tracking = true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stream.join();
  fprintf(out,
          "{\"first_block_ms\":%ld,\"fill100_ms\":%ld,\"missed_after_fill\":%ld,\"left_after_fill\":%ld,"
          "\"up_bytes\":%llu,\"down_bytes\":%llu,\"sperrno\":%d,\"result\":%d,\"reason\":\"%s\"}\n",
          firstBlock, fill100, cont.missed, cont.left, (unsigned long long)up, (unsigned long long)down,
          spchannel_sperrno(glb.get()), result.load(), spchannel_reason(glb.get()));
  fflush(out);
  stop_time_sync();
  spchannel_uninit_sc(glb.get());
  // A run that failed (a result below 0) ends the program with status 1.
  return result.load() < 0 ? 1 : 0;
}
