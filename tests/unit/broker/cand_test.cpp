// The candidate list: which records enter it, refresh and expiry on the
// time base, the size limit, reporter addresses and the dial filter.
#include <gtest/gtest.h>

#include "broker_fixture.h"

namespace {

struct Candidates : ::testing::Test {
  Slot slot;
  void SetUp() override {
    TestClock::install();
    slot.glb->ipExternal = ip4("9.9.9.9");
    slot.sp->ipExternal = ip4("9.9.9.9");
    slot.sp->ipSelf = ip4("10.0.0.5");
    slot.sp->portSelf = htons(3902);
  }
  void TearDown() override { TestClock::restore(); }
  void merge(std::vector<peerAddr> v, speer_tag* from = nullptr) {
    EXPECT_EQ(0, save_resource_peers(from, slot.sp, v.data(), (int)v.size()));
  }
  // A connection whose remote reported the given address.
  // Its socket shows the address the remote claims as its reporter address
  // (the one behind our own NAT for a peer there).
  speer_tag* reporter(const peerAddr& remote) {
    ScriptSocket* sock = new ScriptSocket();
    sock->setPeer(remote.ipExternal == slot.glb->ipExternal ? remote.ipInternal : remote.ipExternal);
    speer_tag* s = speer_new(sock, &remote, SPEER_STATE_OUT);
    return s;
  }
};

TEST_F(Candidates, WhichRecordsAreListed) {
  struct Case {
    const char* what;
    peerAddr rec;
    bool listed;
  } cases[] = {
      {"another peer", cand(1, "8.8.8.8", 4000), true},
      {"this channel itself", cand(2, "9.9.9.9", 4000, "10.0.0.5", 3902), false},
      {"behind our NAT, another local port", cand(3, "9.9.9.9", 4000, "10.0.0.5", 3904), true},
      {"behind our NAT, another local address", cand(4, "9.9.9.9", 4000, "10.0.0.6", 3902), true},
      {"public address 0", cand(5, "0.0.0.0", 4000), false},
      {"multicast", cand(6, "239.1.2.3", 4000), false},
      {"broadcast", cand(7, "255.255.255.255", 4000), false},
      {"port 0", cand(8, "8.8.8.8", 0), false},
      {"loopback while we are not", cand(9, "127.0.0.1", 4000), false},
      {"behind our NAT at local address 0", cand(10, "9.9.9.9", 4000, "0.0.0.0", 3902), false},
  };
  for (const Case& c : cases) {
    speer_peersList_clear(slot.sp);
    merge({c.rec});
    EXPECT_EQ(c.listed ? 1u : 0u, slot.candidates().size()) << c.what;
  }
  // A super node that may not be dialled is dropped from the record.
  speer_peersList_clear(slot.sp);
  peerAddr sn = cand(11, "8.8.8.11", 4000), badSn = cand(12, "8.8.8.12", 4000);
  sn.ipSN = ip4("7.7.7.7");
  sn.portSN = htons(3951);
  badSn.ipSN = ip4("255.255.255.255");
  badSn.portSN = htons(3951);
  merge({sn, badSn});
  auto v = slot.candidates();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(ip4("7.7.7.7"), v[0].pAddr.ipSN);
  EXPECT_EQ(htons(3951), v[0].pAddr.portSN);
  EXPECT_EQ(0u, v[1].pAddr.ipSN);
  EXPECT_EQ(0u, v[1].pAddr.portSN);
  // Loopback is a peer address while our own public address is loopback.
  speer_peersList_clear(slot.sp);
  slot.glb->ipExternal = ip4("127.0.0.1");
  merge({cand(9, "127.0.0.1", 4000)});
  EXPECT_EQ(1u, slot.candidates().size());
}

// A record that names our own local address and port as its public one
// leads back to this channel: dialled, it connects the channel to itself
// (two of its connection slots). A record with our own peer id is left to
// the admission, which knows it.
TEST_F(Candidates, OurLocalAddressAsAPublicOneIsNotListed) {
  merge({cand(2, "10.0.0.5", 3902, "10.0.0.1", 4000)});
  EXPECT_EQ(0u, slot.candidates().size());
}

TEST_F(Candidates, IdentityIsPublicAddressAndPeerId) {
  peerAddr a = cand(1, "8.8.8.8", 4000);
  peerAddr sameIdOtherIp = cand(1, "8.8.4.4", 4000);
  peerAddr sameIpOtherId = cand(2, "8.8.8.8", 4000);
  peerAddr samePortChanged = cand(1, "8.8.8.8", 5000);  // same candidate, new port
  merge({a, sameIdOtherIp, sameIpOtherId, samePortChanged, a});
  auto v = slot.candidates();
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(a.ipExternal, v[0].pAddr.ipExternal);
  EXPECT_EQ(htons(4000), v[0].pAddr.portExternal);  // the first report is kept
  EXPECT_EQ(sameIdOtherIp.ipExternal, v[1].pAddr.ipExternal);
  EXPECT_EQ(2, v[2].pAddr.peerID[0]);
  EXPECT_EQ(1, speer_peersList_exist(slot.sp, &samePortChanged, nullptr));
  EXPECT_EQ(0, speer_peersList_exist(slot.sp, &(sameIpOtherId = cand(3, "8.8.8.8", 4000)), nullptr));
}

TEST_F(Candidates, RefreshAndExpiryOnTheTimeBase) {
  peerAddr a = cand(1, "8.8.8.8", 4000), b = cand(2, "8.8.4.4", 4000);
  merge({a, b});
  TestClock::advance(80000);
  merge({a});  // a refreshed at 80 s
  TestClock::advance(10000);
  // b is 90 s old but expiry runs only when records arrive.
  EXPECT_EQ(2u, slot.candidates().size());
  merge({});
  auto v = slot.candidates();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(1, v[0].pAddr.peerID[0]);
  TestClock::advance(79999);  // a is 89.999 s old
  EXPECT_EQ(0, speer_peersList_expire(slot.sp));
  TestClock::advance(1);
  EXPECT_EQ(1, speer_peersList_expire(slot.sp));
  EXPECT_TRUE(slot.candidates().empty());
}

TEST_F(Candidates, FullListTakesNothingNewButRefreshes) {
  std::vector<peerAddr> many;
  for (int i = 0; i < 199; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "8.8.%d.%d", i / 200, i % 200 + 1);
    many.push_back(cand((uint8_t)i, ip, 4000));
  }
  merge(many);
  ASSERT_EQ(199u, slot.candidates().size());
  TestClock::advance(50000);
  std::vector<peerAddr> five = {cand(201, "7.7.7.1", 4000), cand(202, "7.7.7.2", 4000),
                                cand(203, "7.7.7.3", 4000), cand(204, "7.7.7.4", 4000),
                                many[0]};
  merge(five);
  auto v = slot.candidates();
  ASSERT_EQ(200u, v.size());
  EXPECT_EQ(201, v[199].pAddr.peerID[0]);
  // The listed record at the end of the message was still refreshed.
  EXPECT_EQ(getNowTime(), v[0].tmUpdate);
  EXPECT_EQ(getNowTime() - 50000, v[1].tmUpdate);
}

