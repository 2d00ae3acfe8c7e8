// PSOCKET_UDP: the socket interface over one slot of a reliable-UDP host.
#include "psocket_udp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pump.h"

namespace {

RudpAddress to_rudp(const sockaddr* name) {
  RudpAddress a{};
  // Only the IPv4 fields are read; a null name gives a zero address and port.
  if (name) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(name);
    a.host = in->sin_addr.s_addr;
    a.port = ntohs(in->sin_port);
  }
  return a;
}

// Writes only the address and the port; family and length are the caller's.
void from_rudp(const RudpAddress& a, sockaddr* name) {
  if (!name) return;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(name);
  in->sin_addr.s_addr = a.host;
  in->sin_port = htons(a.port);
}

const int kChannel = 1;  // the channel that carries the messages
const size_t kChannels = 2;

}  // namespace

PSOCKET_UDP::PSOCKET_UDP() : PSOCKET(nullptr) {
  // The descriptor field is 0 rather than -1; the destructor sets it to -1 before the base
  // destructor runs, which would otherwise close descriptor 0.
  m_sockfd = 0;
  m_type = 17;
}

PSOCKET_UDP::~PSOCKET_UDP() {
  // The descriptor field holds 0 here, which is not ours to close.
  m_sockfd = -1;
}

PSOCKET* PSOCKET_UDP::socket(PHOST* pHost, int, int, int) {
  m_HOST = pHost;
  // The host pointer is copied as it is now; a socket made before PHOST::bind gets a null m_host,
  // and usable() stays false until socket is called again.
  m_host = pHost ? pHost->m_host : nullptr;
  m_sockfd = 0;
  m_type = 17;
  return this;
}

// The address is set by PHOST::bind, so there is nothing to do here.
int PSOCKET_UDP::bind(const sockaddr*, int) { return 0; }

int PSOCKET_UDP::listen(int) {
  // A listener has no slot; getsockname reports the host's address when slot() is null.
  m_peer = nullptr;
  return 0;
}

PSOCKET* PSOCKET_UDP::accept(sockaddr* addr, int*) {
  if (!usable()) return nullptr;
  m_HOST->lock("accept");
  // The host is pumped first, so a connection that has just arrived can be accepted in the same
  // call.
  psocket_pump(m_HOST, host());
  RudpPeer* p = PS_CALL(m_HOST, rudp_host_accept(host()));
  if (!p) {
    m_HOST->unlock();
    return nullptr;
  }
  RudpAddress a{};
  PS_CALL(m_HOST, rudp_peer_peername(p, &a));
  // Only the address and port are written; addrlen is neither read nor set.
  from_rudp(a, addr);
  m_HOST->unlock();
  // The new socket shares the PHOST and the transport host and owns slot p; it is made after the
  // lock is released.
  PSOCKET_UDP* s = new PSOCKET_UDP();
  s->m_HOST = m_HOST;
  s->m_host = m_host;
  s->m_peer = p;
  return s;
}

int PSOCKET_UDP::connect(const sockaddr* name, int) {
  if (!usable()) return -1;
  RudpAddress a = to_rudp(name);
  m_HOST->lock("connect");
  // adopt runs under the lock; a null slot from the transport gives -1.
  int result = adopt(PS_CALL(m_HOST, rudp_host_connect(host(), &a, kChannels)));
  m_HOST->unlock();
  return result;
}

int PSOCKET_UDP::adopt(RudpPeer* p) {
  if (!p) return -1;
  // The slot is this socket's until it closes it: a reset under it must not
  // hand the slot to another connection.
  p->stateExtra |= RUDP_PEER_STATE_EXTRA_SEIZED;
  m_peer = p;
  // The host is serviced once right after the connect is queued.
  psocket_pump(m_HOST, host());
  return 0;
}

