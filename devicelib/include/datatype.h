// Records of the streaming core: the process record, the channel slot, the
// tuning values, the statistics snapshot, the block window, the transfer
// statistics, the player-port connection and the shared wire records.
//
// All records are plain structures (trivially copyable), cleared byte by byte
// when they are set up. The words that another thread reads or writes are
// sp_atomic. Every field whose name begins with tm holds unsigned 32-bit
// milliseconds of the time base; elapsed times are unsigned differences. IPv4
// addresses and ports inside the records are held in network byte order.
#ifndef DATATYPE_H
#define DATATYPE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/select.h>

#include "queue.h"
#include "spatomic.h"

class PSOCKET;
class PHOST;

#define SPEER_MAX_CHANNELS 16  // channel slots of the process record
#define SPEER_MAX_STREAMIDS 16

// Role of a channel slot.
#define SPEER_TYPE_ORIGINATOR 1
#define SPEER_TYPE_CLIENT 2

// The path that play requests on the player port must carry once it is set.
#define SPEER_LOCAL_PLAY_PATH "/"

// Bit of speer_data::flagstatus: the caller gave an external port, which the
// broker writers then keep instead of the socket's external name.
#define SPEER_FLAG_EXTERNAL_PORT 1u

// ---- shared wire records (layouts in speer-io.h) ---------------------------

// A peer's address; every field in network order, in memory as on the wire.
struct peerAddr {
  uint8_t peerID[8];
  uint32_t ipExternal;
  uint16_t portExternal;
  uint32_t ipInternal;
  uint16_t portInternal;
  uint16_t linkType;
  uint32_t ipSN;
  uint16_t portSN;
};

// A stream's parameters, in host order in memory.
struct stream_info {
  sp_atomic_u32 type;  // 1, 2 ASF; 3, 4 RealMedia (read by the status snapshot)
  uint32_t bps;
  uint32_t blockSize;
  uint32_t blockTime;
  uint16_t blockBufferRatio;
  uint16_t blockBufferSize;  // nblock
  uint32_t blockStart;
};

struct stream_object {
  stream_info streamInfo;
  int32_t sizeHeader;
  uint8_t* header;  // owned copy of the stream header, none while unknown
  int32_t packetSize;
};

// Host order in memory.
struct peer_info {
  uint32_t streamID;
  uint16_t version;
  uint16_t flags;
  uint16_t peers;
  uint16_t layer;
  uint32_t uploadRate;
  uint32_t downloadRate;
  uint32_t uploadSum;
  uint32_t downloadSum;
  uint32_t uploadBand;
  uint32_t downloadBand;
  uint32_t health;
};

// ---- block window, statistics, player connection ---------------------------

#define BLOCK_MAP_HELD 0x80
// In a request map (speer_tag::blockReqMap, blockQryMap, blockQryTotalMap,
// calcelblock): the block is asked for. The map codec's set bit, as
// BLOCK_MAP_HELD is in a block map.
#define BLOCK_MAP_ASKED 0x80
#define BLOCK_MAP_COUNTDOWN 0x3f
#define BLOCK_DATA_OFFSET 13  // stored block data starts this far into pdata

struct block_data {
  uint32_t blockStart;
  uint32_t blockSize;
  uint32_t blockOff;
  uint8_t* pdata;   // the whole stored MSG_PUT_BLOCK_DATA message, or none
  uint32_t tmGrow;  // a partly received block: when it last grew
  // Who delivered the block (or is delivering it).
  uint32_t fromIp;  // the deliverer's address and port, network order; 0 for none
  uint16_t fromPort;
  uint8_t fromSource;  // 1: delivered by the listed source
  uint8_t confirmed;   // 1: the listed source or a second address gave the same bytes
  // A copy dropped until a second copy decides who was wrong (its packets
  // do not parse, or an empty block past its sender's allowance): its
  // deliverer and a checksum of its data.
  uint32_t suspectIp;  // 0: no copy waits for a decision
  uint16_t suspectPort;
  uint8_t suspectID[8];
  uint32_t suspectSum;
  uint8_t verify;       // 1: ask the listed source first (else any holder but the suspect)
  uint8_t sample;       // 1: that copy is a sample of a well-formed block (only the listed source decides)
  uint32_t tmSample;    // ms: when the sample was taken (given up after tmVerifyWait)
  uint8_t probeRanOut;  // 1: a request for the block ran out: only a peer that served before probes it
  // A partly received block dropped for silence: that connection's later
  // packets of it are let go without counting against it.
  uint32_t stalledIp;
  uint16_t stalledPort;
};