TEST_F(Candidates, ReporterBecomesTheRelay) {
  peerAddr a = cand(1, "8.8.8.8", 4000);
  merge({a});  // from the broker: no relay
  auto v = slot.candidates();
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(0u, v[0].ipFrom);
  EXPECT_EQ(0u, v[0].portFrom);

  merge({cand(2, "8.8.4.4", 4000)});
  // A peer behind another NAT names its public address as relay ...
  speer_tag* far = reporter(cand(50, "5.5.5.5", 6000, "192.168.1.2", 6002));
  merge({a}, far);
  v = slot.candidates();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(1, v[0].pAddr.peerID[0]);  // keeps its place
  EXPECT_EQ(ip4("5.5.5.5"), v[0].ipFrom);
  EXPECT_EQ(htons(6000), v[0].portFrom);
  // ... one behind our own NAT its local address.
  speer_tag* near = reporter(cand(51, "9.9.9.9", 6000, "10.0.0.9", 6002));
  merge({a, cand(3, "8.8.8.1", 4000)}, near);
  v = slot.candidates();
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(ip4("10.0.0.9"), v[0].ipFrom);
  EXPECT_EQ(htons(6002), v[0].portFrom);
  EXPECT_EQ(ip4("10.0.0.9"), v[2].ipFrom);
  // A reporter whose address may not be dialled is no relay.
  speer_tag* bogus = reporter(cand(52, "224.0.0.1", 6000));
  merge({cand(4, "8.8.8.2", 4000)}, bogus);
  EXPECT_EQ(0u, slot.candidates()[3].ipFrom);
  speer_close(far, slot.sp);
  speer_close(near, slot.sp);
  speer_close(bogus, slot.sp);
}

