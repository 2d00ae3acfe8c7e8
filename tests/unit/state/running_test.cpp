// The running phase of peer connections: the stream-header wait and the
// adoption of a header, the periodic messages, the dispatch of every type,
// messages shorter than what is read from them, a flooding connection next
// to a quiet one, and the originator's state functions.
#include <algorithm>

#include "msg_bytes.h"
#include "spchannel.h"
#include "speer_rules.h"
#include "spframe.h"
#include "state_fixture.h"

namespace {

const uint32_t kStream = 0x1234;

std::vector<int> sent_types(ScriptSocket* s) {
  std::vector<int> t;
  for (const Bytes& m : s->sent) t.push_back(m.size() > 3 ? m[3] : -1);
  s->sent.clear();
  return t;
}

Bytes truncated(Bytes m, size_t n) {
  m.resize(n);
  return m;
}

struct Running : Peers {
  // A connection over a scripted socket in phase fm, in peers.
  speer_tag* scripted(int fm, speer_hook hook, ScriptSocket** out) {
    ScriptSocket* s = new ScriptSocket();
    s->setPeer(ip4("8.8.8.61"));  // the socket shows the address the remote claims
    peerAddr a = cand(0x61, "8.8.8.61", 4061);
    speer_tag* sio = speer_new(s, &a, SPEER_STATE_OUT);
    sio->FM = fm;
    sio->hook = hook;
    sio->stat_connect = 1;
    queue_insert(&sp()->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL);
    *out = s;
    return sio;
  }
  // The broker lists the connection's remote as the stream source.
  void listAsSource(speer_tag* sio) {
    ASSERT_EQ(0, speer_peername(sio, &sp()->ipSource, &sp()->portSource));
  }
  // A scripted connection from ip that has asked for the header and now
  // receives msg; the state function's result.
  int offer(const char* ip, const Bytes& msg, speer_tag** out = nullptr) {
    ScriptSocket* s;
    speer_tag* sio = scripted(10, hook_sc, &s);
    s->setPeer(ip4(ip));
    sio->tmHeaderWait = getNowTime();
    s->incoming.push_back(msg);
    if (out) *out = sio;
    return call(sio);
  }
  // An outbound connection over TCP that its remote accepted.
  speer_tag* running(Remote* r) {
    speer_tag* sio = outbound(r);
    Bytes m;
    EXPECT_TRUE(r->recv(&m));  // MSG_CONNECT
    r->send(accept_msg(kStream));
    EXPECT_EQ(0, feed(sio));
    EXPECT_EQ(9, sio->FM);
    r->types();  // the peers request
    return sio;
  }
};

TEST_F(Running, HeaderIsAskedOnceAndAwaitedTenSeconds) {
  Remote r;
  speer_tag* sio = running(&r);
  EXPECT_EQ(0, call(sio));
  EXPECT_EQ(10, sio->FM);
  Bytes m;
  ASSERT_TRUE(r.recv(&m));
  // The header request has the connect request's layout.
  EXPECT_EQ(expected_connect(slot, MSG_GET_STREAM_HEADER), m);
  // A block request before the header is dropped; the wait goes on.
  Bytes req = peer_msg(MSG_GET_BLOCK_DATA, Bytes(8 + 13, 0));
  r.send(req);
  EXPECT_EQ(0, feed(sio));
  EXPECT_EQ(std::vector<int>{}, r.types());
  TestClock::advance(9 * 1000 + SPEER_HEADER_WAIT_EXTRA_MS);
  EXPECT_EQ(0, call(sio));
  EXPECT_EQ(std::vector<int>{}, r.types());  // never asked twice
  TestClock::advance(1);
  EXPECT_EQ(SPEER_ERECV, call(sio));
}

TEST_F(Running, HeaderOpensTheWindowAndIsNeverAskedAgain) {
  Remote r;
  speer_tag* sio = running(&r);
  listAsSource(sio);
  EXPECT_EQ(0, call(sio));
  r.types();
  uint32_t start = getNowTime() / 1000;
  Bytes hdr = header_msg(1, 1000, 1000, 100, start, Bytes{'A', 'S', 'F', 'H', 'D', 'R'});
  r.send(hdr);
  sockaddr_in remote;
  socklen_t len = sizeof remote;
  getsockname(r.fd, (sockaddr*)&remote, &len);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, feed(sio));
  std::string out = testing::internal::GetCapturedStdout();
  char want[160];
  snprintf(want, sizeof want, "hook_sc:MSG_PUT_RESOURCE_HEADE len=34 type=1 blockstart=%d  %x:%d\n",
           (int)start, (unsigned)remote.sin_addr.s_addr, (int)ntohs(remote.sin_port));
  EXPECT_NE(std::string::npos, out.find(want)) << out;
  stream_object* so = &sp()->streamCurrent;
  ASSERT_NE(nullptr, so->header);
  EXPECT_EQ(6, so->sizeHeader);
  EXPECT_EQ(0, memcmp(so->header, "ASFHDR", 6));
  EXPECT_EQ(1000u, so->streamInfo.blockSize);
  EXPECT_EQ(100, sp()->blockInfo.nblock.load());
  EXPECT_EQ(2000u, sp()->gcfg.tmSlideInterval);
  EXPECT_EQ(500u, sp()->gcfg.tmQueryInterval);

  // A connection that starts running now goes straight to serving.
  Remote r2;
  speer_tag* later = running(&r2);
  EXPECT_EQ(0, call(later));
  EXPECT_EQ(9, later->FM);
  std::vector<int> t = r2.types();
  EXPECT_EQ((std::vector<int>{MSG_EXCHANGE_BLOCK_INFO, MSG_GET_PEER_INFO, MSG_PUT_STREAM_PEERSLIST}), t);
}

TEST_F(Running, UnusableHeadersAreRefusedWithoutStoringAnything) {
  uint32_t start = getNowTime() / 1000;
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"below 28 bytes", truncated(header_msg(1, 1000, 1000, 100, start, {}), 27)},
      {"no window", header_msg(1, 1000, 1000, 0, start, {})},
      {"one block", header_msg(1, 1000, 1000, 1, start, {})},
      {"929 blocks", header_msg(1, 1000, 1000, 929, start, {})},
      {"block time 0", header_msg(1, 1000, 0, 100, start, {})},
      {"unknown stream type", header_msg(7, 1000, 1000, 100, start, {})},
      {"block of 16 MiB", header_msg(1, 16u << 20, 1000, 100, start, {})},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    be16_put(k.msg.data(), (uint16_t)k.msg.size());
    ScriptSocket* s;
    speer_tag* sio = scripted(10, hook_sc, &s);
    s->incoming.push_back(k.msg);
    EXPECT_EQ(SPEER_ESHORT, call(sio));
    EXPECT_EQ(nullptr, sp()->streamCurrent.header);
    EXPECT_EQ(0u, sp()->streamCurrent.streamInfo.blockTime);
    EXPECT_EQ(0, sp()->blockInfo.nblock.load());
    drop(sio);
  }
  // A window that cannot be opened drops the header it came with.
  sp()->blockInfo.blockMap = (uint8_t*)calloc(4, 1);
  ScriptSocket* s;
  speer_tag* sio = scripted(10, hook_sc, &s);
  s->setPeer(ip4("127.0.0.1"));
  listAsSource(sio);
  s->incoming.push_back(header_msg(1, 1000, 1000, 100, start, {1, 2, 3}));
  EXPECT_EQ(SPEER_EREADMEM, call(sio));
  EXPECT_EQ(nullptr, sp()->streamCurrent.header);
  EXPECT_EQ(0u, sp()->streamCurrent.streamInfo.blockTime);
  free(sp()->blockInfo.blockMap);
  sp()->blockInfo.blockMap = nullptr;
}

