// PSOCKET_UDP and PHOST over the reliable UDP transport on loopback.
//
// This file is built twice: against the plain socket layer and against the
// lock-checking one (QEM_LOCK_CHECK), where every call into the transport
// asserts that the host's mutex is held and every locking operation asserts
// on entry that it is not.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "udp_pair.h"
#include "rudp/protocol.h"

using namespace psock_test;

namespace {

#ifdef QEM_LOCK_CHECK
#define SUITE(name) PsocketLockUdp##name
#else
#define SUITE(name) PsocketUdp##name
#endif

// Runs `f` with the host's mutex held, as the socket layer does.
template <class F>
auto locked(PHOST& h, F f) {
  h.lock("test");
  auto r = f();
  h.unlock();
  return r;
}

TEST(SUITE(Pair), ConnectAcceptAndAddresses) {
  UdpPair p;
  sockaddr_in to = loopback(p.portB);
  ASSERT_EQ(0, p.client.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_EQ(0, p.client.connect_state());  // the set-up is under way
  EXPECT_EQ(17, p.client.gettype());
  EXPECT_EQ(0, p.client.m_sockfd);

  sockaddr_in from{};
  PSOCKET* server = nullptr;
  int st = 0;
  ASSERT_TRUE(wait_until([&] {
    st = p.client.connect_state();
    if (!server) {
      int fl = sizeof from;
      server = p.listener.accept(reinterpret_cast<sockaddr*>(&from), &fl);
    }
    return st == 1 && server;
  }));
  p.server = server;
  EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  EXPECT_EQ(htons(p.portA), from.sin_port);
  EXPECT_EQ(nullptr, p.listener.accept(nullptr, nullptr));  // only one was waiting

  sockaddr_in x{};
  int xl = sizeof x;
  EXPECT_EQ(0, p.client.getpeername(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(htons(p.portB), x.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), x.sin_addr.s_addr);
  EXPECT_EQ(0, p.client.getsockname(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(htons(p.portA), x.sin_port);
  // The far side reported where it saw us.
  x = {};
  EXPECT_EQ(0, p.client.getexternalname(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), x.sin_addr.s_addr);
  EXPECT_EQ(htons(p.portA), x.sin_port);
  // The accepting side has no report, so no external address.
  EXPECT_EQ(-1, server->getexternalname(reinterpret_cast<sockaddr*>(&x), &xl));

  // Sockets of one host share its descriptor.
  EXPECT_EQ(p.listener.getsockfd(), server->getsockfd());
  EXPECT_EQ(p.a.m_host->socket, p.client.getsockfd());

  // Status word: 15, slot index, state, stateExtra (both ends are seized).
  RudpPeer* cs = slot_of(&p.client);
  unsigned w = static_cast<unsigned>(p.client.getpeer());
  EXPECT_EQ(15u, w >> 24);
  EXPECT_EQ(static_cast<unsigned>(cs - p.a.m_host->peers), (w >> 16) & 0xFF);
  EXPECT_EQ(3u, (w >> 8) & 0xFF);
  EXPECT_EQ(32u, w & 0xFF);
  w = static_cast<unsigned>(server->getpeer());
  EXPECT_EQ(3u, (w >> 8) & 0xFF);
  EXPECT_EQ(32u, w & 0xFF);

  EXPECT_EQ(static_cast<int>(cs->mtu) - 24, p.client.getmss());
  EXPECT_EQ(1276, p.client.getmss());
  EXPECT_GT(p.client.getsndbuf(), 0);
  EXPECT_EQ(1, p.client.sendable());
  EXPECT_EQ(0, server->readable());
  EXPECT_EQ(0, p.client.bind(nullptr, 0));
  EXPECT_EQ(0, p.client.shutdown(SHUT_RDWR));
}

TEST(SUITE(Pair), MessagesKeepTheirBytesAndLengthTurnsNative) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  auto m = message(24, 7);
  EXPECT_EQ(0x00, m[0]);
  EXPECT_EQ(0x18, m[1]);
  ASSERT_EQ(24, p.client.send(chars(m), 24, 0));
  void* out = nullptr;
  ASSERT_EQ(24, UdpPair::read_one(p.server, &p.client, &out));
  uint16_t len;
  memcpy(&len, out, 2);
  EXPECT_EQ(24, len);
  EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, m.data() + 2, 22));
  EXPECT_EQ(out, static_cast<void*>(p.server->pmsgHdr));
  free(out);

  // sendpacket and sendvector (the gathered packet's length).
  auto big = message(5000, 8, 3);
  ASSERT_EQ(5000, p.server->sendpacket(chars(big), 5000, 0));
  auto v = message(1300, 9, 4);
  RudpBuffer bufs[2] = {{v.data(), 13}, {v.data() + 13, 1287}};
  int vr = -1;
  ASSERT_TRUE(wait_until([&] {
    p.client.readable();
    return (vr = p.server->sendvector(bufs, 2, 0)) > 0;
  }));
  EXPECT_EQ(1300, vr);
  ASSERT_EQ(5000, UdpPair::read_one(&p.client, p.server, &out));
  EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, big.data() + 2, 4998));
  free(out);
  ASSERT_EQ(1300, UdpPair::read_one(&p.client, p.server, &out));
  EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, v.data() + 2, 1298));
  free(out);

  // recv copies at most the caller's buffer.
  auto r = message(100, 1);
  ASSERT_EQ(100, p.client.send(chars(r), 100, 0));
  char small[10];
  int got = -1;
  ASSERT_TRUE(wait_until([&] {
    p.client.readable();
    return (got = p.server->recv(small, sizeof small, 0)) != -1;
  }));
  EXPECT_EQ(100, got);
  EXPECT_EQ(0, memcmp(small, r.data(), sizeof small));
}

