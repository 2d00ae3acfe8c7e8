// Support layer: packets, lists, the clock rule, address classes, and the
// real UDP sockets on loopback.
#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "test_util.h"

using namespace rudptest;

namespace {

// A packet made from null data still reports the requested length and starts with no references;
// the vector form joins its buffers in order, so 2 and 5 bytes give one packet of 7.
TEST(RudpSupport, Packets) {
  RudpPacket* p = rudp_packet_create(nullptr, 100, 0);
  EXPECT_EQ(p->dataLength, 100u);
  EXPECT_EQ(p->referenceCount, 0u);
  rudp_packet_destroy(p);

  char two[2] = {'a', 'b'}, five[5] = {'c', 'd', 'e', 'f', 'g'};
  RudpBuffer buffers[2] = {{two, 2}, {five, 5}};
  RudpPacket* v = rudp_packet_create_vector(buffers, 2, RUDP_PACKET_FLAG_RELIABLE);
  ASSERT_EQ(v->dataLength, 7u);
  EXPECT_EQ(0, memcmp(v->data, "abcdefg", 7));
  EXPECT_EQ(v->flags, (uint32_t)RUDP_PACKET_FLAG_RELIABLE);
  uint8_t* data = v->data;
  // The test frees data with rudp_free after this call, so detach must leave the data block alive
  // and in the caller's hands.
  rudp_packet_detach(v);
  EXPECT_EQ(0, memcmp(data, "abcdefg", 7));  // still the caller's
  rudp_free(data);

  // A buffer without data is zeros in its place; the next buffer keeps its offset.
  RudpBuffer holes[3] = {{two, 2}, {nullptr, 3}, {five, 5}};
  RudpPacket* h = rudp_packet_create_vector(holes, 3, 0);
  ASSERT_EQ(h->dataLength, 10u);
  // Ten bytes: "ab", three zero bytes for the null buffer of length 3, then "cdefg" starting at
  // offset 5.
  EXPECT_EQ(0, memcmp(h->data, "ab\0\0\0cdefg", 10));
  rudp_packet_destroy(h);

  RudpPacket* r = rudp_packet_create("xy", 2, 0);
  // Growing from 2 to 50 bytes keeps the first two; the content of the new tail is not checked.
  EXPECT_EQ(rudp_packet_resize(r, 50), 0);
  EXPECT_EQ(r->dataLength, 50u);
  EXPECT_EQ(0, memcmp(r->data, "xy", 2));
  rudp_packet_destroy(r);
}

TEST(RudpSupport, BufferIsAnIovec) {
  // RudpBuffer must have the size and layout of struct iovec so it can be copied over one; a
  // length of 2^40 checks that the length lands in iov_len at full width.
  EXPECT_EQ(sizeof(RudpBuffer), sizeof(struct iovec));
  RudpBuffer b = {nullptr, (size_t)1 << 40};
  struct iovec v;
  memcpy(&v, &b, sizeof v);
  EXPECT_EQ(v.iov_len, (size_t)1 << 40);
}

TEST(RudpSupport, Lists) {
  RudpList list;
  // Clearing sets up the empty list and must come before any other list call.
  rudp_list_clear(&list);
  EXPECT_TRUE(rudp_list_empty(&list));
  RudpListNode n[3];
  // Insert puts the node before the given position, so inserting at the end appends, and inserting
  // at &n[2] places n[1] between n[0] and n[2].
  rudp_list_insert(rudp_list_end(&list), &n[0]);
  rudp_list_insert(rudp_list_end(&list), &n[2]);
  rudp_list_insert(&n[2], &n[1]);
  EXPECT_EQ(rudp_list_size(&list), 3u);
  EXPECT_EQ(rudp_list_front(&list), &n[0]);
  EXPECT_EQ(rudp_list_next(&n[0]), &n[1]);
  EXPECT_EQ(rudp_list_back(&list), &n[2]);
  // Remove hands back the removed node and joins its neighbours, so n[0] is followed by n[2]
  // again.
  EXPECT_EQ(rudp_list_remove(&n[1]), &n[1]);
  EXPECT_EQ(rudp_list_next(&n[0]), &n[2]);
  EXPECT_EQ(rudp_list_size(&list), 2u);
}

TEST(RudpSupport, TimeDifferenceRule) {
  // Each row gives two clock readings, whether a counts as at or after b, and the expected
  // difference. Readings wrap at 2^32, so 5 is 10 after 0xFFFFFFFB. A forward gap of 86399999
  // still counts as after, but 86400000 flips the order, and the difference is then measured from
  // a to b mod 2^32: 0xFFFFFFFF - 86400000 + 1.
  struct Row {
    uint32_t a, b;
    bool aAfterB;
    uint32_t difference;
  } rows[] = {
      {5, 0xFFFFFFFBu, true, 10},
      {100, 100, true, 0},
      {99, 100, false, 1},
      {100 + 86400000u, 100, false, 0xFFFFFFFFu - 86400000u + 1},
      {100 + 86399999u, 100, true, 86399999u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rudp_time_greater_equal(r.a, r.b), r.aAfterB) << r.a << " " << r.b;
    EXPECT_EQ(rudp_time_less(r.a, r.b), !r.aAfterB);
    EXPECT_EQ(rudp_time_difference(r.a, r.b), r.difference);
  }
  // The transport clock never goes back.
  uint32_t t0 = rudp_time_get();
  // Only two readings in a row are compared; the later one must be at or after the earlier.
  EXPECT_TRUE(rudp_time_greater_equal(rudp_time_get(), t0));
}

TEST(RudpSupport, PrivateAddresses) {
  struct Row {
    uint8_t a, b, c, d;
    int isPrivate;
  } rows[] = {{10, 1, 2, 3, 1},     {172, 16, 0, 1, 1},   {172, 31, 255, 255, 1}, {172, 32, 0, 1, 0},
              {172, 15, 0, 1, 0},   {192, 168, 0, 1, 1},  {192, 169, 0, 1, 0},    {169, 254, 1, 1, 1},
              {127, 0, 0, 1, 0},    {203, 0, 113, 1, 0}};
  // Rows cover 10.x, both edges of 172.16–172.31 with 15 and 32 just outside, 192.168 against
  // 192.169, 169.254 counted private, and loopback and 203.0.113 counted public.
  for (const Row& r : rows) EXPECT_EQ(is_private_ip(rudp_sim_ip(r.a, r.b, r.c, r.d)), r.isPrivate) << (int)r.a << "." << (int)r.b;
}

// The host is put into network order with htonl while the port is stored as given; port 0 lets the
// kernel choose a free port.
RudpAddress loopback(uint16_t port) { return RudpAddress{htonl(INADDR_LOOPBACK), port}; }

TEST(RudpSupport, OversizedDatagramOnARealSocket) {
  RudpAddress any = loopback(0);
  RudpSocket s = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, &any);
  ASSERT_NE(s, RUDP_SOCKET_NULL);
  RudpAddress bound;
  // Binding to port 0 means the real port must be read back; the host is then set to loopback
  // before the socket is used as a destination.
  ASSERT_EQ(rudp_io_default()->socket_name(nullptr, s, &bound), 0);
  bound.host = htonl(INADDR_LOOPBACK);
  RudpSocket t = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, nullptr);
  std::vector<uint8_t> big(5000, 1), small(10, 2);
  RudpBuffer bb = {big.data(), big.size()}, sb = {small.data(), small.size()};
  ASSERT_EQ(rudp_socket_send(t, &bound, &bb, 1), 5000);
  ASSERT_EQ(rudp_socket_send(t, &bound, &sb, 1), 10);
  uint8_t buffer[4096];
  RudpBuffer rb = {buffer, sizeof buffer};
  RudpAddress from;
  uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
  ASSERT_EQ(rudp_socket_wait(s, &condition, 1000), 0);
  // The 5000-byte datagram does not fit the 4096-byte buffer and gives -1; the next read gets the
  // 10-byte one, and a third read with nothing waiting gives 0.
  EXPECT_EQ(rudp_socket_receive(s, &from, &rb, 1), -1);  // consumed all the same
  EXPECT_EQ(rudp_socket_receive(s, &from, &rb, 1), 10);
  EXPECT_EQ(rudp_socket_receive(s, &from, &rb, 1), 0);
  rudp_socket_destroy(s);
  rudp_socket_destroy(t);
}

