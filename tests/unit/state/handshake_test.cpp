// The hand-shakes of peer connections over loopback TCP with a scripted
// remote: accepting on the listener, every answer to an outbound
// MSG_CONNECT, every inbound first message, the connection limits, the
// reconnect of a known peer and the hand-shake deadline.
#include <cstdio>
#include <memory>
#include <vector>

#include "speer_rules.h"
#include "state_fixture.h"

namespace {

const uint32_t kStream = 0x1234;
const uint8_t kRemoteId[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

TEST_F(Peers, OutboundSendsConnectAndTakesTheAccept) {
  Remote r;
  peerAddr c;
  speer_tag* sio = outbound(&r, &c);
  ASSERT_NE(nullptr, sio);
  EXPECT_EQ(1, sio->stat_connect);
  Bytes m;
  ASSERT_TRUE(r.recv(&m));
  // MSG_CONNECT: stream id, our address record, version, the connect key.
  EXPECT_EQ(expected_connect(slot), m);

  r.send(accept_msg(kStream, kRemoteId));
  EXPECT_EQ(0, feed(sio));
  EXPECT_EQ(9, sio->FM);
  EXPECT_EQ(0, memcmp(sio->remotePeer.peerID, kRemoteId, 8));
  EXPECT_EQ(300, sio->remoteVersion);
  // Few candidates: the accepted peer is asked for its peers.
  ASSERT_TRUE(r.recv(&m));
  EXPECT_EQ(expected_peers_request(kStream), m);
}

TEST_F(Peers, OutboundAnswers) {
  std::vector<peerAddr> two = {cand(1, "8.8.8.8", 4000), cand(2, "8.8.4.4", 4000)};
  struct Case {
    const char* what;
    Bytes answer;
    int result;
    int fm;
    size_t candidates;
  } cases[] = {
      {"accept for any stream, 12 bytes", accept_msg(0, nullptr, 12), 0, 9, 0},
      {"accept for another stream", accept_msg(0x999), SPEER_ESTREAM, 2, 0},
      {"accept below 12 bytes", accept_msg(kStream, nullptr, 11), SPEER_ESHORT, 2, 0},
      {"peers list instead", peers_msg(kStream, two), SPEER_EREFUSED, 2, 2},
      {"peers list of another stream", peers_msg(0x999, two), SPEER_ESTREAM, 2, 0},
      {"peers list below its head", peer_msg(MSG_PUT_STREAM_PEERSLIST, Bytes(6, 0x34)), SPEER_EREFUSED, 2, 0},
      {"deny", peer_msg(MSG_DENY, Bytes(8, 0)), SPEER_EREFUSED, 2, 0},
      {"unexpected message", peer_msg(MSG_GET_PEER_INFO), SPEER_EUNEXPECTED, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    speer_peersList_clear(sp());
    Remote r;
    peerAddr c;
    speer_tag* sio = outbound(&r, &c);
    ASSERT_NE(nullptr, sio);
    r.send(k.answer);
    EXPECT_EQ(k.result, feed(sio));
    EXPECT_EQ(k.fm, sio->FM);
    EXPECT_EQ(0, memcmp(sio->remotePeer.peerID, c.peerID, 8));  // no peer id in these answers
    auto v = slot.candidates();
    ASSERT_EQ(k.candidates, v.size());
    // Candidates named by a peer get that peer as relay.
    for (const peerAddrList& e : v) EXPECT_EQ(ip4("127.0.0.1"), e.ipFrom);
    drop(sio);
  }
}

TEST_F(Peers, OutboundConnectFailureAndClose) {
  // The transport reports the connect failed.
  ScriptSocket* s = new ScriptSocket();
  s->connectState = -1;
  peerAddr c = cand(9, "8.8.8.9", 4000);
  speer_tag* sio = speer_new(s, &c, SPEER_STATE_OUT);
  sio->hook = hook_sc_connect;
  EXPECT_EQ(SPEER_ESOCK, call(sio));
  s->connectState = 0;
  EXPECT_EQ(0, call(sio));
  EXPECT_EQ(0, sio->FM);
  speer_close(sio, sp());

  // The remote closes while we wait for its answer.
  Remote rem;
  sio = outbound(&rem);
  Bytes m;
  ASSERT_TRUE(rem.recv(&m));  // read, so that the close is an orderly one
  ::close(rem.fd);
  rem.fd = -1;
  EXPECT_EQ(SPEER_ECLOSED, feed(sio));
}

TEST_F(Peers, NoPeersRequestWithEnoughCandidates) {
  std::vector<peerAddr> many;
  for (int i = 0; i < 100; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "8.8.%d.%d", i / 100, i % 100 + 1);
    many.push_back(cand((uint8_t)i, ip, 4000));
  }
  save_resource_peers(nullptr, sp(), many.data(), (int)many.size());
  ASSERT_EQ(100, queue_size(&sp()->peersList));
  Remote r;
  speer_tag* out = outbound(&r);
  Bytes m;
  ASSERT_TRUE(r.recv(&m));  // MSG_CONNECT
  r.send(accept_msg(kStream, kRemoteId));
  EXPECT_EQ(0, feed(out));
  EXPECT_EQ(std::vector<int>{}, r.types());
  Remote in;
  ASSERT_NE(nullptr, accepted(&in, cand(3, "8.8.8.3", 4000)));
  EXPECT_EQ(std::vector<int>{}, in.types());
}

TEST_F(Peers, InboundConnectIsAccepted) {
  Remote r;
  speer_tag* sio = inbound(&r);
  ASSERT_NE(nullptr, sio);
  EXPECT_EQ(SPEER_STATE_IN, sio->state);
  EXPECT_EQ(1, sio->stat_connect);
  EXPECT_EQ(0, sio->FM);
  EXPECT_EQ(0, call(sio));  // nothing yet
  peerAddr who = cand(5, "8.8.8.5", 4005, "10.1.1.5", 3905);
  memcpy(who.peerID, kRemoteId, 8);
  r.send(connect_msg(kStream, who));
  EXPECT_EQ(0, feed(sio));
  EXPECT_EQ(9, sio->FM);
  EXPECT_EQ(0, memcmp(&who, &sio->remotePeer, sizeof who));
  EXPECT_EQ(300, sio->remoteVersion);
  Bytes m;
  ASSERT_TRUE(r.recv(&m));
  Bytes want = accept_msg(kStream, slot.glb->peerID);
  EXPECT_EQ(want, m);
  ASSERT_TRUE(r.recv(&m));
  EXPECT_EQ(expected_peers_request(kStream), m);
}

TEST_F(Peers, InboundFirstMessages) {
  struct Case {
    const char* what;
    Bytes msg;
    int result;
    std::vector<int> answers;
  } cases[] = {
      {"connect for another stream", connect_msg(0x999, cand(5, "8.8.8.5", 4005)), SPEER_EREFUSED,
       {MSG_DENY}},
      {"connect below 54 bytes", connect_msg(kStream, cand(5, "8.8.8.5", 4005), 53), SPEER_ESHORT, {}},
      // Addresses go only to peers that completed the hand-shake.
      {"bare peers request", peer_msg(MSG_GET_STREAM_PEERSLIST, Bytes(6, 0)), SPEER_EUNEXPECTED, {}},
      {"bare start", peer_msg(MSG_START_STREAM, Bytes(50, 0)), SPEER_EUNEXPECTED, {}},
      {"anything else", peer_msg(MSG_GET_PEER_INFO), SPEER_EUNEXPECTED, {}},
  };
  filler(0x51);  // a running peer that a list would name
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Remote r;
    speer_tag* sio = inbound(&r);
    ASSERT_NE(nullptr, sio);
    r.send(k.msg);
    EXPECT_EQ(k.result, feed(sio));
    EXPECT_EQ(k.answers, r.types());
    drop(sio);
  }
  Remote r;
  speer_tag* sio = inbound(&r);
  r.send(connect_msg(0x999, cand(5, "8.8.8.5", 4005)));
  EXPECT_EQ(SPEER_EREFUSED, feed(sio));
  Bytes m;
  ASSERT_TRUE(r.recv(&m));
  // MSG_DENY: reason 2 (another stream), then 0.
  EXPECT_EQ((Bytes{0, 12, 1, MSG_DENY, 0, 0, 0, 2, 0, 0, 0, 0}), m);
  drop(sio);
  Remote r2;
  speer_tag* asks = inbound(&r2);
  testing::internal::CaptureStdout();
  r2.send(peer_msg(MSG_GET_STREAM_PEERSLIST, Bytes(6, 0)));
  feed(asks);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("\n\n\n\n21\n\n\n\n"));
}