TEST(SUITE(Pair), SendResultsFollowTheSlotState) {
  UdpPair p;
  sockaddr_in to = loopback(p.portB);
  auto m = message(1000, 2);
  // Not connected yet: refused without the lock.
  EXPECT_EQ(-1, p.client.send(chars(m), 1000, 0));  // no slot at all
  ASSERT_EQ(0, p.client.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
#ifdef QEM_LOCK_CHECK
  unsigned long before = p.a.lockCount;
#endif
  EXPECT_EQ(-1, p.client.send(chars(m), 1000, 0));
  RudpBuffer one = {m.data(), m.size()};
  EXPECT_EQ(-1, p.client.sendvector(&one, 1, 0));
#ifdef QEM_LOCK_CHECK
  EXPECT_EQ(before, p.a.lockCount);  // neither took the lock
#endif
  ASSERT_TRUE(wait_until([&] {
    if (!p.server) p.server = p.listener.accept(nullptr, nullptr);
    return p.client.connect_state() == 1 && p.server;
  }));

  // Connected: whole messages until the send window is full.
  int r = 0, taken = 0;
  for (int i = 0; i < 10000 && (r = p.client.send(chars(m), 1000, 0)) == 1000; ++i) ++taken;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(-1, r);  // no room: not taken, offered again later
  EXPECT_EQ(0, p.client.sendable());
  EXPECT_EQ(0u, locked(p.a, [&] { return rudp_peer_send_buffer(slot_of(&p.client)); }));
  EXPECT_EQ(0, p.client.getsndbuf());

  // The far end reads: room again.
  int read = 0;
  ASSERT_TRUE(wait_until([&] {
    void* out = nullptr;
    if (p.server->recvpacket(&out) > 0) {
      free(out);
      ++read;
    }
    return p.client.sendable() == 1 && read == taken;
  }));

  // Closing: a closing slot reads 0 at once, a closed one refuses with -13.
  EXPECT_EQ(0, p.client.close());
  void* out = nullptr;
  EXPECT_EQ(0, p.client.recvpacket(&out));
  ASSERT_TRUE(wait_until([&] {
    int s = p.server->recvpacket(&out);
    p.client.readable();
    return s == 0;
  }));
  EXPECT_EQ(-1, p.server->connect_state());
  EXPECT_EQ(-1, p.server->readable());
  EXPECT_EQ(-1, p.server->sendable());
  EXPECT_EQ(-13, p.server->send(chars(m), 1000, 0));
  EXPECT_EQ(-13, p.server->sendpacket(chars(m), 1000, 0));
  EXPECT_EQ(-13, p.server->sendvector(&one, 1, 0));
  EXPECT_EQ(0, p.server->recv(reinterpret_cast<char*>(m.data()), 10, 0));
  EXPECT_EQ(0, p.server->close());
}

TEST(SUITE(Host), FullHostBusyPortAndSleep) {
  // A host whose slots are all in use refuses another connect.
  PHOST h;
  uint16_t port = bind_host(h, 2);
  ASSERT_NE(0, port);
  PSOCKET_UDP s1, s2, s3;
  sockaddr_in to = loopback(free_port(SOCK_DGRAM));
  for (PSOCKET_UDP* s : {&s1, &s2, &s3}) s->socket(&h, 0, 0, 0);
  EXPECT_EQ(0, s1.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_EQ(0, s2.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_EQ(-1, s3.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
  EXPECT_EQ(nullptr, s3.m_peer);
  EXPECT_EQ(0, s3.close());  // no slot: nothing to do

  // The port is taken: no host, none kept.
  PHOST busy;
  sockaddr_in same = loopback(port);
  EXPECT_EQ(-1, busy.bind(reinterpret_cast<sockaddr*>(&same), sizeof same, 4));
  EXPECT_EQ(nullptr, busy.m_host);
  busy.sleep(1);  // without a host: a plain pause
  busy.usleep(10);
  busy.close();   // nothing to destroy
  s1.close();
  s2.close();
  h.close();
  EXPECT_EQ(nullptr, h.m_host);
}

// The console's status word of a socket in slot 3 whose set-up is under way:
// bytes 15, 3, 1 (CONNECTING), 32 (seized), most significant first.
TEST(SUITE(Host), StatusWordNamesSlotStateAndMarks) {
  PHOST h;
  ASSERT_NE(0, bind_host(h, 8));
  sockaddr_in to = loopback(free_port(SOCK_DGRAM));
  PSOCKET_UDP s[4];
  for (PSOCKET_UDP& x : s) {
    x.socket(&h, 0, 0, 0);
    ASSERT_EQ(0, x.connect(reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  EXPECT_EQ(3, slot_of(&s[3]) - h.m_host->peers);
  EXPECT_EQ(0x0F030120, s[3].getpeer());
  EXPECT_EQ(0x0F000120, s[0].getpeer());
  for (PSOCKET_UDP& x : s) x.close();
  h.close();
  psmutex_uninit(&h.mutex);
}

TEST(SUITE(Host), SleepEndsAtOnceWhileAPacketWaits) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  auto m = message(30, 1);
  ASSERT_EQ(30, p.client.send(chars(m), 30, 0));
  ASSERT_TRUE(wait_until([&] {
    p.client.readable();
    return p.server->readable() == 1;
  }));
  auto t0 = std::chrono::steady_clock::now();
  p.server->sleep(900);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 450);  // generous: "at once", far below the 900 asked
  void* out = nullptr;
  EXPECT_EQ(30, p.server->recvpacket(&out));
  free(out);
}

// A socket whose slot was reset under it (the far end went away) keeps the
// slot out of use until it closes it: a new connection never lands in it.
TEST(SUITE(Regression), StaleSocketNeverSeesAnotherConnection) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  RudpPeer* stale = slot_of(&p.client);
  // The far end disconnects; the client's slot ends up DISCONNECTED.
  ASSERT_EQ(0, p.server->close());
  void* out = nullptr;
  ASSERT_TRUE(wait_until([&] {
    p.server->readable();
    return p.client.connect_state() == -1;
  }));
  EXPECT_EQ(0, p.client.recvpacket(&out));
  EXPECT_NE(0u, stale->stateExtra & RUDP_PEER_STATE_EXTRA_SEIZED);

  // A third host connects to host A, whose first slot is the stale one.
  PHOST c;
  uint16_t portC = bind_host(c);
  ASSERT_NE(0, portC);
  PSOCKET_UDP listenA, fromC;
  listenA.socket(&p.a, 0, 0, 0);
  listenA.listen(8);
  fromC.socket(&c, 0, 0, 0);
  sockaddr_in toA = loopback(p.portA);
  ASSERT_EQ(0, fromC.connect(reinterpret_cast<sockaddr*>(&toA), sizeof toA));
  PSOCKET* inA = nullptr;
  ASSERT_TRUE(wait_until([&] {
    if (!inA) inA = listenA.accept(nullptr, nullptr);
    return fromC.connect_state() == 1 && inA;
  }));
  EXPECT_NE(stale, slot_of(inA));
  auto m = message(40, 5);
  ASSERT_EQ(40, fromC.send(chars(m), 40, 0));
  ASSERT_EQ(40, UdpPair::read_one(inA, &fromC, &out));
  free(out);
  // The stale socket sees nothing of it and its close leaves it alone.
  EXPECT_EQ(-1, p.client.readable());
  EXPECT_EQ(0, p.client.recvpacket(&out));
  EXPECT_EQ(0, p.client.close());
  EXPECT_EQ(0u, stale->stateExtra & RUDP_PEER_STATE_EXTRA_SEIZED);  // now reusable
  ASSERT_EQ(40, fromC.send(chars(m), 40, 0));
  ASSERT_EQ(40, UdpPair::read_one(inA, &fromC, &out));
  free(out);
  EXPECT_EQ(1, inA->connect_state());
  fromC.close();
  inA->close();
  delete inA;
  c.close();
}

// A host closed while a connection's DISCONNECT still waits behind data the
// send window holds back (the far end stopped acknowledging, the time-outs
// shrank the window): the far end is told all the same and drops the
// connection, instead of keeping it until its own time-outs run out.
TEST(SUITE(Regression), ClosingTheHostTellsTheFarEnd) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  auto m = message(1000, 2);
  while (p.client.send(chars(m), 1000, 0) == 1000) {
  }
  // Host B reads nothing: host A's first time-out puts its data back.
  RudpPeer* c = slot_of(&p.client);
  ASSERT_TRUE(wait_until([&] {
    p.client.sendable();
    return locked(p.a, [&] { return !rudp_list_empty(&c->outgoingReliableCommands); });
  }));
  ASSERT_EQ(0, p.client.close());
  ASSERT_EQ(RUDP_PEER_STATE_DISCONNECTING, c->state);
  ASSERT_FALSE(rudp_list_empty(&c->outgoingReliableCommands)) << "the DISCONNECT left with the close";
  p.a.close();
  // The server reads what arrived and then sees the connection gone.
  EXPECT_TRUE(wait_until([&] {
    void* out = nullptr;
    if (p.server->recvpacket(&out) > 0) free(out);
    return p.server->connect_state() == -1;
  }));
}

// Data nobody reads (another channel, or a connection nobody accepts) must
// not stop the host: the accepted connection keeps exchanging messages.
TEST(SUITE(Regression), UnreadDataCannotStallTheHost) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  // A reliable packet on channel 0 towards host B.
  locked(p.a, [&] {
    RudpPacket* pk = rudp_packet_create("zz", 2, RUDP_PACKET_FLAG_RELIABLE);
    return rudp_peer_send(slot_of(&p.client), 0, pk);
  });
  // A connection to host B that B's listener is never asked to accept,
  // carrying a message.
  PHOST c;
  ASSERT_NE(0, bind_host(c));
  PSOCKET_UDP fromC;
  fromC.socket(&c, 0, 0, 0);
  sockaddr_in toB = loopback(p.portB);
  ASSERT_EQ(0, fromC.connect(reinterpret_cast<sockaddr*>(&toB), sizeof toB));
  auto m = message(60, 3);
  ASSERT_TRUE(wait_until([&] {
    p.server->readable();  // host B moves
    return fromC.connect_state() == 1;
  }));
  ASSERT_EQ(60, fromC.send(chars(m), 60, 0));

  // Both directions of the accepted connection go on working.
  void* out = nullptr;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    fromC.readable();
    auto a = message(200 + i, 4, i);
    ASSERT_EQ(200 + i, p.client.send(chars(a), 200 + i, 0));
    ASSERT_EQ(200 + i, UdpPair::read_one(p.server, &p.client, &out));
    EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, a.data() + 2, a.size() - 2));
    free(out);
    ASSERT_EQ(200 + i, p.server->send(chars(a), 200 + i, 0));
    ASSERT_EQ(200 + i, UdpPair::read_one(&p.client, p.server, &out));
    free(out);
  }
  // The channel-0 packet was taken and dropped.
  EXPECT_EQ(nullptr, locked(p.b, [&] { return rudp_peer_peek(slot_of(p.server), 0); }));
  // Host B's wait also keeps moving: the unaccepted connection's message is
  // still there to be accepted and read.
  p.b.sleep(5);
  PSOCKET* late = p.listener.accept(nullptr, nullptr);
  ASSERT_NE(nullptr, late);
  ASSERT_EQ(60, UdpPair::read_one(late, &fromC, &out));
  free(out);
  late->close();
  delete late;
  fromC.close();
  c.close();
}

