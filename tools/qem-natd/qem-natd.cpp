// qem-natd: stand-in NAT-probe and time-sync server.
//
//   qem-natd [-b ADDR] [-p TCPPORT] [-u PORTA,PORTB] [-o MS] [-e ADDR] [-i ADDR]
//            [-s LIST] [-r LIST] [-t LIST] [-n COUNT] [-w] [-U] [-v ADDR]
//
// Two reliable-UDP hosts on the probe ports (3951 and 3952) accept and hold
// connections and send no data: the client learns its public address and
// port from their VERIFY_CONNECT. A TCP listener (3950) answers message 71
// with the address it saw and message 70 with its own clock (wall-clock
// milliseconds, modulo 2^32) plus an optional offset. Options make parts of
// it silent, refuse or answer short, so that every failure path of the probe
// and the synchronisation can be driven. A port of 0 takes any free port;
// the ports in use are printed on one line once everything listens:
//
//   qem-natd: tcp PORT udp PORTA,PORTB
//
// and every request handled gets a line "qem-natd: TYPE from ADDR:PORT".
// Binds one address only (loopback by default), never every address.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "psocket.h"
#include "psocket_udp.h"
#include "qem_tool.h"
#include "rudp/wire.h"
#include "speer-io.h"

namespace {

const size_t kMaxClients = 64;      // TCP connections held at once
const int kIdleMs = 10000;          // a TCP client silent this long is closed
const int kHostSlots = 64;          // connections per reliable-UDP host
const size_t kMaxRequest = 1024;    // longest request taken
const uint8_t kIdent[8] = {'Q', 'E', 'M', 'N', 'A', 'T', 'D', '0'};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
  uint32_t bind = htonl(INADDR_LOOPBACK);
  uint16_t tcpPort = 3950;
  uint16_t portA = 3951;
  uint16_t portB = 3952;
  uint32_t offset = 0;      // added to the clock of message 70
  bool haveExternal = false;
  uint32_t external = 0;    // public address reported in 71 (default: the one seen)
  bool haveInternal = false;
  uint32_t internal = 0;    // internal address reported in 71 (default: the request's)
  bool silentA = false, silentB = false, silent70 = false, silent71 = false;
  bool refuseTcp = false, refuse70 = false, refuse71 = false;
  bool short70 = false, short71 = false;
  long answer70 = -1;       // answer this many 70s, then refuse (-1: all)
  bool wrongType = false;   // answer 70 with a reply of type 71
  bool udpTime = false;     // also answer 70 over reliable UDP on the TCP port number
  bool haveSeen = false;
  uint32_t seen = 0;        // address the probe ports name in VERIFY_CONNECT (-v; default: the one seen)
};

const char kUsage[] =
          "usage: qem-natd [-b ADDR] [-p TCPPORT] [-u PORTA,PORTB] [-o MS] [-e ADDR] [-i ADDR]\n"
          "                [-s LIST] [-r LIST] [-t LIST] [-n COUNT] [-w] [-U] [-v ADDR]\n"
          "  -b ADDR      IPv4 address to serve on (default 127.0.0.1; one address, not 0.0.0.0)\n"
          "  -p TCPPORT   TCP port of messages 70 and 71 (default 3950; 0: any free port)\n"
          "  -u A,B       reliable-UDP probe ports (default 3951,3952; 0: any free port)\n"
          "  -o MS        add MS (may be negative) to the clock that message 70 reports\n"
          "  -e ADDR      report ADDR as the public address in message 71 (default: the one seen)\n"
          "  -i ADDR      report ADDR as the internal address in message 71 (default: the request's)\n"
          "  -s LIST      silent: a, b (the probe port takes datagrams and never answers),\n"
          "               70, 71 (the request is read and never answered)\n"
          "  -r LIST      refuse: tcp (connections refused), 70, 71 (connection closed unanswered)\n"
          "  -t LIST      short replies: 70, 71 answered with a 12-byte message\n"
          "  -n COUNT     answer the first COUNT messages 70; refuse the later ones (leave them\n"
          "               unanswered with -s 70)\n"
          "  -w           answer message 70 with a reply of type 71\n"
          "  -U           also answer message 70 over reliable UDP on the TCP port's number\n"
          "  -v ADDR      the probe ports name ADDR as the address they saw (default: the one seen)\n"
          "  -h, --help   this text\n";