TEST_F(Peers, ConnectionLimits) {
  // 44 connections held: the 45th is accepted and completes its hand-shake.
  for (int i = 0; i < 44; ++i) filler((uint8_t)(0x80 + i));
  Remote r45;
  speer_tag* c45 = accepted(&r45, cand(45, "8.8.8.45", 4000));
  ASSERT_NE(nullptr, c45);
  EXPECT_EQ(45, queue_size(&sp()->peers));
  // The 46th, from an address of its own, still comes in at the full slot:
  // the address that holds the most (the fillers') gives one connection way.
  Remote r46;
  speer_tag* c46 = inbound(&r46);
  ASSERT_NE(nullptr, c46);
  std::vector<speer_tag*> gaveWay;
  for (queue_elm* e = sp()->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (p->state & SPEER_STATE_DELETE) gaveWay.push_back(p);
  }
  ASSERT_EQ(1u, gaveWay.size());
  EXPECT_EQ(0, memcmp(gaveWay[0]->remotePeer.peerID, cand(0x80, "8.8.8.8", 4000).peerID, 1));
  drop(gaveWay[0]);
  drop(c46);
  filler(0xEF);
  EXPECT_EQ(45, queue_size(&sp()->peers));

  // Connections accepted below the limit that find more than 45 by the
  // time of their MSG_CONNECT are answered with a peers list and refused
  // (once a header request had its time to follow the connect).
  drop(c45);
  Remote ra;
  speer_tag* late = inbound(&ra);
  ASSERT_NE(nullptr, late);
  filler(0xF0);
  ASSERT_EQ(46, queue_size(&sp()->peers));
  ra.send(connect_msg(kStream, cand(47, "8.8.8.47", 4000)));
  EXPECT_EQ(0, feed(late));
  TestClock::advance(SPEER_REFUSE_WAIT_MS);
  EXPECT_EQ(SPEER_EREFUSED, call(late));
  Bytes m;
  ASSERT_TRUE(ra.recv(&m));
  EXPECT_EQ(MSG_PUT_STREAM_PEERSLIST, m[3]);
  EXPECT_EQ(14u + 45 * 28, m.size());  // every other running connection
  // The head: our stream id, no super node; then the records as held.
  EXPECT_EQ(kStream, be32_get(&m[4]));
  EXPECT_EQ(Bytes(6, 0), Bytes(m.begin() + 8, m.begin() + 14));
  uint8_t first[28];
  peerAddr_put(first, &((speer_tag*)sp()->peers.head->pdata)->remotePeer);
  EXPECT_EQ(0, memcmp(&m[14], first, sizeof first));
  drop(late);

  // One that asks for the stream header with its connect (a joining client
  // at the listed source) is given the header first, and the program about
  // to begin, then the peers list.
  haveHeader();
  stream_object* next = &sp()->streamNew;
  next->streamInfo = sp()->streamCurrent.streamInfo;
  next->streamInfo.blockStart += 20;
  next->header = (uint8_t*)malloc(4);
  memcpy(next->header, "NEXT", 4);
  next->sizeHeader = 4;
  drop((speer_tag*)sp()->peers.head->pdata);
  Remote rh;
  speer_tag* asks = inbound(&rh);
  ASSERT_NE(nullptr, asks);
  filler(0xF1);
  rh.send(connect_msg(kStream, cand(48, "8.8.8.48", 4000)));
  rh.send(expected_connect(slot, MSG_GET_STREAM_HEADER));
  EXPECT_EQ(SPEER_EREFUSED, feed(asks));
  std::vector<int> got;
  while (rh.recv(&m, 1000)) got.push_back(m[3]);
  EXPECT_EQ((std::vector<int>{MSG_PUT_RESOURCE_HEADER, MSG_NEW_RESOURCE_HEADER, MSG_PUT_STREAM_PEERSLIST}), got);
  drop(asks);
}

