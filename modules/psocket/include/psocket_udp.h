// The reliable-UDP form of the socket interface.
//
// A PHOST holds one transport host and the mutex that serialises every call
// into it. A PSOCKET_UDP is one connection slot of that host (or a listener
// that accepts them); one message is one reliable packet on channel 1.
//
// Built with QEM_LOCK_CHECK, the mutex records its owner: every call into
// the transport asserts that the calling thread holds it, and every locking
// operation asserts on entry that the calling thread does not.
#pragma once

#include <type_traits>

#include "psocket.h"

class PHOST {
 public:
  PHOST();

  // Creates the transport host on the IPv4 address and port of `name` with
  // `maxc` connection slots: 0, or -1 when no host could be created.
  int bind(const sockaddr* name, int namelen, int maxc);
  // Destroys the transport host (every slot with it).
  void close();
  // Services the host for up to `ms` milliseconds (returns early when the
  // host hands back an event); without a host, just pauses.
  void sleep(long ms);
  // Pauses `us` microseconds without servicing the host.
  void usleep(long us);
  // No destructor of its own: neither the host nor the mutex is destroyed,
  // and a PHOST may live in a record that is cleared byte by byte.

  // The mutex, with the lock checks of a QEM_LOCK_CHECK build.
  void lock(const char* op);
  void unlock();
  void assert_held(const char* where) const;
  void assert_not_held(const char* where) const;

  RudpHost* m_host;
  psmutex_t mutex;
#ifdef QEM_LOCK_CHECK
  pthread_t lockOwner;
  int lockHeld;
  unsigned long lockCount;  // times the mutex was taken
#endif
};

static_assert(std::is_trivially_copyable<PHOST>::value, "PHOST lives in records that are cleared byte by byte");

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

#ifdef QEM_LOCK_CHECK
// Reports a broken lock rule and ends the process.
[[noreturn]] void psocket_lock_violation(const char* what, const char* where);
#endif
