// 10 MB through the socket interface on loopback, over the reliable UDP
// transport and over TCP, with every byte checked at the far end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "udp_pair.h"

namespace {

using psock_test::loopback;

const size_t kTotal = 10 * 1024 * 1024;

unsigned char stream_byte(size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }

// Message sizes: mostly block-sized, some large (fragmented over UDP), some
// tiny, all from a fixed sequence.
size_t next_size(unsigned& state) {
  state = state * 1103515245u + 12345u;
  unsigned r = (state >> 8) % 100;
  if (r < 70) return 1276;
  if (r < 85) return 4 + (state >> 16) % 64;
  if (r < 95) return 2000 + (state >> 12) % 20000;
  return 65535;
}

// Moves kTotal payload bytes from `tx` to `rx` in framed messages; `idle`
// runs when neither side made progress. Returns the bytes received, all of
// which were compared.
template <class Idle>
size_t transfer(PSOCKET* tx, PSOCKET* rx, Idle idle) {
  unsigned sizes = 7;
  size_t sent = 0, received = 0;
  std::vector<unsigned char> msg;
  bool pending = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < kTotal && std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    if (!pending && sent < kTotal) {
      size_t len = std::min(next_size(sizes), kTotal - sent + 2);
      if (len < 4) len = 4;
      msg.assign(len, 0);
      msg[0] = static_cast<unsigned char>(len >> 8);
      msg[1] = static_cast<unsigned char>(len);
      for (size_t i = 2; i < len; ++i) msg[i] = stream_byte(sent + i - 2);
      pending = true;
    }
    if (pending) {
      int r = tx->sendpacket(reinterpret_cast<char*>(msg.data()), static_cast<int>(msg.size()), 0);
      if (r == static_cast<int>(msg.size())) {
        sent += msg.size() - 2;
        pending = false;
        progress = true;
      } else {
        EXPECT_TRUE(r == 0 || r == -1) << r;
        if (r < -1) return received;
      }
    }
    if (!pending) {
      // Everything is handed over: the sender still has to move its side
      // (retransmissions, the last tail), as a channel loop polls every
      // connection on each turn.
      if (tx->pSndBuf) tx->sendpacket(nullptr, 0, 0);
      tx->readable();
    }
    for (int k = 0; k < 64; ++k) {
      void* out = nullptr;
      int n = rx->recvpacket(&out);
      if (n <= 0) {
        EXPECT_TRUE(n == -10 || n == -11 || n == -12) << n;
        if (n == -10 || n == -11) progress = true;
        if (n != -10 && n != -11 && n != -12) return received;
        if (n == -12) break;
        continue;
      }
      const unsigned char* m = static_cast<const unsigned char*>(out);
      uint16_t len;
      memcpy(&len, m, 2);
      EXPECT_EQ(n, len);
      bool same = true;
      for (int i = 2; i < n && same; ++i) same = m[i] == stream_byte(received + i - 2);
      free(out);
      EXPECT_TRUE(same) << "at payload byte " << received;
      if (!same) return received;
      received += static_cast<size_t>(n) - 2;
      progress = true;
    }
    if (!progress) idle();
  }
  return received;
}

TEST(PsocketTransfer, TenMegabytesOverReliableUdp) {
  psock_test::UdpPair p(128);
  ASSERT_TRUE(p.open());

  size_t got = transfer(&p.client, p.server, [&] {
    p.a.sleep(0);
    p.b.sleep(1);
  });
  EXPECT_EQ(kTotal, got);

  p.client.close();
  p.server->close();
}

TEST(PsocketTransfer, TenMegabytesOverTcp) {
  PSOCKET listener, client;
  ASSERT_EQ(&listener, listener.socket(nullptr, 0, 0, 0));
  sockaddr_in la = loopback(0);
  ASSERT_EQ(0, listener.bind(reinterpret_cast<sockaddr*>(&la), sizeof la));
  ASSERT_EQ(0, listener.listen(8));
  int ll = sizeof la;
  ASSERT_EQ(0, listener.getsockname(reinterpret_cast<sockaddr*>(&la), &ll));
  ASSERT_EQ(&client, client.socket(nullptr, 0, 0, 0));
  ASSERT_EQ(0, client.connect(reinterpret_cast<sockaddr*>(&la), sizeof la));
  PSOCKET* server = nullptr;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int st = client.connect_state();
    if (!server) server = listener.accept(nullptr, nullptr);
    if (server && st == 1) break;
  }
  ASSERT_NE(nullptr, server);
  ASSERT_EQ(1, client.connect_state());

  size_t got = transfer(&client, server, [] { ::usleep(100); });
  EXPECT_EQ(kTotal, got);
  client.close();
  server->close();
  delete server;
}

}  // namespace