TEST_F(Peers, ReconnectReplacesTheOlderConnectionFromTheSameAddress) {
  peerAddr who = cand(5, "8.8.8.5", 4005);
  memcpy(who.peerID, kRemoteId, 8);
  Remote r1, r2;
  speer_tag* first = accepted(&r1, who);
  ASSERT_NE(nullptr, first);
  speer_tag* second = accepted(&r2, who);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(first->state & SPEER_STATE_DELETE);
  EXPECT_FALSE(second->state & SPEER_STATE_DELETE);
  speer_check_del_connected(sp());
  EXPECT_EQ(1, queue_size(&sp()->peers));
  EXPECT_EQ(0, queue_size(&sp()->peersLog));  // no peer-log entry for it
  EXPECT_TRUE(r1.sawClose());
}

TEST_F(Peers, ReconnectNeverReplacesAnotherAddressOrAZeroId) {
  // A connection with the same id from another address stays.
  ScriptSocket* other = new ScriptSocket();
  other->setPeer(ip4("192.0.2.9"));
  peerAddr who = cand(5, "8.8.8.5", 4005);
  memcpy(who.peerID, kRemoteId, 8);
  speer_tag* old = speer_new(other, &who, SPEER_STATE_IN);
  old->FM = 9;
  queue_insert(&sp()->peers, old, (int32_t)sizeof *old, QUEUE_TAIL);
  Remote r;
  ASSERT_NE(nullptr, accepted(&r, who));
  EXPECT_FALSE(old->state & SPEER_STATE_DELETE);
  // An all-zero id matches nothing, not even a pending inbound connection.
  Remote pending, z;
  speer_tag* waiting = inbound(&pending);
  peerAddr zero = cand(0, "8.8.8.6", 4006);
  speer_tag* zc = accepted(&z, zero);
  ASSERT_NE(nullptr, zc);
  EXPECT_FALSE(waiting->state & SPEER_STATE_DELETE);
  EXPECT_FALSE(zc->state & SPEER_STATE_DELETE);
}

