// Batched sending and reading: a host whose I/O takes several datagrams per
// call puts exactly the same datagrams on the wire, in the same order, as a
// host that sends and reads one at a time, and it really does batch.
#include <cstdint>
#include <map>

#include "test_util.h"

using namespace rudptest;

namespace {

const RudpAddress kServer = rudp_sim_address(203, 0, 113, 1, 3902);

// The simulator's I/O with the two batch functions added, one datagram at a
// time underneath; it counts the calls and their sizes.
struct BatchIo {
  const RudpIo* base;
  RudpIo io;
  size_t sendCalls = 0, sent = 0, largestSend = 0, smallestSend = SIZE_MAX;
  size_t singleSends = 0, singleGathered = 0;  // datagrams sent alone; of them, sent as a gather list
  size_t receiveCalls = 0, received = 0, largestReceive = 0;

  static int sendBatch(void* context, RudpSocket s, const RudpDatagram* datagrams, size_t count) {
    BatchIo* b = (BatchIo*)context;
    b->sendCalls++;
    b->sent += count;
    if (count > b->largestSend) b->largestSend = count;
    if (count < b->smallestSend) b->smallestSend = count;
    for (size_t i = 0; i < count; ++i)
      b->base->socket_send(b->base->context, s, &datagrams[i].address, datagrams[i].buffers, datagrams[i].bufferCount);
    return (int)count;
  }
  static int receiveBatch(void* context, RudpSocket s, RudpDatagram* datagrams, size_t count) {
    BatchIo* b = (BatchIo*)context;
    b->receiveCalls++;
    size_t n = 0;
    while (n < count) {
      int r = b->base->socket_receive(b->base->context, s, &datagrams[n].address, datagrams[n].buffers,
                                      datagrams[n].bufferCount);
      if (r == 0) break;
      if (r == -1) return n > 0 ? (int)n : -1;
      datagrams[n++].result = r;
    }
    b->received += n;
    if (n > b->largestReceive) b->largestReceive = n;
    return (int)n;
  }
  // Everything else goes straight to the simulator.
  static const RudpIo* B(void* c) { return ((BatchIo*)c)->base; }
  static RudpSocket socket_create(void* c, const RudpAddress* a) { return B(c)->socket_create(B(c)->context, a); }
  static int socket_send(void* c, RudpSocket s, const RudpAddress* a, const RudpBuffer* b, size_t n) {
    ((BatchIo*)c)->singleSends++;
    if (n > 1) ((BatchIo*)c)->singleGathered++;
    return B(c)->socket_send(B(c)->context, s, a, b, n);
  }
  static int socket_receive(void* c, RudpSocket s, RudpAddress* a, RudpBuffer* b, size_t n) {
    return B(c)->socket_receive(B(c)->context, s, a, b, n);
  }
  static int socket_wait(void* c, RudpSocket s, uint32_t* w, uint32_t t) {
    return B(c)->socket_wait(B(c)->context, s, w, t);
  }
  static void socket_destroy(void* c, RudpSocket s) { B(c)->socket_destroy(B(c)->context, s); }
  static int socket_name(void* c, RudpSocket s, RudpAddress* a) { return B(c)->socket_name(B(c)->context, s, a); }
  static uint32_t time_get(void* c) { return B(c)->time_get(B(c)->context); }
  static uint32_t time_get_unixtime(void* c) { return B(c)->time_get_unixtime(B(c)->context); }

