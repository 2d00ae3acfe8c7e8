// Peer connections of a channel slot: the connection record, the state
// function contract, opening, reading and closing connections, the send
// queues and the block sender, the transfer statistics, the message writers
// and the block-map and block-transfer messages.
#ifndef SPEER_PEER_H
#define SPEER_PEER_H

#include <stdint.h>
#include <sys/select.h>

#include "speer_codec.h"
#include "speer-io.h"

class PSOCKET;
struct speer_tag;

// State function of a connection: negative closes it, 0 means nothing more
// to say (called again while the socket is readable), positive means done
// for this turn.
typedef int (*speer_hook)(speer_tag* sio, void* data, fd_set* prfds);

// Result codes of connections and messages. -9 to -14 come from the socket
// layer's recvpacket unchanged (speer_conn.cpp checks that the values agree
// with psocket.h); a state function returns -9, -13 and -14 from a read as
// they are (the connection closes) and takes -10, -11 and -12 as nothing to
// do yet.
enum {
  SPEER_ENOMEM = -1,        // no memory for a queued copy, or an address query failed
  SPEER_EREADMEM = -9,      // no memory for a received message or for the window
  SPEER_EBODY = -10,        // read: a message body partly received
  SPEER_EPREFIX = -11,      // read: a length prefix partly received
  SPEER_ENOTHING = -12,     // read: nothing to read now
  SPEER_ECLOSED = -13,      // the connection is closed (or its work is done)
  SPEER_ERECV = -14,        // receive failed, or the stream header did not come in time
  SPEER_ESTREAM = -15,      // the remote serves another stream
  SPEER_ESOCK = -17,        // socket failure
  SPEER_EUNEXPECTED = -19,  // a message the phase does not expect
  SPEER_EQUEUEFULL = -22,   // control queue full
  SPEER_EHDRMEM = -23,      // no memory for a stream header or a map
  SPEER_EBLOCKQFULL = -24,  // block queue full
  SPEER_EAGAIN = -25,       // a block is still being sent or cannot be sent now
  SPEER_ESHORT = -26,       // a received message is shorter than its fixed part
  SPEER_EREFUSED = -30,     // refused by the remote or the broker
  SPEER_EQUIT = -31,        // the broker ended the stream
  SPEER_EBLOCKMEM = -37,    // no memory for a block being reassembled
  SPEER_ENOTQUEUED = -38,   // not queued: no-queue flag and the connection busy
};

// Direction (low 4 bits of state) and the deletion mark.
#define SPEER_STATE_LISTEN 0
#define SPEER_STATE_IN 1
#define SPEER_STATE_OUT 2
#define SPEER_STATE_DELETE 0x1000

// A cache or a source marks its peer id: this bit of this byte is set (an
// ordinary process's id has it cleared).
#define SPEER_PEER_ID_MARK_BYTE 2
#define SPEER_PEER_ID_MARK 0x80

// Phases of a connection's state function (speer_tag::FM). Peer
// connections: outbound START (connect under way), REQUESTED (MSG_CONNECT
// sent), then RUNNING; inbound START (waiting for MSG_CONNECT), then RUNNING;
// both move on to HEADER_ASKED once they asked for the stream header. Broker
// links: the join link START, REQUESTED (its request sent); the report and
// quit links START, REPORTED (their message sent, the answer awaited).
enum {
  SPEER_FM_START = 0,          // connect under way, or waiting for MSG_CONNECT
  SPEER_FM_REFUSED = 1,        // inbound, refused at its accept for want of room: waiting for MSG_CONNECT
  SPEER_FM_REQUESTED = 2,      // MSG_CONNECT / the join request sent, the answer awaited
  SPEER_FM_REFUSING = 3,       // inbound, refused for want of room: a header request is still answered
  SPEER_FM_REPORTED = 4,       // a broker report or quit message sent, the answer awaited
  SPEER_FM_RUNNING = 9,        // hand-shake done; the stream header not asked for on this connection
  SPEER_FM_HEADER_ASKED = 10,  // running, and the stream header asked for (once per connection)
};

