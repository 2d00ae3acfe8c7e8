// The source's block hand-out (see handout.h).
#include "handout.h"

#include <algorithm>

namespace {

bool is_running(const speer_tag* sio) { return sio->FM >= SPEER_FM_RUNNING; }

// The time a peer has to fetch a block it was given and show it held.
uint32_t fetch_grace(const Handout* h) { return std::max<uint32_t>(5000, 8 * h->blockTime); }

uint32_t address_of(speer_tag* sio) {
  uint32_t ip = 0;
  if (speer_peername(sio, &ip, nullptr) != 0) ip = 0;
  return ip;
}

// The address of a connection with a plan: the one its plan took when it
// was made (asking the socket again costs a system call, and the rotation
// asks for every connection many times a turn).
uint32_t plan_address(speer_tag* sio, const PeerPlan& pl) { return pl.ip ? pl.ip : address_of(sio); }

// The plan of a connection, made on first use. A new connection from an
// address whose connection did not show what it took starts as owing,
// without a grace of its own: a peer that drops and reconnects does not
// earn a fresh grace each time.
PeerPlan& plan_of(Handout* h, speer_tag* sio, uint32_t now) {
  auto it = h->plans.find(sio);
  if (it != h->plans.end()) return it->second;
  PeerPlan& pl = h->plans[sio];
  uint32_t ip = address_of(sio);
  pl.ip = ip;
  // A reconnect from an address whose peer showed held what it took (an
  // honest peer whose link dropped) is shown the near blocks it lacks at
  // once; it still earns its turns in the rotation again.
  auto p = h->provenAt.find(ip);
  if (ip != 0 && p != h->provenAt.end() && now - p->second < HANDOUT_OWING_MEMORY_MS) pl.proven = true;
  auto o = h->owingAt.find(ip);
  if (ip != 0 && o != h->owingAt.end() && now - o->second < HANDOUT_OWING_MEMORY_MS) {
    pl.owing = true;
    pl.tmOwing = now - fetch_grace(h);  // no grace of its own: the address's retry below
  }
  return pl;
}

// The peer showed held a block it was shown: its address is remembered.
void mark_proven(Handout* h, speer_tag* sio, PeerPlan* pl, uint32_t now) {
  pl->owing = false;
  pl->proven = true;
  uint32_t ip = plan_address(sio, *pl);
  if (ip != 0) h->provenAt[ip] = now;
}

// A running peer that fetches the blocks it is given. One that owes past
// its grace gets a short grace again every HANDOUT_RETRY_MS, so that an
// honest peer that fell behind gets back in once it shows what it took.
bool is_fetching(Handout* h, speer_tag* sio, uint32_t now) {
  if (!is_running(sio) || !handout_answering(h, sio, now)) return false;
  PeerPlan& pl = plan_of(h, sio, now);
  if (!pl.owing) return true;
  uint32_t grace = fetch_grace(h);
  if (now - pl.tmOwing < grace) return true;
  uint32_t ip = plan_address(sio, pl);
  if (ip != 0) h->owingAt[ip] = now;
  // The retry is the address's, not each connection's: many connections
  // from one address get one short grace between them.
  auto r = h->retryAt.find(ip);
  if (now - pl.tmOwing >= grace + HANDOUT_RETRY_MS && (r == h->retryAt.end() || now - r->second >= HANDOUT_RETRY_MS)) {
    if (ip != 0) h->retryAt[ip] = now;
    pl.tmOwing = now - grace + HANDOUT_SECOND_GRACE_MS;
    return true;
  }
  return false;
}

// How many peers say they hold block b, counting up to most; one that
// stopped answering holds nothing for anyone.
int peer_holders(Handout* h, uint32_t b, int most, uint32_t now) {
  int k = 0;
  for (queue_elm* e = h->sp->peers.head; e && k < most; e = e->next) {
    speer_tag* c = (speer_tag*)e->pdata;
    if (c && handout_peer_holds(c, b) && handout_answering(h, c, now)) ++k;
  }
  return k;
}

// The ring slot of block b, also for a block just before the window (one
// that has left it): block_slot takes the distance unsigned.
int32_t ring_slot(const block_info* bi, uint32_t b) {
  int64_t n = bi->nblock.load();
  int64_t s = ((int64_t)(int32_t)(b - bi->blockStart) + bi->posStart) % n;
  return (int32_t)(s < 0 ? s + n : s);
}

bool has(const std::vector<speer_tag*>& v, const speer_tag* c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Whether connection c is one of the peers of address ip that never
// showed held what they took.
bool unproven_at(Handout* h, speer_tag* c, uint32_t ip, uint32_t now) {
  const PeerPlan& pl = plan_of(h, c, now);
  return !pl.proven && pl.ip == ip;
}

// How many blocks that went to c (mine), or to any peer of c's address
// that never showed one held (address), their maps do not show held; the
// rotation's blocks, or with near the near blocks shown. Counts up to the
// two bounds.
void unproven_owed(Handout* h, speer_tag* c, bool near, int mostMine, int mostAddress, int* mine, int* address,
                   uint32_t now) {
  uint32_t ip = plan_of(h, c, now).ip;
  *mine = *address = 0;
  for (const SlotPlan& sl : h->slots) {
    if (!sl.live) continue;
    for (speer_tag* g : near ? sl.nearShown : sl.given) {
      bool self = g == c;
      if (!self && (ip == 0 || !unproven_at(h, g, ip, now))) continue;
      if (handout_peer_holds(g, sl.block)) continue;
      if (self) ++*mine;
      ++*address;
      if (*mine >= mostMine || *address >= mostAddress) return;
    }
  }
}

// Whether a peer that never showed held what it took may owe one more: it
// owes fewer than mostMine and its address fewer than mostAddress.
bool unproven_may_owe(Handout* h, speer_tag* c, bool near, int mostMine, int mostAddress, uint32_t now) {
  int mine = 0, address = 0;
  unproven_owed(h, c, near, mostMine, mostAddress, &mine, &address, now);
  return mine < mostMine && address < mostAddress;
}

// Whether a peer that showed held what it took fetches and was not given
// block sl yet.
bool proven_waiting(Handout* h, const SlotPlan& sl, uint32_t now) {
  for (queue_elm* e = h->sp->peers.head; e; e = e->next) {
    speer_tag* c = (speer_tag*)e->pdata;
    if (c && !has(sl.given, c) && plan_of(h, c, now).proven && is_fetching(h, c, now)) return true;
  }
  return false;
}

// Whether one of the peers block sl was given to showed held what it took.
bool given_proven(Handout* h, const SlotPlan& sl, uint32_t now) {
  for (speer_tag* c : sl.given)
    if (plan_of(h, c, now).proven) return true;
  return false;
}

// Gives block b's slot to the next fetching peer of the rotation that does
// not have it yet (with anyRunning, to the next running peer when none
// fetches, so that a peer that stopped fetching gets its chance back); false
// when there is none.
bool give_next(Handout* h, SlotPlan* sl, bool anyRunning, uint32_t now) {
  // The peers that showed held what they took go first: a crowd of new
  // connections that never pass anything on does not thin their turns.
  // A newcomer whose address owes nothing of the rotation yet goes before
  // them all, so that it can show what it takes at once; a crowd gets one
  // block per address that way.
  std::vector<speer_tag*> run, unproven;
  speer_tag* fresh = nullptr;
  std::vector<uint32_t> owing;  // addresses found owing already: their other connections are not counted again
  for (queue_elm* e = h->sp->peers.head; e; e = e->next) {
    speer_tag* c = (speer_tag*)e->pdata;
    if (!c || !is_fetching(h, c, now)) continue;
    const PeerPlan& pl = plan_of(h, c, now);
    (pl.proven ? run : unproven).push_back(c);
    if (pl.proven || fresh || has(sl->given, c)) continue;
    if (pl.ip != 0 && std::find(owing.begin(), owing.end(), pl.ip) != owing.end()) continue;
    if (unproven_may_owe(h, c, false, 1, 1, now))
      fresh = c;
    else if (pl.ip != 0)
      owing.push_back(pl.ip);
  }
  if (run.empty()) run.swap(unproven);
  if (run.empty() && anyRunning)
    for (queue_elm* e = h->sp->peers.head; e; e = e->next) {
      speer_tag* t = (speer_tag*)e->pdata;
      if (t && is_running(t) && handout_answering(h, t, now)) run.push_back(t);
    }
  speer_tag* c = fresh;
  if (c) {  // the rotation goes on after it
    auto at = std::find(run.begin(), run.end(), c);
    if (at != run.end()) h->turn = (size_t)(at - run.begin() + 1) % run.size();
  }
  for (size_t k = 0; !c && k < run.size(); ++k) {
    speer_tag* t = run[(h->turn + k) % run.size()];
    if (has(sl->given, t)) continue;
    // The ones of an address that never showed held what they took owe a
    // few blocks at most between them: a crowd of new connections that
    // take and never pass on, from one address or from many, does not hold
    // the window or the source's upload between them.
    if (!plan_of(h, t, now).proven &&
        !unproven_may_owe(h, t, false, HANDOUT_UNPROVEN_OWED, HANDOUT_UNPROVEN_ADDRESS_OWED, now))
      continue;
    h->turn = (h->turn + k + 1) % run.size();
    c = t;
  }
  if (c) {
    sl->given.push_back(c);
    sl->tmGiven = now;
    PeerPlan& pl = plan_of(h, c, now);
    pl.mapDue = true;
    if (!has(sl->nearShown, c)) pl.shown += 1;
    if (!pl.owing && !handout_peer_holds(c, sl->block)) {
      pl.owing = true;
      pl.tmOwing = now;
    }
    return true;
  }
  return false;
}

// Whether one of the peers the block was given to still fetches; the ones
// whose maps show it held have fetched.
bool given_fetching(Handout* h, const SlotPlan& sl, uint32_t now) {
  bool any = false;
  for (speer_tag* c : sl.given) {
    if (handout_peer_holds(c, sl.block)) mark_proven(h, c, &plan_of(h, c, now), now);
    if (is_fetching(h, c, now)) any = true;
  }
  return any;
}

// The live plan of block b, or NULL when its slot holds another block.
SlotPlan* live_plan(Handout* h, uint32_t b) {
  block_info* bi = &h->sp->blockInfo;
  if (!block_in_window(bi, b) || h->slots.empty()) return nullptr;
  int32_t slot = block_slot(bi, b);
  if ((size_t)slot >= h->slots.size()) return nullptr;
  SlotPlan* sl = &h->slots[(size_t)slot];
  if (!sl->live || sl->block != b || !spbuf_slot_is_held(bi, slot)) return nullptr;
  return sl;
}

}  // namespace

bool handout_peer_holds(const speer_tag* sio, uint32_t b) {
  const block_info& m = sio->blockInfo;
  uint32_t d = b - m.blockStart;
  return m.blockMap && m.nblock > 0 && d < (uint32_t)m.nblock.load() && (m.blockMap[d] & BLOCK_MAP_HELD);
}

bool handout_answering(Handout* h, speer_tag* sio, uint32_t now) {
  // A viewer answers an ask only once it has a window (its stream header
  // taken, which a slow link takes a while for): one that never sent a map
  // is not silent, and claims nothing either.
  uint32_t lastMap = sio->tmLastBlockStatus;
  if (lastMap == 0) return true;
  auto it = h->plans.find(sio);
  if (it == h->plans.end()) return true;
  // A running peer is asked every HANDOUT_MAP_ASK_MS, so the first ask
  // after its last map went out within that; one asked since that map that
  // has not answered for HANDOUT_SILENT_MS after that ask has stopped.
  uint32_t asked = it->second.tmMapAsked;
  bool askedSince = asked != 0 && asked - lastMap - 1 < 0x7fffffffu;
  return !askedSince || now - lastMap < HANDOUT_SILENT_MS + HANDOUT_MAP_ASK_MS;
}

void handout_init(Handout* h, speer_data* sp, uint32_t blockTime, int32_t nblock, uint32_t now) {
  h->sp = sp;
  h->blockTime = blockTime ? blockTime : 1;
  h->slots.assign((size_t)(nblock > 0 ? nblock : 0), SlotPlan());
  h->nearBlocks = std::min<int32_t>(std::max<int32_t>(2, (int32_t)(HANDOUT_NEAR_MS / h->blockTime)), nblock / 2);
  h->tmDecay = now;
  h->tmGiveAgain = now;
}

void handout_new_block(Handout* h, uint32_t b, uint32_t now) {
  block_info* bi = &h->sp->blockInfo;
  if (h->slots.empty() || bi->nblock <= 0) return;
  SlotPlan& sl = h->slots[(size_t)block_slot(bi, b)];
  sl.block = b;
  sl.live = true;
  sl.given.clear();
  sl.nearShown.clear();
  sl.servedUnproven.clear();
  sl.copies = 0;
  give_next(h, &sl, true, now);
}

void handout_blocks_left(Handout* h, uint32_t old) {
  block_info* bi = &h->sp->blockInfo;
  if (h->slots.empty() || bi->nblock <= 0) return;
  // The window holds no more than nblock blocks, so no more can leave at once.
  uint32_t gone = std::min<uint32_t>(bi->blockStart - old, (uint32_t)bi->nblock.load());
  for (uint32_t k = 0; k < gone; ++k) {
    uint32_t b = old + k;
    SlotPlan& sl = h->slots[(size_t)ring_slot(bi, b)];
    if (!sl.live || sl.block != b) continue;
    ++h->blocksOut;
    h->copiesOut += sl.copies;
    sl.live = false;
    sl.given.clear();
    sl.nearShown.clear();
    sl.servedUnproven.clear();
  }
}

void handout_give(Handout* h, uint32_t now) {
  block_info* bi = &h->sp->blockInfo;
  bool again = now - h->tmGiveAgain >= 500;
  if (again) h->tmGiveAgain = now;
  uint32_t wait = fetch_grace(h);
  for (int32_t i = h->nearBlocks; i < bi->nblock; ++i) {
    SlotPlan* sl = live_plan(h, bi->blockStart + (uint32_t)i);
    if (!sl) continue;
    if (sl->given.empty()) {
      give_next(h, sl, true, now);
    } else if (!given_fetching(h, *sl, now)) {
      give_next(h, sl, false, now);
    } else if (again && now - sl->tmGiven >= wait && peer_holders(h, sl->block, 1, now) == 0) {
      give_next(h, sl, true, now);
    } else if (again && !given_proven(h, *sl, now) && peer_holders(h, sl->block, 1, now) == 0 &&
               proven_waiting(h, *sl, now)) {
      // Given only to peers that never passed anything on: one that did
      // gets it too, without waiting for their grace.
      give_next(h, sl, false, now);
    }
  }
}

// How many near blocks a peer may owe at once: one until it has shown held
// a block it was shown, so that a crowd of new connections that never pass
// anything on cannot pull the near part of the window each; after that the
// whole near part, so that a peer cut off from the swarm gets all of it.
static int near_owed_most(Handout* h, speer_tag* sio, uint32_t now) {
  return plan_of(h, sio, now).proven ? std::max<int>(HANDOUT_NEAR_OWED, h->nearBlocks) : 1;
}

int handout_ask_map(Handout* h, speer_tag* sio, uint32_t now) {
  PeerPlan& pl = plan_of(h, sio, now);
  if (pl.tmMapAsked != 0 && now - pl.tmMapAsked < HANDOUT_MAP_ASK_MS) return 0;
  pl.tmMapAsked = now ? now : 1;
  uint8_t buf[MSG_GET_BLOCK_INFO_SIZE];
  int len = msg_empty_write(buf, sizeof buf, MSG_GET_BLOCK_INFO);
  return len < 0 ? 0 : speer_send(sio, buf, len, 0);
}

// Whether a peer is shown near blocks it lacks: one that has shown held
// what it was shown before is, however long its link takes now (loss, a
// partition from the swarm); others while they fetch, and while the ones
// of their address that never passed on owe fewer than
// HANDOUT_UNPROVEN_NEAR_OWED near blocks between them.
static bool near_open(Handout* h, speer_tag* sio, uint32_t now) {
  if (plan_of(h, sio, now).proven) return is_running(sio) && handout_answering(h, sio, now);
  return is_fetching(h, sio, now) && unproven_may_owe(h, sio, true, 1, HANDOUT_UNPROVEN_NEAR_OWED, now);
}

void handout_plan_map(Handout* h, speer_tag* sio, std::vector<uint8_t>* bits, uint32_t now) {
  block_info* bi = &h->sp->blockInfo;
  int32_t n = bi->nblock;
  bits->assign((size_t)(n > 0 ? n : 0), 0);
  if (h->slots.empty()) return;
  PeerPlan* pl = nullptr;
  // The blocks shown to it that its map does not show held yet: while it
  // owes HANDOUT_NEAR_OWED of them, it is shown no further near block.
  int owed = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t b = bi->blockStart + (uint32_t)i;
    int32_t slot = block_slot(bi, b);
    const SlotPlan& sl = h->slots[(size_t)slot];
    if (spbuf_slot_is_held(bi, slot) && sl.live && sl.block == b && !handout_peer_holds(sio, b) &&
        (has(sl.given, sio) || has(sl.nearShown, sio)))
      ++owed;
  }
  for (int32_t i = 0; i < n; ++i) {
    uint32_t b = bi->blockStart + (uint32_t)i;
    int32_t slot = block_slot(bi, b);
    if (!spbuf_slot_is_held(bi, slot)) continue;
    SlotPlan& sl = h->slots[(size_t)slot];
    bool live = sl.live && sl.block == b;
    bool mine = live && has(sl.given, sio);
    bool held = handout_peer_holds(sio, b);
    bool wasShown = live && has(sl.nearShown, sio);
    if (held && (mine || wasShown)) {
      if (!pl) pl = &plan_of(h, sio, now);
      mark_proven(h, sio, pl, now);  // it took what it was shown, and says so
    }
    bool near = i < h->nearBlocks && !held && live &&
                (wasShown || (owed < near_owed_most(h, sio, now) && near_open(h, sio, now)));
    if (near && !wasShown) {
      ++owed;
      sl.nearShown.push_back(sio);
      if (!pl) pl = &plan_of(h, sio, now);
      if (!mine) pl->shown += 1;
      if (!pl->owing) {
        pl->owing = true;
        pl->tmOwing = now;
      }
    }
    if (near || mine) (*bits)[(size_t)i] = BLOCK_MAP_HELD;
  }
}

