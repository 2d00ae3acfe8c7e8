// Drives the first-header offers of one slot with arbitrary offers, closed
// connections and clears, over twelve connections at nine addresses (three
// addresses with two, as behind a shared NAT), and checks after every step what the vote
// promises: an address backs one header only, each offer counts the
// different addresses recorded for it (at most SPEER_HEADER_BACKERS), each
// recorded backer is a live connection at the address recorded, a closed
// connection backs nothing, a refused offer changes nothing, a counted one
// lands on an offer of the same header, and a clear leaves no offer.
//
// Input: a sequence of 6-byte steps: byte 0 the operation (low 2 bits: 0, 1
// offer, 2 close the connection and open a new one at its address, 3 clear;
// bit 2: window starts must be equal), byte 1 the connection (one of twelve),
// byte 2 the header (one of the templates below), byte 3 the offset of a
// changed byte (0: none), byte 4 the bits it is changed by, byte 5 how many
// stream-header bytes are cut off the end.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz_setup.h"
#include "peer_fixture.h"

namespace {

const int kConns = 12;
const int kAddrs = 9;
const uint32_t kStart = 5000;

void check(bool ok) {
  if (!ok) abort();
}

uint32_t addr_of(int conn) { return htonl(0x0a000001u + (uint32_t)(conn % kAddrs)); }

// Header messages (host-order length, as the reader hands them on): one
// stream at window starts near and far apart (a window is 100 blocks), other
// bytes, other parameters, a bare header and one with no window.
struct Template {
  uint32_t blockTime;
  uint16_t nblock;
  uint32_t startShift;
  const char* bytes;
};
const Template kTemplates[] = {
    {1000, 100, 0, "REAL"},  {1000, 100, 3, "REAL"}, {1000, 100, 150, "REAL"}, {1000, 100, 75, "REAL"},
    {1000, 100, 0, "FAKE"},  {500, 100, 0, "REAL"},  {1000, 100, 0, ""},       {1000, 0, 0, "REAL"},
    {1000, 100, 99, "REAL"}, {1000, 100, 100, "REAL"},
};
const int kNTemplates = (int)(sizeof kTemplates / sizeof kTemplates[0]);

Bytes header_message(const Template& t) {
  msg_put_stream_header h;
  memset((void*)&h, 0, sizeof h);
  h.streamInfo.type.store(1);
  h.streamInfo.bps = 8000;
  h.streamInfo.blockSize = 1000;
  h.streamInfo.blockTime = t.blockTime;
  h.streamInfo.blockBufferRatio = 112;
  h.streamInfo.blockBufferSize = t.nblock;
  h.streamInfo.blockStart = kStart + t.startShift;
  h.sizeHeader = (int32_t)strlen(t.bytes);
  h.header = (const uint8_t*)t.bytes;
  Bytes m(MSG_PUT_STREAM_HEADER_HEAD + (size_t)h.sizeHeader);
  check(msg_put_stream_header_write(m.data(), m.size(), MSG_PUT_RESOURCE_HEADER, &h) == (int)m.size());
  msg_len_to_host(m.data());
  return m;
}

struct Conn {
  speer_tag* sio;
  uint32_t ip;
};

Conn open_conn(Channel& ch, int k) {
  ScriptSocket* s = nullptr;
  speer_tag* sio = ch.addPeer(&s, false);
  s->peer.sin_family = AF_INET;
  s->peer.sin_addr.s_addr = addr_of(k);
  s->peer.sin_port = htons((uint16_t)(4000 + k));
  return Conn{sio, addr_of(k)};
}

bool backs(const header_offer& o, uint32_t ip) {
  for (int i = 0; i < o.nBackers; ++i)
    if (o.backers[i] == ip) return true;
  return false;
}

bool backs_any(const header_offer* offers, uint32_t ip) {
  for (int i = 0; i < SPEER_HEADER_OFFERS; ++i)
    if (offers[i].msg && backs(offers[i], ip)) return true;
  return false;
}

bool all_used(const header_offer* offers) {
  for (int i = 0; i < SPEER_HEADER_OFFERS; ++i)
    if (!offers[i].msg) return false;
  return true;
}

void invariants(const speer_data* sp, const Conn* live, const std::vector<speer_tag*>& closed) {
  header_offer zero;
  memset((void*)&zero, 0, sizeof zero);
  for (int a = 0; a < kAddrs; ++a) {
    int backed = 0;
    for (const header_offer& o : sp->headerOffers) backed += (o.msg && backs(o, addr_of(a))) ? 1 : 0;
    check(backed <= 1);
  }
  for (const header_offer& o : sp->headerOffers) {
    if (!o.msg) {
      check(memcmp(&o, &zero, sizeof o) == 0);
      continue;
    }
    check(o.len >= MSG_PUT_STREAM_HEADER_HEAD);
    check(o.nBackers >= 1 && o.nBackers <= SPEER_HEADER_BACKERS);
    for (int i = 0; i < o.nBackers; ++i) {
      for (int j = 0; j < i; ++j) check(o.backers[j] != o.backers[i]);
      check(std::find(closed.begin(), closed.end(), o.from[i]) == closed.end());
      const Conn* c = std::find_if(live, live + kConns, [&](const Conn& x) { return x.sio == o.from[i]; });
      check(c != live + kConns && c->ip == o.backers[i]);
    }
    for (int i = o.nBackers; i < SPEER_HEADER_BACKERS; ++i) check(o.backers[i] == 0 && o.from[i] == nullptr);
  }
}

// The offer a vote counted on: one of the same header that the address backs,
// or a full one.
void check_counted(const speer_data* sp, const Bytes& m, bool exact, uint32_t ip, int r) {
  const size_t tail = MSG_PUT_STREAM_HEADER_HEAD;
  for (const header_offer& o : sp->headerOffers) {
    if (!o.msg || o.nBackers != r || o.len != (int32_t)m.size()) continue;
    if (memcmp(o.msg + 2, m.data() + 2, tail - 6) != 0 || memcmp(o.msg + tail, m.data() + tail, m.size() - tail) != 0)
      continue;
    if (exact && memcmp(o.msg + tail - 4, m.data() + tail - 4, 4) != 0) continue;
    if (backs(o, ip) || o.nBackers == SPEER_HEADER_BACKERS) return;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qem_fuzz_setup(VirtualClock::install)) return 0;
  static std::vector<Bytes> templates;
  if (templates.empty())
    for (const Template& t : kTemplates) templates.push_back(header_message(t));

  Channel ch;
  speer_data* sp = ch.sp;
  Conn live[kConns];
  for (int k = 0; k < kConns; ++k) live[k] = open_conn(ch, k);
  std::vector<speer_tag*> closed;  // forgotten, kept open so that no address is reused

  for (size_t i = 0; i + 6 <= size; i += 6) {
    const uint8_t* s = data + i;
    int op = s[0] & 3;
    bool exact = (s[0] & 4) != 0;
    int k = s[1] % kConns;
    VirtualClock::advance(10);
    if (op <= 1) {
      Bytes m = templates[s[2] % kNTemplates];
      size_t cut = s[5] % (m.size() - MSG_PUT_STREAM_HEADER_HEAD + 1);
      m.resize(m.size() - cut);
      if (s[3]) m[2 + (s[3] - 1) % (m.size() - 2)] ^= s[4];
      header_offer before[SPEER_HEADER_OFFERS];
      memcpy((void*)before, sp->headerOffers, sizeof before);
      int contradicted = -1;
      int r = speer_header_vote(sp, live[k].sio, m.data(), (int)m.size(), exact ? 1 : 0, &contradicted);
      check(r == SPEER_EHDRMEM || (r >= 0 && r <= SPEER_HEADER_BACKERS));
      check(contradicted == 0 || contradicted == 1);
      if (contradicted) check(std::any_of(before, before + SPEER_HEADER_OFFERS, [](const header_offer& o) {
        return o.msg != nullptr;
      }));
      if (r == 0) {
        check(memcmp(before, sp->headerOffers, sizeof before) == 0);  // refused: nothing moved
        check(backs_any(before, live[k].ip) || all_used(before));
      } else if (r > 0) {
        check_counted(sp, m, exact, live[k].ip, r);
      }
    } else if (op == 2) {
      speer_header_offers_forget(sp, live[k].sio);
      closed.push_back(live[k].sio);
      live[k] = open_conn(ch, k);
    } else {
      speer_header_offers_clear(sp);
      for (const header_offer& o : sp->headerOffers) check(o.msg == nullptr);
    }
    invariants(sp, live, closed);
  }

  for (speer_tag* c : closed) speer_close(c, sp);
  for (Conn& c : live) speer_close(c.sio, sp);
  for (const header_offer& o : sp->headerOffers) check(o.msg == nullptr);  // the last backers left
  return 0;
}
