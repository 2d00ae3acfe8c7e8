// The control console over loopback: opened on the player port with the key
// phrase, its commands and their exact bytes, k and g on fake peers, and the
// fixed-width fields and block map rows.
#include <gtest/gtest.h>

#include <string>

#include "port_rig.h"
#include "psocket.h"
#include "script_socket.h"
#include "spconsole.h"
#include "speer_peer.h"

namespace {

// The address comes back exactly as inet_pton stores it, in network byte order, which is the order
// the rig's fields and the printed dotted addresses expect.
uint32_t ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Adds a known identity to the PortRig so the status and peer outputs can be compared byte for
// byte; peerSent gathers whatever the console makes the fake peers send, through each
// ScriptSocket's sentLog.
struct ConsoleRig : PortRig {
  std::vector<Bytes> peerSent;
  Client* c = nullptr;

  ConsoleRig() {
    // These values come back in the status test: streamID 0x1abc prints as "1abc", linkType 0x720
    // as "720", and the ports are kept in network order but print as 3902 and 3904.
    s.sp->streamID = 0x1abc;
    s.glb->linkType = 0x720;
    s.glb->ipExternal = ip("10.1.2.3");
    s.glb->ipInternal = ip("192.168.0.7");
    memcpy(s.glb->peerID, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    s.sp->portExternal = htons(3902);
    s.sp->portSelf = htons(3904);
  }
  // The client goes first; then each fake peer is taken from the queue head and closed with
  // speer_close until the queue is empty.
  ~ConsoleRig() {
    delete c;
    while (speer_tag* p = (speer_tag*)queue_get(&s.sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, s.sp);
  }
  // idHex must hold sixteen hex digits, read two at a time: "0011223344556677" gives bytes 0x00,
  // 0x11, ... 0x77. Peers go to the queue tail, so p and P list them in the order they were added.
  speer_tag* addPeer(const char* idHex, int type = 6) {
    peerAddr a;
    memset(&a, 0, sizeof a);
    for (int i = 0; i < 8; ++i) a.peerID[i] = (uint8_t)strtoul(std::string(idHex + 2 * i, 2).c_str(), nullptr, 16);
    a.ipExternal = ip("203.0.113.5");
    a.portExternal = htons(3906);
    a.ipInternal = ip("10.0.0.9");
    a.portInternal = htons(29000);
    a.linkType = htons(0x720);
    a.ipSN = ip("198.51.100.1");
    a.portSN = htons(3940);
    // peerValue 0x1234 is the "1234" at the end of each p row.
    ScriptSocket* sock = new ScriptSocket();
    sock->m_type = type;
    sock->peerValue = 0x1234;
    sock->sentLog = &peerSent;
    speer_tag* sio = speer_new(sock, &a, SPEER_STATE_OUT);
    sio->remoteVersion = 300;
    sio->stat_connect = 1;
    queue_insert(&s.sp->peers, sio, (int)sizeof *sio, QUEUE_TAIL);
    return sio;
  }
  // Connects and opens the console with the whole key phrase.
  bool open() {
    // The whole phrase goes in one send; until() then waits for a single player whose hook has
    // switched to hook_sply_control.
    c = new Client(port);
    c->send(std::string(qem_settings_get()->playportkey));
    return until([&] { return players() == 1 && player()->hook == hook_sply_control; });
  }
  // Sends command bytes and collects the answer: turns until the output
  // has stayed the same for a while after it began (or the bound passes).
  std::string ask(const std::string& cmd, size_t least = 1) {
    // Clearing first means text() returns only this command's answer.
    c->got.clear();
    c->send(cmd);
    int64_t end = rig_ms() + 10000, quietFrom = rig_ms();
    size_t last = 0;
    while (rig_ms() < end) {
      turn();
      c->read();
      if (c->got.size() != last) {
        last = c->got.size();
        quietFrom = rig_ms();
      }
      // With least 0 a silent command still returns, after 100 ms without new bytes; the 10 s
      // bound ends a wait that never settles.
      if (c->got.size() >= least && rig_ms() - quietFrom > 100) break;
      if (c->eof) break;
    }
    return c->text();
  }
  // Passes once the client has seen end of stream and the rig has no player left.
  bool closed() {
    return until([&] {
      c->read();
      return c->eof && players() == 0;
    });
  }
};

}  // namespace

TEST(ConsoleOpen, WholeKeyPhraseOpensItFourCharactersDoNot) {
  const char* key = qem_settings_get()->playportkey;
  const std::string phrase = key;
  // The second block sends the first four characters, so the key needs at least four.
  ASSERT_GE(strlen(key), 4u);
  {
    ConsoleRig r;
    EXPECT_TRUE(r.open());
  }
  {
    PortRig r;
    Client c(r.port);
    c.send(std::string(key, 4));
    // Fifty turns let the port read and classify the bytes before the hook is checked.
    for (int i = 0; i < 50; ++i) r.turn();
    ASSERT_EQ(r.players(), 1);
    EXPECT_EQ(r.player()->hook, hook_sply_dispatch);
  }
  {
    // No phrase set: no console at all.
    struct KeyGuard {
      // The guard puts the phrase back even when an ASSERT leaves the block early; the check after
      // the blocks relies on that.
      std::string saved = qem_settings_get()->playportkey;
      ~KeyGuard() {
        // snprintf is bounded by the array size, so the restored phrase always ends in a NUL.
        snprintf(qem_settings_get()->playportkey, sizeof qem_settings_get()->playportkey, "%s", saved.c_str());
      }
    } guard;
    qem_settings_get()->playportkey[0] = 0;
    PortRig r;
    Client c(r.port);
    c.send(std::string("    "));
    for (int i = 0; i < 50; ++i) r.turn();
    ASSERT_EQ(r.players(), 1);
    EXPECT_EQ(r.player()->hook, hook_sply_dispatch);
  }
  EXPECT_EQ(std::string(qem_settings_get()->playportkey), phrase);
}

TEST(ConsoleCommands, HelpAndTheShortCommandsGiveTheirExactBytes) {
  ConsoleRig r;
  ASSERT_TRUE(r.open());
  EXPECT_EQ(r.ask("h"),
            "  h:  Help\r\n  p:  Peers\r\n  s:  Status\r\n  q:  Quit\r\n\r\n"
            "  b:  Block\r\n  P:  All peers\r\n  \r\n\r\n");
  // "c" answers a bare line end and "m" nothing, so "m" is asked with least 0.
  EXPECT_EQ(r.ask("c"), "\r\n");
  EXPECT_EQ(r.ask("m", 0), "");
  EXPECT_EQ(r.ask("xyz\r\n", 0), "");  // bytes outside the table are ignored
  EXPECT_EQ(r.players(), 1);
  // q ends the console: the client sees end of stream and the player goes away.
  r.c->send(std::string("q"));
  EXPECT_TRUE(r.closed());
}

TEST(ConsoleCommands, StatusIsWrittenOnceAndTheLineEndAfterItIsIgnored) {
  ConsoleRig r;
  // Window size 10 and the held block 12345 show up in the Blocks and Time lines.
  r.s.openWindow(10, 12345);
  r.s.hold(12345, Bytes(10, 1));
  r.s.sp->streamCurrent.streamInfo.blockTime = 500;
  r.s.sp->streamCurrent.streamInfo.blockBufferRatio = 3;
  r.s.sp->statistic.downloadRate = 2048;
  r.s.sp->statistic.dnSum = 10240;
  r.s.sp->gcfg.tmQueueSizeTimeout = 17;
  r.addPeer("0011223344556677");
  ASSERT_TRUE(r.open());
  std::string out = r.ask("s\r\n");
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits at each CRLF; from equal to out.size() means the answer ends with a line end and
  // nothing follows the six lines, so the extra "\r\n" sent after s brought no second status.
  for (size_t at; (at = out.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(out.substr(from, at - from));
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(from, out.size());
  EXPECT_EQ(lines[0], "StreamID:  1abc        ");
  EXPECT_EQ(lines[1].substr(0, 11), "Time:      ");
  EXPECT_EQ(lines[1].substr(47, 22), "12345      0          ");
  EXPECT_EQ(lines[2], "Blocks:    10    3     500   1     ");
  // The test expects downloadRate 2048 as written and dnSum 10240 as 10.
  EXPECT_EQ(lines[3], "Statistic: 2048   0      10       0        0     0     1     ");
  // Own peerID as sixteen hex digits, then the external and internal address and port in
  // fixed-width fields.
  EXPECT_EQ(lines[4],
            "0102030405060708 10.1.2.3       3902  192.168.0.7    3904  720  300 1  ");
  EXPECT_EQ(lines[5], "17       ");
}

TEST(ConsoleCommands, KillClosesTheNamedPeerOnly) {
  ConsoleRig r;
  r.addPeer("0011223344556677");
  speer_tag* keep = r.addPeer("0123000000000000");
  ASSERT_TRUE(r.open());
  std::string unknown = r.ask("k ffffffffffffffff");
  // The answer ends with a NUL byte, so the length is given: 16 digits, a space, the 15 characters
  // of "No such peerID!", CRLF and the NUL make 35.
  EXPECT_EQ(unknown, std::string("ffffffffffffffff No such peerID!\r\n\0", 35));
  EXPECT_EQ(queue_size(&r.s.sp->peers), 2);
  // Fewer than sixteen digits name nobody, not even the peer whose id the
  // missing digits would complete with zeros.
  std::string shortId = r.ask("k 0123");
  // The short id is echoed padded to sixteen digits with zeros, yet the peer 0123000000000000
  // stays.
  EXPECT_EQ(shortId, std::string("0123000000000000 No such peerID!\r\n\0", 35));
  EXPECT_EQ(queue_size(&r.s.sp->peers), 2);
  std::string killed = r.ask("k 0011223344556677");
  // One bracket on each side, 16 digits, " killed!" (8), CRLF and a NUL: 29 bytes.
  EXPECT_EQ(killed, std::string("[0011223344556677] killed!\r\n\0", 29));
  ASSERT_EQ(queue_size(&r.s.sp->peers), 1);
  // The second peer is the one left at the head.
  EXPECT_EQ(r.s.sp->peers.head->pdata, (void*)keep);
  // A lone k (its digits not there) closes the console.
  r.c->send(std::string("k"));
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(queue_size(&r.s.sp->peers), 1);
}

TEST(ConsoleCommands, GetPeerListAsksThatPeer) {
  ConsoleRig r;
  // Set before the console opens; it must come back big-endian in bytes 4 to 7 of the peer
  // message.
  r.s.sp->streamID = 0x12345;
  r.addPeer("aabbccddeeff0011");
  ASSERT_TRUE(r.open());
  std::string out = r.ask("g aabbccddeeff0011");
  // The reply names the peer's external and internal address, each padded to 15 characters.
  EXPECT_EQ(out, "send getpeerlist203.0.113.5    :10.0.0.9       \r\n");
  ASSERT_EQ(r.peerSent.size(), 1u);
  const Bytes& m = r.peerSent[0];
  ASSERT_EQ(m.size(), (size_t)MSG_GET_STREAM_PEERSLIST_SIZE);
  EXPECT_EQ(m[3], MSG_GET_STREAM_PEERSLIST);
  EXPECT_EQ(be32_get(m.data() + 4), 0x12345u);
  // An id nobody has gets a bare line end and sends no message.
  EXPECT_EQ(r.ask("g 1111111111111111"), "\r\n");
  EXPECT_EQ(r.peerSent.size(), 1u);
  r.c->send(std::string("g"));
  EXPECT_TRUE(r.closed());
}

TEST(ConsoleCommands, PeersVariablesAndAllPeers) {
  ConsoleRig r;
  speer_tag* a = r.addPeer("0011223344556677", 6);
  a->statistic.downloadRate = 1500;
  a->statistic.uploadRate = 20;
  speer_tag* b = r.addPeer("8899aabbccddeeff", 17);
  b->state = SPEER_STATE_IN;
  b->stat_connect = 0;
  peerAddrList cand;
  memset(&cand, 0, sizeof cand);
  cand.pAddr.ipExternal = ip("192.0.2.44");
  cand.pAddr.portExternal = htons(4000);
  cand.pAddr.ipInternal = ip("10.9.9.9");
  cand.pAddr.portInternal = htons(4001);
  cand.ipFrom = ip("203.0.113.5");
  cand.portFrom = htons(3906);
  // QUEUE_COPY makes the queue hold its own copy of cand, which is why the entries are freed at
  // the end of the test.
  queue_insert(&r.s.sp->peersList, &cand, (int)sizeof cand, QUEUE_TAIL | QUEUE_COPY);
  ASSERT_TRUE(r.open());

  EXPECT_EQ(r.ask("p"),
            "0011223344556677:12c :203.0.113.5    :3906  :10.0.0.9       :29000 :1500  :20    :720:1o:d:1234    \r\n"
            "8899aabbccddeeff:12c :203.0.113.5    :3906  :10.0.0.9       :29000 :0     :0     :720:2i:c:1234    \r\n"
            "\r\n");

  r.s.sp->streamCurrent.streamInfo.blockTime = 0;
  r.s.sp->streamCurrent.streamInfo.blockBufferSize = 300;
  // With blockTime 0 the "send que limit" line is missing; the second ask shows it once blockTime
  // is 1000, and the play url becomes "/" when playPathSet is 1.
  EXPECT_EQ(r.ask("v"),
            "version:300\r\nblock time:0ms\r\nblock count:300\r\nslide:1000\r\n"
            "connection limit total:40 in:5 real:2\r\nlocal play url:\r\n\r\n");
  r.s.sp->streamCurrent.streamInfo.blockTime = 1000;
  r.s.sp->playPathSet = 1;
  EXPECT_EQ(r.ask("v"),
            "version:300\r\nblock time:1000ms\r\nblock count:300\r\nslide:1000\r\nsend que limit:5\r\n"
            "connection limit total:40 in:5 real:2\r\nlocal play url:/\r\n\r\n");

  std::string row = "203.0.113.5    \t3906  \t10.0.0.9       \t29000 \t198.51.100.1   \t3940  \r\n";
  // Every connected peer gives the same row, its super columns taken from ipSN and portSN; the
  // candidate's super columns are its ipFrom and portFrom.
  EXPECT_EQ(r.ask("P"),
            "connect\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n" + row + row +
                "peerlist\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n"
                "192.0.2.44     \t4000  \t10.9.9.9       \t4001  \t203.0.113.5    \t3906  \r\n"
                "\r\n");
  while (void* p = queue_get(&r.s.sp->peersList, nullptr, QUEUE_HEAD)) free(p);
}

// Each field is padded or cut to its width: printINT with width 1 keeps only the leading "7" of
// 720, and printINTfloat turns 1234 into "1.2" but 1941 into "2.0", as the row name says.
TEST(ConsoleFields, FixedWidthFields) {
  struct Row {
    const char* what;
    std::function<void(sply_outbuf*)> write;
    const char* text;
  } rows[] = {
      {"ip", [](sply_outbuf* o) { printIP(o, ip("1.2.3.4")); }, "1.2.3.4        "},
      {"ip full", [](sply_outbuf* o) { printIP(o, ip("255.255.255.255")); }, "255.255.255.255"},
      {"port", [](sply_outbuf* o) { printPORT(o, htons(8901)); }, "8901  "},
      {"int dec", [](sply_outbuf* o) { printINT(o, 42, 5, 10); }, "42   "},
      {"int hex", [](sply_outbuf* o) { printINT(o, 0xBEEF, 6, 16); }, "beef  "},
      {"int cut", [](sply_outbuf* o) { printINT(o, 0x720, 1, 16); }, "7"},
      {"int unsigned", [](sply_outbuf* o) { printINT(o, (uint32_t)-1, 10, 10); }, "4294967295"},
      {"float", [](sply_outbuf* o) { printINTfloat(o, 1234, 5); }, "1.2  "},
      {"float rounds by 59", [](sply_outbuf* o) { printINTfloat(o, 1941, 5); }, "2.0  "},
      {"float small", [](sply_outbuf* o) { printINTfloat(o, 0, 4); }, "0.0 "},
      {"str", [](sply_outbuf* o) { printSTR(o, "Self", 8); }, "Self    "},
      {"str cut", [](sply_outbuf* o) { printSTR(o, "StreamID:", 3); }, "Str"},
      {"hex", [](sply_outbuf* o) { sply_dumphex(o, (const uint8_t*)"\x00\xab\x10", 3); }, "00ab10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sply_outbuf o;
    sply_out_init(&o, -1);
    r.write(&o);
    EXPECT_EQ(std::string(o.buf, o.len), r.text);
  }
  // A width of 500 still gives only 120 bytes.
  sply_outbuf o;
  sply_out_init(&o, -1);
  printSTR(&o, "x", 500);
  EXPECT_EQ(o.len, 120u);
}

TEST(ConsoleFields, BlockMapRowsLineUpWithTheOwnWindow) {
  Slot s;
  // The own window covers blocks 1000 to 1007; holding 1000, 1001 and 1005 gives the row
  // "11000100".
  s.openWindow(8, 1000);
  for (uint32_t b : {1000u, 1001u, 1005u}) s.hold(b, Bytes(4, 1));
  sply_outbuf o;
  sply_out_init(&o, -1);
  sply_dumpblock_myself(&o, s.sp);
  EXPECT_EQ(std::string(o.buf, o.len), "11000100: 3   :0   :Self    \r\n");

  // A peer map of 6 entries, entries 0, 1 and 5 held, at various starts.
  struct Row {
    int32_t rel;  // peer map start minus own window start
    const char* map;
  } rows[] = {{0, "110001"}, {-3, "001   "}, {3, "000110"}, {-6, "000000"}, {6, "000000"}, {-2, "0001  "}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rel);
    speer_tag peer;
    memset(&peer, 0, sizeof peer);
    queue_init(&peer.sndque);
    queue_init(&peer.sndqueBlock);
    uint8_t map[6] = {0x80, 0x80, 0, 0, 0, 0x80};
    peer.blockInfo.blockMap = map;
    peer.blockInfo.nblock = 6;
    peer.blockInfo.blockStart = 1000 + (uint32_t)r.rel;
    peer.peerQueueSize = 4;
    peer.remotePeer.ipExternal = ip("1.2.3.4");
    peer.remotePeer.portExternal = htons(5);
    peer.remotePeer.linkType = htons(0x720);
    peer.statistic.downloadRate = 2500;
    peer.statistic.reportuploadRate = 100;
    sply_out_init(&o, -1);
    sply_dumpblock(&o, s.sp, &peer);
    std::string line(o.buf, o.len);
    char tail[160];
    // The start field is the peer's start modulo 1000, e.g. 997 at rel -3; rates 2500 and 100
    // print as "2.5" and "0.1".
    snprintf(tail, sizeof tail, ":3   :%-4u:4 :0 :0 :1.2.3.4        :5     :2.5  :0.0 :7::0.0  :0.1  \r\n",
             (1000u + (uint32_t)r.rel) % 1000);
    EXPECT_EQ(line, std::string(r.map) + tail);
  }
  // No map, or a map that starts at 0: nothing.
  speer_tag none;
  // A zeroed peer has no map, so nothing is written.
  memset(&none, 0, sizeof none);
  sply_out_init(&o, -1);
  sply_dumpblock(&o, s.sp, &none);
  EXPECT_EQ(o.len, 0u);
}

TEST(ConsoleFields, RequestDumpAndTransportReportWriteNothing) {
  Slot s;
  s.openWindow(4, 10);
  speer_tag peer;
  memset(&peer, 0, sizeof peer);
  uint8_t m[4] = {0x80, 0, 0x80, 0};
  peer.blockQryTotalMap = m;
  peer.blockQryTotalStart = 10;
  queue_insert(&s.sp->peers, &peer, (int)sizeof peer, QUEUE_TAIL);
  // The count is the length of "10:1010\r\n", nine bytes: start 10 and the map bits 1, 0, 1, 0; a
  // null peer gives the same count here.
  EXPECT_EQ(sply_control_request_dump(s.sp, &peer), (int)strlen("10:1010\r\n"));
  EXPECT_EQ(sply_control_request_dump(s.sp, nullptr), (int)strlen("10:1010\r\n"));
  EXPECT_EQ(PrintPeerStatus(s.sp), 0);  // no host
  // The peer was queued without QUEUE_COPY and lives on the stack, so it is taken off the queue
  // before it goes out of scope.
  queue_get(&s.sp->peers, nullptr, QUEUE_HEAD);
}

// What a local process may try on one connection before the console opens:
// a wrong phrase (here longer than any key) ends the connection, so a second
// guess on it cannot open the console.
TEST(ConsoleOpen, AWrongPhraseEndsTheConnection) {
  PortRig r;
  Client c(r.port);
  // A guess as long as the whole key array cannot match any phrase that fits it.
  c.send(std::string(sizeof qem_settings_get()->playportkey, 'x'));
  for (int i = 0; i < 50; ++i) r.turn();
  c.send(std::string(qem_settings_get()->playportkey));
  for (int i = 0; i < 50; ++i) r.turn();
  EXPECT_TRUE(r.players() == 0 || r.player()->hook != hook_sply_control)
      << "a second guess on the same connection opened the console";
  // The connection is dropped, not just left off the console.
  EXPECT_EQ(0, r.players());
}