struct block_info {
  sp_atomic_i32 nblockAvailable;  // held blocks (read by the status snapshot)
  uint32_t blockStart;
  int32_t posStart;
  uint8_t* blockMap;      // nblock map bytes
  block_data* blockData;  // nblock slots
  sp_atomic_i32 nblock;   // read by the status snapshot
  // Blocks just after the play point (offsets 1 to 31) that we lack and a
  // connected peer holds, counted at each scheduling cycle (read by the
  // status snapshot: no fill 100 while there are any).
  sp_atomic_i32 nblockNearMissing;
};

// What another thread may know of a slot's window: which of its blocks are
// held, published by the stream thread once a turn (spdata_window_publish)
// and copied whole by spdata_window_view, never read from the window
// itself. Every word is shared; seq is odd while a publication is under way.
#define SPEER_VIEW_WORDS 29  // 928 blocks (SPEER_NBLOCK_MAX), one bit each
struct sp_window_view {
  sp_atomic_u32 seq;
  sp_atomic_u32 blockStart;
  sp_atomic_i32 nblock;                  // 0: no window
  sp_atomic_u32 held[SPEER_VIEW_WORDS];  // bit i of word i/32: block blockStart + i held
};

// Block b lies in the window when (b - blockStart) is below nblock.
static inline bool block_in_window(const block_info* bi, uint32_t b) {
  int32_t n = bi->nblock.load();
  return n > 0 && b - bi->blockStart < (uint32_t)n;
}
// Ring slot of block b (b in the window).
static inline int32_t block_slot(const block_info* bi, uint32_t b) {
  int32_t n = bi->nblock.load();
  return (int32_t)(((b - bi->blockStart) + (uint32_t)bi->posStart) % (uint32_t)n);
}

// A connection's transfer statistics (speer_stat.cpp). Rates are bytes per
// second over a window of at least a second; sums count data-message bytes.
struct transfering_statistic {
  uint32_t uploadRate;          // smoothed rate sent to this peer
  uint32_t downloadRate;        // smoothed rate received from it; 0: no usable rate (probed instead)
  uint64_t upSum;               // bytes sent to this peer
  uint64_t dnSum;               // bytes received from it
  uint64_t upSumStart;          // upSum when the current upload window began
  uint64_t dnSumStart;          // dnSum when the current download window began
  uint32_t tmUpStart;           // start of the current upload window; 0 before the first update
  uint32_t tmDnStart;           // start of the current download window
  int32_t dnRunning;            // 0 until the download window has been started
  uint32_t reportuploadRate;    // upload rate the peer reported in its last MSG_PUT_PEER_INFO
  uint32_t reportdownloadRate;  // download rate it reported there
};

// The channel's statistics; the rates, bands and sums are read by the status
// thread.
struct global_transfering_statistic {
  sp_atomic_i32 downloadRate;  // bytes/s received over the last window of at least 1.5 s
  sp_atomic_i32 uploadRate;    // bytes/s sent over that window
  sp_atomic_i32 downloadBand;  // highest downloadRate of the run
  sp_atomic_i32 uploadBand;    // highest uploadRate of the run
  sp_atomic_u64 dnSum;         // bytes received in data messages
  sp_atomic_u64 upSum;         // bytes sent in data messages
  uint64_t dnSumStart;         // dnSum when the current window began
  uint64_t upSumStart;         // upSum when the current window began
  uint32_t tmDnStart;          // start of the current download window; 0 before the first update
  uint32_t tmUpStart;          // start of the current upload window; 0 before the first update
};

// The discard rule's record (speer_rules.cpp).
struct global_discard_statistic {
  int32_t health;    // kept for the layout: nothing reads or writes it
  uint32_t tmStart;  // when the last peer was discarded
};

struct splayer_tag;
// State function of a player-port connection: the record, the channel slot
// (speer_data, untyped) and a read set; negative closes the connection.
typedef int (*splayer_hook)(splayer_tag* ply, void* spdata, fd_set* rset);

// Phases of a player-port play connection (splayer_tag::FM).
enum {
  SPLY_FM_HEADER = 0,     // the reply and the header go out
  SPLY_FM_AT_WINDOW = 1,  // packets start at the window start once the stream is ASF (type 1 or 2); not entered here
  SPLY_FM_PACKETS = 9,    // packets flow
};