// The host's own wait also drops packets on channels nobody reads.
TEST(SUITE(Regression), HostSleepDropsOtherChannels) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  locked(p.a, [&] {
    RudpPacket* pk = rudp_packet_create("zzzz", 4, RUDP_PACKET_FLAG_RELIABLE);
    return rudp_peer_send(slot_of(&p.client), 0, pk);
  });
  RudpPeer* sb = slot_of(p.server);
  // Only the two hosts' waits move the traffic now.
  ASSERT_TRUE(wait_until([&] {
    p.a.sleep(1);
    p.b.sleep(1);
    return locked(p.b, [&] { return sb->channels && sb->channels[0].incomingReliableSequenceNumber >= 1; });
  }));
  EXPECT_EQ(nullptr, locked(p.b, [&] { return rudp_peer_peek(sb, 0); }));
  auto m = message(33, 2);
  ASSERT_EQ(33, p.client.send(chars(m), 33, 0));
  ASSERT_TRUE(wait_until([&] {
    p.a.sleep(1);
    p.b.sleep(1);
    return locked(p.b, [&] { return rudp_peer_peek(sb, 1) != nullptr; });
  }));
  void* out = nullptr;
  EXPECT_EQ(33, p.server->recvpacket(&out));
  free(out);
}

TEST(SUITE(Regression), MalformedPacketsAreRefused) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  struct Case {
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> bad = {
      {{0x00}},                    // one byte
      {{0x00, 0x03, 0x01}},        // shorter than a header
      {{0x00, 0x02, 0x01, 0x05}},  // length field says 2
      {message(10, 1)},            // length field says 20 (patched below)
      {message(40, 1)},            // length field says 39 (patched below)
  };
  bad[3].bytes[1] = 20;
  bad[4].bytes[1] = 39;
  void* out = nullptr;
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = bad[i].bytes;
    ASSERT_EQ(static_cast<int>(b.size()), p.client.send(chars(b), static_cast<int>(b.size()), 0));
    out = nullptr;
    EXPECT_EQ(-14, UdpPair::read_one(p.server, &p.client, &out));
    EXPECT_EQ(nullptr, out);  // freed, never handed out (leak check)
  }
  auto good = message(4, 6);
  ASSERT_EQ(4, p.client.send(chars(good), 4, 0));
  ASSERT_EQ(4, UdpPair::read_one(p.server, &p.client, &out));
  free(out);
}