void handout_count_request(Handout* h, speer_tag* sio, uint32_t blockStart, const uint8_t* asked, int32_t n) {
  if (!asked) return;
  block_info* bi = &h->sp->blockInfo;
  PeerPlan* pl = nullptr;
  for (int32_t i = 0; i < bi->nblock && i < n; ++i) {
    if (!asked[i]) continue;
    SlotPlan* sl = live_plan(h, blockStart + (uint32_t)i);
    if (!sl) continue;
    ++sl->copies;
    if (has(sl->given, sio) || has(sl->nearShown, sio)) {
      if (!pl) pl = &plan_of(h, sio, getNowTime());
      pl->taken += 1;
    }
  }
  // A peer asks again for what it did not get: never more taken than shown.
  if (pl && pl->taken > pl->shown) pl->taken = pl->shown;
}

void handout_forget(Handout* h, speer_tag* sio) {
  // One that leaves owing what it took, never having shown a block held,
  // does not earn a fresh grace by connecting again.
  auto it = h->plans.find(sio);
  if (it != h->plans.end() && it->second.owing && !it->second.proven) {
    uint32_t ip = plan_address(sio, it->second);
    if (ip != 0) h->owingAt[ip] = getNowTime();
  }
  h->plans.erase(sio);
  for (SlotPlan& sl : h->slots) {
    sl.given.erase(std::remove(sl.given.begin(), sl.given.end(), sio), sl.given.end());
    sl.nearShown.erase(std::remove(sl.nearShown.begin(), sl.nearShown.end(), sio), sl.nearShown.end());
    sl.servedUnproven.erase(std::remove(sl.servedUnproven.begin(), sl.servedUnproven.end(), sio),
                            sl.servedUnproven.end());
  }
}