struct splayer_tag {
  int32_t sockfd;
  int32_t FM;  // SPLY_FM_...
  int32_t started;
  int32_t packetSize;
  uint32_t blockStart;
  int32_t dStart;
  uint32_t blockEnd;
  int32_t dEnd;
  uint32_t tmLastSendTime;
  splayer_hook hook;
  // Kept by the player port and the framing besides the fields above.
  uintptr_t sentHeader;     // address of the stream header being or already sent (0 before)
  int32_t sentHeaderSize;   // its length
  uint32_t tmAccept;        // when the connection was accepted (request time-out)
  uint32_t tmProgress;      // last progress: accept, keeping up with the stream (play), a command (console)
  uint32_t tmCheck;         // play: when bytesAcked was last taken
  uint64_t bytesAcked;      // play: bytes the client's TCP had acknowledged then
  uint64_t* seekMemo;       // per window slot: (1 << 32) | block of a held block searched in vain
  int32_t seekMemoLen;      // slots of seekMemo
  uint32_t tmPrevSendTime;  // play: the send time recorded before tmLastSendTime
  int32_t nSendTimes;       // play: send times recorded (0, 1, or 2 for two or more)
};
typedef splayer_tag splayer;

// ---- tuning values ---------------------------------------------------------

// The tuning values of a channel slot, one line each: type, field, built-in
// default, unit and meaning. This one table declares global_config, writes
// its defaults (global_config_default, on every slot set-up) and is the list
// in devicelib/README.md (a test compares the two). "Derived" values are set
// again from the stream's block time when the stream header arrives.
// clang-format off
#define SP_GLOBAL_CONFIG(X)                                                                         \
  X(int32_t, socketTimeout, 10, "ms", "select time-out of the channel loop")                        \
  X(int32_t, nConnectPeers, 5, "connections", "inbound connections accepted beyond nTotalPeers")    \
  X(int32_t, nTotalPeers, 40, "connections", "connection target: new outbound ones up to it, discards above it") \
  X(uint32_t, tmBrokerInterval, 30000, "ms", "least time between broker reconnects")                \
  X(int32_t, nExchangeSlide, 2, "blocks", "window movement that makes a block-map exchange due (derived)") \
  X(int32_t, nExchangeDiff, 1, "blocks", "new blocks a peer lacks that make a block-map exchange due (derived)") \
  X(int32_t, nExchangeForce, 16, "blocks", "window movement that forces a block-map exchange")       \
  X(uint32_t, tmSlideInterval, 1000, "ms", "window slide period (derived)")                         \
  X(uint32_t, tmSlideDelayStart, 0, "ms", "delay before the first slide; cleared at run start")      \
  X(uint32_t, tmQueryInterval, 300, "ms", "block-request period (derived)")                         \
  X(int32_t, nProbeBlocks, 2, "requests", "probe requests to a peer without a measured rate")       \
  X(uint32_t, tmPutPeerInfoInterval, 100000, "ms", "period of the peer-info report to the broker")  \
  X(uint32_t, tmCheckTimeDriftInterval, 120000, "ms", "period of the time-drift check")             \
  X(uint32_t, tmTimeDriftMax, 5000, "ms", "drift that starts a new time synchronisation")           \
  X(int32_t, nBlockPoorHealth, 90, "blocks", "held blocks above which the window counts as healthy") \
  X(uint32_t, tmPoorHealthNewPeer, 1200, "ms", "spacing of peer checks above the limit, window not healthy") \
  X(uint32_t, tmGoodHealthNewPeer, 10000, "ms", "the same spacing while the window is healthy")     \
  X(uint32_t, tmDiscardMin, 20000, "ms", "least age of a connection before it may be discarded")    \
  X(uint32_t, tmPeerReconnectTimeout, 40000, "ms", "lifetime of a peersLog entry")                  \
  X(uint32_t, tmNoPeersTimeout, 40000, "ms", "the run ends after this long without any peer connection") \
  X(uint32_t, tmNoBlocksTimeout, 60000, "ms", "the run ends after this long with at most 2 blocks held") \
  X(uint32_t, tmBlockQueueSize, 12000, "ms", "request time a peer's queue is sized for")            \
  X(int32_t, nBlockMaxQueueSize, 24, "requests", "most outstanding requests per peer")              \
  X(uint32_t, tmQueueSizeTimeout, 24000, "ms", "full request queue reset; the loop then keeps its last turn's length here") \
  X(uint32_t, tmPeerInfoTimeout, 0, "ms", "the loop keeps the start time of its current turn here") \
  X(uint32_t, tmPeerAddrTimeout, 90000, "ms", "lifetime of a candidate in peersList")               \
  X(uint32_t, tmPutPeerAddrInterval, 60000, "ms", "least time between peer-list messages to one peer") \
  X(int32_t, nPeerAddr, 200, "entries", "most entries in peersList")                                 \
  X(int32_t, nPeersPerAddress, 4, "connections", "connections one address may always hold: the least fair share at a full slot") \
  X(uint32_t, tmPeerIdleTimeout, 60000, "ms", "a peer that neither delivered a block nor had one served this long is dropped while the slot holds nTotalPeers") \
  X(int32_t, nPeerAddrPerPeer, 20, "entries", "new candidates taken from one connection per tmPeerAddrTimeout") \
  X(uint32_t, tmPartialStall, 2000, "ms", "a partly received block that has not grown this long (and twice its connection's retransmission time-out) is dropped and asked again") \
  X(int32_t, nWindowBytesFactor, 4, "-", "all blocks of the window together, held and partial, in nblock times the stream's block") \
  X(int32_t, nPartialBlocks, 48, "blocks", "all partly received blocks together, in the stream's block (at least twice the largest block)") \
  X(int32_t, nRequestRateFactor, 4, "-", "blocks served to one address beyond one window, in the stream rate") \
  X(int32_t, nUploadRateFactor, 0, "-", "blocks served to all addresses together beyond two windows, in the stream rate, shared among the addresses asking; 0: no such bound (the stream source sets 8)") \
  X(int32_t, nHeaderAgree, 2, "addresses", "different addresses that must offer the same first header before it is taken from peers other than the listed source") \
  X(uint32_t, tmHeaderAlone, 4000, "ms", "a first header offered this long by fewer addresses, with no other header offered, is taken") \
  X(uint32_t, tmDisplaceMin, 5000, "ms", "least age of a connection before a newcomer may take its place at a full slot") \
  X(int32_t, nVerifyBlocks, 10, "blocks", "at most one block in this many taken from peers other than the listed source (and one more) is checked against the listed source's copy: its extra upload per viewer; 0: no check") \
  X(uint32_t, tmVerifyWait, 10000, "ms", "a checked block that the listed source has not sent this long is asked of any holder again") \
  /* Kept only for the record's whole list: nothing sets these beyond their defaults, */            \
  /* and no step of the channel depends on them. */                                                 \
  X(uint32_t, tmBlockGenerateInterval, 0, "ms", "not used")                                          \
  X(uint32_t, tmBlockTime, 0, "ms", "never set; originator side only")                               \
  X(int32_t, nBlockBufferSize, 0, "-", "not used")                                                   \
  X(int32_t, nBlockBufferRatio, 0, "-", "not used")                                                  \
  X(int32_t, nBlockDelayStart, 0, "blocks", "cleared at run start; not used")                       \
  X(int32_t, nBlockGenerate, 0, "-", "not used")                                                     \
  X(int32_t, queryWait, 9, "-", "not used")                                                          \
  X(int32_t, tmWaitHeader, 0, "ms", "not used")                                                      \
  X(int32_t, nBlockHealthSO, 0, "blocks", "originator side only")                                    \
  X(uint32_t, tmStreamTimeout, 0, "ms", "not used")                                                  \
  X(uint32_t, tmReadStreamTimeout, 0, "ms", "not used")                                              \
  X(int32_t, nPeersStartDiscard, 4, "-", "not used")                                                 \
  X(int32_t, nBlockLowBuffer, 45, "-", "not used")                                                   \
  X(uint32_t, tmLowBufferTimeout, 20000, "ms", "not used")                                           \
  X(int32_t, nForwardLowBuffer, 15, "-", "not used")                                                 \
  X(uint32_t, nMaxInternalPeers, 0, "-", "not used")                                                 \
  X(int32_t, nCacheFlag, 0, "-", "not used")                                                         \
  X(int32_t, nBlkDelay, 0, "-", "not used")
