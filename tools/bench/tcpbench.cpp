// tcpbench: the TCP side of tools/bench/transport.sh.
//
//   tcpbench [-b ADDR] -l PORT        receive one connection until the sender
//                                     closes, then answer one byte and exit
//   tcpbench -n BYTES HOST PORT       send BYTES bytes, wait for the answer and
//                                     print {"bytes":N,"seconds":S,"mbps":M}
//                                     to standard error
//
// The sender's time runs from the connect to the receiver's answer, which the
// receiver sends only after it has read every byte: the same span rudpcat -n
// measures (from the connection to the last acknowledgement).
//
// Live mode, one serving host and many peers, through the socket interface
// the streaming core uses (PSOCKET over TCP, PSOCKET_UDP over the reliable
// UDP transport), driven as the channel loop drives it (a 10 ms turn: every
// connection polled, paced sends, reads):
//
//   tcpbench -S udp|tcp -N PEERS -r KBITS -t SECONDS -l PORT
//       serve: accept PEERS connections, send each a stream of KBITS kbit/s
//       in 1276-byte messages for SECONDS, close them and print
//       {"peers":N,"kbps":R,"seconds":T,"bytes":B,"cpu":C} to standard error
//       (C: CPU seconds of this process while streaming)
//   tcpbench -C udp|tcp -N PEERS HOST PORT
//       the peers: open PEERS connections and read until they are closed
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "psocket_udp.h"
#include "qem_tool.h"

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static const char kUsage[] =
    "usage: tcpbench [-b ADDR] -l PORT\n       tcpbench -n BYTES HOST PORT\n"
    "       tcpbench -S udp|tcp -N PEERS -r KBITS -t SECONDS [-b ADDR] -l PORT\n"
    "       tcpbench -C udp|tcp -N PEERS HOST PORT\n"
    "  -l PORT      receive on PORT (default address 127.0.0.1, -b ADDR) and report what came\n"
    "  -n BYTES     send BYTES bytes to HOST PORT and report the rate\n"
    "  -S udp|tcp   live mode, the serving host: stream to -N PEERS at -r KBITS each for -t SECONDS\n"
    "  -C udp|tcp   live mode, the -N PEERS that take the stream from HOST PORT\n"
    "  -h, --help   this text\n";

static int bad(const char* what, const char* arg) { return qem_tool_bad("tcpbench", what, arg); }

static int receiver(const char* bindAddr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, bindAddr, &a.sin_addr) != 1) return bad("bad -b ADDR", bindAddr);
  if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 1) != 0) {
    perror("tcpbench: bind");
    return 1;
  }
  fprintf(stderr, "listening on %s:%d\n", bindAddr, port);
  int c = accept(s, nullptr, nullptr);
  if (c < 0) {
    perror("tcpbench: accept");
    return 1;
  }
  std::vector<char> buf(1 << 16);
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("tcpbench: read");
      return 1;
    }
    if (n == 0) break;
    total += (unsigned long long)n;
  }
  char ack = 1;
  if (write(c, &ack, 1) != 1) perror("tcpbench: write");
  close(c);
  close(s);
  fprintf(stderr, "received %llu bytes\n", total);
  return 0;
}

static int sender(unsigned long long bytes, const char* host, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return bad("bad HOST", host);
  std::vector<char> buf(65535);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = (char)(i * 131 + 7);
  double start = now();
  if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
    perror("tcpbench: connect");
    return 1;
  }
  unsigned long long sent = 0;
  while (sent < bytes) {
    size_t want = (size_t)std::min<unsigned long long>(buf.size(), bytes - sent);
    ssize_t n = write(s, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("tcpbench: write");
      return 1;
    }
    sent += (unsigned long long)n;
  }
  shutdown(s, SHUT_WR);
  char ack;
  ssize_t n;
  do n = read(s, &ack, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) {
    fprintf(stderr, "tcpbench: no answer from the receiver\n");
    return 1;
  }
  double secs = std::max(now() - start, 1e-9);
  close(s);
  fprintf(stderr, "{\"bytes\":%llu,\"seconds\":%.6f,\"mbps\":%.3f}\n", bytes, secs, bytes * 8.0 / secs / 1e6);
  return 0;
}


// --- live mode ------------------------------------------------------------------

static const int kLiveMessage = 1276;  // one block message: the reliable-UDP mss

