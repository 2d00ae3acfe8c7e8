// In-memory datagram network with a virtual clock and NAT boxes.
#include "rudp/sim.h"

#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace {

// A queued datagram. `due` is an absolute time on the virtual clock in ms, and `from` is the
// address the receiver sees: the sender's public NAT address when the datagram was translated.
struct Datagram {
  uint32_t due;
  uint64_t order;  // tie-break: sending order
  RudpAddress from;
  std::vector<uint8_t> bytes;
};

// The index of a socket in sim->sockets is its RudpSocket handle. Destroying a socket only clears
// `open`, so the slot stays and later handles keep their numbers.
struct SimSocket {
  bool open = false;
  RudpAddress address{};  // bound address (inside address for hosts behind a NAT)
  std::vector<Datagram> inbox;  // kept sorted by (due, order)
};

// Packs a 32-bit host and a 16-bit port into one key, used both for `bound` and for NAT filters.
// For example, host 0x01020304 with port 4000 (0xFA0) gives 0x010203040FA0.
uint64_t key_of(const RudpAddress& a) { return ((uint64_t)a.host << 16) | a.port; }

// One NAT translation. `remote` is stored for both box types but compared only for the symmetric
// type.
struct Mapping {
  RudpAddress inside;
  RudpAddress remote;  // the destination, for the symmetric type
  RudpAddress outside;
};

}  // namespace

// Owned by sim->nats through unique_ptr, so the pointer returned to tests stays valid until
// rudp_sim_destroy. Each new mapping takes the next public port from `nextPort`, and existing
// mappings are never removed.
struct RudpSimNat {
  RudpSim* sim;
  uint32_t publicHost;
  RudpSimNatType type;
  std::vector<uint32_t> insideHosts;
  std::vector<Mapping> mappings;
  // Remote endpoints each public port has sent to (the filter).
  std::map<uint16_t, std::vector<uint64_t>> permitted;
  uint16_t nextPort = 20000;
};

// `io` holds this object as its context, so the struct is created with new and is never moved.
// `bound` maps key_of(address) to a socket index, and `nats` owns every box.
struct RudpSim {
  RudpIo io;
  // The splitmix64 state. It is seeded directly from rudp_sim_create's argument and is shared by
  // every random draw.
  uint64_t rng;
  uint32_t now;
  uint32_t wallOffset;
  // A counter shared by all sockets, incremented once for each enqueued datagram.
  uint64_t order = 0;
  std::vector<SimSocket> sockets;
  std::map<uint64_t, int> bound;  // address -> socket
  RudpSimLink defaultLink{};
  // Keyed by (source host, destination host) as seen on the wire, so each direction is set on its
  // own.
  std::map<std::pair<uint32_t, uint32_t>, RudpSimLink> links;
  RudpSimHook hook = nullptr;
  void* hookContext = nullptr;
  std::vector<std::unique_ptr<RudpSimNat>> nats;
  uint64_t sent = 0, delivered = 0, dropped = 0;
  // Ports handed to sockets bound with port 0. They start at 40000 and skip ports already bound.
  uint16_t nextEphemeral = 40000;
};

