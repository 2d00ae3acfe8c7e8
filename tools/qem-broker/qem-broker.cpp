// qem-broker: a stand-in for the broker a channel joins, for tests and manual
// runs on one machine. It listens on one port over TCP and over the reliable
// UDP transport (loopback by default), keeps per stream id the peers that
// joined (broker_table.h: a member's record stays with the address it joined
// from, and the source mark with the source's address and port given by -o),
// answers joins and peers-list requests with a broker-form peers list
// of the stream's other peers (at most 50, the most recent first), answers
// a member's reports with MSG_ACCEPT and the reports of a sender it does not
// know with a MSG_DENY, so that the sender joins again (a broker that was
// restarted learns its peers back), and forgets a peer on MSG_QUIT or after
// 300 s without a report. Options make it answer otherwise so that tests can
// drive every path of a channel's broker links. It writes nothing to disk
// and prints one line per message it receives.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker_table.h"
#include "psocket.h"
#include "psocket_udp.h"
#include "qem_tool.h"
#include "speer-io.h"

namespace {

const int kMaxListed = 50;             // records in one answer
const uint32_t kForgetMs = 300000;     // a peer without a report is forgotten
const uint32_t kIdleMs = 60000;        // an idle link is closed
const uint16_t kDefaultPort = 3940;
const int kPortTries = 20;             // picks of a free port for both transports
// The reason of the MSG_DENY that answers a report from a sender the broker
// does not know: join again.
const uint32_t kDenyNotJoined = 0x00010103u;

struct Options {
  std::string bind = "127.0.0.1";
  uint16_t port = kDefaultPort;
  bool proceed = false;     // -p: DENY with the proceed code before the list
  bool refuse = false;      // -r REASON: refuse joins and peers requests
  uint32_t reason = 100;
  bool quitJoin = false;    // -q: answer joins, peers requests and reports with MSG_QUIT
  bool silent = false;      // -s: answer nothing
  int trailing = 0;         // -t N: N extra bytes after the records of a list (a partial record)
  bool dump = false;        // -v: print every message's bytes in hex too
  uint32_t delayMs = 0;     // -d MS: every answer leaves this long after its request
  bool chain = false;       // -c: a peers list names only the member that joined just before the asker
  std::vector<BrokerSource> sources;  // -o ADDR:PORT: where the streams' sources are
};

// An answer held back by -d until it is due.
struct Delayed {
  PSOCKET* sock;
  uint32_t due;  // ms
  std::vector<uint8_t> bytes;
};

struct Link {
  PSOCKET* sock;
  bool udp;
  uint32_t tmLast;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

uint32_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

class Broker {
 public:
  explicit Broker(const Options& o) : opt_(o) {
    for (const BrokerSource& s : o.sources) table_.add_source(s.ip, s.port);
  }

  bool open();
  void run();
  void close_all();

 private:
  bool bind_both(uint16_t port, std::vector<PSOCKET*>* held);
  void accept_links();
  // Reads and answers every waiting message of a link; false when it ended.
  bool serve(Link& l);
  void answer(Link& l, const uint8_t* msg, int len);
  void send(Link& l, const uint8_t* buf, int len);
  void send_peers(Link& l, uint32_t streamID, const uint8_t* requester);
  void send_short(Link& l, uint8_t type);
  void send_deny(Link& l, uint32_t reason);
  void send_due(bool all, PSOCKET* only);

  Options opt_;
  PSOCKET* tcp_ = nullptr;
  PHOST host_{};
  bool hostBound_ = false;
  PSOCKET_UDP* udpListen_ = nullptr;
  std::vector<Link> links_;
  BrokerTable table_{kForgetMs};
  std::vector<Delayed> delayed_; // answers of -d, oldest first
};

// Binds the TCP listener and the reliable-UDP host on one port. With port
// 0 the system picks the TCP port; when the host cannot take that port, the
// listener stays bound in held, so that the next pick is another port.
bool Broker::bind_both(uint16_t port, std::vector<PSOCKET*>* held) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, opt_.bind.c_str(), &sa.sin_addr) != 1) return false;
  sa.sin_port = htons(port);
  PSOCKET* tcp = new PSOCKET(nullptr);
  if (!tcp->socket(nullptr, AF_INET, SOCK_STREAM, 0)) {
    delete tcp;
    return false;
  }
  int one = 1;
  setsockopt(tcp->getsockfd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp->bind((sockaddr*)&sa, (int)sizeof sa) < 0 || tcp->listen(16) < 0) {
    int e = errno;
    tcp->close();
    delete tcp;
    errno = e;
    return false;
  }
  sockaddr_in got;
  memset(&got, 0, sizeof got);
  int len = (int)sizeof got;
  tcp->getsockname((sockaddr*)&got, &len);
  sa.sin_port = got.sin_port;
  if (host_.bind((sockaddr*)&sa, (int)sizeof sa, 128) != 0) {
    int e = errno;
    if (port == 0) {
      held->push_back(tcp);
    } else {
      tcp->close();
      delete tcp;
    }
    errno = e;
    return false;
  }
  tcp_ = tcp;
  opt_.port = ntohs(got.sin_port);
  hostBound_ = true;
  return true;
}