bool parsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 65535) return false;
  *port = (uint16_t)v;
  return true;
}

bool parseAddr(const char* text, uint32_t* ip) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

// Splits "x,y,z" and hands each item to take; false at the first unknown one.
template <typename F>
bool parseList(const char* text, F take) {
  std::string s(text);
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!take(item)) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Names an option's bad value; false, for parseOptions to return.
bool badValue(int option, const char* value) {
  fprintf(stderr, "qem-natd: bad value for -%c: \"%s\"\n", option, value);
  return false;
}

bool parseOptions(int argc, char** argv, Options* o) {
  int c;
  while ((c = getopt(argc, argv, "b:p:u:o:e:i:s:r:t:n:wUv:")) != -1) {
    switch (c) {
      case 'b':
        if (!parseAddr(optarg, &o->bind) || o->bind == htonl(INADDR_ANY)) return badValue(c, optarg);
        break;
      case 'p':
        if (!parsePort(optarg, &o->tcpPort)) return badValue(c, optarg);
        break;
      case 'u': {
        std::string s(optarg);
        size_t comma = s.find(',');
        if (comma == std::string::npos || !parsePort(s.substr(0, comma).c_str(), &o->portA) ||
            !parsePort(s.substr(comma + 1).c_str(), &o->portB))
          return badValue(c, optarg);
        break;
      }
      case 'o': {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0') return badValue(c, optarg);
        o->offset = (uint32_t)v;
        break;
      }
      case 'e':
        if (!parseAddr(optarg, &o->external)) return badValue(c, optarg);
        o->haveExternal = true;
        break;
      case 'i':
        if (!parseAddr(optarg, &o->internal)) return badValue(c, optarg);
        o->haveInternal = true;
        break;
      case 's':
        if (!parseList(optarg, [o](const std::string& w) {
              if (w == "a") return o->silentA = true;
              if (w == "b") return o->silentB = true;
              if (w == "70") return o->silent70 = true;
              if (w == "71") return o->silent71 = true;
              return false;
            }))
          return badValue(c, optarg);
        break;
      case 'r':
        if (!parseList(optarg, [o](const std::string& w) {
              if (w == "tcp") return o->refuseTcp = true;
              if (w == "70") return o->refuse70 = true;
              if (w == "71") return o->refuse71 = true;
              return false;
            }))
          return badValue(c, optarg);
        break;
      case 't':
        if (!parseList(optarg, [o](const std::string& w) {
              if (w == "70") return o->short70 = true;
              if (w == "71") return o->short71 = true;
              return false;
            }))
          return badValue(c, optarg);
        break;
      case 'n': {
        char* end = nullptr;
        errno = 0;
        long v = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || v < 0) return badValue(c, optarg);
        o->answer70 = v;
        break;
      }
      case 'w':
        o->wrongType = true;
        break;
      case 'U':
        o->udpTime = true;
        break;
      case 'v':
        if (!parseAddr(optarg, &o->seen)) return badValue(c, optarg);
        o->haveSeen = true;
        break;
      default:
        return false;  // getopt has named the option
    }
  }
  if (optind != argc) {
    fprintf(stderr, "qem-natd: unexpected argument: \"%s\"\n", argv[optind]);
    return false;
  }
  return true;
}

uint32_t clockMs(const Options& o) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u) + o.offset;
}

sockaddr_in sockAddr(uint32_t ip, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(port);
  return sa;
}

enum Action { NONE, REPLY, CLOSE };

