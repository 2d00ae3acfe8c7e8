// TCP form of PSOCKET: framing, send tail, readiness, connect and teardown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psocket.h"
#include "wait_until.h"

namespace {

// Counts the framing's allocations; can be told to fail them.
int g_allocs = 0;
// When set, counting_alloc still counts the call but returns nullptr, so a test can see a failed
// allocation and also check that one was attempted.
bool g_failAlloc = false;
// Stands in for psocket_alloc. Every request increments g_allocs, failed ones included, so a count
// of zero proves the framing never asked for memory.
void* counting_alloc(size_t n) {
  ++g_allocs;
  if (g_failAlloc) return nullptr;
  return malloc(n);
}

// Installs counting_alloc into psocket_alloc for one scope and clears both counters. The
// destructor puts malloc back and clears the failure flag, so a test that fails mid-scope does not
// leave later allocations failing.
struct AllocHook {
  AllocHook() {
    g_allocs = 0;
    g_failAlloc = false;
    psocket_alloc = counting_alloc;
  }
  ~AllocHook() {
    psocket_alloc = malloc;
    g_failAlloc = false;
  }
};

// Builds a framed message: bytes 0–1 hold the total length big-endian (300 gives 0x01, 0x2C), byte
// 2 is 1, byte 3 is the type, and the body is a pattern. The guards let totals of 2 or 3 produce
// bare prefixes.
std::vector<unsigned char> message(size_t total, unsigned char type, unsigned seed = 1) {
  std::vector<unsigned char> m(total);
  m[0] = static_cast<unsigned char>(total >> 8);
  m[1] = static_cast<unsigned char>(total);
  if (total > 2) m[2] = 1;
  if (total > 3) m[3] = type;
  // The body depends on seed and index, so two messages of one length still differ. For seed 1,
  // byte 4 is 131 + 28 = 159.
  for (size_t i = 4; i < total; ++i) m[i] = static_cast<unsigned char>(seed * 131 + i * 7);
  return m;
}

// Loops because write may take fewer bytes than asked. ASSERT_GT fails the test on zero or an
// error, but it only returns from this helper, so the caller goes on.
void write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    ASSERT_GT(r, 0) << strerror(errno);
    c += r;
    n -= static_cast<size_t>(r);
  }
}

// A PSOCKET on one end of a stream socket pair; the test writes the other.
class PsocketTcpFraming : public ::testing::Test {
 protected:
  // Only the tested end is non-blocking, so recvpacket reports "nothing yet" instead of waiting.
  // The peer stays blocking, so write_all finishes.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    sock.m_sockfd = sv[0];
    peer = sv[1];
  }
  // Closes only the peer. A test that closes it itself sets peer to -1 so it is not closed twice.
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }
  int recv(void** out) { return sock.recvpacket(out); }
  void put(const std::vector<unsigned char>& b) { write_all(peer, b.data(), b.size()); }

  PSOCKET sock;
  int peer = -1;
};

// The return codes traced here are: -12 for nothing new, -11 for one length byte held, -10 for a
// prefix complete and the body in progress, and the message length once it is whole. A call that
// finds no new bytes leaves stat as it was.
TEST_F(PsocketTcpFraming, PrefixByteByByteThenTricklingBody) {
  auto m = message(7, 42);
  void* out = nullptr;
  EXPECT_EQ(-12, recv(&out));
  write_all(peer, &m[0], 1);
  EXPECT_EQ(-11, recv(&out));
  EXPECT_EQ(-11, sock.stat);
  EXPECT_EQ(-12, recv(&out));  // nothing more yet: state unchanged
  EXPECT_EQ(-11, sock.stat);
  write_all(peer, &m[1], 1);
  EXPECT_EQ(-10, recv(&out));
  for (size_t i = 2; i + 1 < m.size(); ++i) {
    write_all(peer, &m[i], 1);
    EXPECT_EQ(-10, recv(&out)) << i;
    EXPECT_EQ(-12, recv(&out));
  }
  write_all(peer, &m.back(), 1);
  ASSERT_EQ(7, recv(&out));
  unsigned char* got = static_cast<unsigned char*>(out);
  uint16_t len;
  memcpy(&len, got, 2);
  // The handed-out length field is in host order: the wire bytes 0x00, 0x07 must read back as the
  // number 7 through a plain uint16_t copy.
  EXPECT_EQ(7, len);  // host order
  EXPECT_EQ(0, memcmp(got + 2, m.data() + 2, 5));
  EXPECT_EQ(0, sock.stat);
  free(out);
}

