// The socket layer's pump: moving a transport host along from the socket
// operations and from PHOST::sleep.
#include "pump.h"

#include <chrono>

namespace {

// Takes and destroys packets on channels other than 1 while the host offers
// them. Returns the result of the last look (1: another event is waiting).
int discard_foreign(PHOST* ph, RudpHost* host, int r, RudpEvent* ev) {
  for (int i = 0; i < 256 && r == 1 && ev->type == RUDP_EVENT_TYPE_RECEIVE && ev->channelID != 1; ++i) {
    RudpPacket* p = PS_CALL(ph, rudp_peer_receive(ev->peer, ev->channelID));
    if (!p) return 0;
    PS_CALL(ph, rudp_packet_destroy(p));
    r = PS_CALL(ph, rudp_protocol_dispatch_incoming_commands(host, ev));
  }
  return r;
}

}  // namespace

void psocket_pump(PHOST* ph, RudpHost* host) {
  RudpEvent ev;
  int r = PS_CALL(ph, rudp_host_service_io(host, &ev, 0));
  discard_foreign(ph, host, r, &ev);
}

void psocket_push(PHOST* ph, RudpHost* host) { PS_CALL(ph, rudp_host_flush(host)); }

void psocket_host_wait(PHOST* ph, RudpHost* host, uint32_t ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);
  for (int round = 0; round < 1024; ++round) {
    clock::time_point now = clock::now();
    uint32_t left = 0;
    if (now < deadline)
      left = static_cast<uint32_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    RudpEvent ev;
    int r = PS_CALL(ph, rudp_host_service_io(host, &ev, left));
    if (!(r == 1 && ev.type == RUDP_EVENT_TYPE_RECEIVE && ev.channelID != 1)) return;
    if (discard_foreign(ph, host, r, &ev) == 1) return;  // something else arrived
    if (clock::now() >= deadline) return;
  }
}
