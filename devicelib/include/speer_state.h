// The state functions of peer connections: the listeners' accept step, the
// outbound and inbound hand-shakes, and the running phase that fetches the
// stream header once and then keeps the remote informed (block map, peer
// information, known peers) and serves what it asks for. The originator's
// counterparts are here too; nothing in this system installs them.
//
// All have the state-function signature of speer_peer.h with data the
// channel slot, and are called only from the channel's stream thread. Each
// call reads at most one message, so the loop's bound on calls per turn
// bounds the input a connection is served per turn.
//
// Phases (FM, speer_peer.h): outbound SPEER_FM_START connect under way,
// SPEER_FM_REQUESTED MSG_CONNECT sent; inbound SPEER_FM_START waiting for
// MSG_CONNECT (SPEER_FM_REFUSED when refused at its accept; both go to
// SPEER_FM_REFUSING at a full slot); both SPEER_FM_RUNNING, stream header not requested on this
// connection, then SPEER_FM_HEADER_ASKED.
#ifndef SPEER_STATE_H
#define SPEER_STATE_H

#include <stdint.h>
#include <sys/select.h>

#include "datatype.h"
#include "speer_peer.h"

struct msg_put_stream_header;

// An inbound connection that has not completed its hand-shake this long
// after it was accepted is closed.
#define SPEER_HANDSHAKE_MS 10000u
// Time the running phase gives a peer to deliver a missing stream header,
// in ms past the keep-alive seconds: elapsed > keepalive * 1000 + this.
#define SPEER_HEADER_WAIT_EXTRA_MS 1000u
// Interval of MSG_GET_PEER_INFO on a running client connection.
#define SPEER_PEER_INFO_MS 30000u
// How long an inbound connection refused for want of room may still ask
// for the stream header before it gets the peers list and is closed.
#define SPEER_REFUSE_WAIT_MS 250u
// Least time between two header requests to the listed source made to
// check a new program that only one peer announced.
#define SPEER_SOURCE_ASK_MS 5000u

// Accepts one waiting connection of a listener (TCP or reliable UDP) and
// appends it to the slot's peers with hook_sc_accept; one that the
// admission refuses (spsc_admit) goes in as speer_accept_refused puts it.
// Returns 0.
int hook_sc_listen(speer_tag* sio, void* data, fd_set* prfds);
// A newcomer refused at its accept for want of room, on its socket s from
// the address ip (network order): appended to the slot's peers in
// SPEER_FM_REFUSED with the state function installed (hook_sc_accept, or
// the originator's hook_so_accept), which waits for its MSG_CONNECT, answers
// a header request that follows it and sends the peers list before the
// close. While nTotalPeers + nConnectPeers refusals, or nPeersPerAddress
// from ip, are waiting, or without memory, s is closed at once and NULL
// returned. s is taken over either way.
speer_tag* speer_accept_refused(speer_data* spdata, PSOCKET* s, uint32_t ip, speer_hook installed);
// Outbound connection: hook_sc, then the hand-shake step of its phase.
int hook_sc_connect(speer_tag* sio, void* data, fd_set* prfds);
// Inbound connection: hook_sc, then the hand-shake of SPEER_FM_START.
int hook_sc_accept(speer_tag* sio, void* data, fd_set* prfds);
// Running phase; 1 while the connection is before it (FM below
// SPEER_FM_RUNNING).
int hook_sc(speer_tag* sio, void* data, fd_set* prfds);
// SPEER_FM_START of an outbound connection: completes the connect, sends
// MSG_CONNECT.
int FM_connect_0(speer_tag* sio, speer_data* spdata);
// SPEER_FM_REQUESTED of an outbound connection: reads the answer to
// MSG_CONNECT and enters phase fmAccept on acceptance.
int FM_connect_2(speer_tag* sio, speer_data* spdata, int fmAccept);

// The first stream header: a client takes it at once from the source the
// broker listed (spsc_is_listed_source), which it asks with its MSG_CONNECT;
// from any other peer only once nHeaderAgree different addresses offered the
// same one (the same stream parameters but the window start, and the same
// header bytes), or once one header alone has been offered for tmHeaderAlone
// and no other one contradicts it. An address backs one header only; a
// connection's offers and votes leave with it. A header taken from peers is
// checked against the listed source's once the source is reached: the
// source's wins, and the peers that offered the other one are dropped.
// Offers wait in the slot's headerOffers; this frees them.
void speer_header_offers_clear(speer_data* spdata);
// Takes back the offers and votes of a connection that is closed; a header
// left offered alone counts its lone time from now.
void speer_header_offers_forget(speer_data* spdata, speer_tag* sio);
// 1 when the header message h carries the program so: the same stream
// parameters but the first block, and the same header bytes.
int speer_header_is(const stream_object* so, const msg_put_stream_header* h);
// Asks the listed source for its header (and a program it is about to
// switch to): on a connection to it, else on a new one; at most once every
// SPEER_SOURCE_ASK_MS. 1 when asked, else 0.
int speer_ask_source(speer_data* spdata);
// Frees what a slot holds of its streams' headers: the current program's,
// one announced and not yet switched to, and the offers (a run's end).
void speer_stream_headers_free(speer_data* spdata);
// Records that sio's address offers the header message msg (len bytes, host
// order, checked by the caller) in the slot's offers; with exactStart the
// window-start fields must be equal, else less than a window apart. The
// number of different addresses that offered it now, 0 when the offer is
// not taken (the address backs another header, or there is no room), or
// SPEER_EHDRMEM; *contradicted (when given) is set when another header had
// been offered before this one's first offer.
int speer_header_vote(speer_data* spdata, speer_tag* sio, const uint8_t* msg, int len, int exactStart,
                      int* contradicted);
// nHeaderAgree within 1 .. SPEER_HEADER_BACKERS.
int speer_header_agree(const speer_data* spdata);

// Originator role: as hook_sc_listen, installing hook_so_accept.
int hook_so_listen(speer_tag* sio, void* data, fd_set* prfds);
// Originator role: hook_so, then the inbound hand-shake; an accepted
// connection gets a map of the window's size and an early map exchange.
int hook_so_accept(speer_tag* sio, void* data, fd_set* prfds);
// Originator role: hook_so, then the outbound hand-shake.
int hook_so_connect(speer_tag* sio, void* data, fd_set* prfds);
// Originator running phase: no header stage; serves 21, 22, 28, 40, 41, 42,
// 43 and 60 and asks for peer information every tmPeerInfoTimeout. 1 while
// the connection is before it.
int hook_so(speer_tag* sio, void* data, fd_set* prfds);

#endif
