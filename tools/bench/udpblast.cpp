// udpblast: the raw-UDP ceiling for tools/bench/transport.sh: datagrams of
// one size sent as fast as the kernel takes them, no protocol at all.
//
//   udpblast [-b ADDR] -l PORT
//       receive until the sender's end mark (or 1 s without a datagram),
//       then print {"datagrams":N,"bytes":B,"seconds":S,"mbps":M} to
//       standard error: what arrived, from the first datagram to the last
//   udpblast [-s SIZE] [-m BATCH] -n BYTES HOST PORT
//       send BYTES bytes in datagrams of SIZE bytes (default 1300, the
//       transport's datagram), BATCH to a system call (default 64;
//       1: one sendmsg per datagram), then the end mark
//
// Nothing paces the sender, so on loopback the receiver's socket buffer
// overflows when the receiver is slower: the figure is what a receiver that
// only counts can take, the most any protocol over UDP could deliver.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const size_t kMaxDatagram = 65507;
const unsigned char kEndMark = 0xEE;  // a 1-byte datagram holding this ends a run

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int usage() {
  fprintf(stderr, "usage: udpblast [-b ADDR] -l PORT\n       udpblast [-s SIZE] [-m BATCH] -n BYTES HOST PORT\n");
  return 2;
}

bool address_of(const char* host, int port, sockaddr_in* a) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, host, &a->sin_addr) == 1;
}

int receiver(const char* bindAddr, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a;
  if (!address_of(bindAddr, port, &a)) return usage();
  if (bind(s, (sockaddr*)&a, sizeof a) != 0) {
    perror("udpblast: bind");
    return 1;
  }
  fprintf(stderr, "listening on %s:%d\n", bindAddr, port);
  const int kBatch = 64;
  std::vector<std::vector<unsigned char>> bufs(kBatch, std::vector<unsigned char>(kMaxDatagram));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  unsigned long long datagrams = 0, bytes = 0;
  double first = 0, last = 0;
  bool started = false, ended = false;
  while (!ended) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, started ? 1000 : 30000) <= 0) break;  // the end mark may be lost
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(s, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      perror("udpblast: recvmmsg");
      return 1;
    }
    double t = now();
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len == 1 && bufs[i][0] == kEndMark) {
        ended = true;
        break;
      }
      if (!started) first = t;
      started = true;
      last = t;
      datagrams++;
      bytes += msgs[i].msg_len;
    }
  }
  close(s);
  double secs = last > first ? last - first : 1e-9;
  fprintf(stderr, "{\"datagrams\":%llu,\"bytes\":%llu,\"seconds\":%.6f,\"mbps\":%.3f}\n", datagrams, bytes, secs,
          bytes * 8.0 / secs / 1e6);
  return 0;
}

int sender(unsigned long long total, size_t size, int batch, const char* host, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  if (!address_of(host, port, &a)) return usage();
  if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
    perror("udpblast: connect");
    return 1;
  }
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)(i * 131 + 7);
  std::vector<iovec> iov(batch, iovec{data.data(), size});
  std::vector<mmsghdr> msgs(batch);
  for (int i = 0; i < batch; ++i) {
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long count = (total + size - 1) / size, sent = 0;
  double start = now();
  while (sent < count) {
    unsigned n = (unsigned)std::min<unsigned long long>((unsigned long long)batch, count - sent);
    int r = batch == 1 ? (int)(sendmsg(s, &msgs[0].msg_hdr, 0) >= 0) : sendmmsg(s, msgs.data(), n, 0);
    if (r < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == ECONNREFUSED) continue;
      perror("udpblast: send");
      return 1;
    }
    sent += (unsigned long long)r;
  }
  double secs = std::max(now() - start, 1e-9);
  unsigned char mark = kEndMark;
  for (int i = 0; i < 5; ++i) {
    usleep(20000);
    if (send(s, &mark, 1, 0) < 0) break;
  }
  close(s);
  fprintf(stderr, "{\"datagrams\":%llu,\"bytes\":%llu,\"seconds\":%.6f,\"mbps\":%.3f}\n", sent, sent * size, secs,
          sent * size * 8.0 / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* bindAddr = "127.0.0.1";
  int listenPort = 0, batch = 64;
  long long bytes = -1;
  long size = 1300;
  int ch;
  while ((ch = getopt(argc, argv, "b:l:n:s:m:")) != -1) {
    switch (ch) {
      case 'b': bindAddr = optarg; break;
      case 'l': listenPort = atoi(optarg); break;
      case 'n': bytes = atoll(optarg); break;
      case 's': size = atol(optarg); break;
      case 'm': batch = atoi(optarg); break;
      default: return usage();
    }
  }
  if (listenPort > 0 && listenPort < 65536 && optind == argc) return receiver(bindAddr, listenPort);
  if (bytes > 0 && size >= 2 && (size_t)size <= kMaxDatagram && batch >= 1 && batch <= 1024 && argc - optind == 2) {
    int port = atoi(argv[optind + 1]);
    if (port <= 0 || port > 65535) return usage();
    return sender((unsigned long long)bytes, (size_t)size, batch, argv[optind], port);
  }
  return usage();
}