namespace {

// Each call advances the state by a fixed increment and mixes it. The same seed therefore yields
// the same sequence, which is what keeps a run repeatable.
uint64_t next_random(RudpSim* sim) {
  // splitmix64
  uint64_t z = (sim->rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Takes the top 53 bits and divides by 2^53, which gives a double in [0, 1).
double uniform(RudpSim* sim) { return (double)(next_random(sim) >> 11) / 9007199254740992.0; }

// A linear scan. If a host was added to two boxes, the first box created wins.
RudpSimNat* nat_of_inside(RudpSim* sim, uint32_t host) {
  for (auto& nat : sim->nats)
    for (uint32_t inside : nat->insideHosts)
      if (inside == host) return nat.get();
  return nullptr;
}

// Returns the first box whose public host matches, or null.
RudpSimNat* nat_of_public(RudpSim* sim, uint32_t host) {
  for (auto& nat : sim->nats)
    if (nat->publicHost == host) return nat.get();
  return nullptr;
}

bool same_address(const RudpAddress& a, const RudpAddress& b) { return a.host == b.host && a.port == b.port; }

// Outbound translation: the public address the datagram leaves with.
RudpAddress nat_outbound(RudpSimNat* nat, const RudpAddress& inside, const RudpAddress& remote) {
  // Reuses the first mapping for this inside endpoint; for the symmetric type, the remote must
  // also match. In both cases the remote is added to the filter of the mapping's public port, so
  // replies from exactly that address and port can come back in.
  for (const Mapping& m : nat->mappings) {
    if (!same_address(m.inside, inside)) continue;
    if (nat->type == RUDP_SIM_NAT_SYMMETRIC && !same_address(m.remote, remote)) continue;
    nat->permitted[m.outside.port].push_back(key_of(remote));
    return m.outside;
  }
  // No mapping matched, so a new one is made. On a fresh box the first mapping gets public port
  // 20000, the next 20001.
  Mapping m;
  m.inside = inside;
  m.remote = remote;
  m.outside.host = nat->publicHost;
  m.outside.port = nat->nextPort++;
  nat->mappings.push_back(m);
  nat->permitted[m.outside.port].push_back(key_of(remote));
  return m.outside;
}

// Inbound translation: the inside address, or false when filtered.
bool nat_inbound(RudpSimNat* nat, const RudpAddress& from, const RudpAddress& to, RudpAddress* inside) {
  // Public ports are unique within a box, so at most one mapping matches `to.port`. The caller has
  // already matched `to.host` to this box's public host.
  for (const Mapping& m : nat->mappings) {
    if (m.outside.port != to.port) continue;
    auto it = nat->permitted.find(to.port);
    // A port with no recorded remotes filters everything.
    if (it == nat->permitted.end()) return false;
    uint64_t k = key_of(from);
    for (uint64_t p : it->second)
      if (p == k) {
        *inside = m.inside;
        return true;
      }
    return false;
  }
  return false;
}

// A per-pair setting overrides the default. The default is zero-initialised, which means no loss
// and no delay until it is set.
const RudpSimLink& link_for(RudpSim* sim, uint32_t from, uint32_t to) {
  auto it = sim->links.find({from, to});
  return it != sim->links.end() ? it->second : sim->defaultLink;
}

// Scans backwards for the last datagram due no later than `due` and inserts after it. With dues
// [5,7,7,9], a new datagram due 7 lands before the 9, so datagrams due at the same time keep
// arrival order. The signed difference keeps this working across a clock wrap. `socket` must be a
// valid index.
void enqueue(RudpSim* sim, int socket, const RudpAddress& from, const uint8_t* data, size_t length, uint32_t due) {
  SimSocket& s = sim->sockets[(size_t)socket];
  Datagram d;
  d.due = due;
  d.order = sim->order++;
  d.from = from;
  d.bytes.assign(data, data + length);
  auto pos = s.inbox.end();
  while (pos != s.inbox.begin()) {
    auto prev = pos - 1;
    if ((int32_t)(prev->due - due) <= 0) break;
    pos = prev;
  }
  s.inbox.insert(pos, std::move(d));
}

// Routes a datagram from a socket's bound address to `to`.
void route(RudpSim* sim, const RudpAddress& source, const RudpAddress& to, const uint8_t* data, size_t length) {
  // The steps run in this order: count, outbound NAT, hook, loss, duplication, inbound NAT, socket
  // lookup, delay. Every early return counts as dropped. Random numbers are drawn only when a
  // probability is above zero, so zero settings do not move the generator.
  sim->sent++;
  RudpAddress wireFrom = source;
  RudpSimNat* sourceNat = nat_of_inside(sim, source.host);
  RudpSimNat* destinationNat = nat_of_inside(sim, to.host);
  // When both ends sit behind the same box, nothing is translated and the datagram keeps its
  // private addresses.
  bool sameInside = sourceNat != nullptr && sourceNat == destinationNat;
  // Translation happens before the hook, so the hook sees the wire source.
  if (sourceNat != nullptr && !sameInside) wireFrom = nat_outbound(sourceNat, source, to);
  if (sim->hook != nullptr && sim->hook(sim->hookContext, &wireFrom, &to, data, length) != 0) {
    sim->dropped++;
    return;
  }
  // The link is looked up by the wire source, so a host behind a box uses the link set for the
  // box's public host.
  const RudpSimLink& link = link_for(sim, wireFrom.host, to.host);
  if (link.loss > 0 && uniform(sim) < link.loss) {
    sim->dropped++;
    return;
  }
  // Duplication is drawn before inbound filtering, so a datagram that is filtered later has still
  // consumed that draw.
  int copies = (link.duplicate > 0 && uniform(sim) < link.duplicate) ? 2 : 1;
  RudpAddress target = to;
  if (!sameInside) {
    // A datagram to a box's public address must pass that box's filter, and `target` becomes the
    // inside address.
    if (RudpSimNat* nat = nat_of_public(sim, to.host)) {
      if (!nat_inbound(nat, wireFrom, to, &target)) {
        sim->dropped++;
        return;
      }
    } else if (destinationNat != nullptr) {
      // A private address behind a box is not reachable from outside it.
      sim->dropped++;
      return;
    }
  }
  // The exact address is tried first, then a socket bound to host 0 on the same port.
  auto it = sim->bound.find(key_of(target));
  if (it == sim->bound.end()) {
    // Also accept a socket bound to the wildcard address on that port.
    it = sim->bound.find(key_of(RudpAddress{0, target.port}));
    if (it == sim->bound.end()) {
      sim->dropped++;
      return;
    }
  }
  // Each copy draws its own reorder delay. For example, delay 20 with reorderDelay 5 and a hit
  // with random%5 = 3 gives 24 ms. The second copy gets 0 to 2 ms more.
  for (int c = 0; c < copies; ++c) {
    uint32_t delay = link.delay;
    if (link.reorder > 0 && link.reorderDelay > 0 && uniform(sim) < link.reorder)
      delay += 1 + (uint32_t)(next_random(sim) % link.reorderDelay);
    if (c == 1) delay += (uint32_t)(next_random(sim) % 3);
    // The due time is relative to now, so with delay 0 the datagram can be received in the same
    // millisecond.
    enqueue(sim, it->second, wireFrom, data, length, sim->now + delay);
  }
}

// --- the I/O table ---------------------------------------------------------------

RudpSocket sim_socket_create(void* context, const RudpAddress* address) {
  RudpSim* sim = (RudpSim*)context;
  // A null address binds the wildcard host on an ephemeral port.
  RudpAddress a = address != nullptr ? *address : RudpAddress{0, 0};
  if (a.port == 0) {
    do a.port = sim->nextEphemeral++;
    while (sim->bound.count(key_of(a)));
  }
  // An explicit port that is already bound fails. Host 0 and a specific host on the same port are
  // different keys, so both can be bound.
  if (sim->bound.count(key_of(a))) return RUDP_SOCKET_NULL;
  SimSocket s;
  s.open = true;
  s.address = a;
  sim->sockets.push_back(std::move(s));
  int index = (int)sim->sockets.size() - 1;
  sim->bound[key_of(a)] = index;
  return index;
}

// Gathers the buffers into one 64 KiB stack buffer. Returns -1 for a bad or closed socket, a null
// address, host or port 0, or a total over 65536 bytes. Otherwise it returns the length even when
// routing drops the datagram.
int sim_socket_send(void* context, RudpSocket socket, const RudpAddress* address, const RudpBuffer* buffers,
                    size_t bufferCount) {
  RudpSim* sim = (RudpSim*)context;
  if (socket < 0 || (size_t)socket >= sim->sockets.size() || !sim->sockets[(size_t)socket].open) return -1;
  if (address == nullptr || address->host == 0 || address->port == 0) return -1;
  uint8_t bytes[65536];
  size_t length = 0;
  for (size_t i = 0; i < bufferCount; ++i) {
    if (length + buffers[i].dataLength > sizeof bytes) return -1;
    memcpy(bytes + length, buffers[i].data, buffers[i].dataLength);
    length += buffers[i].dataLength;
  }
  RudpAddress source = sim->sockets[(size_t)socket].address;
  route(sim, source, *address, bytes, length);
  return (int)length;
}

int sim_socket_receive(void* context, RudpSocket socket, RudpAddress* address, RudpBuffer* buffers,
                       size_t bufferCount) {
  RudpSim* sim = (RudpSim*)context;
  if (socket < 0 || (size_t)socket >= sim->sockets.size()) return -1;
  SimSocket& s = sim->sockets[(size_t)socket];
  // Returns 0 when the inbox is empty or its earliest datagram is not yet due.
  if (s.inbox.empty() || (int32_t)(s.inbox.front().due - sim->now) > 0) return 0;
  // The datagram is removed and counted as delivered before the capacity check, so a truncated
  // datagram is still consumed.
  Datagram d = std::move(s.inbox.front());
  s.inbox.erase(s.inbox.begin());
  sim->delivered++;
  size_t capacity = 0;
  for (size_t i = 0; i < bufferCount; ++i) capacity += buffers[i].dataLength;
  if (d.bytes.size() > capacity) return RUDP_IO_TRUNCATED;
  if (d.bytes.empty()) return RUDP_IO_EMPTY;
  size_t position = 0;
  // Copies the datagram into the buffers in order, filling each buffer before moving to the next.
  for (size_t i = 0; i < bufferCount && position < d.bytes.size(); ++i) {
    size_t n = d.bytes.size() - position < buffers[i].dataLength ? d.bytes.size() - position : buffers[i].dataLength;
    memcpy(buffers[i].data, d.bytes.data() + position, n);
    position += n;
  }
  if (address != nullptr) *address = d.from;
  return (int)d.bytes.size();
}

// Never blocks, and the time-out argument is ignored. Send readiness is always reported. For an
// unknown socket, `condition` is cleared and 0 is returned.
int sim_socket_wait(void* context, RudpSocket socket, uint32_t* condition, uint32_t) {
  RudpSim* sim = (RudpSim*)context;
  uint32_t result = 0;
  if (socket >= 0 && (size_t)socket < sim->sockets.size()) {
    SimSocket& s = sim->sockets[(size_t)socket];
    if ((*condition & RUDP_SOCKET_WAIT_RECEIVE) && !s.inbox.empty() && (int32_t)(s.inbox.front().due - sim->now) <= 0)
      result |= RUDP_SOCKET_WAIT_RECEIVE;
    if (*condition & RUDP_SOCKET_WAIT_SEND) result |= RUDP_SOCKET_WAIT_SEND;
  }
  *condition = result;
  return 0;
}

// Clearing the inbox and unbinding lets the address be bound again. Datagrams routed to it
// afterwards are dropped unless something rebinds it.
void sim_socket_destroy(void* context, RudpSocket socket) {
  RudpSim* sim = (RudpSim*)context;
  if (socket < 0 || (size_t)socket >= sim->sockets.size()) return;
  SimSocket& s = sim->sockets[(size_t)socket];
  if (!s.open) return;
  s.open = false;
  s.inbox.clear();
  sim->bound.erase(key_of(s.address));
}

// Returns the address as bound, so a socket created with port 0 shows its ephemeral port.
int sim_socket_name(void* context, RudpSocket socket, RudpAddress* address) {
  RudpSim* sim = (RudpSim*)context;
  if (socket < 0 || (size_t)socket >= sim->sockets.size()) return -1;
  *address = sim->sockets[(size_t)socket].address;
  return 0;
}

uint32_t sim_time_get(void* context) { return ((RudpSim*)context)->now; }
// Wall time is the virtual clock plus the offset, modulo 2^32.
uint32_t sim_time_get_unixtime(void* context) {
  RudpSim* sim = (RudpSim*)context;
  return sim->now + sim->wallOffset;
}

}  // namespace

// The clock starts at 1000000 so that it is non-zero. The I/O table carries the sim as context for
// every callback.
RudpSim* rudp_sim_create(uint64_t seed) {
  RudpSim* sim = new RudpSim();
  sim->rng = seed;
  sim->now = 1000000;
  sim->wallOffset = 500000000;
  sim->io = RudpIo{sim,           sim_socket_create, sim_socket_send, sim_socket_receive,   sim_socket_wait,
                   sim_socket_destroy, sim_socket_name,   sim_time_get,    sim_time_get_unixtime,
                   nullptr,           nullptr};  // one datagram per call
  return sim;
}

void rudp_sim_destroy(RudpSim* sim) { delete sim; }

const RudpIo* rudp_sim_io(RudpSim* sim) { return &sim->io; }

// Copies the octets in memory order, so `a` is the first byte on the wire whatever the host's byte
// order. For example, (203,0,113,1) gives the bytes CB 00 71 01.
uint32_t rudp_sim_ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t ip;
  memcpy(&ip, bytes, 4);
  return ip;
}

RudpAddress rudp_sim_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return RudpAddress{rudp_sim_ip(a, b, c, d), port};
}

