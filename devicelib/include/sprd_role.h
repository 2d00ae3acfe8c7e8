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
#include "speer_peer.h"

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
  uint32_t slideFrom;         // the window start before this turn's slide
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
  // It is about to be unlinked and closed with the code r: its state
  // function or pump failed, or it was marked for deletion (SPEER_ECLOSED).
  void (*closing)(sprd_run* run, speer_tag* sio, int r);
  // A newcomer was taken in at a listener, admitted or being refused.
  void (*joined)(sprd_run* run, speer_tag* sio);
};

// A role: the phases of one turn, in order, the peers phase's hooks, and
// the slots where the shared phases differ by role; a slot left none takes
// the client's way.
struct sprd_role {
  const char* name;
  const sprd_phase* phases;
  int nphases;
  sprd_peer_hooks peer;
  // The wait: how long it may be, in ms (none: the slot's socketTimeout).
  int (*wait_ms)(sprd_run* run);
  // The broker denied a report for want of a join: called before the new
  // join link is started.
  void (*rejoin)(sprd_run* run);
  // The window stood still too long at the slide: the run's end code, or
  // SPRD_GO_ON (none: the run ends with SPRD_END_SLIDE_STALLED).
  int32_t (*stalled)(sprd_run* run);
  // The admission at a full slot: the connection that makes room for a
  // newcomer from ip (network order), in place of the give-way choice; none
  // when nobody does (the newcomer is refused).
  speer_tag* (*make_room)(sprd_run* run, uint32_t ip);
  // The listeners' state function: hook_sc_listen or hook_so_listen, which
  // install the role's inbound hand-shake on each newcomer.
  speer_hook listen;
  // The peer port: with no port of its own free, the fallback ports are
  // tried (the client's); else the run cannot start.
  bool fallbackPorts;
};

// The player's channel: timing, select, quit, time drift, broker, marked
// connections, peers, listeners, players, slide, requests, report, peer
// rules, no peers, no blocks, run limit (devicelib/README.md).
extern const sprd_role sprd_client_role;

// The stream source's role (spsource.cpp): stop flag, wait, broker,
// marked, peers, listeners, slide, fill, hand out, report, turn done.
extern const sprd_role sprd_source_role;
struct spsource;
struct spsource_config;
struct spsource_handlers;
// The source's role bound to slot 0 of g, already started (spsource_start
// does the process start-up first; a test's rig binds a slot record): the
// run record, the slot's settings and the stream's window at the present
// block with the header. 0 or an SPSOURCE_E code (spsource.h).
int spsource_bind(spsource* src, speer_global_data* g, const spsource_config* cfg, const spsource_handlers* h);
// The source's run record: its links, listeners and read set.
sprd_run* spsource_run_record(spsource* src);

// One turn of run->role: its phases in order until one ends the run.
// SPRD_GO_ON, or the end code of that phase.
int32_t sprd_turn(sprd_run* run);

// Shared phases: the wait for input on the run's descriptors (a select that
// fails ends the run with SPRD_END_SELECT); the broker link's state function
// (the run ends when the broker ended the stream or refused the login);
// connections marked for deletion closed (the role's closing hook first);
// the accepts on the listeners and the player port; the slide of the window.
int32_t sprd_wait(sprd_run* run);
int32_t sprd_broker(sprd_run* run);
int32_t sprd_marked(sprd_run* run);
int32_t sprd_listeners(sprd_run* run);
int32_t sprd_slide(sprd_run* run);
// The peers phase: every connection of the slot's peers in
// list order, with the role's hooks: its state function (called again while
// it returns 0 and input waits, at most SPRD_MAX_HOOK_CALLS calls), then its
// send pump; a connection whose state function or pump fails is closed.
int32_t sprd_peers(sprd_run* run);
// The periodic peer-info report to the broker.
int32_t sprd_report(sprd_run* run);

// A broker link of the slot, over TCP when tcp is set, else over reliable
// UDP, with no state function yet; none when it cannot be started.
speer_tag* sprd_broker_link(speer_data* spdata, bool tcp);

// Set-up steps of a run, shared by the roles: SPRD_GO_ON, or the end code of
// the step that failed (the error class recorded, whatever the run opened
// closed). The broker's name resolved into brokerAddr with its port (3920
// for 0); the peer port on self (the TCP listener, the slot's host and the
// reliable-UDP listener, with the role's listener state function), on port (host order; 0:
// the system picks one free for TCP and reliable UDP both, a new pick each
// try), then, when the role has them, the fallback ports, with external_port
// advertised (0: the peer port); the first broker link, over TCP when the
// link type says only TCP works; the run's clocks, and the process's
// addresses taken into the slot.
int32_t sprd_setup_broker_addr(sprd_run* run, const char* broker, uint16_t broker_port);
int32_t sprd_setup_peer_port(sprd_run* run, const char* self, uint16_t port, uint16_t external_port);
int32_t sprd_setup_broker_link(sprd_run* run);
void sprd_setup_clocks(sprd_run* run, uint16_t external_port);
// Tries of the system's pick of a peer port (port 0).
#define SPRD_PORT_TRIES 20

// The end of a run, for every way out of the loop: the slot marked as ended,
// its end logged with retv, what the run holds closed, and the clean-up with
// its quit report (spsc_cleanup). retv is handed back.
int32_t sprd_end(sprd_run* run, int32_t retv);

#endif