static double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

static sockaddr_in address_of(const char* host, int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// Waits for readable input on the sockets' descriptors (the host's one
// descriptor for UDP) for at most `ms`, as the channel loop's select does.
static void wait_turn(const std::vector<int>& fds, int ms) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  poll(p.data(), p.size(), ms);
}

static void drain(PSOCKET* s) {
  for (int k = 0; k < 64; ++k) {
    void* m = nullptr;
    int n = s->recvpacket(&m);
    if (n <= 0) break;
    free(m);
  }
}

static int live_serve(bool udp, int peers, int kbits, int seconds, const char* bindAddr, int port) {
  PHOST host;
  std::unique_ptr<PSOCKET> listener(udp ? new PSOCKET_UDP() : new PSOCKET());
  sockaddr_in a = address_of(bindAddr, port);
  if (udp) {
    if (host.bind((sockaddr*)&a, sizeof a, 128) != 0) return perror("tcpbench: bind"), 1;
    listener->socket(&host, AF_INET, SOCK_DGRAM, 0);
  } else if (!listener->socket(nullptr, AF_INET, SOCK_STREAM, 0) || listener->bind((sockaddr*)&a, sizeof a) != 0) {
    return perror("tcpbench: bind"), 1;
  }
  listener->listen(128);
  fprintf(stderr, "listening on %s:%d\n", bindAddr, port);
  std::vector<std::unique_ptr<PSOCKET>> conns;
  double deadline = now() + 30;
  while ((int)conns.size() < peers && now() < deadline) {
    PSOCKET* c = listener->accept(nullptr, nullptr);
    if (c) {
      conns.emplace_back(c);
      continue;
    }
    if (udp) host.sleep(1); else ::usleep(1000);
  }
  if ((int)conns.size() < peers) {
    fprintf(stderr, "tcpbench: only %zu of %d peers connected\n", conns.size(), peers);
    return 1;
  }
  std::vector<int> fds;
  for (auto& c : conns) {
    fds.push_back(c->getsockfd());
    if (udp) break;  // one descriptor for the whole host
  }
  std::vector<char> msg(kLiveMessage);
  msg[0] = (char)(kLiveMessage >> 8);
  msg[1] = (char)(kLiveMessage & 0xFF);
  for (int i = 2; i < kLiveMessage; ++i) msg[i] = (char)(i * 7);
  const double rate = kbits * 1000.0 / 8;  // bytes a second, per peer
  std::vector<double> credit(conns.size(), 0);
  unsigned long long bytes = 0;
  double cpu0 = cpu_seconds(), start = now(), last = start;
  while (now() - start < seconds) {
    double t = now();
    for (size_t i = 0; i < conns.size(); ++i) {
      PSOCKET* c = conns[i].get();
      credit[i] = std::min(credit[i] + rate * (t - last), 4 * rate);  // at most 4 s of backlog
      while (credit[i] >= kLiveMessage) {
        if (c->sendable() <= 0) break;
        if (c->sendpacket(msg.data(), kLiveMessage, 0) != kLiveMessage) break;
        credit[i] -= kLiveMessage;
        bytes += kLiveMessage;
      }
      if (c->readable() > 0) drain(c);
    }
    last = t;
    wait_turn(fds, 10);
  }
  double cpu = cpu_seconds() - cpu0, elapsed = now() - start;
  for (auto& c : conns) c->close();
  if (udp) {
    for (int k = 0; k < 200; ++k) host.sleep(5);
  }
  conns.clear();
  listener.reset();
  if (udp) host.close();
  fprintf(stderr, "{\"peers\":%d,\"kbps\":%d,\"seconds\":%.3f,\"bytes\":%llu,\"cpu\":%.4f}\n", peers, kbits, elapsed,
          bytes, cpu);
  return 0;
}