uint32_t rudp_sim_now(RudpSim* sim) { return sim->now; }

void rudp_sim_set_wall_offset(RudpSim* sim, uint32_t offset) { sim->wallOffset = offset; }

// Wraps modulo 2^32. Due times are compared through signed differences, so ordering survives the
// wrap.
void rudp_sim_advance(RudpSim* sim, uint32_t milliseconds) { sim->now += milliseconds; }

void rudp_sim_set_default_link(RudpSim* sim, const RudpSimLink* link) { sim->defaultLink = *link; }

void rudp_sim_set_link(RudpSim* sim, uint32_t fromHost, uint32_t toHost, const RudpSimLink* link) {
  sim->links[{fromHost, toHost}] = *link;
}

void rudp_sim_set_hook(RudpSim* sim, RudpSimHook hook, void* context) {
  sim->hook = hook;
  sim->hookContext = context;
}

// Uses only the exact key, with no wildcard fallback, and does not touch the sent counter.
int rudp_sim_inject(RudpSim* sim, const RudpAddress* from, const RudpAddress* to, const void* data, size_t length) {
  auto it = sim->bound.find(key_of(*to));
  if (it == sim->bound.end()) return -1;
  enqueue(sim, it->second, *from, (const uint8_t*)data, length, sim->now);
  return 0;
}

