// Message writers: each builds one message from the state of the channel and
// the connection and hands it to the connection's send queue.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "psocket.h"
#include "settings.h"
#include "speer_peer.h"
#include "splog.h"

// Most records a peers list carries: its buffer holds 4096 bytes.
#define PEERSLIST_BUF 4096
// The integer division drops any leftover bytes after the list head. The static_assert in
// speer_msg_put_stream_peerslist pins the result to 145 records, so a change of either size
// constant shows up at compile time.
#define PEERSLIST_MAX ((PEERSLIST_BUF - MSG_PUT_STREAM_PEERSLIST_HEAD) / PEER_ADDR_SIZE)
// Largest stream header a message can carry (msgLen is 16 bits).
#define STREAM_HEADER_MAX (MSG_MAX_SIZE - MSG_PUT_STREAM_HEADER_HEAD)

// Every writer below ends here. A negative length from its msg_*_write call is returned as
// SPEER_ENOMEM and nothing is sent; otherwise the built bytes go to speer_send with flags 0, and
// its result is returned.
static int send_built(speer_tag* sio, const uint8_t* buf, int len) {
  if (len < 0) return SPEER_ENOMEM;
  return speer_send(sio, buf, len, 0);
}

int speer_msg_accept(speer_tag* sio, uint32_t reserved, int keepalive, const unsigned char* peerID) {
  msg_accept m;
  // Zeroing first leaves each field not set below at zero in the written message.
  memset(&m, 0, sizeof m);
  m.version = (uint16_t)SPEER_VERSION;
  m.keepAlive = (uint16_t)keepalive;
  m.reserved = reserved;
  // peerID must point to at least 8 bytes.
  memcpy(m.peerID, peerID, 8);
  m.hasPeerID = 1;
  uint8_t buf[MSG_ACCEPT_SIZE];
  return send_built(sio, buf, msg_accept_write(buf, sizeof buf, &m));
}

int speer_msg_deny(speer_tag* sio, uint32_t reason) {
  // The second field is written as zero.
  msg_deny m = {reason, 0};
  uint8_t buf[MSG_DENY_SIZE];
  return send_built(sio, buf, msg_deny_write(buf, sizeof buf, &m));
}

int speer_msg_put_peerid(speer_tag* sio, const unsigned char* peerID) {
  msg_put_peerid m;
  memcpy(m.peerID, peerID, 8);
  uint8_t buf[MSG_PUT_PEERID_SIZE];
  return send_built(sio, buf, msg_put_peerid_write(buf, sizeof buf, &m));
}

// The sender's address record as MSG_CONNECT and MSG_GET_STREAM_HEADER carry it.
static void own_addr(speer_data* spdata, peerAddr* a) {
  memset(a, 0, sizeof *a);
  memcpy(a->peerID, spdata->spglb->peerID, 8);
  a->ipExternal = spdata->ipExternal;
  a->portExternal = spdata->portExternal;
  a->ipInternal = spdata->ipSelf;
  a->portInternal = spdata->portSelf;
  // Only the link type is converted to network byte order here; the addresses and ports are copied
  // as the channel holds them.
  a->linkType = htons((uint16_t)spdata->spglb->linkType);
}

// MSG_CONNECT and MSG_GET_STREAM_HEADER share this body: the stream, the own address record, the
// version and the configured connect key of SPEER_KEY_SIZE bytes. Only the type passed to the
// writer differs.
static int send_connect_form(speer_tag* sio, speer_data* spdata, uint8_t type) {
  msg_connect m;
  memset(&m, 0, sizeof m);
  m.streamID = spdata->streamID;
  own_addr(spdata, &m.addr);
  m.version = (uint16_t)SPEER_VERSION;
  memcpy(m.key, qem_settings_get()->connectKey, SPEER_KEY_SIZE);
  uint8_t buf[MSG_CONNECT_SIZE];
  return send_built(sio, buf, msg_connect_write(buf, sizeof buf, type, &m));
}