void handout_decay(Handout* h, uint32_t now) {
  if (now - h->tmDecay < HANDOUT_DECAY_MS) return;
  h->tmDecay = now;
  for (auto& kv : h->plans) {
    kv.second.shown /= 2;
    kv.second.taken /= 2;
  }
  for (auto it = h->droppedAt.begin(); it != h->droppedAt.end();)
    it = now - it->second >= HANDOUT_COMEBACK_MS ? h->droppedAt.erase(it) : std::next(it);
  for (auto it = h->owingAt.begin(); it != h->owingAt.end();)
    it = now - it->second >= HANDOUT_OWING_MEMORY_MS ? h->owingAt.erase(it) : std::next(it);
  for (auto it = h->retryAt.begin(); it != h->retryAt.end();)
    it = now - it->second >= HANDOUT_OWING_MEMORY_MS ? h->retryAt.erase(it) : std::next(it);
  for (auto it = h->provenAt.begin(); it != h->provenAt.end();)
    it = now - it->second >= HANDOUT_OWING_MEMORY_MS ? h->provenAt.erase(it) : std::next(it);
}

speer_tag* handout_victim(Handout* h, uint32_t ip, uint32_t now) {
  auto d = h->droppedAt.find(ip);
  if (ip != 0 && d != h->droppedAt.end() && now - d->second < HANDOUT_COMEBACK_MS) return nullptr;
  speer_tag* worst = nullptr;
  bool worstOwes = false;
  double worstScore = 0, worstTaken = 0;
  for (queue_elm* e = h->sp->peers.head; e; e = e->next) {
    speer_tag* c = (speer_tag*)e->pdata;
    // One already marked to go (for a newcomer of this turn) makes no more room.
    if (!c || !is_running(c) || (c->state & SPEER_STATE_DELETE)) continue;
    // One that took what it was shown and does not show it held goes
    // first, however young; of the others, the ones past their first
    // seconds, by the share of what they were shown that they took.
    bool owes = !is_fetching(h, c, now);
    if (!owes && now - c->tmCreate < HANDOUT_SPARE_MS) continue;
    const PeerPlan& pl = plan_of(h, c, now);
    // The share, pulled towards one half while it was shown little.
    double score = (pl.taken + 1) / (pl.shown + 2);
    bool better = !worst || (owes && !worstOwes) ||
                  (owes == worstOwes && (score < worstScore || (score == worstScore && pl.taken < worstTaken)));
    if (better) {
      worst = c;
      worstOwes = owes;
      worstScore = score;
      worstTaken = pl.taken;
    }
  }
  return worst;
}