// clang-format on

struct global_config {
#define SP_CONFIG_FIELD(type, field, def, unit, meaning) type field;
  SP_GLOBAL_CONFIG(SP_CONFIG_FIELD)
#undef SP_CONFIG_FIELD
};

// One row of the table above, for listing the values.
struct global_config_info {
  const char* field;
  int64_t def;
  const char* unit;
  const char* meaning;
};

// Writes the built-in defaults.
void global_config_default(global_config* cfg);
// The table's rows in field order; *count gets their number.
const global_config_info* global_config_table(int* count);

// ---- channel slot ----------------------------------------------------------

// What a channel refuses of its peers; each kind is counted in the slot
// (speer_data::nRefused) and logged at the 1st, 2nd, 4th, 8th ... time.
enum {
  SPEER_REFUSED_HEADER,        // a new program taken back (its blocks are of the current one)
  SPEER_REFUSED_UNREQUESTED,   // block data for a block not asked of that connection
  SPEER_REFUSED_SIZE,          // a block of size 0 or larger than the stream's blocks may be
  SPEER_REFUSED_PARTIALS,      // no room left for partly received blocks
  SPEER_REFUSED_STALLED,       // a partly received block that stopped growing, dropped
  SPEER_REFUSED_ADDRESS,       // a connection (inbound, or a candidate to dial) over the cap of its address
  SPEER_REFUSED_CANDIDATES,    // candidates over the cap of the connection that named them
  SPEER_REFUSED_REQUESTS,      // requested blocks over the rate one address is served
  SPEER_REFUSED_IDLE,          // a connection dropped for delivering and asking nothing
  SPEER_REFUSED_FIRST_HEADER,  // a first header that contradicts another peer's, or a second one from one address
  SPEER_REFUSED_FORGED,        // a copy of a block that the listed source's or a second address's copy disproved
  SPEER_REFUSED_EMPTY,         // an empty block past its sender's allowance, waiting for a second copy
  SPEER_REFUSED_KEPT_OUT,      // a connection (inbound, or a candidate to dial) from an address kept out on evidence
  SPEER_REFUSED_KINDS
};