int speer_msg_connect(speer_tag* sio, speer_data* spdata) {
  return send_connect_form(sio, spdata, MSG_CONNECT);
}

int speer_msg_get_stream_header(speer_tag* sio, speer_data* spdata) {
  return send_connect_form(sio, spdata, MSG_GET_STREAM_HEADER);
}

int speer_msg_quit(speer_tag* sio, speer_data* spdata, const unsigned char* peerID,
                   const unsigned char* peerIDQuit) {
  msg_quit m;
  m.streamID = spdata->streamID;
  // Both IDs must point to at least 8 bytes.
  memcpy(m.peerID, peerID, 8);
  memcpy(m.peerIDQuit, peerIDQuit, 8);
  uint8_t buf[MSG_QUIT_SIZE];
  return send_built(sio, buf, msg_quit_write(buf, sizeof buf, &m));
}

// The body is the same as in speer_msg_quit. The broker form also hands peerID to its writer and
// uses a MSG_QUIT_BROKER_SIZE buffer.
int speer_msg_quit_broker(speer_tag* sio, speer_data* spdata, const unsigned char* peerID,
                          const unsigned char* peerIDQuit) {
  msg_quit m;
  m.streamID = spdata->streamID;
  memcpy(m.peerID, peerID, 8);
  memcpy(m.peerIDQuit, peerIDQuit, 8);
  uint8_t buf[MSG_QUIT_BROKER_SIZE];
  return send_built(sio, buf, msg_quit_broker_write(buf, sizeof buf, peerID, &m));
}

// Refreshes the channel's public address from the socket's external name.
// The port is taken too unless keepPort is set. Only a known (non-zero)
// address is taken.
static void refresh_external(speer_tag* sio, speer_data* spdata, bool keepPort) {
  sockaddr_in ext;
  memset(&ext, 0, sizeof ext);
  int len = (int)sizeof ext;
  // When the socket cannot report its external name, the stored address and port stay as they
  // were.
  if (sio->psock->getexternalname((sockaddr*)&ext, &len) < 0) return;
  if (ext.sin_addr.s_addr == 0) return;
  spdata->ipExternal = ext.sin_addr.s_addr;
  // sin_port is stored as the socket reports it, in network byte order.
  if (!keepPort) spdata->portExternal = ext.sin_port;
}

// Fills the start-stream body from the channel and the global data. The caller picks the version:
// the global one for MSG_START_STREAM, SPEER_VERSION for the originator form. ipSN and portSN
// always go out as zero.
static void start_stream_fields(speer_data* spdata, msg_start_stream* m, int version) {
  memset(m, 0, sizeof *m);
  m->streamID = spdata->streamID;
  memcpy(m->userID, spdata->spglb->userID, 8);
  memcpy(m->peerID, spdata->spglb->peerID, 8);
  memcpy(m->sessKey, spdata->spglb->sessKey, 8);
  m->ipExternal = spdata->ipExternal;
  m->portExternal = spdata->portExternal;
  m->ipInternal = spdata->ipSelf;
  m->portInternal = spdata->portSelf;
  m->linkType = (uint16_t)spdata->spglb->linkType;
  m->ipSN = 0;
  m->portSN = 0;
  m->version = (uint16_t)version;
}

// Any msgType other than MSG_START_STREAM sends the short get-peerslist body of stream ID and
// version.
int speer_msg_get_stream_peerslist(speer_tag* sio, speer_data* spdata, int msgType) {
  if (msgType == MSG_START_STREAM) {
    // Before a start-stream the public address and port are refreshed from the socket, so the
    // message carries what the socket currently reports.
    refresh_external(sio, spdata, false);
    msg_start_stream m;
    start_stream_fields(spdata, &m, spdata->spglb->version);
    uint8_t buf[MSG_START_STREAM_SIZE];
    return send_built(sio, buf, msg_start_stream_write(buf, sizeof buf, &m));
  }
  msg_get_stream_peerslist m = {spdata->streamID, (uint16_t)spdata->spglb->version};
  uint8_t buf[MSG_GET_STREAM_PEERSLIST_SIZE];
  return send_built(sio, buf, msg_get_stream_peerslist_write(buf, sizeof buf, &m));
}

