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
// The same for a holder dropped to make room, with its observed address ip
// (network order), so that the address does not take a place back at once.
int speer_peersLog_add_holder(speer_data* spdata, const uint8_t* peerID, uint32_t ip);
// The same for a peer dropped on evidence (a forged copy) seen at ip
// (network order): for tmPeerReconnectTimeout its address is kept out,
// inbound and as a candidate, whatever id or port it comes back with (all
// peers behind that address with it). 0, or -1 without memory.
int speer_peersLog_add_evidence(speer_data* spdata, const uint8_t* peerID, uint32_t ip);
// 1 when ip (network order) is kept out on evidence now, else 0. The
// address the broker lists for the source is never kept out.
int speer_peersLog_kept_out(speer_data* spdata, uint32_t ip);
// 1 when a peer connection that ended with the state function's result
// `result` goes into peersLog: unless it delivered a whole block, and also
// when the remote closed it (SPEER_ECLOSED: its own discard, or it left).
// A link that failed otherwise after block data may be dialled again at once.
int speer_ban_on_close(const speer_tag* sio, int result);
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
// A cache or a source: remoteVersion 11, or the mark in its peer id
// (SPEER_PEER_ID_MARK).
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
// ---- one address's share of the slots ----
// Connections count by the address their socket shows (an outbound one not
// yet connected by the address dialled), in either direction; connections
// marked for deletion hold no slot. While a slot has room any address comes
// in. At a full slot (spsc_inbound_slots live connections) an address holds
// at most its fair share, the slots over the number of different addresses
// (the newcomer's counted), never less than nPeersPerAddress; a newcomer
// whose address has fewer is let in when someone gives way (spsc_give_way).

// Results of spsc_admit.
#define SPSC_ADMIT_ROOM 0      // the slot has room
#define SPSC_ADMIT_GAVE_WAY 1  // a connection was marked for deletion to make room
#define SPSC_REFUSE_SHARE (-1) // the newcomer's address holds its fair share of a full slot
#define SPSC_REFUSE_FULL (-2)  // full, and nobody may give way

// The address a connection counts under (network order), 0 when none.
uint32_t spsc_conn_addr(speer_data* spdata, speer_tag* sio);
// Connections not marked for deletion nor being refused (SPEER_FM_REFUSED,
// SPEER_FM_REFUSING), skip left out.
int spsc_live_peers(speer_data* spdata, speer_tag* skip);
// Inbound connections being refused, in all; those of them from ip (the
// address the socket shows) into *atIp when it is not NULL.
int spsc_refusing_peers(speer_data* spdata, uint32_t ip, int* atIp);
// The live connections at ip, skip left out.
int spsc_connections_at(speer_data* spdata, speer_tag* skip, uint32_t ip);
// The fair share of ip in a slot of `slots` connections, skip left out.
int spsc_fair_share(speer_data* spdata, speer_tag* skip, uint32_t ip, int slots);
// The connections a slot takes in all: nTotalPeers + nConnectPeers.
int spsc_inbound_slots(const speer_data* spdata);
// Who gives way at a full slot for a newcomer (not counted; may be NULL)
// from the observed address ip: when some address holds more than one
// connection beyond the newcomer's, a connection of the address holding
// the most; otherwise any. Among those, the one that has done least for the
// swarm lately: the smallest download plus upload rate, a rate counting
// only while the connection delivered a whole block or was served one
// within tmDisplaceMin; on a tie the one unused the longest, then the
// earlier in the list. The source the broker listed never gives way, nor
// does a connection younger than tmDisplaceMin unless its address holds
// more than its fair share. NULL when nobody may.
speer_tag* spsc_give_way(speer_data* spdata, speer_tag* newcomer, uint32_t ip);
// Whether a newcomer (not counted; may be NULL) from the observed address ip
// comes in: SPSC_ADMIT_ROOM, SPSC_ADMIT_GAVE_WAY (the one that gives way is
// marked SPEER_STATE_DELETE and logged in peersLog with its address),
// SPSC_REFUSE_SHARE, or SPSC_REFUSE_FULL (also while a holder dropped at ip
// to make room is in peersLog: it does not come straight back by taking
// another's place). The client's listeners and the stream source call it.
int spsc_admit(speer_data* spdata, speer_tag* newcomer, uint32_t ip);
// 1 when the slot's connections at ip hold its fair share of nTotalPeers
// and the slot has no room left for its connections and the candidates of
// other addresses together: no more are dialled there. The source the broker listed is dialled all
// the same (the caller's check).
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
