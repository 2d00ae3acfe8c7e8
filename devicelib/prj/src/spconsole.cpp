// The control console: fixed-width output fields, the one-letter commands
// and their exact texts, peer lines, block map rows and the peer id argument
// of k and g.
#include "spconsole.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "psocket.h"
#include "speer-io.h"
#include "speer_peer.h"
#include "splayer.h"
#include "sptime.h"

// Written before the peer's two addresses in the reply to the g command.
const char tipmsg[] = "send getpeerlist";

// ---- output ----

void sply_out_init(sply_outbuf* out, int fd) {
  out->fd = fd;
  out->len = 0;
}

// Writes may take fewer bytes than asked, so the loop goes on from the offset reached. It stops at
// the first write that returns zero or less, and the buffer is emptied in every case: bytes a
// failed write left behind are dropped, not sent later.
void sply_out_flush(sply_outbuf* out) {
  size_t off = 0;
  while (off < out->len) {
    int n = sply_write(out->fd, out->buf + off, out->len - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  out->len = 0;
}

// Copies in pieces no larger than the room left and flushes whenever the buffer is full, so a text
// of any length passes through the fixed buffer.
void sply_out_write(sply_outbuf* out, const void* data, size_t len) {
  const char* p = (const char*)data;
  while (len > 0) {
    if (out->len == sizeof out->buf) sply_out_flush(out);
    size_t room = sizeof out->buf - out->len;
    size_t n = len < room ? len : room;
    memcpy(out->buf + out->len, p, n);
    out->len += n;
    p += n;
    len -= n;
  }
}

// The text must end in a zero byte; that byte is not sent.
void sply_out_text(sply_outbuf* out, const char* text) { sply_out_write(out, text, strlen(text)); }

// A field of the given width: cut when longer, padded with spaces.
static void field(sply_outbuf* out, const char* text, int width) {
  // A negative width counts as 0, so nothing is written. A longer text is cut and a shorter one
  // padded on the right: "12345" at width 3 gives "123", and "ab" at width 5 gives "ab" and three
  // spaces. Padding is written in chunks the size of the spaces literal.
  if (width < 0) width = 0;
  size_t n = strlen(text);
  if (n > (size_t)width) n = (size_t)width;
  sply_out_write(out, text, n);
  static const char spaces[] = "                                                                ";
  size_t pad = (size_t)width - n;
  while (pad > 0) {
    size_t k = pad < sizeof spaces - 1 ? pad : sizeof spaces - 1;
    sply_out_write(out, spaces, k);
    pad -= k;
  }
}

void printIP(sply_outbuf* out, uint32_t ip) {
  const uint8_t* b = (const uint8_t*)&ip;
  char t[32];
  snprintf(t, sizeof t, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  field(out, t, 15);
}

// The port is given in network order and printed in host order, padded to 6.
void printPORT(sply_outbuf* out, uint16_t port) {
  char t[16];
  snprintf(t, sizeof t, "%d", ntohs(port));
  field(out, t, 6);
}

// Base 10 prints unsigned decimal, and any other base prints hex. The field cuts digits on the
// right, so 123456 at width 4 shows "1234".
void printINT(sply_outbuf* out, uint32_t value, int width, int base) {
  char t[16];
  snprintf(t, sizeof t, base == 10 ? "%u" : "%x", value);
  field(out, t, width);
}

// Shows n / 1000 with one decimal after adding 59. For example, 1540 becomes 1599 and shows "1.5",
// while 1541 becomes 1600 and shows "1.6".
void printINTfloat(sply_outbuf* out, uint32_t n, int width) {
  char t[32];
  uint32_t v = n + 59;
  snprintf(t, sizeof t, "%u.%u", v / 1000, (v % 1000) / 100);
  field(out, t, width);
}

// Any width above 119 is taken as 120.
void printSTR(sply_outbuf* out, const char* text, int width) { field(out, text, width > 119 ? 120 : width); }

// Two lower-case hex digits per byte, with no separator: {0x0a, 0xff} gives "0aff".
void sply_dumphex(sply_outbuf* out, const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    char t[4];
    snprintf(t, sizeof t, "%.2x", bytes[i]);
    sply_out_write(out, t, 2);
  }
}

// ---- helpers ----

static speer_tag* peer_of(queue_elm* e) { return (speer_tag*)e->pdata; }

// Transport digit of a connection: 1 TCP, 2 reliable UDP, nothing otherwise.
static void transport_digit(sply_outbuf* out, speer_tag* sio) {
  // With no socket the type is 0 and nothing is written, so the field between its separators stays
  // empty.
  int t = sio->psock ? sio->psock->gettype() : 0;
  if (t == 6) sply_out_text(out, "1");
  if (t == 17) sply_out_text(out, "2");
}

// The caller keeps i inside the map.
static bool held(const block_info* bi, int32_t i) { return (bi->blockMap[i] & BLOCK_MAP_HELD) != 0; }

// ---- lines ----

void sply_dumppeer(sply_outbuf* out, speer_tag* sio) {
  // One colon-separated line per connection: the 8-byte id in hex, the version in hex, the
  // external then internal address and port, the download and upload rates, the link type in hex,
  // the transport digit with the direction letter, c or d, and the socket's getpeer value in hex.
  const peerAddr* a = &sio->remotePeer;
  sply_dumphex(out, a->peerID, 8);
  sply_out_text(out, ":");
  printINT(out, (uint32_t)sio->remoteVersion, 4, 16);
  sply_out_text(out, ":");
  printIP(out, a->ipExternal);
  sply_out_text(out, ":");
  printPORT(out, a->portExternal);
  sply_out_text(out, ":");
  printIP(out, a->ipInternal);
  sply_out_text(out, ":");
  printPORT(out, a->portInternal);
  sply_out_text(out, ":");
  printINT(out, sio->statistic.downloadRate, 6, 10);
  sply_out_text(out, ":");
  printINT(out, sio->statistic.uploadRate, 6, 10);
  sply_out_text(out, ":");
  printINT(out, ntohs(a->linkType), 3, 16);
  sply_out_text(out, ":");
  transport_digit(out, sio);
  // The low four bits of state carry the direction: i for SPEER_STATE_IN, o for SPEER_STATE_OUT,
  // and L for anything else.
  int dir = sio->state & 0xf;
  sply_out_text(out, dir == SPEER_STATE_IN ? "i" : dir == SPEER_STATE_OUT ? "o" : "L");
  sply_out_text(out, ":");
  // c when stat_connect is 0, d for any other value.
  sply_out_text(out, sio->stat_connect == 0 ? "c" : "d");
  sply_out_text(out, ":");
  // A connection with no socket shows 0 here.
  printINT(out, sio->psock ? (uint32_t)sio->psock->getpeer() : 0u, 8, 16);
  sply_out_text(out, "\r\n");
}

// Walks the ring from posStart, so the first character is the window's first slot. With n = 4 and
// posStart = 2, slots 2, 3, 0, 1 are printed in that order.
void sply_dumpblock_myself(sply_outbuf* out, speer_data* spdata) {
  const block_info* bi = &spdata->blockInfo;
  int32_t n = bi->nblock.load();
  // With no map or an empty window, no row is written at all.
  if (!bi->blockMap || n <= 0) return;
  uint32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t slot = (int32_t)(((uint32_t)bi->posStart + (uint32_t)i) % (uint32_t)n);
    bool h = held(bi, slot);
    count += h ? 1 : 0;
    sply_out_text(out, h ? "1" : "0");
  }
  sply_out_text(out, ": ");
  printINT(out, count, 4, 10);
  sply_out_text(out, ":");
  // Only the last three digits of the start are shown: 12345 shows 345.
  printINT(out, bi->blockStart % 1000, 4, 10);
  sply_out_text(out, ":");
  printSTR(out, "Self", 8);
  sply_out_text(out, "\r\n");
}

// Writes c n times; an n of zero or less writes nothing.
static void digits(sply_outbuf* out, char c, int64_t n) {
  for (int64_t i = 0; i < n; ++i) sply_out_write(out, &c, 1);
}

// Lines a peer's map up under the slot's own window. Characters are placed by the offset between
// the two window starts, and the row is N characters long, using the peer's own N.
void sply_dumpblock(sply_outbuf* out, speer_data* spdata, speer_tag* sio) {
  const block_info* pm = &sio->blockInfo;
  int32_t N = pm->nblock.load();
  // A peer with no map, a blockStart of 0 or an empty window gets no row.
  if (!pm->blockMap || pm->blockStart == 0 || N <= 0) return;
  uint32_t S = spdata->blockInfo.blockStart;
  uint32_t P = pm->blockStart;
  // The difference is taken as a signed 32-bit value, so starts on either side of a wrap still
  // give a small offset.
  int64_t rel = (int32_t)(P - S);
  // Worked case: with P = 5 and S = 8, rel is -3. The peer's first 3 entries lie before the window
  // and are skipped, entries 3 to N-1 follow, and 3 spaces fill out the row.
  if (rel <= 0) {
    int64_t d = -rel;
    if (d >= N) {
      digits(out, '0', N);
    } else {
      for (int64_t i = d; i < N; ++i) sply_out_text(out, held(pm, (int32_t)i) ? "1" : "0");
      digits(out, ' ', d);
    }
  } else {
    // Worked case: with P = 10 and S = 8, rel is 2. Two '0' characters stand for blocks the peer's
    // map does not cover, then entries 0 to N-3 follow. An offset of N or more leaves no overlap,
    // and the row is N zeros.
    int64_t d = rel;
    if (d >= N) {
      digits(out, '0', N);
    } else {
      digits(out, '0', d);
      for (int64_t i = 0; i < N - d; ++i) sply_out_text(out, held(pm, (int32_t)i) ? "1" : "0");
    }
  }
  // The count covers the peer's whole map, including entries the row above left out.
  uint32_t count = 0;
  for (int32_t i = 0; i < N; ++i) count += held(pm, i) ? 1 : 0;
  sply_out_text(out, ":");
  printINT(out, count, 4, 10);
  sply_out_text(out, ":");
  printINT(out, P % 1000, 4, 10);
  sply_out_text(out, ":");
  printINT(out, (uint32_t)sio->peerQueueSize, 2, 10);
  sply_out_text(out, ":");
  printINT(out, (uint32_t)queue_size(&sio->sndqueBlock), 2, 10);
  sply_out_text(out, ":");
  printINT(out, (uint32_t)queue_size(&sio->sndque), 2, 10);
  sply_out_text(out, ":");
  printIP(out, sio->remotePeer.ipExternal);
  sply_out_text(out, ":");
  printPORT(out, sio->remotePeer.portExternal);
  sply_out_text(out, ":");
  printINTfloat(out, sio->statistic.downloadRate, 5);
  sply_out_text(out, ":");
  printINTfloat(out, sio->statistic.uploadRate, 4);
  sply_out_text(out, ":");
  printINT(out, ntohs(sio->remotePeer.linkType), 1, 16);
  sply_out_text(out, ":");
  transport_digit(out, sio);
  sply_out_text(out, ":");
  printINTfloat(out, sio->statistic.reportdownloadRate, 5);
  sply_out_text(out, ":");
  printINTfloat(out, sio->statistic.reportuploadRate, 5);
  sply_out_text(out, "\r\n");
}

// ---- commands ----

int sply_control_cmd_help(splayer_tag* sply, speer_data* spdata) {
  (void)spdata;
  // The text lists h, p, s, q, b and P. The other letters that sply_control_cmd takes are not
  // listed.
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  sply_out_text(&out, "  h:  Help\r\n  p:  Peers\r\n  s:  Status\r\n  q:  Quit\r\n\r\n");
  sply_out_text(&out, "  b:  Block\r\n  P:  All peers\r\n  \r\n\r\n");
  sply_out_flush(&out);
  return 0;
}

// One sply_dumppeer line per connection, then an empty line ending the reply.
int sply_control_cmd_peers(splayer_tag* sply, speer_data* spdata) {
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  for (queue_elm* e = spdata->peers.head; e; e = e->next) sply_dumppeer(&out, peer_of(e));
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

int sply_control_cmd_status(splayer_tag* sply, speer_data* spdata) {
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  const block_info* bi = &spdata->blockInfo;
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  const global_transfering_statistic* st = &spdata->statistic;

  // Each row starts with its label in a field of 11.
  printSTR(&out, "StreamID:", 11);
  printINT(&out, spdata->streamID, 12, 16);
  sply_out_text(&out, "\r\n");

  printSTR(&out, "Time:", 11);
  // The current time, the two time differences, the window start and blockNextGenerate.
  printINT(&out, getNowTime(), 12, 10);
  printINT(&out, getTimeDiff(), 12, 10);
  printINT(&out, getTimeDiffNew(), 12, 10);
  printINT(&out, bi->blockStart, 11, 10);
  printINT(&out, spdata->blockNextGenerate, 11, 10);
  sply_out_text(&out, "\r\n");

  printSTR(&out, "Blocks:", 11);
  printINT(&out, (uint32_t)bi->nblock.load(), 6, 10);
  printINT(&out, si->blockBufferRatio, 6, 10);
  printINT(&out, si->blockTime, 6, 10);
  printINT(&out, (uint32_t)bi->nblockAvailable.load(), 6, 10);
  sply_out_text(&out, "\r\n");

  printSTR(&out, "Statistic:", 11);
  printINT(&out, (uint32_t)st->downloadRate.load(), 7, 10);
  printINT(&out, (uint32_t)st->uploadRate.load(), 7, 10);
  // Sums and bands are divided by 1024 before printing.
  printINT(&out, (uint32_t)(st->dnSum.load() / 1024), 9, 10);
  printINT(&out, (uint32_t)(st->upSum.load() / 1024), 9, 10);
  printINT(&out, (uint32_t)(st->downloadBand.load() / 1024), 6, 10);
  printINT(&out, (uint32_t)(st->uploadBand.load() / 1024), 6, 10);
  printINT(&out, (uint32_t)queue_size(&spdata->peers), 6, 10);
  sply_out_text(&out, "\r\n");

  // With no global data, the id prints as zeros and both addresses as 0.
  const speer_global_data* g = spdata->spglb;
  static const uint8_t none[8] = {0};
  sply_dumphex(&out, g ? g->peerID : none, 8);
  sply_out_text(&out, " ");
  printIP(&out, g ? g->ipExternal : 0);
  printPORT(&out, spdata->portExternal);
  printIP(&out, g ? g->ipInternal : 0);
  printPORT(&out, spdata->portSelf);
  printINT(&out, g ? g->linkType : 0, 5, 16);
  printINT(&out, (uint32_t)SPEER_VERSION, 4, 10);
  printINT(&out, 1, 3, 10);
  sply_out_text(&out, "\r\n");

  // The length of the last loop turn, which the channel loop's timing phase stores at the start of
  // each turn.
  printINT(&out, spdata->gcfg.tmQueueSizeTimeout, 9, 10);
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

int sply_control_cmd_blocks(splayer_tag* sply, speer_data* spdata) {
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  sply_dumpblock_myself(&out, spdata);
  // The slot's own row comes first, then one row per connection. A peer row may be empty, so the
  // rows can outnumber neither the peers nor be one per peer.
  for (queue_elm* e = spdata->peers.head; e; e = e->next) sply_dumpblock(&out, spdata, peer_of(e));
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

// Six tab-separated fields; the fixed widths keep the columns aligned.
static void addr_row(sply_outbuf* out, uint32_t ipE, uint16_t portE, uint32_t ipI, uint16_t portI, uint32_t ipS,
                     uint16_t portS) {
  printIP(out, ipE);
  sply_out_text(out, "\t");
  printPORT(out, portE);
  sply_out_text(out, "\t");
  printIP(out, ipI);
  sply_out_text(out, "\t");
  printPORT(out, portI);
  sply_out_text(out, "\t");
  printIP(out, ipS);
  sply_out_text(out, "\t");
  printPORT(out, portS);
  sply_out_text(out, "\r\n");
}

// Two tables. The first lists live connections, with their ipSN and portSN in the last pair. The
// second lists the peer list entries, with ipFrom and portFrom in that last pair.
int sply_control_cmd_all_peers(splayer_tag* sply, speer_data* spdata) {
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  sply_out_text(&out, "connect\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n");
  for (queue_elm* e = spdata->peers.head; e; e = e->next) {
    const peerAddr* a = &peer_of(e)->remotePeer;
    addr_row(&out, a->ipExternal, a->portExternal, a->ipInternal, a->portInternal, a->ipSN, a->portSN);
  }
  sply_out_text(&out, "peerlist\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n");
  for (queue_elm* e = spdata->peersList.head; e; e = e->next) {
    const peerAddrList* c = (const peerAddrList*)e->pdata;
    const peerAddr* a = &c->pAddr;
    addr_row(&out, a->ipExternal, a->portExternal, a->ipInternal, a->portInternal, c->ipFrom, c->portFrom);
  }
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

int sply_control_cmd_variables(splayer_tag* sply, speer_data* spdata) {
  const stream_info* si = &spdata->streamCurrent.streamInfo;
  char buf[1024];
  size_t o = 0;
  o += (size_t)snprintf(buf + o, sizeof buf - o, "version:%d\r\n", SPEER_VERSION);
  o += (size_t)snprintf(buf + o, sizeof buf - o, "block time:%dms\r\n", (int)si->blockTime);
  o += (size_t)snprintf(buf + o, sizeof buf - o, "block count:%d\r\n", (int)si->blockBufferSize);
  o += (size_t)snprintf(buf + o, sizeof buf - o, "slide:%d\r\n", (int)spdata->gcfg.tmSlideInterval);
  // Written only when blockTime is non-zero, so there is no division by zero. A blockTime of 40
  // gives 128.
  if (si->blockTime != 0)
    o += (size_t)snprintf(buf + o, sizeof buf - o, "send que limit:%d\r\n", (int)(5120 / si->blockTime));
  o += (size_t)snprintf(buf + o, sizeof buf - o, "connection limit total:%d in:%d real:%d\r\n",
                        (int)spdata->gcfg.nTotalPeers, (int)spdata->gcfg.nConnectPeers,
                        (int)queue_size(&spdata->peers));
  o += (size_t)snprintf(buf + o, sizeof buf - o, "local play url:%s\r\n", spdata_localplayurl(spdata));
  snprintf(buf + o, sizeof buf - o, "\r\n");
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  sply_out_text(&out, buf);
  sply_out_flush(&out);
  return 0;
}

int sply_read_peerid(splayer_tag* sply, uint8_t id[8]) {
  memset(id, 0, 8);
  struct pollfd p;
  p.fd = sply->sockfd;
  p.events = POLLIN;
  p.revents = 0;
  // A zero timeout: if no byte is waiting at this moment, the call returns SPLY_ESOCK at once.
  int r = poll(&p, 1, 0);
  if (r <= 0 || (p.revents & POLLNVAL)) return SPLY_ESOCK;
  char arg[17];
  memset(arg, 0, sizeof arg);
  // At most 17 bytes are read. The first byte is skipped, and each next pair of characters is read
  // as the hex digits of one id byte.
  ssize_t n = recv(sply->sockfd, arg, sizeof arg, 0);
  if (n <= 0) return SPLY_ESOCK;
  for (int j = 0; j < 8; ++j) {
    // Pair j needs more than 2 + 2j bytes. A 10-byte read fills id bytes 0 to 3 from characters 1
    // to 8, ignores character 9, and leaves the rest zero.
    if (2 + 2 * j >= n) break;
    char t[5] = {'0', 'x', arg[1 + 2 * j], arg[2 + 2 * j], 0};
    id[j] = (uint8_t)strtoul(t, nullptr, 16);
  }
  // Returns 1 only when all 17 bytes arrived. A shorter read returns 0, with the id filled as far
  // as it went.
  return n >= 17 ? 1 : 0;
}

// Returns the first connection whose 8-byte id matches, or null when none does.
static queue_elm* find_peer(speer_data* spdata, const uint8_t id[8]) {
  for (queue_elm* e = spdata->peers.head; e; e = e->next)
    if (memcmp(peer_of(e)->remotePeer.peerID, id, 8) == 0) return e;
  return nullptr;
}

int sply_control_cmd_kill(splayer_tag* sply, speer_data* spdata) {
  uint8_t id[8];
  int r = sply_read_peerid(sply, id);
  if (r < 0) return r;
  // An id that did not arrive whole names nobody.
  queue_elm* e = r == 1 ? find_peer(spdata, id) : nullptr;
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  if (e) {
    speer_tag* sio = peer_of(e);
    // The connection leaves peers before speer_close, in the same order the channel loop's peers
    // phase uses.
    queue_del(&spdata->peers, e);
    speer_close(sio, spdata);
    sply_out_text(&out, "[");
    sply_dumphex(&out, id, 8);
    sply_out_text(&out, "] ");
    // The counts passed to sply_out_write here and below include each literal's terminating zero
    // byte, so that byte is sent too.
    sply_out_write(&out, "killed!\r\n", 10);
  } else {
    sply_dumphex(&out, id, 8);
    sply_out_write(&out, " No such peerID!\r\n", 19);
  }
  sply_out_flush(&out);
  return 0;
}

// On a match, a peers-list request is sent to that peer. The reply is tipmsg followed directly by
// the peer's external and internal addresses. Without a match, only an empty line is sent.
int sply_control_get_peerlist(splayer_tag* sply, speer_data* spdata) {
  uint8_t id[8];
  int r = sply_read_peerid(sply, id);
  if (r < 0) return r;
  queue_elm* e = r == 1 ? find_peer(spdata, id) : nullptr;
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  if (e) {
    speer_tag* sio = peer_of(e);
    speer_msg_get_stream_peerslist(sio, spdata, MSG_GET_STREAM_PEERSLIST);
    sply_out_text(&out, tipmsg);
    printIP(&out, sio->remotePeer.ipExternal);
    sply_out_text(&out, ":");
    printIP(&out, sio->remotePeer.ipInternal);
  }
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

int PrintPeerStatus(speer_data* spdata) {
  if (!spdata->host) return 0;
  char msg[1024];
  memset(msg, 0, sizeof msg);
  return (int)sizeof msg;
}

int sply_control_rudp_channel_dump(splayer_tag* sply, speer_data* spdata) {
  PrintPeerStatus(spdata);
  sply_outbuf out;
  sply_out_init(&out, sply->sockfd);
  sply_out_text(&out, "\r\n");
  sply_out_flush(&out);
  return 0;
}

int sply_control_memory_dump(splayer_tag* sply, speer_data* spdata) {
  (void)sply;
  (void)spdata;
  return 0;
}

// Appends the peer's blockQryTotalStart, then one '1' or '0' per slot of the channel's own window
// by the BLOCK_MAP_ASKED bit, then CRLF. The loop stops one byte short of cap, and the returned
// offset is never above cap - 1.
static int request_dump_one(char* buf, int cap, int used, speer_data* spdata, speer_tag* sio) {
  int32_t n = spdata->blockInfo.nblock.load();
  int o = used;
  if (o < cap) o += snprintf(buf + o, (size_t)(cap - o), "%u:", sio->blockQryTotalStart);
  for (int32_t i = 0; sio->blockQryTotalMap && i < n && o < cap - 1; ++i)
    buf[o++] = (sio->blockQryTotalMap[i] & BLOCK_MAP_ASKED) ? '1' : '0';
  if (o < cap) o += snprintf(buf + o, (size_t)(cap - o), "\r\n");
  return o < cap ? o : cap - 1;
}

int sply_control_request_dump(speer_data* spdata, speer_tag* sio) {
  char buf[4096];
  int o = 0;
  buf[0] = 0;
  // With a connection given, only that one is dumped. Otherwise every connection's line is
  // appended in turn, and the length of the text built is returned.
  if (sio) return request_dump_one(buf, (int)sizeof buf, 0, spdata, sio);
  for (queue_elm* e = spdata->peers.head; e; e = e->next)
    o = request_dump_one(buf, (int)sizeof buf, o, spdata, peer_of(e));
  return o;
}

int sply_control_cmd(splayer_tag* sply, speer_data* spdata, const char* cmd) {
  // Only the first character picks the command. q returns SPLY_EQUIT without writing anything, and
  // any other letter, or an empty command, returns 0 with no reply.
  switch (cmd[0]) {
    case 'h': return sply_control_cmd_help(sply, spdata);
    case 'p': return sply_control_cmd_peers(sply, spdata);
    case 's': return sply_control_cmd_status(sply, spdata);
    case 'b': return sply_control_cmd_blocks(sply, spdata);
    case 'P': return sply_control_cmd_all_peers(sply, spdata);
    case 'v': return sply_control_cmd_variables(sply, spdata);
    case 'k': return sply_control_cmd_kill(sply, spdata);
    case 'g': return sply_control_get_peerlist(sply, spdata);
    case 'c': return sply_control_rudp_channel_dump(sply, spdata);
    case 'm': return sply_control_memory_dump(sply, spdata);
    case 'q': return SPLY_EQUIT;
    default: return 0;
  }
}