// The broker forms pass the global peerID to their writers. Their start-stream refresh keeps the
// stored external port while SPEER_FLAG_EXTERNAL_PORT is set.
int speer_msg_get_stream_peerslist_broker(speer_tag* sio, speer_data* spdata, int msgType) {
  const uint8_t* id = spdata->spglb->peerID;
  if (msgType == MSG_START_STREAM) {
    refresh_external(sio, spdata, (spdata->flagstatus & SPEER_FLAG_EXTERNAL_PORT) != 0);
    msg_start_stream m;
    start_stream_fields(spdata, &m, spdata->spglb->version);
    uint8_t buf[MSG_START_STREAM_BROKER_SIZE];
    return send_built(sio, buf, msg_start_stream_broker_write(buf, sizeof buf, id, &m));
  }
  msg_get_stream_peerslist m = {spdata->streamID, (uint16_t)spdata->spglb->version};
  uint8_t buf[MSG_GET_STREAM_PEERSLIST_BROKER_SIZE];
  return send_built(sio, buf, msg_get_stream_peerslist_broker_write(buf, sizeof buf, id, &m));
}

// msgType is ignored. This always sends the start-stream fields plus the current stream's info,
// refreshing the public address as the broker form does.
int speer_msg_set_stream_originator(speer_tag* sio, speer_data* spdata, int msgType) {
  (void)msgType;
  refresh_external(sio, spdata, (spdata->flagstatus & SPEER_FLAG_EXTERNAL_PORT) != 0);
  msg_set_stream_originator m;
  start_stream_fields(spdata, &m.start, SPEER_VERSION);
  m.streamInfo = spdata->streamCurrent.streamInfo;
  uint8_t buf[MSG_SET_STREAM_ORIGINATOR_SIZE];
  return send_built(sio, buf,
                    msg_set_stream_originator_write(buf, sizeof buf, spdata->spglb->peerID, &m));
}

int speer_msg_put_stream_peerslist(speer_tag* sio, speer_data* spdata) {
  static_assert(PEERSLIST_MAX == 145, "a 4096-byte list holds 145 records");
  peerAddr addrs[PEERSLIST_MAX];
  int n = 0;
  // Walks the peers in queue order and stops at 145 records. It skips null entries, the receiving
  // peer itself, unconnected peers and peers whose external address is zero. With 200 eligible
  // peers, only the first 145 are sent.
  for (queue_elm* e = spdata->peers.head; e && n < PEERSLIST_MAX; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (!p || p == sio || !p->stat_connect || p->remotePeer.ipExternal == 0) continue;
    addrs[n++] = p->remotePeer;
  }
  msg_put_stream_peerslist m;
  memset(&m, 0, sizeof m);
  m.streamID = spdata->streamID;
  uint8_t buf[PEERSLIST_BUF];
  // With no eligible peer, the message is still built and sent with n of 0.
  return send_built(sio, buf, msg_put_stream_peerslist_write(buf, sizeof buf, &m, addrs, n));
}

// Whether a MSG_PUT_RESOURCE_HEADER for this peer already waits in its queue.
static bool header_already_queued(speer_tag* sio) {
  for (queue_elm* e = sio->sndque.head; e; e = e->next) {
    const uint8_t* q = (const uint8_t*)e->pdata;
    // Byte 3 of a queued message is read as its type; entries shorter than MSG_HEADER_SIZE are not
    // examined.
    if (e->datalen >= MSG_HEADER_SIZE && q[3] == MSG_PUT_RESOURCE_HEADER) return true;
  }
  return false;
}

