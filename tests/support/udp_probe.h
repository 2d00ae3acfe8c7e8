// A plain UDP socket on a free loopback port that tells whether a datagram
// reached it: for tests that check where a connect or relay request went.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

struct UdpProbe {
  int fd = -1;
  uint16_t port = 0;  // network order
  UdpProbe() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, (sockaddr*)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, (sockaddr*)&sa, &len);
    port = sa.sin_port;
  }
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;
  ~UdpProbe() { ::close(fd); }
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