#define SPEER_SNDQUE_LIMIT 49
#define SPEER_SNDQUE_BLOCK_LIMIT 100

// flags of speer_send: send now or not at all; a message that cannot go out
// at once is refused with SPEER_ENOTQUEUED instead of queued.
#define SPEER_SEND_NOQUEUE 1

// One block queued for sending. pdata is borrowed from the window.
struct put_block_data_info {
  uint32_t blockStart;
  uint32_t blockSize;
  uint32_t offset;          // 0 before the first packet, then 13 + data bytes sent
  unsigned char* pdata;     // the stored MSG_PUT_BLOCK_DATA message
};

// One connection to a peer or the broker, or a listener.
struct speer_tag {
  PSOCKET* psock;                   // the connection's socket, TCP or reliable UDP; owned
  int stat_connect;                 // 1 once the transport connection is up
  uint32_t tmCreate;                // ms; an outbound connection sets it again when MSG_ACCEPT arrives
  int tmLast;                       // wall seconds of the last message handed to speer_send
  uint32_t tmLastPeerInfo;          // ms, when MSG_GET_PEER_INFO last went out on this connection
  peerAddr remotePeer;              // the remote's id and addresses, network order; all zero for listeners
  int remoteVersion;                // the remote's protocol version from MSG_CONNECT or MSG_ACCEPT
  uint32_t tmLastPutPeerAddr;       // ms, when the last peer list went out; starts 60 s in the past
  int state;                        // SPEER_STATE_ direction in the low 4 bits, SPEER_STATE_DELETE mark
  int FM;                           // phase of the state function: SPEER_FM_...
  transfering_statistic statistic;  // transfer sums and rates of this connection
  queue sndque;                     // control messages waiting to be sent: owned copies
  int sndqueLimit;                  // most entries of sndque (SPEER_SNDQUE_LIMIT)
  queue sndqueBlock;                // blocks waiting to be sent: put_block_data_info entries
  int sndqueBlockLimit;             // most entries of sndqueBlock (SPEER_SNDQUE_BLOCK_LIMIT)
  block_info blockInfo;             // the peer's advertised map, linear from its blockStart
  // Block-map exchange: when the remote was last sent our map, and what has
  // changed for it since.
  uint32_t lastBlockStart;  // our window start when our map last went to the remote
  int lastBlockAvailable;   // our held blocks then (kept, nothing reads it)
  int nLastBlockDiff;       // blocks completed since that the remote lacks
  // The remote's last block request.
  uint32_t blockReqStart;      // first block of its request map
  unsigned char* blockReqMap;  // one byte per window slot, BLOCK_MAP_ASKED = asked for; owned
  // The request scheduler's view of this peer.
  uint32_t blockQryStart;           // window start of this cycle's request map
  unsigned char* blockQryMap;       // this cycle's requests, index block - blockQryStart; owned
  int peerQueueSize;                // the peer's last reported send-queue length, raised by our requests
  int nblockQryNew;                 // requests added in the current cycle
  int nblockQrySeg;                 // requests given in the current segment of the cycle
  uint32_t blockQryTotalStart;      // window start when blockQryTotalMap was last brought up to date
  unsigned char* blockQryTotalMap;  // requests outstanding at this peer, by window slot; owned
  int nblockQryTotal;               // how many are outstanding
  uint32_t tmQueueSizeFull;         // ms, when the peer's queue was last found full (creation time at first)
  int nBlockQueueSize;              // this peer's request limit, from its rate
  int nBlockMissed;                 // requests in a row it let run out (SPBUF_MISS_MAX: asked no more)
  speer_hook hook;                  // the state function, called by the loop every turn
  unsigned char* pmsg;              // the last message received, owned until the next read
  unsigned char* pmsgHdr;           // pmsg seen as a peer message
  unsigned char* pmsgHdrBroker;     // pmsg seen as a broker message
  int keepalive;                    // seconds the running phase waits for the stream header (9)
  uint32_t tmHeaderWait;            // ms: when this connection asked for the stream header
  uint32_t tmAsked;                 // ms: broker report and quit links, when the request went out
  int peerpriority;                 // master election, never run: stays 0
  uint32_t tmLastBlockStatus;       // time-base ms of the last map received, 0 for none yet
  unsigned char* calcelblock;       // decode buffer of MSG_CANCEL_BLOCK maps; owned
  uint32_t tmLastUseful;            // ms: last whole block the peer delivered (0: none yet)
  uint32_t tmLastServed;            // ms: last block of ours queued for the peer (0: none yet)
  int nCandAdded;                   // candidates taken from this connection since tmCandWindow
  uint32_t tmCandWindow;            // ms: start of that count
  int headerBacker;                 // 1: its offer was one the current header was taken on (from peers)
  int headerAskedEarly;             // 1: the stream header was asked for with MSG_CONNECT (the listed source)
  int nSampled;                     // its blocks taken to be checked against the listed source's copy
};
typedef speer_tag speer;