// A first header from peers other than the listed source: one peer alone
// cannot hand the channel a header of its own while others offer theirs.
TEST_F(Running, FirstHeaderFromPeersNeedsTwoAddressesOrTimeUnopposed) {
  uint32_t start = getNowTime() / 1000;
  Bytes real = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  Bytes realLater = header_msg(1, 1000, 1000, 100, start + 7, {'R', 'E', 'A', 'L'});  // its own window start
  Bytes fake = header_msg(1, 1000, 1000, 100, start, {'F', 'A', 'K', 'E'});
  Bytes fakeTime = header_msg(1, 1000, 500, 100, start, {'R', 'E', 'A', 'L'});  // same bytes, other block time
  auto taken = [&]() -> std::string {
    stream_object* so = &sp()->streamCurrent;
    return so->header ? std::string((const char*)so->header, (size_t)so->sizeHeader) : std::string();
  };
  auto reset = [&]() {
    free(sp()->streamCurrent.header);
    sp()->streamCurrent.header = nullptr;
    sp()->streamCurrent.sizeHeader = 0;
    spbuf_free_window(sp());
    speer_header_offers_clear(sp());
    memset(sp()->nRefused, 0, sizeof sp()->nRefused);
  };

  // Two addresses agree (each with its own window start): taken from the
  // second; a second connection of one address does not count.
  EXPECT_EQ(0, offer("10.0.0.1", real));
  EXPECT_EQ(0, offer("10.0.0.1", real));
  EXPECT_EQ("", taken());
  speer_tag* second;
  EXPECT_EQ(0, offer("10.0.0.2", realLater, &second));
  EXPECT_EQ("REAL", taken());
  EXPECT_EQ(100, sp()->blockInfo.nblock.load());
  for (const header_offer& o : sp()->headerOffers) EXPECT_EQ(nullptr, o.msg);
  reset();

  // Contradicting headers: neither is taken, not even after the lone time;
  // an address that offers a second header is refused; agreement decides.
  EXPECT_EQ(0, offer("10.0.0.66", fake));
  EXPECT_EQ(0, offer("10.0.0.1", real));
  EXPECT_EQ(1u, sp()->nRefused[SPEER_REFUSED_FIRST_HEADER]);
  EXPECT_EQ(0, offer("10.0.0.3", fakeTime));  // the parameters count, too
  EXPECT_EQ(0, offer("10.0.0.66", real));     // already backs the fake one
  EXPECT_EQ(3u, sp()->nRefused[SPEER_REFUSED_FIRST_HEADER]);
  TestClock::advance(sp()->gcfg.tmHeaderAlone + 1);
  EXPECT_EQ(0, offer("10.0.0.9", peer_msg(MSG_GET_BLOCK_INFO, {}, 4)));
  EXPECT_EQ("", taken());
  EXPECT_EQ(0, offer("10.0.0.2", real));
  EXPECT_EQ("REAL", taken());
  reset();

  // One header alone, unopposed: taken once tmHeaderAlone has passed, on any
  // connection's turn.
  EXPECT_EQ(0, offer("10.0.0.5", real));
  TestClock::advance(sp()->gcfg.tmHeaderAlone - 1);
  speer_tag* other;
  EXPECT_EQ(0, offer("10.0.0.9", peer_msg(MSG_GET_BLOCK_INFO, {}, 4), &other));
  EXPECT_EQ("", taken());
  TestClock::advance(1);
  EXPECT_EQ(0, call(other));
  EXPECT_EQ("REAL", taken());
  reset();

  // A window start the clock cannot reach (2^29 blocks on: the same time
  // of the clock, modulo its 2^32 ms) is refused from every address, and
  // alone for the lone time.
  Bytes far = header_msg(1, 1000, 1000, 100, start + (1u << 29), {'R', 'E', 'A', 'L'});
  EXPECT_EQ(0, offer("10.0.0.7", far));
  EXPECT_EQ(0, offer("10.0.0.8", far));
  TestClock::advance(sp()->gcfg.tmHeaderAlone + 1);
  EXPECT_EQ(0, offer("10.0.0.9", peer_msg(MSG_GET_BLOCK_INFO, {}, 4)));
  EXPECT_EQ("", taken());
  EXPECT_EQ(2u, sp()->nRefused[SPEER_REFUSED_FIRST_HEADER]);
  EXPECT_EQ(0, offer("10.0.0.7", real));
  EXPECT_EQ(0, offer("10.0.0.8", real));
  EXPECT_EQ("REAL", taken());
  EXPECT_EQ(getNowTime() / 1000, sp()->blockInfo.blockStart) << "on the clock";
  reset();

  // With nHeaderAgree 1 any peer's header is taken at once.
  sp()->gcfg.nHeaderAgree = 1;
  EXPECT_EQ(0, offer("10.0.0.66", fake));
  EXPECT_EQ("FAKE", taken());
}

