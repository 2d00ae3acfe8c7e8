// Step 7 of the loop's turn on scripted connections: the bound on state
// function calls per turn, a failing state function (logged and closed), a
// failing send pump (closed), a role's phases and the peers phase's hooks
// around each connection, and the clean-up of a slot that holds partial
// blocks and an announced program (leaks show under LeakSanitizer).
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "psocket.h"
#include "script_socket.h"
#include "slot_record.h"
#include "spbuf.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "speer_peer.h"
#include "sprd_role.h"
#include "sptime.h"

namespace {

struct Script {
  int result = 0;  // what the state function answers
  int calls = 0;
};

// The script of each connection, by the first byte of its peer id.
Script g_scripts[4];
int table_hook(speer_tag* sio, void*, fd_set*) {
  Script* s = &g_scripts[sio->remotePeer.peerID[0]];
  ++s->calls;
  return s->result;
}

// The client's peers phase on the slot, as one turn runs it.
void client_peers(speer_data* sp, fd_set* rfds) {
  sprd_run run;
  memset(&run, 0, sizeof run);
  run.spdata = sp;
  run.spglb = sp->spglb;
  run.role = &sprd_client_role;
  run.rfds = *rfds;
  sprd_peers(&run);
}

struct Slot : SlotRecord {
  Slot() {
    initTime();
    glb->linkType = 0x710;
  }
  ~Slot() {
    closePeers();
    while (void* p = queue_get(&sp->peersLog, nullptr, QUEUE_HEAD)) free(p);
    spdata_host_release(sp);
  }
  speer_tag* add(ScriptSocket** out, uint8_t idByte) {
    ScriptSocket* fs = new ScriptSocket();
    peerAddr a;
    memset(&a, 0, sizeof a);
    a.peerID[0] = idByte;
    speer_tag* sio = speer_new(fs, &a, SPEER_STATE_IN);
    sio->hook = table_hook;
    queue_insert(&sp->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL);
    *out = fs;
    return sio;
  }
};

TEST(LoopPeers, CallsBoundedFailuresClosedPumpFailureClosed) {
  Slot slot;
  for (Script& s : g_scripts) s = Script();
  ScriptSocket* busy;
  ScriptSocket* failing;
  ScriptSocket* pumpFails;
  ScriptSocket* quiet;
  int closed = 0;
  slot.add(&busy, 0);
  slot.add(&failing, 1);
  speer_tag* p2 = slot.add(&pumpFails, 2);
  slot.add(&quiet, 3);
  busy->readableResult = 1;  // input always waiting: a flood
  g_scripts[1].result = -19;
  failing->closeCount = &closed;
  pumpFails->sendableResult = -1;
  pumpFails->closeCount = &closed;
  g_scripts[3].result = 1;  // done for this turn
  quiet->readableResult = 1;
  // Something to send, so that the pump asks the socket.
  void* m = malloc(8);
  memset(m, 0, 8);
  ASSERT_EQ(0, queue_insert(&p2->sndque, m, 8, QUEUE_TAIL));

  fd_set set;
  FD_ZERO(&set);
  client_peers(slot.sp, &set);

  EXPECT_EQ(SPRD_MAX_HOOK_CALLS, g_scripts[0].calls);
  EXPECT_EQ(1, g_scripts[1].calls);
  EXPECT_EQ(1, g_scripts[2].calls);
  EXPECT_EQ(1, g_scripts[3].calls);  // a positive result is not repeated
  EXPECT_EQ(2, closed);
  ASSERT_EQ(2, queue_size(&slot.sp->peers));
  EXPECT_EQ(0, ((speer_tag*)slot.sp->peers.head->pdata)->remotePeer.peerID[0]);
  EXPECT_EQ(3, ((speer_tag*)slot.sp->peers.tail->pdata)->remotePeer.peerID[0]);
  // Only the failing state function leaves a log entry.
  ASSERT_EQ(1, queue_size(&slot.sp->peersLog));
  peerAddrLog* log = (peerAddrLog*)slot.sp->peersLog.head->pdata;
  EXPECT_EQ(1, log->peerID[0]);
}

// What a role's phases and hooks saw, in order.
std::vector<std::string> g_trace;
std::string id_of(speer_tag* sio) { return std::to_string(sio->remotePeer.peerID[0]); }
int32_t phase_first(sprd_run*) {
  g_trace.push_back("first");
  return SPRD_GO_ON;
}
int32_t phase_ends(sprd_run*) {
  g_trace.push_back("ends");
  return -7;
}
int32_t phase_never(sprd_run*) {
  g_trace.push_back("never");
  return SPRD_GO_ON;
}
void hook_before(sprd_run*, speer_tag* sio) { g_trace.push_back("before " + id_of(sio)); }
void hook_after(sprd_run*, speer_tag* sio, int r) {
  g_trace.push_back("after " + id_of(sio) + " " + std::to_string(r));
}
void hook_failed(sprd_run*, speer_tag* sio, int r) {
  g_trace.push_back("failed " + id_of(sio) + " " + std::to_string(r));
}
// Connection 2 is closed by its hook with a code of its own.
int hook_going_on(sprd_run*, speer_tag* sio) {
  g_trace.push_back("going on " + id_of(sio));
  return sio->remotePeer.peerID[0] == 2 ? -5 : 0;
}
void hook_closing(sprd_run*, speer_tag* sio, int r) {
  g_trace.push_back("closing " + id_of(sio) + " " + std::to_string(r));
}

// A turn runs its role's phases in order and stops at the first that ends
// the run; the peers phase calls the role's hooks around each connection,
// and a role without the client's failure hook bans nobody.
TEST(LoopRole, PhasesUntilAnEndAndHooksAroundEachConnection) {
  Slot slot;
  for (Script& s : g_scripts) s = Script();
  g_trace.clear();
  ScriptSocket* done;
  ScriptSocket* failing;
  ScriptSocket* closedByHook;
  slot.add(&done, 0);
  slot.add(&failing, 1);
  slot.add(&closedByHook, 2);
  g_scripts[0].result = 1;
  g_scripts[1].result = -19;
  g_scripts[2].result = 1;
  const sprd_phase phases[] = {phase_first, sprd_peers, phase_ends, phase_never};
  const sprd_role role = {
      "test",  phases,  4,       {hook_before, hook_after, hook_failed, hook_going_on, hook_closing, nullptr},
      nullptr, nullptr, nullptr, nullptr,
      nullptr, false};
  sprd_run run;
  memset(&run, 0, sizeof run);
  run.spdata = slot.sp;
  run.spglb = slot.glb.get();
  run.role = &role;
  FD_ZERO(&run.rfds);

  EXPECT_EQ(-7, sprd_turn(&run));

  const std::vector<std::string> want = {"first",       "before 0",     "after 0 1",     "going on 0", "before 1",
                                         "after 1 -19", "failed 1 -19", "closing 1 -19", "before 2",   "after 2 1",
                                         "going on 2",  "closing 2 -5", "ends"};
  EXPECT_EQ(want, g_trace);
  ASSERT_EQ(1, queue_size(&slot.sp->peers));
  EXPECT_EQ(0, ((speer_tag*)slot.sp->peers.head->pdata)->remotePeer.peerID[0]);
  EXPECT_EQ(0, queue_size(&slot.sp->peersLog));
}

// The reconnect ban after a peer's state function failed: only a peer that
// delivered a whole block skips it, and only when the link failed under it;
// an answer such as "unavailable" is no block, and a peer that closed the
// connection itself (its own discard) waits out the ban.
TEST(LoopPeers, ReconnectBanAfterAFailure) {
  struct Case {
    const char* name;
    bool deliveredBlock;
    uint64_t dnSum;  // bytes of block messages received
    int result;      // the state function's
    bool banned;
  } cases[] = {
      {"delivered a block, the link failed", true, 40000, SPEER_ERECV, false},
      {"delivered a block, out of memory here", true, 40000, SPEER_EREADMEM, false},
      {"delivered a block, then closed the connection itself", true, 40000, SPEER_ECLOSED, true},
      {"answered only unavailable", false, 13, SPEER_ERECV, true},
      {"gave nothing", false, 0, SPEER_ERECV, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot slot;
    for (Script& s : g_scripts) s = Script();
    ScriptSocket* sock;
    speer_tag* a = slot.add(&sock, 0);
    a->statistic.dnSum = c.dnSum;
    a->tmLastUseful = c.deliveredBlock ? getNowTime() | 1 : 0;
    g_scripts[0].result = c.result;
    fd_set set;
    FD_ZERO(&set);
    testing::internal::CaptureStdout();
    client_peers(slot.sp, &set);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, queue_size(&slot.sp->peers));
    EXPECT_EQ(c.banned ? 1 : 0, queue_size(&slot.sp->peersLog));
  }
}

TEST(LoopCleanup, FreesPartialBlocksAndAnnouncedProgram) {
  Slot slot;
  speer_data* sp = slot.sp;
  stream_object* so = &sp->streamCurrent;
  so->streamInfo.type = 1;
  so->streamInfo.blockTime = 1000;
  so->streamInfo.blockSize = 100;
  so->streamInfo.blockBufferSize = 10;
  so->streamInfo.blockStart = getNowTime() / 1000;
  so->header = (uint8_t*)malloc(50);
  so->sizeHeader = 50;
  ASSERT_EQ(0, spdata_init_block_sc(sp));
  block_info* bi = &sp->blockInfo;
  // One held block, one reassembly buffer that is not complete.
  uint32_t b0 = bi->blockStart;
  int32_t s0 = block_slot(bi, b0);
  spbuf_slot_take(bi, s0, b0, 100, (uint8_t*)calloc(113, 1));
  spbuf_slot_mark_held(bi, s0);
  int32_t s1 = block_slot(bi, b0 + 1);
  spbuf_slot_take(bi, s1, b0 + 1, 100, (uint8_t*)calloc(113, 1));
  // A program announced for later.
  sp->streamNew.header = (uint8_t*)malloc(60);
  sp->streamNew.sizeHeader = 60;
  sp->streamNew.streamInfo = so->streamInfo;

  spsc_cleanup(sp);
  EXPECT_EQ(nullptr, so->header);
  EXPECT_EQ(nullptr, sp->streamNew.header);
  EXPECT_EQ(nullptr, bi->blockMap);
  EXPECT_EQ(nullptr, bi->blockData);
  EXPECT_EQ(0, bi->nblockAvailable.load());
  EXPECT_EQ(1, sp->quit.load());
}

}  // namespace