static int send_stream_header(speer_tag* sio, const stream_object* obj, uint32_t blockStart,
                              uint8_t type) {
  // A missing header or a size outside 0..STREAM_HEADER_MAX sends nothing and returns 0. The upper
  // bound keeps the header plus its head within MSG_MAX_SIZE.
  if (!obj->header || obj->sizeHeader < 0 || obj->sizeHeader > STREAM_HEADER_MAX) return 0;
  int total = obj->sizeHeader + MSG_PUT_STREAM_HEADER_HEAD;
  // The buffer is sized to this header exactly and is freed after the send on every path,
  // including a failed build. A failed allocation also returns 0.
  uint8_t* buf = (uint8_t*)malloc((size_t)total);
  if (!buf) return 0;
  msg_put_stream_header m;
  m.streamInfo = obj->streamInfo;
  // The copy of streamInfo takes the caller's blockStart; the stream object itself is not changed.
  m.streamInfo.blockStart = blockStart;
  m.sizeHeader = obj->sizeHeader;
  m.header = obj->header;
  if (type == MSG_PUT_RESOURCE_HEADER)
    sp_log("speer_msg_put_stream_header:spdata->streamCurrent.sizeHeader=%d\n", obj->sizeHeader);
  else
    sp_log("speer_msg_NEW_resource_header:pstream->sizeHeader=%d\n", obj->sizeHeader);
  int len = msg_put_stream_header_write(buf, (size_t)total, type, &m);
  int r = send_built(sio, buf, len);
  free(buf);
  return r;
}

int speer_msg_put_stream_header(speer_tag* sio, speer_data* spdata) {
  if (!spdata->streamCurrent.header) return 0;
  // One waiting copy per peer is enough; a peer asking again while it waits
  // gets no second one.
  if (header_already_queued(sio)) return 0;
  // The current stream goes out with the channel's own blockStart, while a new resource header
  // carries the blockStart stored in its stream object.
  return send_stream_header(sio, &spdata->streamCurrent, spdata->blockInfo.blockStart,
                            MSG_PUT_RESOURCE_HEADER);
}

int speer_msg_new_resource_header(speer_tag* sio, speer_data* spdata, stream_object* pstreamObj) {
  (void)spdata;
  if (!pstreamObj || !pstreamObj->header) return 0;
  return send_stream_header(sio, pstreamObj, pstreamObj->streamInfo.blockStart,
                            MSG_NEW_RESOURCE_HEADER);
}

// Offers the new stream header to every peer in the channel's list except sio_exclude. Each send's
// result is ignored, and 0 is always returned.
int speer_new_program(speer_data* spdata, speer_tag* sio_exclude, stream_object* pstreamObj) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    speer_tag* p = (speer_tag*)e->pdata;
    if (p && p != sio_exclude) speer_msg_new_resource_header(p, spdata, pstreamObj);
  }
  return 0;
}

int speer_msg_get_peer_info(speer_tag* sio) {
  uint8_t buf[MSG_GET_PEER_INFO_SIZE];
  // This message has no body, only its type.
  return send_built(sio, buf, msg_empty_write(buf, sizeof buf, MSG_GET_PEER_INFO));
}

int speer_so_health(speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  sp_log("blockStart=%d   blockNextGenerate=%d   nblock=%d\n", (int)bi->blockStart, (int)spdata->blockNextGenerate,
         (int)n);
  // Over the last c generated blocks: the held ones' sizes against c full blocks.
  int32_t c = bi->nblockAvailable.load();
  if (spdata->gcfg.nBlockHealthSO < c) c = spdata->gcfg.nBlockHealthSO;
  if (n < c) c = n;
  uint64_t full = (uint64_t)(c > 0 ? c : 0) * spdata->streamCurrent.streamInfo.blockSize;
  int health = 0;
  if (full > 0 && bi->blockMap && bi->blockData) {
    uint64_t sum = 0;
    // Checks block numbers blockNextGenerate-1 down to blockNextGenerate-c; blocks outside the
    // window count as missing. Example: c=4 and blockSize 1000, with held sizes 1000, 1000 and 500
    // and one block not held, give a sum of 2500 out of 4000, so health is 2500*100/4000 = 62.
    for (int32_t k = 1; k <= c; ++k) {
      uint32_t b = spdata->blockNextGenerate - (uint32_t)k;
      if (!block_in_window(bi, b)) continue;
      int32_t slot = block_slot(bi, b);
      if (bi->blockMap[slot] & BLOCK_MAP_HELD) sum += bi->blockData[slot].blockSize;
    }
    uint64_t h = sum * 100 / full;
    // A held block larger than blockSize could push the ratio above 100, so it is capped there.
    health = (int)(h > 100 ? 100 : h);
  }
  sp_log("SO HEALTH::::::%d\n", health);
  return health;
}