// The second address that backs a first header decides only whether it is
// taken, not where the window opens: a backer whose copy names a window
// start far from the first one's does not move the window away from the
// peers that offered it (their maps would no longer overlap ours).
TEST_F(Running, BackerOfAFirstHeaderDoesNotMoveTheWindow) {
  uint32_t start = getNowTime() / 1000;
  Bytes real = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  struct Case {
    const char* what;
    uint32_t shift;  // of the second backer's window start
    bool agrees;     // the two copies count as one header
  } cases[] = {
      {"a few blocks on", 7, true},
      {"eleven blocks back", 0xFFFFFFFFu - 10, true},
      {"three million blocks on", 3000000, false},
      {"half the number space on", 0x80000000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    free(sp()->streamCurrent.header);
    sp()->streamCurrent.header = nullptr;
    sp()->streamCurrent.sizeHeader = 0;
    spbuf_free_window(sp());
    speer_header_offers_clear(sp());
    EXPECT_EQ(0, offer("10.0.0.1", real));
    EXPECT_EQ(0, offer("10.0.0.66", header_msg(1, 1000, 1000, 100, start + c.shift, {'R', 'E', 'A', 'L'})));
    if (!c.agrees) {
      // A contradicting header: neither is taken on this agreement.
      EXPECT_EQ(nullptr, sp()->streamCurrent.header);
      EXPECT_EQ(nullptr, sp()->blockInfo.blockMap);
    }
    if (!sp()->streamCurrent.header) continue;
    uint32_t d = sp()->blockInfo.blockStart - start;
    EXPECT_TRUE(d < 100u || (uint32_t)-d < 100u)
        << "window opened at " << sp()->blockInfo.blockStart << ", the first offerer's is at " << start;
  }
  speer_header_offers_clear(sp());
}

// A new program heard from one peer, whoever it is, is taken on receipt and
// passed on to every other connection (a viewer down a chain hears it from
// one relay only); a second one while it is pending changes nothing.
TEST_F(Running, ANewProgramFromOnePeerIsTakenAndPassedOn) {
  uint32_t start = getNowTime() / 1000;
  Bytes real = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  speer_tag* honest;
  speer_tag* relay;
  EXPECT_EQ(0, offer("10.0.0.1", real, &honest));
  EXPECT_EQ(0, offer("10.0.0.66", real, &relay));
  ASSERT_NE(nullptr, sp()->streamCurrent.header);
  Bytes next = header_msg(1, 1000, 1000, 100, start + 50, {'N', 'E', 'X', 'T'});
  next[3] = MSG_NEW_RESOURCE_HEADER;
  ScriptSocket* rs = (ScriptSocket*)relay->psock;
  ScriptSocket* hs = (ScriptSocket*)honest->psock;
  size_t before = hs->sent.size();
  rs->incoming.push_back(next);
  EXPECT_EQ(0, call(relay));
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "NEXT", 4));
  EXPECT_EQ(0u, sp()->nRefused[SPEER_REFUSED_HEADER]);
  bool forwarded = false;
  for (size_t i = before; i < hs->sent.size(); ++i) forwarded |= hs->sent[i] == next;
  EXPECT_TRUE(forwarded) << "not passed on";
  Bytes other = header_msg(1, 1000, 1000, 100, start + 60, {'O', 'T', 'H', 'R'});
  other[3] = MSG_NEW_RESOURCE_HEADER;
  hs->incoming.push_back(other);
  EXPECT_EQ(0, call(honest));
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "NEXT", 4));
}

// What a peer offered of a first header leaves with its connection: a
// contradicting offer of a peer that has gone no longer keeps the other
// header out, and a departed backer's vote does not count toward agreement.
TEST_F(Running, OffersAndVotesLeaveWithTheirConnection) {
  uint32_t start = getNowTime() / 1000;
  Bytes real = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  Bytes fake = header_msg(1, 1000, 1000, 100, start, {'F', 'A', 'K', 'E'});
  auto taken = [&]() -> std::string {
    stream_object* so = &sp()->streamCurrent;
    return so->header ? std::string((const char*)so->header, (size_t)so->sizeHeader) : std::string();
  };
  speer_tag* liar;
  speer_tag* honest;
  EXPECT_EQ(0, offer("10.0.0.66", fake, &liar));
  EXPECT_EQ(0, offer("10.0.0.1", real, &honest));
  TestClock::advance(sp()->gcfg.tmHeaderAlone + 1);
  EXPECT_EQ(0, call(honest));
  EXPECT_EQ("", taken()) << "contradicted";
  drop(liar);
  // Alone from the moment the contradiction left, not from its first offer.
  EXPECT_EQ(0, call(honest));
  EXPECT_EQ("", taken());
  TestClock::advance(sp()->gcfg.tmHeaderAlone);
  EXPECT_EQ(0, call(honest));
  EXPECT_EQ("REAL", taken());
  drop(honest);
  free(sp()->streamCurrent.header);
  sp()->streamCurrent.header = nullptr;
  sp()->streamCurrent.sizeHeader = 0;
  spbuf_free_window(sp());

  // A backer that left: the next address is the first backer again.
  speer_tag* gone;
  EXPECT_EQ(0, offer("10.0.0.1", fake, &gone));
  drop(gone);
  for (const header_offer& o : sp()->headerOffers) EXPECT_EQ(nullptr, o.msg) << "an offer nobody backs is freed";
  EXPECT_EQ(0, offer("10.0.0.2", fake));
  EXPECT_EQ("", taken());
  EXPECT_EQ(0, offer("10.0.0.3", fake));
  EXPECT_EQ("FAKE", taken());
}

