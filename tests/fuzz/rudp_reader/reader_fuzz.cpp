// Fuzz target: the datagram reader of a host that has a connected slot.
//
// A fresh pair of hosts is connected over the in-memory network for every
// input (slot 0 on both sides, challenge bytes "QEM1").  An input is either
//
//   - one datagram: it is handed to the accepting host as if the connecting
//     host had sent it, and then to the connecting host as if it came from
//     the accepting one; or
//   - "QSEQ" followed by records {u8 control, u16 big-endian length, bytes}:
//     each record's datagram goes to the accepting host (control bit 0 clear)
//     or to the connecting host (bit 0 set), after both hosts have run for
//     (control >> 1) * 5 virtual milliseconds.
//
// Both hosts then run for a while on the virtual clock, so that what the
// datagrams left behind (queued data, fragments, acknowledgements, state
// changes) also goes through delivery, the send step and the time-outs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rudp/protocol.h"
#include "rudp/sim.h"

namespace {

const uint8_t kChallenge[4] = {'Q', 'E', 'M', '1'};

void drain(void*, RudpHost*, const RudpEvent* event) {
  // Takes every delivered packet, as an application would.
  if (event->type == RUDP_EVENT_TYPE_RECEIVE) {
    RudpPacket* p = rudp_peer_receive(event->peer, event->channelID);
    if (p != nullptr) {
      // Touch every byte: a wrong length shows up under the sanitizers.
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < p->dataLength; ++i) sum = (uint8_t)(sum + p->data[i]);
      (void)sum;
      rudp_packet_destroy(p);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kNothing = 0;
  if (data == nullptr) data = &kNothing;  // the empty input
  RudpSim* sim = rudp_sim_create(1);
  RudpAddress a = rudp_sim_address(203, 0, 113, 1, 4000);
  RudpAddress b = rudp_sim_address(203, 0, 113, 2, 4000);
  RudpHost* ha = nullptr;
  RudpHost* hb = nullptr;
  RudpPeer* pa = nullptr;
  RudpPeer* pb = nullptr;
  if (rudp_sim_connect_pair(sim, &a, &b, 4, 2, &ha, &pa, &hb, &pb) != 0 || pa->incomingPeerID != 0 ||
      pb->incomingPeerID != 0) {
    fprintf(stderr, "fuzz set-up: the hosts did not connect as expected\n");
    abort();
  }
  // A fixed challenge on both ends, so that the seeds name the connection.
  memcpy(&pa->challenge, kChallenge, sizeof kChallenge);
  memcpy(&pb->challenge, kChallenge, sizeof kChallenge);

  RudpHost* hosts[2] = {ha, hb};
  RudpEvent event;
  auto feed = [&](bool toConnecting, const uint8_t* bytes, size_t length) {
    RudpHost* to = toConnecting ? ha : hb;
    const RudpAddress& from = toConnecting ? b : a;
    if (rudp_host_receive_datagram(to, &from, bytes, length, &event) == 1) drain(nullptr, to, &event);
  };
  if (size >= 4 && memcmp(data, "QSEQ", 4) == 0) {
    size_t at = 4;
    while (at + 3 <= size) {
      uint8_t control = data[at];
      size_t length = (size_t)data[at + 1] << 8 | data[at + 2];
      at += 3;
      if (length > size - at) length = size - at;
      if (control >> 1) rudp_sim_run(sim, hosts, 2, (uint32_t)(control >> 1) * 5, drain, nullptr);
      feed(control & 1, length ? data + at : &kNothing, length);
      at += length;
    }
  } else {
    feed(false, data, size);
    rudp_sim_run(sim, hosts, 2, 20, drain, nullptr);
    feed(true, data, size);
  }
  rudp_sim_run(sim, hosts, 2, 400, drain, nullptr);

  rudp_host_destroy(ha);
  rudp_host_destroy(hb);
  rudp_sim_destroy(sim);
  return 0;
}
