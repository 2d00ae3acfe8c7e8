// Completed hand-shakes that carry nothing afterwards: a full host gives
// the oldest of them to a newcomer once it is 5 s old, whether or not its
// owner has taken it off the host; a connection that has carried data is
// never given away.
#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kD = rudp_sim_address(203, 0, 113, 2, 4000);  // the listener
const RudpAddress kN = rudp_sim_address(203, 0, 113, 9, 4000);  // a newcomer

// The listener (16 slots: 14 for incoming connections, 2 kept for its own
// connects), filled by 14 connections from 7 silent hosts; `own` makes the
// application take every completed connection off the host and disconnect
// a slot once the host reports it gone, as rudpcat and the socket layer do.
struct Full {
  World w;
  RudpHost* d;
  RudpHost* n;
  bool own;
  std::vector<RudpPeer*> remote;  // the silent hosts' ends, oldest first
  std::vector<RudpPeer*> owned;   // the listener's ends the application holds
  size_t seen = 0;                // events looked at by app()

  explicit Full(bool takeOff) : own(takeOff) {
    d = w.add(kD, 16);
    n = w.add(kN, 4);
    for (uint8_t h = 0; h < 7; ++h) {
      RudpHost* s = w.add(rudp_sim_address(198, 51, 100, (uint8_t)(h + 1), 5000), 4);
      for (int k = 0; k < 2; ++k) {
        remote.push_back(rudp_host_connect(s, &kD, 2));
        w.step(2);
      }
    }
    run(50);
  }
  // The application's share of a turn.
  void app() {
    if (!own) return;
    while (RudpPeer* p = rudp_host_accept(d)) owned.push_back(p);
    for (; seen < w.events.size(); ++seen) {
      const Seen& e = w.events[seen];
      if (e.host == d && e.type == RUDP_EVENT_TYPE_DISCONNECT) rudp_peer_disconnect(e.peer);
    }
  }
  void run(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      w.step(1);
      app();
    }
  }
  bool runUntil(const std::function<bool()>& done, uint32_t limit) {
    for (uint32_t i = 0; i < limit && !done(); ++i) run(1);
    return done();
  }
  size_t connected() const {
    size_t c = 0;
    for (RudpPeer* p : remote) c += p->state == RUDP_PEER_STATE_CONNECTED;
    return c;
  }
};

TEST(RudpSilent, NewcomerTakesOverTheOldestSilentConnectionAfterFiveSeconds) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "taken off the host" : "left on the host");
    Full f(own);
    ASSERT_EQ(f.connected(), 14u);
    EXPECT_EQ(f.own ? f.owned.size() : f.d->acceptPending, 14u);
    // The host is full: the newcomer's CONNECT is turned away while the
    // silent connections are younger than 5 s, and taken on a retry after.
    f.run(1000);
    RudpPeer* pn = rudp_host_connect(f.n, &kD, 2);
    ASSERT_NE(pn, nullptr);
    f.run(3700);
    EXPECT_NE(pn->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_EQ(f.connected(), 14u);
    ASSERT_TRUE(f.runUntil([&] { return pn->state == RUDP_PEER_STATE_CONNECTED; }, 10000));
    f.run(50);
    // The oldest silent connection went, and its other side was told.
    EXPECT_NE(f.remote[0]->state, RUDP_PEER_STATE_CONNECTED);
    EXPECT_EQ(f.connected(), 13u);
    if (own) {
      // Its owner saw it end and freed it; the newcomer never shares a slot
      // with a connection an owner still holds.
      RudpPeer* victim = f.owned[0];
      EXPECT_EQ(victim->state, RUDP_PEER_STATE_DISCONNECTED);
      EXPECT_EQ(victim->stateExtra & RUDP_PEER_STATE_EXTRA_SEIZED, 0u);
      for (size_t i = 1; i < f.owned.size(); ++i) EXPECT_EQ(f.owned[i]->state, RUDP_PEER_STATE_CONNECTED);
    }
    // The newcomer's data arrives, and the host can still connect out.
    RudpPacket* p = makePacket(100, 7);
    ASSERT_EQ(rudp_peer_send(pn, 1, p), 0);
    EXPECT_TRUE(f.runUntil([&] {
      for (const Seen& e : f.w.events)
        if (e.host == f.d && e.type == RUDP_EVENT_TYPE_RECEIVE && e.data.size() == 100) return true;
      return false;
    }, 2000));
    RudpHost* o = f.w.add(rudp_sim_address(203, 0, 113, 3, 4000), 4);
    RudpPeer* out = rudp_host_connect(f.d, &o->address, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(f.runUntil([&] { return out->state == RUDP_PEER_STATE_CONNECTED; }, 3000));
  }
}