// The first call only completes the prefix (-10) and the second hands out the message. The 4-byte
// message that shared the segment must survive as the next -10 and then 4.
TEST_F(PsocketTcpFraming, BufferedMessageTakesTwoCallsAndTwoInOneSegment) {
  auto a = message(300, 5, 1);
  auto b = message(4, 9, 2);
  // 65535 is the largest total a 16-bit length field can hold.
  auto c = message(65535, 20, 3);
  std::vector<unsigned char> seg = a;
  seg.insert(seg.end(), b.begin(), b.end());
  put(seg);
  void* out = nullptr;
  EXPECT_EQ(-10, recv(&out));
  ASSERT_EQ(300, recv(&out));
  EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, a.data() + 2, 298));
  free(out);
  EXPECT_EQ(-10, recv(&out));
  ASSERT_EQ(4, recv(&out));
  EXPECT_EQ(9, static_cast<unsigned char*>(out)[3]);
  free(out);
  EXPECT_EQ(-12, recv(&out));

  // The largest message, read across as many calls as the stream needs.
  size_t sent = 0;
  int r = 0;
  // The peer sends with MSG_DONTWAIT, so a full socket buffer does not block the test before
  // recvpacket drains it. Sending and reading alternate until the whole message is handed out,
  // with an iteration bound as a guard.
  for (int i = 0; i < 100000 && r <= 0; ++i) {
    if (sent < c.size()) {
      ssize_t n = ::send(peer, c.data() + sent, c.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    r = recv(&out);
    ASSERT_TRUE(r == -10 || r == -12 || r == 65535) << r;
  }
  ASSERT_EQ(65535, r);
  EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, c.data() + 2, c.size() - 2));
  free(out);
}

// Of the 100 bytes, 40 arrive before end of stream. The first call takes the 2-byte prefix and the
// second the 38 body bytes, so ilen counts all 40, prefix included.
TEST_F(PsocketTcpFraming, EndOfStreamInTheMiddleOfABody) {
  auto m = message(100, 3);
  write_all(peer, m.data(), 40);
  ::close(peer);
  peer = -1;
  void* out = nullptr;
  EXPECT_EQ(-10, recv(&out));
  EXPECT_EQ(-10, recv(&out));  // 38 body bytes
  EXPECT_EQ(40, sock.ilen);
  EXPECT_EQ(-13, recv(&out));
  EXPECT_EQ(-10, sock.stat);    // the partial message is kept...
  EXPECT_NE(nullptr, sock.pmsg);
  EXPECT_EQ(40, sock.ilen);
  EXPECT_EQ(-13, recv(&out));   // ...and freed by the destructor (leak check)
}

