// Fuzz target: the datagram reader of a host that has a connected slot.
//
// Each input is one datagram.  A fresh pair of hosts is connected over the
// in-memory network (slot 0 on both sides, challenge bytes "QEM1"), the
// datagram is handed to the accepting host as if the connecting host had
// sent it, and then to the connecting host as if it came from the accepting
// one.  Both hosts then run for a while on the virtual clock, so that what
// the datagram left behind (queued data, fragments, acknowledgements, state
// changes) also goes through delivery, the send step and the time-outs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rudp/rudp.h"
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
  if (rudp_host_receive_datagram(hb, &a, data, size, &event) == 1) drain(nullptr, hb, &event);
  rudp_sim_run(sim, hosts, 2, 20, drain, nullptr);
  if (rudp_host_receive_datagram(ha, &b, data, size, &event) == 1) drain(nullptr, ha, &event);
  rudp_sim_run(sim, hosts, 2, 400, drain, nullptr);

  rudp_host_destroy(ha);
  rudp_host_destroy(hb);
  rudp_sim_destroy(sim);
  return 0;
}