int PSOCKET_UDP::connect_relay(const sockaddr* name, int, const sockaddr* relay, int) {
  if (!usable()) return -1;
  RudpAddress d = to_rudp(name);
  RudpAddress r = to_rudp(relay);
  m_HOST->lock("connect_relay");
  int result = adopt(PS_CALL(m_HOST, rudp_host_relay_connect(host(), &d, kChannels, &r)));
  m_HOST->unlock();
  return result;
}

int PSOCKET_UDP::close() {
  // A socket with no slot, such as a listener, closes as a no-op; the flush sends the disconnect
  // now instead of at the next pump.
  if (!usable() || !slot()) return 0;
  m_HOST->lock("close");
  PS_CALL(m_HOST, rudp_peer_disconnect(slot()));
  PS_CALL(m_HOST, rudp_host_flush(host()));
  m_HOST->unlock();
  return 0;
}

int PSOCKET_UDP::getpeername(sockaddr* name, int*) {
  if (!usable() || !slot()) return -1;
  RudpAddress a{};
  m_HOST->lock("getpeername");
  PS_CALL(m_HOST, rudp_peer_peername(slot(), &a));
  m_HOST->unlock();
  // The address is a local copy, so it is converted after the lock is released.
  from_rudp(a, name);
  return 0;
}

int PSOCKET_UDP::getsockname(sockaddr* name, int*) {
  if (!usable()) return -1;
  RudpAddress a{};
  m_HOST->lock("getsockname");
  if (slot())
    PS_CALL(m_HOST, rudp_peer_sockname(slot(), &a));
  else
    a = host()->address;  // a listener: the host's bound address
  m_HOST->unlock();
  from_rudp(a, name);
  return 0;
}

int PSOCKET_UDP::getexternalname(sockaddr* name, int*) {
  if (!usable() || !slot()) return -1;
  RudpAddress a{};
  m_HOST->lock("getexternalname");
  PS_CALL(m_HOST, rudp_peer_sockname_external(slot(), &a));
  m_HOST->unlock();
  if (a.host == 0) return -1;  // the other side has not reported it yet
  from_rudp(a, name);
  return 0;
}

// There is no half-close; this always returns 0.
int PSOCKET_UDP::shutdown(int) { return 0; }

int PSOCKET_UDP::sendable() {
  if (!usable() || !slot()) return -1;
  m_HOST->lock("sendable");
  psocket_pump(m_HOST, host());
  int r;
  // 1 when the transport will take another packet, 0 when not yet, and -1 once disconnected.
  if (slot()->state == RUDP_PEER_STATE_DISCONNECTED)
    r = -1;
  else
    r = PS_CALL(m_HOST, rudp_peer_send_ready(slot())) ? 1 : 0;
  m_HOST->unlock();
  return r;
}

int PSOCKET_UDP::readable() {
  if (!usable() || !slot()) return -1;
  m_HOST->lock("readable");
  psocket_pump(m_HOST, host());
  int r;
  RudpPeer* p = slot();
  if (p->state == RUDP_PEER_STATE_DISCONNECTED)
    r = -1;
  else if (p->channelCount >= kChannels && PS_CALL(m_HOST, rudp_peer_peek(p, kChannel)))
    r = 1;
  else
    r = 0;
  m_HOST->unlock();
  return r;
}

// Queues one reliable packet on channel 1 with the lock held; takes the
// packet in every case. The packet's length, or -1.
int PSOCKET_UDP::queue_packet(RudpPacket* packet) {
  // Every path in queue_packet releases the lock, so callers return its result directly.
  if (!packet) {
    m_HOST->unlock();
    return -1;
  }
  int len = static_cast<int>(packet->dataLength);
  if (PS_CALL(m_HOST, rudp_peer_send(slot(), kChannel, packet)) < 0) {
    // A packet the transport turns down is destroyed here, so the caller does not own it after the
    // call.
    PS_CALL(m_HOST, rudp_packet_destroy(packet));
    psocket_pump(m_HOST, host());
    m_HOST->unlock();
    return -1;
  }
  // The flush puts the packet on the wire within this call.
  psocket_push(m_HOST, host());
  m_HOST->unlock();
  return len;
}