bool Broker::open() {
  // Port 0: every try starts from a new pick of the system.
  int tries = opt_.port == 0 ? kPortTries : 1;
  bool ok = false;
  std::vector<PSOCKET*> held;
  for (int i = 0; i < tries && !ok; ++i) ok = bind_both(opt_.port, &held);
  int e = errno;
  for (PSOCKET* s : held) {
    s->close();
    delete s;
  }
  if (!ok) {
    fprintf(stderr, "qem-broker: cannot listen on %s:%u: %s\n", opt_.bind.c_str(), opt_.port, strerror(e));
    return false;
  }
  udpListen_ = new PSOCKET_UDP();
  udpListen_->socket(&host_, AF_INET, SOCK_DGRAM, 0);
  udpListen_->listen(8);
  printf("qem-broker listening on %s:%u\n", opt_.bind.c_str(), opt_.port);
  fflush(stdout);
  return true;
}

void Broker::accept_links() {
  sockaddr_in from;
  int len = (int)sizeof from;
  while (PSOCKET* s = tcp_->accept((sockaddr*)&from, &len)) {
    links_.push_back(Link{s, false, now_ms()});
    len = (int)sizeof from;
  }
  while (PSOCKET* s = udpListen_->accept((sockaddr*)&from, &len)) {
    links_.push_back(Link{s, true, now_ms()});
    len = (int)sizeof from;
  }
}

void Broker::send(Link& l, const uint8_t* buf, int len) {
  if (len <= 0) return;
  if (opt_.delayMs > 0) {
    delayed_.push_back(Delayed{l.sock, now_ms() + opt_.delayMs, std::vector<uint8_t>(buf, buf + len)});
    return;
  }
  l.sock->sendpacket((const char*)buf, len, 0);
}

// Sends the held-back answers that are due (all: every one), or drops those
// of a link that ends (only).
void Broker::send_due(bool all, PSOCKET* only) {
  uint32_t now = now_ms();
  for (size_t i = 0; i < delayed_.size();) {
    Delayed& d = delayed_[i];
    if (only && d.sock != only) {
      ++i;
      continue;
    }
    if (!only && !all && (int32_t)(now - d.due) < 0) {
      ++i;
      continue;
    }
    if (!only) d.sock->sendpacket((const char*)d.bytes.data(), (int)d.bytes.size(), 0);
    delayed_.erase(delayed_.begin() + (long)i);
  }
}

void Broker::send_short(Link& l, uint8_t type) {
  static const uint8_t zero[8] = {0};
  uint8_t buf[MSG_QUIT_BROKER_SIZE];
  memset(buf, 0, sizeof buf);
  int len = MSG_HEADER_BROKER_SIZE;
  if (type == MSG_QUIT) len = MSG_QUIT_BROKER_SIZE;
  msg_header_broker_put(buf, (uint16_t)len, zero, type);
  send(l, buf, len);
}

void Broker::send_deny(Link& l, uint32_t reason) {
  static const uint8_t zero[8] = {0};
  msg_deny d = {reason, 0};
  uint8_t buf[MSG_DENY_BROKER_MIN];
  send(l, buf, msg_deny_broker_write(buf, sizeof buf, zero, &d));
}

void Broker::send_peers(Link& l, uint32_t streamID, const uint8_t* requester) {
  static const uint8_t zero[8] = {0};
  std::vector<peerAddr> list =
      opt_.chain ? table_.chain_list(streamID, requester) : table_.list(streamID, requester, kMaxListed);
  msg_put_stream_peerslist head;
  memset(&head, 0, sizeof head);
  head.streamID = streamID;
  std::vector<uint8_t> buf(MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD + list.size() * PEER_ADDR_SIZE +
                           (size_t)opt_.trailing);
  int len = msg_put_stream_peerslist_broker_write(buf.data(), buf.size(), zero, &head, list.data(),
                                                  (int)list.size());
  if (len < 0) return;
  if (opt_.trailing > 0) {
    // A trailing partial record, for the tests of the client's reader.
    memset(buf.data() + len, 0xA5, (size_t)opt_.trailing);
    len += opt_.trailing;
    be16_put(buf.data(), (uint16_t)len);
  }
  send(l, buf.data(), len);
}

