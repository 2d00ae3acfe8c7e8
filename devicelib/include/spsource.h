// The stream source's role in the channel turn: a process that holds the
// whole stream of one channel, registers at the broker as its source and
// serves the header and blocks to every peer that connects. The core runs
// the source's turn on the same engine as the player's channel
// (sprd_role.h): select, broker link, peers, accepts, slide, then the
// program's own phases (fill the window from its input, hand out blocks,
// its report), the periodic report to the broker. The program supplies its
// input and its supply policy (which block is shown to which peer) through
// the handlers below; the core does the rest: the process start-up with the
// source's mark in its peer id, the slot, the window, the ports, the
// admission of newcomers, the block messages and the map messages.
//
// Besides spchannel.h this is the one header of the core a source program
// needs: it brings the framing (spframe.h) and the wire byte accessors
// (speer-io.h) that an input reader cuts a stream with, the clock
// (sptime.h), and the records a supply policy reads and answers: the slot
// and its window (datatype.h, spbuf.h), its connections and their maps
// (speer_peer.h, queue.h).
#ifndef SPSOURCE_H
#define SPSOURCE_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "datatype.h"
#include "queue.h"
#include "spbuf.h"
#include "spchannel.h"
#include "speer-io.h"
#include "speer_peer.h"
#include "spframe.h"
#include "sptime.h"

struct speer_tag;
struct spsource;  // the source's run (spsource.cpp)

// What the source serves and where.
struct spsource_config {
  const char* bind;        // the IPv4 address of the peer port
  uint16_t port;           // the peer port, TCP and reliable UDP (host order)
  const char* brokerHost;  // the broker to announce the channel to
  uint16_t brokerPort;     // host order
  uint32_t streamID;
  uint32_t blockTime;     // ms one block covers
  int32_t nblock;         // the window's blocks
  uint32_t rate;          // bytes per second of the stream
  uint32_t blockSize;     // bytes of one block (spsource_block_fits)
  const uint8_t* header;  // the stream header, copied
  int32_t sizeHeader;
  int32_t packetSize;  // the stream's packet size (ASF), or its largest packet (RealMedia)
  uint32_t type;       // the stream type of the header
  uint32_t reportMs;   // between two reports to the broker
};

// The program's handlers, called at fixed points of the turn; self is
// handed back to each. Every one must be given.
struct spsource_handlers {
  void* self;
  const volatile sig_atomic_t* stop;  // the run ends at the next turn once this is set
  // Phases, after the core's slide, in this order: the window slid from
  // oldStart (blocks that left it), and is filled from the input
  // (spsource_put_block); then blocks are handed out; last, after the
  // report to the broker, the program's own report.
  void (*fill)(void* self, uint32_t oldStart);
  void (*hand_out)(void* self);
  void (*turn_done)(void* self);
  // Per connection. A block request its state function read and took,
  // after that call: the request's window start and, per window offset of
  // the slot's n, nonzero for a block asked for (the core's decoded copy);
  // the stream header was asked for (the map follows it, since a peer
  // without the header drops the maps it gets).
  void (*asked)(void* self, speer_tag* sio, uint32_t blockStart, const uint8_t* asked, int32_t n);
  void (*header_asked)(void* self, speer_tag* sio);
  // A running connection after its calls, before its send pump: its map
  // (spsource_send_map); 0 or a closing code.
  int (*send_map)(void* self, speer_tag* sio);
  // A connection came in / is closed with the code r.
  void (*joined)(void* self, speer_tag* sio);
  void (*left)(void* self, speer_tag* sio, int r);
  // The slot is full for a newcomer from ip (network order): the
  // connection that makes room for it, or none (the newcomer is then
  // refused). The one named (at vip) is told, shown by dropping, and closed
  // at the next turn (left).
  speer_tag* (*make_room)(void* self, uint32_t ip, uint32_t now);
  void (*dropping)(void* self, speer_tag* sio, uint32_t vip, uint32_t now);
  // The broker refused a report (it lost its table): the source joins again.
  void (*rejoin)(void* self);
  // Whether a block asked for is served (speer_data::blockServable).
  int (*servable)(speer_data* spdata, speer_tag* sio, uint32_t b);
};