// One request (len bytes, msgLen in bytes 0-1) from ip:portNet: what to do,
// and the reply in out (*outLen bytes).
Action handle(const Options& o, long* count70, const uint8_t* msg, size_t len, uint32_t ip,
              uint16_t portNet, uint8_t* out, int* outLen) {
  uint32_t arrived = clockMs(o);
  int type = msg_type_broker(msg, len);
  if (type != MSG_SYNC_TIME && type != MSG_EXCHANGE_ADDRESS) return NONE;
  printf("qem-natd: %d from %s\n", type, qem_tool_addr_text(ip, portNet).c_str());
  fflush(stdout);
  uint8_t peerID[8];
  memcpy(peerID, msg + 2, 8);
  if (type == MSG_SYNC_TIME) {
    ++*count70;
    // With -n, the first COUNT are answered whatever else is set; the later
    // ones are left unanswered with -s 70, else refused.
    bool counted = o.answer70 >= 0 && *count70 <= o.answer70;
    if (!counted) {
      if (o.silent70) return NONE;
      if (o.refuse70 || o.answer70 >= 0) return CLOSE;
    }
    msg_sync_time_broker st;
    if (msg_sync_time_read(msg, len, &st) < 0) return CLOSE;
    st.T2 = arrived;
    st.T3 = clockMs(o);
    *outLen = msg_sync_time_write(out, MSG_SYNC_TIME_SIZE, peerID, &st);
    if (o.wrongType) out[11] = MSG_EXCHANGE_ADDRESS;
    if (o.short70) *outLen = MSG_HEADER_BROKER_SIZE;
  } else {
    if (o.refuse71) return CLOSE;
    if (o.silent71) return NONE;
    msg_exchange_address_broker in;
    memset(&in, 0, sizeof in);
    msg_exchange_address_read(msg, len, &in);  // a short request leaves zeros
    msg_exchange_address_broker m;
    m.ipExternal = o.haveExternal ? o.external : ip;
    m.portExternal = portNet;
    m.ipInternal = o.haveInternal ? o.internal : in.ipInternal;
    m.portInternal = in.portInternal;
    *outLen = msg_exchange_address_write(out, MSG_EXCHANGE_ADDRESS_SIZE, peerID, &m);
    if (o.short71) *outLen = MSG_HEADER_BROKER_SIZE;
  }
  be16_put(out, (uint16_t)*outLen);
  return REPLY;
}

// ---- TCP ------------------------------------------------------------------

struct Client {
  int fd;
  uint32_t ip;
  uint16_t portNet;
  std::vector<uint8_t> in;
  std::chrono::steady_clock::time_point last;
};