// A peer dropped on evidence keeps its address out for 40 s: a connection
// from it under a new port and a new id is closed at its accept, told
// nothing; a peer at another address comes in meanwhile; after 40 s the
// address is taken again.
TEST_F(Peers, AddressKeptOutOnEvidenceForFortySeconds) {
  ASSERT_EQ(0, speer_peersLog_add_evidence(sp(), kRemoteId, inet_addr("127.0.0.2")));
  // A connection from 127.0.0.2, run through the listener until it is refused.
  auto keptOut = [&](Remote* r) {
    r->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = loop_addr(0), a = loop_addr(lsnPort);
    b.sin_addr.s_addr = inet_addr("127.0.0.2");
    if (::bind(r->fd, (sockaddr*)&b, sizeof b) != 0 || ::connect(r->fd, (sockaddr*)&a, sizeof a) != 0) return false;
    uint32_t before = sp()->nRefused[SPEER_REFUSED_KEPT_OUT];
    for (int i = 0; i < 2500 && sp()->nRefused[SPEER_REFUSED_KEPT_OUT] == before; ++i) {
      EXPECT_EQ(0, hook_sc_listen(lsn, sp(), nullptr));
      if (sp()->nRefused[SPEER_REFUSED_KEPT_OUT] == before) usleep(2000);
    }
    return sp()->nRefused[SPEER_REFUSED_KEPT_OUT] == before + 1 && queue_size(&sp()->peers) == 0 && r->sawClose();
  };
  for (int again = 0; again < 3; ++again) {
    Remote r;
    EXPECT_TRUE(keptOut(&r));
  }

  Remote honest;
  ASSERT_NE(nullptr, accepted(&honest, cand(3, "8.8.8.3", 4000), "127.0.0.1"));

  drop(sp()->peers.tail ? (speer_tag*)sp()->peers.tail->pdata : nullptr);
  TestClock::advance(sp()->gcfg.tmPeerReconnectTimeout - 1);
  Remote early;
  EXPECT_TRUE(keptOut(&early));
  TestClock::advance(1);
  Remote back;
  EXPECT_NE(nullptr, accepted(&back, cand(4, "8.8.8.4", 4000), "127.0.0.2"));
  EXPECT_EQ(4u, sp()->nRefused[SPEER_REFUSED_KEPT_OUT]);
}