// The default I/O's batch calls on real sockets: one refused datagram in
// the middle of a batch is lost and the others go; a read takes several at
// once, marking an oversized one and an empty one.
TEST(RudpSupport, BatchesOnARealSocket) {
  const RudpIo* io = rudp_io_default();
  // The I/O table may leave the batch calls null; the test stops if either is missing.
  ASSERT_NE(io->socket_send_batch, nullptr);
  ASSERT_NE(io->socket_receive_batch, nullptr);
  RudpAddress any = loopback(0);
  RudpSocket s = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, &any);
  RudpSocket t = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, &any);
  ASSERT_NE(s, RUDP_SOCKET_NULL);
  ASSERT_NE(t, RUDP_SOCKET_NULL);
  RudpAddress to, from;
  ASSERT_EQ(io->socket_name(nullptr, s, &to), 0);
  ASSERT_EQ(io->socket_name(nullptr, t, &from), 0);
  to.host = from.host = htonl(INADDR_LOOPBACK);

  const size_t kCount = 12;
  std::vector<std::vector<uint8_t>> data(kCount);
  std::vector<RudpBuffer> buffers(kCount);
  std::vector<RudpDatagram> out(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    // Index 7 is larger than any 4096-byte receive buffer and index 9 is empty; the others are 100
    // + 97i bytes, e.g. 1167 for index 11, each filled with i + 1.
    size_t length = i == 7 ? 5000 : i == 9 ? 0 : 100 + i * 97;
    data[i].assign(length, (uint8_t)(i + 1));
    buffers[i] = {data[i].data(), length};
    out[i] = {to, &buffers[i], 1, 0};
  }
  out[4].address.port = 0;  // refused by the kernel
  // The batch reports all 12 as handled, so the refused datagram neither fails the call nor stops
  // those after it.
  EXPECT_EQ(io->socket_send_batch(nullptr, t, out.data(), kCount), (int)kCount);

  std::vector<std::vector<uint8_t>> space(16, std::vector<uint8_t>(4096));
  std::vector<RudpBuffer> in(16);
  std::vector<RudpDatagram> got(16);
  for (size_t i = 0; i < 16; ++i) {
    in[i] = {space[i].data(), space[i].size()};
    got[i] = {{0, 0}, &in[i], 1, 0};
  }
  uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
  ASSERT_EQ(rudp_socket_wait(s, &condition, 2000), 0);
  size_t n = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One batch call may return only what has arrived so far, so reads repeat into the remaining 16
  // - n slots until 11 datagrams (all but index 4) are in or 10 seconds pass.
  while (n < kCount - 1 && std::chrono::steady_clock::now() < until) {
    int r = io->socket_receive_batch(nullptr, s, got.data() + n, 16 - n);
    ASSERT_GE(r, 0);
    n += (size_t)r;
  }
  ASSERT_EQ(n, kCount - 1);
  size_t k = 0;
  for (size_t i = 0; i < kCount; ++i) {
    if (i == 4) continue;
    // Results come in sending order with index 4 missing, so from then on k runs one behind i;
    // after the increment, space[k - 1] is this datagram's buffer.
    const RudpDatagram& d = got[k++];
    EXPECT_EQ(d.address.host, from.host) << i;
    EXPECT_EQ(d.address.port, from.port) << i;
    if (i == 7) {
      // Oversized and empty datagrams carry these markers instead of a byte count, but the
      // sender's address is still filled in.
      EXPECT_EQ(d.result, RUDP_IO_TRUNCATED);
    } else if (i == 9) {
      EXPECT_EQ(d.result, RUDP_IO_EMPTY);
    } else {
      ASSERT_EQ(d.result, (int)data[i].size()) << i;
      EXPECT_EQ(0, memcmp(space[k - 1].data(), data[i].data(), data[i].size())) << i;
    }
  }
  // An empty queue gives 0, not an error.
  EXPECT_EQ(io->socket_receive_batch(nullptr, s, got.data(), 16), 0);  // nothing more
  rudp_socket_destroy(s);
  rudp_socket_destroy(t);
}