// Declared totals 0 to 3 are shorter than the 4 header bytes that message() writes. Each is
// refused with -14 before any allocation. The refusal sticks: a valid message written after it is
// still answered with -14 and nothing is handed out.
TEST_F(PsocketTcpFraming, ShortPrefixesAreRefusedForGood) {
  for (int prefix : {0, 1, 2, 3}) {
    SCOPED_TRACE(prefix);
    AllocHook hook;
    PSOCKET s;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    s.m_sockfd = sv[0];
    unsigned char p[2] = {0, static_cast<unsigned char>(prefix)};
    write_all(sv[1], p, 2);
    void* out = nullptr;
    EXPECT_EQ(-14, s.recvpacket(&out));
    EXPECT_EQ(0, g_allocs);
    auto good = message(8, 1);
    write_all(sv[1], good.data(), good.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(-14, s.recvpacket(&out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, g_allocs);
    ::close(sv[1]);
  }
}

// A failed allocation for the body yields -9, and the state stays -9 even after allocation works
// again.
TEST_F(PsocketTcpFraming, NoMemoryForTheMessageStopsTheFraming) {
  AllocHook hook;
  g_failAlloc = true;
  put(message(10, 1));
  void* out = nullptr;
  EXPECT_EQ(-9, recv(&out));
  g_failAlloc = false;
  EXPECT_EQ(-9, recv(&out));
  EXPECT_EQ(nullptr, out);
}

// The framing's lines on standard output, byte for byte: the type is byte 3
// printed as a signed byte, the send line reads the message's own length
// field, and calls that hand nothing out print nothing but the one line for a
// split prefix.
TEST_F(PsocketTcpFraming, DiagnosticLinesOnStandardOutput) {
  // Type 0xC8 is 200, which printed as a signed byte is 200 − 256 = -56. Stdout is flushed first
  // so that earlier buffered text does not land in the capture.
  auto m = message(5, 0xC8);
  void* out = nullptr;
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(-12, recv(&out));
  write_all(peer, &m[0], 1);
  EXPECT_EQ(-11, recv(&out));
  EXPECT_EQ(-12, recv(&out));
  write_all(peer, &m[1], 1);
  EXPECT_EQ(-10, recv(&out));
  write_all(peer, &m[2], 3);
  ASSERT_EQ(5, recv(&out));
  free(out);
  // A message whose length field (0x0102) is not the length handed in.
  auto odd = message(10, 1);
  // The length field now reads 0x0102 = 258 while 10 bytes are handed in. The expected line shows
  // that sendpacket prints the field and returns the length it was given.
  odd[0] = 0x01;
  odd[1] = 0x02;
  EXPECT_EQ(10, sock.sendpacket(reinterpret_cast<char*>(odd.data()), 10, 0));
  auto big = message(300, 4);
  EXPECT_EQ(300, sock.sendpacket(reinterpret_cast<char*>(big.data()), 300, 0));
  std::fflush(stdout);
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "INCOMPLETE headerEEEEEEEEEEEEEE\n"
      "TCP:recvpacket:MSG:len=5:msgType=-56\n"
      "TCP:sendpacket:full=10:msgLen=258\n"
      "TCP:sendpacket:full=300:msgLen=300\n",
      text);
}

// readable() is a slot: a socket whose readiness test says "ready" while the
// receive call finds nothing must report "nothing yet", not a failure.
class AlwaysReadable : public PSOCKET {
 public:
  // Forces recvpacket past its readiness test onto a receive call that finds an empty non-blocking
  // socket.
  int readable() override { return 1; }
};

// Whether one length byte or the prefix is held, a receive that finds nothing must return -12 and
// keep stat, not reset the framing or report an error.
TEST(PsocketTcpRecv, WouldBlockIsNothingYet) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  AlwaysReadable s;
  s.m_sockfd = sv[0];
  void* out = nullptr;
  EXPECT_EQ(-12, s.recvpacket(&out));
  EXPECT_EQ(0, s.stat);
  unsigned char one = 0;
  write_all(sv[1], &one, 1);
  EXPECT_EQ(-11, s.recvpacket(&out));
  EXPECT_EQ(-12, s.recvpacket(&out));
  EXPECT_EQ(-11, s.stat);
  auto m = message(6, 2);
  write_all(sv[1], m.data() + 1, 1);
  EXPECT_EQ(-10, s.recvpacket(&out));
  EXPECT_EQ(-12, s.recvpacket(&out));
  EXPECT_EQ(-10, s.stat);
  write_all(sv[1], m.data() + 2, 4);
  EXPECT_EQ(6, s.recvpacket(&out));
  free(out);
  ::close(sv[1]);
}

// --- TCP on loopback ---------------------------------------------------