uint64_t rudp_sim_datagrams_sent(RudpSim* sim) { return sim->sent; }
uint64_t rudp_sim_datagrams_delivered(RudpSim* sim) { return sim->delivered; }
uint64_t rudp_sim_datagrams_dropped(RudpSim* sim) { return sim->dropped; }

RudpSimNat* rudp_sim_nat_create(RudpSim* sim, uint32_t publicHost, RudpSimNatType type) {
  auto nat = std::make_unique<RudpSimNat>();
  nat->sim = sim;
  nat->publicHost = publicHost;
  nat->type = type;
  sim->nats.push_back(std::move(nat));
  return sim->nats.back().get();
}

// Adding the same host twice is not checked.
void rudp_sim_nat_add_inside(RudpSimNat* nat, uint32_t insideHost) { nat->insideHosts.push_back(insideHost); }

// With a null `remote`, a symmetric box reports the first mapping of `inside`. For the
// port-restricted type, `remote` is ignored.
int rudp_sim_nat_mapping(RudpSimNat* nat, const RudpAddress* inside, const RudpAddress* remote, RudpAddress* out) {
  for (const Mapping& m : nat->mappings) {
    if (!same_address(m.inside, *inside)) continue;
    if (nat->type == RUDP_SIM_NAT_SYMMETRIC && remote != nullptr && !same_address(m.remote, *remote)) continue;
    *out = m.outside;
    return 0;
  }
  return -1;
}