TEST_F(Peers, InboundHandshakeDeadline) {
  Remote r;
  speer_tag* sio = inbound(&r);
  ASSERT_NE(nullptr, sio);
  TestClock::advance(SPEER_HANDSHAKE_MS);
  EXPECT_EQ(0, call(sio));
  TestClock::advance(1);
  EXPECT_EQ(SPEER_ERECV, call(sio));
}

TEST_F(Peers, ReliableUdpListenerAcceptsToo) {
  ASSERT_TRUE(slot.bindHost());
  speer_tag* ul = speer_listen_udp(sp(), nullptr, 0);
  ASSERT_NE(nullptr, ul);
  ul->hook = hook_sc_listen;
  sockaddr_in where;
  int len = (int)sizeof where;
  ul->psock->getsockname((sockaddr*)&where, &len);
  PHOST other;
  sockaddr_in any = loop_addr(0);
  ASSERT_EQ(0, other.bind((sockaddr*)&any, sizeof any, 4));
  {
    PSOCKET_UDP client;
    client.socket(&other, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, client.connect((sockaddr*)&where, sizeof where));
    for (int i = 0; i < 1000 && queue_size(&sp()->peers) == 0; ++i) {
      client.connect_state();
      EXPECT_EQ(0, hook_sc_listen(ul, sp(), nullptr));
      other.sleep(2);
    }
    ASSERT_EQ(1, queue_size(&sp()->peers));
    speer_tag* in = (speer_tag*)sp()->peers.head->pdata;
    EXPECT_EQ(hook_sc_accept, in->hook);
    EXPECT_EQ(1, in->stat_connect);
    EXPECT_EQ(17, in->psock->gettype());
    drop(in);
    client.close();
  }
  other.close();
  speer_close(ul, sp());
}

}  // namespace

namespace {

// A placeholder running connection (no socket) that counts under ip.
speer_tag* holder(speer_data* sp, uint8_t id, const char* ip) {
  peerAddr a = cand(id, ip, 4000, ip, 4000);
  speer_tag* s = speer_new(nullptr, &a, SPEER_STATE_OUT);
  s->stat_connect = 1;
  s->FM = SPEER_FM_RUNNING;
  queue_insert(&sp->peers, s, (int32_t)sizeof *s, QUEUE_TAIL);
  return s;
}

// n young holders, each from an address of its own.
void holders(speer_data* sp, int n) {
  for (int i = 0; i < n; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "9.9.%d.%d", i / 200, i % 200 + 1);
    holder(sp, (uint8_t)(0x80 + i), ip);
  }
}

int marked(speer_data* sp) {
  int n = 0;
  for (queue_elm* e = sp->peers.head; e; e = e->next)
    if (((speer_tag*)e->pdata)->state & SPEER_STATE_DELETE) ++n;
  return n;
}

}  // namespace

