// The core's face to the player: the channel control functions (process
// start-up and login, slot preparation, running a stream address, the status
// poll, the quit request, the play path, the user id, the first error, the
// release at process end), the channel loop that runs one stream id in one
// slot with the codes it ends with, and (sptrace.h) the trace hooks that
// print nothing.
//
// Threads: spchannel_init_sc and spchannel_schedule_sc_init run on the
// caller's main thread while no channel runs; spchannel_schedule_sc blocks
// its (stream) thread for the whole run; spchannel_stat,
// spchannel_stat_restartPlayer and GenLocalPlayUrl may run on another thread
// at any time after spchannel_schedule_sc_init returned; spchannel_quit may
// run on any thread after that. The functions take no locks: they touch only
// the slots' shared words (sp_atomic).
#ifndef SPCHANNEL_H
#define SPCHANNEL_H

#include <stdint.h>
#include <sys/select.h>

#include "datatype.h"
#include "sptrace.h"

struct speer_tag;

// ---- process start-up and login ----------------------------------------------

// Clears the process record, starts the time base, probes the NAT type and
// takes the first clock samples (starting the time-sync thread), builds the
// process's peer id from its public address and two random numbers, logs in
// and sets up the sixteen slots. The caller's peerID, sessKey and version are
// not used (the version sent is always SPEER_VERSION). 0, or -1 when the probe
// or the first time synchronisation failed ("Service not available, must
// quit"; slot 0's sperrno holds the probe's code). A second call stops the
// time-sync thread of the first before it clears the record.
int spchannel_init_sc(speer_global_data* spglb, const char* self, const char* username, const char* password,
                      uint64_t userID, const char* peerID, const char* sessKey, int32_t version);
// Copies the 8-byte peer id, stores the user id (SetUserId), the session key
// of the settings record and the version. 0.
int sprd_login(speer_global_data* spglb, const char* p_user, const char* p_pass, uint64_t userid,
               const uint8_t* p_peerid, const char* p_sesskey, int32_t version);
// Clears the whole process record. The slots' host objects survive (their
// mutexes are live), and a slot's own mutexes are destroyed first.
void spglb_init_sc(speer_global_data* spglb);
// Builds a process's peer id in id: the public address ipExternal (network
// order) with the top bit of byte 2 cleared, then 32 bits from the system's
// random source (processes started in the same millisecond get different
// ids). 0, or -1 when no random source answered and the clock stood in.
int speer_make_peer_id(uint32_t ipExternal, uint8_t id[8]);
// Stores userid big-endian in userID / sets it to 0 (nothing without a record).
void SetUserId(speer_global_data* spglb, uint64_t userid);
void ClearUserId(speer_global_data* spglb);

// ---- process end ----------------------------------------------------------------

// Stops the time-sync thread that spchannel_init_sc started, if it runs, and
// waits until it has ended (declared in speer_na.h as well). The first step
// of the process's shutdown, before the running channel is stopped.
void stop_time_sync();
// The process is done with the core: releases every slot's own resources
// (its mutexes and its reliable-UDP host object). Call it after
// stop_time_sync, with no channel running; the record may be freed
// afterwards.
void spchannel_uninit_sc(speer_global_data* spglb);

// ---- the window, seen from another thread --------------------------------------

// The stream thread publishes the held blocks of the slot's window (an empty
// view when it has none). Called once a turn by the loop.
void spdata_window_publish(speer_data* spdata);
// A whole copy of the latest publication, safe from any thread: 1 with the
// window's first block, its size and its held bits (SPEER_VIEW_WORDS words;
// bit i: block *blockStart + i), 0 when no window was published.
int spdata_window_view(const speer_data* spdata, uint32_t* blockStart, int32_t* nblock, uint32_t* held);

// ---- slot preparation (spdata_init_sc is in datatype.h) ------------------------

// Clears the start delays and sets the run timers to now.
void spdata_init_sc_time(speer_data* spdata);
// Prepares all sixteen slots for a new stream address: clears the process's
// quit, re-bases the time base, sets the slots up again (non-zero n_out and
// n_total replace nConnectPeers and nTotalPeers) and stores the ports. The
// self argument is not used. 0.
int spchannel_schedule_sc_init(speer_global_data* spglb, const char* self, int self_port, int ply_port, int n_out,
                               int n_total);

// ---- stream addresses ---------------------------------------------------------------

