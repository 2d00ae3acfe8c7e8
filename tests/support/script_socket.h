// The scripted socket double of the core's tests: its answers are what the
// test sets, it records what it was given, and nothing goes to the network.
#pragma once

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "msg_bytes.h"
#include "psocket.h"
#include "speer-io.h"

class ScriptSocket : public PSOCKET {
 public:
  // The type (gettype) is m_type: 6 (TCP) unless the test sets 17.
  int peerValue = 0;  // getpeer
  int connectState = 1;
  int sendableResult = 1;
  static constexpr int kByScript = INT_MIN;
  int readableResult = kByScript;  // kByScript: 1 while a message is scripted, else 0
  int mss = 1440;
  int sndbuf = 1440;
  std::deque<int> sndbufScript;      // per packet sent as a vector; falls back to sndbuf
  std::deque<int> sendpacketScript;  // results; once empty, every message is taken
  std::deque<int> sendvectorScript;  // results; once empty, every packet is taken
  std::deque<Bytes> incoming;        // messages for recvpacket (network-order length)
  int recvResult = PSOCKET_NOTHING;  // when nothing is scripted
  int externalResult = -1;           // getexternalname; 0: answers external
  sockaddr_in external{};
  sockaddr_in peer{};       // getpeername; fails until an AF_INET address is set
  std::vector<Bytes> sent;  // every message taken, in order
  // The same record where the test keeps it: the socket goes with its
  // connection record, the test's log and counter stay.
  std::vector<Bytes>* sentLog = nullptr;
  int* closeCount = nullptr;
  int closed = 0;
  int sendableCalls = 0;

  // The address getpeername reports (network-order ip).
  void setPeer(uint32_t ip, uint16_t port = 4000) {
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ip;
    peer.sin_port = htons(port);
  }

  // Newcomers handed out by accept, each with its address set (setPeer). A
  // TCP listener writes the whole address; a reliable-UDP one (type 17) only
  // the address and the port, as the transport's socket does.
  std::deque<ScriptSocket*> pending;
  PSOCKET* accept(sockaddr* addr, int*) override {
    if (pending.empty()) return nullptr;
    ScriptSocket* s = pending.front();
    pending.pop_front();
    if (addr) {
      sockaddr_in* a = (sockaddr_in*)addr;
      if (m_type == 17) {
        a->sin_addr = s->peer.sin_addr;
        a->sin_port = s->peer.sin_port;
      } else {
        memcpy(a, &s->peer, sizeof s->peer);
      }
    }
    return s;
  }

  int connect_state() override { return connectState; }
  int sendable() override {
    ++sendableCalls;
    return sendableResult;
  }
  int readable() override {
    if (readableResult != kByScript) return readableResult;
    return incoming.empty() ? 0 : 1;
  }
  int getmss() override { return mss; }
  int getsndbuf() override { return sndbufScript.empty() ? sndbuf : sndbufScript.front(); }
  int getpeer() override { return peerValue; }
  int send(const char*, int len, int) override { return len; }
  int sendpacket(const char* buf, int len, int) override {
    if (!sendpacketScript.empty()) {
      int r = sendpacketScript.front();
      sendpacketScript.pop_front();
      if (r <= 0) return r;
    }
    take(Bytes((const uint8_t*)buf, (const uint8_t*)buf + len));
    return len;
  }
  int sendvector(RudpBuffer* b, int n, int) override {
    if (!sndbufScript.empty()) sndbufScript.pop_front();
    if (!sendvectorScript.empty()) {
      int r = sendvectorScript.front();
      sendvectorScript.pop_front();
      if (r <= 0) return r;
    }
    Bytes m;
    for (int i = 0; i < n; ++i)
      m.insert(m.end(), (const uint8_t*)b[i].data, (const uint8_t*)b[i].data + b[i].dataLength);
    take(m);
    return (int)m.size();
  }
  int recvpacket(void** pbuf) override {
    if (incoming.empty()) return recvResult;
    Bytes m = incoming.front();
    incoming.pop_front();
    uint8_t* p = (uint8_t*)malloc(m.size() ? m.size() : 1);
    memcpy(p, m.data(), m.size());
    if (m.size() >= 2) msg_len_to_host(p);
    *pbuf = p;
    return (int)m.size();
  }
  int getexternalname(sockaddr* name, int*) override {
    if (externalResult < 0) return -1;
    memcpy(name, &external, sizeof external);
    return 0;
  }
  int getpeername(sockaddr* name, int* len) override {
    if (peer.sin_family != AF_INET) return -1;
    memcpy(name, &peer, sizeof peer);
    if (len) *len = (int)sizeof peer;
    return 0;
  }
  int close() override {
    ++closed;
    if (closeCount) ++*closeCount;
    return 0;
  }

 private:
  void take(const Bytes& m) {
    sent.push_back(m);
    if (sentLog) sentLog->push_back(m);
  }
};
