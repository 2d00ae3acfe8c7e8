// The broker links against the stand-in broker (tools/qem-broker) over TCP
// and over reliable UDP: the requests byte for byte, peers lists, the
// proceed code, refusals, the end of a stream, and the report and quit
// links with and without an answer; short answers from a scripted socket.
#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "speer_broker.h"

namespace {

const uint32_t kStream = 0x1234;

// Whether the printed lines hold these texts in this order (the socket
// layer prints lines of its own between them).
bool in_order(const std::string& out, std::initializer_list<const char*> texts) {
  size_t at = 0;
  for (const char* t : texts) {
    at = out.find(t, at);
    if (at == std::string::npos) return false;
    at += strlen(t);
  }
  return true;
}

// Drives a link's state function until it returns a negative code (or
// gives up after about ten seconds); the slot's host is serviced between
// calls. Returns the code, or 1 when it never ended.
int drive(Slot& s, speer_tag* sio, int maxCalls = 2000) {
  for (int i = 0; i < maxCalls; ++i) {
    int r = sio->hook(sio, s.sp, nullptr);
    if (r < 0) return r;
    if (s.hostBound)
      s.sp->host->sleep(5);
    else
      usleep(5000);
  }
  return 1;
}

// Calls the state function until the link has sent its request (FM leaves 0).
bool until_sent(Slot& s, speer_tag* sio) {
  for (int i = 0; i < 2000 && sio->FM == 0; ++i) {
    if (sio->hook(sio, s.sp, nullptr) < 0) return false;
    if (s.hostBound) s.sp->host->sleep(5); else usleep(5000);
  }
  return sio->FM != 0;
}

struct BrokerLinks : ::testing::Test {
  BrokerProcess broker;
  void start(std::vector<std::string> opts = {}) { ASSERT_TRUE(broker.start(opts)); }

  // A link from slot s to the broker over TCP or reliable UDP.
  speer_tag* link(Slot& s, bool udp, speer_hook hook) {
    peerAddr& b = s.sp->brokerAddr;
    memset(&b, 0, sizeof b);
    b.ipExternal = b.ipInternal = ip4("127.0.0.1");
    b.portExternal = b.portInternal = htons(broker.port());
    speer_tag* sio = udp ? speer_connect_udp(s.sp, &b, 0) : speer_connect(s.sp, &b);
    EXPECT_NE(nullptr, sio);
    if (sio) {
      sio->hook = hook;
      s.links.push_back(sio);
    }
    return sio;
  }
  // Joins slot s and expects the peers list (-13).
  void join(Slot& s, bool udp = false) {
    speer_tag* sio = link(s, udp, hook_broker_connect);
    ASSERT_NE(nullptr, sio);
    EXPECT_EQ(SPEER_ECLOSED, drive(s, sio));
  }
  // The next message the broker received, checked for its type.
  Bytes received(int type, std::string* line = nullptr) {
    std::string l;
    Bytes b;
    EXPECT_TRUE(broker.nextMessage(&l, &b));
    EXPECT_NE(std::string::npos, l.find("recv type=" + std::to_string(type) + " ")) << l;
    if (line) *line = l;
    return b;
  }
};

// The expected START_STREAM of a slot, built from its fields.
Bytes expected_start(const Slot& s) {
  Bytes m(62, 0);
  be16_put(&m[0], 62);
  memcpy(&m[2], s.glb->peerID, 8);
  m[10] = 1;
  m[11] = MSG_START_STREAM;
  be32_put(&m[12], s.sp->streamID);
  memcpy(&m[16], s.glb->userID, 8);
  memcpy(&m[24], s.glb->peerID, 8);
  memcpy(&m[32], s.glb->sessKey, 8);
  memcpy(&m[40], &s.sp->ipExternal, 4);
  memcpy(&m[44], &s.sp->portExternal, 2);
  memcpy(&m[46], &s.sp->ipSelf, 4);
  memcpy(&m[50], &s.sp->portSelf, 2);
  be16_put(&m[52], (uint16_t)s.glb->linkType);
  be16_put(&m[60], 300);
  return m;
}

// A second slot of the same stream with its own id and port.
void make_other(Slot& s, uint8_t id, uint16_t port) {
  memset(s.glb->peerID, id, 8);
  s.sp->portSelf = htons(port);
  s.sp->portExternal = htons(port);
}

TEST_F(BrokerLinks, JoinsOverTcpGetListsOfZeroOneAndTwoPeers) {
  start();
  Slot a, b, c;
  make_other(b, 0xB0, 3904);
  make_other(c, 0xC0, 3906);

  testing::internal::CaptureStdout();
  join(a);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(in_order(out, {"hook_broker_connect:msgType=22\n", "hook_broker_connect:npeers=0\n"}));
  EXPECT_EQ(1, a.sp->startStream);
  EXPECT_TRUE(a.candidates().empty());
  EXPECT_EQ(expected_start(a), received(MSG_START_STREAM));

  join(b);
  EXPECT_EQ(expected_start(b), received(MSG_START_STREAM));
  ASSERT_EQ(1u, b.candidates().size());
  EXPECT_EQ(0, memcmp(a.glb->peerID, b.candidates()[0].pAddr.peerID, 8));

  join(c);
  received(MSG_START_STREAM);
  auto v = c.candidates();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(0xB0, v[0].pAddr.peerID[0]);  // the most recent first
  EXPECT_EQ(0x11, v[1].pAddr.peerID[0]);
  EXPECT_EQ(a.sp->portSelf, v[1].pAddr.portInternal);
  EXPECT_EQ(htons(0x720), v[1].pAddr.linkType);
  EXPECT_EQ(0u, v[1].ipFrom);  // from the broker: no relay

  // A later link of the same run asks for the list instead.
  speer_peersList_clear(a.sp);
  testing::internal::CaptureStdout();
  join(a);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("FM_broker_connect_0:GET PEERSLIST\n"));
  Bytes get = received(MSG_GET_STREAM_PEERSLIST);
  Bytes want(18, 0);
  be16_put(&want[0], 18);
  memcpy(&want[2], a.glb->peerID, 8);
  want[10] = 1;
  want[11] = MSG_GET_STREAM_PEERSLIST;
  be32_put(&want[12], kStream);
  be16_put(&want[16], 300);
  EXPECT_EQ(want, get);
  EXPECT_EQ(2u, a.candidates().size());
}