// What one address has been served lately (the request-rate budget).
#define SPEER_BUDGETS 64
struct speer_budget {
  uint32_t ip;        // observed address, network order; 0: unused entry
  uint32_t tm;        // when the credit was last brought up to date
  int64_t credit;     // bytes it may still be served
  uint32_t tmUsed;    // start of the window in which usedBytes are counted
  int64_t usedBytes;  // bytes served to it since tmUsed
  int64_t usedRate;   // bytes per second served to it in the last window
};

// A first stream header offered by peers other than the listed source while
// the slot has none (speer_data::headerOffers): taken once enough addresses
// offered the same one.
#define SPEER_HEADER_OFFERS 8   // different headers kept at once
#define SPEER_HEADER_BACKERS 4  // addresses kept per header
struct speer_tag;
struct header_offer {
  uint8_t* msg;      // owned copy of the first MSG_PUT_RESOURCE_HEADER with this content; NULL: unused entry
  int32_t len;       // its length
  uint32_t tmFirst;  // ms, when it was first offered, or when the last other offer left
  int32_t nBackers;  // different addresses that offered it
  uint32_t backers[SPEER_HEADER_BACKERS];  // their observed addresses, network order
  speer_tag* from[SPEER_HEADER_BACKERS];   // the connection whose offer counts for each (borrowed)
  uint16_t portFirst;                      // observed port of the first one, network order
};

// One candidate peer (an owned copy in the slot's peersList).
struct peerAddrList {
  peerAddr pAddr;     // the candidate as reported, network order
  uint32_t tmUpdate;  // ms, when it was last reported
  uint32_t ipFrom;    // the reporting connection's address, network order; 0: the broker
  uint16_t portFrom;  // its port, network order; 0 with ipFrom 0
};

// One peer lately closed for a failure or discarded (an owned copy in the
// slot's peersLog); it is not dialled again while the entry lives.
struct peerAddrLog {
  uint32_t tmAccess;    // ms, when the entry was made
  uint8_t peerID[8];    // the peer's id
  uint32_t ip;          // a holder dropped to make room: its observed address, network order; 0 otherwise
  uint32_t ipEvidence;  // a peer dropped on evidence (a forged copy): its observed address, network order,
                        // kept out under any id or port for the entry's life; 0 otherwise
};

// A player-port sender's request to the window to restart play.
struct restart_pos {
  int32_t restart;      // 1 while a request waits
  uint32_t blockStart;  // the block to restart at
};

// A growable buffer; the slot keeps one for the layout only (mbuf).
struct MEMBUF {
  uint8_t* pbuf;
  int32_t bufsize;
  int32_t datsize;
  int32_t maxsize;
};

