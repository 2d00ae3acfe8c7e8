// The reliable-UDP form of the socket interface.
//
// A PSOCKET_UDP is one connection slot of a PHOST's transport host (phost.h),
// or a listener that accepts them; one message is one reliable packet on
// channel 1.
#pragma once

#include "phost.h"
#include "psocket.h"

class PSOCKET_UDP : public PSOCKET {
 public:
  PSOCKET_UDP();
  ~PSOCKET_UDP() override;

  PSOCKET* socket(PHOST* pHost, int af, int type, int protocol) override;
  int bind(const sockaddr* name, int namelen) override;
  int listen(int backlog) override;
  PSOCKET* accept(sockaddr* addr, int* addrlen) override;
  int connect(const sockaddr* name, int namelen) override;
  int connect_relay(const sockaddr* name, int namelen, const sockaddr* relay, int relaylen) override;
  int close() override;
  int getpeername(sockaddr* name, int* namelen) override;
  int getsockname(sockaddr* name, int* namelen) override;
  int getexternalname(sockaddr* name, int* namelen) override;
  int shutdown(int how) override;
  int sendable() override;
  int readable() override;
  int send(const char* buf, int len, int flags) override;
  int sendpacket(const char* buf, int len, int flags) override;
  int sendvector(RudpBuffer* buffers, int bufferCount, int flags) override;
  int recvpacket(void** pbuf) override;
  int connect_state() override;
  int recv(char* buf, int len, int flags) override;
  int gettype() override;
  int getpeer() override;
  int getsockfd() override;
  void sleep(long ms) override;
  void usleep(long us) override;
  int getmss() override;
  int getsndbuf() override;

 private:
  RudpHost* host() const { return static_cast<RudpHost*>(m_host); }
  RudpPeer* slot() const { return static_cast<RudpPeer*>(m_peer); }
  bool usable() const { return m_HOST != nullptr && m_host != nullptr; }
  // Takes a slot just handed out by a connect; called and returns with the lock held.
  int adopt(RudpPeer* p);
  int queue_packet(RudpPacket* packet);
};
