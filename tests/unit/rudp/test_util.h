// Shared helpers of the transport's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rudp/protocol.h"
#include "rudp/sim.h"

namespace rudptest {

// A command with its header filled and every other field 0.
inline RudpProtocol cmd(uint8_t code, uint8_t channel, uint8_t flags, uint32_t length, uint32_t seq = 0) {
  RudpProtocol c;
  memset(&c, 0, sizeof c);
  c.header.command = code;
  c.header.channelID = channel;
  c.header.flags = flags;
  c.header.commandLength = length;
  c.header.reliableSequenceNumber = seq;
  return c;
}


// Every event a host handed back, in order.
struct Seen {
  RudpHost* host;
  RudpEventType type;
  RudpPeer* peer;
  uint8_t channelID;
  std::vector<uint8_t> data;  // RECEIVE: the packet, taken
};

// A small world on the simulated network: hosts are serviced once per
// virtual millisecond; RECEIVE events are taken at once.
struct World {
  RudpSim* sim;
  std::vector<RudpHost*> hosts;
  std::vector<Seen> events;
  bool takePackets = true;
  bool alwaysIo = false;  // service with rudp_host_service_io

  explicit World(uint64_t seed = 1) : sim(rudp_sim_create(seed)) {}
  ~World() {
    for (RudpHost* h : hosts) rudp_host_destroy(h);
    rudp_sim_destroy(sim);
  }
  RudpHost* add(RudpAddress address, size_t peers = 8, size_t pings = 0) {
    RudpHost* h = rudp_host_create_io(rudp_sim_io(sim), &address, nullptr, peers, pings, 0, 0);
    hosts.push_back(h);
    return h;
  }
  void serviceAll() {
    for (RudpHost* h : hosts) {
      RudpEvent event;
      for (int guard = 0; guard < 100000; ++guard) {
        if ((alwaysIo ? rudp_host_service_io(h, &event, 0) : rudp_host_service(h, &event, 0)) <= 0) break;
        Seen s{h, event.type, event.peer, event.channelID, {}};
        if (event.type == RUDP_EVENT_TYPE_RECEIVE) {
          if (!takePackets) {
            events.push_back(s);
            break;
          }
          RudpPacket* p = rudp_peer_receive(event.peer, event.channelID);
          if (p) {
            s.data.assign(p->data, p->data + p->dataLength);
            rudp_packet_destroy(p);
          }
        }
        events.push_back(s);
      }
    }
  }
  void step(uint32_t ms = 1) {
    for (uint32_t i = 0; i < ms; ++i) {
      rudp_sim_advance(sim, 1);
      serviceAll();
    }
  }
  // Runs until `done` holds or `limit` virtual ms passed; true when it held.
  bool runUntil(const std::function<bool()>& done, uint32_t limit = 60000) {
    for (uint32_t i = 0; i < limit; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  int count(RudpHost* h, RudpEventType type) const {
    int n = 0;
    for (const Seen& s : events)
      if (s.host == h && s.type == type) ++n;
    return n;
  }
};

// Two hosts on the simulated network at `addressA` and `addressB`, a
// connected to b with two channels and b's slot accepted; then 20 ms more so
// that the last acknowledgements have gone.
struct ConnectedPair {
  World w;
  RudpHost* a;
  RudpHost* b;
  RudpPeer* pa;
  RudpPeer* pb = nullptr;
  ConnectedPair(RudpAddress addressA, RudpAddress addressB, size_t peers = 8, size_t pings = 0) {
    a = w.add(addressA, peers, pings);
    b = w.add(addressB, peers, pings);
    pa = rudp_host_connect(a, &addressB, 2);
    w.runUntil([&] { return (pb = pb ? pb : rudp_host_accept(b)) != nullptr && pa->state == RUDP_PEER_STATE_CONNECTED; }, 3000);
    w.step(20);
  }
};

inline RudpPacket* makePacket(size_t length, uint8_t seed, uint32_t flags = RUDP_PACKET_FLAG_RELIABLE) {
  RudpPacket* p = rudp_packet_create(nullptr, length, flags);
  for (size_t i = 0; i < length; ++i) p->data[i] = (uint8_t)(seed + i * 7);
  return p;
}

}  // namespace rudptest
