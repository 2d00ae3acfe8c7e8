// One non-blocking socket interface for the streaming core.
//
// PSOCKET is the interface (26 virtual operations) and at the same time its
// TCP form; PSOCKET_UDP (psocket_udp.h) is the reliable-UDP form on a PHOST.
// Messages carry their own total length in their first two bytes
// (big-endian, counting those two bytes); recvpacket hands out whole
// messages with that length turned into host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <rudp/rudp.h>

#include "phost.h"

// The leading field of every message: its total length.
struct common_header {
  uint16_t msgLen;
};

// Result codes of the socket operations.
enum {
  PSOCKET_NOMEM = -9,       // recvpacket: no memory for the message
  PSOCKET_BODY = -10,       // recvpacket: body partly received
  PSOCKET_PREFIX = -11,     // recvpacket: length prefix partly received
  PSOCKET_NOTHING = -12,    // recvpacket: nothing readable now
  PSOCKET_CLOSED = -13,     // the connection is gone
  PSOCKET_RECVFAIL = -14,   // recvpacket: receive failed or the framing is broken
};

// A proxy through which a TCP connection could be tunnelled.
class PassProxy {
 public:
  virtual ~PassProxy();
  virtual int ConnectProxy(int sockfd, const sockaddr_in* address) = 0;
  virtual int TryPassProxy(int sockfd) = 0;
};

class PSOCKET {
 public:
  explicit PSOCKET(PassProxy* proxy = nullptr);

  // Slot order of the interface.
  virtual PSOCKET* socket(PHOST* pHost, int af, int type, int protocol);              // 0
  virtual int bind(const sockaddr* name, int namelen);                                // 1
  virtual int listen(int backlog);                                                    // 2
  virtual PSOCKET* accept(sockaddr* addr, int* addrlen);                              // 3
  virtual int connect(const sockaddr* name, int namelen);                             // 4
  virtual int connect_relay(const sockaddr* name, int namelen, const sockaddr* relay,
                            int relaylen);                                            // 5
  virtual int close();                                                                // 6
  virtual int getpeername(sockaddr* name, int* namelen);                              // 7
  virtual int getsockname(sockaddr* name, int* namelen);                              // 8
  virtual int getexternalname(sockaddr* name, int* namelen);                          // 9
  virtual int shutdown(int how);                                                      // 10
  virtual int sendable();                                                             // 11
  virtual int readable();                                                             // 12
  virtual int send(const char* buf, int len, int flags);                              // 13
  virtual int sendpacket(const char* buf, int len, int flags);                        // 14
  virtual int sendvector(RudpBuffer* buffers, int bufferCount, int flags);            // 15
  virtual int recvpacket(void** pbuf);                                                // 16
  virtual int connect_state();                                                        // 17
  virtual int recv(char* buf, int len, int flags);                                    // 18
  virtual int gettype();                                                              // 19
  virtual int getpeer();                                                              // 20
  virtual int getsockfd();                                                            // 21
  virtual void sleep(long ms);                                                        // 22
  virtual void usleep(long us);                                                       // 23
  virtual int getmss();                                                               // 24
  virtual int getsndbuf();                                                            // 25

  // Frees a partly received message, a pending send tail and an open
  // descriptor. Declared after the 26 operations so that their slots keep
  // their numbers.
  virtual ~PSOCKET();

  PSOCKET(const PSOCKET&) = delete;
  PSOCKET& operator=(const PSOCKET&) = delete;

  int m_sockfd;               // TCP: the descriptor (-1: none). UDP form: 0
  PHOST* m_HOST;              // UDP form: the host the socket lives on
  void* m_host;               // UDP form: that host's transport host
  void* m_peer;               // UDP form: the transport connection slot
  int m_type;                 // 6 TCP, 17 reliable UDP
  int stat;                   // framing state: 0, -11 prefix, -10 body (or a sticky failure code)
  char buf[64];               // the length prefix while it is being read
  unsigned char* pmsg;        // the message being received
  common_header* pmsgHdr;     // its host-order length
  int ilen;                   // bytes of the current item received so far
  unsigned char* pSndBuf;     // unsent tail of the last accepted message
  int lenSndBuf;              // its length
  int offSndBuf;              // bytes of it already sent
  PassProxy* _pPassProxy;     // optional connection proxy
  bool _bPassProxySucc;       // the proxy's handshake has succeeded

 protected:
  // Set when part of a message went out and its tail could not be kept: the
  // stream can no longer carry whole messages, so the connection is closed.
  bool m_sendClosed;

  // Frees the framing buffers and clears the framing fields.
  void reset_framing();
};

// Allocation used by the TCP framing (malloc by default); replaceable so
// that the behaviour on exhausted memory can be exercised.
extern void* (*psocket_alloc)(size_t size);