// Once the client reaches the listed source, a header it took from peers is
// compared with the source's: the source's wins, the peers that offered the
// other one are dropped (and kept off), the player-port clients see a new
// header.
TEST_F(Running, ListedSourceHeaderOverridesOneTakenFromPeers) {
  uint32_t start = getNowTime() / 1000;
  Bytes fake = header_msg(1, 1000, 1000, 100, start, {'F', 'A', 'K', 'E'});
  struct Case {
    const char* what;
    Bytes source;        // the source's header message
    bool replaced;       // the header changes
    bool windowKept;     // the blocks held stay
    int nblock;          // the window's size afterwards
    const char* bytes;   // the header's bytes afterwards
  } cases[] = {
      {"the same header, its own window start", header_msg(1, 1000, 1000, 100, start + 3, {'F', 'A', 'K', 'E'}), false,
       true, 100, "FAKE"},
      {"other bytes", header_msg(1, 1000, 1000, 100, start + 3, {'R', 'E', 'A', 'L'}), true, true, 100, "REAL"},
      {"another window", header_msg(1, 1000, 1000, 60, start + 3, {'R', 'E', 'A', 'L'}), true, false, 60, "REAL"},
      // Every part counts, the window the start gives included.
      {"the same bytes, a window 2^29 blocks away",
       header_msg(1, 1000, 1000, 100, start + (1u << 29), {'F', 'A', 'K', 'E'}), true, false, 100, "FAKE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    speer_tag* a;
    speer_tag* b;
    EXPECT_EQ(0, offer("10.0.0.1", fake, &a));
    EXPECT_EQ(0, offer("10.0.0.2", fake, &b));
    ASSERT_NE(nullptr, sp()->streamCurrent.header);
    EXPECT_EQ(0, sp()->headerChecked);
    uint8_t* before = sp()->streamCurrent.header;
    spbuf_slot_mark_held(&sp()->blockInfo, 5);
    ScriptSocket* s;
    speer_tag* src = scripted(9, hook_sc, &s);
    s->setPeer(ip4("10.0.0.9"));
    listAsSource(src);
    // It asks the source for its header, once.
    EXPECT_EQ(0, call(src));
    EXPECT_EQ(10, src->FM);
    std::vector<int> t = sent_types(s);
    EXPECT_EQ(1, std::count(t.begin(), t.end(), MSG_GET_STREAM_HEADER));
    s->incoming.push_back(c.source);
    EXPECT_EQ(0, call(src));
    EXPECT_EQ(1, sp()->headerChecked);
    stream_object* so = &sp()->streamCurrent;
    ASSERT_NE(nullptr, so->header);
    EXPECT_EQ(c.bytes, std::string((const char*)so->header, 4));
    EXPECT_EQ(c.replaced, so->header != before) << "a new header for the player-port clients";
    EXPECT_EQ(c.nblock, sp()->blockInfo.nblock.load());
    EXPECT_EQ(c.windowKept, (sp()->blockInfo.blockMap[5] & BLOCK_MAP_HELD) != 0);
    for (speer_tag* p : {a, b}) {
      EXPECT_EQ(c.replaced, (p->state & SPEER_STATE_DELETE) != 0);
      EXPECT_EQ(c.replaced ? 1 : 0, speer_peersLog_exist(sp(), p->remotePeer.peerID));
    }
    EXPECT_EQ(0, src->state & SPEER_STATE_DELETE);
    // A later copy from the source changes nothing.
    s->incoming.push_back(header_msg(1, 1000, 1000, 100, start, {'L', 'A', 'T', 'E'}));
    EXPECT_EQ(0, call(src));
    EXPECT_NE("LATE", std::string((const char*)so->header, 4));
    for (speer_tag* p : {a, b, src}) drop(p);
    speer_peersLog_clear(sp());
    free(so->header);
    so->header = nullptr;
    so->sizeHeader = 0;
    spbuf_free_window(sp());
  }
}

// A header taken from peers that plays (it gives the packet size) but is not
// the listed source's may be the program before a switch the source made:
// the source's is taken and the peers that offered the other stay.
TEST_F(Running, PeersOfAPlayableHeaderTheSourceReplacedStay) {
  uint32_t start = getNowTime() / 1000;
  Bytes asf(30, 0);
  memcpy(asf.data(), asf_guid_header, 6);
  Bytes fp(ASF_FILE_HEADER_OBJECT_SIZE, 0);
  memcpy(fp.data(), asf_guid_file_props, 6);
  le32_put(fp.data() + 92, 1600);
  le32_put(fp.data() + 96, 1600);
  asf.insert(asf.end(), fp.begin(), fp.end());
  Bytes before = header_msg(1, 1000, 1000, 100, start, asf);
  Bytes after = asf;
  after[30 + 92 + 1] = 0x0c;  // 3136-byte packets: another program
  after[30 + 96 + 1] = 0x0c;
  speer_tag* a;
  speer_tag* b;
  EXPECT_EQ(0, offer("10.0.0.1", before, &a));
  EXPECT_EQ(0, offer("10.0.0.2", before, &b));
  ASSERT_NE(nullptr, sp()->streamCurrent.header);
  ScriptSocket* s;
  speer_tag* src = scripted(9, hook_sc, &s);
  s->setPeer(ip4("10.0.0.9"));
  listAsSource(src);
  EXPECT_EQ(0, call(src));
  s->incoming.push_back(header_msg(1, 1000, 1000, 100, start + 3, after));
  EXPECT_EQ(0, call(src));
  EXPECT_EQ(1, sp()->headerChecked);
  ASSERT_EQ((size_t)sp()->streamCurrent.sizeHeader, after.size());
  EXPECT_EQ(0, memcmp(sp()->streamCurrent.header, after.data(), after.size()));
  for (speer_tag* p : {a, b}) {
    EXPECT_EQ(0, p->state & SPEER_STATE_DELETE);
    EXPECT_EQ(0, speer_peersLog_exist(sp(), p->remotePeer.peerID));
  }
  EXPECT_EQ(0u, sp()->nRefused[SPEER_REFUSED_FIRST_HEADER]);
}

// A new program that one peer alone announces is taken at once and passed
// on, and the listed source is asked for its header: a source that answers
// with its current header only leaves it as it is; one whose current header
// is that program confirms it; the source's own announcement of another
// program replaces it.
TEST_F(Running, NewProgramFromOnePeerAndTheListedSource) {
  uint32_t start = getNowTime() / 1000;
  Bytes cur = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  speer_tag* up;
  speer_tag* down;
  EXPECT_EQ(0, offer("10.0.0.1", cur, &up));
  EXPECT_EQ(0, offer("10.0.0.2", cur, &down));  // taken by agreement
  ASSERT_NE(nullptr, sp()->streamCurrent.header);
  ScriptSocket* s;
  speer_tag* src = scripted(10, hook_sc, &s);
  s->setPeer(ip4("10.0.0.9"));
  listAsSource(src);
  sp()->headerChecked = 1;
  Bytes next = header_msg(1, 1000, 1000, 100, start + 50, {'N', 'E', 'X', 'T'});
  next[3] = MSG_NEW_RESOURCE_HEADER;
  Bytes other = header_msg(1, 1000, 1000, 100, start + 60, {'O', 'T', 'H', 'R'});
  other[3] = MSG_NEW_RESOURCE_HEADER;

  sent_types((ScriptSocket*)down->psock);
  ScriptSocket* us = (ScriptSocket*)up->psock;
  us->incoming.push_back(next);
  EXPECT_EQ(0, call(up));
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "NEXT", 4));
  EXPECT_EQ(0, sp()->newConfirmed);
  std::vector<int> t = sent_types((ScriptSocket*)down->psock);
  EXPECT_EQ(1, std::count(t.begin(), t.end(), MSG_NEW_RESOURCE_HEADER));
  t = sent_types(s);
  EXPECT_EQ(1, std::count(t.begin(), t.end(), MSG_GET_STREAM_HEADER));
  // The source answers with its current header only.
  s->incoming.push_back(cur);
  EXPECT_EQ(0, call(src));
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, sp()->newConfirmed);
  // The source has switched: its current header is the announced one.
  Bytes now = header_msg(1, 1000, 1000, 100, start + 55, {'N', 'E', 'X', 'T'});
  s->incoming.push_back(now);
  EXPECT_EQ(0, call(src));
  EXPECT_EQ(1, sp()->newConfirmed);
  EXPECT_EQ(0, memcmp(sp()->streamCurrent.header, "REAL", 4)) << "no contradiction of the current one";
  // The source announces another program: it replaces the one taken.
  s->incoming.push_back(other);
  EXPECT_EQ(0, call(src));
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "OTHR", 4));
  EXPECT_EQ(start + 60, sp()->streamNew.streamInfo.blockStart);
  // The viewer answers a header request with both, for the next one down.
  ScriptSocket* ds = (ScriptSocket*)down->psock;
  sent_types(ds);
  ds->incoming.push_back(expected_connect(slot, MSG_GET_STREAM_HEADER));
  EXPECT_EQ(0, call(down));
  t = sent_types(ds);
  EXPECT_EQ(1, std::count(t.begin(), t.end(), MSG_PUT_RESOURCE_HEADER));
  EXPECT_EQ(1, std::count(t.begin(), t.end(), MSG_NEW_RESOURCE_HEADER));
}