// Results of spsource_start and spsource_open besides 0.
enum {
  SPSOURCE_ECLOCK = -1,        // the start-up (probe, clock) failed
  SPSOURCE_ENOMEM = -2,        // no memory for the header
  SPSOURCE_EWINDOW = -3,       // the window cannot be opened
  SPSOURCE_EPORT = -4,         // the peer port cannot be opened (its TCP listener or the host's bind)
  SPSOURCE_EBROKER_LINK = -5,  // the broker link cannot be started
  SPSOURCE_EBROKER_NAME = -6,  // the broker's name does not resolve
  SPSOURCE_ENOPORT = -7,       // port 0: no pick was free for TCP and reliable UDP both
};

// 1 when a block of size bytes can be served (1 .. SPEER_BLOCK_SIZE_MAX - 1).
int spsource_block_fits(uint64_t size);
// The stream id of a text, dotted (a.b.c.d) or a number.
uint32_t spsource_stream_id(const char* text);
// Takes the QEM_* settings of the environment: 0, or -1 when one was refused.
int spsource_settings_from_env();

// A new source, not started; spsource_free releases it.
spsource* spsource_new();
void spsource_free(spsource* src);
// Starts the process (time base, NAT probe, first clock samples), marks its
// peer id as a source's, sets up the slot and opens the stream's window at
// the present block with the header. 0 or an SPSOURCE_E code.
int spsource_start(spsource* src, const spsource_config* cfg, const spsource_handlers* h);
// The slot the source fills (its window, statistics, tuning values).
speer_data* spsource_slot(spsource* src);
// Opens the peer port (the host, the TCP and reliable-UDP listeners) and
// the first broker link. With port 0 a port free for TCP and reliable UDP
// both is picked, a new pick each try (SPSOURCE_PORT_TRIES at most).
// 0 or an SPSOURCE_E code.
int spsource_open(spsource* src);
#define SPSOURCE_PORT_TRIES 20
// The peer port (host order): the one picked, with port 0.
uint16_t spsource_port(const spsource* src);
// Runs turns until the stop flag is set (SPRD_END_QUIT), the broker ended
// the stream (SPRD_END_BROKER_QUIT) or refused it (SPRD_END_REFUSED), or the
// wait failed (SPRD_END_SELECT).
int32_t spsource_run(spsource* src);
// The end of the run, the channel's own: its end logged, the broker link
// and the listeners closed, the clean-up with its quit report.
void spsource_end(spsource* src);
// The process is done with the core (the time-sync thread stopped, the
// slots released).
void spsource_release(spsource* src);

// Stores block b of the window: size bytes of stream data (the config's
// blockSize) in its slot, held. 0, or -1 for want of memory.
int spsource_put_block(spsource* src, uint32_t b, const uint8_t* data);
// Bytes of a packed map of the window at most.
#define SPSOURCE_MAP_BYTES 248
// Packs a map (one byte per window offset, BLOCK_MAP_HELD when shown) into
// map; the count of bytes.
int spsource_pack_map(spsource* src, const uint8_t* bits, uint8_t map[SPSOURCE_MAP_BYTES]);
// Sends the peer the packed map of m bytes, for the window as it stands, in
// place of a map still queued for it. 0 or a closing code.
int spsource_send_map(spsource* src, speer_tag* sio, const uint8_t* map, int m);
// The connection's address: ip (network order) and its text "A.B.C.D:PORT tcp|udp".
uint32_t spsource_peer_ip(speer_tag* sio);
void spsource_peer_text(speer_tag* sio, char* out, size_t cap);

#endif