TEST_F(BrokerLinks, TrailingPartialRecordIsIgnored) {
  start({"-t", "20"});
  Slot a, b, c;
  make_other(b, 0xB0, 3904);
  make_other(c, 0xC0, 3906);
  join(a);
  join(b);
  testing::internal::CaptureStdout();
  join(c);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("hook_broker_connect:npeers=2\n"));
  EXPECT_EQ(2u, c.candidates().size());
}

TEST_F(BrokerLinks, ProceedThenList) {
  start({"-p"});
  Slot a, b;
  make_other(b, 0xB0, 3904);
  join(a);
  speer_tag* sio = link(b, false, hook_broker_connect);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SPEER_ECLOSED, drive(b, sio));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(in_order(out, {"hook_broker_connect:msgType=2\n", "-->deny from ps 0x00010102 (broker 127.0.0.1:",
                             "hook_broker_connect:msgType=22\n", "hook_broker_connect:npeers=1\n"}))
      << out;
  EXPECT_EQ(0, b.sp->sperrno.load());
  EXPECT_EQ(1u, b.candidates().size());

  // With an error already recorded the proceed code is a refusal too.
  Slot c;
  make_other(c, 0xC0, 3906);
  c.sp->sperrno = -37;
  sio = link(c, false, hook_broker_connect);
  EXPECT_EQ(SPEER_EREFUSED, drive(c, sio));
  EXPECT_EQ(-37, c.sp->sperrno.load());
}

TEST_F(BrokerLinks, RefusalRecordsTheReason) {
  start({"-r", "77"});
  Slot a;
  speer_tag* sio = link(a, false, hook_broker_connect);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SPEER_EREFUSED, drive(a, sio));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("-->deny from ps 0x0000004d (broker 127.0.0.1:" + std::to_string(broker.port()) +
                                        " refused the join)\n"))
      << out;
  EXPECT_EQ(77, a.sp->sperrno.load());
}

TEST_F(BrokerLinks, EndOfStreamOnTheJoinAndTheReportLink) {
  start({"-q"});
  Slot a;
  EXPECT_EQ(SPEER_EQUIT, drive(a, link(a, false, hook_broker_connect)));
  EXPECT_EQ(SPEER_EQUIT, drive(a, link(a, false, hook_broker_put_peer_info)));
}