size_t rudp_sim_nat_mapping_count(RudpSimNat* nat) { return nat->mappings.size(); }

// Each millisecond advances the clock first, then services the hosts in array order with a zero
// time-out. The guard caps events at 100000 per host per millisecond.
void rudp_sim_run(RudpSim* sim, RudpHost* const* hosts, size_t hostCount, uint32_t milliseconds,
                  RudpSimEventHandler onEvent, void* context) {
  for (uint32_t t = 0; t < milliseconds; ++t) {
    rudp_sim_advance(sim, 1);
    for (size_t i = 0; i < hostCount; ++i) {
      RudpEvent event;
      for (int guard = 0; guard < 100000; ++guard) {
        if (rudp_host_service(hosts[i], &event, 0) <= 0) break;
        if (onEvent != nullptr) {
          onEvent(context, hosts[i], &event);
        } else if (event.type == RUDP_EVENT_TYPE_RECEIVE) {
          RudpPacket* packet = rudp_peer_receive(event.peer, event.channelID);
          if (packet != nullptr) rudp_packet_destroy(packet);
        }
      }
    }
  }
}

// Both hosts share the sim's I/O table. On failure nothing is written to the out parameters.
int rudp_sim_connect_pair(RudpSim* sim, const RudpAddress* a, const RudpAddress* b, size_t peerCount,
                          size_t channelCount, RudpHost** hostA, RudpPeer** peerA, RudpHost** hostB,
                          RudpPeer** peerB) {
  RudpHost* ha = rudp_host_create_io(rudp_sim_io(sim), a, nullptr, peerCount, 0, 0, 0);
  RudpHost* hb = rudp_host_create_io(rudp_sim_io(sim), b, nullptr, peerCount, 0, 0, 0);
  if (ha == nullptr || hb == nullptr) {
    rudp_host_destroy(ha);
    rudp_host_destroy(hb);
    return -1;
  }
  RudpPeer* pa = rudp_host_connect(ha, b, channelCount);
  RudpPeer* pb = nullptr;
  RudpHost* hosts[2] = {ha, hb};
  // Gives up after 30000 virtual milliseconds. If the connect call returns null, the loop is
  // skipped and both hosts are destroyed.
  for (int t = 0; t < 30000 && pa != nullptr; ++t) {
    rudp_sim_run(sim, hosts, 2, 1, nullptr, nullptr);
    // The accepted peer is polled each millisecond until host b yields one.
    if (pb == nullptr) pb = rudp_host_accept(hb);
    if (pb != nullptr && pa->state == RUDP_PEER_STATE_CONNECTED && pb->state == RUDP_PEER_STATE_CONNECTED) {
      *hostA = ha;
      *hostB = hb;
      *peerA = pa;
      *peerB = pb;
      return 0;
    }
  }
  rudp_host_destroy(ha);
  rudp_host_destroy(hb);
  return -1;
}