// Connections that carried data in either direction, however long ago, are
// never taken over: the newcomer gets the silent one, and with none left it
// is turned away.
TEST(RudpSilent, ConnectionThatCarriedDataIsNeverTakenOver) {
  struct Case {
    const char* name;
    bool fromRemote;  // the other side sent a packet, else the listener's application did
    bool allCarried;  // every connection carried data, not only the oldest 13
  };
  for (const Case& c : {Case{"received", true, false}, Case{"sent", false, false}, Case{"all", true, true}}) {
    SCOPED_TRACE(c.name);
    Full f(true);
    ASSERT_EQ(f.owned.size(), 14u);
    size_t carrying = c.allCarried ? 14 : 13;
    for (size_t i = 0; i < carrying; ++i) {
      RudpPeer* from = c.fromRemote ? f.remote[i] : f.owned[i];
      ASSERT_EQ(rudp_peer_send(from, 1, makePacket(10, (uint8_t)i)), 0);
    }
    f.run(20000);  // long past the 5 s, with pings answered meanwhile
    ASSERT_EQ(f.connected(), 14u);
    RudpPeer* pn = rudp_host_connect(f.n, &kD, 2);
    ASSERT_NE(pn, nullptr);
    bool in = f.runUntil([&] { return pn->state == RUDP_PEER_STATE_CONNECTED; }, 25000);
    EXPECT_EQ(in, !c.allCarried);
    for (size_t i = 0; i < carrying; ++i) {
      EXPECT_EQ(f.owned[i]->state, RUDP_PEER_STATE_CONNECTED) << i;
      EXPECT_EQ(f.remote[i]->state, RUDP_PEER_STATE_CONNECTED) << i;
    }
    if (!c.allCarried) {
      EXPECT_NE(f.remote[13]->state, RUDP_PEER_STATE_CONNECTED);
    }
  }
}

// A connection its owner has closed but whose DISCONNECT the silent side
// never acknowledges is given to a newcomer at once, not after the
// DISCONNECT's own time-out.
TEST(RudpSilent, ClosedSilentConnectionIsTakenOverAtOnce) {
  Full f(true);
  ASSERT_EQ(f.owned.size(), 14u);
  f.run(5000);
  // The silent side stops answering anything, and the owner closes them all.
  rudp_sim_set_hook(
      f.w.sim,
      [](void*, const RudpAddress* from, const RudpAddress*, const uint8_t*, size_t) {
        return from->host == kD.host || from->host == kN.host ? 0 : 1;
      },
      nullptr);
  for (RudpPeer* p : f.owned) rudp_peer_disconnect(p);
  f.run(10);
  for (RudpPeer* p : f.owned) ASSERT_EQ(p->state, RUDP_PEER_STATE_DISCONNECTING);
  RudpPeer* pn = rudp_host_connect(f.n, &kD, 2);
  ASSERT_NE(pn, nullptr);
  EXPECT_TRUE(f.runUntil([&] { return pn->state == RUDP_PEER_STATE_CONNECTED; }, 200));
}

}  // namespace