bool handout_shown(Handout* h, speer_tag* sio, uint32_t b) {
  SlotPlan* sl = live_plan(h, b);
  if (!sl || !(has(sl->given, sio) || has(sl->nearShown, sio))) return false;
  // One that never showed held what it took is served within its grace
  // only, not again and again after it.
  uint32_t now = getNowTime();
  return plan_of(h, sio, now).proven || is_fetching(h, sio, now);
}

bool handout_serves(Handout* h, speer_tag* sio, uint32_t b) {
  if (!handout_shown(h, sio, b)) return false;
  if (plan_of(h, sio, getNowTime()).proven) return true;
  SlotPlan* sl = live_plan(h, b);
  if (has(sl->servedUnproven, sio)) return false;
  sl->servedUnproven.push_back(sio);
  return true;
}

bool handout_passes_on(Handout* h, speer_tag* sio) { return plan_of(h, sio, getNowTime()).proven; }

bool handout_ever_shown(Handout* h, speer_tag* sio, uint32_t b) {
  SlotPlan* sl = live_plan(h, b);
  return sl && (has(sl->given, sio) || has(sl->nearShown, sio));
}

void handout_note_dropped(Handout* h, uint32_t ip, uint32_t now) {
  if (ip != 0) h->droppedAt[ip] = now;
}