// ---- connections ----
// Addresses and ports handed in and out are in network order (also the
// port of speer_listen); the channel's streamID is a plain host-order number.
// speer_localname takes its target from the settings record (localTarget,
// localTargetPort) and falls back to an interface address, then 127.0.0.1
// (port 0).
speer_tag* speer_new(PSOCKET* psock, const peerAddr* remotePeer, int inout);
speer_tag* speer_connect(speer_data* spdata, const peerAddr* premote);
speer_tag* speer_connect_udp(speer_data* spdata, const peerAddr* premote, int unused);
speer_tag* speer_connect_udp_relay(speer_data* spdata, const peerAddr* premote, uint32_t ipFrom,
                                   uint16_t portFrom);
speer_tag* speer_listen(speer_data* spdata, const char* ip, int port);
speer_tag* speer_listen_udp(speer_data* spdata, const char* ip, int port);
void speer_close(speer_tag* sio, speer_data* spdata);
int speer_read(speer_tag* sio, fd_set* prfds);
int speer_read_broker(speer_tag* sio, fd_set* prfds);
int speer_peername(speer_tag* sio, uint32_t* ip, uint16_t* port);
int speer_localname(uint32_t* ip, uint16_t* port);
int _gethostaddr(const char* name, uint32_t* ip);
speer_tag* speer_is_connected(speer_data* spdata, const peerAddr* ppeerAddr);
int speer_is_self(speer_data* spdata, const peerAddr* ppeerAddr);
int speer_mark_del_connected(speer_data* spdata, const peerAddr* ppeerAddr);
int speer_check_del_connected(speer_data* spdata);

// ---- send queues and block sender ----
int speer_send(speer_tag* sio, const void* buf, int len, int flags);
int speer_check_sndque(speer_tag* sio, speer_data* spdata);
int speer_sndqueBlock_send(speer_tag* sio, speer_data* spdata, put_block_data_info* pbdatainfo);
int speer_msg_put_block_data(speer_tag* sio, speer_data* spdata, uint32_t blockStart, int flag);
int speer_sndqueBlock_discard_map(speer_tag* sio, speer_data* spdata, const block_info* pbinfo);
int speer_sndqueBlock_discard(speer_tag* sio, speer_data* spdata, uint32_t blockDiscard);
int speer_sndqueBlock_is_sending(speer_tag* sio);
int speer_sndqueBlock_delete(speer_tag* sio, uint32_t blockStart);
int speer_sndqueBlock_discard_map_is_needed(const block_info* pbinfo, uint32_t blockStart);
int speer_is_no_msg(speer_tag* sio);

// ---- statistics ----
void speer_statistic_upload(speer_tag* sio, uint32_t bytes);
void speer_statistic_download(speer_tag* sio, uint32_t bytes, int queueSize);
void spdata_statistic_upload(speer_data* spdata, uint32_t bytes);
void spdata_statistic_download(speer_data* spdata, uint32_t bytes);
void speer_statistic_download_check_zero(speer_tag* sio, speer_data* spdata);

// ---- message writers ----
int speer_msg_accept(speer_tag* sio, uint32_t reserved, int keepalive, const unsigned char* peerID);
int speer_msg_deny(speer_tag* sio, uint32_t reason);
int speer_msg_put_peerid(speer_tag* sio, const unsigned char* peerID);
int speer_msg_connect(speer_tag* sio, speer_data* spdata);
int speer_msg_quit(speer_tag* sio, speer_data* spdata, const unsigned char* peerID,
                   const unsigned char* peerIDQuit);
