// The arithmetic of the NAT probe and the time synchronisation: one sample's
// offset, the combination of samples (modulo 2^32), and the link type of
// each probe outcome.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "speer_na.h"

namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

TEST(NatArith, SampleOffsetHalvesEachTermFirst) {
  struct Row {
    uint32_t T1, T2, T3, T4, offset;
  } rows[] = {
      {1000, 5001, 5003, 1010, 3996},  // one below the exact 3997
      {1000, 1000, 1000, 1000, 0},
      {0, 0, 0, 0, 0},
      // Server behind the client: the offset wraps below zero.
      {5000, 1000, 1000, 5000, (uint32_t)-4000},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(speer_na_sample_offset(r.T1, r.T2, r.T3, r.T4), r.offset)
        << r.T1 << " " << r.T2 << " " << r.T3 << " " << r.T4;
}

TEST(NatArith, CombineTakesLeastModuloWrapPlusMeanDistance) {
  struct Row {
    uint32_t s[3];
    int n;
    uint32_t result;
  } rows[] = {
      {{1000, 1010, 1004}, 3, 1004},                // 1000 + 14/3
      {{1010, 1004, 1000}, 3, 1004},                // order does not matter
      {{0xFFFFFFF0u, 16, 0}, 3, 0},                 // least 2^32-16, + 48/3 = 2^32
      {{7, 7, 7}, 3, 7},
      {{1000, 0, 0}, 1, 1000},                      // what one sample gave
      {{1000, 1009, 0}, 2, 1004},                   // two: 1000 + 9/2
      {{0xFFFFFFFFu, 1, 0}, 2, 0},                  // least -1, + 2/2
  };
  for (const Row& r : rows) EXPECT_EQ(speer_na_combine(r.s, r.n), r.result) << r.s[0] << " " << r.s[1];
}

TEST(NatArith, CombineDistancesSumIn64Bits) {
  // A sample exactly 2^31 - 1 below the first one does not replace it, so
  // its distance above it is 2^31 + 1: two such distances need 33 bits.
  // Summed in 32 bits they would wrap to 2 and leave the result at 0x7FFFFFFF.
  uint32_t s[3] = {0x7FFFFFFFu, 0, 0};
  EXPECT_EQ(speer_na_combine(s, 3), 0x7FFFFFFFu + (uint32_t)(0x100000002ull / 3));
  EXPECT_EQ(speer_na_combine(s, 3), 0xD5555555u);
}

// Which offset a synchronisation applies: the one most servers agree with,
// on a tie the one nearest the reference (the local clock at start-up); on a
// later synchronisation one that no second server backs only within the
// bound of the reference.
TEST(NatArith, ChooseOffsetByAgreementAndBound) {
  const uint32_t B = SPEER_NA_TIME_BOUND;
  struct Row {
    const char* what;
    std::vector<uint32_t> offsets;
    bool bounded;  // a later synchronisation: held to the reference
    uint32_t ref;
    int ok;
    uint32_t chosen;
    int backing;
  } rows[] = {
      {"start-up, one server, an hour off", {3600000}, false, 0, 1, 3600000, 1},
      {"later, one server, within the bound", {1000 + B}, true, 1000, 1, 1000 + B, 1},
      {"later, one server, beyond the bound", {1001 + B}, true, 1000, 0, 1001 + B, 1},
      {"later, one server, beyond the bound backwards", {0u - B - 1}, true, 0, 0, 0u - B - 1, 1},
      {"across the wrap within the bound", {5}, true, 0xFFFFFFF0u, 1, 5, 1},
      {"first server lies, two agree", {30000, 12, 20}, false, 0, 1, 12, 2},
      {"first server agrees with one of two", {10, 20, 90000}, false, 0, 1, 10, 2},
      {"start-up, two disagree: the one nearer the local clock", {30000, 10}, false, 0, 1, 10, 1},
      {"start-up, two disagree, the near one first", {10, 30000}, false, 0, 1, 10, 1},
      {"start-up, two as near: the first", {6000, 0u - 6000}, false, 0, 1, 6000, 1},
      {"later, two disagree: the one nearer the reference", {30000, 10}, true, 28000, 1, 30000, 1},
      {"later, two disagree, neither near the reference", {30000, 90000}, true, 0, 0, 30000, 1},
      {"two agree, moving far from the reference", {60000, 60500}, true, 0, 1, 60000, 2},
      {"no two of three agree: the nearest the reference", {0, 100000, 200000}, true, 101000, 1, 100000, 1},
      {"majority of four", {0, 100000, 100010, 100020}, true, 0, 1, 100000, 3},
      {"two against two: the pair nearer the reference", {0, 10, 100000, 100010}, true, 99000, 1, 100000, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint32_t out = 0;
    int backing = 0;
    EXPECT_EQ(r.ok, speer_na_choose_offset(r.offsets.data(), (int)r.offsets.size(), r.ref, r.bounded, &out,
                                           &backing));
    EXPECT_EQ(r.chosen, out);
    EXPECT_EQ(r.backing, backing);
  }
  EXPECT_EQ(speer_na_offset_distance(3, 0xFFFFFFFEu), 5u);
  EXPECT_EQ(speer_na_offset_distance(0x80000000u, 0), 0x80000000u);
}

TEST(NatArith, LinkTypeOfEachProbeOutcome) {
  uint32_t in = ip("192.168.1.5"), pub = ip("203.0.113.7");
  struct Row {
    int okA, okB;
    uint32_t ext, internal;
    uint16_t pa, pb;
    uint32_t type;
  } rows[] = {
      {1, 1, in, in, 4000, 4000, 0x720},    // no NAT
      {1, 1, in, in, 4000, 4001, 0x720},    // no NAT, whatever the ports
      {1, 1, pub, in, 4000, 4000, 0x120},   // NAT keeps the port
      {1, 1, pub, in, 4000, 4001, 0x220},   // NAT changes the port
      {1, 0, pub, in, 4000, 0, 0x120},      // only port A answered
      {0, 1, in, in, 0, 4000, 0x120},       // only port B, even without NAT
      {0, 0, 0, in, 0, 0, 0},               // nothing
  };
  for (const Row& r : rows)
    EXPECT_EQ(speer_na_udp_linktype(r.okA, r.okB, r.ext, r.internal, r.pa, r.pb), r.type)
        << r.okA << r.okB << " ports " << r.pa << "," << r.pb;
  EXPECT_EQ(speer_na_tcp_linktype(in, in), 0x710u);
  EXPECT_EQ(speer_na_tcp_linktype(pub, in), 0x210u);
}

// The addresses a NAT-probe server may name as ours: none that no host can
// have, and loopback only from a server on loopback.
TEST(NatArith, OwnAddressFromAReply) {
  uint32_t remote = ip("198.51.100.9"), loop = ip("127.0.0.1");
  struct Row {
    const char* named;
    uint32_t server;
    int ok;
  } rows[] = {
      {"0.0.0.0", remote, 0},         {"0.1.2.3", remote, 0},     {"255.255.255.255", remote, 0},
      {"224.0.0.1", remote, 0},       {"239.255.255.250", remote, 0}, {"240.0.0.1", remote, 0},
      {"127.0.0.1", remote, 0},       {"127.0.0.1", loop, 1},     {"127.9.9.9", ip("127.0.0.3"), 1},
      {"203.0.113.7", remote, 1},     {"192.168.1.5", remote, 1}, {"10.9.8.7", loop, 1},
      {"223.255.255.254", remote, 1}, {"0.0.0.0", loop, 0},       {"255.255.255.255", loop, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(speer_na_own_address_ok(ip(r.named), r.server), r.ok) << r.named;
}

}  // namespace
