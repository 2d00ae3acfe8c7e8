// free_port: asks the system for an unused loopback port of the given type.
#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <vector>

uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  uint16_t port = 0;
  socklen_t len = sizeof a;
  // port stays 0 unless both bind and getsockname succeed, so every failure returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Binds a socket of the type to the port on loopback; the descriptor, or -1.
static int bound(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The caller passes the port in host order; htons turns it into the network order sockaddr_in
  // needs.
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t free_port_both() {
  std::vector<int> held;
  uint16_t port = 0;
  for (int i = 0; i < 20 && port == 0; ++i) {
    int t = bound(SOCK_STREAM, 0);
    // A failed TCP bind ends the search early, and port is still 0.
    if (t < 0) break;
    held.push_back(t);
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) break;
    int u = bound(SOCK_DGRAM, ntohs(a.sin_port));
    if (u < 0) continue;
    ::close(u);
    port = ntohs(a.sin_port);
  }
  // The chosen port's TCP socket is closed here as well, so that port is free for both protocols
  // on return.
  for (int fd : held) ::close(fd);
  return port;
}