TEST_F(BrokerLinks, ReportAndQuitAreAnswered) {
  start();
  Slot a, b;
  make_other(b, 0xB0, 3904);
  join(a);
  received(MSG_START_STREAM);

  speer_tag* rep = link(a, false, hook_broker_put_peer_info);
  EXPECT_EQ(SPEER_ECLOSED, drive(a, rep));
  // The report of a channel without peers, window or traffic.
  Bytes rep52(52, 0);
  be16_put(&rep52[0], 52);
  memcpy(&rep52[2], a.glb->peerID, 8);
  rep52[10] = 1;
  rep52[11] = MSG_PUT_PEER_INFO;
  be32_put(&rep52[12], kStream);
  be16_put(&rep52[16], 300);  // version
  be16_put(&rep52[18], 300);  // flags: the external port is the local one
  EXPECT_EQ(rep52, received(MSG_PUT_PEER_INFO));

  speer_tag* q = link(a, false, hook_broker_send_quit);
  EXPECT_EQ(SPEER_ECLOSED, drive(a, q));
  Bytes want(32, 0);
  be16_put(&want[0], 32);
  memcpy(&want[2], a.glb->peerID, 8);
  want[10] = 1;
  want[11] = MSG_QUIT;
  be32_put(&want[12], kStream);
  memcpy(&want[16], a.glb->peerID, 8);  // peerIDQuit: the link's all-zero remote id
  EXPECT_EQ(want, received(MSG_QUIT));

  // The broker forgot the peer that quit.
  join(b);
  EXPECT_TRUE(b.candidates().empty());
}

// The wait for an answer is bounded by time, not by polls: a busy loop polls
// many times before a far broker's answer can arrive.
TEST_F(BrokerLinks, SilentBrokerEndsReportAndQuitAfterTheAnswerTime) {
  start({"-s"});
  TestClock::install();
  Slot a;
  for (speer_hook hook : {hook_broker_put_peer_info, hook_broker_send_quit}) {
    speer_tag* sio = link(a, false, hook);
    ASSERT_TRUE(until_sent(a, sio));
    EXPECT_EQ(4, sio->FM);
    for (int poll = 1; poll < 200; ++poll) ASSERT_EQ(0, sio->hook(sio, a.sp, nullptr)) << "poll " << poll;
    TestClock::advance(SPEER_BROKER_ANSWER_MS);
    EXPECT_EQ(0, sio->hook(sio, a.sp, nullptr));
    TestClock::advance(1);
    EXPECT_EQ(SPEER_ECLOSED, sio->hook(sio, a.sp, nullptr));
  }
  TestClock::restore();
}

// A broker that answers a report with MSG_QUIT after 300 ms, while the link
// is polled every 10 ms or faster: the quit is read and ends the stream.
TEST_F(BrokerLinks, SlowQuitAnswerToAReportIsHeard) {
  start({"-q", "-d", "300"});
  Slot a;
  speer_tag* sio = link(a, false, hook_broker_put_peer_info);
  ASSERT_TRUE(until_sent(a, sio));
  int r = 0;
  int polls = 0;
  for (; polls < 2000 && r == 0; ++polls) {
    r = sio->hook(sio, a.sp, nullptr);
    usleep(2000);
  }
  EXPECT_EQ(SPEER_EQUIT, r);
  EXPECT_GT(polls, 10);
}

TEST_F(BrokerLinks, JoinOverReliableUdp) {
  start();
  Slot a, b;
  make_other(b, 0xB0, 3904);
  ASSERT_TRUE(a.bindHost());
  ASSERT_TRUE(b.bindHost());
  join(a, true);
  std::string line;
  Bytes got = received(MSG_START_STREAM, &line);
  EXPECT_NE(std::string::npos, line.find(" udp")) << line;
  // Over reliable UDP the public address the broker saw is sent.
  EXPECT_EQ(expected_start(a), got);
  join(b, true);
  received(MSG_START_STREAM);
  ASSERT_EQ(1u, b.candidates().size());
  EXPECT_EQ(0x11, b.candidates()[0].pAddr.peerID[0]);
  speer_tag* rep = link(a, true, hook_broker_put_peer_info);
  EXPECT_EQ(SPEER_ECLOSED, drive(a, rep));
  received(MSG_PUT_PEER_INFO);
}

