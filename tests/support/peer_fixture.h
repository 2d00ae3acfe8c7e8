// Test support for the peer code: the scripted socket, a virtual clock and
// a channel slot with an open window.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "msg_bytes.h"
#include "psocket.h"
#include "script_socket.h"
#include "slot_record.h"
#include "speer_peer.h"
#include "speer_state.h"
#include "sptime.h"
#include "test_clock.h"
#include "test_window.h"

// The time base on a clock the test moves.
using VirtualClock = QemTestClock<5000000, 7000000>;

// A process record with channel slot 0 set up; optionally a window.
struct Channel : SlotRecord {
  ~Channel() {
    // Close the connections first: they refer to stored blocks.
    closePeers();
    closeWindow();
    speer_stream_headers_free(sp);
  }
  void openWindow(int n, uint32_t start) { qem_test_open_window(&sp->blockInfo, n, start); }
  void closeWindow() { qem_test_close_window(&sp->blockInfo); }
  // Stores block b with the given data as held (no bytes when empty).
  void holdBlock(uint32_t b, const Bytes& data) {
    qem_test_hold_block(&sp->blockInfo, b, data.data(), data.size(), true);
  }
  bool held(uint32_t b) const {
    const block_info* bi = &sp->blockInfo;
    return block_in_window(bi, b) && (bi->blockMap[block_slot(bi, b)] & BLOCK_MAP_HELD);
  }
  Bytes stored(uint32_t b) const {
    const block_info* bi = &sp->blockInfo;
    const block_data* bd = &bi->blockData[block_slot(bi, b)];
    if (!bd->pdata) return Bytes();
    return Bytes(bd->pdata + 13, bd->pdata + 13 + bd->blockSize);
  }
  // Block b is asked of sio: its request is outstanding there, as the
  // scheduler leaves it after sending the request.
  void ask(speer_tag* sio, uint32_t b) {
    int n = sp->blockInfo.nblock.load();
    if (!sio->blockQryTotalMap) sio->blockQryTotalMap = (uint8_t*)calloc((size_t)n, 1);
    uint8_t* m = &sio->blockQryTotalMap[block_slot(&sp->blockInfo, b)];
    if (!(*m & BLOCK_MAP_HELD)) sio->nblockQryTotal++;
    *m = BLOCK_MAP_HELD;
  }
  // A connection over a fake socket, appended to the peers list.
  speer_tag* addPeer(ScriptSocket** out = nullptr, bool inList = true) {
    ScriptSocket* s = new ScriptSocket();
    peerAddr a;
    memset(&a, 0, sizeof a);
    speer_tag* sio = speer_new(s, &a, SPEER_STATE_OUT);
    sio->stat_connect = 1;
    if (inList) queue_insert(&sp->peers, sio, (int)sizeof *sio, QUEUE_TAIL);
    if (out) *out = s;
    return sio;
  }
};

// Hands a message (network-order length) to a connection as its held message.
inline uint8_t* hold_message(speer_tag* sio, const Bytes& m) {
  free(sio->pmsg);
  uint8_t* p = (uint8_t*)malloc(m.size() ? m.size() : 1);
  memcpy(p, m.data(), m.size());
  if (m.size() >= 2) msg_len_to_host(p);
  sio->pmsg = p;
  sio->pmsgHdr = p;
  return p;
}

// A test over a channel whose window holds Blocks blocks from Start, with
// one connection over a scripted socket, on the virtual clock.
template <int Blocks, uint32_t Start>
struct OneConnectionTest : ::testing::Test {
  static constexpr int N = Blocks;
  static constexpr uint32_t START = Start;
  Channel ch;
  speer_tag* sio = nullptr;
  ScriptSocket* sock = nullptr;

  void SetUp() override {
    VirtualClock::install();
    ch.openWindow(N, START);
    sio = ch.addPeer(&sock);
  }
};
