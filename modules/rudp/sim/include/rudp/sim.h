// In-memory datagram network with a virtual clock, for driving transport
// hosts deterministically in tests.
//
//   RudpSim* sim = rudp_sim_create(seed);
//   RudpAddress a = {rudp_sim_ip(203,0,113,1), 4000};
//   RudpHost* h = rudp_host_create_io(rudp_sim_io(sim), &a, nullptr, 8, 0, 0, 0);
//   ... rudp_sim_advance(sim, 1); rudp_host_service(h, &event, 0); ...
//
// Time only moves when the test calls rudp_sim_advance.  A datagram sent at
// time t over a link with delay d can be received from t + d on.  Waiting
// never blocks: a wait reports "readable" when a datagram is due now,
// otherwise it returns at once as a time-out.
//
// Loss, duplication and reordering are drawn from one generator seeded at
// creation, so a run is the same for the same seed and the same calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rudp/rudp.h"

struct RudpSim;
struct RudpSimNat;

// Link behaviour between two IPv4 addresses (one direction).
struct RudpSimLink {
  double loss;        // probability a datagram is dropped
  double duplicate;   // probability a datagram is delivered twice
  double reorder;     // probability a datagram gets an extra delay of 1..reorderDelay ms
  uint32_t delay;     // one-way delay in ms
  uint32_t reorderDelay;
};

// Called for every datagram handed to the network (after NAT on the
// sender's side, before the receiver's NAT): `from` and `to` are the
// addresses on the wire.  Return non-zero to drop the datagram.
typedef int (*RudpSimHook)(void* context, const RudpAddress* from, const RudpAddress* to, const uint8_t* data,
                           size_t length);

RudpSim* rudp_sim_create(uint64_t seed);
void rudp_sim_destroy(RudpSim* sim);

// The I/O table for hosts on this network (valid while the sim lives).
const RudpIo* rudp_sim_io(RudpSim* sim);

// IPv4 address in network order from its four octets.
uint32_t rudp_sim_ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
RudpAddress rudp_sim_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

// Virtual clock (monotonic; starts at a non-zero value) and wall clock
// (a fixed offset from it, settable).
uint32_t rudp_sim_now(RudpSim* sim);
void rudp_sim_set_wall_offset(RudpSim* sim, uint32_t offset);
void rudp_sim_advance(RudpSim* sim, uint32_t milliseconds);

// Links: the default applies to every pair without its own setting.
void rudp_sim_set_default_link(RudpSim* sim, const RudpSimLink* link);
// Direction from -> to (IPv4 addresses in network order, as on the wire).
void rudp_sim_set_link(RudpSim* sim, uint32_t fromHost, uint32_t toHost, const RudpSimLink* link);
void rudp_sim_set_hook(RudpSim* sim, RudpSimHook hook, void* context);

// Queues a raw datagram for the socket bound to `to`, due now, as if it had
// come from `from` (no NAT, no link rules, no hook).  0, or -1 when no
// socket is bound to `to`.
int rudp_sim_inject(RudpSim* sim, const RudpAddress* from, const RudpAddress* to, const void* data, size_t length);

// Counters.
uint64_t rudp_sim_datagrams_sent(RudpSim* sim);
uint64_t rudp_sim_datagrams_delivered(RudpSim* sim);
uint64_t rudp_sim_datagrams_dropped(RudpSim* sim);

// NAT boxes.  Hosts whose bound IPv4 address was added with
// rudp_sim_nat_add_inside sit behind the box: what they send to an address
// that is not inside the same box leaves with the box's public address and
// a mapped port.
//   RUDP_SIM_NAT_PORT_RESTRICTED: endpoint-independent mapping (one public
//     port per inside address and port), address-and-port-dependent
//     filtering (a datagram from outside passes only when the inside
//     endpoint has sent to exactly that address and port).
//   RUDP_SIM_NAT_SYMMETRIC: a new public port per inside endpoint and
//     destination, same filtering.
enum RudpSimNatType {
  RUDP_SIM_NAT_PORT_RESTRICTED = 1,
  RUDP_SIM_NAT_SYMMETRIC = 2,
};

RudpSimNat* rudp_sim_nat_create(RudpSim* sim, uint32_t publicHost, RudpSimNatType type);
void rudp_sim_nat_add_inside(RudpSimNat* nat, uint32_t insideHost);
// The public address a mapping of `inside` towards `remote` uses, if any (0/-1).
int rudp_sim_nat_mapping(RudpSimNat* nat, const RudpAddress* inside, const RudpAddress* remote, RudpAddress* out);
size_t rudp_sim_nat_mapping_count(RudpSimNat* nat);

// Convenience for tests and fuzzing: services each host once per virtual
// millisecond for `milliseconds`, handing every event to `onEvent` (may be
// null, then events are only drained: packets are taken and destroyed).
typedef void (*RudpSimEventHandler)(void* context, RudpHost* host, const RudpEvent* event);
void rudp_sim_run(RudpSim* sim, RudpHost* const* hosts, size_t hostCount, uint32_t milliseconds,
                  RudpSimEventHandler onEvent, void* context);

// Sets up two hosts on the sim at `a` and `b` with `peerCount` slots each,
// connects a to b with `channelCount` channels and runs until both sides are
// CONNECTED.  0 on success (out parameters set), -1 otherwise (hosts freed).
int rudp_sim_connect_pair(RudpSim* sim, const RudpAddress* a, const RudpAddress* b, size_t peerCount,
                          size_t channelCount, RudpHost** hostA, RudpPeer** peerA, RudpHost** hostB,
                          RudpPeer** peerB);
