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

#include <algorithm>
#include <chrono>
#include <vector>

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static int usage() {
  fprintf(stderr, "usage: tcpbench [-b ADDR] -l PORT\n       tcpbench -n BYTES HOST PORT\n");
  return 2;
}

static int receiver(const char* bindAddr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, bindAddr, &a.sin_addr) != 1) return usage();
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
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return usage();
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

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* bindAddr = "127.0.0.1";
  int listenPort = 0;
  long long bytes = -1;
  int ch;
  while ((ch = getopt(argc, argv, "b:l:n:")) != -1) {
    switch (ch) {
      case 'b': bindAddr = optarg; break;
      case 'l': listenPort = atoi(optarg); break;
      case 'n': bytes = atoll(optarg); break;
      default: return usage();
    }
  }
  if (listenPort > 0 && listenPort < 65536 && optind == argc) return receiver(bindAddr, listenPort);
  if (bytes >= 0 && argc - optind == 2) {
    int port = atoi(argv[optind + 1]);
    if (port <= 0 || port > 65535) return usage();
    return sender((unsigned long long)bytes, argv[optind], port);
  }
  return usage();
}
