// The stream source's role run turn by turn on the test kit's socket double
// and slot record: a newcomer at a full slot, over TCP and over reliable UDP,
// makes room once (the connection the program names, no other) or, from an
// address that holds its share already, is refused; a wait whose select
// fails ends the run. The client's accept takes the same address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "script_socket.h"
#include "slot_record.h"
#include "spbuf.h"
#include "speer_rules.h"
#include "speer_state.h"
#include "sprd_role.h"
#include "spsource.h"

namespace {

// What the program was told, and whom it names to make room.
struct Program {
  volatile sig_atomic_t stop = 0;
  speer_tag* roomFor = nullptr;
  int makeRoomCalls = 0;
  std::vector<speer_tag*> joined, left, dropped;
};

Program* prog(void* self) { return (Program*)self; }
void no_fill(void*, uint32_t) {}
void no_step(void*) {}
void no_asked(void*, speer_tag*, uint32_t, const uint8_t*, int32_t) {}
void no_header(void*, speer_tag*) {}
int no_map(void*, speer_tag*) { return 0; }
void on_joined(void* self, speer_tag* sio) { prog(self)->joined.push_back(sio); }
void on_left(void* self, speer_tag* sio, int) { prog(self)->left.push_back(sio); }
speer_tag* on_make_room(void* self, uint32_t, uint32_t) {
  ++prog(self)->makeRoomCalls;
  return prog(self)->roomFor;
}
void on_dropping(void* self, speer_tag* sio, uint32_t, uint32_t) { prog(self)->dropped.push_back(sio); }
int every_block(speer_data*, speer_tag*, uint32_t) { return 1; }

// A connection that holds its place and says nothing.
int idle_hook(speer_tag*, void*, fd_set*) { return 0; }

// The source bound to a slot record: its run record, a TCP and a
// reliable-UDP listener on the socket double, the program above.
struct SourceRig : SlotRecord {
  Program program;
  spsource* src = spsource_new();
  sprd_run* run = nullptr;
  ScriptSocket* tcpListener = new ScriptSocket();
  ScriptSocket* udpListener = new ScriptSocket();
  uint8_t header[64];

  SourceRig() {
    initTime();
    memset(header, 0x30, sizeof header);
    spsource_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.bind = "127.0.0.1";
    cfg.streamID = 0x1000;
    cfg.blockTime = 1000;
    cfg.nblock = 40;
    cfg.rate = 10000;
    cfg.blockSize = 10000;
    cfg.header = header;
    cfg.sizeHeader = (int32_t)sizeof header;
    cfg.type = 1;
    cfg.reportMs = 3600000;
    const spsource_handlers h = {&program, &program.stop, no_fill, no_step,      no_step,     no_asked, no_header,
                                 no_map,   on_joined,     on_left, on_make_room, on_dropping, no_step,  every_block};
    EXPECT_EQ(0, spsource_bind(src, glb.get(), &cfg, &h));
    run = spsource_run_record(src);
    udpListener->m_type = 17;
    run->sio_listen = listener(tcpListener);
    run->sio_listen_udp = listener(udpListener);
    sprd_setup_clocks(run, 0);
  }
  ~SourceRig() {
    closePeers();
    speer_peersLog_clear(sp);  // the holders that made room, as the clean-up clears them
    speer_close(run->sio_listen, sp);
    speer_close(run->sio_listen_udp, sp);
    speer_stream_headers_free(sp);
    spbuf_free_window(sp);
    sp->run = nullptr;
    spsource_free(src);
  }
  static speer_tag* listener(ScriptSocket* s) {
    speer_tag* l = speer_new(s, nullptr, SPEER_STATE_IN);
    l->hook = hook_so_listen;
    return l;
  }
  // A running connection from ip that came in long ago.
  speer_tag* holder(const char* ip) {
    ScriptSocket* s = new ScriptSocket();
    s->setPeer(inet_addr(ip));
    speer_tag* p = speer_new(s, nullptr, SPEER_STATE_IN);
    p->stat_connect = 1;
    p->FM = SPEER_FM_RUNNING;
    p->hook = idle_hook;
    p->tmCreate = getNowTime() - sp->gcfg.tmDisplaceMin - 1000;
    queue_insert(&sp->peers, p, (int32_t)sizeof *p, QUEUE_TAIL);
    return p;
  }
  bool has(speer_tag* p) {
    for (queue_elm* e = sp->peers.head; e; e = e->next)
      if (e->pdata == p) return true;
    return false;
  }
};

// The slot filled: `others` holders at addresses of their own, `mine` at
// the newcomer's (10.9.9.9); the last of the others is returned (the core's
// own give-way choice, all being alike, would take the first).
speer_tag* fill(SourceRig* rig, int others, int mine) {
  speer_tag* last = nullptr;
  for (int i = 0; i < others; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "10.1.%d.%d", i / 200, i % 200 + 1);
    last = rig->holder(ip);
  }
  for (int i = 0; i < mine; ++i) rig->holder("10.9.9.9");
  return last;
}

int marked(speer_data* sp) {
  int n = 0;
  for (queue_elm* e = sp->peers.head; e; e = e->next)
    if (((speer_tag*)e->pdata)->state & SPEER_STATE_DELETE) ++n;
  return n;
}

struct FullSlotCase {
  const char* what;
  int type;         // the listener's: 6 TCP, 17 reliable UDP
  bool atItsShare;  // the newcomer's address holds its share already
};

