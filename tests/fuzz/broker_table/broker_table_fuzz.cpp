// Drives the stand-in broker's member table with arbitrary joins, reports,
// quits, lists and clock steps, and checks after every step what the table
// promises: one member per stream and id, at most one holder of the source
// mark per stream and that one at the source's address and port, a live
// member never moved by a join, report or quit from another address nor by
// a join naming the source's id from anywhere but the source, a source's
// join never kept out, lists within their bound, and no more members than
// the table's cap.
//
// Input: a sequence of 4-byte steps: byte 0 the operation (low 3 bits:
// join, report, quit, list, clock step; bit 3: the id carries the source
// mark), byte 1 the stream (low bit) and the id (bits 1-3, one of eight),
// byte 2 the sender's address (low 2 bits: 127.0.0.1 to .4) and record port,
// byte 3 the clock step in 10 ms units (and the list's bound). The source
// is at 127.0.0.1:4000.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <utility>

#include "broker_table.h"

namespace {

const uint32_t kForgetMs = 3000;
const size_t kMax = 12;
const uint32_t kSourceIp = htonl(0x7f000001u);
const uint16_t kSourcePort = htons(4000);

void check(bool ok) {
  if (!ok) abort();
}

void id_of(int which, bool marked, uint8_t id[8]) {
  memcpy(id, "\x7f\x00\x00\x01ID-", 7);
  id[7] = (uint8_t)('0' + which);
  if (marked) id[2] |= 0x80;
}

void invariants(const BrokerTable& t) {
  check(t.size() <= kMax);
  for (uint32_t s = 0; s < 2; ++s) {
    uint8_t asker[8] = {'A', 'S', 'K', 'E', 'R', 0, 0, 0};
    std::vector<peerAddr> all = t.list(s, asker, 1000);
    int marked = 0;
    for (const peerAddr& a : all) {
      if (!broker_id_marked(a.peerID)) continue;
      ++marked;
      check(a.ipExternal == kSourceIp && a.portExternal == kSourcePort);
    }
    check(marked <= 1);
    check((marked == 1) == (t.source(s) != nullptr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BrokerTable t(kForgetMs, kMax);
  t.add_source(kSourceIp, kSourcePort);
  uint32_t now = 0;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    int op = data[i] & 7;
    bool marked = (data[i] & 8) != 0;
    uint32_t stream = data[i + 1] & 1;
    int which = (data[i + 1] >> 1) & 7;
    uint32_t ip = htonl(0x7f000001u + (data[i + 2] & 3));
    uint16_t port = htons((uint16_t)(4000 + (data[i + 2] >> 2)));
    uint8_t id[8];
    id_of(which, marked, id);
    const BrokerMember* before = t.find(stream, id);
    BrokerMember was;
    if (before) was = *before;
    switch (op) {
      case 0: {
        peerAddr a;
        memset(&a, 0, sizeof a);
        memcpy(a.peerID, id, 8);
        a.ipExternal = (data[i + 3] & 1) ? 0 : ip;
        a.portExternal = a.portInternal = port;
        a.ipInternal = ip;
        bool src = t.from_source(a, ip);
        BrokerJoin r = t.join(stream, a, ip, port, now);
        const BrokerMember* after = t.find(stream, id);
        if (src) {
          check(r != BROKER_KEPT);
          if (r != BROKER_FULL) check(after && after->seenIp == ip && after->tmLast == now);
        } else if (before && (was.seenIp != ip || broker_id_marked(was.addr.peerID))) {
          check(r == BROKER_KEPT);
          check(after && memcmp(after, &was, sizeof was) == 0);
        } else if (r == BROKER_FULL) {
          check(!before && !after);
        } else {
          check(after && after->seenIp == ip && after->tmLast == now);
          check(r == (before ? BROKER_REJOINED : BROKER_JOINED));
        }
        break;
      }
      case 1: {
        bool ok = t.report(stream, id, ip, now);
        bool stolen = marked && before && !broker_id_marked(was.addr.peerID) && ip == kSourceIp;
        check(ok == (before && was.seenIp == ip && !stolen));
        if (before && !ok) check(memcmp(t.find(stream, id), &was, sizeof was) == 0);
        break;
      }
      case 2: {
        bool ok = t.quit(stream, id, ip);
        check(ok == (before && was.seenIp == ip));
        if (before) check((t.find(stream, id) == nullptr) == ok);
        break;
      }
      case 3: {
        int max = data[i + 3] % 16;
        std::vector<peerAddr> l = t.list(stream, id, max);
        check((int)l.size() <= max);
        break;
      }
      default:
        now += (uint32_t)data[i + 3] * 10;
        t.forget_silent(now);
        break;
    }
    invariants(t);
  }
  return 0;
}