TEST_F(BrokerLinks, UnreachableBrokerFailsTheConnect) {
  start();
  uint16_t port = broker.port();
  broker.stop();
  Slot a;
  peerAddr& b = a.sp->brokerAddr;
  b.ipExternal = b.ipInternal = ip4("127.0.0.1");
  b.portExternal = b.portInternal = htons(port);
  speer_tag* sio = speer_connect(a.sp, &b);
  ASSERT_NE(nullptr, sio);
  a.links.push_back(sio);
  sio->hook = hook_broker_connect;
  EXPECT_EQ(SPEER_ESOCK, drive(a, sio));
}

// ---- scripted answers -------------------------------------------------------

struct ScriptedLink : ::testing::Test {
  Slot slot;
  ScriptSocket* sock = new ScriptSocket();
  speer_tag* sio = nullptr;
  void SetUp() override {
    peerAddr zero;
    memset(&zero, 0, sizeof zero);
    sio = speer_new(sock, &zero, SPEER_STATE_OUT);
  }
  void TearDown() override { speer_close(sio, slot.sp); }
  int call(speer_hook h) { return h(sio, slot.sp, nullptr); }
};

TEST_F(ScriptedLink, ShortAnswersAreNeverReadPastTheirEnd) {
  struct Case {
    const char* what;
    Bytes msg;
    int result;
    int sperrno;
  } cases[] = {
      // A deny without its reason is a refusal; sperrno is not touched.
      {"16-byte deny", broker_msg(MSG_DENY, Bytes(4, 0x01)), SPEER_EREFUSED, 0},
      {"20-byte deny", [] { Bytes m = broker_msg(MSG_DENY, {}, 20); put32(m, 16, 5); return m; }(),
       SPEER_EREFUSED, 5},
      // A list below its 22-byte head carries no records and ends the link.
      {"21-byte list", broker_msg(MSG_PUT_STREAM_PEERSLIST, Bytes(9, 0xFF)), SPEER_ECLOSED, 0},
      {"quit of 12 bytes", broker_msg(MSG_QUIT, {}), SPEER_EQUIT, 0},
      {"unknown type", broker_msg(99, {}), SPEER_EUNEXPECTED, 0},
      // Below the broker header nothing is taken: the link waits on.
      {"8-byte message", Bytes{0, 8, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slot.sp->sperrno = 0;
    speer_peersList_clear(slot.sp);
    sio->FM = 2;
    sock->incoming.push_back(c.msg);
    // The message is copied into a buffer of exactly its length.
    EXPECT_EQ(c.result, call(hook_broker_connect));
    EXPECT_EQ(c.sperrno, slot.sp->sperrno.load());
    EXPECT_TRUE(slot.candidates().empty());
  }
}

TEST_F(ScriptedLink, QueuedRequestIsPumpedAfterTheStep) {
  sock->sendpacketScript = {0, 0};  // the socket takes nothing at first
  EXPECT_EQ(0, call(hook_broker_connect));
  EXPECT_EQ(2, sio->FM);
  EXPECT_TRUE(sock->sent.empty());
  EXPECT_EQ(1, queue_size(&sio->sndque));
  EXPECT_EQ(0, call(hook_broker_connect));  // nothing read, but the pump runs
  ASSERT_EQ(1u, sock->sent.size());
  EXPECT_EQ(MSG_START_STREAM, sock->sent[0][11]);
  EXPECT_EQ(0, queue_size(&sio->sndque));
}

TEST_F(ScriptedLink, JoinThatNeverWentOutIsSentAgainOnTheNextLink) {
  // The broker closed the link before the join could be written.
  sock->sendpacketScript = {PSOCKET_CLOSED};
  EXPECT_EQ(SPEER_ESOCK, call(hook_broker_connect));
  EXPECT_TRUE(sock->sent.empty());
  EXPECT_EQ(0, slot.sp->startStream);
  // The next link of the run still announces the channel.
  sio->FM = 0;
  EXPECT_EQ(0, call(hook_broker_connect));
  ASSERT_EQ(1u, sock->sent.size());
  EXPECT_EQ(MSG_START_STREAM, sock->sent[0][11]);
  EXPECT_EQ(1, slot.sp->startStream);
}

TEST_F(ScriptedLink, ConnectAndReadCodesOfEveryLink) {
  for (speer_hook h : {hook_broker_connect, hook_broker_put_peer_info, hook_broker_send_quit,
                       hook_sobroker_connect}) {
    sio->FM = 0;
    sock->connectState = 0;
    EXPECT_EQ(0, call(h));
    EXPECT_EQ(0, sio->FM);
    sock->connectState = -1;
    EXPECT_EQ(SPEER_ESOCK, call(h));
    sock->connectState = 1;
    EXPECT_EQ(0, call(h));
    EXPECT_NE(0, sio->FM);
    for (int code : {SPEER_EREADMEM, SPEER_ECLOSED, SPEER_ERECV}) {
      sock->recvResult = code;
      EXPECT_EQ(code, call(h));
    }
    sock->recvResult = PSOCKET_NOTHING;
  }
}

TEST_F(ScriptedLink, OriginatorJoinAnswers) {
  slot.sp->peerType = SPEER_TYPE_ORIGINATOR;
  EXPECT_EQ(0, call(hook_sobroker_connect));
  ASSERT_EQ(1u, sock->sent.size());
  EXPECT_EQ(MSG_SET_STREAM_ORIGINATOR, sock->sent[0][11]);
  EXPECT_EQ(86u, sock->sent[0].size());
  struct {
    uint8_t type;
    int result;
  } cases[] = {{MSG_ACCEPT, SPEER_ECLOSED}, {MSG_DENY, SPEER_EREFUSED}, {MSG_QUIT, SPEER_EUNEXPECTED}};
  for (auto c : cases) {
    sock->incoming.push_back(broker_msg(c.type, {}, 32));
    EXPECT_EQ(c.result, call(hook_sobroker_connect)) << (int)c.type;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, call(hook_sobroker_connect));  // nothing to read
  EXPECT_EQ("hook_sobroker_connect:-12\n\n\n\n\n", testing::internal::GetCapturedStdout());
}

TEST_F(ScriptedLink, ReportCountsPollsAndEndsOnQuit) {
  EXPECT_EQ(0, call(hook_broker_put_peer_info));
  ASSERT_EQ(1u, sock->sent.size());
  EXPECT_EQ(52u, sock->sent[0].size());
  EXPECT_EQ(1, sio->stat_connect);
  EXPECT_EQ(0, call(hook_broker_put_peer_info));
  EXPECT_EQ(2, sio->stat_connect);
  sock->incoming.push_back(broker_msg(MSG_QUIT, {}, 32));
  EXPECT_EQ(SPEER_EQUIT, call(hook_broker_put_peer_info));
  sock->incoming.push_back(broker_msg(MSG_ACCEPT, {}));
  EXPECT_EQ(SPEER_ECLOSED, call(hook_broker_put_peer_info));
  // The quit link takes any answer.
  sio->FM = 0;
  EXPECT_EQ(0, call(hook_broker_send_quit));
  sock->incoming.push_back(broker_msg(MSG_QUIT, {}, 32));
  EXPECT_EQ(SPEER_ECLOSED, call(hook_broker_send_quit));
}

}  // namespace

namespace {

// Only a broker that says it does not know the sender (reason 0x00010103,
// the stand-in's) makes a refused report join again; any other answer ends
// the report link and leaves the channel joined, its first error unset.
TEST_F(ScriptedLink, OnlyAnUnknownSenderReportJoinsAgain) {
  auto deny = [](uint32_t reason) {
    Bytes m = broker_msg(MSG_DENY, {}, 20);
    put32(m, 16, reason);
    return m;
  };
  struct Case {
    const char* what;
    Bytes answer;
    bool joinsAgain;
  } cases[] = {
      {"not known to the broker", deny(0x00010103u), true},
      {"the proceed code", deny(MSG_DENY_PROCEED), false},
      {"a refusal code", deny(5), false},
      {"the wrong-stream reason", deny(MSG_DENY_WRONG_STREAM), false},
      {"a deny without its reason", broker_msg(MSG_DENY, Bytes(4, 0x01)), false},
      {"an accept", broker_msg(MSG_ACCEPT, {}), false},
  };
  sio->hook = hook_broker_put_peer_info;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slot.sp->startStream = 1;
    slot.sp->sperrno = 0;
    sio->FM = SPEER_FM_REPORTED;
    sock->incoming.push_back(c.answer);
    EXPECT_EQ(SPEER_ECLOSED, call(hook_broker_put_peer_info));
    EXPECT_EQ(c.joinsAgain ? 0 : 1, slot.sp->startStream);
    EXPECT_EQ(c.joinsAgain ? 1 : 0, speer_broker_wants_join(sio, slot.sp));
    EXPECT_EQ(0, slot.sp->sperrno.load());
  }
}

}  // namespace