// A stream address SCHEME://HOST[:PORT]/ID[-ID...], read once: the broker's
// host and port and the packed stream ids of the path (a.b.c.d as a*4096 +
// b*256 + c*16 + d, a.b.c as a*4096 + b*256 + c, a bare number whole). This
// record, not the text, is what a run is handed. The host is allocated:
// stream_address_release frees it.
struct stream_address {
  char* host;       // the broker's host name or dotted address; none when nothing can run
  uint16_t port;    // the broker's port; 0 when the address names none (3920 then)
  int32_t nStrmID;  // ids in strmIDs (at most SPEER_MAX_STREAMIDS); -1 when nothing can run
  uint32_t strmIDs[SPEER_MAX_STREAMIDS];
};

// The one reader of a stream address: 0, or -1 when url is malformed (no
// "://", an empty host, a port that is not a number in 1..65535), has no
// path or names no stream id; addr then holds no host and nStrmID -1, which
// a run takes as an address that runs nothing. Prints the path and its ids
// to the log as it reads them.
int stream_address_parse(const char* url, stream_address* addr);
// The address of a channel as the player names it: the broker host at port
// and the one stream id number.0.0.0, read as the text
// "dora://HOST:PORT/NUMBER.0.0.0" is: a host "name:3941" is port 3941 of
// name. -1 (addr runs nothing) for an empty host, a port after its ':' that
// is not a number in 1..65535, or a host holding a '/', which leaves no id.
int stream_address_channel(const char* host, uint16_t port, uint32_t number, stream_address* addr);
// A copy of from with a host of its own: 0, or -1 without memory (to then
// runs nothing).
int stream_address_copy(stream_address* to, const stream_address* from);
// Frees the host; addr then runs nothing.
void stream_address_release(stream_address* addr);

// ---- running a stream address ----------------------------------------------------

// Runs every stream id of addr, one after another on the calling thread, in
// slots 0, 1, ..., with the external port and the run limit misc (may be
// none) for every run; returns the code of the last run. An address that
// names no stream id runs nothing: slot 0's quit is set, -39 recorded, -1
// returned. A quit request (spchannel_quit) ends the running run and every
// later one.
int spchannel_schedule_address(speer_global_data* spglb, const stream_address* addr, uint16_t externalport,
                               const misc_cfg* misc);
// The same for the text of an address, read once (stream_address_parse).
int spchannel_schedule_sc(speer_global_data* spglb, const char* url, uint16_t externalport);
// The same with no external port and the run limit misc for every run.
int spchannel_schedule_sc_misc(speer_global_data* spglb, const char* url, const misc_cfg* misc);

// ---- status and control (slot 0) ----------------------------------------------

// The status snapshot of slot 0 / of a slot: -1 (all 0, quit 1) once the run
// ended or was asked to; 0 otherwise (all 0 before a stream header came).
int spchannel_stat(speer_global_data* spglb, speer_stat* spstat);
int spdata_stat(speer_data* spdata, speer_stat* spstat);
// Takes the restart advice (read and cleared at once): its value while a
// player is connected, else 1.
int spchannel_stat_restartPlayer(speer_global_data* spglb);
int spdata_stat_restartPlayer(speer_data* spdata);
// The first failure of the channel in slot 0 (its sperrno: 0 for none, an
// SPEER_ERR_ class, or the broker's refusal reason), read at any time; the
// player reads it once the run has ended.
int32_t spchannel_sperrno(const speer_global_data* spglb);
// Asks the running channel to end (slot 0's quit, and the process's quit so
// that no later stream id of the address starts). 0.
int spchannel_quit(speer_global_data* spglb);
// Sets the slot's play path and returns it ("/"); play requests are refused
// until then.
const char* GenLocalPlayUrl(speer_data* spdata);
// Type of the current stream header (0 without one).
int spdata_stream_type(speer_data* spdata);
// Why the channel of slot 0 ended, in a few words for the player's output
// (read it once the run has ended): "none" (a quit, the run limit),
// "stream ended", "broker refused", "broker unreachable" (nothing answered at
// the broker's address), "player port taken", "peer port taken", "no NAT or
// time server" (the start-up failed), "no peers" (the broker had none to
// offer), "no blocks" (peers gave none) or "network".
const char* spchannel_reason(const speer_global_data* spglb);
// The same from its parts: the slot's sperrno, the run's end code (runEnd, 0
// when no run ended) and whether a broker link of the run connected.
const char* spchannel_end_reason(int32_t sperrno, int32_t runEnd, int32_t brokerHeard);
int speer_init();

// Reads up to maxpeers entries "host,port,linktype" (whitespace-separated)
// from a text file into records (network order, a random peer id); entries
// whose host does not resolve or whose numbers are out of range are skipped.
// The count read, or -1 when the file cannot be opened.
int ReadPeerFromConfig(const char* filename, peerAddr* ppeerAddrs, int maxpeers);