int PSOCKET_UDP::send(const char* data, int len, int) {
  if (!usable() || !slot()) return -1;
  // send takes the lock itself below; the state checks before that read the slot without the lock.
  m_HOST->assert_not_held("send");
  if (slot()->state == RUDP_PEER_STATE_DISCONNECTED) return PSOCKET_CLOSED;
  // A state that is neither connected nor disconnected, such as a connect still in progress, gives
  // -1, and the caller can try again.
  if (slot()->state != RUDP_PEER_STATE_CONNECTED) return -1;
  if (!data || len <= 0) return -1;
  m_HOST->lock("send");
  // With the send window full, the host is pumped so that its queued traffic moves, and -1 is
  // returned.
  if (!PS_CALL(m_HOST, rudp_peer_send_ready(slot()))) {
    psocket_pump(m_HOST, host());
    m_HOST->unlock();
    return -1;
  }
  RudpPacket* packet =
      PS_CALL(m_HOST, rudp_packet_create(data, static_cast<size_t>(len), RUDP_PACKET_FLAG_RELIABLE));
  return queue_packet(packet);
}

// Each message becomes one packet, just as with send.
int PSOCKET_UDP::sendpacket(const char* data, int len, int flags) { return this->send(data, len, flags); }

int PSOCKET_UDP::sendvector(RudpBuffer* buffers, int bufferCount, int) {
  if (!usable() || !slot()) return -1;
  m_HOST->assert_not_held("sendvector");
  if (slot()->state == RUDP_PEER_STATE_DISCONNECTED) return PSOCKET_CLOSED;
  if (slot()->state != RUDP_PEER_STATE_CONNECTED) return -1;
  if (!buffers || bufferCount <= 0) return -1;
  m_HOST->lock("sendvector");
  if (!PS_CALL(m_HOST, rudp_peer_send_ready(slot()))) {
    psocket_pump(m_HOST, host());
    m_HOST->unlock();
    return -1;
  }
  RudpPacket* packet = PS_CALL(m_HOST, rudp_packet_create_vector(buffers, static_cast<size_t>(bufferCount),
                                                                 RUDP_PACKET_FLAG_RELIABLE));
  return queue_packet(packet);
}

int PSOCKET_UDP::recvpacket(void** pbuf) {
  if (!usable() || !slot()) return PSOCKET_CLOSED;
  m_HOST->lock("recvpacket");
  psocket_pump(m_HOST, host());
  RudpPeer* p = slot();
  // A slot that is disconnecting also gives 0, as at the end of a stream.
  if (p->state == RUDP_PEER_STATE_DISCONNECTED || p->state == RUDP_PEER_STATE_DISCONNECTING) {
    m_HOST->unlock();
    return 0;
  }
  if (p->channelCount < kChannels) {
    m_HOST->unlock();
    return PSOCKET_CLOSED;
  }
  RudpPacket* packet = PS_CALL(m_HOST, rudp_peer_receive(p, kChannel));
  if (!packet) {
    m_HOST->unlock();
    return PSOCKET_NOTHING;
  }
  unsigned char* data = packet->data;
  size_t length = packet->dataLength;
  // The data is taken out of the packet; the returned buffer is released with free, as the
  // rejection path below shows.
  PS_CALL(m_HOST, rudp_packet_detach(packet));
  m_HOST->unlock();

  // A message must hold its header, and its own length must be the packet's:
  // readers trust that length.
  if (length < 4 || length > 0xFFFF || ((static_cast<size_t>(data[0]) << 8) | data[1]) != length) {
    free(data);
    return PSOCKET_RECVFAIL;
  }
  pmsgHdr = reinterpret_cast<common_header*>(data);
  uint16_t msgLen = static_cast<uint16_t>(length);
  // As in the TCP form, the first two bytes are overwritten with the length in host order, so both
  // forms hand callers the same header; a 300-byte packet must have begun with 0x01 0x2C.
  std::memcpy(data, &msgLen, sizeof msgLen);
  *pbuf = data;
  return static_cast<int>(length);
}