// Rate caps; the slot keeps them for the layout only (m_lcfg).
struct lcfg {
  uint32_t maxvideo;
  uint32_t maxaudio;
  uint32_t maxtotal;
};

struct speer_global_data;
struct sprd_run;

// Phases of the window (speer_data::FM).
enum {
  SPDATA_FM_WAITING = 0,  // the start delay (tmSlideDelayStart) runs: the window does not slide yet
  SPDATA_FM_SLIDING = 9,  // the window slides with the clock
};

// One channel slot. The fields that nothing reads are grouped at its end.
struct speer_data {
  // Identity and lists.
  speer_global_data* spglb;  // back pointer to the process record
  // The slot's reliable-UDP host object: created on first use by
  // spdata_host() (spdata_host.h), which initialises its mutex once; kept
  // across slot set-ups, so its live mutex is never cleared. Each run binds
  // its transport host on it and the run's clean-up closes that again;
  // spdata_host_release() destroys the mutex and frees the object.
  PHOST* host;
  queue peers;       // live peer connections, outbound and accepted: the speer_tag records themselves
  queue peersLog;    // peerAddrLog copies: peers lately closed for a failure or discarded
  int32_t peerType;  // role: SPEER_TYPE_CLIENT, the only one this system runs
  int32_t layer;     // never set (0); reported in peer-info messages
  queue peersList;   // candidate peers: peerAddrList copies from the broker and from peers

  // Own addresses (network order).
  uint32_t ipSelf;        // local IPv4 address (the process record's ipInternal)
  uint16_t portSelf;      // the peer port in use: TCP listener and reliable-UDP host
  uint32_t ipExternal;    // public IPv4 address (the process record's, or the socket's external name)
  uint16_t portExternal;  // port advertised to others: the caller's external port, else portSelf
  uint16_t portPlayer;    // the player port
  uint32_t streamID;      // packed stream id of this run, a plain host-order number

  // Broker and login.
  char* broker;         // broker host name of this run, as the stream address writes it
  peerAddr brokerAddr;  // target of every broker link: ipExternal, portExternal; the rest 0
  char* self;           // local bind address text of the run

  // Timers.
  uint32_t tmBroker;              // last broker link start or close; paces reconnects
  uint32_t tmLastPutPeerInfo;     // last peer-info report to the broker
  uint32_t tmLastCheckTimeDrift;  // last time-drift check

  // Statistics.
  global_transfering_statistic statistic;     // channel rates, byte sums and peak bands
  global_discard_statistic statisticDiscard;  // tmStart: time of the last discard
  uint32_t tmCheckPeers;                      // last peer check that ran above the connection limit

  // Stream and window.
  stream_object streamCurrent;  // parameters and header of the current stream (the slot owns the header)
  stream_object streamNew;      // a newly announced stream, switched to by the window
  // What speaks for and against the announced stream until the window
  // reaches its first block.
  int32_t newConfirmed;        // 1: the listed source announced it, or its current header is it
  int32_t newFailed;           // blocks at or after its start that parse under the current header only
  int32_t FM;                  // window phase: SPDATA_FM_...
  int32_t startStream;         // 1 once the start-stream message went to the broker
  block_info blockInfo;        // the block window
  uint32_t tmLastSlide;        // last window slide
  uint32_t tmLastQrySchedule;  // last block-request cycle
  queue queBlockPendingDel;    // blocks that left the window while a peer was still sending them
  queue players;               // player-port connections: the splayer_tag records themselves
  uint32_t blockNextGenerate;  // originator side: next block to generate; never set here (the console shows it)
  global_config gcfg;          // tuning values (SP_GLOBAL_CONFIG)

  // Control and results (the atomic ones are shared with other threads).
  restart_pos playerRestart;    // the player-port senders ask the window to restart play at a block
  sp_atomic_i32 restartPlayer;  // advice to the player to reopen its stream; the status thread takes it
  sp_atomic_i32 quit;           // 1: the run must end or has ended (the main thread sets it to stop)
  sp_atomic_i32 sperrno;        // first failure of the channel, 0 when none (spdata_set_sperrno)
  sp_atomic_i32 runEnd;         // the last run's end code (an SPRD_END_ code), 0 until a run ended
  sp_atomic_i32 brokerHeard;    // 1 once a broker link of this run connected
  int32_t peerpriority;         // master election, never run: stays 0
  peerAddr pMaster;             // master election: stays 0
  // Set once the play path is given (GenLocalPlayUrl); the path itself is
  // the constant SPEER_LOCAL_PLAY_PATH. Until then every play request is
  // refused.
  sp_atomic_i32 playPathSet;
  uint32_t flagstatus;  // SPEER_FLAG_EXTERNAL_PORT: the caller gave an external port