// A chain of three viewers, each of which hears the next program from one
// peer only (its upstream), behind a source that answers a header request
// with its current header only: the source's announcement reaches the end
// of the chain.
TEST(ProgramSwitch, ReachesTheEndOfAChainOfViewers) {
  TestClock::install();
  uint32_t start = getNowTime() / 1000;
  Bytes cur = header_msg(1, 1000, 1000, 100, start, {'R', 'E', 'A', 'L'});
  Bytes next = header_msg(1, 1000, 1000, 100, start + 50, {'N', 'E', 'X', 'T'});
  next[3] = MSG_NEW_RESOURCE_HEADER;
  struct Viewer {
    Slot slot;
    ScriptSocket* up = nullptr;    // from the peer before it (for the first, the source)
    ScriptSocket* src = nullptr;   // to the listed source
    ScriptSocket* down = nullptr;  // to the peer after it
    speer_tag* upC = nullptr;
    speer_tag* srcC = nullptr;
  };
  auto link = [](Slot& s, const char* ip, ScriptSocket** out) {
    ScriptSocket* k = new ScriptSocket();
    k->setPeer(ip4(ip));
    peerAddr a = cand(0x61, ip, 4000);
    speer_tag* c = speer_new(k, &a, SPEER_STATE_OUT);
    c->FM = SPEER_FM_HEADER_ASKED;
    c->hook = hook_sc;
    c->stat_connect = 1;
    queue_insert(&s.sp->peers, c, (int32_t)sizeof *c, QUEUE_TAIL);
    *out = k;
    return c;
  };
  Viewer v[3];
  const char* addr[3] = {"10.0.1.1", "10.0.1.2", "10.0.1.3"};
  for (int i = 0; i < 3; ++i) {
    speer_data* sp = v[i].slot.sp;
    v[i].upC = link(v[i].slot, i == 0 ? "10.0.0.9" : addr[i - 1], &v[i].up);
    v[i].srcC = i == 0 ? v[i].upC : link(v[i].slot, "10.0.0.9", &v[i].src);
    if (i == 0) v[i].src = v[i].up;
    link(v[i].slot, i == 2 ? "10.0.1.4" : addr[i + 1], &v[i].down);
    sp->ipSource = ip4("10.0.0.9");
    sp->portSource = htons(4000);
    // Each took its header from peers, and had it checked by the source.
    v[i].up->incoming.push_back(cur);
    stream_object* so = &sp->streamCurrent;
    so->header = (uint8_t*)malloc(4);
    memcpy(so->header, "REAL", 4);
    so->sizeHeader = 4;
    stream_info si;
    ASSERT_EQ(0, speer_stream_info_check(cur.data(), (int)cur.size(), &si, 0));
    so->streamInfo = si;
    ASSERT_EQ(0, spdata_init_block_sc(sp));
    sp->headerChecked = 1;
    v[i].up->incoming.clear();
  }
  // The source answers every header request with its current header.
  auto serveSource = [&](Viewer& w) {
    for (const Bytes& m : w.src->sent)
      if (m.size() > 3 && m[3] == MSG_GET_STREAM_HEADER) w.src->incoming.push_back(cur);
    w.src->sent.clear();
    for (int k = 0; k < 4 && !w.src->incoming.empty(); ++k) EXPECT_LE(0, hook_sc(w.srcC, w.slot.sp, nullptr));
  };
  // What each viewer sent down is what the next one hears from its upstream.
  auto pass = [&](int i) {
    for (const Bytes& m : v[i].down->sent)
      if (m.size() > 3 && m[3] == MSG_NEW_RESOURCE_HEADER) v[i + 1].up->incoming.push_back(m);
    v[i].down->sent.clear();
    while (!v[i + 1].up->incoming.empty()) EXPECT_LE(0, hook_sc(v[i + 1].upC, v[i + 1].slot.sp, nullptr));
  };

  // The source's own announcement, down the chain.
  v[0].up->incoming.push_back(next);
  EXPECT_EQ(0, hook_sc(v[0].upC, v[0].slot.sp, nullptr));
  for (int i = 1; i < 3; ++i) {
    pass(i - 1);
    serveSource(v[i]);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    stream_object* sn = &v[i].slot.sp->streamNew;
    ASSERT_NE(nullptr, sn->header);
    EXPECT_EQ(0, memcmp(sn->header, "NEXT", 4));
    EXPECT_EQ(start + 50, sn->streamInfo.blockStart);
  }
  int told = 0;
  for (const Bytes& m : v[2].down->sent) told += m.size() > 3 && m[3] == MSG_NEW_RESOURCE_HEADER;
  EXPECT_EQ(1, told) << "the last one tells its own peers";
  TestClock::restore();
}

// Without a connection to the listed source, a viewer that hears a new
// program from one peer takes it, opens a connection to the source, asks
// with its connect, and has it confirmed by the source's answer even when
// the source has no room.
TEST_F(Running, NewProgramCheckDialsTheListedSource) {
  haveHeader();
  sp()->headerChecked = 1;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loop_addr(0);
  ASSERT_EQ(0, ::bind(l, (sockaddr*)&a, sizeof a));
  ::listen(l, 4);
  socklen_t alen = sizeof a;
  ::getsockname(l, (sockaddr*)&a, &alen);
  sp()->source = cand(0x5A, "127.0.0.1", ntohs(a.sin_port), "127.0.0.1", ntohs(a.sin_port));
  sp()->ipSource = a.sin_addr.s_addr;
  sp()->portSource = a.sin_port;
  ScriptSocket* s;
  speer_tag* up = scripted(10, hook_sc, &s);
  uint32_t start = sp()->streamCurrent.streamInfo.blockStart;
  Bytes next = header_msg(1, 1000, 1000, 100, start + 50, {'N', 'E', 'X', 'T'});
  next[3] = MSG_NEW_RESOURCE_HEADER;
  s->incoming.push_back(next);
  int before = queue_size(&sp()->peers);
  EXPECT_EQ(0, call(up));
  ASSERT_NE(nullptr, sp()->streamNew.header) << "taken on receipt";
  EXPECT_EQ(0, sp()->newConfirmed);
  ASSERT_EQ(before + 1, queue_size(&sp()->peers));
  speer_tag* dial = (speer_tag*)sp()->peers.tail->pdata;
  pollfd pf = {l, POLLIN, 0};
  poll(&pf, 1, 5000);
  Remote r(::accept(l, nullptr, nullptr));
  ::close(l);
  for (int i = 0; i < 500 && dial->FM == 0; ++i) {
    EXPECT_EQ(0, call(dial));
    if (dial->FM == 0) usleep(2000);
  }
  Bytes m;
  ASSERT_TRUE(r.recv(&m));
  EXPECT_EQ(MSG_CONNECT, m[3]);
  ASSERT_TRUE(r.recv(&m));
  EXPECT_EQ(MSG_GET_STREAM_HEADER, m[3]);
  r.send(header_msg(1, 1000, 1000, 100, start, {'H', 'D', 'R', '!'}));
  r.send(next);
  r.send(peers_msg(0x1234, {}));
  EXPECT_EQ(SPEER_EREFUSED, feed(dial));
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "NEXT", 4));
  EXPECT_EQ(1, sp()->newConfirmed) << "the source announced it";
  EXPECT_EQ(0, memcmp(sp()->streamCurrent.header, "HDR!", 4)) << "the checked header stays";
  drop(dial);
}