int PSOCKET_UDP::connect_state() {
  if (!usable() || !slot()) return -1;
  m_HOST->lock("connect_state");
  psocket_pump(m_HOST, host());
  RudpPeerState st = slot()->state;
  m_HOST->unlock();
  // -1 disconnected, 1 connected, 0 for any state in between.
  if (st == RUDP_PEER_STATE_DISCONNECTED) return -1;
  if (st == RUDP_PEER_STATE_CONNECTED) return 1;
  return 0;
}

int PSOCKET_UDP::recv(char* data, int len, int) {
  if (!usable() || !slot()) return -1;
  m_HOST->lock("recv");
  psocket_pump(m_HOST, host());
  RudpPeer* p = slot();
  if (p->state == RUDP_PEER_STATE_DISCONNECTED) {
    m_HOST->unlock();
    return 0;
  }
  RudpPacket* packet = p->channelCount >= kChannels ? PS_CALL(m_HOST, rudp_peer_receive(p, kChannel)) : nullptr;
  if (!packet) {
    m_HOST->unlock();
    // -1 when nothing is waiting, unlike recvpacket, which returns PSOCKET_NOTHING.
    return -1;
  }
  // Never more than the caller's buffer holds; the rest of the packet is
  // dropped with it.
  int n = static_cast<int>(packet->dataLength);
  size_t copy = len > 0 ? std::min(static_cast<size_t>(len), static_cast<size_t>(packet->dataLength)) : 0;
  if (copy && data) std::memcpy(data, packet->data, copy);
  PS_CALL(m_HOST, rudp_packet_destroy(packet));
  m_HOST->unlock();
  // The full packet length is returned even when less was copied: a 500-byte packet read into a
  // 100-byte buffer copies 100 bytes and returns 500.
  return n;
}

int PSOCKET_UDP::gettype() { return 17; }

int PSOCKET_UDP::getpeer() {
  // The top byte 15 marks the value; with no slot, the lower three bytes are zero.
  if (!usable() || !slot()) return 15 << 24;
  m_HOST->lock("getpeer");
  RudpPeer* p = slot();
  // Each field is masked to 8 bits: slot 3, state 5 and extra 0x10 give 0x0F030510, while slot 259
  // would also show as 3.
  unsigned index = static_cast<unsigned>(p - host()->peers) & 0xFF;
  unsigned state = static_cast<unsigned>(p->state) & 0xFF;
  unsigned extra = p->stateExtra & 0xFF;
  m_HOST->unlock();
  return static_cast<int>((15u << 24) | (index << 16) | (state << 8) | extra);
}

// Every socket of a host reports the same descriptor, the host's socket; without a host the result
// is -1.
int PSOCKET_UDP::getsockfd() { return usable() ? host()->socket : -1; }

void PSOCKET_UDP::sleep(long ms) {
  // With a PHOST, the wait goes through PHOST::sleep, which services a bound host while it waits.
  if (m_HOST)
    m_HOST->sleep(ms);
  else
    PSOCKET::sleep(ms);
}

void PSOCKET_UDP::usleep(long us) {
  if (m_HOST)
    m_HOST->usleep(us);
  else
    PSOCKET::usleep(us);
}

int PSOCKET_UDP::getmss() {
  if (!usable() || !slot()) return 0;
  m_HOST->lock("getmss");
  // The MTU minus 24: an MTU of 1400 gives 1376.
  int mss = static_cast<int>(slot()->mtu) - 24;
  m_HOST->unlock();
  return mss;
}

int PSOCKET_UDP::getsndbuf() {
  if (!usable() || !slot()) return 0;
  m_HOST->lock("getsndbuf");
  // The free room as reported by the transport for this slot.
  int room = static_cast<int>(PS_CALL(m_HOST, rudp_peer_send_buffer(slot())));
  m_HOST->unlock();
  return room;
}
