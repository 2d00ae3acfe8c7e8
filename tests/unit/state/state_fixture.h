// Test support for the peer state functions: connections of a channel slot
// over real loopback TCP, each with a scripted remote end the test writes
// and reads by hand, and message builders.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker_fixture.h"
#include "settings.h"
#include "speer_state.h"

// MSG_CONNECT from a peer with this address record.
inline Bytes connect_msg(uint32_t streamID, const peerAddr& a, size_t total = 54) {
  Bytes m(54, 0);
  be16_put(m.data(), 54);
  m[2] = 1;
  m[3] = MSG_CONNECT;
  be32_put(&m[4], streamID);
  peerAddr_put(&m[8], &a);
  be16_put(&m[36], 300);
  m.resize(total);
  be16_put(m.data(), (uint16_t)total);
  return m;
}

// The MSG_CONNECT (or, with type 28, MSG_GET_STREAM_HEADER) that slot s
// writes: stream id, its address record (public and local address and port,
// link type, no super node), version 300 and the connect key.
inline Bytes expected_connect(const Slot& s, uint8_t type = MSG_CONNECT) {
  Bytes m(54, 0);
  be16_put(&m[0], 54);
  m[2] = 1;
  m[3] = type;
  be32_put(&m[4], s.sp->streamID);
  memcpy(&m[8], s.glb->peerID, 8);
  memcpy(&m[16], &s.sp->ipExternal, 4);
  memcpy(&m[20], &s.sp->portExternal, 2);
  memcpy(&m[22], &s.sp->ipSelf, 4);
  memcpy(&m[26], &s.sp->portSelf, 2);
  be16_put(&m[28], (uint16_t)s.glb->linkType);
  be16_put(&m[36], 300);
  memcpy(&m[38], qem_settings_get()->connectKey, 16);
  return m;
}

// The peer-form MSG_GET_STREAM_PEERSLIST for a stream: stream id, version 300.
inline Bytes expected_peers_request(uint32_t streamID) {
  Bytes m(10, 0);
  be16_put(&m[0], 10);
  m[2] = 1;
  m[3] = MSG_GET_STREAM_PEERSLIST;
  be32_put(&m[4], streamID);
  be16_put(&m[8], 300);
  return m;
}

// MSG_ACCEPT of 20 (or, short, 12) bytes.
inline Bytes accept_msg(uint32_t reserved, const uint8_t* id = nullptr, size_t total = 20) {
  Bytes m(20, 0);
  m[2] = 1;
  m[3] = MSG_ACCEPT;
  be16_put(&m[4], 300);
  be16_put(&m[6], 9);
  be32_put(&m[8], reserved);
  if (id) memcpy(&m[12], id, 8);
  m.resize(total);
  be16_put(m.data(), (uint16_t)total);
  return m;
}

// A peer-form peers list.
inline Bytes peers_msg(uint32_t streamID, const std::vector<peerAddr>& recs) {
  msg_put_stream_peerslist h;
  memset(&h, 0, sizeof h);
  h.streamID = streamID;
  Bytes m(14 + 28 * recs.size());
  msg_put_stream_peerslist_write(m.data(), m.size(), &h, recs.data(), (int)recs.size());
  return m;
}

// A MSG_PUT_RESOURCE_HEADER.
inline Bytes header_msg(uint32_t type, uint32_t blockSize, uint32_t blockTime, uint16_t nblock,
                        uint32_t blockStart, const Bytes& header) {
  Bytes m(28, 0);
  m[2] = 1;
  m[3] = MSG_PUT_RESOURCE_HEADER;
  be32_put(&m[4], type);
  be32_put(&m[8], blockSize * 8);
  be32_put(&m[12], blockSize);
  be32_put(&m[16], blockTime);
  be16_put(&m[20], 112);
  be16_put(&m[22], nblock);
  be32_put(&m[24], blockStart);
  bytes_append(m, header);
  be16_put(m.data(), (uint16_t)m.size());
  return m;
}

