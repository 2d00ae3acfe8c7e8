// The candidate peers of a channel slot (speer_data::peersList): peers the
// channel may connect to, reported by the broker and by connected peers.
//
// Entries are owned copies (peerAddrList of datatype.h, malloc'd, freed with free() by
// whoever unlinks them). An entry is appended at the tail when first
// reported; a later report refreshes it in place. Two records name the same
// candidate when their ipExternal and their 8-byte peerID are equal. The list
// holds at most gcfg.nPeerAddr entries; entries older than
// gcfg.tmPeerAddrTimeout are dropped when new records arrive. The process
// itself, and records whose dial address cannot be a peer (see
// speer_addr_dialable), never enter it; a super node address that may not be
// dialled is stored as 0, so it is never used as relay.
//
// Only the channel's stream thread uses the list.
#ifndef SPEER_CAND_H
#define SPEER_CAND_H

#include <stdint.h>

#include "datatype.h"
#include "speer-io.h"

struct speer_tag;

// One candidate is a peerAddrList (datatype.h).

// Merges npeers records into the candidate list; sio is the reporting
// connection, none for the broker. Returns 0.
int save_resource_peers(speer_tag* sio, speer_data* spdata, const peerAddr* records, int npeers);
// Merges the records of a decoded MSG_PUT_STREAM_PEERSLIST (either form).
// Returns the number of records the message carried.
int save_resource_peers_msg(speer_tag* sio, speer_data* spdata, const msg_put_stream_peerslist* m);
// Removes and frees every entry whose age (now - tmUpdate, unsigned) is at
// least tmPeerAddrTimeout. Returns the number removed.
int speer_peersList_expire(speer_data* spdata);
// 1 when the candidate is listed: its tmUpdate becomes now and, with a
// reporting connection sio, its ipFrom/portFrom become that connection's
// reporter address. 0 when it is not listed.
int speer_peersList_exist(speer_data* spdata, const peerAddr* ppeerAddr, speer_tag* sio);
// Frees every entry (the end of a channel run).
void speer_peersList_clear(speer_data* spdata);

// The address by which a reporting connection is named as relay: the
// remote's internal address and port when its public address equals the
// process's own (the same NAT), else its public ones.
void speer_reporter_addr(speer_data* spdata, speer_tag* sio, uint32_t* ip, uint16_t* port);
// The address a connection to the candidate dials, by the same rule.
void speer_dial_addr(speer_data* spdata, const peerAddr* p, uint32_t* ip, uint16_t* port);
// Whether an address (network order) may be dialled: not 0, not multicast,
// not the broadcast address, a port other than 0, and loopback only while
// the process's own public address is loopback. 1 or 0.
int speer_addr_dialable(speer_data* spdata, uint32_t ip, uint16_t port);

#endif