int tcpSocket(const Options& o, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = sockAddr(o.bind, *port);
  // Refusing: the port is bound (so that it stays ours) but never listens.
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || (!o.refuseTcp && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Reads what a client sent and answers every whole request; false when the
// connection is to be closed.
bool serveClient(const Options& o, long* count70, Client* c) {
  uint8_t buf[512];
  ssize_t n = recv(c->fd, buf, sizeof buf, 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c->in.insert(c->in.end(), buf, buf + n);
  c->last = std::chrono::steady_clock::now();
  while (c->in.size() >= 2) {
    size_t len = be16_get(c->in.data());
    if (len < MSG_HEADER_SIZE || len > kMaxRequest) return false;
    if (c->in.size() < len) break;
    uint8_t out[64];
    int outLen = 0;
    Action a = handle(o, count70, c->in.data(), len, c->ip, c->portNet, out, &outLen);
    c->in.erase(c->in.begin(), c->in.begin() + (long)len);
    if (a == CLOSE) return false;
    if (a == REPLY && send(c->fd, out, (size_t)outLen, MSG_NOSIGNAL) != outLen) return false;
  }
  return true;
}

// ---- reliable UDP -----------------------------------------------------------

// -v: the probe hosts send through a copy of the transport's I/O that
// rewrites the address in every VERIFY_CONNECT leaving them, so that a
// client is told the address given instead of the one seen.
const RudpIo* g_realIo = nullptr;
RudpIo g_seenIo;
uint32_t g_seenAddr = 0;

// One datagram gathered into out, its VERIFY_CONNECT commands rewritten.
size_t rewriteSeen(const RudpBuffer* buffers, size_t count, uint8_t* out, size_t room) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t take = buffers[i].dataLength < room - n ? buffers[i].dataLength : room - n;
    memcpy(out + n, buffers[i].data, take);
    n += take;
  }
  const size_t verifySize = sizeof(RudpProtocolVerifyConnect);
  size_t at = RUDP_PROTOCOL_HEADER_SIZE;
  while (at + RUDP_PROTOCOL_COMMAND_HEADER_SIZE <= n) {
    uint32_t len =
        ((uint32_t)out[at + 4] << 24) | ((uint32_t)out[at + 5] << 16) | ((uint32_t)out[at + 6] << 8) | out[at + 7];
    if (len < RUDP_PROTOCOL_COMMAND_HEADER_SIZE) break;
    // The address seen sits at byte 44 of the command (then its port).
    if (out[at] == RUDP_PROTOCOL_COMMAND_VERIFY_CONNECT && at + verifySize <= n) memcpy(out + at + 44, &g_seenAddr, 4);
    at += len;
  }
  return n;
}

int sendSeen(void* context, RudpSocket socket, const RudpAddress* address, const RudpBuffer* buffers, size_t count) {
  uint8_t d[RUDP_PROTOCOL_MAXIMUM_MTU];
  RudpBuffer one = {d, rewriteSeen(buffers, count, d, sizeof d)};
  return g_realIo->socket_send(context, socket, address, &one, 1);
}

int sendBatchSeen(void* context, RudpSocket socket, const RudpDatagram* datagrams, size_t count) {
  std::vector<std::vector<uint8_t>> data(count, std::vector<uint8_t>(RUDP_PROTOCOL_MAXIMUM_MTU));
  std::vector<RudpBuffer> bufs(count);
  std::vector<RudpDatagram> out(datagrams, datagrams + count);
  for (size_t i = 0; i < count; ++i) {
    bufs[i] = {data[i].data(),
               rewriteSeen(datagrams[i].buffers, datagrams[i].bufferCount, data[i].data(), data[i].size())};
    out[i].buffers = &bufs[i];
    out[i].bufferCount = 1;
  }
  return g_realIo->socket_send_batch(context, socket, out.data(), count);
}

void nameSeen(RudpHost* host, uint32_t addr) {
  if (!g_realIo) {
    g_realIo = host->io;
    g_seenIo = *g_realIo;
    g_seenIo.socket_send = sendSeen;
    if (g_realIo->socket_send_batch) g_seenIo.socket_send_batch = sendBatchSeen;
  }
  g_seenAddr = addr;
  host->io = &g_seenIo;
}

struct UdpPort {
  PHOST host;
  PSOCKET_UDP* listener = nullptr;
  std::vector<PSOCKET*> held;
  int discardFd = -1;  // a silent port: a plain socket that drops everything
  bool answers70 = false;
};

bool openUdp(const Options& o, bool silent, uint16_t* port, UdpPort* u) {
  sockaddr_in sa = sockAddr(o.bind, *port);
  if (silent) {
    u->discardFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (u->discardFd < 0 || bind(u->discardFd, (sockaddr*)&sa, sizeof sa) != 0) return false;
    socklen_t len = sizeof sa;
    getsockname(u->discardFd, (sockaddr*)&sa, &len);
    *port = ntohs(sa.sin_port);
    return true;
  }
  if (u->host.bind((const sockaddr*)&sa, (int)sizeof sa, kHostSlots) != 0) return false;
  if (o.haveSeen) nameSeen(u->host.m_host, o.seen);
  u->listener = new PSOCKET_UDP();
  u->listener->socket(&u->host, AF_INET, SOCK_DGRAM, 17);
  u->listener->listen(kHostSlots);
  *port = u->host.m_host->address.port;
  return true;
}

int udpFd(UdpPort* u) { return u->listener ? u->listener->getsockfd() : u->discardFd; }

void serveUdp(const Options& o, long* count70, UdpPort* u) {
  if (u->discardFd >= 0) {
    uint8_t buf[2048];
    while (recv(u->discardFd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  if (!u->listener) return;
  sockaddr_in from;
  int len = (int)sizeof from;
  while (PSOCKET* s = u->listener->accept((sockaddr*)&from, &len)) {
    printf("qem-natd: probe %u from %s\n", u->host.m_host->address.port,
           qem_tool_addr_text(from.sin_addr.s_addr, from.sin_port).c_str());
    fflush(stdout);
    u->held.push_back(s);
  }
  for (size_t i = 0; i < u->held.size();) {
    PSOCKET* s = u->held[i];
    bool keep = true;
    for (;;) {
      void* p = nullptr;
      int r = s->recvpacket(&p);
      if (r == PSOCKET_NOTHING) break;
      if (r <= 0 && r != PSOCKET_RECVFAIL) {
        keep = false;
        break;
      }
      if (r > 0 && u->answers70) {
        uint8_t* msg = (uint8_t*)p;
        sockaddr_in peer;
        int plen = (int)sizeof peer;
        s->getpeername((sockaddr*)&peer, &plen);
        // recvpacket turned the length into host order; the reply handler
        // reads it in wire order.
        be16_put(msg, (uint16_t)r);
        uint8_t out[64];
        int outLen = 0;
        Action a = handle(o, count70, msg, (size_t)r, peer.sin_addr.s_addr, peer.sin_port, out, &outLen);
        if (a == CLOSE) keep = false;
        if (a == REPLY) s->sendpacket((const char*)out, outLen, 0);
      }
      free(p);
      if (!keep) break;
    }
    if (keep) {
      ++i;
      continue;
    }
    s->close();
    delete s;
    u->held.erase(u->held.begin() + (long)i);
  }
}

void closeUdp(UdpPort* u) {
  for (PSOCKET* s : u->held) {
    s->close();
    delete s;
  }
  u->held.clear();
  delete u->listener;
  u->listener = nullptr;
  u->host.close();
  if (u->discardFd >= 0) close(u->discardFd);
  u->discardFd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (int bad = qem_tool_long_option(argc, argv, "b:p:u:o:e:i:s:r:t:n:wUv:", "qem-natd")) return bad;
  if (!parseOptions(argc, argv, &o)) return qem_tool_usage_error("qem-natd");
  qem_tool_signals(onSignal);

  UdpPort a, b, t;
  uint16_t tcpPort = o.tcpPort;
  int lfd = tcpSocket(o, &tcpPort);
  if (lfd < 0) {
    fprintf(stderr, "qem-natd: cannot bind TCP port %u: %s\n", o.tcpPort, strerror(errno));
    return 1;
  }
  uint16_t portA = o.portA, portB = o.portB, portT = tcpPort;
  if (!openUdp(o, o.silentA, &portA, &a) || !openUdp(o, o.silentB, &portB, &b) ||
      (o.udpTime && !openUdp(o, false, &portT, &t))) {
    fprintf(stderr, "qem-natd: cannot bind the reliable-UDP ports\n");
    return 1;
  }
  t.answers70 = true;
  printf("qem-natd: tcp %u udp %u,%u\n", tcpPort, portA, portB);
  fflush(stdout);

  long count70 = 0;
  std::vector<Client> clients;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({o.refuseTcp ? -1 : lfd, POLLIN, 0});
    for (UdpPort* u : {&a, &b, &t}) fds.push_back({udpFd(u), POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;

    if (!o.refuseTcp && (fds[0].revents & POLLIN)) {
      for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        int fd = accept4(lfd, (sockaddr*)&from, &len, SOCK_NONBLOCK);
        if (fd < 0) break;
        if (clients.size() >= kMaxClients) {
          close(fd);
          continue;
        }
        clients.push_back({fd, from.sin_addr.s_addr, from.sin_port, {}, std::chrono::steady_clock::now()});
      }
    }
    for (UdpPort* u : {&a, &b, &t}) serveUdp(o, &count70, u);

    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients.size();) {
      Client& c = clients[i];
      bool keep = serveClient(o, &count70, &c);
      if (keep && now - c.last > std::chrono::milliseconds(kIdleMs)) keep = false;
      if (keep) {
        ++i;
        continue;
      }
      close(c.fd);
      clients.erase(clients.begin() + (long)i);
    }
  }

  for (Client& c : clients) close(c.fd);
  close(lfd);
  for (UdpPort* u : {&a, &b, &t}) closeUdp(u);
  return 0;
}
