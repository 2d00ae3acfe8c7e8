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
#define BLOCK_MAP_COUNTDOWN 0x3f
#define BLOCK_DATA_OFFSET 13  // stored block data starts this far into pdata

struct block_data {
  uint32_t blockStart;
  uint32_t blockSize;
  uint32_t blockOff;
  uint8_t* pdata;  // the whole stored MSG_PUT_BLOCK_DATA message, or none
};

struct block_info {
  sp_atomic_i32 nblockAvailable;  // held blocks (read by the status snapshot)
  uint32_t blockStart;
  int32_t posStart;
  uint8_t* blockMap;      // nblock map bytes
  block_data* blockData;  // nblock slots
  sp_atomic_i32 nblock;   // read by the status snapshot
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

struct transfering_statistic {
  uint32_t uploadRate;
  uint32_t downloadRate;
  uint64_t upSum;
  uint64_t dnSum;
  uint64_t upSumStart;
  uint64_t dnSumStart;
  uint32_t tmUpStart;
  uint32_t tmDnStart;
  int32_t dnRunning;
  uint32_t reportuploadRate;
  uint32_t reportdownloadRate;
};

// The channel's statistics; the rates, bands and sums are read by the status
// thread.
struct global_transfering_statistic {
  sp_atomic_i32 downloadRate;
  sp_atomic_i32 uploadRate;
  sp_atomic_i32 downloadBand;
  sp_atomic_i32 uploadBand;
  sp_atomic_u64 dnSum;
  sp_atomic_u64 upSum;
  uint64_t dnSumStart;
  uint64_t upSumStart;
  uint32_t tmDnStart;
  uint32_t tmUpStart;
};

struct global_discard_statistic {
  int32_t health;
  uint32_t tmStart;
};

struct splayer_tag;
// State function of a player-port connection: the record, the channel slot
// (speer_data, untyped) and a read set; negative closes the connection.
typedef int (*splayer_hook)(splayer_tag* ply, void* spdata, fd_set* rset);

struct splayer_tag {
  int32_t sockfd;
  int32_t FM;  // 0 while the reply and the header go out, 9 once packets flow
  int32_t started;
  int32_t packetSize;
  uint32_t blockStart;
  int32_t dStart;
  uint32_t blockEnd;
  int32_t dEnd;
  uint32_t tmLastSendTime;
  splayer_hook hook;
  // Kept by the player port and the framing besides the fields above.
  uintptr_t sentHeader;    // address of the stream header being or already sent (0 before)
  int32_t sentHeaderSize;  // its length
  uint32_t tmAccept;       // when the connection was accepted (request time-out)
  uint64_t* seekMemo;      // per window slot: (1 << 32) | block of a held block searched in vain
  int32_t seekMemoLen;     // slots of seekMemo
};
typedef splayer_tag splayer;

// ---- tuning values ---------------------------------------------------------

struct global_config {
  int32_t socketTimeout;
  int32_t nConnectPeers;
  int32_t nTotalPeers;
  uint32_t tmBrokerInterval;
  int32_t nExchangeSlide;
  int32_t nExchangeDiff;
  int32_t nExchangeForce;
  uint32_t tmSlideInterval;
  uint32_t tmSlideDelayStart;
  uint32_t tmBlockGenerateInterval;
  uint32_t tmBlockTime;
  int32_t nBlockBufferSize;
  int32_t nBlockBufferRatio;
  int32_t nBlockDelayStart;
  int32_t nBlockGenerate;
  uint32_t tmQueryInterval;
  int32_t queryWait;
  int32_t tmWaitHeader;
  int32_t nProbeBlocks;
  int32_t nBlockHealthSO;
  uint32_t tmPutPeerInfoInterval;
  uint32_t tmStreamTimeout;
  uint32_t tmReadStreamTimeout;
  uint32_t tmCheckTimeDriftInterval;
  uint32_t tmTimeDriftMax;
  int32_t nBlockPoorHealth;
  int32_t nPeersStartDiscard;
  uint32_t tmPoorHealthNewPeer;
  uint32_t tmGoodHealthNewPeer;
  uint32_t tmDiscardMin;
  uint32_t tmPeerReconnectTimeout;
  int32_t nBlockLowBuffer;
  uint32_t tmLowBufferTimeout;
  int32_t nForwardLowBuffer;
  uint32_t tmNoPeersTimeout;
  uint32_t tmNoBlocksTimeout;
  uint32_t tmBlockQueueSize;
  int32_t nBlockMaxQueueSize;
  uint32_t tmQueueSizeTimeout;
  uint32_t tmPeerInfoTimeout;
  uint32_t tmPeerAddrTimeout;
  uint32_t tmPutPeerAddrInterval;
  int32_t nPeerAddr;
  uint32_t nMaxInternalPeers;
  int32_t nCacheFlag;
  int32_t nBlkDelay;
};

// Writes the built-in defaults.
void global_config_default(global_config* cfg);

// ---- channel slot ----------------------------------------------------------

// One candidate peer (an owned copy in the slot's peersList).
struct peerAddrList {
  peerAddr pAddr;     // the candidate as reported, network order
  uint32_t tmUpdate;  // ms, when it was last reported
  uint32_t ipFrom;    // the reporting connection's address, network order; 0: the broker
  uint16_t portFrom;  // its port, network order; 0 with ipFrom 0
};

struct peerAddrLog {
  uint32_t tmAccess;
  uint8_t peerID[8];
};

struct restart_pos {
  int32_t restart;
  uint32_t blockStart;
};

struct MEMBUF {
  uint8_t* pbuf;
  int32_t bufsize;
  int32_t datsize;
  int32_t maxsize;
};

struct lcfg {
  uint32_t maxvideo;
  uint32_t maxaudio;
  uint32_t maxtotal;
};

struct speer_global_data;

struct speer_data {
  // Identity and lists.
  speer_global_data* spglb;
  // The slot's reliable-UDP host object: created on first use by
  // spdata_host() (spdata_host.h), which initialises its mutex once; kept
  // across slot set-ups, so its live mutex is never cleared. Each run binds
  // its transport host on it and the run's clean-up closes that again;
  // spdata_host_release() destroys the mutex and frees the object.
  PHOST* host;
  queue peers;      // speer_tag records (the records themselves)
  queue peersLog;   // peerAddrLog copies
  int32_t peerType;
  int32_t layer;
  queue peersList;  // candidate peers