  // Set while the slot's mutexes are initialised.
  int32_t mutexReady;

  // What the slot trusts and refuses of its peers.
  uint32_t ipSource;  // the stream source as the broker listed it: dial address, network order (0: none)
  uint16_t portSource;
  peerAddr source;          // the broker's record of it (its peer id), kept from the first list that named it
  int32_t sourceMovedSaid;  // 1 once a later list that named another source address was logged
  int32_t headerChecked;    // 1 once the current header came from, or was compared with, the listed source's
  uint32_t tmSourceAsked;   // ms: when the listed source was last asked for its header (0: never)
  // The check of blocks taken from peers against the listed source's copy
  // (speer_verify.cpp).
  uint32_t nVerifyTaken;     // blocks held from peers other than the listed source while it was connected
  uint32_t nVerifySampled;   // of them, those checked against its copy
  speer_tag* verifyConn;     // the connection to the listed source verifyFrom was set for (compared only)
  uint32_t verifyConnSince;  // its tmCreate then
  uint32_t verifyFrom;       // first block that connection's copies are evidence for
  header_offer headerOffers[SPEER_HEADER_OFFERS];  // first headers offered, until one is taken
  uint32_t nRefused[SPEER_REFUSED_KINDS];          // counts, by SPEER_REFUSED_* kind
  speer_budget budget[SPEER_BUDGETS];              // request-rate budgets by observed address
  speer_budget budgetAll;                          // the budget of all addresses together (ip unused)
  // When set, a requested block is served only when this returns 1 for the
  // connection (the source serves only what it showed the peer); 0: the
  // peer is told the block is unavailable; -1: the request is not answered
  // (a flood of requests for blocks never shown costs no upload). NULL:
  // every held block.
  int (*blockServable)(speer_data* spdata, struct speer_tag* sio, uint32_t blockStart);
  // The run that drives the slot while one does (sprd_role.h): its role's
  // slots inside the admission of newcomers. NULL outside a run.
  struct sprd_run* run;

  sp_window_view windowView;  // the window's held blocks, for other threads (spchannel.h)

  // Kept only for the slot's whole record: no step of the channel depends on
  // these. They stay 0 or as they were set (written once at most).
  uint16_t urlCRC;               // kept: never read or written
  char* resource;                // resource name of the current stream (stays empty)
  uint32_t broker_ip;            // kept: never read or written (brokerAddr holds the broker)
  uint16_t broker_port;          // kept: never read or written
  char* user;                    // login name of the run; kept: written, never read
  char* pass;                    // password of the run; kept: written, never read
  uint32_t tmLastStreamData;     // kept: set at run start, never read
  char* resourceNew;             // resource name meant to come with streamNew; never filled
  uint32_t tmLowBufferStart;     // kept: never read or written
  uint32_t tmLastBlockGenerate;  // kept: never read or written (originator side)
  MEMBUF mbuf;                   // kept: never read or written
  pthread_mutex_t mutex_mbuf;    // kept: made and destroyed with the slot (mutexReady), never locked
  int32_t stop;                  // kept: never read or written
  stream_object* pstreamObj;     // kept: never read or written
  int32_t newProgram;            // kept: never read or written
  sp_atomic_i32 quiting;         // kept: set with quit when the loop ends, never read
  int32_t qc;                    // kept: never read or written (master election)
  int32_t skipos;                // kept: never read or written
  lcfg m_lcfg;                   // kept: never read or written
};