#ifdef QEM_LOCK_CHECK

// Every operation of both forms' interface on the reliable-UDP form, and of
// PHOST, under the lock checks: any call into the transport without the
// lock, or any locking operation entered with it, ends the process.
TEST(PsocketLockDiscipline, AllOperations) {
  UdpPair p;
  sockaddr_in to = loopback(p.portB);
  sockaddr_in x{};
  int xl = sizeof x;
  PSOCKET* s = &p.client;
  EXPECT_EQ(s, s->socket(&p.a, AF_INET, SOCK_DGRAM, 0));                      // 0
  EXPECT_EQ(0, s->bind(nullptr, 0));                                          // 1
  EXPECT_EQ(0, p.listener.listen(8));                                         // 2
  EXPECT_EQ(nullptr, p.listener.accept(nullptr, nullptr));                    // 3
  EXPECT_EQ(0, s->connect(reinterpret_cast<sockaddr*>(&to), sizeof to));      // 4
  ASSERT_TRUE(wait_until([&] {
    if (!p.server) p.server = p.listener.accept(nullptr, nullptr);
    return s->connect_state() == 1 && p.server;                               // 17
  }));
  PSOCKET_UDP relayed;
  relayed.socket(&p.a, 0, 0, 0);
  // Host B relays towards a port nobody serves.
  sockaddr_in relay = loopback(p.portB);
  sockaddr_in dest = loopback(free_port(SOCK_DGRAM));
  EXPECT_EQ(0, relayed.connect_relay(reinterpret_cast<sockaddr*>(&dest), sizeof dest,
                                     reinterpret_cast<sockaddr*>(&relay), sizeof relay));  // 5
  EXPECT_EQ(0, s->getpeername(reinterpret_cast<sockaddr*>(&x), &xl));         // 7
  EXPECT_EQ(0, s->getsockname(reinterpret_cast<sockaddr*>(&x), &xl));         // 8
  EXPECT_EQ(0, p.listener.getsockname(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(0, s->getexternalname(reinterpret_cast<sockaddr*>(&x), &xl));     // 9
  EXPECT_EQ(0, s->shutdown(0));                                               // 10
  EXPECT_EQ(1, s->sendable());                                                // 11
  EXPECT_EQ(0, p.server->readable());                                         // 12
  auto m = message(16, 1);
  EXPECT_EQ(16, s->send(chars(m), 16, 0));                                    // 13
  EXPECT_EQ(16, s->sendpacket(chars(m), 16, 0));                              // 14
  RudpBuffer v[2] = {{m.data(), 4}, {m.data() + 4, 12}};
  EXPECT_EQ(16, s->sendvector(v, 2, 0));                                      // 15
  void* out = nullptr;
  EXPECT_EQ(16, UdpPair::read_one(p.server, s, &out));                        // 16
  free(out);
  char b[32];
  int n = -1;
  ASSERT_TRUE(wait_until([&] { s->readable(); return (n = p.server->recv(b, sizeof b, 0)) != -1; }));  // 18
  EXPECT_EQ(16, n);
  EXPECT_EQ(17, s->gettype());                                                // 19
  EXPECT_EQ(15, s->getpeer() >> 24);                                          // 20
  EXPECT_GE(s->getsockfd(), 0);                                               // 21
  s->sleep(1);                                                                // 22
  s->usleep(10);                                                              // 23
  EXPECT_EQ(1276, s->getmss());                                               // 24
  EXPECT_GE(s->getsndbuf(), 0);                                               // 25
  EXPECT_EQ(0, relayed.close());
  EXPECT_EQ(0, s->close());                                                   // 6
  p.a.sleep(2);
  p.b.sleep(2);
  p.server->close();
}

TEST(PsocketLockDiscipline, ChecksFire) {
  PHOST h;
  ASSERT_NE(0, bind_host(h));
  PSOCKET_UDP s;
  s.socket(&h, 0, 0, 0);
  s.listen(8);
  // A locking operation entered with the lock already held.
  EXPECT_DEATH(
      {
        h.lock("test");
        s.accept(nullptr, nullptr);
      },
      "lock check: lock already held on entry in accept");
  EXPECT_DEATH(
      {
        h.lock("test");
        h.sleep(1);
      },
      "lock check: lock already held on entry in PHOST::sleep");
  // A transport entry without the lock.
  EXPECT_DEATH(h.assert_held("rudp_host_service"), "lock check: host entered without its lock");
  // Another thread holding the lock is not this thread holding it.
  h.lock("test");
  bool heldElsewhere = true;
  std::thread t([&] { heldElsewhere = h.lockHeld && !pthread_equal(h.lockOwner, pthread_self()); });
  t.join();
  h.unlock();
  EXPECT_TRUE(heldElsewhere);
  h.close();
}

// Hosts driven from different threads at once, and a host handed from one
// thread to another: the lock and the transport's state keep them apart
// (this is the test to run under ThreadSanitizer).
TEST(PsocketLockDiscipline, HostsOnSeveralThreads) {
  UdpPair p;
  ASSERT_TRUE(p.open());
  const int kMessages = 300;
  std::atomic<bool> senderDone{false};
  // Sends n messages, then keeps its host moving until the far end has
  // acknowledged every byte of them. getsndbuf does not service the host,
  // so the wait pumps on every turn: a send window that the last message
  // left full only empties as the acknowledgements are read.
  auto sender = [&](PSOCKET* s, int n, bool* acknowledged) {
    int sent = 0;
    while (sent < n) {
      auto m = message(1000, 1, sent);
      if (s->sendpacket(chars(m), 1000, 0) == 1000)
        ++sent;
      else
        s->sleep(1);
    }
    *acknowledged = wait_until(
        [&] {
          s->sleep(1);
          return locked(*s->m_HOST, [&] {
            RudpPeer* slot = slot_of(s);
            return slot->reliableDataInTransit == 0 && slot->reliableDataInOutgoing == 0;
          });
        },
        30000);
    senderDone = true;
  };
  // Reads until it has n messages, each the one sent in its place, and keeps
  // its host moving until the sender is done: an acknowledgement that went
  // astray must be answered again.
  auto receiver = [&](PSOCKET* s, int n, int* got, int* wrong) {
    wait_until(
        [&] {
          void* out = nullptr;
          int r = s->recvpacket(&out);
          if (r > 0) {
            auto m = message(1000, 1, static_cast<unsigned>(*got));
            if (r != 1000 || memcmp(static_cast<char*>(out) + 2, m.data() + 2, 998) != 0) ++*wrong;
            ++*got;
            free(out);
          } else {
            s->sleep(1);
          }
          return *got >= n && senderDone;
        },
        30000);
  };
  for (int half = 0; half < 2; ++half) {
    SCOPED_TRACE(half == 0 ? "client sends" : "hosts handed over: server sends");
    // The second time both hosts go to new threads, the other way round.
    PSOCKET* from = half == 0 ? static_cast<PSOCKET*>(&p.client) : p.server;
    PSOCKET* to = half == 0 ? p.server : static_cast<PSOCKET*>(&p.client);
    int got = 0, wrong = 0;
    bool acknowledged = false;
    senderDone = false;
    std::thread ts([&] { sender(from, kMessages, &acknowledged); });
    std::thread tr([&] { receiver(to, kMessages, &got, &wrong); });
    ts.join();
    tr.join();
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(kMessages, got);
    EXPECT_EQ(0, wrong);
  }
}

#endif  // QEM_LOCK_CHECK

}  // namespace
