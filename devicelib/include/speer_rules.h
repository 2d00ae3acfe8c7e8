// The peer rules of a channel slot, run by the channel loop once a turn:
// which connections it keeps (silent peers are dropped), which candidate it
// connects to next (one a turn while it holds at most nTotalPeers), which
// peer it gives up above the target (the slowest ordinary one, at most one
// every 10 s), the log of lately closed peers (peersLog), the periodic
// peer-info report to the broker, the clock plausibility check, and the
// master election among peers behind one NAT, which this system never runs.
//
// Only the channel's stream thread calls these. Connections closed here are
// unlinked from peers and released with speer_close; peersLog entries are
// malloc'd peerAddrLog copies owned by the list, freed by whoever unlinks
// them (speer_peersLog_expire, speer_peersLog_clear).
#ifndef SPEER_RULES_H
#define SPEER_RULES_H

#include <stdint.h>

#include "datatype.h"

struct speer_tag;

// Results of spsc_check_peers besides 0.
#define SPSC_ECONNECT (-17)  // a new connection could not be started
#define SPSC_ENOCAND (-20)   // there was room for a new connection but no usable candidate

// Results of speer_check_put_peer_info besides 0.
#define SPEER_REPORT_ETCP (-1)  // the report connection over TCP could not be started
#define SPEER_REPORT_EUDP (-2)  // the report connection over reliable UDP could not be started

// Fixed values of the rules.
#define SPSC_SILENT_SECONDS 30      // seconds after the last block map before a peer counts as silent
#define SPSC_SILENT_NOMAP_MS 30000  // ms after creation for a connection that never sent a block map
#define SPSC_DISCARD_SPACING 9999   // ms that must have passed (strictly) since the last discard

// Master-election priorities.
#define SPEER_PRIORITY_NONE 0
#define SPEER_PRIORITY_LOW 16
#define SPEER_PRIORITY_HIGH 32
#define SPEER_PRIORITY_MASTER 48

// One turn of the peer rules: drops silent peers, opens at most one new
// connection, and runs the discard above the target. 0, SPSC_ECONNECT or
// SPSC_ENOCAND.
int spsc_check_peers(speer_data* spdata);
// Closes the slowest ordinary peer when enough running connections are held.
// 1 when it closed one, else 0.
int spsc_check_discard(speer_data* spdata);

// Removes and frees every entry of peersLog whose age is at least
// tmPeerReconnectTimeout.
void speer_peersLog_expire(speer_data* spdata);
// 1 when an entry with these 8 bytes of peer id is in peersLog, else 0.
int speer_peersLog_exist(speer_data* spdata, const uint8_t* peerID);
// Appends an entry (now, peerID) to peersLog. 0, or -1 without memory.
int speer_peersLog_add(speer_data* spdata, const uint8_t* peerID);
// Frees every entry of peersLog (the end of a run).
void speer_peersLog_clear(speer_data* spdata);

// The periodic report to the broker: every tmPutPeerInfoInterval it replaces
// the loop's broker connection (*psio_broker, closed when there is one) by a
// report connection with hook_broker_put_peer_info. 0, SPEER_REPORT_ETCP or
// SPEER_REPORT_EUDP (the loop then has no broker connection).
int speer_check_put_peer_info(speer_data* spdata, speer_tag** psio_broker);
// Every tmCheckTimeDriftInterval: compares the window with the peers' block
// maps and asks the time base for a new synchronisation when the clock seems
// to have drifted by more than tmTimeDriftMax.
void spdata_check_time_drift(speer_data* spdata);

// The blocks a peer holds: the bytes of its block map with the top bit set.
int speer_count_nblockavailable(speer_tag* sio);
// A cache or a source: remoteVersion 11, or the top bit of byte 2 of the
// peer id set.
bool IsCacheOrSo(speer_tag* sio);

// ---- what a channel trusts and refuses of its peers ----
// Counts a refusal of the given SPEER_REFUSED_* kind in the slot and logs it
// at the 1st, 2nd, 4th, 8th ... time, with the address of sio when given.
void spsc_refused(speer_data* spdata, int kind, speer_tag* sio);
// The same, with the address given (network order): a candidate not dialled.
void spsc_refused_addr(speer_data* spdata, int kind, uint32_t ip, uint16_t port);
// 1 when sio is the stream source the broker listed (speer_data::ipSource,
// source): its socket shows the listed address, and it is our outbound
// connection to the listed port or (inbound or outbound) its remote carries
// the listed peer id; else 0. A mark in a peer id is a claim anyone can
// make; this is the check of it.
int spsc_is_listed_source(speer_data* spdata, speer_tag* sio);
// IsCacheOrSo, and the claim checked with spsc_is_listed_source: the peers
// the discard and idle rules spare.
int spsc_is_checked_cache_or_so(speer_data* spdata, speer_tag* sio);
// 1 when the slot already holds nPeersPerAddress inbound connections (sio
// itself not counted) from the observed address ip (network order).
int spsc_address_full(speer_data* spdata, speer_tag* sio, uint32_t ip);
// 1 when the slot already holds nPeersPerAddress connections it opened
// itself to the address ip (network order): the one the socket shows, or
// before it is connected the one dialled.
int spsc_outbound_full(speer_data* spdata, uint32_t ip);
// The silence rules of a turn: drops the peers whose block maps stopped,
// and, while the slot holds nTotalPeers connections, the running ones that
// neither delivered a block nor had one served for tmPeerIdleTimeout.
void spsc_drop_silent(speer_data* spdata);

// ---- master election among peers behind one NAT (never run here) ----
// Send MSG_PUT_PEERPRIORITY (the slot's peerpriority), MSG_PUT_PEERMASTER
// (the slot's peerpriority) or MSG_PUT_HAVEMASTER (1 when the slot knows a
// master, else 0); the send's result.
int speer_msg_put_peer_priority(speer_tag* sio, speer_data* spdata);
int speer_msg_put_peer_master(speer_tag* sio, speer_data* spdata);
int speer_msg_put_have_master(speer_tag* sio, speer_data* spdata);
// The priority this process takes against a peer: SPEER_PRIORITY_NONE when
// the peer is not behind the same public address, else by the internal
// addresses compared in host order: MASTER when this process's is lower, LOW
// when it is higher, HIGH when they are equal.
int judgeputpriority(speer_data* spdata, speer_tag* sio);
// Makes this process the master: peerpriority MASTER, pMaster its own
// address. Returns the new priority.
int elevatemaster(speer_data* spdata);
// Gives the master role up: peerpriority NONE, pMaster cleared. Returns 0.
int demoteself(speer_data* spdata);
// Connections in peers whose remote sits behind this process's public
// address.
int internalpeer_size(speer_data* spdata);

#endif