// Two hosts on real loopback sockets: connect, an oversized datagram from a
// stranger in between (dropped without failing the service call), data.
TEST(RudpSupport, LoopbackHostsWithTheDefaultIo) {
  RudpAddress any = loopback(0);
  // Both hosts bind loopback port 0 with room for 4 peers; b's chosen port is read back from
  // b->address and must not be 0.
  RudpHost* a = rudp_host_create(&any, nullptr, 4, 0, 0, 0);
  RudpHost* b = rudp_host_create(&any, nullptr, 4, 0, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->address.port, 0);
  RudpAddress bAddress = loopback(b->address.port);
  RudpPeer* pa = rudp_host_connect(a, &bAddress, 2);
  ASSERT_NE(pa, nullptr);

  RudpSocket stranger = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, nullptr);
  std::vector<uint8_t> big(6000, 0xEE);
  RudpBuffer bb = {big.data(), big.size()};
  // The 6000-byte datagram reaches b from a socket that has no connection there.
  ASSERT_EQ(rudp_socket_send(stranger, &bAddress, &bb, 1), 6000);

  RudpPeer* pb = nullptr;
  RudpPacket* got = nullptr;
  bool sent = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass drains a without waiting, then services b with a 5 ms wait, which must end in 0
  // rather than an error despite the stranger's datagram; the slot is accepted once, and the
  // 5000-byte packet is sent once, after a reports CONNECTED.
  while (got == nullptr && std::chrono::steady_clock::now() < until) {
    RudpEvent e;
    while (rudp_host_service(a, &e, 0) > 0) {
    }
    int r;
    while ((r = rudp_host_service(b, &e, 5)) > 0) {
      if (e.type == RUDP_EVENT_TYPE_RECEIVE) got = rudp_peer_receive(e.peer, e.channelID);
    }
    ASSERT_EQ(r, 0);
    if (pb == nullptr) pb = rudp_host_accept(b);
    if (!sent && pa->state == RUDP_PEER_STATE_CONNECTED) {
      ASSERT_EQ(rudp_peer_send(pa, 1, makePacket(5000, 9)), 0);
      sent = true;
    }
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->dataLength, 5000u);
  // a's recorded external address must be loopback, the address b saw it from.
  EXPECT_EQ(pa->myExternal.host, htonl(INADDR_LOOPBACK));
  rudp_packet_destroy(got);
  rudp_socket_destroy(stranger);
  rudp_host_destroy(a);
  rudp_host_destroy(b);
}