  explicit BatchIo(const RudpIo* b) : base(b) {
    io = RudpIo{this,           socket_create, socket_send, socket_receive,    socket_wait,
                socket_destroy, socket_name,   time_get,    time_get_unixtime, sendBatch,
                receiveBatch};
  }
};

struct Datagram {
  RudpAddress from, to;
  std::vector<uint8_t> bytes;
};

int capture(void* context, const RudpAddress* from, const RudpAddress* to, const uint8_t* data, size_t length) {
  std::vector<Datagram>* seen = (std::vector<Datagram>*)context;
  Datagram d{*from, *to, std::vector<uint8_t>(data, data + length)};
  // The challenge is drawn at random on every connect: not compared.
  if (d.bytes.size() >= 12) memset(&d.bytes[8], 0, 4);
  seen->push_back(d);
  return 0;
}

struct Outcome {
  std::vector<Datagram> wire;
  std::map<int, std::vector<uint8_t>> delivered;  // client -> bytes in order
  BatchIo* batch = nullptr;
};

// A serving host (batched or not) and four clients on a lossy, reordering
// network: the clients connect in the same millisecond, the server sends
// each a run of packets of several sizes (fragmented ones among them), one
// client disconnects half way, and every connection is serviced for 3 s.
Outcome play(bool batched) {
  Outcome run;
  RudpSim* sim = rudp_sim_create(7);
  RudpSimLink link = {0.05, 0.02, 0.1, 5, 4};
  rudp_sim_set_default_link(sim, &link);
  rudp_sim_set_hook(sim, capture, &run.wire);
  BatchIo* batch = batched ? new BatchIo(rudp_sim_io(sim)) : nullptr;
  RudpHost* server = rudp_host_create_io(batch ? &batch->io : rudp_sim_io(sim), &kServer, nullptr, 16, 0, 0, 0);
  std::vector<RudpHost*> clients;
  std::vector<RudpPeer*> out;
  for (int i = 0; i < 4; ++i) {
    RudpAddress a = rudp_sim_address(198, 51, 100, (uint8_t)(10 + i), 4000);
    clients.push_back(rudp_host_create_io(rudp_sim_io(sim), &a, nullptr, 4, 0, 0, 0));
    out.push_back(rudp_host_connect(clients.back(), &kServer, 2));
  }
  std::vector<RudpPeer*> accepted;
  int sentEach = 0;
  for (uint32_t ms = 0; ms < 3000; ++ms) {
    rudp_sim_advance(sim, 1);
    RudpEvent ev;
    for (int guard = 0; guard < 1000 && rudp_host_service(server, &ev, 0) > 0; ++guard)
      if (ev.type == RUDP_EVENT_TYPE_RECEIVE) rudp_packet_destroy(rudp_peer_receive(ev.peer, ev.channelID));
    while (RudpPeer* p = rudp_host_accept(server)) accepted.push_back(p);
    if (accepted.size() == 4 && ms % 3 == 0 && sentEach < 120) {
      for (size_t k = 0; k < accepted.size(); ++k) {
        RudpPeer* p = accepted[k];
        if (p->state != RUDP_PEER_STATE_CONNECTED) continue;
        size_t length = 200 + (size_t)((sentEach * 37 + (int)k * 11) % 5) * 700;  // 200 .. 3000 bytes
        RudpPacket* packet = makePacket(length, (uint8_t)(sentEach + k));
        if (rudp_peer_send(p, 1, packet) != 0) rudp_packet_destroy(packet);
      }
      ++sentEach;
    }
    if (ms == 1500 && accepted.size() == 4) rudp_peer_disconnect(accepted[3]);
    for (size_t i = 0; i < clients.size(); ++i) {
      for (int guard = 0; guard < 1000 && rudp_host_service(clients[i], &ev, 0) > 0; ++guard) {
        if (ev.type != RUDP_EVENT_TYPE_RECEIVE) continue;
        RudpPacket* p = rudp_peer_receive(ev.peer, ev.channelID);
        if (!p) continue;
        run.delivered[(int)i].insert(run.delivered[(int)i].end(), p->data, p->data + p->dataLength);
        rudp_packet_destroy(p);
      }
    }
  }
  for (RudpHost* c : clients) rudp_host_destroy(c);
  rudp_host_destroy(server);
  rudp_sim_destroy(sim);
  run.batch = batch;
  return run;
}

TEST(HostBatch, SameDatagramsAsOneAtATime) {
  Outcome plain = play(false);
  Outcome batched = play(true);
  ASSERT_GT(plain.wire.size(), 1000u);
  ASSERT_EQ(plain.wire.size(), batched.wire.size());
  for (size_t i = 0; i < plain.wire.size(); ++i) {
    const Datagram& p = plain.wire[i];
    const Datagram& b = batched.wire[i];
    ASSERT_TRUE(p.from.host == b.from.host && p.from.port == b.from.port && p.to.host == b.to.host &&
                p.to.port == b.to.port && p.bytes == b.bytes)
        << "datagram " << i << " differs";
  }
  EXPECT_EQ(plain.delivered, batched.delivered);
  ASSERT_EQ(4u, plain.delivered.size());
  EXPECT_GT(plain.delivered[0].size(), 100000u);

  // It batched: several datagrams per send call and per read on average,
  // and never a read or send of nothing.
  BatchIo* io = batched.batch;
  ASSERT_NE(nullptr, io);
  EXPECT_GT(io->largestSend, 4u);
  EXPECT_GT(io->largestReceive, 4u);
  EXPECT_LE(io->largestReceive, 16u);
  EXPECT_GT(io->sent, io->sendCalls);
  // A step with one datagram sends it alone, as its gather list (header,
  // commands and payloads where they are), copied nowhere: a batch call
  // always carries two or more.
  EXPECT_GE(io->smallestSend, 2u);
  EXPECT_GT(io->singleSends, 0u);
  EXPECT_EQ(io->singleSends, io->singleGathered);
  delete io;
}

}  // namespace