const FullSlotCase kFullSlot[] = {
    {"tcp, room made", 6, false},
    {"reliable udp, room made", 17, false},
    {"tcp, its address at its share", 6, true},
    {"reliable udp, its address at its share", 17, true},
};

// At the source's full slot a newcomer makes room once: the connection the
// program names is told and closed at the next turn, and no other goes. One
// from an address that holds its share already is refused, over either
// transport, and nobody makes room for it.
TEST(SourceRole, NewcomerAtAFullSlotMakesRoomOnceOrIsRefused) {
  for (const FullSlotCase& c : kFullSlot) {
    SCOPED_TRACE(c.what);
    SourceRig rig;
    int slots = spsc_inbound_slots(rig.sp);
    int mine = c.atItsShare ? rig.sp->gcfg.nPeersPerAddress : 0;
    speer_tag* named = fill(&rig, slots - mine, mine);
    rig.program.roomFor = named;
    ScriptSocket* in = new ScriptSocket();
    in->setPeer(inet_addr("10.9.9.9"), 5000);
    (c.type == 17 ? rig.udpListener : rig.tcpListener)->pending.push_back(in);

    ASSERT_EQ(SPRD_GO_ON, sprd_turn(rig.run));
    ASSERT_EQ(1u, rig.program.joined.size());
    speer_tag* newcomer = rig.program.joined[0];
    EXPECT_EQ(in, newcomer->psock);
    if (c.atItsShare) {
      EXPECT_EQ(SPEER_FM_REFUSED, newcomer->FM);
      EXPECT_EQ(0, rig.program.makeRoomCalls);
      EXPECT_EQ(0, marked(rig.sp));
      EXPECT_EQ(1u, rig.sp->nRefused[SPEER_REFUSED_ADDRESS]);
      continue;
    }
    EXPECT_NE(SPEER_FM_REFUSED, newcomer->FM);
    EXPECT_EQ(1, rig.program.makeRoomCalls);
    EXPECT_EQ(std::vector<speer_tag*>{named}, rig.program.dropped);
    EXPECT_EQ(1, marked(rig.sp));
    EXPECT_TRUE(named->state & SPEER_STATE_DELETE);

    ASSERT_EQ(SPRD_GO_ON, sprd_turn(rig.run));
    EXPECT_EQ(std::vector<speer_tag*>{named}, rig.program.left);
    EXPECT_FALSE(rig.has(named));
    EXPECT_TRUE(rig.has(newcomer));
    EXPECT_EQ(slots, queue_size(&rig.sp->peers));
    EXPECT_EQ(0, marked(rig.sp));
  }
}

// A full slot where the program names nobody refuses the newcomer: it takes
// nobody's place and the slot stays full, not over.
TEST(SourceRole, NobodyNamedRefusesTheNewcomer) {
  SourceRig rig;
  int slots = spsc_inbound_slots(rig.sp);
  fill(&rig, slots, 0);
  ScriptSocket* in = new ScriptSocket();
  in->setPeer(inet_addr("10.9.9.9"), 5000);
  rig.udpListener->pending.push_back(in);
  ASSERT_EQ(SPRD_GO_ON, sprd_turn(rig.run));
  EXPECT_EQ(1, rig.program.makeRoomCalls);
  ASSERT_EQ(1u, rig.program.joined.size());
  EXPECT_EQ(SPEER_FM_REFUSED, rig.program.joined[0]->FM);
  EXPECT_EQ(0, marked(rig.sp));
  EXPECT_EQ(slots, spsc_live_peers(rig.sp, nullptr));
}

// A select that fails (a descriptor closed under the wait) ends the
// source's run at once instead of turning without a wait.
TEST(SourceRole, FailedSelectEndsTheRun) {
  SourceRig rig;
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);  // a descriptor number that is no longer open
  rig.tcpListener->m_sockfd = fd;
  EXPECT_EQ(SPRD_END_SELECT, sprd_turn(rig.run));
  rig.tcpListener->m_sockfd = -1;
}

// The client's accept reads a reliable-UDP newcomer's address as well: one
// from an address at its share is refused at a full slot, and nobody gives
// way for it.
TEST(ClientAccept, ReliableUdpNewcomerAtItsShareIsRefused) {
  for (int type : {6, 17}) {
    SCOPED_TRACE(type);
    SourceRig rig;  // its slot and its connections; the client's accept
    rig.sp->run = nullptr;
    int slots = spsc_inbound_slots(rig.sp);
    int mine = rig.sp->gcfg.nPeersPerAddress;
    fill(&rig, slots - mine, mine);
    ScriptSocket lsnSock;
    lsnSock.m_type = type;
    ScriptSocket* in = new ScriptSocket();
    in->setPeer(inet_addr("10.9.9.9"), 5000);
    lsnSock.pending.push_back(in);
    speer_tag lsn;
    memset((void*)&lsn, 0, sizeof lsn);
    lsn.psock = &lsnSock;
    EXPECT_EQ(0, hook_sc_listen(&lsn, rig.sp, nullptr));
    EXPECT_EQ(0, marked(rig.sp));
    EXPECT_EQ(1u, rig.sp->nRefused[SPEER_REFUSED_ADDRESS]);
    speer_tag* last = (speer_tag*)rig.sp->peers.tail->pdata;
    EXPECT_EQ(in, last->psock);
    EXPECT_EQ(SPEER_FM_REFUSED, last->FM);
  }
}

}  // namespace