// An empty datagram is dropped like an oversized one: it must not end the
// receive step, or a stream of them would keep real datagrams waiting.
TEST(RudpSupport, EmptyDatagramDoesNotEndTheReceiveStep) {
  RudpAddress any = loopback(0);
  RudpHost* b = rudp_host_create(&any, nullptr, 4, 0, 0, 0);
  ASSERT_NE(b, nullptr);
  RudpAddress bAddress = loopback(b->address.port);
  RudpSocket stranger = rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, &any);
  ASSERT_GE(stranger, 0);

  RudpBuffer empty = {nullptr, 0};
  ASSERT_EQ(rudp_socket_send(stranger, &bAddress, &empty, 1), 0);
  // A connection-less PING: header without a slot, one PING command.
  uint8_t ping[24] = {0xFF, 0xFF, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                      RUDP_PROTOCOL_COMMAND_PING, 0xFF, 1, 0, 0, 0, 0, 12, 0, 0, 0, 0};
  RudpBuffer pb = {ping, sizeof ping};
  // The PING comes after the empty datagram, so a single service call by b can only answer it by
  // reading past the empty one.
  ASSERT_EQ(rudp_socket_send(stranger, &bAddress, &pb, 1), 24);

  RudpEvent e;
  EXPECT_EQ(rudp_host_service(b, &e, 0), 0);  // one call reads past the empty datagram
  uint32_t condition = RUDP_SOCKET_WAIT_RECEIVE;
  ASSERT_EQ(rudp_socket_wait(stranger, &condition, 2000), 0);
  ASSERT_EQ(condition, (uint32_t)RUDP_SOCKET_WAIT_RECEIVE);
  uint8_t answer[64];
  RudpBuffer ab = {answer, sizeof answer};
  RudpAddress from;
  // The answer must be longer than the 12-byte header; its first command code sits at byte 12,
  // where the ping carries RUDP_PROTOCOL_COMMAND_PING.
  EXPECT_GT(rudp_socket_receive(stranger, &from, &ab, 1), 12);
  EXPECT_EQ(answer[12], RUDP_PROTOCOL_COMMAND_ACKNOWLEDGE);

  // The support function itself still reads an empty datagram as "nothing waiting".
  ASSERT_EQ(rudp_socket_send(stranger, &from, &empty, 1), 0);
  ASSERT_EQ(rudp_socket_send(stranger, &from, &empty, 1), 0);
  // The wait writes its result back into condition, so it is set again before each wait.
  condition = RUDP_SOCKET_WAIT_RECEIVE;
  ASSERT_EQ(rudp_socket_wait(stranger, &condition, 2000), 0);
  EXPECT_EQ(rudp_socket_receive(stranger, &from, &ab, 1), 0);
  rudp_socket_destroy(stranger);
  rudp_host_destroy(b);
}

}  // namespace
