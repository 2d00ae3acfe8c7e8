// udp_pair: two reliable-UDP hosts (PHOST) on loopback, a listener on one and
// a client on the other, connected and accepted through the socket
// interface; and the small helpers the socket tests share.  Header only, so
// that it serves the socket layer built with and without its lock checks.
#ifndef QEM_TEST_UDP_PAIR_H
#define QEM_TEST_UDP_PAIR_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "free_port.h"
#include "psocket_udp.h"
#include "wait_until.h"

namespace psock_test {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Binds a PHOST on a free loopback port; returns the port (0 on failure).
inline uint16_t bind_host(PHOST& h, int maxc = 16) {
  for (int i = 0; i < 20; ++i) {
    uint16_t port = free_port(SOCK_DGRAM);
    sockaddr_in a = loopback(port);
    if (h.bind(reinterpret_cast<sockaddr*>(&a), sizeof a, maxc) == 0) return port;
  }
  return 0;
}

// A message of `total` bytes: big-endian length, version 1, type, then a
// pattern that depends on `seed`.
inline std::vector<unsigned char> message(size_t total, unsigned char type, unsigned seed = 1) {
  std::vector<unsigned char> m(total);
  if (total > 0) m[0] = static_cast<unsigned char>(total >> 8);
  if (total > 1) m[1] = static_cast<unsigned char>(total);
  if (total > 2) m[2] = 1;
  if (total > 3) m[3] = type;
  for (size_t i = 4; i < total; ++i) m[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8));
  return m;
}

inline const char* chars(const std::vector<unsigned char>& v) { return reinterpret_cast<const char*>(v.data()); }

inline RudpPeer* slot_of(PSOCKET* s) { return static_cast<RudpPeer*>(s->m_peer); }

// Host A connects to host B, which listens and accepts.
struct UdpPair {
  PHOST a, b;
  uint16_t portA = 0, portB = 0;
  PSOCKET_UDP listener;
  PSOCKET_UDP client;
  PSOCKET* server = nullptr;

  explicit UdpPair(int maxc = 16) {
    portA = bind_host(a, maxc);
    portB = bind_host(b, maxc);
    EXPECT_NE(0, portA);
    EXPECT_NE(0, portB);
    EXPECT_EQ(&listener, listener.socket(&b, AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(0, listener.listen(8));
    EXPECT_EQ(&client, client.socket(&a, AF_INET, SOCK_DGRAM, 0));
  }

  // Connects and accepts; true when both ends are connected.
  bool open() {
    sockaddr_in to = loopback(portB);
    if (client.connect(reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    return wait_until([&] {
      int st = client.connect_state();
      if (!server) {
        sockaddr_in from{};
        int fl = sizeof from;
        server = listener.accept(reinterpret_cast<sockaddr*>(&from), &fl);
      }
      return st == 1 && server != nullptr && server->connect_state() == 1;
    });
  }

  // Reads one message on `s`, pumping `other` meanwhile; the length or the
  // last code.
  static int read_one(PSOCKET* s, PSOCKET* other, void** out, int ms = 10000) {
    int r = -12;
    wait_until(
        [&] {
          if (other) other->readable();
          r = s->recvpacket(out);
          return r != -12;
        },
        ms);
    return r;
  }

  ~UdpPair() {
    delete server;
    a.close();
    b.close();
    psmutex_uninit(&a.mutex);
    psmutex_uninit(&b.mutex);
  }
};

}  // namespace psock_test

#endif