TEST_F(Candidates, MergesTheRecordsOfAMessage) {
  peerAddr recs[2] = {cand(1, "8.8.8.8", 4000), cand(2, "8.8.4.4", 4000)};
  msg_put_stream_peerslist head;
  memset(&head, 0, sizeof head);
  uint8_t buf[200];
  int len = msg_put_stream_peerslist_write(buf, sizeof buf, &head, recs, 2);
  ASSERT_EQ(14 + 56, len);
  speer_msg m;
  // A trailing partial record is not read.
  ASSERT_EQ(0, speer_msg_parse(buf, (size_t)len + 27, 0, &m));
  EXPECT_EQ(2, save_resource_peers_msg(nullptr, slot.sp, &m.u.putPeers));
  auto v = slot.candidates();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(0, memcmp(&recs[1].peerID, v[1].pAddr.peerID, 8));
  EXPECT_EQ(recs[1].portInternal, v[1].pAddr.portInternal);
}

}  // namespace

namespace {

// One connection names at most nPeerAddrPerPeer new candidates per candidate
// lifetime; the broker is not capped, and the source it lists (the mark in
// its id) is the address the source's claims are checked against.
TEST_F(Candidates, OnePeerCannotFillTheList) {
  auto many = [](uint32_t first, int n) {
    std::vector<peerAddr> v;
    for (int i = 0; i < n; ++i) {
      uint32_t k = first + (uint32_t)i;
      peerAddr a = cand((uint8_t)k, "8.8.8.8", (uint16_t)(5000 + k));
      a.ipExternal = htonl(0x08000000u + k);  // 8.0.x.y, one address each
      a.peerID[2] &= 0x7f;                     // no source mark
      v.push_back(a);
    }
    return v;
  };
  speer_tag* from = reporter(cand(250, "8.8.4.4", 4000));
  merge(many(1, 30), from);
  EXPECT_EQ(20u, slot.candidates().size());
  EXPECT_EQ(1u, slot.sp->nRefused[SPEER_REFUSED_CANDIDATES]);
  merge(many(100, 5), from);
  EXPECT_EQ(20u, slot.candidates().size());
  // Records it named before are still refreshed; another peer has its own count.
  speer_tag* other = reporter(cand(251, "8.8.4.5", 4000));
  merge(many(200, 5), other);
  EXPECT_EQ(25u, slot.candidates().size());
  // After a candidate's lifetime the peer may name new ones again.
  TestClock::advance(slot.sp->gcfg.tmPeerAddrTimeout);
  merge(many(300, 3), from);
  EXPECT_EQ(3u, slot.candidates().size()) << "the older ones expired";
  // The broker names as many as the list holds.
  merge(many(400, 60));
  EXPECT_EQ(63u, slot.candidates().size());
  EXPECT_EQ(0u, slot.sp->ipSource);
  peerAddr src = cand(252, "8.8.8.9", 3960);
  src.peerID[2] |= 0x80;
  merge({src}, other);
  EXPECT_EQ(0u, slot.sp->ipSource) << "a peer's word names no source";
  merge({src});
  EXPECT_EQ(ip4("8.8.8.9"), slot.sp->ipSource);
  EXPECT_EQ(htons(3960), slot.sp->portSource);
  EXPECT_EQ(0, memcmp(src.peerID, slot.sp->source.peerID, 8));
  // A later list that puts that id (or another source) elsewhere does not
  // move the source first trusted; the log says so once.
  peerAddr moved = src;
  moved.ipExternal = ip4("8.8.8.10");
  peerAddr another = cand(253, "8.8.8.11", 3961);
  another.peerID[2] |= 0x80;
  testing::internal::CaptureStdout();
  merge({moved});
  merge({another});
  merge({src});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ip4("8.8.8.9"), slot.sp->ipSource);
  EXPECT_EQ(htons(3960), slot.sp->portSource);
  EXPECT_EQ(0, memcmp(src.peerID, slot.sp->source.peerID, 8));
  EXPECT_EQ("listed source kept at 8080809:3960; a later list names one at 808080a:3960\n", out);
  speer_close(from, slot.sp);
  speer_close(other, slot.sp);
}

}  // namespace
