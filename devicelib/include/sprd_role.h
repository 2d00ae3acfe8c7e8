// The channel turn's roles: one run record, one engine that runs a turn as a
// fixed list of phases, and the per-connection hooks of its peers phase.
// A role is a plain record of function pointers: the client's role (the
// player's channel, spchannel.cpp) and the stream source's role
// (spsource.cpp) run on the same engine, the same peers phase and the same
// shared phases, each with its own list.
//
// An inner header of the core: the player and the tools see the roles only
// through spchannel.h and spsource.h.
#ifndef SPRD_ROLE_H
#define SPRD_ROLE_H

#include <stdint.h>
#include <sys/select.h>

#include "datatype.h"

struct speer_tag;
struct sprd_role;

// What one run holds besides its slot: the connections that are not peers,
// the read set of the last select, and the run's own clocks. It lives on the
// stream thread's stack for the length of sprd_schedule (the source's run:
// in its spsource record).
struct sprd_run {
  speer_data* spdata;         // the slot the run fills
  speer_global_data* spglb;   // its process record (link type, addresses, the address-wide quit)
  speer_tag* sio_broker;      // the broker link of the moment; none between links
  speer_tag* sio_listen;      // TCP listener on the peer port; none once its state function failed
  speer_tag* sio_listen_udp;  // reliable-UDP listener on the slot's host; none when it could not be made
  splayer_tag* sply_lsn;      // player-port listener; none once its state function failed (the source has none)
  fd_set rfds;                // read set of the last select, handed to every state function
  uint32_t tmSchedule;        // run limit in ms (misc_cfg), 0 for none
  uint32_t tmStart;           // when the run began
  uint32_t tmWithPeers;       // last turn that found a peer connection
  uint32_t tmWithBlocks;      // last turn that found more than 2 blocks held
  const sprd_role* role;      // the phases of a turn and the hooks of its peers phase
  void* roleData;             // the role's own record (the source's spsource); none for the client
};

// Kind of a TCP socket (speer_type); the reliable-UDP ones need no
// descriptor of their own in the read set.
#define SPRD_SOCK_TCP 6

// What a phase returns when the run goes on; no end code takes this value
// (they are small negative numbers, 0, or a count of held blocks).
#define SPRD_GO_ON INT32_MIN

// One phase of a turn: SPRD_GO_ON, or the run's end code.
typedef int32_t (*sprd_phase)(sprd_run* run);

// The peers phase's hooks on each connection, in the order they are called;
// any may be none.
struct sprd_peer_hooks {
  // Before each call of the connection's state function.
  void (*before_call)(sprd_run* run, speer_tag* sio);
  // After each call, with its result r.
  void (*after_call)(sprd_run* run, speer_tag* sio, int r);
  // Its state function failed with r; it is closed after the hook.
  void (*failed)(sprd_run* run, speer_tag* sio, int r);
  // It goes on after its calls: 0, or a closing code, before its send pump.
  int (*going_on)(sprd_run* run, speer_tag* sio);
  // It is about to be unlinked and closed with the code r.
  void (*closing)(sprd_run* run, speer_tag* sio, int r);
};

// A role: the phases of one turn, in order, and the peers phase's hooks.
struct sprd_role {
  const char* name;
  const sprd_phase* phases;
  int nphases;
  sprd_peer_hooks peer;
};

// The player's channel: timing, select, quit, time drift, broker, marked
// connections, peers, listeners, players, slide, requests, report, peer
// rules, no peers, no blocks, run limit (devicelib/README.md).
extern const sprd_role sprd_client_role;

// One turn of run->role: its phases in order until one ends the run.
// SPRD_GO_ON, or the end code of that phase.
int32_t sprd_turn(sprd_run* run);

// Shared phases. The peers phase: every connection of the slot's peers in
// list order, with the role's hooks: its state function (called again while
// it returns 0 and input waits, at most SPRD_MAX_HOOK_CALLS calls), then its
// send pump; a connection whose state function or pump fails is closed.
int32_t sprd_peers(sprd_run* run);
// The periodic peer-info report to the broker.
int32_t sprd_report(sprd_run* run);

// A broker link of the slot, over TCP when tcp is set, else over reliable
// UDP, with no state function yet; none when it cannot be started.
speer_tag* sprd_broker_link(speer_data* spdata, bool tcp);

#endif
