// Test support for the broker links and the candidate list: a channel slot
// with its process record and reliable-UDP host, a virtual clock, and the
// stand-in broker tools/qem-broker run as a child process whose printed
// lines the test reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_program.h"
#include "msg_bytes.h"
#include "psocket_udp.h"
#include "script_socket.h"
#include "slot_record.h"
#include "spbuf.h"
#include "spdata_host.h"
#include "speer_cand.h"
#include "speer_peer.h"
#include "speer_state.h"
#include "sptime.h"
#include "test_clock.h"

// The time base on a clock the test moves (wall clock and ticks alike).
using TestClock = QemTestClock<5000000, 5000000>;

inline uint32_t ip4(const char* s) { return inet_addr(s); }

// A process record with channel slot 0 set up as a client of stream id
// streamID on loopback.
struct Slot : SlotRecord {
  bool hostBound = false;
  std::vector<speer_tag*> links;  // closed before the host

  explicit Slot(uint32_t streamID = 0x1234) {
    memcpy(glb->peerID, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    memcpy(glb->userID, "USERID01", 8);
    memcpy(glb->sessKey, "SESSKEY1", 8);
    glb->linkType = 0x720;
    glb->ipExternal = ip4("127.0.0.1");
    glb->ipInternal = ip4("127.0.0.1");
    sp->ipExternal = glb->ipExternal;
    sp->ipSelf = glb->ipInternal;
    sp->portSelf = htons(3902);
    sp->portExternal = htons(3902);
    sp->streamID = streamID;
  }
  ~Slot() {
    for (speer_tag* l : links) speer_close(l, sp);
    closePeers();
    speer_peersList_clear(sp);
    spbuf_free_window(sp);
    speer_stream_headers_free(sp);
    while (void* p = queue_get(&sp->peersLog, nullptr, QUEUE_HEAD)) free(p);
    if (hostBound) sp->host->close();
    spdata_host_release(sp);
  }
  // Binds the slot's reliable-UDP host on a loopback port of its own.
  bool bindHost() {
    PHOST* h = spdata_host(sp);
    if (!h) return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip4("127.0.0.1");
    if (h->bind((sockaddr*)&a, sizeof a, 16) != 0) return false;
    hostBound = true;
    return true;
  }
  std::vector<peerAddrList> candidates() const {
    std::vector<peerAddrList> v;
    for (queue_elm* e = sp->peersList.head; e; e = e->next) v.push_back(*(peerAddrList*)e->pdata);
    return v;
  }
};

// A candidate record.
inline peerAddr cand(uint8_t id, const char* ext, uint16_t extPort, const char* in = "10.0.0.1",
                     uint16_t inPort = 3902) {
  peerAddr a;
  memset(&a, 0, sizeof a);
  memset(a.peerID, id, 8);
  a.ipExternal = ip4(ext);
  a.portExternal = htons(extPort);
  a.ipInternal = ip4(in);
  a.portInternal = htons(inPort);
  a.linkType = htons(0x710);
  return a;
}

#ifdef QEM_BROKER_BIN
// The stand-in broker as a child process on a free loopback port (or on the
// port given).
class BrokerProcess {
 public:
  bool start(const std::vector<std::string>& options, uint16_t port = 0) {
    std::vector<std::string> argv = {QEM_BROKER_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-v");
    argv.push_back(std::to_string(port));
    if (!child_.start(argv)) return false;
    // The transport may print its own lines first.
    std::string line;
    if (!child_.lineStartingWith("qem-broker listening on ", &line)) return false;
    size_t colon = line.rfind(':');
    if (line.find("qem-broker listening on 127.0.0.1:") != 0 || colon == std::string::npos) return false;
    port_ = (uint16_t)atoi(line.c_str() + colon + 1);
    return port_ != 0;
  }

  void stop() { child_.end(); }

  uint16_t port() const { return port_; }

  // The next printed line, waiting up to ms.
  bool nextLine(std::string* line, int ms = 10000) { return child_.nextLine(line, ms); }
  // Everything printed so far, and a wait until it holds what.
  std::string text() { return child_.text(); }
  bool waitFor(const std::string& what, int ms = 10000) {
    return child_.waitText([&](const std::string& t) { return t.find(what) != std::string::npos; }, ms);
  }

  // The next message the broker reports: its line and the bytes of its dump.
  bool nextMessage(std::string* line, Bytes* bytes, int ms = 10000) {
    // The socket layer prints lines of its own between the broker's.
    std::string hex;
    if (!child_.lineStartingWith("recv type=", line, ms)) return false;
    if (!nextLine(&hex, ms)) return false;
    bytes->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes->push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return true;
  }

 private:
  ChildProgram child_;
  uint16_t port_ = 0;
};
#endif
