// Drives the source's block hand-out with arbitrary turns of peers joining
// and leaving, maps, new blocks, slides, requests and clock steps, and checks
// what must always hold: a peer is shown only held blocks of the window, a
// block's rotation names only live peers and each at most once, a peer never
// took more than it was shown, and the connection picked to make room is a
// running one of the slot.
//
// Input: byte 0 the window size (8..71 blocks), byte 1 the block time
// (100 ms x (1..8)); then one operation per byte pair: the first byte's low
// four bits pick the operation, the second is its argument.
#include <stdio.h>

#include <algorithm>
#include <set>

#include "fuzz_setup.h"
#include "handout.h"
#include "peer_fixture.h"
#include "spbuf.h"
#include "speer-io.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "hand-out: %s\n", what);
    abort();
  }
}

std::vector<speer_tag*> peers_of(speer_data* sp) {
  std::vector<speer_tag*> v;
  for (queue_elm* e = sp->peers.head; e; e = e->next) v.push_back((speer_tag*)e->pdata);
  return v;
}

void drop_peer(speer_data* sp, Handout* h, speer_tag* p) {
  for (queue_elm* e = sp->peers.head; e; e = e->next)
    if (e->pdata == p) {
      queue_del(&sp->peers, e);
      break;
    }
  handout_forget(h, p);
  speer_close(p, sp);
}

void check_all(Handout* h, speer_data* sp) {
  std::vector<speer_tag*> live = peers_of(sp);
  std::set<speer_tag*> alive(live.begin(), live.end());
  block_info* bi = &sp->blockInfo;
  for (const SlotPlan& sl : h->slots) {
    std::set<speer_tag*> seen;
    for (speer_tag* c : sl.given) {
      check(alive.count(c) == 1, "a block given to a peer that left");
      check(seen.insert(c).second, "a block given twice to one peer");
    }
    for (speer_tag* c : sl.nearShown) check(alive.count(c) == 1, "a near block shown to a peer that left");
  }
  for (const auto& kv : h->plans) {
    check(kv.second.taken <= kv.second.shown + 1e-9, "more taken than shown");
    check(kv.second.shown >= 0 && kv.second.taken >= 0, "a negative count");
  }
  for (speer_tag* p : live) {
    std::vector<uint8_t> bits;
    handout_plan_map(h, p, &bits, getNowTime());
    check(bits.size() == (size_t)bi->nblock.load(), "a map of the wrong size");
    for (int32_t i = 0; i < bi->nblock; ++i)
      if (bits[(size_t)i])
        check(spbuf_slot_is_held(bi, block_slot(bi, bi->blockStart + (uint32_t)i)), "an unheld block shown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qem_fuzz_setup(VirtualClock::install)) return 0;
  if (size < 2) return 0;
  const int n = 8 + data[0] % 64;
  const uint32_t bt = 100u * (1 + data[1] % 8);
  const uint32_t start = 0xFFFFFFF0u;  // block numbers wrap inside the run
  Channel ch;
  ch.openWindow(n, start);
  Handout h;
  handout_init(&h, ch.sp, bt, n, getNowTime());
  block_info* bi = &ch.sp->blockInfo;
  uint32_t next = start;  // the next block to store
  for (size_t pos = 2; pos + 1 < size; pos += 2) {
    uint8_t op = data[pos] & 0x0f, arg = data[pos + 1];
    std::vector<speer_tag*> live = peers_of(ch.sp);
    speer_tag* p = live.empty() ? nullptr : live[arg % live.size()];
    uint32_t now = getNowTime();
    switch (op) {
      case 0:
      case 1: {  // a peer joins, running or still in its hand-shake
        if (live.size() >= 48) break;
        ScriptSocket* s = nullptr;
        speer_tag* c = ch.addPeer(&s);
        s->peer.sin_family = AF_INET;
        s->peer.sin_addr.s_addr = htonl(0x0a000000u + (arg & 15));
        c->FM = op == 0 ? SPEER_FM_RUNNING : 0;
        c->blockInfo.blockMap = (uint8_t*)calloc((size_t)n, 1);
        c->blockInfo.nblock = n;
        c->blockInfo.blockStart = bi->blockStart - (arg >> 6);
        break;
      }
      case 2:
        if (p) drop_peer(ch.sp, &h, p);
        break;
      case 3:  // a peer's map shows a block held, or no longer
        if (p) p->blockInfo.blockMap[(arg >> 1) % (uint32_t)n] ^= BLOCK_MAP_HELD;
        break;
      case 4:  // the next block is stored
        if (next - bi->blockStart < (uint32_t)n) {
          ch.holdBlock(next, Bytes(16, 0x11));
          handout_new_block(&h, next, now);
          ++next;
        }
        break;
      case 5: {  // the window slides
        uint32_t k = 1 + arg % 4, old = bi->blockStart;
        for (uint32_t i = 0; i < k; ++i) {
          int32_t slot = block_slot(bi, old + i);
          if (bi->blockMap[slot] & BLOCK_MAP_HELD) bi->nblockAvailable--;
          bi->blockMap[slot] = 0;
        }
        bi->blockStart = old + k;
        bi->posStart = (int32_t)((bi->posStart + (int32_t)k) % n);
        if ((int32_t)(next - bi->blockStart) < 0) next = bi->blockStart;
        handout_blocks_left(&h, old);
        break;
      }
      case 6:
        handout_give(&h, now);
        break;
      case 7:
        if (p) {
          std::vector<uint8_t> bits;
          handout_plan_map(&h, p, &bits, now);
        }
        break;
      case 8:
        if (p) {  // a request for a run of blocks from some start
          uint8_t asked[1024] = {0};
          int m = n < 1024 ? n : 1024;
          for (int i = 0; i < m; ++i) asked[i] = (uint8_t)((arg * (i + 1)) & 0x80);
          handout_count_request(&h, p, bi->blockStart - (arg & 3), asked, m);
          // A request shorter than the window counts only what it holds.
          handout_count_request(&h, p, bi->blockStart, asked, (int32_t)(arg % (m + 1)));
        }
        break;
      case 9:
        VirtualClock::advance(100u * arg);
        handout_decay(&h, getNowTime());
        break;
      case 10: {
        speer_tag* v = handout_victim(&h, htonl(0x0a000000u + (arg & 15)), now);
        if (v) {
          check(std::find(live.begin(), live.end(), v) != live.end(), "a victim outside the slot");
          check(v->FM >= 9, "a victim still in its hand-shake");
          if (arg & 0x80) {
            handout_note_dropped(&h, htonl(0x0a000000u + (arg & 15)), now);
            drop_peer(ch.sp, &h, v);
          }
        }
        break;
      }
      case 11:
        if (p) p->FM = SPEER_FM_RUNNING;
        break;
      case 12:  // a block is asked for and served, or not
        if (p) {
          uint32_t b = bi->blockStart + (uint32_t)(arg % (uint32_t)n) - (arg & 0x80 ? 2u : 0u);
          bool serves = handout_serves(&h, p, b);
          check(!serves || handout_shown(&h, p, b), "a block served that was never shown");
        }
        break;
      case 13:  // the peer is asked for its map when due
        if (p) handout_ask_map(&h, p, now);
        break;
      default:
        break;
    }
    check_all(&h, ch.sp);
  }
  return 0;
}