static void peer_info_fields(speer_data* spdata, peer_info* pi, bool brokerForm) {
  const global_transfering_statistic* st = &spdata->statistic;
  memset(pi, 0, sizeof *pi);
  pi->streamID = spdata->streamID;
  pi->version = (uint16_t)spdata->spglb->version;
  // The flags carry SPEER_VERSION, with 0x8000 ORed in when the external port differs from the
  // local one.
  pi->flags = (uint16_t)(SPEER_VERSION | (spdata->portExternal != spdata->portSelf ? 0x8000 : 0));
  pi->peers = (uint16_t)queue_size(&spdata->peers);
  pi->layer = (uint16_t)spdata->layer;
  pi->uploadRate = (uint32_t)st->uploadRate.load();
  pi->downloadRate = (uint32_t)st->downloadRate.load();
  // The running sums are reported in units of 65536 of their counters, truncated to 32 bits.
  pi->uploadSum = (uint32_t)(st->upSum.load() >> 16);
  pi->downloadSum = (uint32_t)(st->dnSum.load() >> 16);
  pi->uploadBand = (uint32_t)st->uploadBand.load();
  pi->downloadBand = (uint32_t)st->downloadBand.load();
  int32_t avail = spdata->blockInfo.nblockAvailable.load();
  int32_t n = spdata->blockInfo.nblock.load();
  // An originator reports speer_so_health instead and returns before the SC log line.
  if (spdata->peerType == SPEER_TYPE_ORIGINATOR) {
    pi->health = (uint32_t)speer_so_health(spdata);
    return;
  }
  // With no blocks, health is 0. The broker form reports sp_fill_factor of available against total
  // blocks. The plain form reports nblockAvailable clamped to 0..100, so 130 gives 100 and -5
  // gives 0.
  if (n <= 0)
    pi->health = 0;
  else if (brokerForm)
    pi->health = sp_fill_factor(avail, n);
  else
    pi->health = (uint32_t)(avail < 0 ? 0 : (avail > 100 ? 100 : avail));
  sp_log("SC HEALTH:%d\n", (int)avail);
}

int speer_msg_put_peer_info(speer_tag* sio, speer_data* spdata) {
  peer_info pi;
  peer_info_fields(spdata, &pi, false);
  uint8_t buf[MSG_PUT_PEER_INFO_SIZE];
  return send_built(sio, buf, msg_put_peer_info_write(buf, sizeof buf, &pi));
}

int speer_msg_put_peer_info_broker(speer_tag* sio, speer_data* spdata) {
  peer_info pi;
  peer_info_fields(spdata, &pi, true);
  uint8_t buf[MSG_PUT_PEER_INFO_BROKER_SIZE];
  return send_built(sio, buf,
                    msg_put_peer_info_broker_write(buf, sizeof buf, spdata->spglb->peerID, &pi));
}

// Reads the peer info from this connection's current message and keeps only its upload and
// download rates, in this connection's statistic. A missing or unreadable message gives
// SPEER_ESHORT and changes nothing.
int spso_msg_put_peer_status(speer_tag* sio, speer_data* spdata) {
  (void)spdata;
  if (!sio->pmsg) return SPEER_ESHORT;
  peer_info pi;
  if (msg_put_peer_info_read(sio->pmsg, msg_len_host(sio->pmsg), &pi) < 0) return SPEER_ESHORT;
  sio->statistic.reportdownloadRate = pi.downloadRate;
  sio->statistic.reportuploadRate = pi.uploadRate;
  return 0;
}