// The remote end of a connection: a plain blocking socket.
struct Remote {
  int fd = -1;
  Remote() = default;
  explicit Remote(int f) : fd(f) {}
  Remote(const Remote&) = delete;
  ~Remote() {
    if (fd >= 0) ::close(fd);
  }
  void send(const Bytes& m) {
    size_t off = 0;
    while (off < m.size()) {
      ssize_t n = ::send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += (size_t)n;
    }
  }
  bool readFull(uint8_t* p, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
      pollfd pf = {fd, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  // The next whole message, or false when none came within ms.
  bool recv(Bytes* m, int ms = 5000) {
    uint8_t len[2];
    if (!readFull(len, 2, ms)) return false;
    size_t total = be16_get(len);
    if (total < 2) return false;
    m->assign(len, len + 2);
    m->resize(total);
    return readFull(m->data() + 2, total - 2, ms);
  }
  // The types of every message that arrives within ms.
  std::vector<int> types(int ms = 200) {
    std::vector<int> t;
    Bytes m;
    while (recv(&m, ms)) t.push_back(m.size() > 3 ? m[3] : -1);
    return t;
  }
  // True when the other side closed (end of file within ms).
  bool sawClose(int ms = 5000) {
    uint8_t b[256];
    for (;;) {
      pollfd pf = {fd, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;
    }
  }
};

inline sockaddr_in loop_addr(uint16_t portNet) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = portNet;
  return a;
}

// Channel slot with a TCP listener on loopback and helpers that make
// inbound and outbound connections with scripted remotes.
struct Peers : ::testing::Test {
  Slot slot{0x1234};
  speer_tag* lsn = nullptr;
  uint16_t lsnPort = 0;  // network order

  void SetUp() override {
    TestClock::install();
    lsn = speer_listen(slot.sp, "127.0.0.1", 0);
    ASSERT_NE(nullptr, lsn);
    lsn->hook = hook_sc_listen;
    sockaddr_in a;
    int len = (int)sizeof a;
    lsn->psock->getsockname((sockaddr*)&a, &len);
    lsnPort = a.sin_port;
  }
  void TearDown() override {
    if (lsn) speer_close(lsn, slot.sp);
    TestClock::restore();
  }
  speer_data* sp() { return slot.sp; }

  // Waits until the connection's socket has input, then runs its state
  // function as the loop does: again while it returns 0 and input waits.
  int feed(speer_tag* sio, int ms = 5000) {
    pollfd pf = {sio->psock->getsockfd(), POLLIN, 0};
    poll(&pf, 1, ms);
    int r = sio->hook(sio, sp(), nullptr);
    for (int i = 0; r == 0 && i < 64 && !speer_is_no_msg(sio); ++i) r = sio->hook(sio, sp(), nullptr);
    return r;
  }
  int call(speer_tag* sio) { return sio->hook(sio, sp(), nullptr); }

  // A remote that connects to the listener (from the loopback address
  // `from` when given); the accepted connection is the tail of peers
  // afterwards (none when the listener refused it).
  speer_tag* inbound(Remote* r, const char* from = nullptr) {
    r->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in b = loop_addr(0);
      b.sin_addr.s_addr = inet_addr(from);
      if (::bind(r->fd, (sockaddr*)&b, sizeof b) != 0) return nullptr;
    }
    sockaddr_in a = loop_addr(lsnPort);
    if (::connect(r->fd, (sockaddr*)&a, sizeof a) != 0) return nullptr;
    int before = queue_size(&sp()->peers);
    for (int i = 0; i < 500 && queue_size(&sp()->peers) == before; ++i) {
      EXPECT_EQ(0, hook_sc_listen(lsn, sp(), nullptr));
      if (queue_size(&sp()->peers) == before) usleep(2000);
    }
    if (queue_size(&sp()->peers) == before) return nullptr;
    return (speer_tag*)sp()->peers.tail->pdata;
  }
  // An inbound connection through its hand-shake (MSG_ACCEPT read by the remote).
  speer_tag* accepted(Remote* r, const peerAddr& who, const char* from = nullptr) {
    speer_tag* sio = inbound(r, from);
    if (!sio) return nullptr;
    r->send(connect_msg(0x1234, who));
    EXPECT_EQ(0, feed(sio));
    EXPECT_EQ(9, sio->FM);
    Bytes m;
    EXPECT_TRUE(r->recv(&m));  // MSG_ACCEPT
    return sio;
  }
  // An outbound connection to a remote listening on loopback, driven until
  // its MSG_CONNECT went out; the remote's end in *r.
  speer_tag* outbound(Remote* r, peerAddr* candOut = nullptr, uint8_t id = 0x77) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loop_addr(0);
    ::bind(l, (sockaddr*)&a, sizeof a);
    ::listen(l, 4);
    socklen_t len = sizeof a;
    ::getsockname(l, (sockaddr*)&a, &len);
    peerAddr c = cand(id, "127.0.0.1", ntohs(a.sin_port), "127.0.0.1", ntohs(a.sin_port));
    if (candOut) *candOut = c;
    speer_tag* sio = speer_connect(sp(), &c);
    EXPECT_NE(nullptr, sio);
    if (!sio) {
      ::close(l);
      return nullptr;
    }
    sio->hook = hook_sc_connect;
    queue_insert(&sp()->peers, sio, (int32_t)sizeof *sio, QUEUE_TAIL);
    pollfd pf = {l, POLLIN, 0};
    poll(&pf, 1, 5000);
    r->fd = ::accept(l, nullptr, nullptr);
    ::close(l);
    for (int i = 0; i < 500 && sio->FM == 0; ++i) {
      EXPECT_EQ(0, call(sio));
      if (sio->FM == 0) usleep(2000);
    }
    EXPECT_EQ(2, sio->FM);
    return sio;
  }
  // Removes a connection from peers and closes it.
  void drop(speer_tag* sio) {
    for (queue_elm* e = sp()->peers.head; e; e = e->next)
      if (e->pdata == sio) {
        queue_del(&sp()->peers, e);
        break;
      }
    speer_close(sio, sp());
  }
  // Gives the slot a stream header and a window as a header message would.
  void haveHeader(uint16_t nblock = 100) {
    stream_object* so = &sp()->streamCurrent;
    so->streamInfo.type = 1;
    so->streamInfo.blockSize = 1000;
    so->streamInfo.blockTime = 1000;
    so->streamInfo.blockBufferSize = nblock;
    so->streamInfo.blockStart = getNowTime() / 1000;
    so->header = (uint8_t*)malloc(4);
    memcpy(so->header, "HDR!", 4);
    so->sizeHeader = 4;
    ASSERT_EQ(0, spdata_init_block_sc(sp()));
  }
  // A placeholder connection (no socket) that only fills the peers list.
  speer_tag* filler(uint8_t id) {
    peerAddr a = cand(id, "8.8.8.8", 4000);
    speer_tag* s = speer_new(nullptr, &a, SPEER_STATE_OUT);
    s->stat_connect = 1;
    s->FM = 9;
    queue_insert(&sp()->peers, s, (int32_t)sizeof *s, QUEUE_TAIL);
    return s;
  }
};