// The listed source is known by the address its socket shows and the peer
// id the broker listed for it, whichever way the connection was opened.
TEST_F(Running, ListedSourceIsKnownInboundByAddressAndId) {
  uint32_t start = getNowTime() / 1000;
  struct Case {
    const char* what;
    uint8_t id;      // the peer id the remote claims in its MSG_CONNECT
    bool isSource;
  } cases[] = {
      {"the listed id from the listed address", 0x5A, true},
      {"another id from the listed address", 0x5B, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sp()->ipSource = ip4("127.0.0.1");
    sp()->portSource = htons(3960);  // the port it listens on; it comes from another
    sp()->source = cand(0x5A, "127.0.0.1", 3960);
    sp()->source.peerID[2] |= 0x80;
    peerAddr who = cand(c.id, "127.0.0.1", 3960);
    who.peerID[2] |= 0x80;
    Remote r;
    speer_tag* sio = accepted(&r, who);
    ASSERT_NE(nullptr, sio);
    EXPECT_EQ(c.isSource, spsc_is_listed_source(sp(), sio) != 0);
    EXPECT_EQ(0, call(sio));
    r.types();
    r.send(header_msg(1, 1000, 1000, 100, start, {'S', 'R', 'C', '!'}));
    EXPECT_EQ(0, feed(sio));
    EXPECT_EQ(c.isSource, sp()->streamCurrent.header != nullptr) << "its header taken at once";
    if (c.isSource) {
      EXPECT_EQ(1, sp()->headerChecked);
      // And it is trusted with the next program.
      Bytes next = header_msg(1, 1000, 1000, 100, start + 30, {'N', 'E', 'X', 'T'});
      next[3] = MSG_NEW_RESOURCE_HEADER;
      r.send(next);
      EXPECT_EQ(0, feed(sio));
      EXPECT_NE(nullptr, sp()->streamNew.header);
    }
    drop(sio);
    speer_stream_headers_free(sp());
    spbuf_free_window(sp());
    sp()->headerChecked = 0;
  }
}

// A joining client asks the listed source for its header with its connect,
// and takes it (and a program about to begin) even when the source has no
// room and answers with a peers list.
TEST_F(Running, ListedSourceWithoutRoomStillHandsOverItsHeader) {
  uint32_t start = getNowTime() / 1000;
  Remote r;
  peerAddr c;
  speer_tag* sio = outbound(&r, &c, 0x5A);
  ASSERT_NE(nullptr, sio);
  ASSERT_EQ(0, speer_peername(sio, &sp()->ipSource, &sp()->portSource));
  sp()->source = c;
  // This connection was opened before the list named the source: ask anew.
  drop(sio);
  Remote r2;
  sio = outbound(&r2, &c, 0x5A);
  ASSERT_NE(nullptr, sio);
  Bytes m;
  ASSERT_TRUE(r2.recv(&m));
  EXPECT_EQ(MSG_CONNECT, m[3]);
  ASSERT_TRUE(r2.recv(&m));
  EXPECT_EQ(expected_connect(slot, MSG_GET_STREAM_HEADER), m);
  Bytes next = header_msg(1, 1000, 1000, 100, start + 30, {'N', 'E', 'X', 'T'});
  next[3] = MSG_NEW_RESOURCE_HEADER;
  r2.send(header_msg(1, 1000, 1000, 100, start, {'S', 'R', 'C', '!'}));
  r2.send(next);
  r2.send(peers_msg(0x1234, {cand(0x31, "8.8.8.31", 4000)}));
  EXPECT_EQ(SPEER_EREFUSED, feed(sio));
  ASSERT_NE(nullptr, sp()->streamCurrent.header);
  EXPECT_EQ(0, memcmp(sp()->streamCurrent.header, "SRC!", 4));
  EXPECT_EQ(1, sp()->headerChecked);
  ASSERT_NE(nullptr, sp()->streamNew.header);
  EXPECT_EQ(0, memcmp(sp()->streamNew.header, "NEXT", 4));
  EXPECT_EQ(1, queue_size(&sp()->peersList)) << "the list is still read";
}

TEST_F(Running, PeriodicMessagesAndDispatch) {
  haveHeader();
  ScriptSocket* s;
  speer_tag* sio = scripted(9, hook_sc, &s);
  // The first call: our map, a peer-info request and our peers list.
  EXPECT_EQ(0, call(sio));
  EXPECT_EQ((std::vector<int>{MSG_EXCHANGE_BLOCK_INFO, MSG_GET_PEER_INFO, MSG_PUT_STREAM_PEERSLIST}),
            sent_types(s));
  EXPECT_EQ(0, call(sio));
  EXPECT_EQ(std::vector<int>{}, sent_types(s));

  uint32_t b = sp()->blockInfo.blockStart + 3;
  Bytes getPeers = peer_msg(MSG_GET_STREAM_PEERSLIST, Bytes(6, 0));
  be32_put(&getPeers[4], kStream);
  Bytes peerInfo = peer_msg(MSG_PUT_PEER_INFO, {}, 44);
  be32_put(&peerInfo[20], 777);  // downloadRate
  Bytes getBlock = peer_msg(MSG_GET_BLOCK_DATA, Bytes(8 + 13, 0));
  be32_put(&getBlock[4], b);
  getBlock[12] = 1;  // block b
  Bytes block = peer_msg(MSG_PUT_BLOCK_DATA, Bytes(9 + 1000, 0x5A));
  be32_put(&block[4], b + 1);
  be32_put(&block[8], 1000);
  // Block b + 1 was asked of this connection.
  int32_t n = sp()->blockInfo.nblock.load();
  sio->blockQryTotalMap = (unsigned char*)calloc((size_t)n, 1);
  sio->blockQryTotalMap[block_slot(&sp()->blockInfo, b + 1)] = BLOCK_MAP_HELD;
  sio->nblockQryTotal = 1;
  struct Case {
    const char* what;
    Bytes msg;
    int result;
    std::vector<int> answers;
  } cases[] = {
      {"map request", peer_msg(MSG_GET_BLOCK_INFO), 0, {MSG_EXCHANGE_BLOCK_INFO}},
      {"peer-info request", peer_msg(MSG_GET_PEER_INFO), 0, {MSG_PUT_PEER_INFO}},
      {"header request", peer_msg(MSG_GET_STREAM_HEADER, {}, 54), 0, {MSG_PUT_RESOURCE_HEADER}},
      {"short header request", peer_msg(MSG_GET_STREAM_HEADER, {}, 20), 0, {}},
      // Within the interval a second peers request is ignored.
      {"peers request", getPeers, 0, {}},
      {"peer information", peerInfo, 0, {}},
      {"block request", getBlock, 0, {MSG_PUT_BLOCK_DATA}},
      {"whole block", block, 0, {}},
      {"withdrawal", peer_msg(MSG_CANCEL_BLOCK, Bytes(4 + 13, 0xFF)), 0, {}},
      {"unknown type", peer_msg(99, Bytes(8, 0)), 0, {}},
      {"quit", peer_msg(MSG_QUIT, Bytes(20, 0)), 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s->incoming.push_back(k.msg);
    EXPECT_EQ(k.result, call(sio));
    EXPECT_EQ(k.answers, sent_types(s));
  }
  EXPECT_EQ(777u, sio->statistic.reportdownloadRate);
  EXPECT_TRUE(sp()->blockInfo.blockMap[block_slot(&sp()->blockInfo, b + 1)] & BLOCK_MAP_HELD);

  // A peers list from a peer is merged with that peer as relay.
  testing::internal::CaptureStdout();
  s->incoming.push_back(peers_msg(kStream, {cand(1, "8.8.8.8", 4000), cand(2, "8.8.4.4", 4000)}));
  EXPECT_EQ(0, call(sio));
  std::string out = testing::internal::GetCapturedStdout();
  char want[80];
  snprintf(want, sizeof want, "exchange peerAddr:npeers=2 %x:%d\n", ip4("8.8.8.61"), 4061);
  EXPECT_NE(std::string::npos, out.find(want)) << out;
  ASSERT_EQ(2u, slot.candidates().size());
  EXPECT_EQ(ip4("8.8.8.61"), slot.candidates()[0].ipFrom);
  // A list shorter than its head names no one, and says so.
  testing::internal::CaptureStdout();
  s->incoming.push_back(peer_msg(MSG_PUT_STREAM_PEERSLIST, Bytes(9, 0xEE)));
  EXPECT_EQ(0, call(sio));
  out = testing::internal::GetCapturedStdout();
  snprintf(want, sizeof want, "exchange peerAddr:npeers=0 %x:%d\n", ip4("8.8.8.61"), 4061);
  EXPECT_NE(std::string::npos, out.find(want)) << out;
  EXPECT_EQ(2u, slot.candidates().size());

  // After the interval our list goes out once, before the request is read
  // (which then finds the interval not passed).
  TestClock::advance(60000);
  s->incoming.push_back(getPeers);
  EXPECT_EQ(0, call(sio));
  std::vector<int> t = sent_types(s);
  EXPECT_EQ(1, std::count(t.begin(), t.end(), (int)MSG_PUT_STREAM_PEERSLIST));
}

TEST_F(Running, ShortMessagesAreNeverReadPastTheirEnd) {
  // Each message is handed over in a buffer of exactly its length.
  struct Case {
    const char* what;
    int fm;
    speer_hook hook;
    bool header;
    Bytes msg;
    int result;
  } cases[] = {
      {"accept of 11", 2, hook_sc_connect, false, accept_msg(kStream, nullptr, 11), SPEER_ESHORT},
      {"peers list of 13", 2, hook_sc_connect, false, peer_msg(MSG_PUT_STREAM_PEERSLIST, {}, 13), SPEER_EREFUSED},
      {"connect of 53", 0, hook_sc_accept, false, connect_msg(kStream, cand(1, "8.8.8.8", 1), 53), SPEER_ESHORT},
      {"header of 27", 10, hook_sc, false, peer_msg(MSG_PUT_RESOURCE_HEADER, {}, 27), SPEER_ESHORT},
      {"peers request of 9", 9, hook_sc, true, peer_msg(MSG_GET_STREAM_PEERSLIST, {}, 9), 0},
      {"peers list of 13", 9, hook_sc, true, peer_msg(MSG_PUT_STREAM_PEERSLIST, {}, 13), 0},
      {"header request of 53", 9, hook_sc, true, peer_msg(MSG_GET_STREAM_HEADER, {}, 53), 0},
      {"map of 7", 9, hook_sc, true, peer_msg(MSG_EXCHANGE_BLOCK_INFO, {}, 7), SPEER_ESHORT},
      {"map without all its bytes", 9, hook_sc, true, peer_msg(MSG_EXCHANGE_BLOCK_INFO, {}, 12), SPEER_ESHORT},
      {"peer information of 43", 9, hook_sc, true, peer_msg(MSG_PUT_PEER_INFO, {}, 43), SPEER_ESHORT},
      {"new header of 27", 9, hook_sc, true, peer_msg(MSG_NEW_RESOURCE_HEADER, {}, 27), 0},
      {"block request of 11", 9, hook_sc, true, peer_msg(MSG_GET_BLOCK_DATA, {}, 11), SPEER_ESHORT},
      {"block of 12", 9, hook_sc, true, peer_msg(MSG_PUT_BLOCK_DATA, {}, 12), SPEER_ESHORT},
      {"block part of 11", 9, hook_sc, true, peer_msg(MSG_PUT_BLOCK_DATA_OFFSET, {}, 11), SPEER_ESHORT},
      {"withdrawal of 7", 9, hook_sc, true, peer_msg(MSG_CANCEL_BLOCK, {}, 7), 0},
      {"bare header", 9, hook_sc, true, Bytes{0, 4, 1, 0}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.header && !sp()->streamCurrent.header) haveHeader();
    ScriptSocket* s;
    speer_tag* sio = scripted(k.fm, k.hook, &s);
    sio->tmLastPeerInfo = getNowTime();
    sio->tmLastPutPeerAddr = getNowTime();
    sio->tmHeaderWait = getNowTime();
    s->incoming.push_back(k.msg);
    EXPECT_EQ(k.result, call(sio));
    drop(sio);
  }
}

TEST_F(Running, FloodingConnectionDoesNotStarveAnother) {
  haveHeader();
  Remote fast, quiet;
  speer_tag* a = accepted(&fast, cand(1, "8.8.8.1", 4001));
  speer_tag* b = accepted(&quiet, cand(2, "8.8.8.2", 4002));
  ASSERT_TRUE(a && b);
  call(a);
  call(b);
  fast.types();
  quiet.types();
  Bytes flood;
  for (int i = 0; i < 3000; ++i) {
    Bytes m = peer_msg(99, Bytes(4, 0));
    flood.insert(flood.end(), m.begin(), m.end());
  }
  fast.send(flood);
  quiet.send(peer_msg(MSG_GET_PEER_INFO));
  pollfd pf = {b->psock->getsockfd(), POLLIN, 0};
  poll(&pf, 1, 5000);
  usleep(20000);
  // One turn of the loop: each connection's state function at most
  // SPRD_MAX_HOOK_CALLS times while it returns 0 and input waits.
  for (speer_tag* sio : {a, b}) {
    int r = call(sio);
    for (int calls = 1; r == 0 && calls < SPRD_MAX_HOOK_CALLS && !speer_is_no_msg(sio); ++calls)
      r = call(sio);
    EXPECT_EQ(0, r);
    speer_check_sndque(sio, sp());
  }
  EXPECT_FALSE(speer_is_no_msg(a));  // the flood waits for the next turns
  std::vector<int> t = quiet.types();
  EXPECT_EQ(std::vector<int>{MSG_PUT_PEER_INFO}, t);
}

TEST_F(Running, OriginatorFunctions) {
  // The listener installs the originator's accept.
  lsn->hook = hook_so_listen;
  Remote r;
  r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loop_addr(lsnPort);
  ASSERT_EQ(0, ::connect(r.fd, (sockaddr*)&a, sizeof a));
  for (int i = 0; i < 500 && queue_size(&sp()->peers) == 0; ++i) {
    EXPECT_EQ(0, call(lsn));
    usleep(2000);
  }
  ASSERT_EQ(1, queue_size(&sp()->peers));
  EXPECT_EQ(hook_so_accept, ((speer_tag*)sp()->peers.head->pdata)->hook);

  haveHeader(64);
  ScriptSocket* s;
  speer_tag* in = scripted(0, hook_so_accept, &s);
  EXPECT_EQ(1, hook_so(in, sp(), nullptr));  // before the running phase
  s->incoming.push_back(connect_msg(kStream, cand(3, "8.8.8.3", 4003)));
  EXPECT_EQ(0, call(in));
  EXPECT_EQ(9, in->FM);
  EXPECT_EQ((std::vector<int>{MSG_ACCEPT, MSG_GET_STREAM_PEERSLIST}), sent_types(s));
  ASSERT_NE(nullptr, in->blockInfo.blockMap);
  EXPECT_EQ(64, in->blockInfo.nblock.load());
  EXPECT_EQ(sp()->gcfg.nExchangeDiff + 1, in->nLastBlockDiff);
  // Running: the early map goes out; a peer-info request is answered; block
  // data is not taken.
  sp()->gcfg.tmPeerInfoTimeout = 1000000;
  in->tmLastPeerInfo = getNowTime();
  s->incoming.push_back(peer_msg(MSG_GET_PEER_INFO));
  EXPECT_EQ(0, call(in));
  EXPECT_EQ((std::vector<int>{MSG_EXCHANGE_BLOCK_INFO, MSG_PUT_PEER_INFO}), sent_types(s));
  Bytes block = peer_msg(MSG_PUT_BLOCK_DATA, Bytes(9 + 1000, 1));
  uint32_t b = sp()->blockInfo.blockStart;
  be32_put(&block[4], b);
  be32_put(&block[8], 1000);
  s->incoming.push_back(block);
  EXPECT_EQ(0, call(in));
  EXPECT_FALSE(sp()->blockInfo.blockMap[block_slot(&sp()->blockInfo, b)] & BLOCK_MAP_HELD);
  // Peers requests are answered for this stream only, once per interval.
  Bytes getPeers = peer_msg(MSG_GET_STREAM_PEERSLIST, Bytes(6, 0));
  be32_put(&getPeers[4], 0x999);
  s->incoming.push_back(getPeers);
  EXPECT_EQ(0, call(in));
  EXPECT_EQ(std::vector<int>{}, sent_types(s));
  be32_put(&getPeers[4], kStream);
  s->incoming.push_back(getPeers);
  s->incoming.push_back(getPeers);
  EXPECT_EQ(0, call(in));
  EXPECT_EQ(0, call(in));
  EXPECT_EQ(std::vector<int>{MSG_PUT_STREAM_PEERSLIST}, sent_types(s));
  // Peer information is asked for every tmPeerInfoTimeout.
  sp()->gcfg.tmPeerInfoTimeout = 5000;
  TestClock::advance(5001);
  EXPECT_EQ(0, call(in));
  EXPECT_EQ(std::vector<int>{MSG_GET_PEER_INFO}, sent_types(s));

  // The originator's outbound hand-shake.
  ScriptSocket* o;
  speer_tag* out = scripted(0, hook_so_connect, &o);
  EXPECT_EQ(0, call(out));
  EXPECT_EQ(2, out->FM);
  EXPECT_EQ(std::vector<int>{MSG_CONNECT}, sent_types(o));
  o->incoming.push_back(accept_msg(kStream));
  EXPECT_EQ(0, call(out));
  EXPECT_EQ(9, out->FM);
}

}  // namespace

namespace {

// Every known type (and a few unknown ones) at every length from its bare
// header to a little past its fixed part, with seeded random bytes, in
// every phase: each is refused, dropped or taken, never read past its end.
TEST_F(Running, EveryTypeAtEveryShortLengthInEveryPhase) {
  const int types[] = {MSG_ACCEPT, MSG_DENY, MSG_CONNECT, MSG_QUIT, MSG_PUT_PEERID, MSG_START_STREAM,
                       MSG_GET_STREAM_PEERSLIST, MSG_PUT_STREAM_PEERSLIST, MSG_GET_STREAM_HEADER,
                       MSG_PUT_RESOURCE_HEADER, MSG_GET_BLOCK_INFO, MSG_EXCHANGE_BLOCK_INFO,
                       MSG_GET_PEER_INFO, MSG_PUT_PEER_INFO, MSG_NEW_RESOURCE_HEADER, MSG_GET_BLOCK_DATA,
                       MSG_PUT_BLOCK_DATA, MSG_PUT_BLOCK_DATA_OFFSET, MSG_CANCEL_BLOCK, 0, 99, 255};
  struct Phase {
    int fm;
    speer_hook hook;
  } phases[] = {{2, hook_sc_connect}, {0, hook_sc_accept}, {10, hook_sc}, {9, hook_sc},
                {0, hook_so_accept}, {9, hook_so}};
  unsigned seed = 12345;
  for (const Phase& ph : phases) {
    for (int type : types) {
      int least = speer_msg_min_len(type, 0);
      int top = (least > 0 ? least : 8) + 3;
      for (int len = 4; len <= top; ++len) {
        SCOPED_TRACE(testing::Message() << "fm " << ph.fm << " type " << type << " len " << len);
        if (ph.fm == 9 && !sp()->streamCurrent.header) haveHeader();
        Bytes m(len);
        for (int i = 0; i < len; ++i) m[i] = (uint8_t)(rand_r(&seed) >> 7);
        be16_put(m.data(), (uint16_t)len);
        m[3] = (uint8_t)type;
        ScriptSocket* s;
        speer_tag* sio = scripted(ph.fm, ph.hook, &s);
        s->incoming.push_back(m);
        EXPECT_LE(call(sio), 0);
        drop(sio);
      }
    }
  }
}

}  // namespace
