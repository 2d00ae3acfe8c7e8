// PSOCKET: the socket interface and its TCP form.
#include "psocket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "rudp/log.h"

// Every buffer it returns is later released with free, so a replacement must hand back memory that
// free can take.
void* (*psocket_alloc)(size_t size) = malloc;

PassProxy::~PassProxy() {}

namespace {

// Readiness of one descriptor with a zero time-out: 1 ready, 0 not, -1 error.
// An error or hang-up condition counts as ready, so the next call on the
// descriptor reports it.
int poll_one(int fd, short events) {
  if (fd < 0) return -1;
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int r = ::poll(&p, 1, 0);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // POLLNVAL means the descriptor is not open, so it is an error; POLLERR and POLLHUP fall through
  // and count as ready.
  if (p.revents & POLLNVAL) return -1;
  return 1;
}

int set_nonblocking(int fd, bool on) {
  // Read-modify-write of the status flags, so the other flags on the descriptor stay as they were.
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl < 0) return -1;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, fl);
}

void pause_ns(long long ns) {
  if (ns <= 0) return;
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

uint16_t load_be16(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  // Big-endian: the bytes 0x01 0x2C give 300.
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

PSOCKET::PSOCKET(PassProxy* proxy)
    : m_sockfd(-1),
      m_HOST(nullptr),
      m_host(nullptr),
      m_peer(nullptr),
      m_type(6),
      stat(0),
      pmsg(nullptr),
      pmsgHdr(nullptr),
      ilen(0),
      pSndBuf(nullptr),
      lenSndBuf(0),
      offSndBuf(0),
      _pPassProxy(proxy),
      _bPassProxySucc(false),
      m_sendClosed(false) {
  // buf holds the two-byte length prefix while it is being gathered.
  std::memset(buf, 0, sizeof buf);
}

PSOCKET::~PSOCKET() {
  // Any half-received message and any unsent tail are freed before the descriptor is closed.
  reset_framing();
  if (m_sockfd >= 0) ::close(m_sockfd);
  m_sockfd = -1;
}

void PSOCKET::reset_framing() {
  free(pmsg);
  free(pSndBuf);
  stat = 0;
  pmsg = nullptr;
  pmsgHdr = nullptr;
  ilen = 0;
  pSndBuf = nullptr;
  lenSndBuf = 0;
  offSndBuf = 0;
  m_sendClosed = false;
}

PSOCKET* PSOCKET::socket(PHOST*, int, int, int) {
  // Calling socket again replaces the descriptor, so the old one is closed first and does not
  // leak; the host and the three ints are ignored, and the socket is always an IPv4 stream.
  if (m_sockfd >= 0) {
    ::close(m_sockfd);
    m_sockfd = -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  // Non-blocking mode is what lets accept, connect and the sends return at once instead of
  // waiting; on any failure the new descriptor is closed and null is returned.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      set_nonblocking(fd, true) != 0) {
    ::close(fd);
    return nullptr;
  }
  m_sockfd = fd;
  m_peer = nullptr;
  // Framing left from an earlier connection is dropped, so it cannot be taken as part of the new
  // stream.
  reset_framing();
  return this;
}

int PSOCKET::bind(const sockaddr* name, int namelen) {
  return ::bind(m_sockfd, name, static_cast<socklen_t>(namelen));
}

int PSOCKET::listen(int backlog) { return ::listen(m_sockfd, backlog); }

PSOCKET* PSOCKET::accept(sockaddr* addr, int* addrlen) {
  // Accept runs only when the listener polls readable, so a call with nothing pending returns null
  // at once.
  if (readable() <= 0) return nullptr;
  socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
  // When addr is null, no length pointer is passed at all, and addrlen is left as it is.
  int fd = ::accept4(m_sockfd, addr, addr ? &len : nullptr, SOCK_NONBLOCK);
  if (fd < 0) return nullptr;
  if (addrlen && addr) *addrlen = static_cast<int>(len);
  // The accepted socket is non-blocking, has no proxy, and belongs to the caller.
  PSOCKET* s = new PSOCKET(nullptr);
  s->m_sockfd = fd;
  s->m_host = nullptr;
  s->m_peer = nullptr;
  return s;
}

int PSOCKET::connect(const sockaddr* name, int namelen) {
  if (_pPassProxy)
    return _pPassProxy->ConnectProxy(m_sockfd, reinterpret_cast<const sockaddr_in*>(name));
  if (::connect(m_sockfd, name, static_cast<socklen_t>(namelen)) == 0) return 0;
  // EINPROGRESS is the normal result of a non-blocking connect, and after EINTR the connect also
  // goes on; connect_state tells later whether it succeeded.
  if (errno == EINPROGRESS || errno == EINTR) return 0;
  return -1;
}

int PSOCKET::connect_relay(const sockaddr*, int, const sockaddr*, int) { return -1; }

int PSOCKET::close() {
  int r = ::close(m_sockfd);
  m_sockfd = -1;
  return r;
}

int PSOCKET::getpeername(sockaddr* name, int* namelen) {
  socklen_t len = namelen ? static_cast<socklen_t>(*namelen) : 0;
  int r = ::getpeername(m_sockfd, name, &len);
  if (namelen) *namelen = static_cast<int>(len);
  return r;
}

int PSOCKET::getsockname(sockaddr* name, int* namelen) {
  socklen_t len = namelen ? static_cast<socklen_t>(*namelen) : 0;
  int r = ::getsockname(m_sockfd, name, &len);
  if (namelen) *namelen = static_cast<int>(len);
  return r;
}

int PSOCKET::getexternalname(sockaddr*, int*) { return -1; }

int PSOCKET::shutdown(int how) { return ::shutdown(m_sockfd, how); }

int PSOCKET::sendable() { return poll_one(m_sockfd, POLLOUT); }

int PSOCKET::readable() { return poll_one(m_sockfd, POLLIN); }

int PSOCKET::send(const char* data, int len, int flags) {
  // The proxy handshake runs on the first send, in blocking mode, and the descriptor then goes
  // back to non-blocking; after a failure _bPassProxySucc stays false, so the next send tries the
  // handshake again.
  if (_pPassProxy && !_bPassProxySucc) {
    set_nonblocking(m_sockfd, false);
    int r = _pPassProxy->TryPassProxy(m_sockfd);
    set_nonblocking(m_sockfd, true);
    if (r != 0) return -1;
    _bPassProxySucc = true;
  }
  if (len < 0) return -1;
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return static_cast<int>(::send(m_sockfd, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}

int PSOCKET::sendpacket(const char* data, int len, int) {
  // Once the connection has been ended over a tail that could not be kept, every later call
  // returns PSOCKET_CLOSED.
  if (m_sendClosed) return PSOCKET_CLOSED;
  int r = sendable();
  if (r <= 0) return r;

  // While the tail of an earlier message is pending, the call only pushes that tail and returns
  // -1, so the caller offers its message again; no new bytes go out before the tail, and messages
  // stay whole on the stream.
  if (pSndBuf) {
    ssize_t n = ::send(m_sockfd, pSndBuf + offSndBuf, static_cast<size_t>(lenSndBuf - offSndBuf),
                       MSG_NOSIGNAL);
    if (n <= 0) return -1;
    offSndBuf += static_cast<int>(n);
    if (offSndBuf >= lenSndBuf) {
      free(pSndBuf);
      pSndBuf = nullptr;
      lenSndBuf = 0;
      offSndBuf = 0;
    }
    return -1;
  }

  if (!data || len <= 0) return -1;
  ssize_t n = ::send(m_sockfd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n <= 0) return -1;
  // Example: len 1000 and the kernel takes 600; the other 400 bytes are copied to pSndBuf and 1000
  // is returned, because the whole message is now held.
  if (n < len) {
    int rest = len - static_cast<int>(n);
    unsigned char* tail = static_cast<unsigned char*>(psocket_alloc(static_cast<size_t>(rest)));
    if (!tail) {
      // Part of the message is on the stream and the rest cannot be kept:
      // the peer would read a torn message, so end the connection.
      ::shutdown(m_sockfd, SHUT_RDWR);
      m_sendClosed = true;
      return PSOCKET_CLOSED;
    }
    std::memcpy(tail, data + n, static_cast<size_t>(rest));
    pSndBuf = tail;
    lenSndBuf = rest;
    offSndBuf = 0;
  }
  // The logged msgLen is the message's own two-byte big-endian length prefix.
  rudp_log("TCP:sendpacket:full=%d:msgLen=%d\n", len, len >= 2 ? load_be16(data) : 0);
  return len;
}

int PSOCKET::sendvector(RudpBuffer* buffers, int bufferCount, int flags) {
  size_t total = 0;
  for (int i = 0; buffers && i < bufferCount; ++i) {
    total += buffers[i].dataLength;
    // The total is checked at each step because it goes to sendpacket as an int.
    if (total > static_cast<size_t>(INT_MAX)) return -1;
  }
  char stackBuf[4096];
  stackBuf[0] = 0;  // an empty vector still hands sendpacket a defined byte
  char* msg = stackBuf;
  // Messages up to 4096 bytes are put together on the stack; a larger one gets one allocation,
  // which is freed after the send.
  if (total > sizeof stackBuf) {
    msg = static_cast<char*>(psocket_alloc(total));
    if (!msg) return -1;
  }
  size_t off = 0;
  for (int i = 0; buffers && i < bufferCount; ++i) {
    size_t n = buffers[i].dataLength;
    if (n == 0) continue;
    if (buffers[i].data)
      std::memcpy(msg + off, buffers[i].data, n);
    else
      std::memset(msg + off, 0, n);
    off += n;
  }
  int r = this->sendpacket(msg, static_cast<int>(total), flags);
  if (msg != stackBuf) free(msg);
  return r;
}

namespace {

// One non-blocking read: the count, or the code of recvpacket.
int read_code(int fd, void* dst, int want) {
  ssize_t n = ::recv(fd, dst, static_cast<size_t>(want), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return PSOCKET_CLOSED;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return PSOCKET_NOTHING;
  return PSOCKET_RECVFAIL;
}

}  // namespace

int PSOCKET::recvpacket(void** pbuf) {
  // A broken framing stays broken: nothing more can be read as messages.
  if (stat == PSOCKET_RECVFAIL || stat == PSOCKET_NOMEM) return stat;
  if (readable() <= 0) return PSOCKET_NOTHING;

  // stat is 0 between messages, PSOCKET_PREFIX while the prefix is partly read, and PSOCKET_BODY
  // while the body is partly in pmsg; ilen counts the bytes held so far.
  if (stat == PSOCKET_BODY) {
    int msgLen = pmsgHdr->msgLen;
    // msgLen counts the two prefix bytes already in pmsg, so for msgLen 10 the first body read
    // asks for 8 bytes.
    int n = read_code(m_sockfd, pmsg + ilen, msgLen - ilen);
    if (n < 0) return n;
    ilen += n;
    if (ilen < msgLen) return PSOCKET_BODY;
    stat = 0;
    *pbuf = pmsg;
    rudp_log("TCP:recvpacket:MSG:len=%d:msgType=%d\n", msgLen,
                static_cast<int>(static_cast<signed char>(pmsg[3])));
    pmsg = nullptr;
    pmsgHdr = nullptr;
    ilen = 0;
    return msgLen;
  }

  if (stat == PSOCKET_PREFIX) {
    // Only the missing prefix byte is asked for.
    int n = read_code(m_sockfd, buf + ilen, 2 - ilen);
    if (n < 0) return n;
    ilen += n;
    if (ilen < 2) return PSOCKET_PREFIX;
  } else {
    pmsgHdr = reinterpret_cast<common_header*>(buf);
    ilen = 0;
    // If this read fails or finds nothing, the negative code is returned and stat stays 0, so the
    // next call starts over.
    int n = read_code(m_sockfd, buf, 2);
    if (n < 0) return n;
    ilen = n;
    if (ilen < 2) {
      stat = PSOCKET_PREFIX;
      rudp_log("INCOMPLETE headerEEEEEEEEEEEEEE\n");
      return PSOCKET_PREFIX;
    }
  }

  // The prefix is complete.
  uint16_t msgLen = load_be16(buf);
  // The host-order length is written over the prefix, so the header's msgLen field holds it as a
  // number.
  std::memcpy(buf, &msgLen, sizeof msgLen);
  if (msgLen < 4) {
    // Shorter than the prefix itself or than a message header: no message
    // can be taken from this stream any more.
    stat = PSOCKET_RECVFAIL;
    pmsgHdr = nullptr;
    return PSOCKET_RECVFAIL;
  }
  // The buffer holds the whole message, prefix included, and its first two bytes get the
  // host-order length.
  unsigned char* m = static_cast<unsigned char*>(psocket_alloc(msgLen));
  if (!m) {
    stat = PSOCKET_NOMEM;
    pmsgHdr = nullptr;
    return PSOCKET_NOMEM;
  }
  std::memcpy(m, &msgLen, sizeof msgLen);
  pmsg = m;
  pmsgHdr = reinterpret_cast<common_header*>(pmsg);
  // The prefix is already in m, so ilen is 2; the body is read on the next call.
  ilen = 2;
  stat = PSOCKET_BODY;
  return PSOCKET_BODY;
}

int PSOCKET::connect_state() {
  // A non-blocking connect has finished once the socket is writable, and SO_ERROR then tells
  // success from failure: 1 connected, 0 still pending, -1 failed.
  int r = poll_one(m_sockfd, POLLOUT);
  if (r <= 0) return r;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(m_sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  return 1;
}

int PSOCKET::recv(char* data, int len, int flags) {
  if (len < 0) return -1;
  return static_cast<int>(::recv(m_sockfd, data, static_cast<size_t>(len), flags));
}

int PSOCKET::gettype() { return m_type; }

int PSOCKET::getpeer() { return 0; }

int PSOCKET::getsockfd() { return m_sockfd; }

// The conversion is done in 64 bits, so 3000 ms gives 3,000,000,000 ns without overflowing a
// 32-bit long.
void PSOCKET::sleep(long ms) { pause_ns(static_cast<long long>(ms) * 1000000LL); }

void PSOCKET::usleep(long us) { pause_ns(static_cast<long long>(us) * 1000LL); }

int PSOCKET::getmss() { return 1440; }

// This size is fixed, like the MSS above, and does not depend on the socket.
int PSOCKET::getsndbuf() { return 1440; }