  // Own addresses (network order).
  uint32_t ipSelf;
  uint16_t portSelf;
  uint32_t ipExternal;
  uint16_t portExternal;
  uint16_t portPlayer;
  uint16_t urlCRC;
  uint32_t streamID;

  // Broker and login.
  char* resource;
  char* broker;
  uint32_t broker_ip;
  uint16_t broker_port;
  peerAddr brokerAddr;
  char* user;
  char* pass;
  char* self;

  // Timers.
  uint32_t tmBroker;
  uint32_t tmLastPutPeerInfo;
  uint32_t tmLastStreamData;
  uint32_t tmLastCheckTimeDrift;

  // Statistics.
  global_transfering_statistic statistic;
  global_discard_statistic statisticDiscard;
  uint32_t tmCheckPeers;

  // Stream and window.
  stream_object streamCurrent;
  stream_object streamNew;
  char* resourceNew;
  int32_t FM;
  int32_t startStream;
  block_info blockInfo;
  uint32_t tmLastSlide;
  uint32_t tmLastQrySchedule;
  uint32_t tmLowBufferStart;
  queue queBlockPendingDel;
  queue players;  // splayer_tag records
  uint32_t tmLastBlockGenerate;
  uint32_t blockNextGenerate;
  MEMBUF mbuf;
  pthread_mutex_t mutex_mbuf;  // valid while mutexReady is set
  global_config gcfg;

  // Control and results (the atomic ones are shared with other threads).
  restart_pos playerRestart;
  int32_t stop;
  stream_object* pstreamObj;
  int32_t newProgram;
  sp_atomic_i32 restartPlayer;
  sp_atomic_i32 quit;
  sp_atomic_i32 quiting;
  sp_atomic_i32 sperrno;
  int32_t peerpriority;
  peerAddr pMaster;
  int32_t qc;
  // Set once the play path is given (GenLocalPlayUrl); the path itself is
  // the constant SPEER_LOCAL_PLAY_PATH. Until then every play request is
  // refused.
  sp_atomic_i32 playPathSet;
  int32_t skipos;
  uint32_t flagstatus;
  lcfg m_lcfg;

  // Set while the slot's mutexes are initialised.
  int32_t mutexReady;
};

struct speer_global_data {
  uint8_t peerID[8];
  char* username;
  char* password;
  uint8_t userID[8];  // big-endian
  uint8_t sessKey[8];
  uint32_t linkType;
  uint32_t tmAdjust;
  uint32_t tmNow;
  uint32_t Tdiff;
  uint32_t ipExternal;
  uint32_t ipInternal;
  char* self;
  int32_t self_port;
  int32_t ply_port;
  int32_t nStrmID;
  uint32_t strmIDs[SPEER_MAX_STREAMIDS];
  speer_data spdatas[SPEER_MAX_CHANNELS];
  int32_t version;
  sp_atomic_i32 quit;
  uint32_t fs;
  uint16_t fsport;
  char* fsurl;
};

struct speer_stat {
  uint32_t uploadRate;
  uint32_t downloadRate;
  uint64_t uploadSum;
  uint64_t downloadSum;
  uint32_t numPeers;
  uint32_t bufferFillFactor;
  int32_t streamType;
  int32_t restartPlayer;
  int32_t quit;
};

struct misc_cfg {
  uint32_t tmSchedule;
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

// Records a failure code in sperrno unless an earlier failure holds it: the
// code is taken only while sperrno holds 0 or 100. Returns 1 when taken.
int spdata_set_sperrno(speer_data* spdata, int32_t code);

// The path a play request must carry: "" until it is set, then "/".
const char* spdata_localplayurl(const speer_data* spdata);

// Buffer fill factor 0..100 of a window of nblock slots holding avail blocks:
// avail * 100 / (nblock * 100 / 112), at most 100; 0 without a window; with a
// window too small for the divisor (one block), 100 when anything is held.
uint32_t sp_fill_factor(int32_t avail, int32_t nblock);

#endif