void Broker::answer(Link& l, const uint8_t* msg, int len) {
  int type = msg_type_broker(msg, (size_t)len);
  uint32_t streamID = len >= 16 ? be32_get(msg + 12) : 0;
  sockaddr_in seen;
  memset(&seen, 0, sizeof seen);
  int slen = (int)sizeof seen;
  l.sock->getpeername((sockaddr*)&seen, &slen);
  printf("recv type=%d len=%d stream=%u from=%s %s\n", type, len, streamID,
         qem_tool_addr_text(seen.sin_addr.s_addr, seen.sin_port).c_str(), l.udp ? "udp" : "tcp");
  if (opt_.dump) {
    for (int i = 0; i < len; ++i) printf("%02x", msg[i]);
    printf("\n");
  }
  fflush(stdout);
  if (type < 0) return;
  const uint8_t* peerID = msg + 2;
  uint32_t now = now_ms();
  table_.forget_silent(now);
  uint32_t seenIp = seen.sin_addr.s_addr;

  speer_msg m;
  bool parsed = speer_msg_parse(msg, (size_t)len, 1, &m) == 0;
  switch (type) {
    case MSG_START_STREAM:
      if (parsed) {
        peerAddr a;
        memset(&a, 0, sizeof a);
        memcpy(a.peerID, m.u.start.peerID, 8);
        a.ipExternal = m.u.start.ipExternal;
        a.portExternal = m.u.start.portExternal;
        a.ipInternal = m.u.start.ipInternal;
        a.portInternal = m.u.start.portInternal;
        a.linkType = htons(m.u.start.linkType);
        a.ipSN = m.u.start.ipSN;
        a.portSN = m.u.start.portSN;
        if (!opt_.refuse && !opt_.quitJoin) {
          if (table_.join(m.u.start.streamID, a, seenIp, seen.sin_port, now) == BROKER_KEPT) {
            printf("join kept: the id is a member's at another address, or the source's\n");
            fflush(stdout);
          }
        }
        peerID = m.u.start.peerID;
      }
      // fall through
    case MSG_GET_STREAM_PEERSLIST:
      if (!parsed || opt_.silent) return;
      if (opt_.quitJoin) return send_short(l, MSG_QUIT);
      if (opt_.refuse) return send_deny(l, opt_.reason);
      if (opt_.proceed) send_deny(l, MSG_DENY_PROCEED);
      return send_peers(l, type == MSG_START_STREAM ? m.u.start.streamID : m.u.getPeers.streamID,
                        peerID);
    case MSG_PUT_PEER_INFO: {
      bool known = parsed && table_.report(m.u.peerInfo.streamID, peerID, seenIp, now);
      if (opt_.silent) return;
      if (opt_.quitJoin) return send_short(l, MSG_QUIT);
      // A sender the broker does not know (it was restarted, or forgot the
      // sender) is told to join again.
      if (!known) return send_deny(l, kDenyNotJoined);
      return send_short(l, MSG_ACCEPT);
    }
    case MSG_QUIT:
      if (parsed) table_.quit(m.u.quit.streamID, m.u.quit.peerID, seenIp);
      if (opt_.silent) return;
      return send_short(l, MSG_ACCEPT);
    default:
      return;
  }
}

bool Broker::serve(Link& l) {
  for (int i = 0; i < 64; ++i) {
    void* p = nullptr;
    int r = l.sock->recvpacket(&p);
    if (r == 0 || r == PSOCKET_CLOSED || r == PSOCKET_RECVFAIL || r == PSOCKET_NOMEM) return false;
    if (r < 0) break;
    uint8_t* msg = (uint8_t*)p;
    msg_len_to_net(msg);  // recvpacket turned the length field into host order
    l.tmLast = now_ms();
    answer(l, msg, r);
    free(msg);
  }
  if (l.udp && l.sock->connect_state() < 0) return false;
  return now_ms() - l.tmLast < kIdleMs;
}

void Broker::run() {
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{tcp_->getsockfd(), POLLIN, 0});
    fds.push_back(pollfd{udpListen_->getsockfd(), POLLIN, 0});
    for (const Link& l : links_)
      if (!l.udp) fds.push_back(pollfd{l.sock->getsockfd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;
    accept_links();
    send_due(false, nullptr);
    for (size_t i = 0; i < links_.size();) {
      if (serve(links_[i])) {
        ++i;
        continue;
      }
      send_due(false, links_[i].sock);
      links_[i].sock->close();
      delete links_[i].sock;
      links_.erase(links_.begin() + (long)i);
    }
  }
}