// At a full slot a newcomer nobody gives way to, or whose address holds its
// share already, is not closed without a word: it is given the stream header
// when it asks for it with its connect (a joining client at the listed
// source), then the channel's peers list, and closed. It takes nobody's place.
TEST_F(Peers, EveryNewcomerRefusedAtAFullSlotGetsThePeersList) {
  haveHeader();
  struct Case {
    const char* what;
    int others;  // holders at addresses of their own
    int mine;    // holders at the newcomer's address
    bool asksHeader;
  } cases[] = {
      {"full, nobody may give way", 45, 0, false},
      {"full, nobody may give way, header asked", 45, 0, true},
      {"its address holds its share", 41, 4, false},
      {"its address holds its share, header asked", 41, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (sp()->peers.head) drop((speer_tag*)sp()->peers.head->pdata);
    holders(sp(), c.others);
    for (int i = 0; i < c.mine; ++i) holder(sp(), (uint8_t)(0x10 + i), "127.0.0.1");
    Remote r;
    speer_tag* in = inbound(&r);
    ASSERT_NE(nullptr, in) << "closed at its accept";
    EXPECT_EQ(SPEER_FM_REFUSED, in->FM);
    EXPECT_EQ(0, marked(sp()));
    EXPECT_EQ(45, spsc_live_peers(sp(), nullptr));
    r.send(connect_msg(kStream, cand(0x55, "127.0.0.1", 4000)));
    if (c.asksHeader) r.send(expected_connect(slot, MSG_GET_STREAM_HEADER));
    int res = feed(in);
    if (res == 0) {
      EXPECT_FALSE(c.asksHeader);
      EXPECT_EQ(SPEER_FM_REFUSING, in->FM);
      TestClock::advance(SPEER_REFUSE_WAIT_MS);
      res = call(in);
    }
    EXPECT_EQ(SPEER_EREFUSED, res);
    drop(in);  // as the loop closes it: what was sent stays readable
    std::vector<int> got;
    Bytes m;
    while (r.recv(&m, 5000)) {
      got.push_back(m[3]);
      if (m[3] == MSG_PUT_STREAM_PEERSLIST) {
        EXPECT_EQ(kStream, be32_get(&m[4]));
      }
    }
    std::vector<int> want = {MSG_PUT_STREAM_PEERSLIST};
    if (c.asksHeader) want.insert(want.begin(), MSG_PUT_RESOURCE_HEADER);
    EXPECT_EQ(want, got);
    EXPECT_TRUE(r.sawClose());
    EXPECT_EQ(0, marked(sp()));
  }

  // One accepted while there was room whose slot filled up by the time of
  // its connect, its address then at its share, is answered the same way.
  while (sp()->peers.head) drop((speer_tag*)sp()->peers.head->pdata);
  holders(sp(), 40);
  for (int i = 0; i < 4; ++i) holder(sp(), (uint8_t)(0x10 + i), "127.0.0.1");
  Remote late;
  speer_tag* in = inbound(&late);
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(SPEER_FM_START, in->FM);
  holder(sp(), 0xF0, "9.9.9.9");
  late.send(connect_msg(kStream, cand(0x56, "127.0.0.1", 4000)));
  EXPECT_EQ(0, feed(in));
  TestClock::advance(SPEER_REFUSE_WAIT_MS);
  EXPECT_EQ(SPEER_EREFUSED, call(in));
  Bytes m;
  ASSERT_TRUE(late.recv(&m));
  EXPECT_EQ(MSG_PUT_STREAM_PEERSLIST, m[3]);
  drop(in);
}

// Refusals waiting for their connect are bounded per address (and in all):
// beyond nPeersPerAddress from one address a newcomer is closed at once.
TEST_F(Peers, WaitingRefusalsFromOneAddressAreBounded) {
  holders(sp(), 45);
  std::vector<std::unique_ptr<Remote>> waiting;
  for (int i = 0; i < sp()->gcfg.nPeersPerAddress; ++i) {
    waiting.emplace_back(new Remote());
    speer_tag* in = inbound(waiting.back().get());
    ASSERT_NE(nullptr, in) << i;
    EXPECT_EQ(SPEER_FM_REFUSED, in->FM);
  }
  EXPECT_EQ(sp()->gcfg.nPeersPerAddress, spsc_refusing_peers(sp(), 0, nullptr));
  Remote over;
  EXPECT_EQ(nullptr, inbound(&over));
  EXPECT_TRUE(over.sawClose());
  EXPECT_EQ(45, spsc_live_peers(sp(), nullptr));
}