struct speer_global_data {
  uint8_t peerID[8];    // own peer id: public address (top bit of byte 2 clear), two random 16-bit numbers
  char* username;       // not used
  char* password;       // not used
  uint8_t userID[8];    // user id, big-endian (SetUserId); sent in the start-stream message
  uint8_t sessKey[8];   // session key set at login (a secret setting); sent to the broker
  uint32_t linkType;    // NAT link-type bits of the probe: 0x20 UDP works, 0x10 TCP only
  uint32_t tmAdjust;    // not used
  uint32_t tmNow;       // not used
  uint32_t Tdiff;       // not used
  uint32_t ipExternal;  // public IPv4 address found by the NAT probe, network order
  uint32_t ipInternal;  // local IPv4 address found by the NAT probe, network order
  char* self;           // local bind address text given by the caller ("0": all addresses)
  int32_t self_port;    // port reserved by the caller for the peer listeners; 0 lets the loop choose
  int32_t ply_port;     // player port
  int32_t nStrmID;      // stream ids of the current stream address; -1 when it has no path
  uint32_t strmIDs[SPEER_MAX_STREAMIDS];   // the packed stream ids; id i runs in slot i
  speer_data spdatas[SPEER_MAX_CHANNELS];  // the channel slots; the player uses slot 0
  int32_t version;                         // protocol version sent in messages (SPEER_VERSION, set at login)
  sp_atomic_i32 quit;  // cleared when a stream address starts; the slots' quit is the one that counts
  uint32_t fs;         // not used
  uint16_t fsport;     // not used
  char* fsurl;         // not used
  // The time synchronisation's reference (speer_na.cpp): the clock's offset
  // where the channel's run started, or the last one two time servers
  // agreed on; a later offset that no second server backs may not move the
  // clock further than 5 s from it. Set afresh at every channel start;
  // timeRefSet is 0 until the start-up's first offset.
  sp_atomic_u32 timeRef;
  sp_atomic_i32 timeRefSet;
  char selfText[16];  // the internal address text that replaces a self of "0.0.0.0"
};

// The status snapshot spchannel_stat fills for the player; all 0 before
// the stream header came, all 0 but quit once the run ended.
struct speer_stat {
  uint32_t uploadRate;        // channel upload rate, bytes/s
  uint32_t downloadRate;      // channel download rate, bytes/s
  uint64_t uploadSum;         // bytes uploaded in the run
  uint64_t downloadSum;       // bytes downloaded in the run
  uint32_t numPeers;          // peer connections held
  uint32_t bufferFillFactor;  // window fill 0..100 (sp_fill_factor); 100 lets the player open the port
  int32_t streamType;         // type of the stream header: 1, 2 ASF; 3, 4 RealMedia
  int32_t restartPlayer;      // copy of the restart advice (not cleared here)
  int32_t quit;               // 1 once the run ended or was asked to
};

// An optional run limit for sprd_schedule.
struct misc_cfg {
  uint32_t tmSchedule;  // ms after which the run ends with its count of held blocks; 0 for none
};

// ---- record helpers ----------------------------------------------------------

// Sets up a channel slot: destroys the slot's mutexes when they are live,
// clears the whole record (keeping the host object, see host above),
// initialises the mutexes again, sets spglb, the
// tuning defaults, the four timers to now, the five empty lists and the role
// 2, and seeds the C library's random generator. Call it only while no other
// thread uses the slot; the previous run must have released its lists, its
// window and its host.
void spdata_init_sc(speer_data* spdata, speer_global_data* spglb);
// Destroys a slot's mutexes (before its memory is released or cleared).
void spdata_uninit_sc(speer_data* spdata);

// Failure classes a channel records in sperrno. A broker's refusal reason
// is recorded as it comes (hook_broker_connect). -37 is also a connection's
// SPEER_EBLOCKMEM and the window's SPBUF_STALL: here it is only the class.
enum {
  SPEER_ERR_NET = -39,          // network or broker: a name, select or a broker link failed
  SPEER_ERR_LOCAL = -37,        // local or buffer: a port, the window, no peers or no blocks
  SPEER_ERR_BROKER_QUIT = -31,  // the broker ended the stream
  SPEER_ERR_REFUSED = -34,      // the broker refused the login
  SPEER_ERR_PROBE = -50,        // start-up: the NAT probe failed (slot 0)
  SPEER_ERR_FIRST_SYNC = -51,   // start-up: the first time synchronisation failed (slot 0)
};
// A broker's refusal reason that counts as nothing recorded yet.
#define SPEER_ERR_NOT_YET 100

// Records a failure code in sperrno unless an earlier failure holds it: the
// code is taken only while sperrno holds 0 or SPEER_ERR_NOT_YET. Returns 1
// when taken.
int spdata_set_sperrno(speer_data* spdata, int32_t code);

// The path a play request must carry: "" until it is set, then "/".
const char* spdata_localplayurl(const speer_data* spdata);

// Buffer fill factor 0..100 of a window of nblock slots holding avail blocks:
// avail * 100 / (nblock * 100 / 112), at most 100; 0 without a window; with a
// window too small for the divisor (one block), 100 when anything is held.
uint32_t sp_fill_factor(int32_t avail, int32_t nblock);

#endif
