// Plain sockets on free loopback ports, for tests that check where the code
// under test connects or sends: a TCP listener that takes connections, and a
// UDP socket that tells whether a datagram reached it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket of the type bound to a free loopback port (*port in network
// order); -1 when that fails.
inline int loopback_bound(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || ::getsockname(fd, (sockaddr*)&sa, &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = sa.sin_port;
  return fd;
}

// A TCP listener on a free loopback port.
struct TcpListener {
  int fd = -1;
  uint16_t port = 0;  // network order
  explicit TcpListener(int backlog = 64) {
    fd = loopback_bound(SOCK_STREAM, &port);
    if (fd >= 0 && ::listen(fd, backlog) != 0) port = 0;
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t hostPort() const { return ntohs(port); }
  // Whether a connection is waiting (taken and closed), without waiting.
  bool dialled() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

// A UDP socket on a free loopback port that tells whether a datagram came.
struct UdpProbe {
  int fd = -1;
  uint16_t port = 0;  // network order
  UdpProbe() { fd = loopback_bound(SOCK_DGRAM, &port); }
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;
  ~UdpProbe() {
    if (fd >= 0) ::close(fd);
  }
  // Waits up to ms for a datagram; drains what came.
  bool got(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return true;
  }
};