struct Listener {
  // Binds loopback port 0 so the system picks a free port. getsockname then writes the chosen port
  // back into addr, which clients connect to.
  PSOCKET sock;
  sockaddr_in addr{};
  Listener() {
    EXPECT_EQ(&sock, sock.socket(nullptr, AF_INET, SOCK_STREAM, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(0, sock.bind(reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, sock.listen(8));
    int len = sizeof addr;
    EXPECT_EQ(0, sock.getsockname(reinterpret_cast<sockaddr*>(&addr), &len));
  }
};

// accept with nothing pending returns nullptr. socket with all zeros gives the TCP form: gettype
// reports 6, the TCP protocol number. connect returns 0 at once, and connect_state leaves 0 once
// the connection is set up, 1 meaning connected.
TEST(PsocketTcpConnect, ConnectAcceptAndReadiness) {
  Listener l;
  sockaddr_in a{};
  int alen = sizeof a;
  EXPECT_EQ(nullptr, l.sock.accept(reinterpret_cast<sockaddr*>(&a), &alen));  // nothing waiting

  PSOCKET c;
  ASSERT_EQ(&c, c.socket(nullptr, 0, 0, 0));
  EXPECT_EQ(6, c.gettype());
  EXPECT_EQ(0, c.connect(reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr));
  int st = 0;
  ASSERT_TRUE(wait_until([&] { return (st = c.connect_state()) != 0; }));
  EXPECT_EQ(1, st);

  PSOCKET* s = nullptr;
  ASSERT_TRUE(wait_until([&] {
    alen = sizeof a;
    return (s = l.sock.accept(reinterpret_cast<sockaddr*>(&a), &alen)) != nullptr;
  }));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.sin_addr.s_addr);
  // The accepted socket comes back non-blocking and without a host or peer object.
  EXPECT_TRUE(::fcntl(s->getsockfd(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(nullptr, s->m_host);
  EXPECT_EQ(nullptr, s->m_peer);

  // Fixed answers of the TCP form.
  EXPECT_EQ(-1, c.connect_relay(nullptr, 0, nullptr, 0));
  sockaddr_in x{};
  int xl = sizeof x;
  EXPECT_EQ(-1, c.getexternalname(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(0, c.getpeer());
  EXPECT_EQ(1440, c.getmss());
  EXPECT_EQ(1440, c.getsndbuf());
  xl = sizeof x;
  EXPECT_EQ(0, c.getpeername(reinterpret_cast<sockaddr*>(&x), &xl));
  EXPECT_EQ(l.addr.sin_port, x.sin_port);

  EXPECT_EQ(1, c.sendable());
  EXPECT_EQ(0, s->readable());
  auto m = message(50, 7);
  EXPECT_EQ(50, c.sendpacket(reinterpret_cast<char*>(m.data()), 50, 0));
  ASSERT_TRUE(wait_until([&] { return s->readable() == 1; }));
  void* out = nullptr;
  int r = 0;
  ASSERT_TRUE(wait_until([&] { return (r = s->recvpacket(&out)) > 0; }));
  EXPECT_EQ(50, r);
  free(out);

  // close resets the descriptor to -1, and the far end then sees end of stream as -13.
  EXPECT_EQ(0, c.close());
  EXPECT_EQ(-1, c.getsockfd());
  ASSERT_TRUE(wait_until([&] { return (r = s->recvpacket(&out)) == -13; }));
  EXPECT_EQ(0, s->close());
  delete s;
}

// A port that was just bound and released has nobody listening. Refusal may show up at once as -1
// from connect, or later as connect_state -1.
TEST(PsocketTcpConnect, RefusedConnectReportsFailure) {
  // A port nobody listens on: bind a socket, take its port, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t al = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(fd);

  PSOCKET c;
  ASSERT_EQ(&c, c.socket(nullptr, 0, 0, 0));
  int r = c.connect(reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == 0) {
    int st = 0;
    ASSERT_TRUE(wait_until([&] { return (st = c.connect_state()) != 0; }));
    EXPECT_EQ(-1, st);
  } else {
    EXPECT_EQ(-1, r);
  }
}

// FD_SETSIZE + 100 lies beyond what an fd_set holds. The soft limit is raised to high + 10, capped
// at the hard limit. If it still cannot reach high, the high-descriptor part is skipped without
// failing.
TEST(PsocketTcpDescriptors, HighDescriptorNumbersAndDescriptorZero) {
  // Readiness tests on a descriptor beyond what select() can hold.
  rlimit rl{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  const int high = FD_SETSIZE + 100;
  if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
    rlimit want = rl;
    want.rlim_cur = std::min<rlim_t>(rl.rlim_max, high + 10);
    setrlimit(RLIMIT_NOFILE, &want);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur > static_cast<rlim_t>(high)) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Moves the socket to the high number, then closes the original so only the high descriptor
    // refers to it.
    ASSERT_EQ(high, ::dup2(sv[0], high));
    ::close(sv[0]);
    ::fcntl(high, F_SETFL, O_NONBLOCK);
    PSOCKET s;
    s.m_sockfd = high;
    EXPECT_EQ(0, s.readable());
    EXPECT_EQ(1, s.sendable());
    EXPECT_EQ(1, s.connect_state());
    auto m = message(5, 1);
    write_all(sv[1], m.data(), 5);
    EXPECT_EQ(1, s.readable());
    void* out = nullptr;
    EXPECT_EQ(-10, s.recvpacket(&out));
    EXPECT_EQ(5, s.recvpacket(&out));
    free(out);
    ::close(sv[1]);
  }

  // Descriptor 0 is a descriptor like any other.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  {
    PSOCKET z;
    EXPECT_EQ(&z, z.socket(nullptr, 0, 0, 0));
    EXPECT_EQ(0, z.getsockfd());
  }  // the destructor closes it
  errno = 0;
  EXPECT_EQ(-1, ::fcntl(0, F_GETFD));
  EXPECT_EQ(EBADF, errno);
  ASSERT_EQ(0, ::dup2(saved, 0));
  ::close(saved);
}

// Deleting the object with no close call must release its descriptor; the fcntl on the old number
// then fails with EBADF.
TEST(PsocketTcpDescriptors, DestructorReleasesEverything) {
  int fd;
  {
    PSOCKET* s = new PSOCKET(nullptr);
    ASSERT_EQ(s, s->socket(nullptr, 0, 0, 0));
    fd = s->getsockfd();
    PSOCKET* base = s;
    delete base;
  }
  errno = 0;
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

// --- the send tail ------------------------------------------------------

struct TcpPair {
  Listener l;
  PSOCKET c;
  PSOCKET* s = nullptr;
  // The small buffers are set before connecting. The receive size goes on the listening socket
  // because the accepted end does not exist yet.
  TcpPair(int sndbuf = 0, int rcvbuf = 0) {
    EXPECT_EQ(&c, c.socket(nullptr, 0, 0, 0));
    if (sndbuf) ::setsockopt(c.getsockfd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (rcvbuf) ::setsockopt(l.sock.getsockfd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    EXPECT_EQ(0, c.connect(reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr));
    EXPECT_TRUE(wait_until([&] { return c.connect_state() == 1; }));
    EXPECT_TRUE(wait_until([&] { return (s = l.sock.accept(nullptr, nullptr)) != nullptr; }));
  }
  // Only the accepted socket is heap-allocated; the client and listener are members and end with
  // the pair.
  ~TcpPair() { delete s; }
};

// With 4096-byte buffers the 65535-byte message does not fit. sendpacket still reports it whole
// and keeps the rest in pSndBuf/lenSndBuf. While that tail is pending, the next message must be
// refused (≤0), so the two messages never interleave on the stream.
TEST(PsocketTcpSend, TailGoesOutBeforeTheNextMessage) {
  TcpPair p(4096, 4096);
  ASSERT_NE(nullptr, p.s);
  auto a = message(65535, 1, 11);
  auto b = message(40000, 2, 12);
  // The reader pauses: the first message is taken whole by the socket even
  // though the system keeps only part of it.
  ASSERT_TRUE(wait_until([&] { return p.c.sendable() == 1; }));
  ASSERT_EQ(65535, p.c.sendpacket(reinterpret_cast<char*>(a.data()), 65535, 0));
  ASSERT_NE(nullptr, p.c.pSndBuf);
  EXPECT_GT(p.c.lenSndBuf, 0);
  int r = p.c.sendpacket(reinterpret_cast<char*>(b.data()), 40000, 0);
  EXPECT_LE(r, 0);  // not taken while the tail is pending

  // Now the reader reads; the writer offers the second message until taken.
  std::vector<std::vector<unsigned char>> got;
  bool bTaken = false;
  bool sawTailPendingRefusal = r <= 0;
  ASSERT_TRUE(wait_until(
      [&] {
        // The second message may be taken only when no tail was pending before the call. Once
        // taken, its own tail is pushed by a sendpacket with no data, while the reader collects
        // both messages.
        if (!bTaken) {
          bool pending = p.c.pSndBuf != nullptr;
          int rb = p.c.sendpacket(reinterpret_cast<char*>(b.data()), 40000, 0);
          if (rb == 40000) {
            EXPECT_FALSE(pending);
            bTaken = true;
          } else {
            EXPECT_LE(rb, 0);
            if (pending) sawTailPendingRefusal = true;
          }
        } else if (p.c.pSndBuf) {
          p.c.sendpacket(nullptr, 0, 0);  // pushes the tail of the second message
        }
        void* out = nullptr;
        int n = p.s->recvpacket(&out);
        if (n > 0) {
          auto* u = static_cast<unsigned char*>(out);
          got.emplace_back(u, u + n);
          free(out);
        }
        return got.size() == 2;
      },
      20000));
  EXPECT_TRUE(sawTailPendingRefusal);
  ASSERT_EQ(65535u, got[0].size());
  ASSERT_EQ(40000u, got[1].size());
  EXPECT_EQ(0, memcmp(got[0].data() + 2, a.data() + 2, a.size() - 2));
  EXPECT_EQ(0, memcmp(got[1].data() + 2, b.data() + 2, b.size() - 2));
}

// SIGPIPE is set to its default action, which ends the process. Closing the far end with 1000
// unread bytes resets the connection. The loop runs until send fails with EPIPE, and reaching the
// check alive shows the sends did not raise the signal.
TEST(PsocketTcpSend, WritingAfterThePeerClosedDoesNotKillTheProcess) {
  // The default action, whatever the test runner handed down: a send that
  // raised the signal would end this process.
  struct sigaction dfl {}, saved{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &dfl, &saved));
  TcpPair p;
  ASSERT_NE(nullptr, p.s);
  // Close the far end with unread data so that it resets the connection.
  auto m = message(1000, 1);
  ASSERT_EQ(1000, p.c.sendpacket(reinterpret_cast<char*>(m.data()), 1000, 0));
  ::usleep(10000);
  p.s->close();
  bool broken = false;  // a send met the broken connection
  for (int i = 0; i < 200 && !broken; ++i) {
    int r = p.c.sendpacket(reinterpret_cast<char*>(m.data()), 1000, 0);
    EXPECT_TRUE(r == 1000 || r <= 0);
    errno = 0;
    int r2 = p.c.send(reinterpret_cast<char*>(m.data()), 1000, 0);
    EXPECT_TRUE(r2 == 1000 || r2 == -1);
    if (r2 == -1 && errno == EPIPE) broken = true;
    ::usleep(1000);
  }
  EXPECT_TRUE(broken);  // still alive after EPIPE: no SIGPIPE
  sigaction(SIGPIPE, &saved, nullptr);
}

// With allocation failing, the unsent part of a 65535-byte message cannot be kept, so sendpacket
// returns -13 and the connection is closed. A later small send also gets -13, and the reader must
// see end of stream rather than a complete message.
TEST(PsocketTcpSend, TailThatCannotBeKeptClosesTheConnection) {
  TcpPair p(4096, 4096);
  ASSERT_NE(nullptr, p.s);
  auto a = message(65535, 1, 3);
  AllocHook hook;
  g_failAlloc = true;
  ASSERT_TRUE(wait_until([&] { return p.c.sendable() == 1; }));
  EXPECT_EQ(-13, p.c.sendpacket(reinterpret_cast<char*>(a.data()), 65535, 0));
  g_failAlloc = false;
  EXPECT_EQ(-13, p.c.sendpacket(reinterpret_cast<char*>(a.data()), 100, 0));
  // The reader sees the end of the stream, never a complete torn message.
  int r = 0;
  void* out = nullptr;
  ASSERT_TRUE(wait_until([&] { return (r = p.s->recvpacket(&out)) == -13 || r > 0; }));
  EXPECT_EQ(-13, r);
}

// Large messages are sent until sendable reports 0. Along the way each call either takes the
// message or returns -1 while a tail is pending. Once the socket is no longer writable, sendpacket
// returns 0.
TEST(PsocketTcpSend, NotWritableReturnsZero) {
  TcpPair p(4096, 4096);
  ASSERT_NE(nullptr, p.s);
  auto a = message(65535, 1);
  // Fill the pipe until the socket is no longer writable.
  int r = 0;
  for (int i = 0; i < 1000 && p.c.sendable() == 1; ++i) {
    r = p.c.sendpacket(reinterpret_cast<char*>(a.data()), 65535, 0);
    ASSERT_TRUE(r == 65535 || r == -1) << r;
  }
  ASSERT_EQ(0, p.c.sendable());
  EXPECT_EQ(0, p.c.sendpacket(reinterpret_cast<char*>(a.data()), 65535, 0));
}

// Pieces of 4, 13 and total − 17 bytes are gathered. 4096 bytes fit the stack buffer with no
// allocation, while 4097 needs exactly one, counted through AllocHook.
TEST(PsocketTcpSend, SendvectorGathersOnTheStackUpTo4096Bytes) {
  TcpPair p;
  ASSERT_NE(nullptr, p.s);
  for (size_t total : {4096u, 4097u}) {
    SCOPED_TRACE(total);
    auto m = message(total, 8, static_cast<unsigned>(total));
    RudpBuffer bufs[3] = {{m.data(), 4}, {m.data() + 4, 13}, {m.data() + 17, total - 17}};
    int r;
    {
      AllocHook hook;
      r = p.c.sendvector(bufs, 3, 0);
      EXPECT_EQ(total > 4096 ? 1 : 0, g_allocs);
    }
    ASSERT_EQ(static_cast<int>(total), r);
    void* out = nullptr;
    int n = 0;
    ASSERT_TRUE(wait_until([&] { return (n = p.s->recvpacket(&out)) > 0; }));
    ASSERT_EQ(static_cast<int>(total), n);
    EXPECT_EQ(0, memcmp(static_cast<char*>(out) + 2, m.data() + 2, total - 2));
    free(out);
  }
}

}  // namespace

namespace {

// The proxy hooks: connect goes through the proxy, the first send runs its
// one-time handshake in blocking mode.
class FakeProxy : public PassProxy {
 public:
  // Records how often each hook ran. ConnectProxy's 7 shows up as connect's return value, and
  // blockingDuringTry captures the descriptor's mode while the handshake runs.
  int connects = 0, tries = 0, tryResult = 0;
  bool blockingDuringTry = false;
  int ConnectProxy(int, const sockaddr_in*) override {
    ++connects;
    return 7;
  }
  int TryPassProxy(int fd) override {
    ++tries;
    blockingDuringTry = !(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    return tryResult;
  }
};

// With the handshake failing (tryResult 1), send returns -1 and the success flag stays clear. The
// next send retries it, succeeds, and sends. The descriptor is blocking during the handshake and
// non-blocking again after. The third send skips the hook, leaving tries at 2.
TEST(PsocketTcpProxy, HooksRunWhenAProxyIsSet) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  FakeProxy proxy;
  PSOCKET s(&proxy);
  s.m_sockfd = sv[0];
  sockaddr_in a{};
  EXPECT_EQ(7, s.connect(reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(1, proxy.connects);
  proxy.tryResult = 1;
  EXPECT_EQ(-1, s.send("ab", 2, 0));
  EXPECT_FALSE(s._bPassProxySucc);
  proxy.tryResult = 0;
  EXPECT_EQ(2, s.send("ab", 2, 0));
  EXPECT_TRUE(s._bPassProxySucc);
  EXPECT_TRUE(proxy.blockingDuringTry);
  EXPECT_TRUE(::fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(2, s.send("cd", 2, 0));
  EXPECT_EQ(2, proxy.tries);  // once it succeeded, never again
  ::close(sv[1]);
}

}  // namespace