int speer_msg_quit_broker(speer_tag* sio, speer_data* spdata, const unsigned char* peerID,
                          const unsigned char* peerIDQuit);
int speer_msg_get_stream_peerslist(speer_tag* sio, speer_data* spdata, int msgType);
int speer_msg_get_stream_peerslist_broker(speer_tag* sio, speer_data* spdata, int msgType);
int speer_msg_set_stream_originator(speer_tag* sio, speer_data* spdata, int msgType);
int speer_msg_put_stream_peerslist(speer_tag* sio, speer_data* spdata);
int speer_msg_get_stream_header(speer_tag* sio, speer_data* spdata);
int speer_msg_put_stream_header(speer_tag* sio, speer_data* spdata);
int speer_msg_new_resource_header(speer_tag* sio, speer_data* spdata, stream_object* pstreamObj);
int speer_new_program(speer_data* spdata, speer_tag* sio_exclude, stream_object* pstreamObj);
int speer_msg_get_peer_info(speer_tag* sio);
// The originator's health figure for its peer-info reports: of the last
// min(nblockAvailable, nBlockHealthSO, nblock) generated blocks, the held
// blocks' bytes against that many full blocks, 0..100 (prints two lines).
int speer_so_health(speer_data* spdata);
int speer_msg_put_peer_info(speer_tag* sio, speer_data* spdata);
int speer_msg_put_peer_info_broker(speer_tag* sio, speer_data* spdata);
int spso_msg_put_peer_status(speer_tag* sio, speer_data* spdata);

// ---- block maps and block transfer ----
int blk_diff_mark(speer_data* spdata, uint32_t blockStart);
int blk_diff(speer_tag* sio, speer_data* spdata);
void blk_diff_clear(speer_tag* sio, speer_data* spdata);
int speer_msg_exchange_block_info(speer_tag* sio, speer_data* spdata, int flags);
int speer_sndque_delete_msg_exchange(speer_tag* sio, speer_data* spdata);
int save_msg_exchange_block_info(speer_tag* sio, speer_data* spdata);
int speer_msg_get_block_data(speer_tag* sio, speer_data* spdata);
int save_msg_get_block_data(speer_tag* sio, speer_data* spdata);
int speer_schedule_put_block_data(speer_tag* sio, speer_data* spdata);
int save_msg_put_block_data(speer_tag* sio, speer_data* spdata, unsigned char* pmsg);
int save_msg_put_block_data_offset(speer_tag* sio, speer_data* spdata, unsigned char* pmsg);
int save_msg_cancel_block(speer_tag* sio, speer_data* spdata);
int save_msg_new_resource_header(speer_tag* sio, speer_data* spdata);
// The same handlers over a message already decoded (the running phase
// decodes each message once, through speer_msg_parse, and hands the record
// in): msg is NULL when the message did not decode, len is its length. The
// save_msg_ functions above read the held message and call these.
int speer_on_exchange_block_info(speer_tag* sio, speer_data* spdata, const msg_exchange_block_info* msg,
                                 int len);
int speer_on_get_block_data(speer_tag* sio, speer_data* spdata, const msg_get_block_data* msg, int len);
int speer_on_put_block_data(speer_tag* sio, speer_data* spdata, unsigned char* pmsg, const msg_put_block_data* msg,
                            int len);
int speer_on_put_block_data_offset(speer_tag* sio, speer_data* spdata, const unsigned char* pmsg,
                                   const msg_put_block_data_offset* msg, int len);
int speer_on_cancel_block(speer_tag* sio, speer_data* spdata, const msg_cancel_block* msg, int len);
int speer_on_new_resource_header(speer_tag* sio, speer_data* spdata, const msg_put_stream_header* msg, int len);
// Drops every partly received block of the window that has not grown for
// tmPartialStall; its block may then be asked of any peer. The number
// dropped.
int speer_drop_stalled_partials(speer_data* spdata);

#endif