void Broker::close_all() {
  delayed_.clear();
  for (Link& l : links_) {
    l.sock->close();
    delete l.sock;
  }
  links_.clear();
  delete udpListen_;
  udpListen_ = nullptr;
  if (hostBound_) host_.close();
  if (tcp_) {
    tcp_->close();
    delete tcp_;
    tcp_ = nullptr;
  }
}

const char kUsage[] =
          "usage: qem-broker [-b ADDR] [-o ADDR:PORT]... [-p] [-r REASON] [-q] [-s] [-t N] [-d MS] [-c] [-v]\n"
          "                  [PORT]\n"
          "  -b ADDR    listen address (default 127.0.0.1)\n"
          "  PORT       TCP and reliable-UDP port (default 3940; 0 picks a free one)\n"
          "  -o ADDR:PORT  a stream source's address and peer port (again for more sources): only a\n"
          "             join from there holds the source mark; without -o nobody is listed as a source\n"
          "  -p         answer joins and peers requests with the proceed DENY first\n"
          "  -r REASON  refuse joins and peers requests with this DENY reason\n"
          "  -q         end the stream: answer joins, peers requests and reports with MSG_QUIT\n"
          "  -s         stay silent: answer nothing\n"
          "  -t N       append N bytes (0..27, a partial record) to every peers list\n"
          "  -d MS      send every answer MS milliseconds after its request (a far broker)\n"
          "  -c         a chain, for tests: a peers list names only the member that first joined just\n"
          "             before the one asking (the source for the first viewer), so that each viewer\n"
          "             reaches only the one before it\n"
          "  -v         print the bytes of every message received, in hex\n"
          "  -h, --help this text\n";

bool parse_number(const char* s, unsigned long max, unsigned long* out) { return qem_tool_number(s, max, out, 0); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int c;
  unsigned long v;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (int bad = qem_tool_long_option(argc, argv, "b:o:pr:qst:d:cv", "qem-broker")) return bad;
  while ((c = getopt(argc, argv, "b:o:pr:qst:d:cv")) != -1) {
    switch (c) {
      case 'b': {
        in_addr a;
        if (inet_pton(AF_INET, optarg, &a) != 1) {
          return qem_tool_bad("qem-broker", "-b takes a dotted IPv4 address", optarg);
        }
        o.bind = optarg;
        break;
      }
      case 'o': {
        std::string hp = optarg;
        size_t colon = hp.rfind(':');
        in_addr a;
        if (colon == std::string::npos || inet_pton(AF_INET, hp.substr(0, colon).c_str(), &a) != 1 ||
            !parse_number(hp.c_str() + colon + 1, 65535, &v) || v == 0) {
          return qem_tool_bad("qem-broker", "-o takes ADDR:PORT (a dotted IPv4 address, a port 1..65535)", optarg);
        }
        o.sources.push_back(BrokerSource{a.s_addr, htons((uint16_t)v)});
        break;
      }
      case 'p': o.proceed = true; break;
      case 'r':
        if (!parse_number(optarg, 0xFFFFFFFFul, &v)) {
          return qem_tool_bad("qem-broker", "-r takes a number", optarg);
        }
        o.refuse = true;
        o.reason = (uint32_t)v;
        break;
      case 'q': o.quitJoin = true; break;
      case 's': o.silent = true; break;
      case 't':
        if (!parse_number(optarg, PEER_ADDR_SIZE - 1, &v)) {
          return qem_tool_bad("qem-broker", "-t takes 0..27", optarg);
        }
        o.trailing = (int)v;
        break;
      case 'd':
        if (!parse_number(optarg, 600000, &v)) {
          fprintf(stderr, "qem-broker: -d takes 0..600000 ms\n");
          return 2;
        }
        o.delayMs = (uint32_t)v;
        break;
      case 'c': o.chain = true; break;
      case 'v': o.dump = true; break;
      default: return qem_tool_usage_error("qem-broker");
    }
  }
  if (optind < argc) {
    if (optind + 1 != argc) return qem_tool_bad("qem-broker", "unexpected argument", argv[optind + 1]);
    if (!parse_number(argv[optind], 65535, &v)) return qem_tool_bad("qem-broker", "bad PORT", argv[optind]);
    o.port = (uint16_t)v;
  }
  qem_tool_signals(on_signal);

  Broker b(o);
  if (!b.open()) return 1;
  b.run();
  b.close_all();
  return 0;
}