static int live_peers(bool udp, int peers, const char* hostName, int port) {
  PHOST host;
  sockaddr_in local = address_of("127.0.0.1", 0);
  if (udp && host.bind((sockaddr*)&local, sizeof local, 128) != 0) return perror("tcpbench: bind"), 1;
  sockaddr_in to = address_of(hostName, port);
  std::vector<std::unique_ptr<PSOCKET>> conns;
  // One connect at a time, each waited for, as the core opens at most one
  // connection per turn of its loop.
  for (int i = 0; i < peers; ++i) {
    PSOCKET* c = udp ? new PSOCKET_UDP() : new PSOCKET();
    conns.emplace_back(c);
    if (!c->socket(udp ? &host : nullptr, AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0) ||
        c->connect((sockaddr*)&to, sizeof to) != 0)
      return fprintf(stderr, "tcpbench: connect failed\n"), 1;
    double until = now() + 10;
    while (c->connect_state() == 0 && now() < until) {
      if (udp) host.sleep(1); else ::usleep(1000);
    }
    if (c->connect_state() != 1) return fprintf(stderr, "tcpbench: connect failed\n"), 1;
  }
  std::vector<bool> closed(conns.size(), false);
  size_t open = conns.size();
  unsigned long long bytes = 0;
  double deadline = now() + 600;
  while (open > 0 && now() < deadline) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (closed[i]) continue;
      PSOCKET* c = conns[i].get();
      if (c->connect_state() < 0) {
        closed[i] = true;
        --open;
        continue;
      }
      for (int k = 0; k < 256; ++k) {
        void* m = nullptr;
        int n = c->recvpacket(&m);
        if (n > 0) {
          bytes += (unsigned long long)n;
          free(m);
          continue;
        }
        if (n == 0 || n == -13 || n == -14 || n == -9) {
          closed[i] = true;
          --open;
        }
        break;
      }
    }
    if (udp) host.sleep(1); else ::usleep(1000);
  }
  for (size_t i = 0; i < conns.size(); ++i)
    if (!closed[i]) conns[i]->close();
  conns.clear();
  if (udp) host.close();
  fprintf(stderr, "received %llu bytes\n", bytes);
  return 0;
}

int main(int argc, char** argv) {
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  signal(SIGPIPE, SIG_IGN);
  const char* bindAddr = "127.0.0.1";
  int listenPort = 0;
  long long bytes = -1;
  char liveMode = 0;
  bool liveUdp = false;
  int peers = 0, kbits = 0, seconds = 0;
  int ch;
  while ((ch = getopt(argc, argv, "b:l:n:S:C:N:r:t:")) != -1) {
    switch (ch) {
      case 'b': bindAddr = optarg; break;
      case 'l': listenPort = atoi(optarg); break;
      case 'n': bytes = atoll(optarg); break;
      case 'S':
      case 'C':
        if (strcmp(optarg, "udp") != 0 && strcmp(optarg, "tcp") != 0) return bad("-S and -C take udp or tcp", optarg);
        liveMode = (char)ch;
        liveUdp = strcmp(optarg, "udp") == 0;
        break;
      case 'N': peers = atoi(optarg); break;
      case 'r': kbits = atoi(optarg); break;
      case 't': seconds = atoi(optarg); break;
      default: return qem_tool_usage_error("tcpbench");
    }
  }
  if (liveMode != 0) {
    if (peers <= 0 || peers > 100) return bad("-N takes 1..100 peers", nullptr);
    if (liveMode == 'S') {
      if (kbits <= 0) return bad("-r takes KBITS above 0", nullptr);
      if (seconds <= 0) return bad("-t takes SECONDS above 0", nullptr);
      if (listenPort <= 0 || listenPort > 65535) return bad("-l takes a PORT in 1..65535", nullptr);
      if (optind != argc) return bad("unexpected argument", argv[optind]);
      return live_serve(liveUdp, peers, kbits, seconds, bindAddr, listenPort);
    }
    if (argc - optind != 2) return bad("HOST and PORT are needed", nullptr);
    int port = atoi(argv[optind + 1]);
    if (port <= 0 || port > 65535) return bad("bad PORT", argv[optind + 1]);
    return live_peers(liveUdp, peers, argv[optind], port);
  }
  if (listenPort > 0 && listenPort < 65536 && optind == argc) return receiver(bindAddr, listenPort);
  if (listenPort != 0) return bad("-l takes a PORT in 1..65535, alone", nullptr);
  if (bytes >= 0 && argc - optind == 2) {
    int port = atoi(argv[optind + 1]);
    if (port <= 0 || port > 65535) return bad("bad PORT", argv[optind + 1]);
    return sender((unsigned long long)bytes, argv[optind], port);
  }
  return bad("-l PORT, -n BYTES HOST PORT, -S or -C is needed", nullptr);
}