// ---- the channel loop ------------------------------------------------------------

// Fallback peer ports, tried in order when the preferred one cannot be opened.
#define SPRD_FALLBACK_PORTS 15
extern const uint16_t sprd_fallback_ports[SPRD_FALLBACK_PORTS];
// Calls of one connection's state function per loop turn at most, so that a
// peer that keeps its socket readable cannot hold up the turn.
#define SPRD_MAX_HOOK_CALLS 32
// Wait for the broker's answer to the quit report at the end of a run.
#define SPRD_QUIT_WAIT_MS 1500u
#define SPRD_QUIT_POLL_MS 100

// Why a run ended: the result of sprd_schedule, with the error class each
// records in sperrno. A run that reached its run limit returns the count of
// held blocks instead (0 or more). Several values equal connection codes of
// speer_peer.h (-12 SPEER_ENOTHING, -13 SPEER_ECLOSED, -14 SPEER_ERECV, -15
// SPEER_ESTREAM, -17 SPEER_ESOCK) and mean something else: a run code is
// never a connection's result.
enum {
  SPRD_END_QUIT = 0,             // the caller asked for the end (quit)
  SPRD_END_BROKER_NAME = -1,     // set-up: the broker's name does not resolve (-39)
  SPRD_END_PEER_PORT = -2,       // set-up: no peer port could be opened (-37)
  SPRD_END_PLAYER_PORT = -4,     // set-up: the player port cannot be opened (-37)
  SPRD_END_BROKER_TCP = -5,      // set-up: the broker link cannot be started over TCP (-39)
  SPRD_END_BROKER_UDP = -6,      // set-up: the same over reliable UDP (-39)
  SPRD_END_SELECT = -12,         // select failed (-39)
  SPRD_END_SLIDE_STALLED = -13,  // the window slide stalled (-37)
  SPRD_END_REQUESTS = -14,       // the block request scheduler failed (-37)
  SPRD_END_RECONNECT_TCP = -15,  // a broker reconnect cannot be started over TCP
  SPRD_END_RECONNECT_UDP = -16,  // the same over reliable UDP
  SPRD_END_NO_PEERS = -17,       // no peer connection for tmNoPeersTimeout (-37)
  SPRD_END_NO_BLOCKS = -18,      // at most 2 blocks held for tmNoBlocksTimeout (-37)
  SPRD_END_BROKER_QUIT = -20,    // the broker ended the stream (-31)
  SPRD_END_REFUSED = -21,        // the broker refused the login (-34)
};

// One run of stream id strmID in slot spdata (set up beforehand): set-up,
// the loop, the ending with its clean-up. broker_port 0 means 3920; self_port
// 0 a random port in 3902..13901; misc (may be none) a run limit. Returns why
// the run ended: an SPRD_END_ code, or a count of held blocks at the run
// limit.
int32_t sprd_schedule(speer_data* spdata, const char* broker, uint16_t broker_port, uint32_t strmID, const char* user,
                      const char* pass, const char* self, uint16_t self_port, uint16_t external_port,
                      uint16_t ply_port, const misc_cfg* misc);
// Builds the read set (TCP peers, a TCP broker link, both listeners, the
// player-port listener; descriptors at or above FD_SETSIZE are left out) and
// waits up to timeout ms for readability, retrying when a signal cuts the
// wait short. The result of select.
int spsc_select_read(queue* ppeers, speer_tag* sio_broker, speer_tag* sio_listen, speer_tag* sio_listen_udp,
                     splayer_tag* sply_lsn, fd_set* prfds, int timeout);
// The end of a run: quit report, peers, lists, parked and partial blocks,
// players, header and window freed, the report awaited (at most 1.5 s), the
// slot's host closed.
void spsc_cleanup(speer_data* spdata);
// Opens the quit report link for a connection's end code retv
// SPEER_ERECV, SPEER_EREADMEM or SPEER_ESTREAM (-14, -9, -15), closing the
// link held through psio_broker: 0, or -1/-2 when the TCP/reliable-UDP link
// cannot be started. Other codes do nothing. The clean-up gives SPEER_ERECV.
int spsc_broker_send_quit(speer_data* spdata, speer_tag** psio_broker, speer_tag* sio, int retv);
// Kind (6 TCP, 17 reliable UDP) and descriptor of a connection's socket.
int speer_type(speer_tag* sio);
int speer_sockfd(speer_tag* sio);

#endif
